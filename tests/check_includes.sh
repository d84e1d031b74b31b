#!/usr/bin/env bash
# Fails when a file of lib/ includes an internal header of a layer above
# its own, or carries no layer prefix at all. The layers, top to bottom:
# the C boundary, the commands, records and cache, the session, HTTP, TLS,
# the socket, the connection core, and logging with the text helpers. The
# TLS and socket layers see the link alone (conn_link.h), never the
# connection's settings.
# Usage: check_includes.sh LIB_DIR
set -euo pipefail
lib=${1:?usage: $0 LIB_DIR}
[ -d "$lib" ] || { echo "$0: $lib is not a directory" >&2; exit 1; }

# The rank of a file by its name; 0 for a name of no layer.
rank() {
    case $1 in
        lumo_*) echo 9 ;;
        cmd_*) echo 8 ;;
        record_* | cache_*) echo 7 ;;
        proto_*) echo 6 ;;
        http_*) echo 5 ;;
        tls_*) echo 4 ;;
        net_*) echo 3 ;;
        conn_*) echo 2 ;;
        log.* | text_*) echo 1 ;;
        *) echo 0 ;;
    esac
}

problems=0
files=0
for path in "$lib"/*.cpp "$lib"/*.h; do
    [ -e "$path" ] || continue
    file=${path##*/}
    files=$((files + 1))
    own=$(rank "$file")
    if [ "$own" -eq 0 ]; then
        echo "$file: no layer prefix"
        problems=$((problems + 1))
        continue
    fi
    while IFS= read -r header; do
        # Public headers (lumo/...) and system headers are not layers.
        [ -e "$lib/$header" ] || continue
        theirs=$(rank "$header")
        if [ "$theirs" -gt "$own" ]; then
            echo "$file includes $header, a layer above it"
            problems=$((problems + 1))
        elif [ "$own" -ge 3 ] && [ "$own" -le 4 ] && [ "$header" != "conn_link.h" ] &&
            [ "$theirs" -eq 2 ]; then
            echo "$file includes $header: the TLS and socket layers see only the link"
            problems=$((problems + 1))
        fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$path")
done
if [ "$files" -eq 0 ]; then
    echo "$0: no sources in $lib" >&2
    exit 1
fi
if [ "$problems" -gt 0 ]; then
    echo "$problems include(s) against the layer order in $files files"
    exit 1
fi
echo "every include of $files files follows the layer order"
