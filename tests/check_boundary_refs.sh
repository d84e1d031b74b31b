#!/usr/bin/env bash
# Fails when an object outside the C boundary (the lumo_*.cpp sources)
# references a name the shared library exports: the C API is the outer
# layer, and the code beneath it must not call or read back up into it.
# Usage: check_boundary_refs.sh EXPORTED_LIST OBJECT...
set -euo pipefail
command -v nm >/dev/null || { echo "$0: nm not found" >&2; exit 1; }
if [ $# -lt 2 ]; then
    echo "usage: $0 EXPORTED_LIST OBJECT..." >&2
    exit 1
fi
exported=$1
shift
[ -s "$exported" ] || { echo "$0: $exported is missing or empty" >&2; exit 1; }
undefs=$(nm -A --undefined-only "$@")

# Lines read "path: U name"; the list comes first.
awk -v nobj=$# '
function objname(f) { sub(/:[0-9a-f]*$/, "", f); sub(/.*\//, "", f); sub(/\.o$/, "", f); return f }
FNR == NR { if (NF) export[$1]; next }
$2 == "U" && ($3 in export) {
    obj = objname($1)
    if (obj ~ /^lumo_/) next
    if (!(obj in refs)) order[++nbad] = obj
    refs[obj] = refs[obj] " " $3; nrefs++
}
END {
    if (nbad == 0) { print "no exported name referenced outside the C boundary (" nobj " objects)"; exit 0 }
    for (i = 1; i <= nbad; i++) print order[i] ":" refs[order[i]]
    print nrefs " reference(s) to exported names in " nbad " of " nobj " objects outside the C boundary"
    exit 1
}' "$exported" - <<<"$undefs"
