#!/usr/bin/env bash
# packaging_files_test.sh SOURCE_DIR BUILD_DIR
#   The packaging files as an operator relies on them, without building or
#   installing the package on this machine:
#   - the unit: no restart after a failed start (exit status 1), a restart
#     after a crash, the start once the network is online;
#   - the reserved ports: a sysctl.d file with the packaged configuration's
#     ports, installed into the package's tree and applied by postinst;
#   - the man pages: tmx_orvel.yml(5) is what docs/man/config_page.py makes
#     of the README's table, tmx_orvel(8) names every directory and port of
#     the packaged configuration; both are installed;
#   - the example configuration's log file at info level.
set -euo pipefail
src=$1
build=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

unit=$src/packaging/tmx-orvel.service
for line in Restart=on-failure RestartPreventExitStatus=1 Wants=network-online.target \
  After=network-online.target; do
  grep -qx "$line" "$unit" && ok "unit: $line" || fail "the unit has no line $line"
done
# A crash must still restart: no signal among the statuses that prevent it.
if grep -E '^RestartPreventExitStatus=' "$unit" | grep -qE 'SIG|[02-9]'; then
  fail "RestartPreventExitStatus names more than exit status 1"
fi

conf=$src/packaging/tmx_orvel.yml
value() { sed -nE "s/^[[:space:]]*$1:[[:space:]]*([0-9]+).*/\1/p" "$conf" | head -1; }
http=$(value http_port)
metrics=$(value port)
udp=$(value udp_port_base)
connections=$(value max_connection_id)
[[ -n $http && -n $metrics && -n $udp && -n $connections ]] || fail "ports not found in $conf"
udp_last=$((udp + connections - 1))

sysctl_file=$src/packaging/tmx-orvel.sysctl
reserved=$(sed -nE 's/^net\.ipv4\.ip_local_reserved_ports[[:space:]]*=[[:space:]]*//p' "$sysctl_file")
reserves() {  # reserves PORT: whether the list holds it
  local item
  for item in ${reserved//,/ }; do
    if [[ $item == *-* ]]; then
      ((${item%-*} <= $1 && $1 <= ${item#*-})) && return 0
    else
      (($item == $1)) && return 0
    fi
  done
  return 1
}
for port in "$http" "$metrics" $(seq "$udp" "$udp_last"); do
  reserves "$port" || fail "port $port is not in net.ipv4.ip_local_reserved_ports ($reserved)"
done
grep -q '^#.*ephemeral' "$sysctl_file" && ok "sysctl file: $reserved, with its reason" ||
  fail "the sysctl file does not say why"
grep -q 'systemd-sysctl /usr/lib/sysctl.d/tmx-orvel.conf >/dev/null 2>&1 || true' "$src/packaging/postinst" &&
  ok "postinst applies the reserved ports" || fail "postinst does not apply the sysctl file (tolerating failure)"
sh -n "$src/packaging/postinst" || fail "postinst does not parse"

# The generated page equals the one in the tree.
if diff <(python3 "$src/docs/man/config_page.py" "$src/README.md") "$src/docs/man/tmx_orvel.yml.5" >/dev/null; then
  ok "tmx_orvel.yml(5) is the README's configuration table"
else
  fail "docs/man/tmx_orvel.yml.5 differs from the README's table: python3 docs/man/config_page.py README.md > docs/man/tmx_orvel.yml.5"
fi

# tmx_orvel(8) names every directory the package makes and every port.
page=$(sed -E 's/\\-/-/g; s/\\f[BIRP]//g' "$src/docs/man/tmx_orvel.8")
dirs=$(grep -oE '/var/[a-z/-]+' "$src/packaging/postinst" | sort -u)
for dir in $dirs $(sed -nE 's/^[[:space:]]*(spool_directory|directory|base_directory):[[:space:]]*(\/.*)$/\2/p' "$conf"); do
  grep -qF "$dir" <<<"$page" || fail "tmx_orvel(8) does not name $dir"
done
for port in "$http/tcp" "$metrics/tcp" "$udp-$udp_last/udp"; do
  grep -qF "$port" <<<"$page" || fail "tmx_orvel(8) does not name the port $port"
done
ok "tmx_orvel(8) names $(echo $dirs | wc -w) directories and the ports"

# The package's tree, as cpack lays it out, without touching the host.
if [[ -f $build/cmake_install.cmake ]]; then
  tree=$(mktemp -d)
  trap 'rm -rf "$tree"' EXIT
  if DESTDIR=$tree cmake --install "$build" --prefix /usr >"$tree.log" 2>&1; then
    for file in usr/lib/sysctl.d/tmx-orvel.conf usr/share/man/man5/tmx_orvel.yml.5.gz \
      usr/share/man/man8/tmx_orvel.8.gz; do
      [[ -f $tree/$file ]] && ok "in the package: /$file" || fail "/$file is not in the package"
    done
    cmp -s "$tree/usr/lib/sysctl.d/tmx-orvel.conf" "$sysctl_file" || fail "the installed sysctl file differs"
  else
    cat "$tree.log"
    fail "cmake --install into a staging tree failed"
  fi
  rm -f "$tree.log"
fi

level=$(sed -nE '/log_files:/,/^[a-z]/s/^[[:space:]]*level_filter:[[:space:]]*([a-z]+).*/\1/p' "$src/examples/tmx_orvel.yml")
[[ $level == info ]] && ok "the example's log file is at info level" ||
  fail "the example's log file level is '$level', not info"

if ((failures)); then
  echo "$failures failures"
  exit 1
fi
echo "PASS"
