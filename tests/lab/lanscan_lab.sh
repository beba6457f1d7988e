#!/usr/bin/env bash
# The LAN-discovery lab: network namespaces on this machine for the TCP presence scanner and the
# mDNS browser, and the lab tests that run inside the phone's namespace.
#
#   lanscan_lab.sh [BUILD_DIR]       up, run the lab tests in the phone, down (also on failure)
#   lanscan_lab.sh bench [BUILD_DIR] up, the /24 sweep timings (kernel defaults), down
#   lanscan_lab.sh capture DIR       up, record real zeroconf answers into DIR, down
#   lanscan_lab.sh up | down         build or remove the namespaces (down is safe to repeat)
#
# Every namespace is "hvlanscan-<node>"; nothing here touches anything without that prefix.
#
#   hub     a bridge every node hangs on (10.88.0.0/24, 10.89.0.0/24, fd88::/64)
#   phone   10.88.0.10 + 10.89.0.10 on eth0 (the Wi-Fi role); eth1 10.90.0.10 to an empty link
#   smb     10.88.0.20  listens on TCP 445
#   refuse  10.88.0.21  nothing listens: the kernel answers with a reset
#   quiet   10.88.0.22  drops TCP 445 silently (nftables)
#   rsp1    10.88.0.40  zeroconf: "Office Printer" (_ipp) and "Printer Web Page" (_http) on one
#                       address; "Kitchen Speaker" (_airplay) with an IPv6 address only
#   rsp2    10.88.0.41  zeroconf: "Living Room TV" (_googlecast) on itself, "Family NAS" (_smb)
#                       on 10.88.0.22, "bob-laptop [..]" (_workstation) on 10.88.0.43 (nobody),
#                       "Not Browsed" (_ftp, a type nobody browses) on 10.88.0.41, "Lab Custom"
#                       (_labcustom, a type Halvane has no name for) on 10.88.0.41
#   rsp3    10.88.0.42  avahi-daemon: "Garage Pi – Büro" (_ssh) on itself
#   sink    10.89.0.1-249 (not .10): drops TCP 445 except .100, which resets: a subnet where
#           nearly every address is silent; .250-.254 have nobody
#   void    10.90.0.1   the other end of the phone's eth1: no responder there
#
# A second phase, for the LAN step as a whole, changes it after the tests above have run:
#   phone   keeps only 10.88.0.10/24 (both sweeps then see the same /24); reverse look-ups stay
#           on loopback; reaches 10.88.0.43 through gw
#   gw      10.88.0.1   forwards to behind
#   behind  10.88.0.43  behind gw, so the phone has no neighbour entry for it; ignores ping;
#           listens on TCP 445 (rsp2 names it "bob-laptop [..]")
set -euo pipefail

LAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$LAB_DIR/../.." && pwd)
PREFIX=hvlanscan
STATE=/run/$PREFIX
PY=/usr/bin/python3  # Debian's interpreter: python3-zeroconf belongs to it
NODES=(hub phone smb refuse quiet rsp1 rsp2 rsp3 sink void gw behind)

die() { echo "lanscan_lab: $*" >&2; exit 1; }
ns() { echo "$PREFIX-$1"; }
in_ns() { local n=$1; shift; ip netns exec "$(ns "$n")" "$@"; }
ns_exists() { ip netns list | awk '{print $1}' | grep -qxF "$(ns "$1")"; }

# Starts a daemon inside a node; its pid and log live in $STATE.
daemon() {  # daemon NODE NAME CMD...
    local node=$1 name=$2
    shift 2
    ip netns exec "$(ns "$node")" "$@" >"$STATE/$name.log" 2>&1 </dev/null &
    echo $! >"$STATE/$name.pid"
}

attach() {  # attach NODE IFACE: a veth from NODE to the hub's bridge
    local n=$1 dev=$2
    ip link add "$dev" netns "$(ns "$n")" type veth peer name "b-$n-$dev" netns "$(ns hub)"
    ip -n "$(ns hub)" link set "b-$n-$dev" master br0 up
    ip -n "$(ns "$n")" link set "$dev" up
}

