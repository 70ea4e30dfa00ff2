#!/usr/bin/env bash
# The Debian package end to end. Without root: the version rule (versions of
# later commits compare greater with dpkg), the package built with cpack
# (version, stripped binaries with their debug symbols apart, hardening,
# lintian without errors and without warnings other than those the README
# justifies), the man pages against --help. As root also: installs it with
# dpkg into a root of its own (never into the host), checks its files,
# owners and modes, the unit (systemd-analyze verify and security), runs the
# unit's configuration check and the installed binary with the installed
# configuration and the environment of /etc/default/tmx-orvel, upgrades to a
# later version and purges the package; then checks that the host's package
# database, users and files are as they were.
#
#   tests/package/package_test.sh BUILD_DIR FREE_PORTS
#
# FREE_PORTS: the tmx_free_ports tool. Exits 77 (skipped) after the checks
# without root when not root, or when this machine cannot mount a root of
# the test's own.
set -euo pipefail

build=$(cd "$1" && pwd)
free_ports=$2
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "== $*"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What the package test must leave alone on the host.
host_state() {
  sha256sum /var/lib/dpkg/status
  ls -l --time-style=+ /var/lib/dpkg/lock /var/lib/dpkg/lock-frontend 2>/dev/null || true
  getent passwd tmx-orvel || echo "no user tmx-orvel"
  ls -ld /usr/bin/tmx_orvel /etc/tavi /etc/default/tmx-orvel /var/lib/tmx-orvel 2>&1 || true
}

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

[[ $(id -u) -eq 0 ]] || skip "the rest installs with dpkg into a root of its own and needs root"

# The root of its own (root_install_test.sh) lives in mount and PID
# namespaces of this test's own, which end with the test, killed or not,
# and every process in them.
if ! unshare --mount --pid --fork --kill-child --propagation private true 2>/dev/null; then
  skip "no mount and PID namespaces here (unshare) for a root of the test's own"
fi
before=$(host_state)
status=0
unshare --mount --pid --fork --kill-child --propagation private -- \
  "$here/root_install_test.sh" "$work" "$deb" "$free_ports" || status=$?
after=$(host_state)
[[ $before == "$after" ]] || fail "the host changed: before
$before
after
$after"
echo "ok the host's dpkg database, users, /usr/bin, /etc/tavi and /var/lib are as they were"
exit "$status"
