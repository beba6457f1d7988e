#!/usr/bin/python3
"""An mDNS responder for the lab, on Debian's python3-zeroconf (run it with /usr/bin/python3).

Each --service TYPE|NAME|HOST|PORT|ADDRESS[,ADDRESS...] announces one DNS-SD instance
NAME.TYPE.local. on HOST.local. with the given IPv4 and/or IPv6 addresses. Prints "ready" once
every service is registered and answers until SIGTERM, then says goodbye.
"""
import argparse
import ipaddress
import signal
import sys
import threading

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def service_info(spec):
    service_type, name, host, port, addresses = spec.split("|")
    packed = [ipaddress.ip_address(a).packed for a in addresses.split(",") if a]
    return ServiceInfo(
        f"{service_type}.local.",
        f"{name}.{service_type}.local.",
        addresses=packed,
        port=int(port),
        server=f"{host}.local.",
        properties={"lab": "halvane"},
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interface", required=True, help="IPv4 address to answer on")
    parser.add_argument("--service", action="append", default=[])
    args = parser.parse_args()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    # IPv4 and IPv6 records are both announced; the queries come over IPv4.
    zc = Zeroconf(interfaces=[args.interface], ip_version=IPVersion.V4Only)
    infos = [service_info(spec) for spec in args.service]
    for info in infos:
        zc.register_service(info, allow_name_change=False)
    print("ready", flush=True)
    stop.wait()
    zc.unregister_all_services()
    zc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