nft_rules() {  # nft_rules NODE RULES...
    local n=$1
    shift
    printf 'table inet lanscan {\n chain input {\n  type filter hook input priority 0; policy accept;\n'"$(printf '  %s\n' "$@")"'\n }\n}\n' |
        in_ns "$n" nft -f -
}

wait_for() {  # wait_for SECONDS DESCRIPTION CMD...
    local seconds=$1 what=$2 deadline
    shift 2
    deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || die "$what did not come up (see $STATE)"
        sleep 0.2
    done
}

lab_up() {
    [[ $(id -u) -eq 0 ]] || die "needs root"
    ns_exists hub && die "already up; run '$0 down' first"
    mkdir -p "$STATE"
    local n i
    for n in "${NODES[@]}"; do
        ip netns add "$(ns "$n")"
        ip -n "$(ns "$n")" link set lo up
        in_ns "$n" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
    done
    ip -n "$(ns hub)" link add br0 type bridge
    ip -n "$(ns hub)" link set br0 up

    for n in phone smb refuse quiet rsp1 rsp2 rsp3 sink; do attach "$n" eth0; done
    ip -n "$(ns phone)" addr add 10.88.0.10/24 dev eth0
    ip -n "$(ns phone)" addr add 10.89.0.10/24 dev eth0
    ip -n "$(ns phone)" -6 addr add fd88::10/64 dev eth0 nodad
    ip -n "$(ns smb)" addr add 10.88.0.20/24 dev eth0
    ip -n "$(ns refuse)" addr add 10.88.0.21/24 dev eth0
    ip -n "$(ns quiet)" addr add 10.88.0.22/24 dev eth0
    ip -n "$(ns rsp1)" addr add 10.88.0.40/24 dev eth0
    ip -n "$(ns rsp1)" -6 addr add fd88::40/64 dev eth0 nodad
    ip -n "$(ns rsp2)" addr add 10.88.0.41/24 dev eth0
    ip -n "$(ns rsp3)" addr add 10.88.0.42/24 dev eth0
    for i in $(seq 1 249); do
        [[ $i -eq 10 ]] || echo "addr add 10.89.0.$i/24 dev eth0"
    done | ip -n "$(ns sink)" -batch -

    # The phone's empty second link.
    ip link add eth1 netns "$(ns phone)" type veth peer name eth0 netns "$(ns void)"
    ip -n "$(ns phone)" addr add 10.90.0.10/24 dev eth1
    ip -n "$(ns phone)" link set eth1 up
    ip -n "$(ns void)" addr add 10.90.0.1/24 dev eth0
    ip -n "$(ns void)" link set eth0 up

    # An address with nobody fails its ARP look-up after mcast_solicit x retrans_time (3 x 1 s
    # by default); the tests shorten that so fast-absent stays well inside their time-outs.
    # `bench` keeps the kernel defaults.
    if [[ ${LANSCAN_LAB_KERNEL_DEFAULTS:-0} != 1 ]]; then
        in_ns phone sysctl -qw net.ipv4.neigh.eth0.mcast_solicit=2 \
            net.ipv4.neigh.eth0.retrans_time_ms=200
    fi

    nft_rules quiet "tcp dport 445 drop"
    nft_rules sink "ip daddr 10.89.0.100 tcp dport 445 reject with tcp reset" "tcp dport 445 drop"

    listen_445 smb listener
    daemon rsp1 responder1 "$PY" "$LAB_DIR/mdns_responder.py" --interface 10.88.0.40 \
        --service "_ipp._tcp|Office Printer|printer|631|10.88.0.40" \
        --service "_http._tcp|Printer Web Page|printer|80|10.88.0.40" \
        --service "_airplay._tcp|Kitchen Speaker|speaker|7000|fd88::40"
    daemon rsp2 responder2 "$PY" "$LAB_DIR/mdns_responder.py" --interface 10.88.0.41 \
        --service "_googlecast._tcp|Living Room TV|tv|8009|10.88.0.41" \
        --service "_smb._tcp|Family NAS|nas|445|10.88.0.22" \
        --service "_workstation._tcp|bob-laptop [00:11:22:33:44:55]|bob-laptop|9|10.88.0.43" \
        --service "_ftp._tcp|Not Browsed|files|21|10.88.0.41" \
        --service "_labcustom._tcp|Lab Custom|custom|4242|10.88.0.41"
    start_avahi rsp3
    local name
    for name in listener responder1 responder2; do
        wait_for 30 "$name" grep -qx ready "$STATE/$name.log"
    done
    wait_for 30 avahi grep -q "successfully established" "$STATE/avahi.log"
}

