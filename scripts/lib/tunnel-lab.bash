# A tunnel lab for scripts/demo and bench/run, sourced by both.
#
# Two network namespaces joined by a veth pair: the client side holds
# 192.0.2.2/24 with its default route via the server side, 192.0.2.1/24.
# vantrel-test-server listens on 192.0.2.1 in the server namespace and
# terminates the tunnel on tun0 (10.8.0.1/24) in a namespace of its own; it
# assigns 10.8.0.2, announces the full-tunnel route 0.0.0.0/0 and no DNS
# servers. vantrel-cli runs in the client namespace with a system bus address
# that leads nowhere, so the host's interfaces, routes, resolver and bus are
# never touched.
#
# lab_init installs a trap that undoes everything on any exit, also on
# failure or interruption; the caller keeps that trap. Needs root and
# `set -euo pipefail`; run from the top of the repository.

# The lab_* variables are read by the sourcing script.
# shellcheck disable=SC2034
readonly LAB_CLIENT_IP=192.0.2.2
readonly LAB_SERVER_IP=192.0.2.1
readonly LAB_TUN_SERVER_IP=10.8.0.1
readonly LAB_ASSIGNED_IP=10.8.0.2
readonly LAB_PEER_ID=demo
readonly LAB_CLI=build/vantrel-cli
readonly LAB_SERVER=build/tests/test_server/vantrel-test-server

lab_client_ns='' lab_server_ns='' lab_dir=''
lab_client_pid='' lab_server_pid=''
lab_helper_pids=()
# Set by the caller: a function called with the exit status before the
# clean-up, while the logs are still there.
lab_on_exit=

lab_fail() {
  echo "FAILED: $*" >&2
  exit 1
}

lab_note() { printf '\n== %s\n' "$*"; }

# lab_init <name>: the trap, a private temp dir, names unique to this run.
lab_init() {
  [[ $EUID -eq 0 ]] || lab_fail "run as root"
  local tag=vantrel-$1-$$
  lab_client_ns=$tag-client
  lab_server_ns=$tag-server
  trap lab_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  lab_dir=$(mktemp -d "/tmp/$tag.XXXXXX")
}

