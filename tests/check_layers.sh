#!/usr/bin/env bash
# Fails when the library's objects depend on each other in a cycle at link
# level: object A depends on B when A references a symbol that B alone
# defines strongly. Without cycles each layer links and can be tested with
# only the layers beneath it. Prints each shortest cycle through every
# edge that lies on one, with one or two symbols that make each edge.
# Usage: check_layers.sh OBJECT...
set -euo pipefail
for tool in nm c++filt; do
    command -v "$tool" >/dev/null || { echo "$0: $tool not found" >&2; exit 1; }
done
if [ $# -eq 0 ]; then
    echo "usage: $0 OBJECT..." >&2
    exit 1
fi
defs=$(nm -A --defined-only "$@")
undefs=$(nm -A --undefined-only "$@")

# Lines read "path:address type name", the address empty when undefined.
# Demangling comes last, on the whole report, since demangled names hold
# spaces that awk would split.
printf '%s\n' "$defs" "$undefs" | awk -v nobj=$# '
function objname(f) { sub(/.*\//, "", f); sub(/\.o$/, "", f); return f }
# Objects go by file name, so two of one name would merge into one node.
{ p = $1; sub(/:[0-9a-f]*$/, "", p); obj = objname(p) }
obj in file && file[obj] != p { print "two objects named " obj ": " file[obj] ", " p; clash = 1; exit 1 }
{ file[obj] = p }
# Weak and unique definitions (W, V, u) are inline or template copies that
# every user may carry, so only strong ones name the object a symbol needs.
$2 ~ /^[TDBR]$/ { ndef[$3]++; definer[$3] = obj; next }
$2 == "U" { nref++; rfrom[nref] = obj; rsym[nref] = $3 }
END {
    if (clash) exit 1
    for (i = 1; i <= nref; i++) {
        s = rsym[i]; a = rfrom[i]
        if (ndef[s] != 1 || definer[s] == a) continue
        e = a SUBSEP definer[s]
        if (!(e in sym1)) { sym1[e] = s; node[a]; node[definer[s]] }
        # The shortest names read best in the report.
        else if (length(s) < length(sym1[e])) { sym2[e] = sym1[e]; sym1[e] = s }
        else if (s != sym1[e] && (!(e in sym2) || length(s) < length(sym2[e]))) sym2[e] = s
    }
    n = 0
    for (v in node) { for (j = n++; j > 0 && name[j] > v; j--) name[j + 1] = name[j]; name[j + 1] = v }
    # Breadth-first from every node: par[s, t] is the node before t on a
    # shortest path from s.
    for (s = 1; s <= n; s++) {
        head = tail = 1; queue[1] = name[s]; reach[name[s], name[s]] = 1
        while (head <= tail) {
            u = queue[head++]
            for (j = 1; j <= n; j++) {
                v = name[j]
                if ((u, v) in sym1 && !((name[s], v) in reach)) {
                    reach[name[s], v] = 1; par[name[s], v] = u; queue[++tail] = v
                }
            }
        }
    }
    ncyc = 0
    for (i = 1; i <= n; i++) for (j = 1; j <= n; j++) {
        a = name[i]; b = name[j]
        if (!((a, b) in sym1) || !((b, a) in reach)) continue
        # The cycle a -> b -> ... -> a, rotated to start at its least name
        # so that each is printed once.
        cnt = 0
        for (v = a; v != b; v = par[b, v]) rev[++cnt] = v
        path[1] = a; path[2] = b; len = cnt + 1
        for (k = 3; k <= len; k++) path[k] = rev[len + 2 - k]
        least = 1
        for (k = 2; k <= len; k++) if (path[k] < path[least]) least = k
        key = ""
        for (k = 0; k < len; k++) key = key path[(least + k - 1) % len + 1] " -> "
        key = key path[least]
        if (key in seen) continue
        seen[key]; ncyc++
        print key
        for (k = 0; k < len; k++) {
            u = path[(least + k - 1) % len + 1]; v = path[(least + k) % len + 1]
            print "    " u " -> " v ": " sym1[u, v] ((u, v) in sym2 ? " ; " sym2[u, v] : "")
        }
        for (k = 1; k <= len; k++) incycle[path[k]]
    }
    if (ncyc == 0) { print "no cycle among " nobj " objects"; exit 0 }
    m = 0; list = ""
    for (i = 1; i <= n; i++) if (name[i] in incycle) { m++; list = list " " name[i] }
    print ncyc " cycle(s) among " m " of " nobj " objects:" list
    exit 1
}' | c++filt