listen_445() {  # listen_445 NODE NAME
    daemon "$1" "$2" "$PY" -c '
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 445))
s.listen(128)
print("ready", flush=True)
while True:
    s.accept()[0].close()
'
}

# The second phase (see the top); lab_up made the namespaces gw and behind, still unlinked.
service_phase_up() {
    ip -n "$(ns phone)" addr del 10.89.0.10/24 dev eth0
    mkdir -p "/etc/netns/$(ns phone)"
    echo "nameserver 127.0.0.1" >"/etc/netns/$(ns phone)/resolv.conf"
    attach gw eth0
    ip -n "$(ns gw)" addr add 10.88.0.1/24 dev eth0
    ip link add eth1 netns "$(ns gw)" type veth peer name eth0 netns "$(ns behind)"
    ip -n "$(ns gw)" link set eth1 up
    ip -n "$(ns gw)" route add 10.88.0.43/32 dev eth1
    in_ns gw sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.send_redirects=0
    ip -n "$(ns behind)" link set eth0 up
    ip -n "$(ns behind)" addr add 10.88.0.43/32 dev eth0
    ip -n "$(ns behind)" route add 10.88.0.1/32 dev eth0
    ip -n "$(ns behind)" route add default via 10.88.0.1 dev eth0
    nft_rules behind "icmp type echo-request drop"
    ip -n "$(ns phone)" route add 10.88.0.43/32 via 10.88.0.1
    listen_445 behind listener-behind
    wait_for 30 listener-behind grep -qx ready "$STATE/listener-behind.log"
}

# Avahi answers the way many real devices do: everything in the Answer section. `ip netns exec`
# runs it in a mount namespace of its own with /etc/netns/<ns>/avahi over /etc/avahi, so its
# configuration and services are ours; a private /run/avahi-daemon keeps its pid file and socket
# apart from an avahi-daemon the machine may run.
start_avahi() {
    local n=$1 etc
    etc=/etc/netns/$(ns "$1")/avahi
    command -v avahi-daemon >/dev/null || die "avahi-daemon is not installed (./run deps)"
    mkdir -p "$etc/services"
    cat >"$etc/avahi-daemon.conf" <<'CONF'
[server]
host-name=garage-pi
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=no
[publish]
publish-addresses=yes
publish-workstation=no
publish-hinfo=no
CONF
    cat >"$etc/services/ssh.service" <<'SERVICE'
<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>Garage Pi – Büro</name>
  <service><type>_ssh._tcp</type><port>22</port></service>
</service-group>
SERVICE
    daemon "$n" avahi sh -c 'mkdir -p /run/avahi-daemon &&
        mount -t tmpfs lanscan-avahi /run/avahi-daemon &&
        exec avahi-daemon --no-drop-root --no-chroot --no-rlimits'
}

