# The lab's network, in one place: which namespaces exist, their addresses, links, routes and
# the daemons that run in them. Sourced by tests/lab/lab; every declaration below is a call of a
# small function defined there (see "Declarations" in that script).
#
# Node names are short; the real namespace is "$HALVANE_LAB_PREFIX-<name>" (default prefix "hv"),
# so parallel labs with other prefixes do not collide. Each node is known to the tests as the
# environment variables HALVANE_LAB_<NAME>_IPV4 / _IPV6 / _HOST (see `lab env`), and to every
# namespace's resolver as "<name>" and "<name>.home.arpa" (RFC 8375: the home-network domain).
#
# To add something: a LAN device is one `lan_node` line; a routed hop is a `wan_link`; a daemon
# is a `service` line (it runs inside its node, is stopped by `lab down`).

# The home LAN: a bridge ("lan0") in the router namespace; every lan_node hangs on it with a veth.
lan 10.77.0.0/24 fd77:0:0:1::/64

#        name     IPv4        IPv6            options
router   router   10.77.0.1   fd77:0:0:1::1
lan_node phone    10.77.0.10  fd77:0:0:1::10                 # where the tests run
lan_node live     10.77.0.20  fd77:0:0:1::20                 # the kernel answers echo
lan_node silent   10.77.0.21  fd77:0:0:1::21  echo=off        # drops echo, still answers ARP/ND
lan_node delayed  10.77.0.22  fd77:0:0:1::22  delay_ms=20     # echo answered after 20 ms
lan_node lossy    10.77.0.23  fd77:0:0:1::23  loss_percent=20 # drops 20 % of incoming echo requests
lan_node v6only   -           fd77:0:0:1::30                 # no IPv4 address at all

# Beyond the router, toward the "Internet": a point-to-point link per hop. A wan_link whose peer
# is another wan node extends a routed chain: every node up the chain gets a route to it.
#        name   peer   IPv4 (peer side, node side)        IPv6 (peer side, node side)          options
wan_link far    router 198.51.100.1/30  198.51.100.2/30   fd77:0:0:ff::1/64 fd77:0:0:ff::2/64
# Transit routers in a row (hops 2 to 4 from the phone; the router is hop 1) and what lies behind:
wan_link t1     router 198.51.100.5/30  198.51.100.6/30   fd77:0:0:f1::1/64 fd77:0:0:f1::2/64
wan_link t2     t1     198.51.100.9/30  198.51.100.10/30  fd77:0:0:f2::1/64 fd77:0:0:f2::2/64
wan_link t3     t2     198.51.100.13/30 198.51.100.14/30  fd77:0:0:f3::1/64 fd77:0:0:f3::2/64
wan_link inet   t2     198.51.100.17/30 198.51.100.18/30  fd77:0:0:f4::1/64 fd77:0:0:f4::2/64  # answers; hop 4
wan_link void   t3     198.51.100.21/30 198.51.100.22/30  fd77:0:0:f5::1/64 fd77:0:0:f5::2/64  echo=off           # hop 5; never answers
wan_link quiet  t1     198.51.100.25/30 198.51.100.26/30  fd77:0:0:f6::1/64 fd77:0:0:f6::2/64  time_exceeded=off  # hop 3; no time exceeded
wan_link behind quiet  198.51.100.29/30 198.51.100.30/30  fd77:0:0:f7::1/64 fd77:0:0:f7::2/64  # answers; hop 4, behind quiet

# Destinations that get no echo reply (the first host address of the network is the target).
#          name         node    network             answer (default host-unreachable)
rejected   unreachable  router  203.0.113.0/24    # the router answers "host unreachable"
rejected   netunreach   router  198.51.100.128/25  net-unreachable   # "network unreachable"
unroutable noroute      phone   192.0.2.0/24      # the phone's own routing table refuses it

# Daemons run inside a node and are stopped by `lab down`; `delay_ms` above starts one
# (tests/lab/delayed_echo.py). Later additions look like:
#   service router upnp /usr/sbin/miniupnpd -f "$LAB_STATE/miniupnpd.conf" -d
# A name the resolver does not know, for the tests of failed resolution.
unresolvable nowhere.home.arpa
