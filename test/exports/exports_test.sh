#!/usr/bin/env bash
# Checks the node's dynamic symbol table against its export list
# (BUILD/node.exports, made by tools/node-exports):
#   - every function of include/orvane is exported, and the allocation
#     functions are exactly when the node defines them (MODE hooks);
#   - nothing else is: no internal function of the node, no C++ name, no
#     symbol of jemalloc or of the interpreter's internals;
#   - every module the build made (service modules, Lua C modules, the
#     tests' modules) leaves undefined only symbols that the node exports or
#     that a shared library the node or the module needs defines.
# Usage: exports_test.sh BUILD hooks|nohooks
set -euo pipefail
build=$1 mode=$2
node=$build/orvane
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Names the dynamic table of FILE defines (symbol versions dropped).
defined() { nm -D --defined-only "$1" | awk 'NF == 3 { sub(/@.*/, "", $3); print $3 }'; }
# Shared libraries FILE is loaded with.
needed() { ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'; }

alloc="malloc free calloc realloc memalign aligned_alloc posix_memalign valloc pvalloc reallocarray malloc_usable_size"
listed=$(sed -n -E 's/^  ([A-Za-z_][A-Za-z0-9_]*);$/\1/p' "$build/node.exports")
exported=$(defined "$node" | sort -u)
[ -n "$listed" ] && [ -n "$exported" ] || { echo "FAIL: no export list or no dynamic symbols"; exit 1; }
is_alloc() { [[ " $alloc " == *" $1 "* ]]; }

for name in $listed; do
  if is_alloc "$name"; then
    want=$([ "$mode" = hooks ] && echo yes || echo no)
  else
    want=yes
  fi
  have=$(grep -qxF "$name" <<<"$exported" && echo yes || echo no)
  [ "$want" = "$have" ] || fail "$name: exported $have, expected $want"
done

# The linker also puts into the table what the node shares with the system
# libraries it links (copied data such as stderr, template code the C++
# runtime calls): those are the libraries' names, not the node's own.
system=$(mktemp) provided=$(mktemp)
trap 'rm -f "$system" "$provided"' EXIT
for lib in $(needed "$node"); do defined "$lib"; done | sort -u >"$system"
for name in $(comm -23 <(echo "$exported") "$system"); do
  case $name in lua_* | luaL_* | luaopen_*) continue ;; esac
  grep -qxF "$name" <<<"$listed" || fail "exported but not on the list: $name"
done

# Everything the modules may resolve: the node's table and the system
# libraries loaded with the node or with the module.
sort -u <(echo "$exported") "$system" >"$provided"
modules=$(find "$build" -name '*.so' -not -path "$build/_deps/*" -not -path "$build/fuzz/*" | sort)
[ -n "$modules" ] || fail "no module found in $build"
for so in $modules; do
  missing=$(nm -D --undefined-only "$so" | awk '$1 == "U" { sub(/@.*/, "", $2); print $2 }' | sort -u |
    comm -23 - "$provided" | comm -23 - <(for lib in $(needed "$so"); do defined "$lib"; done | sort -u))
  for name in $missing; do
    fail "${so#"$build"/} needs $name, which neither the node nor a library exports"
  done
done

echo "$(wc -w <<<"$modules") modules checked against $(wc -w <<<"$exported") exported symbols"
exit $failed
