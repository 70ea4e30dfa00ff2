#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg, checks its files, owners
# and modes, the unit (systemd-analyze verify and security), runs the
# installed binary with the installed configuration and the environment of
# /etc/default/tmx-orvel, and purges the package again.
#
#   tests/package/package_test.sh BUILD_DIR
#
# Needs root (dpkg); exits 77 (skipped) otherwise, or when a tmx-orvel
# package is installed already (it is left alone).
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "== $*"; }

[[ $(id -u) -eq 0 ]] || skip "the package test installs with dpkg and needs root"
# One package test per machine at a time (several checkouts may test at once).
exec 9>/var/lock/tmx-orvel-package-test.lock
flock -w 600 9 || fail "another package test holds /var/lock/tmx-orvel-package-test.lock"
if dpkg-query -W -f='${Status}' tmx-orvel 2>/dev/null | grep -q installed; then
  skip "a tmx-orvel package is installed on this machine already"
fi

work=$(mktemp -d)
installed=0
cleanup() {
  if [[ $installed == 1 ]]; then dpkg --purge tmx-orvel >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

step "build the package"
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/tmx-orvel_*.deb)
echo "$(basename "$deb")"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
diff <(sort "$work/conffiles") <(printf '/etc/default/tmx-orvel\n/etc/tavi/tmx_orvel.yml\n') ||
  fail "conffiles differ"

step "install"
installed=1
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }

step "files, owners and modes"
getent passwd tmx-orvel >/dev/null || fail "no user tmx-orvel"
uid=$(id -u tmx-orvel)
((uid < 1000)) || fail "tmx-orvel is not a system user (uid $uid)"
[[ $(getent passwd tmx-orvel | cut -d: -f7) == /usr/sbin/nologin ]] || fail "tmx-orvel has a login shell"
check() {
  local path=$1 want=$2 got
  got=$(stat -c '%U:%G %a %F' "$path" 2>/dev/null) || fail "$path is missing"
  [[ $got == "$want" ]] || fail "$path: $got, want $want"
  echo "ok $path $got"
}
check /usr/bin/tmx_orvel "root:root 755 regular file"
check /usr/bin/tmx_tap "root:root 755 regular file"
check /usr/bin/tmx_frame_generator "root:root 755 regular file"
check /usr/lib/systemd/system/tmx-orvel.service "root:root 644 regular file"
check /etc/tavi/tmx_orvel.yml "root:tmx-orvel 640 regular file"
check /etc/default/tmx-orvel "root:tmx-orvel 640 regular file"
check /usr/share/tmx-orvel/enumerations/orvel_measurements.yaml "root:root 644 regular file"
check /var/lib/tmx-orvel "tmx-orvel:tmx-orvel 750 directory"
check /var/lib/tmx-orvel/specifications "tmx-orvel:tmx-orvel 750 directory"
check /var/lib/tmx-orvel/outbox "tmx-orvel:tmx-orvel 750 directory"
check /var/log/tmx-orvel "tmx-orvel:tmx-orvel 750 directory"
check /var/spool/tmx-orvel "tmx-orvel:tmx-orvel 755 directory"

step "systemd-analyze"
unit=/usr/lib/systemd/system/tmx-orvel.service
systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
if [[ -s $work/verify.log ]]; then cat "$work/verify.log"; fail "systemd-analyze verify printed warnings"; fi
echo "verify: clean"
systemd-analyze security --offline=true --no-pager "$unit" >"$work/security.log" 2>&1 || true
score=$(grep -o 'Overall exposure level for tmx-orvel.service: [0-9.]*' "$work/security.log" | grep -o '[0-9.]*$') ||
  { cat "$work/security.log"; fail "no exposure level"; }
echo "security: exposure $score"
awk -v s="$score" 'BEGIN { exit !(s <= 2.5) }' || { cat "$work/security.log"; fail "exposure $score above 2.5"; }

# The operator's first step: the rolling-stock number. The ports are moved
# away from the defaults so that the test does not meet a service running
# on this machine.
step "the operator's edits"
sed -i 's/^TAVI_RSU_NR=$/TAVI_RSU_NR=4711/' /etc/default/tmx-orvel
echo "# a local note" >>/etc/tavi/tmx_orvel.yml

step "upgrade keeps the edited configuration"
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i over the installed package failed"; }
grep -qx 'TAVI_RSU_NR=4711' /etc/default/tmx-orvel || fail "/etc/default/tmx-orvel lost its edit"
grep -qx '# a local note' /etc/tavi/tmx_orvel.yml || fail "/etc/tavi/tmx_orvel.yml lost its edit"
check /etc/default/tmx-orvel "root:tmx-orvel 640 regular file"

step "run the installed binary with /etc/default/tmx-orvel"
set -a
# shellcheck disable=SC1091
. /etc/default/tmx-orvel
set +a
read -r http metricsport udp < <(python3 -c '
import socket
def free(kind):
    s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
print(free(socket.SOCK_STREAM), free(socket.SOCK_STREAM), free(socket.SOCK_DGRAM) // 8 * 8)')
export TMX_ORVEL__HTTP_PORT=$http TMX_ORVEL__METRICS__PROMETHEUS__PORT=$metricsport TMX_ORVEL__UDP_PORT_BASE=$udp
export AMQP_URL=amqp://127.0.0.1:1  # unreachable: the service starts all the same

if /usr/bin/tmx_orvel -help 2>&1 | grep -q -- -check-config; then
  runuser -u tmx-orvel -- /usr/bin/tmx_orvel -config /etc/tavi/tmx_orvel.yml -check-config ||
    fail "-check-config refused the installed configuration"
  echo "-check-config: ok"
else
  echo "SKIP: this build has no -check-config option; the configuration is checked by the start below"
fi
python3 "$here/notify_run.py" --user tmx-orvel --http-port "$http" -- \
  /usr/bin/tmx_orvel -config /etc/tavi/tmx_orvel.yml || fail "start and stop"
check /var/log/tmx-orvel/tmx_orvel.log "tmx-orvel:tmx-orvel 640 regular file"

step "purge"
dpkg --purge tmx-orvel >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
installed=0
for path in /usr/bin/tmx_orvel /etc/tavi/tmx_orvel.yml /etc/default/tmx-orvel "$unit" /var/lib/tmx-orvel /var/log/tmx-orvel; do
  [[ ! -e $path ]] || fail "$path is left after purge"
done
echo "PASS"
