#!/usr/bin/env bash
# Router discovery against real daemons: a small network of namespaces of its own (prefix
# "${HALVANE_LAB_PREFIX:-hv}ssdp"), Debian's miniupnpd as the router, a phone where the tests
# run, and a "rogue" LAN host where the tests put their own hostile SSDP and HTTP responders.
#
#   tests/lab/ssdp_lab.sh [BUILD_DIR]     (root; default BUILD_DIR: ./build)
#
#   phone (eth0 192.168.77.10) ──┐
#   rogue (eth0 192.168.77.20) ──┤ br0 192.168.77.1  router  wan0 203.0.113.2 ── wan1
#                                            miniupnpd: listening_ip=br0, ext_ifname=wan0, port 5000
#
# Phase 1 runs the tests of the real router with miniupnpd up; phase 2 stops it, so the tests'
# own responder in the rogue namespace is the only device that answers. Everything is torn down
# on exit, also after a failure. Nothing here touches a namespace without the prefix.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${1:-$ROOT/build}
P=${HALVANE_LAB_PREFIX:-hv}ssdp
ROUTER=$P-router PHONE=$P-phone ROGUE=$P-rogue
STATE=""
UPNPD_PID=""
PEER_PIDS=()

die() { echo "ssdp_lab: $*" >&2; exit 1; }
[[ $P =~ ^[a-z][a-z0-9]{0,9}$ ]] || die "HALVANE_LAB_PREFIX must be a few lower-case letters/digits"
[ "$(id -u)" -eq 0 ] || die "needs root (network namespaces)"
[ -x "$BUILD/tests/halvane_lab_tests" ] || die "build halvane_lab_tests first ($BUILD)"
command -v miniupnpd >/dev/null || die "miniupnpd is not installed"

# One run at a time (another worktree's `./run test` waits here). Holding the lock also proves
# that namespaces with our prefix are a dead run's leftovers, safe to remove.
mkdir -p /run/halvane-lab
exec 9>"/run/halvane-lab/$P.lock"
flock -w 1800 9 || die "another ssdp lab run stayed busy"

teardown() {
    set +e
    stop_upnpd
    stop_peers
    for ns in $ROUTER $PHONE $ROGUE; do
        ip netns list | grep -qx "$ns\( .*\)\?" && ip netns del "$ns"
    done
    [ -n "$STATE" ] && rm -rf "$STATE"
}
trap teardown EXIT
trap 'exit 130' INT TERM
STATE=$(mktemp -d /tmp/$P.XXXXXX)

stop_upnpd() {
    if [ -n "$UPNPD_PID" ]; then
        kill "$UPNPD_PID" 2>/dev/null || true
        wait "$UPNPD_PID" 2>/dev/null || true  # its status is that of the signal
        UPNPD_PID=""
    fi
}

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

stop_peers() {
    local pid
    for pid in "${PEER_PIDS[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    PEER_PIDS=()
}

# peer NAMESPACE LOG ARGS...: one of hostile_peers.py's peers, started and waited for.
peer() {
    local ns=$1 log=$2 i
    shift 2
    ip netns exec "$ns" /usr/bin/python3 "$ROOT/tests/lab/hostile_peers.py" "$@" >"$log" 2>&1 &
    PEER_PIDS+=($!)
    for i in $(seq 300); do
        grep -qx ready "$log" && return 0
        sleep 0.1
    done
    cat "$log" >&2
    die "hostile peer $* did not come up"
}

build_network() {
    # Left over from an interrupted run: ours by name, so ours to remove.
    for ns in $ROUTER $PHONE $ROGUE; do
        ip netns list | grep -qx "$ns\( .*\)\?" && ip netns del "$ns"
    done
    for ns in $ROUTER $PHONE $ROGUE; do
        ip netns add "$ns"
        ip -n "$ns" link set lo up
    done
    ip -n $ROUTER link add br0 type bridge
    # Each host's veth is made inside its namespace, its peer straight in the router's: no
    # interface ever appears in the machine's own namespace.
    ip -n $PHONE link add eth0 type veth peer name lanphone netns $ROUTER
    ip -n $ROGUE link add eth0 type veth peer name lanrogue netns $ROUTER
    ip -n $ROUTER link set lanphone master br0
    ip -n $ROUTER link set lanrogue master br0
    ip -n $ROUTER link add wan0 type veth peer name wan1
    ip -n $ROUTER addr add 192.168.77.1/24 dev br0
    ip -n $ROUTER addr add 203.0.113.2/24 dev wan0
    ip -n $PHONE addr add 192.168.77.10/24 dev eth0
    ip -n $ROGUE addr add 192.168.77.20/24 dev eth0
    for link in br0 lanphone lanrogue wan0 wan1; do ip -n $ROUTER link set "$link" up; done
    ip -n $PHONE link set eth0 up
    ip -n $ROGUE link set eth0 up
    ip -n $PHONE route add default via 192.168.77.1
    ip -n $ROGUE route add default via 192.168.77.1
    ip -n $ROUTER route add default via 203.0.113.1
}

