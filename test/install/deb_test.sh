#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it with dpkg-deb:
# its control fields, the node and its files under /usr, the unit, the
# default configuration as conffiles, and that the unit is one systemd takes.
# Usage: deb_test.sh BUILD SOURCE
set -euo pipefail
build=$1 src=$2
deb=$("$src/tools/build-deb" "$build")
failed=0
fail() { echo "FAIL: $*"; failed=1; }

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = orvane ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$(head -n 1 "$src/VERSION")" ] || fail "Version: $(field Version)"
depends=$(field Depends)
for dep in libc6 adduser init-system-helpers; do
  grep -qw "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done

contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}')
for f in ./usr/bin/orvane ./usr/bin/orvane-lua ./usr/lib/orvane/cservice/orlua.so \
         ./usr/lib/orvane/cservice/logger.so ./usr/lib/orvane/luaclib/client.so \
         ./usr/share/orvane/lualib/loader.lua ./usr/share/orvane/service/bootstrap.lua \
         ./usr/share/doc/orvane/operations.md ./usr/share/doc/orvane/copyright \
         ./usr/include/orvane/orvane.h ./lib/systemd/system/orvane.service \
         ./etc/orvane/config ./etc/orvane/main.lua ./etc/logrotate.d/orvane; do
  grep -q " $f\$" <<<"$contents" || fail "not in the package: $f"
done
grep -v ' root/root ' <<<"$contents" && fail "files not owned by root"
grep -q '^-rwxr-xr-x .* ./usr/bin/orvane$' <<<"$contents" || fail "usr/bin/orvane is not 0755"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb --control "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = "$(printf '/etc/orvane/config\n/etc/orvane/main.lua\n/etc/logrotate.d/orvane')" ] \
  || fail "conffiles: $(cat "$tmp/control/conffiles")"
for s in postinst prerm postrm; do
  [ -x "$tmp/control/$s" ] && sh -n "$tmp/control/$s" || fail "$s is not an executable shell script"
done

# The unit as systemd reads it: the node, run as orvane, stopped by SIGTERM
# with time for the grace period, restarted on failure.
dpkg-deb --extract "$deb" "$tmp/root"
unit=$tmp/root/lib/systemd/system/orvane.service
for line in 'User=orvane' 'ExecStart=/usr/bin/orvane /etc/orvane/config' 'KillSignal=SIGTERM' \
            'Restart=on-failure'; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
timeout=$(sed -n 's/^TimeoutStopSec=//p' "$unit")
grace=$(sed -n 's/^shutdown_timeout = \([0-9]*\).*/\1/p' "$tmp/root/etc/orvane/config")
[ -n "$grace" ] && [ "$timeout" -gt $((grace + 4)) ] \
  || fail "TimeoutStopSec=$timeout leaves no room for shutdown_timeout=$grace and the log"
if command -v systemd-analyze >/dev/null; then
  # Every unknown key or bad value is reported; the binary exists only once
  # the package is installed.
  systemd-analyze verify "$unit" 2>&1 | grep -v 'Command /usr/bin/orvane is not executable' \
    && fail "systemd-analyze verify complained"
fi

# The packaged node with the packaged configuration runs the placeholder
# service until SIGTERM stops it in order (status 0). Only the services'
# folder is moved, since /etc/orvane is not there before installing.
root=$tmp/root
"$root/usr/bin/orvane" --version | grep -qx "orvane $(field Version)" || fail "--version"
printf 'include "%s/etc/orvane/config"\nluaservice = "%s/etc/orvane/?.lua;;"\n' "$root" "$root" >"$tmp/node.config"
"$root/usr/bin/orvane" "$tmp/node.config" >"$tmp/node.out" 2>&1 &
node=$!
for _ in $(seq 100); do
  grep -q 'main: /etc/orvane/main.lua is the placeholder' "$tmp/node.out" && break
  sleep 0.1
done
kill -TERM "$node"
status=0
wait "$node" || status=$?
[ "$status" = 0 ] && grep -q 'placeholder' "$tmp/node.out" \
  || fail "the packaged node (status $status) said: $(cat "$tmp/node.out")"
exit $failed
