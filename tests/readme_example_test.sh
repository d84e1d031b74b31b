#!/usr/bin/env bash
# Compiles the first C example of README.md against the built shared
# library and runs it on a copy of the shipped cache as its ~/.ridazuviz,
# so that the example a reader copies keeps compiling and working.
# Usage: readme_example_test.sh SOURCE_DIR GENERATED_INCLUDE_DIR LIBRARY CC CXX [FLAGS...]
# FLAGS (the sanitizer options of the build) go to compiling and linking;
# with them the program links through CXX, whose runtime the library's
# instrumented C++ needs.
set -euo pipefail
src=$1 generated=$2 library=$3 cc=$4 cxx=$5
shift 5
flags=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk '/^```c$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' \
    "$src/README.md" >"$work/example.c"
if [ ! -s "$work/example.c" ]; then
    echo "README.md has no \`\`\`c block" >&2
    exit 1
fi

libdir=$(dirname "$library")
"$cc" -std=c99 -Wall -Wextra -Werror ${flags[@]+"${flags[@]}"} -I"$src/include" -I"$generated" \
    -c "$work/example.c" -o "$work/example.o"
linker=$cc
[ ${#flags[@]} -eq 0 ] || linker=$cxx
"$linker" ${flags[@]+"${flags[@]}"} -o "$work/example" "$work/example.o" -L"$libdir" -llumo

mkdir "$work/home"
cp -R "$src/examples/data/cache" "$work/home/.ridazuviz"
chmod -R u+w "$work/home/.ridazuviz"

# Without a network where the machine allows it: the record must come
# from the cache, and a miss must fail here instead of asking the server.
isolate=()
if unshare -rn true 2>/dev/null; then isolate=(unshare -rn); fi
status=0
HOME=$work/home LD_LIBRARY_PATH=$libdir ${isolate[@]+"${isolate[@]}"} "$work/example" \
    >"$work/out" 2>"$work/err" || status=$?

cat >"$work/expected" <<'END'
Nightwish / Once (2004)
 1. Dark Chest Of Wonders
 2. Wish I Had An Angel
 3. Nemo
 4. Planet Hell
 5. Creek Mary's Blood
 6. The Siren
 7. Dead Gardens
 8. Romanticide
 9. Ghost Love Score
10. Kuolema Tekee Taiteilijan
11. Higher Than Hope
END
if [ "$status" -ne 0 ] || ! cmp -s "$work/out" "$work/expected" || [ -s "$work/err" ]; then
    echo "the README example ended with status $status" >&2
    echo "--- its output:" >&2
    cat "$work/out" >&2
    echo "--- its errors:" >&2
    cat "$work/err" >&2
    echo "--- expected output:" >&2
    cat "$work/expected" >&2
    exit 1
fi
echo "README example ok"