start_upnpd() {
    cat > "$STATE/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=br0
port=5000
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=yes
ext_perform_stun=no
friendly_name=Halvane Lab Router
manufacturer_name=Halvane Lab
model_name=HV-1000
model_description=Lab gateway for router discovery
model_number=1000
serial=HVSN0001
uuid=3f1c6a8e-5b1e-4c55-9a0b-7d0e0c6b5a01
lease_file=$STATE/upnp.leases
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
    # Not through a shell function: `ip netns exec` execs the daemon, so $! is its pid.
    ip netns exec $ROUTER miniupnpd -f "$STATE/miniupnpd.conf" -d -P "$STATE/miniupnpd.pid" \
        > "$STATE/miniupnpd.log" 2>&1 &
    UPNPD_PID=$!
    local i
    for i in $(seq 50); do
        in_ns $ROUTER ss -ltnH 'sport = :5000' | grep -q . && return 0
        kill -0 "$UPNPD_PID" 2>/dev/null || break
        sleep 0.1
    done
    cat "$STATE/miniupnpd.log" >&2
    die "miniupnpd did not come up"
}

export HVSSDP_ROUTER_IPV4=192.168.77.1
export HVSSDP_PHONE_INTERFACE=eth0
export HVSSDP_ROGUE_NAMESPACE=$ROGUE
export HVSSDP_ROGUE_IPV4=192.168.77.20
export HVSSDP_ROUTER_NAMESPACE=$ROUTER

build_network
HVSSDP_ROUTER_MAC=$(ip -n $ROUTER -br link show br0 | awk '{print $3}')
export HVSSDP_ROUTER_MAC
start_upnpd
# The tests hold miniupnpd still (SIGSTOP) where the order of answers matters.
export HVSSDP_UPNPD_PID=$UPNPD_PID

echo "== phase 1: miniupnpd answers"
in_ns $PHONE "$BUILD/tests/halvane_lab_tests" --gtest_filter='SSDPLabRouter.*'

# The command line against the same router: one line per answer, then the description.
out=$(in_ns $PHONE "$BUILD/halvane" ssdp --interface eth0 --duration 2 --describe)
echo "$out"
grep -q $'^192\.168\.77\.1\thttp://192\.168\.77\.1:5000/rootDesc\.xml\t' <<<"$out" \
    || die "halvane ssdp listed no answer of the router"
grep -q 'friendlyName: Halvane Lab Router' <<<"$out" || die "halvane ssdp --describe failed"

echo "== phase 2: only the tests' own responder answers"
stop_upnpd
! in_ns $ROUTER ss -lunH 'sport = :1900' | grep -q . || die "miniupnpd is still listening"
in_ns $PHONE "$BUILD/tests/halvane_lab_tests" --gtest_filter='SSDPLabHostile.*'

# A peer whose LOCATIONs point at another host, at the phone's own loopback, at a name and at
# itself, and that poses as 100 devices: only its own are fetched, at most 32 of them.
peer $ROGUE "$STATE/rogue.log" ssdp-locations --address 192.168.77.20 --elsewhere 192.168.77.1
peer $ROUTER "$STATE/elsewhere.log" http-log --address 192.168.77.1
peer $PHONE "$STATE/loopback.log" http-log --address 127.0.0.1
out=$(in_ns $PHONE "$BUILD/halvane" ssdp --interface eth0 --duration 2 --describe)
stop_peers
echo "$out" | head -n 12
grep -q '^GET /own.xml$' "$STATE/rogue.log" || die "the peer's own description was not fetched"
fetched=$(grep -c '^GET ' "$STATE/rogue.log")
[ "$fetched" -le 32 ] || die "$fetched descriptions fetched from one peer, more than 32"
left=$(grep -c 'not fetched: more than 32 devices' <<<"$out")
[ "$left" -eq 68 ] || die "$left of the peer's 100 devices left unfetched, not 68"
! grep -q '^GET ' "$STATE/elsewhere.log" || die "a LOCATION on another host was fetched"
! grep -q '^GET ' "$STATE/loopback.log" || die "a LOCATION on the phone's loopback was fetched"
grep -q 'not fetched: the host 127.0.0.1 is not 192.168.77.20' <<<"$out" \
    || die "halvane ssdp --describe did not say why the loopback LOCATION was left"
grep -q 'friendlyName: Hostile TV' <<<"$out" || die "the peer's own description was not shown"
echo "ssdp_lab: all passed"
