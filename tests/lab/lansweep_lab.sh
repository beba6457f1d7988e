#!/usr/bin/env bash
# `halvane sweep` where the network is unkind, on the lab of tests/lab/lab (prefix
# HALVANE_LAB_PREFIX, "hvsw" by default):
#   1. DNS is silent: the router, the phone's name server, drops every query (nftables), the
#      phone's hosts file names nobody and its resolver keeps the C library's default time-outs,
#      so each reverse look-up lasts until its deadline. The sweep of the /24 must not wait for
#      names before its first echo request nor one after another; its wall time is printed
#      (about 6 s; 21 s when look-ups blocked the sweep).
#   2. The phone's interface has a /8 mask: the sweep covers only the /22 around the phone (1022
#      addresses), says so, ends, and its peak memory stays under 64 MiB (printed).
#   tests/lab/lansweep_lab.sh BUILD_DIR
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
LAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LAB=$LAB_DIR/lab
HALVANE=$BUILD/halvane
[[ -x $HALVANE ]] || { echo "lansweep_lab: $HALVANE is not built" >&2; exit 2; }
export HALVANE_LAB_PREFIX=${HALVANE_LAB_PREFIX:-hvsw}

# Not one of the benchmarks' bounds: far above what a sweep that does not wait for names takes
# (6 s), below what blocking look-ups took (21 s).
SILENT_DNS_LIMIT_S=15
PEAK_LIMIT_MIB=64

die() { echo "lansweep_lab: $*" >&2; exit 1; }

# One run per prefix at a time: a second one waits here.
mkdir -p /run/halvane-lab
exec 9>"/run/halvane-lab/$HALVANE_LAB_PREFIX.lock"
flock -w 1800 9 || die "lab '$HALVANE_LAB_PREFIX' stayed busy; set HALVANE_LAB_PREFIX"

WORK=$(mktemp -d)
trap '"$LAB" down; rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM
"$LAB" down
"$LAB" up
eval "$("$LAB" env)"
PHONE=$HALVANE_LAB_PREFIX-phone
ROUTER=$HALVANE_LAB_PREFIX-router
echo '{"wifiInterface": "eth0"}' >"$WORK/deployment.json"

# sweep NAME: `halvane sweep` in the phone under measure.py; NAME.out, NAME.err, NAME.measure.
sweep() {
    local name=$1
    ip netns exec "$PHONE" /usr/bin/python3 "$LAB_DIR/measure.py" "$name" -- \
        env HALVANE_DEBUG=1 timeout 120 "$HALVANE" sweep --deployment "$WORK/deployment.json" \
        >"$WORK/$name.out" 2>"$WORK/$name.err" || true
    grep '^measure: ' "$WORK/$name.err" >"$WORK/$name.measure" || die "$name: no measurement"
    cat "$WORK/$name.measure"
}
field() { sed -n "s/.* $2=\([0-9.]*\).*/\1/p" "$WORK/$1.measure"; }
show() { sed 's/^/  | /' "$WORK/$1.out"; }

# 1. Silent DNS.
ip netns exec "$ROUTER" nft -f - <<'NFT'
table inet silentdns {
    chain input {
        type filter hook input priority 0; policy accept;
        udp dport 53 drop
        tcp dport 53 drop
    }
}
NFT
echo "127.0.0.1 localhost" >"/etc/netns/$PHONE/hosts"
# A home's resolver settings: the C library's defaults (5 s, two attempts), not the lab's 1 s.
echo "nameserver $HALVANE_LAB_ROUTER_IPV4" >"/etc/netns/$PHONE/resolv.conf"
sweep silent-dns
show silent-dns
wall=$(field silent-dns wall)
[[ $(field silent-dns exit) == 0 ]] || die "silent DNS: the sweep did not complete"
grep -qx "6 devices" "$WORK/silent-dns.out" || die "silent DNS: not the six devices of the lab"
grep -qxF "$HALVANE_LAB_PHONE_IPV4	-	-	-" "$WORK/silent-dns.out" ||
    die "silent DNS: the phone is not reported without a name"
awk -v w="$wall" -v l="$SILENT_DNS_LIMIT_S" 'BEGIN {exit !(w < l)}' ||
    die "silent DNS: the sweep took ${wall}s (limit ${SILENT_DNS_LIMIT_S}s): names held it up"
echo "silent DNS: the sweep of the /24 took ${wall}s"

# 2. A /8 on the phone's interface.
ip -n "$PHONE" addr del "$HALVANE_LAB_PHONE_IPV4/24" dev eth0
ip -n "$PHONE" addr add "$HALVANE_LAB_PHONE_IPV4/8" dev eth0
sweep wide
show wide
peak=$(field wide peak_rss)
[[ $(field wide exit) == 0 ]] || die "/8: the sweep did not complete"
# The library's own line (shown with HALVANE_DEBUG) says why only the /22 is swept.
grep -qF "Subnet mask 255.0.0.0 is wider than a /22: sweeping only the /22 around $HALVANE_LAB_PHONE_IPV4" \
    "$WORK/wide.err" || die "/8: no line says the sweep was narrowed"
grep -q "of 1022 addresses (100%)" "$WORK/wide.err" || die "/8: the sweep did not cover 1022 addresses"
awk -v p="$peak" -v l="$PEAK_LIMIT_MIB" 'BEGIN {exit !(p < l)}' ||
    die "/8: peak memory ${peak} MiB (limit ${PEAK_LIMIT_MIB} MiB)"
echo "/8: the sweep of the /22 took $(field wide wall)s, peak memory ${peak} MiB"
echo "lansweep_lab: passed"
