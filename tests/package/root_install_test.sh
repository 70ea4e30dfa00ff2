#!/usr/bin/env bash
# The root part of package_test.sh: installs the package with dpkg into a
# root of its own and checks what it installed, an upgrade and a purge.
#
# The root is the host's file system under an overlay, mounted in the mount
# namespace this script is started in (package_test.sh starts it with
# unshare): everything the package does (files, the system user, the dpkg
# database and its lock, the unit's state) lands in the overlay's upper
# directory, and the host keeps its own.
#
#   unshare --mount --pid --fork --kill-child --propagation private -- \
#     tests/package/root_install_test.sh WORK DEB FREE_PORTS
#
# WORK: the package test's work directory; DEB: the package; FREE_PORTS: the
# tmx_free_ports tool. Exits 77 when the overlay cannot be mounted.
set -euo pipefail

work=$1 deb=$2 free_ports=$3
here=$(cd "$(dirname "$0")" && pwd)
version=$(dpkg-deb -f "$deb" Version)

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "== $*"; }

root=$work/root
mkdir -p "$root" "$work/upper" "$work/overlay"
mount -t overlay tmx-package-root -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay" "$root" ||
  skip "no overlay mount of / here for a root of the test's own"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
# No systemd of the host is told about the unit: the maintainer scripts see
# none running.
mount -t tmpfs tmpfs "$root/run"
# The test's own files, seen at the same path inside.
mkdir -p "$root$work"
mount --bind "$work" "$root$work"
cp "$here/notify_run.py" "$work/notify_run.py"
in_root() { chroot "$root" "$@"; }
pkg() { dpkg --root="$root" --log="$work/dpkg-actions.log" "$@"; }
# The root starts as a copy of the host: a package installed there goes first.
if dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' tmx-orvel 2>/dev/null | grep -q installed; then
  pkg --purge tmx-orvel >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "purging the host's copy in the root failed"; }
fi

step "install (into $root)"
pkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }

step "files, owners and modes"
in_root getent passwd tmx-orvel >/dev/null || fail "no user tmx-orvel"
uid=$(in_root id -u tmx-orvel)
((uid < 1000)) || fail "tmx-orvel is not a system user (uid $uid)"
[[ $(in_root getent passwd tmx-orvel | cut -d: -f7) == /usr/sbin/nologin ]] || fail "tmx-orvel has a login shell"
check() {
  local path=$1 want=$2 got
  got=$(in_root stat -c '%U:%G %a %F' "$path" 2>/dev/null) || fail "$path is missing"
  [[ $got == "$want" ]] || fail "$path: $got, want $want"
  echo "ok $path $got"
}
check /usr/bin/tmx_orvel "root:root 755 regular file"
check /usr/bin/tmx_tap "root:root 755 regular file"
check /usr/bin/tmx_frame_generator "root:root 755 regular file"
check /usr/share/man/man8/tmx_orvel.8.gz "root:root 644 regular file"
check /usr/share/doc/tmx-orvel/copyright "root:root 644 regular file"
check /usr/share/doc/tmx-orvel/changelog.gz "root:root 644 regular file"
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
in_root systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
if [[ -s $work/verify.log ]]; then cat "$work/verify.log"; fail "systemd-analyze verify printed warnings"; fi
echo "verify: clean"
in_root systemd-analyze security --offline=true --no-pager "$unit" >"$work/security.log" 2>&1 || true
score=$(grep -o 'Overall exposure level for tmx-orvel.service: [0-9.]*' "$work/security.log" | grep -o '[0-9.]*$') ||
  { cat "$work/security.log"; fail "no exposure level"; }
echo "security: exposure $score"
awk -v s="$score" 'BEGIN { exit !(s <= 2.5) }' || { cat "$work/security.log"; fail "exposure $score above 2.5"; }

# The operator's first step: the rolling-stock number.
step "the operator's edits"
sed -i 's/^TAVI_RSU_NR=$/TAVI_RSU_NR=4711/' "$root/etc/default/tmx-orvel"
echo "# a local note" >>"$root/etc/tavi/tmx_orvel.yml"

