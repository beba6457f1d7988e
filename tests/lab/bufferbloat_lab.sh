#!/usr/bin/env bash
# Latency under load, end to end: `halvane speed --json` in a phone namespace against
# halvane-server's own ndt7 in a server namespace, through a router namespace with a 20 Mbit/s
# tbf bottleneck each way.
# tbf's `latency` sets how long its queue may grow (this kernel has no fq_codel or cake):
#   1 s queue  (a bloated modem): the loaded median rises well over 150 ms, grade C, D or F;
#   5 ms queue (a short one):      it rises by less than 40 ms, grade A+, A or B.
# Each case also checks the JSON's figures: final rates near the bottleneck, bytes, seconds,
# samples, and latency figures that are numbers (measured), not 0.
# The router's round trip (echo to its LAN address, the phone's default gateway) is measured
# beside the test. The download's queue is on the router's LAN side, which the echo replies cross:
# there the router's round trip rises with the server's ("home network"). The upload's queue is
# on its WAN side, which an echo to the router never crosses: the router stays quick while the
# server's round trip rises ("beyond the home network"), as a provider's queue would show.
#   tests/lab/bufferbloat_lab.sh BUILD_DIR        (as root; prefix HALVANE_LAB_PREFIX, "hvbb")
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
HALVANE=$BUILD/halvane
SERVER=$BUILD/server/halvane-server
export HALVANE_LAB_PREFIX=${HALVANE_LAB_PREFIX:-hvbb}
SRV=$HALVANE_LAB_PREFIX-bbsrv
PHONE=$HALVANE_LAB_PREFIX-bbphone
SRV_IP=198.51.100.1
PHONE_IP=10.99.0.2
ROUTER=$HALVANE_LAB_PREFIX-bbrouter
PORT=4443
RATE_MBIT=20
SECONDS_PER_DIRECTION=${HALVANE_BUFFERBLOAT_SECONDS:-10}