lab_down() {
    local f n pid
    for f in "$STATE"/*.pid; do
        [[ -e $f ]] || continue
        kill "$(<"$f")" 2>/dev/null || true
    done
    for n in "${NODES[@]}"; do
        rm -rf "/etc/netns/$(ns "$n")"
        ns_exists "$n" || continue
        # Whatever still runs in our own namespaces was started here.
        for pid in $(ip netns pids "$(ns "$n")"); do kill -9 "$pid" 2>/dev/null || true; done
        ip netns del "$(ns "$n")"
    done
    rm -rf "$STATE"
}

lab_env() {
    # What the lab tests read (tests/lab/lanscan_lab.hpp).
    echo HALVANE_LANSCAN_LAB=1
}

run_tests() {
    local build=$1
    [[ -x $build/tests/halvane_lab_tests ]] || die "no $build/tests/halvane_lab_tests (build it first)"
    in_ns phone env $(lab_env) "$build/tests/halvane_lab_tests" \
        --gtest_filter='TcpPresenceLab*:MDNSBrowserLab*'
    # The command as a person would run it.
    local out
    out=$(in_ns phone "$build/halvane" mdns --interface eth0 --timeout 2)
    printf '%s\n' "$out"
    # One line per service: instance, type, host, address, port.
    awk -F'\t' '$1 == "Office Printer" && $4 == "10.88.0.40" && $5 ~ /^[0-9]+$/ {found = 1}
        END {exit !found}' <<<"$out" || die "halvane mdns did not list the printer's service"
    awk -F'\t' -v name=$'Garage Pi \xe2\x80\x93 B\xc3\xbcro' '$1 == name && $4 == "10.88.0.42" {found = 1}
        END {exit !found}' <<<"$out" || die "halvane mdns did not list avahi's service"
    # A type no list names is found through the link's own list of types, with its TXT; and the
    # browse ends once a round brings nothing new, long before a 30 s budget.
    out=$(in_ns phone timeout 10 "$build/halvane" mdns --interface eth0 --timeout 30 --json) ||
        die "halvane mdns did not end before its budget once nothing new came"
    "$PY" -c '
import json, sys
services = json.loads(sys.argv[1])["services"]
sys.exit(not any(s["type"] == "_labcustom._tcp" and s["instance"] == "Lab Custom"
                 and "lab=halvane" in s["txt"] for s in services))' "$out" ||
        die "halvane mdns did not list _labcustom._tcp with its TXT: $out"

    service_phase_up
    in_ns phone env $(lab_env) HALVANE_LANSCAN_SERVICE_LAB=1 "$build/tests/halvane_lab_tests" \
        --gtest_filter='LanScanServiceLab*'
}

# One run at a time on this machine (another worktree's `./run test` waits here); holding the
# lock also proves that namespaces left behind belong to a dead run, so they can go.
exclusive() {
    mkdir -p /run/halvane-lab
    exec 9>"/run/halvane-lab/$PREFIX.lock"
    flock -w 1800 9 || die "another lanscan lab stayed busy"
    lab_down
    trap lab_down EXIT
    trap 'exit 130' INT TERM
}

cmd=${1:-test}
case $cmd in
    up) lab_up ;;
    down) lab_down ;;
    bench)
        build=${2:-$ROOT/build}
        export LANSCAN_LAB_KERNEL_DEFAULTS=1
        exclusive
        lab_up
        in_ns phone env $(lab_env) HALVANE_LANSCAN_BENCH=1 "$build/tests/halvane_lab_tests" \
            --gtest_filter='TcpPresenceLabBench*'
        ;;
    capture)
        dir=${2:?usage: $0 capture DIR}
        mkdir -p "$dir"
        exclusive
        lab_up
        in_ns phone "$PY" "$LAB_DIR/mdns_capture.py" --interface 10.88.0.10 --out "$dir"
        ;;
    *)
        if [[ $cmd == test ]]; then
            build=${2:-$ROOT/build}
        elif [[ -d $cmd ]]; then
            build=$cmd  # as ./run calls it: lanscan_lab.sh BUILD_DIR
        else
            sed -n '2,10p' "$0"
            exit 2
        fi
        build=$(cd "$build" && pwd)
        exclusive
        lab_up
        run_tests "$build"
        ;;
esac