# Stops `pid` with `sig`, then SIGKILL after `seconds`; reaps it.
lab_stop() {
  local pid=$1 sig=$2 seconds=$3
  [[ -n $pid ]] || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  lab_wait_exit "$pid" "$seconds" || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# True once `pid` has exited, false after `seconds`.
lab_wait_exit() {
  local pid=$1 deadline=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

lab_cleanup() {
  local status=$?
  set +e
  trap - INT TERM HUP
  [[ -n $lab_on_exit ]] && "$lab_on_exit" "$status"
  # The client first: it takes its routes down while the server is still up.
  lab_stop "$lab_client_pid" INT 10
  local pid
  for pid in "${lab_helper_pids[@]}"; do lab_stop "$pid" TERM 5; done
  lab_stop "$lab_server_pid" TERM 5
  local ns
  for ns in "$lab_client_ns" "$lab_server_ns"; do
    [[ -n $ns && -e /run/netns/$ns ]] && ip netns delete "$ns"
  done
  [[ -n $lab_dir ]] && rm -rf "$lab_dir"
  exit "$status"
}

# lab_wait_for <file> <text> <pid> <seconds>: waits until a line of `file`
# contains `text`; fails when `pid` exits first or time runs out.
lab_wait_for() {
  local file=$1 text=$2 pid=$3 deadline=$((SECONDS + $4))
  until grep -qF -- "$text" "$file" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || lab_fail "process $pid exited before logging \"$text\""
    ((SECONDS < deadline)) || lab_fail "no \"$text\" within $4 s"
    sleep 0.1
  done
}

lab_check_binaries() {
  [[ -x $LAB_CLI && -x $LAB_SERVER ]] || lab_fail "build first: $LAB_CLI and $LAB_SERVER are missing"
  if [[ ! -c /dev/net/tun ]]; then
    modprobe tun 2>/dev/null || true
    [[ -c /dev/net/tun ]] || lab_fail "no /dev/net/tun: the kernel has no TUN support"
  fi
}

lab_make_namespaces() {
  ip netns add "$lab_client_ns"
  ip netns add "$lab_server_ns"
  # Both ends are created inside the namespaces: no host interface appears.
  ip -n "$lab_client_ns" link add veth0 type veth peer name veth0 netns "$lab_server_ns"
  # The link carries IPv4 only. With IPv6 on, its link-local address and
  # routes would come whenever the kernel gets round to them, also after the
  # demo has read the routing table it compares the client's exit against.
  if [[ -e /proc/sys/net/ipv6 ]]; then
    ip netns exec "$lab_client_ns" sysctl -qw net.ipv6.conf.veth0.disable_ipv6=1
    ip netns exec "$lab_server_ns" sysctl -qw net.ipv6.conf.veth0.disable_ipv6=1
  fi
  ip -n "$lab_client_ns" link set lo up
  ip -n "$lab_client_ns" addr add "$LAB_CLIENT_IP/24" dev veth0
  ip -n "$lab_client_ns" link set veth0 up
  ip -n "$lab_client_ns" route add default via "$LAB_SERVER_IP"
  ip -n "$lab_server_ns" link set lo up
  ip -n "$lab_server_ns" addr add "$LAB_SERVER_IP/24" dev veth0
  ip -n "$lab_server_ns" link set veth0 up
}

# Prints the hex of the last 32 bytes of DER on stdin: the raw Ed25519 key.
lab_raw_key_hex() { tail -c 32 | od -An -v -tx1 | tr -d ' \n'; }

# Writes the client identity and configuration; the server's --peer-key
# comes back in lab_client_public_hex.
lab_make_identity() {
  local key=$lab_dir/identity.pem server_key=$lab_dir/server.pem
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$key" && openssl genpkey -algorithm ed25519 -out "$server_key")
  lab_client_public_hex=$(openssl pkey -in "$key" -pubout -outform DER | lab_raw_key_hex)
  local seed_hex server_public_hex
  seed_hex=$(openssl pkey -in "$key" -outform DER | lab_raw_key_hex)
  # Carried in the configuration; the handshake does not check it.
  server_public_hex=$(openssl pkey -in "$server_key" -pubout -outform DER | lab_raw_key_hex)
  [[ ${#seed_hex} -eq 64 && ${#lab_client_public_hex} -eq 64 ]] || lab_fail "cannot make an Ed25519 identity"
  lab_seed_hex=$seed_hex
  lab_server_public_hex=$server_public_hex
}

# Starts the server and waits until it listens (it has made its TUN by then).
lab_start_server() {
  ip netns exec "$lab_server_ns" "$LAB_SERVER" --listen "$LAB_SERVER_IP:0" --mode tun \
    --tun-address "$LAB_TUN_SERVER_IP/24" --assigned-ip "$LAB_ASSIGNED_IP" --route 0.0.0.0/0 \
    --peer-id "$LAB_PEER_ID" --peer-key "$lab_client_public_hex" >"$lab_dir/server.log" 2>&1 &
  lab_server_pid=$!
  lab_wait_for "$lab_dir/server.log" "listening port=" "$lab_server_pid" 10
  lab_server_port=$(sed -n 's/^listening port=\([0-9]*\)$/\1/p' "$lab_dir/server.log")
  [[ -n $lab_server_port ]] || lab_fail "the server printed no port"
  # The network namespace of the server's TUN, where 10.8.0.1 lives.
  lab_tun_netns=/proc/$lab_server_pid/ns/net
}

lab_write_config() {
  lab_config=$lab_dir/client.toml
  (umask 077 && cat >"$lab_config" <<EOF
[client]
peer_id = "$LAB_PEER_ID"
identity_key = "$lab_seed_hex"
server_public_key = "$lab_server_public_hex"
server_endpoint = "$LAB_SERVER_IP:$lab_server_port"
EOF
  )
}

# Starts the client and waits for its connection (TUN and routes are set up
# before it reports it). The client keeps a stop signal it starts with
# ignored, and a script's background job starts with SIGINT ignored, as does
# all of a script started with it ignored (bash cannot undo that): env puts
# the stop signals back to their default, so that Ctrl+C reaches the client.
lab_start_client() {
  lab_client_log=$lab_dir/client.log
  ip netns exec "$lab_client_ns" env --default-signal=INT,TERM,HUP \
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$lab_dir/no-system-bus" NO_COLOR=1 \
    "$LAB_CLI" --config "$lab_config" >"$lab_client_log" 2>&1 &
  lab_client_pid=$!
  lab_wait_for "$lab_client_log" "VPN connected" "$lab_client_pid" 30
}

# Sends Ctrl+C to the client and waits for its exit; lab_client_status holds
# its exit status.
lab_stop_client() {
  local pid=$lab_client_pid
  kill -INT "$pid"
  lab_wait_exit "$pid" 20 || lab_fail "the client did not exit within 20 s of Ctrl+C"
  lab_client_status=0
  wait "$pid" || lab_client_status=$?
  lab_client_pid=
}

# The whole lab, up to a connected client.
lab_up() {
  lab_check_binaries
  lab_make_namespaces
  lab_make_identity
  lab_start_server
  lab_write_config
  lab_start_client
}