die() { echo "bufferbloat_lab: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || die "needs root (network namespaces, tc)"
[[ -x $HALVANE && -x $SERVER ]] || die "build halvane and halvane-server first"
command -v jq >/dev/null || die "jq is not installed"

mkdir -p /run/halvane-lab
exec 9>"/run/halvane-lab/$HALVANE_LAB_PREFIX.lock"
flock -w 1800 9 || die "lab '$HALVANE_LAB_PREFIX' stayed busy; set HALVANE_LAB_PREFIX"

WORK=$(mktemp -d /tmp/hvbb-XXXXXX)
cleanup() {
    [[ -n ${SERVER_PID:-} ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
    for ns in "$SRV" "$ROUTER" "$PHONE"; do ip netns del "$ns" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Only our own namespaces: left over from a killed run (the lock proves it dead), ours to remove.
for ns in "$SRV" "$ROUTER" "$PHONE"; do ip netns del "$ns" 2>/dev/null || true; done
for ns in "$SRV" "$ROUTER" "$PHONE"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
# The queue sits in a router between the two, as a modem's does: a queue in the sender's own
# qdisc would be kept short by TCP Small Queues and show nothing.
ip link add "$HALVANE_LAB_PREFIX-bs" netns "$SRV" type veth peer name rs netns "$ROUTER"
ip link add "$HALVANE_LAB_PREFIX-bp" netns "$PHONE" type veth peer name rp netns "$ROUTER"
ip -n "$SRV" addr add "$SRV_IP/24" dev "$HALVANE_LAB_PREFIX-bs"
ip -n "$ROUTER" addr add 198.51.100.254/24 dev rs
ip -n "$ROUTER" addr add 10.99.0.1/24 dev rp
ip -n "$PHONE" addr add "$PHONE_IP/24" dev "$HALVANE_LAB_PREFIX-bp"
ip -n "$SRV" link set "$HALVANE_LAB_PREFIX-bs" up
ip -n "$PHONE" link set "$HALVANE_LAB_PREFIX-bp" up
ip -n "$ROUTER" link set rs up
ip -n "$ROUTER" link set rp up
ip -n "$SRV" route add default via 198.51.100.254
ip -n "$PHONE" route add default via 10.99.0.1
ip netns exec "$ROUTER" sysctl -qw net.ipv4.ip_forward=1
# The veths have no path delay (this kernel has no netem): with a 20 us base RTT, cubic's
# HyStart leaves slow start at the first 4 ms of queue and cubic's growth then needs tens of
# seconds to fill a 1 s queue. Reno's slow start fills it as cubic does on a path of tens of ms,
# which is what a home line has. Per namespace, so nothing outside the lab changes.
for ns in "$SRV" "$PHONE"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control=reno
done

ip netns exec "$SRV" "$SERVER" --listen "$SRV_IP:8080" --db "sqlite:$WORK/halvane.db" \
    --speed-test-listen "$SRV_IP:$PORT" --speed-test-seconds "$SECONDS_PER_DIRECTION" \
    >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
for _ in $(seq 100); do grep -q 'ndt7 speed test on' "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
grep -q "ndt7 speed test on ws://$SRV_IP:$PORT" "$WORK/server.out" ||
    die "halvane-server did not start its ndt7 listener: $(cat "$WORK/server.out" "$WORK/server.err")"

# shape DOWN UP: the router's bottleneck both ways, each with its queue length (the download
# queues towards the phone, the upload towards the server). A small burst keeps tbf's own
# allowance out of the figures.
shape() {
    local down=$1 up=$2
    ip netns exec "$ROUTER" tc qdisc replace dev rp root tbf rate "${RATE_MBIT}mbit" \
        burst 16kb latency "$down"
    ip netns exec "$ROUTER" tc qdisc replace dev rs root tbf rate "${RATE_MBIT}mbit" \
        burst 16kb latency "$up"
}

# check NAME JQ_CONDITION: the condition must hold on the case's JSON.
check() {
    local name=$1 condition=$2
    jq -e "$condition" "$WORK/$name.json" >/dev/null ||
        die "$name: expected $condition in $(cat "$WORK/$name.json")"
}

# speed_case NAME DOWN UP MIN_RISE MAX_RISE GRADES ROUTER LOCATION: one `halvane speed --json`
# through the shaped link; the worse direction's rise of the median over idle within
# [MIN_RISE, MAX_RISE) ms; ROUTER a jq condition on the router's rises ($down, $up, in ms);
# LOCATION the expected bufferbloat_location (a jq expression: a text, null, or computed).
speed_case() {
    local name=$1 down=$2 up=$3 min_rise=$4 max_rise=$5 grades=$6 router=$7 location=$8
    shape "$down" "$up"
    ip netns exec "$PHONE" timeout 90 "$HALVANE" speed --server "ws://$SRV_IP:$PORT" \
        --upload-seconds "$SECONDS_PER_DIRECTION" --json >"$WORK/$name.json" 2>"$WORK/$name.err" ||
        die "$name: halvane speed failed: $(cat "$WORK/$name.json" "$WORK/$name.err")"
    jq -c '{download: .download | {mbps, seconds, samples}, upload: .upload | {mbps, seconds, samples},
            latency, bufferbloat_grade, gateway, gateway_latency, bufferbloat_location}' \
        "$WORK/$name.json" | sed "s/^/bufferbloat_lab: $name: /"
    check "$name" '.error == null'
    for direction in download upload; do
        check "$name" ".$direction.mbps > $RATE_MBIT * 0.6 and .$direction.mbps < $RATE_MBIT * 1.1"
        check "$name" ".$direction.bytes > 0 and .$direction.seconds > 1 and .$direction.samples > 0"
        check "$name" ".latency.${direction}_ms > 0 and .latency.${direction}_samples >= 5"
    done
    check "$name" '.latency.idle_ms > 0'
    local rise
    rise=$(jq '[.latency.download_ms, .latency.upload_ms] | max - $idle' --argjson idle \
        "$(jq .latency.idle_ms "$WORK/$name.json")" "$WORK/$name.json")
    awk -v r="$rise" -v lo="$min_rise" -v hi="$max_rise" 'BEGIN { exit !(r >= lo && r < hi) }' ||
        die "$name: the loaded latency rose by $rise ms, expected at least $min_rise and under $max_rise"
    local grade
    grade=$(jq -c .bufferbloat_grade "$WORK/$name.json")
    jq -e -n --argjson g "$grade" "any([$grades][]; . == \$g)" >/dev/null ||
        die "$name: grade $grade, expected one of $grades"
    check "$name" '.gateway == "10.99.0.1" and .gateway_latency.idle_ms > 0'
    check "$name" '.gateway_latency.download_ms > 0 and .gateway_latency.upload_ms > 0'
    check "$name" ".gateway_latency as \$g | (\$g.download_ms - \$g.idle_ms) as \$down |
        (\$g.upload_ms - \$g.idle_ms) as \$up | $router"
    check "$name" ".bufferbloat_location == ($location)"
    echo "bufferbloat_lab: $name: rise $rise ms, grade $(jq -r .bufferbloat_grade "$WORK/$name.json")," \
        "router $(jq -c .gateway_latency "$WORK/$name.json"), location $(jq -c .bufferbloat_location \
        "$WORK/$name.json")"
}

# Both queues long: the router's round trip rises with the download's queue only, so the place
# follows whichever direction rose more (about even here).
speed_case "queue-1s" 1s 1s 150 100000 '"C","D","F"' '$down >= 150 and $up < 40' \
    'if .latency.download_ms >= .latency.upload_ms then "home network"
     else "beyond the home network" end'
speed_case "queue-5ms" 5ms 5ms 0 40 '"A+","A","B"' '$down < 40 and $up < 40' null
# One long queue each: on the router's LAN side, and past the router (its WAN side).
speed_case "queue-down-1s" 1s 5ms 150 100000 '"C","D","F"' '$down >= 150 and $up < 40' \
    '"home network"'
speed_case "queue-up-1s" 5ms 1s 150 100000 '"C","D","F"' '$down < 40 and $up < 40' \
    '"beyond the home network"'
echo "bufferbloat_lab: passed"