step "upgrade to a later version keeps the edited configuration"
later=$version.1
dpkg --compare-versions "$later" gt "$version" || fail "$later is not greater than $version"
dpkg-deb -R "$deb" "$work/later"
sed -i "s/^Version: .*/Version: $later/" "$work/later/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/later" "$work/later.deb" >/dev/null
pkg -i "$work/later.deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i of $later over $version failed"; }
[[ $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' tmx-orvel) == "$later" ]] ||
  fail "$later is not the installed version"
grep -qx 'TAVI_RSU_NR=4711' "$root/etc/default/tmx-orvel" || fail "/etc/default/tmx-orvel lost its edit"
grep -qx '# a local note' "$root/etc/tavi/tmx_orvel.yml" || fail "/etc/tavi/tmx_orvel.yml lost its edit"
check /etc/default/tmx-orvel "root:tmx-orvel 640 regular file"

step "the unit's configuration check, with the unit's environment file"
envfile=$(sed -nE 's/^EnvironmentFile=-?//p' "$root$unit")
pre=$(sed -nE 's/^ExecStartPre=//p' "$root$unit")
user=$(sed -nE 's/^User=//p' "$root$unit")
[[ $envfile == /etc/default/tmx-orvel ]] || fail "the unit's environment file is '$envfile'"
[[ $pre == "/usr/bin/tmx_orvel -config /etc/tavi/tmx_orvel.yml -check-config" ]] ||
  fail "the unit does not check the configuration before the start: ExecStartPre=$pre"
# The command line of ExecStartPre, as the unit's user, with nothing in its
# environment but the file's assignments (plain values, as the file has).
run_pre() {
  local vars
  mapfile -t vars < <(sed -nE '/^[A-Za-z_][A-Za-z0-9_]*=/{s/^([^=]+)="(.*)"$/\1=\2/;p}' "$root$envfile")
  # shellcheck disable=SC2086  # the unit's command line, split as systemd splits it
  in_root runuser -u "$user" -- env -i PATH=/usr/bin:/bin "${vars[@]}" $pre
}
run_pre >"$work/pre.log" 2>&1 || { cat "$work/pre.log"; fail "the unit's check refused the installed configuration"; }
echo "ExecStartPre: ok with the installed configuration"
echo 'AMQP_URL=ftp://broker.example.net:5672' >>"$root$envfile"
if run_pre >"$work/pre.log" 2>&1; then
  cat "$work/pre.log"
  fail "the unit's check passed with a bad AMQP_URL in $envfile"
fi
grep -q 'problem: unsupported url scheme ftp' "$work/pre.log" || { cat "$work/pre.log"; fail "the check does not report the bad AMQP_URL"; }
echo "ExecStartPre: refuses AMQP_URL=ftp://... of $envfile: $(grep -m1 'problem:' "$work/pre.log")"
sed -i '/^AMQP_URL=ftp:/d' "$root$envfile"

step "run the installed binary with /etc/default/tmx-orvel"
set -a
# shellcheck disable=SC1091
. "$root/etc/default/tmx-orvel"
set +a
read -r http metricsport udp < <("$free_ports" tcp tcp udp:6) || fail "no free ports"
export TMX_ORVEL__HTTP_PORT=$http TMX_ORVEL__METRICS__PROMETHEUS__PORT=$metricsport TMX_ORVEL__UDP_PORT_BASE=$udp
export AMQP_URL=amqp://127.0.0.1:1  # unreachable: the service starts all the same

if in_root /usr/bin/tmx_orvel -help 2>&1 | grep -q -- -check-config; then
  in_root runuser -u tmx-orvel -- /usr/bin/tmx_orvel -config /etc/tavi/tmx_orvel.yml -check-config ||
    fail "-check-config refused the installed configuration"
  echo "-check-config: ok"
else
  echo "SKIP: this build has no -check-config option; the configuration is checked by the start below"
fi
in_root python3 "$work/notify_run.py" --user tmx-orvel --http-port "$http" -- \
  /usr/bin/tmx_orvel -config /etc/tavi/tmx_orvel.yml || fail "start and stop"
check /var/log/tmx-orvel/tmx_orvel.log "tmx-orvel:tmx-orvel 640 regular file"

step "purge"
pkg --purge tmx-orvel >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
for path in /usr/bin/tmx_orvel /etc/tavi/tmx_orvel.yml /etc/default/tmx-orvel "$unit" /var/lib/tmx-orvel /var/log/tmx-orvel; do
  [[ ! -e $root$path ]] || fail "$path is left after purge"
done
echo "PASS"
