#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a consumer
# once through pkg-config and once through find_package(lumo). The consumer
# defines list functions of its own, which the library must not call.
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

# Moved elsewhere, the installed tree still builds the consumer.
mv "$prefix" "$work/moved"
libdir=${libdir/#$prefix/$work/moved}
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs lumo)
cc -std=c99 -Wall -Wextra -Werror -o "$work/moved_pkgconfig" "$consumer/main.c" $flags
LD_LIBRARY_PATH=$libdir "$work/moved_pkgconfig" >/dev/null

cmake -S "$consumer" -B "$work/cm" -DCMAKE_PREFIX_PATH="$work/moved" >/dev/null
cmake --build "$work/cm" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cm/consumer" >/dev/null
echo "install and consumer builds ok"
