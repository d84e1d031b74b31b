#!/usr/bin/env bash
# Compares the dynamic symbols a library defines with the public list.
set -euo pipefail
lib=$1 expected=$2
actual=$(nm -D --defined-only "$lib" | awk '$3 != "" && $3 !~ /^LUMO_[0-9]+$/ {sub(/@.*/, "", $3); print $3}' | sort -u)
if ! diff -u <(sort -u "$expected") <(printf '%s\n' "$actual"); then
  echo "exported symbols differ from $expected (- expected, + actual)" >&2
  exit 1
fi
