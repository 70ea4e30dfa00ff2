#!/usr/bin/env bash
# The Debian package end to end. Without root: the version rule (versions of
# later commits compare greater with dpkg), the package built with cpack
# (version, stripped binaries with their debug symbols apart, hardening,
# lintian without errors and without warnings other than those the README
# justifies), the man pages against --help. As root also: installs it with
# dpkg, checks its files, owners and modes, the unit (systemd-analyze verify
# and security), runs the unit's configuration check and the installed
# binary with the installed configuration and the environment of
# /etc/default/tmx-orvel, upgrades to a later version and purges the package.
#
#   tests/package/package_test.sh BUILD_DIR
#
# Exits 77 (skipped) after the checks without root when not root, or when a
# tmx-orvel package is installed already (it is left alone).
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "== $*"; }

work=$(mktemp -d)
installed=0
cleanup() {
  if [[ $installed == 1 ]]; then dpkg --purge tmx-orvel >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The lintian warnings the README's "Installing on a train" justifies; any
# other warning or any error fails.
accepted_warnings=(
)

step "versions grow with every commit"
project_version=$(sed -nE 's/^project\(tmx_orvel VERSION ([0-9.]+) .*/\1/p' "$source_dir/CMakeLists.txt")
[[ -n $project_version ]] || fail "no project version in CMakeLists.txt"
version_of() {
  cmake -DTMX_PROJECT_VERSION="$1" -DTMX_GIT_DIR="$2" -P "$source_dir/cmake/Version.cmake" 2>&1
}
repo=$work/repo
git init -q "$repo"
commit() { git -C "$repo" -c user.name=t -c user.email=t@t.example commit -q --allow-empty -m "$1"; }
commit one
v1=$(version_of 0.4.0 "$repo")
commit two
v2=$(version_of 0.4.0 "$repo")
echo change >"$repo/file" && git -C "$repo" add file && commit three
git -C "$repo" tag v0.4.1
v_tag_other=$(version_of 0.4.0 "$repo")
v_release=$(version_of 0.4.1 "$repo")
echo more >>"$repo/file"
v_dirty=$(version_of 0.4.1 "$repo")
git -C "$repo" add file && commit four
v3=$(version_of 0.4.1 "$repo")
hash=$(git -C "$repo" rev-parse --short=7 HEAD)
[[ $v3 == "0.4.1+git4.g$hash" ]] || fail "version $v3, want 0.4.1+git4.g$hash"
[[ $v_tag_other == 0.4.0+git3.g* ]] || fail "a tag of another version counts as untagged: $v_tag_other"
# Oldest first; each must be an upgrade of the one before. 0.0~<hash> is the
# scheme of the packages before this one.
ordered=("0.0~c54e41f" "$v1" "$v2" "$v_release" "$v_dirty" "$v3")
for ((i = 1; i < ${#ordered[@]}; i++)); do
  dpkg --compare-versions "${ordered[i]}" gt "${ordered[i - 1]}" ||
    fail "${ordered[i]} is not greater than ${ordered[i - 1]}"
  echo "ok ${ordered[i]} > ${ordered[i - 1]}"
done
dpkg --compare-versions 0.4.1+git10.g0000000 gt 0.4.1+git9.gfffffff || fail "commit counts compare as text"

step "build the package"
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/tmx-orvel_*.deb)
dbgsym=$(ls "$work"/tmx-orvel-dbgsym_*.ddeb)
echo "$(basename "$deb") $(basename "$dbgsym")"
version=$(dpkg-deb -f "$deb" Version)
[[ $version =~ ^$project_version(\+git[0-9]+\.g[0-9a-f]{7})?(\.dirty|\+dirty)?$ ]] ||
  fail "package version $version does not follow $project_version[+git<count>.g<hash>]"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
diff <(sort "$work/conffiles") <(printf '/etc/default/tmx-orvel\n/etc/tavi/tmx_orvel.yml\n') ||
  fail "conffiles differ"

step "stripped, hardened binaries; their symbols in tmx-orvel-dbgsym"
mkdir "$work/deb" "$work/dbgsym"
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -x "$dbgsym" "$work/dbgsym"
for bin in tmx_orvel tmx_tap tmx_frame_generator; do
  path=$work/deb/usr/bin/$bin
  # (Read into variables first: grep -q would end a pipe early under pipefail.)
  kind=$(file "$path") dynamic=$(readelf -dW "$path" 2>/dev/null) segments=$(readelf -lW "$path" 2>/dev/null)
  symbols=$(readelf --dyn-syms -W "$path" 2>/dev/null)
  [[ $kind == *", stripped"* ]] || fail "$bin is not stripped: $kind"
  id=$(readelf -n "$path" 2>/dev/null | sed -nE 's/.*Build ID: ([0-9a-f]+)/\1/p')
  debug=$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [[ -s $debug ]] || fail "no debug file for $bin (build id $id) in the dbgsym package"
  [[ $(readelf -SW "$debug") == *.debug_line* ]] || fail "the debug file of $bin has no line table"
  [[ $dynamic == *BIND_NOW* ]] || fail "$bin: no immediate binding (-z now)"
  [[ $segments == *GNU_RELRO* ]] || fail "$bin: no RELRO"
  [[ $symbols == *__stack_chk_fail* ]] || fail "$bin: no stack protector"
  [[ $symbols =~ __[a-z]+_chk ]] || fail "$bin: no fortified libc calls"
  if command -v hardening-check >/dev/null; then
    hardening-check --nocfprotection "$path" >"$work/hardening.log" 2>&1 ||
      { cat "$work/hardening.log"; fail "hardening-check $bin"; }
  fi
  echo "ok $bin: stripped, debug file ${id:0:8}..., relro, bindnow, stack protector, fortify"
done

step "lintian"
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh installs it)"
lintian --tag-display-limit 0 "$deb" "$dbgsym" >"$work/lintian.log" 2>&1 || true
grep -v '^running with root privileges' "$work/lintian.log" || true
errors=$(grep -c '^E:' "$work/lintian.log" || true)
((errors == 0)) || fail "lintian: $errors errors"
while read -r tag; do
  [[ -z $tag ]] && continue
  printf '%s\n' "${accepted_warnings[@]}" | grep -qxF "$tag" || fail "lintian warning not justified in the README: $tag"
done < <(sed -nE 's/^W: [^:]+: ([a-z0-9-]+).*/\1/p' "$work/lintian.log" | sort -u)
echo "lintian: 0 errors, $(grep -c '^W:' "$work/lintian.log" || true) warnings"

step "man pages against --help"
for entry in tmx_orvel:8 tmx_tap:1 tmx_frame_generator:1; do
  bin=${entry%%:*} section=${entry##*:}
  page=$work/deb/usr/share/man/man$section/$bin.$section.gz
  [[ -f $page ]] || fail "no man page $bin($section) in the package"
  "$here/man_page_check.sh" "$work/deb/usr/bin/$bin" "$page"
done
[[ -f $work/deb/usr/share/doc/tmx-orvel/copyright ]] || fail "no copyright file"
zcat "$work/deb/usr/share/doc/tmx-orvel/changelog.gz" | head -1 | grep -qF "tmx-orvel ($version)" ||
  fail "the changelog does not begin with $version"

[[ $(id -u) -eq 0 ]] || skip "the rest installs with dpkg and needs root"
# One package test per machine at a time (several checkouts may test at once).
exec 9>/var/lock/tmx-orvel-package-test.lock
flock -w 600 9 || fail "another package test holds /var/lock/tmx-orvel-package-test.lock"
if dpkg-query -W -f='${Status}' tmx-orvel 2>/dev/null | grep -q installed; then
  skip "a tmx-orvel package is installed on this machine already"
fi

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

step "upgrade to a later version keeps the edited configuration"
later=$version.1
dpkg --compare-versions "$later" gt "$version" || fail "$later is not greater than $version"
dpkg-deb -R "$deb" "$work/later"
sed -i "s/^Version: .*/Version: $later/" "$work/later/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/later" "$work/later.deb" >/dev/null
dpkg -i "$work/later.deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i of $later over $version failed"; }
[[ $(dpkg-query -W -f='${Version}' tmx-orvel) == "$later" ]] || fail "$later is not the installed version"
grep -qx 'TAVI_RSU_NR=4711' /etc/default/tmx-orvel || fail "/etc/default/tmx-orvel lost its edit"
grep -qx '# a local note' /etc/tavi/tmx_orvel.yml || fail "/etc/tavi/tmx_orvel.yml lost its edit"
check /etc/default/tmx-orvel "root:tmx-orvel 640 regular file"

step "the unit's configuration check, with the unit's environment file"
envfile=$(sed -nE 's/^EnvironmentFile=-?//p' "$unit")
pre=$(sed -nE 's/^ExecStartPre=//p' "$unit")
user=$(sed -nE 's/^User=//p' "$unit")
[[ $envfile == /etc/default/tmx-orvel ]] || fail "the unit's environment file is '$envfile'"
[[ $pre == "/usr/bin/tmx_orvel -config /etc/tavi/tmx_orvel.yml -check-config" ]] ||
  fail "the unit does not check the configuration before the start: ExecStartPre=$pre"
# The command line of ExecStartPre, as the unit's user, with nothing in its
# environment but the file's assignments (plain values, as the file has).
run_pre() {
  local vars
  mapfile -t vars < <(sed -nE '/^[A-Za-z_][A-Za-z0-9_]*=/{s/^([^=]+)="(.*)"$/\1=\2/;p}' "$envfile")
  # shellcheck disable=SC2086  # the unit's command line, split as systemd splits it
  runuser -u "$user" -- env -i PATH=/usr/bin:/bin "${vars[@]}" $pre
}
run_pre >"$work/pre.log" 2>&1 || { cat "$work/pre.log"; fail "the unit's check refused the installed configuration"; }
echo "ExecStartPre: ok with the installed configuration"
echo 'AMQP_URL=ftp://broker.example.net:5672' >>"$envfile"
if run_pre >"$work/pre.log" 2>&1; then
  cat "$work/pre.log"
  fail "the unit's check passed with a bad AMQP_URL in $envfile"
fi
grep -q 'problem: unsupported url scheme ftp' "$work/pre.log" || { cat "$work/pre.log"; fail "the check does not report the bad AMQP_URL"; }
echo "ExecStartPre: refuses AMQP_URL=ftp://... of $envfile: $(grep -m1 'problem:' "$work/pre.log")"
sed -i '/^AMQP_URL=ftp:/d' "$envfile"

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
