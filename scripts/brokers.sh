#!/usr/bin/env bash
# Runs the AMQP 1.0 brokers of the integration tests on loopback.
#
#   scripts/brokers.sh start [artemis] [artemis-ha] [rabbitmq]
#                        (no argument: artemis and rabbitmq)
#   scripts/brokers.sh stop
#
# artemis-ha is an Artemis primary and its replicating backup
# (TMX_ARTEMIS_HA_PRIMARY_URL, TMX_ARTEMIS_HA_BACKUP_URL): a test kills the
# primary and its clients carry on through the backup.
#
# Everything lives under $TMX_TEST_WORKDIR (default var/test): certificates,
# broker instances, logs, PID files and brokers.env, a file of
# `export NAME=value` lines describing the running brokers. `stop` stops what
# `start` started in that directory, by PID, and waits until it is gone.
#
# Ports are fixed (scripts/ports.sh), below the kernel's ephemeral range and
# away from the AMQP defaults; a test that needs a broker of its own (to kill
# or restart it) sets another work directory and other ports through the
# TMX_*_PORT variables below. `start` exits 4, with nothing left running,
# when one of its ports is taken, so that such a test can try other ports.
#
# A start that fails, or is stopped by a signal, stops what it started. With
# TMX_BROKER_OWNER=PID, a guard stops the brokers of the work directory once
# that process has ended in any way (a test killed at its time limit): the
# brokers run in sessions of their own and would outlive it otherwise.
#
# Artemis comes from Maven Central (org.apache.activemq:apache-artemis, bin
# tar.gz) and is unpacked once into $TMX_BROKER_CACHE (default var/cache);
# exit status 3 when it cannot be had.
# RabbitMQ is the Debian package, started directly in the foreground.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${TMX_TEST_WORKDIR:-$root/var/test}
mkdir -p "$work"
work=$(cd "$work" && pwd)
cache=${TMX_BROKER_CACHE:-$root/var/cache}

artemis_version=${TMX_ARTEMIS_VERSION:-2.40.0}
# shellcheck source=scripts/ports.sh
. "$root/scripts/ports.sh"
artemis_port=${TMX_ARTEMIS_PORT:-$tmx_test_artemis_port}
artemis_tls_port=${TMX_ARTEMIS_TLS_PORT:-$tmx_test_artemis_tls_port}
artemis_mtls_port=${TMX_ARTEMIS_MTLS_PORT:-$tmx_test_artemis_mtls_port}
artemis_http_port=${TMX_ARTEMIS_HTTP_PORT:-$tmx_test_artemis_http_port}
artemis_ha_primary_port=${TMX_ARTEMIS_HA_PRIMARY_PORT:-$tmx_test_artemis_ha_primary_port}
artemis_ha_backup_port=${TMX_ARTEMIS_HA_BACKUP_PORT:-$tmx_test_artemis_ha_backup_port}
artemis_ha_primary_core_port=${TMX_ARTEMIS_HA_PRIMARY_CORE_PORT:-$tmx_test_artemis_ha_primary_core_port}
artemis_ha_backup_core_port=${TMX_ARTEMIS_HA_BACKUP_CORE_PORT:-$tmx_test_artemis_ha_backup_core_port}
rabbitmq_port=${TMX_RABBITMQ_PORT:-$tmx_test_rabbitmq_port}
rabbitmq_tls_port=${TMX_RABBITMQ_TLS_PORT:-$tmx_test_rabbitmq_tls_port}
rabbitmq_dist_port=${TMX_RABBITMQ_DIST_PORT:-$tmx_test_rabbitmq_dist_port}
epmd_port=${TMX_EPMD_PORT:-$tmx_test_epmd_port}
rabbitmq_node=${TMX_RABBITMQ_NODE:-tmxtest$rabbitmq_port}

log() { echo "brokers.sh: $*" >&2; }

# The exit status when Artemis cannot be had (not cached, not to be fetched,
# or no Java), so that a test that starts a broker of its own can skip.
no_artemis=3
# The exit status when a port of the broker is taken.
port_taken=4

