#!/usr/bin/env bash
# Installs a built tree into a temporary DESTDIR, checks that everything the
# build made and the checkout ships is there, then runs nodes from the
# installed tree with no path into the checkout or the build.
# Usage: install_test.sh BUILD SOURCE
set -euo pipefail
build=$1 src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DESTDIR=$tmp/root cmake --install "$build" --prefix /opt/orvane >/dev/null
prefix=$tmp/root/opt/orvane
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Every module and Lua C module built, every Lua file and example, every doc.
while read -r f; do [ -f "$prefix/lib/orvane/$f" ] || fail "not installed: lib/orvane/$f"; done \
  < <(cd "$build" && find cservice luaclib -name '*.so')
while read -r f; do [ -f "$prefix/share/orvane/$f" ] || fail "not installed: share/orvane/$f"; done \
  < <(cd "$src" && find lualib service examples -type f ! -name CMakeLists.txt)
while read -r f; do [ -f "$prefix/share/doc/orvane/$f" ] || fail "not installed: share/doc/orvane/$f"; done \
  < <(cd "$src/docs" && find . -type f)
[ -x "$prefix/bin/orvane" ] && [ -x "$prefix/bin/orvane-lua" ] || fail "bin/ lacks orvane or orvane-lua"

# A module builds against the installed headers alone.
printf '#include <orvane.h>\n#include <orvane_socket.h>\n#include <orvane_malloc.h>\n#include <lua.hpp>\n' \
  >"$tmp/module.cpp"
c++ -std=c++20 -fsyntax-only -I"$prefix/include/orvane" "$tmp/module.cpp" || fail "the installed headers do not compile"

# The usage names the installed documentation.
help=$("$prefix/bin/orvane" --help)
grep -qF "$prefix/share/doc/orvane" <<<"$help" || fail "--help does not name the installed docs: $help"

# A node with only the defaults: the shipped Lua library, a Lua C module and
# the shipped services, found from the executable; ";;" keeps the defaults.
cat >"$tmp/probe.lua" <<'LUA'
local orvane = require "orvane"
local json = require "orvane.json"
orvane.start(function()
  io.stdout:write("probe: ", json.encode { ok = true }, "\n")
  io.stdout:flush()
  orvane.abort()
end)
LUA
printf 'thread = 2\nstart = "probe"\nluaservice = "%s/?.lua;;"\n' "$tmp" >"$tmp/probe.config"
(cd "$tmp" && timeout 30 "$prefix/bin/orvane" probe.config) >"$tmp/probe.out" 2>&1 \
  || fail "the probe node failed: $(cat "$tmp/probe.out")"
grep -qF 'probe: {"ok":true}' "$tmp/probe.out" || fail "the probe said: $(cat "$tmp/probe.out")"

# The installed example, run from its directory as its comments say.
printf 'include "%s/share/orvane/examples/config"\nexample_stop = true\nconsole = nil\n' "$prefix" \
  >"$tmp/example.config"
(cd "$prefix/share/orvane/examples" && timeout 60 "$prefix/bin/orvane" "$tmp/example.config") \
  >"$tmp/example.out" 2>&1 || fail "the example node failed: $(cat "$tmp/example.out")"
[ "$(grep -c 'main: counter total is' "$tmp/example.out")" = 3 ] && grep -q 'stopping the node' "$tmp/example.out" \
  || fail "the example said: $(cat "$tmp/example.out")"

exit $failed
