#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a consumer
# once through pkg-config and once through find_package(lumo). The consumer
# defines list functions of its own, which the library must not call. The
# installed lumo_query must run from the prefix, also once moved, in an
# environment without LD_LIBRARY_PATH.
set -euo pipefail
build=$1 consumer=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'liblumo.so' -printf '%h\n' | head -n 1)
test -f "$prefix/include/lumo/lumo.h"
test -f "$prefix/include/lumo/lumo_version.h"
test -f "$libdir/pkgconfig/lumo.pc"
test -f "$libdir/cmake/lumo/lumoConfig.cmake"
test -x "$prefix/bin/lumo_query"
test -f "$prefix/share/man/man1/lumo_query.1"
readelf -d "$libdir/liblumo.so" | grep -q 'SONAME.*liblumo\.so\.0'

# The run path leads from bin/ to the installed library, not into the build.
runpath="\$ORIGIN/../${libdir#"$prefix"/}"
if ! readelf -d "$prefix/bin/lumo_query" | grep -qF "path: [$runpath]"; then
    echo "lumo_query's run path is not $runpath:" >&2
    readelf -d "$prefix/bin/lumo_query" | grep -i path >&2
    exit 1
fi
version=$(sed -n 's/^#define LUMO_VERSION_STRING "\(.*\)"$/\1/p' "$prefix/include/lumo/lumo_version.h")
test -n "$version"

# run_installed NAME EXPECTED ARGS...: the installed program, with PATH alone.
run_installed() {
    local name=$1 expected=$2 out
    shift 2
    if ! out=$(env -i PATH=/usr/bin:/bin "$prefix/bin/lumo_query" "$@" 2>&1); then
        echo "installed lumo_query $name failed: $out" >&2
        exit 1
    fi
    if [ "$out" != "$expected" ]; then
        printf 'installed lumo_query %s printed\n%s\ninstead of\n%s\n' "$name" "$out" "$expected" >&2
        exit 1
    fi
}
check_installed_program() {
    run_installed calc "CD disc ID is 12025d03" calc 607 3 150 12143 31682
    run_installed --version "lumo_query $version
liblumo $version" --version
}
check_installed_program

# The .pc file must find the prefix it was installed to by itself.
export PKG_CONFIG_PATH=$libdir/pkgconfig
pc_prefix=$(pkg-config --variable=prefix lumo)
if [ "$(realpath "$pc_prefix")" != "$(realpath "$prefix")" ]; then
    echo "lumo.pc names the prefix $pc_prefix, not $prefix" >&2
    exit 1
fi
flags=$(pkg-config --cflags --libs lumo)
cc -std=c99 -Wall -Wextra -Werror -o "$work/by_pkgconfig" "$consumer/main.c" $flags
LD_LIBRARY_PATH=$libdir "$work/by_pkgconfig" >/dev/null

# Moved elsewhere, the installed tree still builds the consumer, and its
# program still runs.
mv "$prefix" "$work/moved"
libdir=${libdir/#$prefix/$work/moved}
prefix=$work/moved
check_installed_program
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs lumo)
cc -std=c99 -Wall -Wextra -Werror -o "$work/moved_pkgconfig" "$consumer/main.c" $flags
LD_LIBRARY_PATH=$libdir "$work/moved_pkgconfig" >/dev/null

cmake -S "$consumer" -B "$work/cm" -DCMAKE_PREFIX_PATH="$work/moved" >/dev/null
cmake --build "$work/cm" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cm/consumer" >/dev/null
echo "install and consumer builds ok"