# Exits with $port_taken when one of the loopback TCP ports $@ cannot be
# bound as the brokers bind them (with SO_REUSEADDR, so that a port in
# TIME-WAIT after a broker of the same work directory counts as free).
require_ports() {
  local taken
  taken=$(/usr/bin/python3 - "$@" <<'EOF'
import socket, sys
for port in sys.argv[1:]:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", int(port)))
    except OSError:
        print(port)
    finally:
        s.close()
EOF
)
  if [[ -n $taken ]]; then
    log "port(s) taken: $(echo $taken)"
    exit "$port_taken"
  fi
}

# Exits with $port_taken when the log $1 of a broker that did not come up
# says that it could not bind a port.
exit_if_bind_failed() {
  if grep -qiE 'Address already in use|eaddrinuse|BindException' "$1" 2>/dev/null; then
    log "a port was taken; see $1"
    exit "$port_taken"
  fi
}

# Waits until something accepts TCP connections on 127.0.0.1:$1, for at most
# $2 seconds, while the process $3 is alive.
wait_port() {
  local port=$1 limit=$2 pid=$3 i
  for ((i = 0; i < limit * 5; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.2
  done
  return 1
}

# Waits until an AMQP peer on port $1 answers the protocol header.
wait_amqp() {
  local port=$1 limit=$2 pid=$3 i reply
  for ((i = 0; i < limit * 5; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    reply=$( (exec 3<>"/dev/tcp/127.0.0.1/$port" && printf 'AMQP\x03\x01\x00\x00' >&3 &&
      timeout 1 head -c 4 <&3) 2>/dev/null || true)
    if [[ $reply == AMQP ]]; then return 0; fi
    sleep 0.2
  done
  return 1
}

random_secret() { openssl rand -hex 12; }

# A CA and a server certificate for the name localhost only (so that a URL
# with 127.0.0.1 fails the host check), a client certificate of that CA with
# the CA as the brokers' trust store (for mutual TLS), and a second CA that
# nothing trusts; made once per work directory.
make_certs() {
  local dir=$work/tls
  [[ -s $dir/server.p12 && -s $dir/ca.pem && -s $dir/truststore.p12 && -s $dir/other-ca.pem ]] && return 0
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=tmx test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$dir/ext.cnf"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 3650 -extfile "$dir/ext.cnf" -out "$dir/server.pem" 2>/dev/null
  openssl pkcs12 -export -in "$dir/server.pem" -inkey "$dir/server.key" \
    -passout pass:tmxstore -name server -out "$dir/server.p12"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=tmx test client" \
    -keyout "$dir/client.key" -out "$dir/client.csr" 2>/dev/null
  printf 'extendedKeyUsage=clientAuth\n' >"$dir/client-ext.cnf"
  openssl x509 -req -in "$dir/client.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 3650 -extfile "$dir/client-ext.cnf" -out "$dir/client.pem" 2>/dev/null
  rm -f "$dir/truststore.p12"
  keytool -importcert -noprompt -alias ca -file "$dir/ca.pem" -keystore "$dir/truststore.p12" \
    -storetype PKCS12 -storepass tmxstore >/dev/null 2>&1
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=tmx other CA" \
    -keyout "$dir/other-ca.key" -out "$dir/other-ca.pem" 2>/dev/null
  chmod 600 "$dir"/*.key
}

env_line() { printf 'export %s=%q\n' "$1" "$2" >>"$work/brokers.env.tmp"; }

# ---- Artemis ----------------------------------------------------------------

artemis_home() {
  local home=$cache/apache-artemis-$artemis_version
  if [[ ! -x $home/bin/artemis ]]; then
    mkdir -p "$cache"
    local tarball=$HOME/.m2/repository/org/apache/activemq/apache-artemis/$artemis_version/apache-artemis-$artemis_version-bin.tar.gz
    if [[ ! -s $tarball ]]; then
      log "fetching Artemis $artemis_version from Maven Central"
      if ! command -v mvn >/dev/null ||
        ! mvn -q -B dependency:get -Dtransitive=false \
          -Dartifact="org.apache.activemq:apache-artemis:$artemis_version:tar.gz:bin" >&2; then
        log "no Artemis $artemis_version: not in $cache and not to be fetched"
        exit "$no_artemis"
      fi
    fi
    tar -xzf "$tarball" -C "$cache"
  fi
  if ! command -v java >/dev/null; then
    log "no Java to run Artemis with"
    exit "$no_artemis"
  fi
  echo "$home"
}

artemis_password() {
  if [[ ! -s $work/artemis.password ]]; then
    (umask 077 && random_secret >"$work/artemis.password")
  fi
  cat "$work/artemis.password"
}

# Makes the Artemis instance $1 from the cached installation unless it was
# made from that installation already (one made from another installation,
# since removed or of another version, is made anew); further arguments go to
# `artemis create`.
create_artemis() {
  local instance=$1 home password
  shift
  home=$(artemis_home)
  if [[ -f $instance/etc/broker.xml ]] &&
    grep -qxF "ARTEMIS_HOME='$home'" "$instance/etc/artemis.profile" 2>/dev/null; then
    return 0
  fi
  password=$(artemis_password)
  rm -rf "$instance"
  "$home/bin/artemis" create "$instance" --silent --force --no-autotune \
    --user tmx --password "$password" --allow-anonymous \
    --host 127.0.0.1 --http-host 127.0.0.1 --http-port "$artemis_http_port" \
    --no-web "$@" >"$instance-create.log" 2>&1
}

# Settles the broker.xml of instance $1: the acceptors are the XML in
# $ARTEMIS_ACCEPTORS, the connector "artemis" (the one a cluster announces)
# is $ARTEMIS_CONNECTOR when set, and the address settings below; with
# $ARTEMIS_ANYCAST set, every address made on demand (but those under
# "bench.") is anycast, so that its queue holds what is sent to it before a
# receiver comes and is replicated to a backup.
# Addresses that are created on demand are anycast, so a test receiver that
# attaches after a message was sent still finds it. Addresses under
# "refused." cannot be created: the broker refuses links to them. Addresses
# under "full." hold one message and reject every delivery beyond it.
# Addresses under "bench." are multicast with no subscriber: the benchmark's messages
# are accepted and dropped.
# TMX_ARTEMIS_ANYCAST=1 makes the single Artemis's on-demand addresses
# anycast as the pair's are (bench/fleet counts every message with it).
# TMX_ARTEMIS_EXTRA_SETTINGS and TMX_ARTEMIS_EXTRA_ADDRESSES: XML of further
# <address-setting> and <address> elements (scripts/run.sh gives the
# service's addresses their routing type and a queue), replaced on every
# start.
configure_artemis() {
  /usr/bin/python3 - "$1/etc/broker.xml" <<'EOF'
import os, re, sys
path = sys.argv[1]
xml = open(path).read()
begin, end = '<!-- tmx extra begin -->', '<!-- tmx extra end -->'
xml = re.sub(re.escape(begin) + '.*?' + re.escape(end), '', xml, flags=re.S)
settings = os.environ.get('TMX_ARTEMIS_EXTRA_SETTINGS', '')
if settings:
    xml = xml.replace('<address-settings>', '<address-settings>' + begin + settings + end, 1)
addresses = os.environ.get('TMX_ARTEMIS_EXTRA_ADDRESSES', '')
if addresses:
    xml = xml.replace('<addresses>', '<addresses>' + begin + addresses + end, 1)
acceptors = '<acceptors>\n' + os.environ['ARTEMIS_ACCEPTORS'] + '\n      </acceptors>'
xml = re.sub(r'<acceptors>.*?</acceptors>', lambda m: acceptors, xml, flags=re.S)
connector = os.environ.get('ARTEMIS_CONNECTOR', '')
if connector:
    xml = re.sub(r'<connector name="artemis">[^<]*</connector>',
                 lambda m: '<connector name="artemis">' + connector + '</connector>', xml)
refused = '''<address-setting match="bench.#">
            <auto-create-addresses>true</auto-create-addresses>
            <default-address-routing-type>MULTICAST</default-address-routing-type>
         </address-setting>
         <address-setting match="refused.#">
            <auto-create-addresses>false</auto-create-addresses>
            <auto-create-queues>false</auto-create-queues>
         </address-setting>
         <address-setting match="full.#">
            <default-address-routing-type>ANYCAST</default-address-routing-type>
            <default-queue-routing-type>ANYCAST</default-queue-routing-type>
            <max-size-messages>1</max-size-messages>
            <address-full-policy>FAIL</address-full-policy>
         </address-setting>
         <address-setting match="#">'''
if 'match="full.#"' not in xml:
    xml = re.sub(r'<address-setting match="bench.#">.*?</address-setting>\s*'
                 r'<address-setting match="refused.#">.*?</address-setting>\s*', '', xml,
                 flags=re.S)
    xml = xml.replace('<address-setting match="#">', refused, 1)
if 'default-address-routing-type' not in xml:
    xml = xml.replace('<auto-create-addresses>true</auto-create-addresses>',
        '<auto-create-addresses>true</auto-create-addresses>\n            <default-address-routing-type>ANYCAST</default-address-routing-type>\n            <default-queue-routing-type>ANYCAST</default-queue-routing-type>')
begin, end = '<!-- tmx anycast begin -->', '<!-- tmx anycast end -->'
xml = re.sub(re.escape(begin) + '.*?' + re.escape(end), '', xml, flags=re.S)
if os.environ.get('ARTEMIS_ANYCAST'):
    xml = xml.replace('<address-setting match="#">', '<address-setting match="#">' + begin +
        '<default-address-routing-type>ANYCAST</default-address-routing-type>'
        '<default-queue-routing-type>ANYCAST</default-queue-routing-type>' + end, 1)
open(path, 'w').write(xml)
# The guest login only for connections without credentials: a wrong
# password must fail, not fall back to the guest.
login = path.replace('broker.xml', 'login.config')
text = open(login).read()
if 'credentialsInvalidate' not in text:
    text = text.replace('GuestLoginModule sufficient', 'GuestLoginModule sufficient\n       credentialsInvalidate=true')
    open(login, 'w').write(text)
EOF
}

# An AMQP acceptor named $1 on 127.0.0.1:$2 with the further URL parameters $3.
amqp_acceptor() {
  printf '         <acceptor name="%s">tcp://127.0.0.1:%s?protocols=AMQP;saslMechanisms=PLAIN,ANONYMOUS%s</acceptor>' \
    "$1" "$2" "${3:-}"
}

start_artemis() {
  local instance=$work/artemis tls=$work/tls password
  make_certs
  password=$(artemis_password)
  require_ports "$artemis_port" "$artemis_tls_port" "$artemis_mtls_port"
  create_artemis "$instance" --java-memory 512M
  local keystore=";sslEnabled=true;keyStorePath=$tls/server.p12;keyStorePassword=tmxstore;keyStoreType=PKCS12"
  local truststore=";needClientAuth=true;trustStorePath=$tls/truststore.p12;trustStorePassword=tmxstore;trustStoreType=PKCS12"
  # Plain AMQP and AMQP over TLS on loopback, with and without client
  # certificates.
  ARTEMIS_ACCEPTORS="$(amqp_acceptor amqp "$artemis_port" ";amqpIdleTimeout=0")
$(amqp_acceptor amqps "$artemis_tls_port" "$keystore")
$(amqp_acceptor amqps-mutual "$artemis_mtls_port" "$keystore$truststore")" \
    ARTEMIS_ANYCAST=${TMX_ARTEMIS_ANYCAST:-} configure_artemis "$instance"
  log "starting Artemis on 127.0.0.1:$artemis_port (amqps $artemis_tls_port, with client certificates $artemis_mtls_port)"
  setsid "$instance/bin/artemis" run >"$work/artemis.log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$work/artemis.pid"
  if ! wait_amqp "$artemis_port" 90 "$pid"; then
    log "Artemis did not come up; see $work/artemis.log"
    tail -n 30 "$work/artemis.log" >&2 || true
    exit_if_bind_failed "$work/artemis.log"
    return 1
  fi
  env_line TMX_ARTEMIS_URL "amqp://localhost:$artemis_port"
  env_line TMX_ARTEMIS_AMQPS_URL "amqps://localhost:$artemis_tls_port"
  env_line TMX_ARTEMIS_MTLS_URL "amqps://localhost:$artemis_mtls_port"
  env_line TMX_ARTEMIS_USER tmx
  env_line TMX_ARTEMIS_PASSWORD "$password"
}

# ---- Artemis primary/backup pair --------------------------------------------

# A primary and its backup that replicates the primary's journal, joined by a
# cluster connection of two static nodes over a core acceptor each. Only the
# active broker of the two takes AMQP connections: the backup opens its
# acceptors once the primary is gone. `start` returns when the backup has
# reported that it is in step with the primary, so that a primary killed
# right then hands over to it.
start_artemis_ha() {
  local password cluster_password role port core peer_core pid node i
  make_certs
  password=$(artemis_password)
  if [[ ! -s $work/artemis-cluster.password ]]; then
    (umask 077 && random_secret >"$work/artemis-cluster.password")
  fi
  cluster_password=$(cat "$work/artemis-cluster.password")
  require_ports "$artemis_ha_primary_port" "$artemis_ha_backup_port" \
    "$artemis_ha_primary_core_port" "$artemis_ha_backup_core_port"
  for role in primary backup; do
    if [[ $role == primary ]]; then
      port=$artemis_ha_primary_port core=$artemis_ha_primary_core_port peer_core=$artemis_ha_backup_core_port
    else
      port=$artemis_ha_backup_port core=$artemis_ha_backup_core_port peer_core=$artemis_ha_primary_core_port
    fi
    node=$work/artemis-$role
    local args=(--java-memory 512M --replicated --clustered --name "tmx-$role"
      --cluster-user tmxcluster --cluster-password "$cluster_password"
      --staticCluster "tcp://127.0.0.1:$peer_core")
    [[ $role == backup ]] && args+=(--backup)
    create_artemis "$node" "${args[@]}"
    # The pair starts with empty journals: after a failover the two would
    # otherwise disagree about which one is in charge.
    rm -rf "$node/data"
    ARTEMIS_ACCEPTORS="$(amqp_acceptor amqp "$port" ";amqpIdleTimeout=0")
         <acceptor name=\"core\">tcp://127.0.0.1:$core?protocols=CORE</acceptor>" \
      ARTEMIS_CONNECTOR="tcp://127.0.0.1:$core" ARTEMIS_ANYCAST=1 configure_artemis "$node"
    log "starting the Artemis $role on 127.0.0.1:$port (replication on $core)"
    setsid "$node/bin/artemis" run >"$work/artemis-$role.log" 2>&1 </dev/null &
    pid=$!
    echo "$pid" >"$work/artemis-$role.pid"
    if [[ $role == primary ]] && ! wait_amqp "$port" 90 "$pid"; then
      log "the Artemis primary did not come up; see $work/artemis-primary.log"
      tail -n 30 "$work/artemis-primary.log" >&2 || true
      exit_if_bind_failed "$work/artemis-primary.log"
      return 1
    fi
  done
  # AMQ221024: the backup is synchronized with the primary.
  for ((i = 0; i < 450; i++)); do
    grep -q 'AMQ221024' "$work/artemis-backup.log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || i=450
    ((i < 450)) && sleep 0.2
  done
  if ((i >= 450)); then
    log "the Artemis backup did not come in step with the primary; see $work/artemis-backup.log"
    tail -n 30 "$work/artemis-backup.log" >&2 || true
    exit_if_bind_failed "$work/artemis-backup.log"
    return 1
  fi
  env_line TMX_ARTEMIS_HA_PRIMARY_URL "amqp://localhost:$artemis_ha_primary_port"
  env_line TMX_ARTEMIS_HA_BACKUP_URL "amqp://localhost:$artemis_ha_backup_port"
  env_line TMX_ARTEMIS_USER tmx
  env_line TMX_ARTEMIS_PASSWORD "$password"
}

# ---- RabbitMQ ---------------------------------------------------------------

rabbitmq_env() {
  local base=$work/rabbitmq
  export RABBITMQ_NODENAME=$rabbitmq_node@localhost
  export RABBITMQ_CONFIG_FILE=$base/rabbitmq.conf
  export RABBITMQ_ENABLED_PLUGINS_FILE=$base/enabled_plugins
  export RABBITMQ_MNESIA_BASE=$base/mnesia
  export RABBITMQ_LOG_BASE=$base/log
  export RABBITMQ_DIST_PORT=$rabbitmq_dist_port
  export RABBITMQ_PID_FILE=$base/rabbitmq.pidfile
  export RABBITMQ_CONF_ENV_FILE=$base/rabbitmq-env.conf
  export RABBITMQ_ADVANCED_CONFIG_FILE=$base/advanced.config
  export HOME=$base/home
  export ERL_EPMD_ADDRESS=127.0.0.1
  export ERL_EPMD_PORT=$epmd_port
  export RABBITMQ_USE_LONGNAME=false
}

start_rabbitmq() {
  local base=$work/rabbitmq password tls=$work/tls
  make_certs
  # (Not the epmd port: a node started again finds its epmd still there.)
  require_ports "$rabbitmq_port" "$rabbitmq_tls_port" "$rabbitmq_dist_port"
  mkdir -p "$base/home" "$base/log" "$base/mnesia"
  (rabbitmq_env
    touch "$RABBITMQ_CONF_ENV_FILE"
    echo '[].' >"$RABBITMQ_ADVANCED_CONFIG_FILE"
    echo '[rabbitmq_amqp1_0].' >"$RABBITMQ_ENABLED_PLUGINS_FILE"
    cat >"$RABBITMQ_CONFIG_FILE" <<EOF
listeners.tcp.default = 127.0.0.1:$rabbitmq_port
listeners.ssl.default = 127.0.0.1:$rabbitmq_tls_port
ssl_options.cacertfile = $tls/ca.pem
ssl_options.certfile = $tls/server.pem
ssl_options.keyfile = $tls/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
management.tcp.port = 0
amqp1_0.default_user = guest
loopback_users = none
log.console = true
log.file = false
EOF
    chmod 644 "$tls/server.key"
    [[ -f $HOME/.erlang.cookie ]] || (umask 077 && random_secret >"$HOME/.erlang.cookie")
    log "starting RabbitMQ on 127.0.0.1:$rabbitmq_port (amqps $rabbitmq_tls_port)"
    setsid /usr/lib/rabbitmq/bin/rabbitmq-server >"$work/rabbitmq.log" 2>&1 </dev/null &
    echo $! >"$work/rabbitmq.pid")
  local pid
  pid=$(cat "$work/rabbitmq.pid")
  if ! wait_amqp "$rabbitmq_port" 120 "$pid"; then
    log "RabbitMQ did not come up; see $work/rabbitmq.log"
    tail -n 30 "$work/rabbitmq.log" >&2 || true
    exit_if_bind_failed "$work/rabbitmq.log"
    return 1
  fi
  if [[ -s $work/rabbitmq.password ]]; then
    password=$(cat "$work/rabbitmq.password")
  else
    password=$(random_secret)
    (umask 077 && echo "$password" >"$work/rabbitmq.password")
  fi
  (rabbitmq_env
    /usr/lib/rabbitmq/bin/rabbitmqctl -q add_user tmx "$password" >/dev/null 2>&1 ||
      /usr/lib/rabbitmq/bin/rabbitmqctl -q change_password tmx "$password" >/dev/null
    /usr/lib/rabbitmq/bin/rabbitmqctl -q set_permissions -p / tmx '.*' '.*' '.*' >/dev/null)
  env_line TMX_RABBITMQ_URL "amqp://localhost:$rabbitmq_port"
  env_line TMX_RABBITMQ_AMQPS_URL "amqps://localhost:$rabbitmq_tls_port"
  env_line TMX_RABBITMQ_USER tmx
  env_line TMX_RABBITMQ_PASSWORD "$password"
}

# ---- stop -------------------------------------------------------------------

# Stops the process group led by the PID in $1 (TERM, then KILL after 30 s).
stop_pidfile() {
  local file=$1 pid i
  [[ -s $file ]] || return 0
  pid=$(cat "$file")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 150; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    fi
    # The group may still hold children for a moment.
    for ((i = 0; i < 50; i++)); do
      kill -0 -- "-$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

# The guard of TMX_BROKER_OWNER: once the owner has ended, it runs `stop` for
# this work directory (with this environment).
start_guard() {
  local owner=${TMX_BROKER_OWNER:-}
  [[ -n $owner ]] || return 0
  setsid bash -c 'tail --pid="$1" -f /dev/null 2>/dev/null; exec "$2" stop' guard \
    "$owner" "$root/scripts/brokers.sh" </dev/null >/dev/null 2>&1 &
  echo $! >"$work/guard.pid"
}

# Stops the brokers.sh process (a start or a guard) that the pid file $1
# names, unless that is this very process (the guard that runs `stop`, a
# start that stops what it started) or the PID now belongs to another
# program (a start that was killed left its file).
stop_other() {
  local pid command
  [[ -s $1 ]] || return 0
  pid=$(cat "$1")
  command=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null || true)
  if [[ $pid != "$$" && $command == *brokers.sh* ]]; then
    stop_pidfile "$1"
  fi
  rm -f "$1"
}

stop_all() {
  stop_other "$work/guard.pid"
  stop_other "$work/start.pid"
  stop_pidfile "$work/artemis.pid"
  stop_pidfile "$work/artemis-primary.pid"
  stop_pidfile "$work/artemis-backup.pid"
  stop_pidfile "$work/rabbitmq.pid"
  if [[ -d $work/rabbitmq ]]; then
    # epmd was started by the Erlang node on our own port; ask it to go.
    (rabbitmq_env && epmd -port "$epmd_port" -kill >/dev/null 2>&1) || true
  fi
  rm -f "$work/brokers.env" "$work/brokers.env.tmp" "$work/start.pid" "$work/guard.pid"
}

# ---- main -------------------------------------------------------------------

cmd=${1:-}
[[ $# -gt 0 ]] && shift
case $cmd in
  start)
    want=("$@")
    [[ ${#want[@]} -eq 0 ]] && want=(artemis rabbitmq)
    stop_all
    echo "$$" >"$work/start.pid"
    # A start that fails or is stopped leaves nothing running.
    trap 'exit 143' TERM INT HUP
    trap 'status=$?; if ((status != 0)); then stop_all; fi; exit $status' EXIT
    start_guard
    rm -f "$work/brokers.env.tmp"
    env_line TMX_TLS_CA_FILE "$work/tls/ca.pem"
    env_line TMX_TLS_CLIENT_CERT_FILE "$work/tls/client.pem"
    env_line TMX_TLS_CLIENT_KEY_FILE "$work/tls/client.key"
    env_line TMX_TLS_OTHER_CA_FILE "$work/tls/other-ca.pem"
    for b in "${want[@]}"; do
      case $b in
        artemis) start_artemis ;;
        artemis-ha) start_artemis_ha ;;
        rabbitmq) start_rabbitmq ;;
        *) log "unknown broker $b"; exit 2 ;;
      esac
    done
    mv "$work/brokers.env.tmp" "$work/brokers.env"
    rm -f "$work/start.pid"
    log "brokers ready: $work/brokers.env"
    ;;
  stop) stop_all ;;
  *)
    echo "usage: $0 start [artemis] [artemis-ha] [rabbitmq] | stop" >&2
    exit 2
    ;;
esac
