#!/usr/bin/python3
"""Checks a whole lab scan (tests/lab/demo --check): the record the backend received and what
`halvane scan` printed, against what the lab offers. Prints every mismatch; exit status 1 if any.
"""

import argparse
import json
import re
import statistics
import sys

FAILURES = []


def expect(condition, what):
    if not condition:
        FAILURES.append(what)
    return condition


def by(records, key, value):
    return next((r for r in records if isinstance(r, dict) and r.get(key) == value), None)


def check_router(record):
    for key, value in {"router_ip_address": "10.77.0.1", "model": "HV-1000",
                       "manufacturer": "Halvane Lab", "friendly_name": "Halvane Lab Router",
                       "model_description": "Lab gateway of the demo",
                       "device_type": "urn:schemas-upnp-org:device:InternetGatewayDevice:2"}.items():
        expect(record.get(key) == value, f"router: {key} is {record.get(key)!r}, not {value!r}")
    # miniupnpd answers GetExternalIPAddress with an empty value for its reserved (TEST-NET)
    # WAN address: no WAN address rather than a made-up one.
    expect(record.get("router_wan_ip_address") is None,
           f"router: WAN address {record.get('router_wan_ip_address')!r}")
    expect(re.fullmatch(r"[0-9a-f]{2}(:[0-9a-f]{2}){5}", record.get("router_mac_address") or ""),
           f"router: MAC address {record.get('router_mac_address')!r}")


def check_speed(record):
    for direction in ("down", "up"):
        mean = record.get(f"network_speed_{direction}")
        segments = record.get(f"network_speed_{direction}_segments") or []
        expect(isinstance(mean, (int, float)) and mean > 0, f"speed: no {direction} mean ({mean!r})")
        expect(len(segments) >= 2 and all(s > 0 for s in segments),
               f"speed: {direction} samples {segments!r}")
    # Latency under load: halvane-server's ndt7 sends TCPInfo, so every figure is measured.
    idle = record.get("latency_idle_ms")
    expect(isinstance(idle, (int, float)) and idle > 0, f"latency: idle {idle!r}")
    for direction in ("download", "upload"):
        median = record.get(f"latency_{direction}_median_ms")
        p90 = record.get(f"latency_{direction}_p90_ms")
        expect(isinstance(median, (int, float)) and isinstance(p90, (int, float)) and
               0 < median <= p90, f"latency: {direction} median {median!r}, p90 {p90!r}")
        expect(not isinstance(idle, (int, float)) or not isinstance(median, (int, float)) or
               idle <= median, f"latency: {direction} median {median!r} below idle {idle!r}")
    # The lab's router (the default gateway) answers echo: its round trip is measured beside the
    # test, in every phase.
    gateway_idle = record.get("gateway_latency_idle_ms")
    expect(isinstance(gateway_idle, (int, float)) and gateway_idle > 0,
           f"gateway latency: idle {gateway_idle!r}")
    for direction in ("download", "upload"):
        median = record.get(f"gateway_latency_{direction}_median_ms")
        p90 = record.get(f"gateway_latency_{direction}_p90_ms")
        expect(isinstance(median, (int, float)) and isinstance(p90, (int, float)) and
               0 < median <= p90, f"gateway latency: {direction} median {median!r}, p90 {p90!r}")


def check_connectivity(record):
    servers = {s.get("name"): s.get("server_status") for s in record.get("server_connectivity", [])}
    expect(servers == {"Lab Internet": True, "Lab Behind": True, "Unreachable": False},
           f"server connectivity: {servers!r}")
    ports = {(p.get("port"), p.get("port_type")): p.get("port_status")
             for p in record.get("port_checks", [])}
    expect(bool(ports) or record.get("router_ip_address") is None, "no port checks")
    states = {(p.get("port"), p.get("port_type")): p.get("port_state")
              for p in record.get("port_checks", [])}
    for check in record.get("port_checks", []):
        state = check.get("port_state")
        expect(state in ("open", "closed", "no answer"), f"port check {check!r}: no port_state")
        expect(check.get("port_status") is (state == "open"),
               f"port check {check!r}: port_status and port_state disagree")
    if record.get("router_ip_address") == "10.77.0.1":  # the ports of the lab's router
        for port, kind, status in (("53", "TCP", True), ("5000", "TCP", True),
                                   ("443", "TCP", True), ("22", "TCP", False), ("80", "TCP", False)):
            expect(ports.get((port, kind)) is status,
                   f"port check {port}/{kind}: {ports.get((port, kind))!r}, not {status}")
        # dnsmasq answers its DNS query; nothing listens for NTP or DHCP on the router, which
        # says "port unreachable". (miniupnpd's NAT-PMP may be switched on: 5351 is not checked.)
        for port, kind, state in (("53", "UDP", "open"), ("123", "UDP", "closed"),
                                  ("67", "UDP", "closed")):
            expect(states.get((port, kind)) == state,
                   f"port check {port}/{kind}: {states.get((port, kind))!r}, not {state!r}")
    lookups = {d.get("alias"): d.get("dns_ip") for d in record.get("dns_lookup", [])}
    expect(lookups == {"inet.home.arpa": "198.51.100.18", "behind.home.arpa": "198.51.100.30"},
           f"DNS look-ups: {lookups!r}")


def check_traceroute(record):
    traces = record.get("traceroute", [])
    first = by(traces, "dns_destination_ip", "inet.home.arpa")
    if expect(first is not None, f"no traceroute to inet.home.arpa in {traces!r}"):
        hops = [h.get("dns_ip") for h in first.get("hops", [])]
        expect(hops == ["10.77.0.1", "198.51.100.6", "198.51.100.10", "198.51.100.18"],
               f"traceroute to inet.home.arpa: hops {hops!r}")
        for hop in first.get("hops", []):
            expect(len(hop.get("rtt_values", [])) == 5, f"traceroute hop {hop!r}: not five times")
            # Lab hops answer in well under a millisecond: every probe keeps its time here.
            times = hop.get("rtt_ms", [])
            expect(len(times) == 5 and all(isinstance(t, (int, float)) for t in times),
                   f"traceroute hop {hop!r}: rtt_ms is not five answered probes")
        names = {h.get("dns_ip"): h.get("hop_name") for h in first.get("hops", [])}
        # The phone's resolver knows every lab node by name (the lab's hosts file).
        expect(names == {"10.77.0.1": "router", "198.51.100.6": "t1", "198.51.100.10": "t2",
                         "198.51.100.18": "inet"}, f"traceroute to inet.home.arpa: hop names {names!r}")


def check_quality(record):
    results = record.get("dns_raw_ping_results", [])
    names = sorted(r.get("dns_name") for r in results)
    # The backend's list (its incomplete entry skipped) and the router as "Others".
    expect(names == ["Lab Behind", "Lab Internet", "Others"], f"quality hosts: {names!r}")
    for r in results:
        sent, dropped, values = r.get("num_packets_sent"), r.get("packets_dropped"), r.get("ping_values")
        expect(sent == 30, f"quality {r.get('dns_name')}: {sent!r} packets sent")
        expect(isinstance(values, list) and dropped == 30 - len(values) and len(values) >= 25,
               f"quality {r.get('dns_name')}: {dropped!r} dropped, values {values!r}")
    router = by(results, "dns_name", "Others")
    expect(router is None or router.get("dns_ip") == "10.77.0.1", f"quality router: {router!r}")
    for r in results:  # every host was pinged, so every HEAD got an answer
        expect(r.get("head_outcome") == "answered",
               f"quality {r.get('dns_name')}: HEAD outcome {r.get('head_outcome')!r}")


def check_devices(record, live_mac):
    devices = record.get("local_devices", [])
    live = by(devices, "device_ip", "10.77.0.20")
    if expect(live is not None, f"the live device is missing from {devices!r}"):
        expect((live.get("device_mac_address") or "").lower() == live_mac.lower(),
               f"live device MAC: {live.get('device_mac_address')!r}")
        expect("Raspberry Pi" in (live.get("manufacturer") or ""),
               f"live device vendor: {live.get('manufacturer')!r}")
        expect(live.get("device_name") == "Living Room Pi",
               f"live device name (mDNS): {live.get('device_name')!r}")
        values = live.get("ping_values") or []
        expect(len(values) >= 25 and live.get("packets_dropped") == 30 - len(values),
               f"live device pings: {live.get('packets_dropped')!r} dropped, {values!r}")
    expect(by(devices, "device_ip", "10.77.0.21") is not None,
           "the device that answers only on TCP 445 is missing")
    delayed = by(devices, "device_ip", "10.77.0.22")
    if expect(delayed is not None, "the delayed device is missing"):
        expect(delayed.get("device_name") == "Hall Printer",
               f"delayed device name (mDNS): {delayed.get('device_name')!r}")
        values = delayed.get("ping_values") or []
        # Its echo answers after 20 ms: each reply timed from its own request. A single late
        # reply is the machine's load (the sanitizer runs), not the timing; the median is not.
        expect(len(values) >= 25 and all(v >= 19.5 for v in values)
               and statistics.median(values) < 40,
               f"delayed device pings: {values!r}")
    phone = by(devices, "device_ip", "10.77.0.10")
    expect(phone is not None and phone.get("is_subscriber_phone") is True,
           f"this phone is not marked as the subscriber's: {phone!r}")


def check_hostile(record, output, status):
    # The backend answered 500 with garbage: the application hears the failure.
    expect(status != 0, "halvane scan exited with 0 although the submission failed")
    expect("the submission failed" in output, "the output does not say the submission failed")
    # The hostile responder answers first and in bursts, but the router is the default
    # gateway's answer: miniupnpd's.
    router = record.get("router_ip_address")
    check_router(record)
    # No usable dns-config: the deployment's fallback hosts, and the router when known.
    names = sorted(r.get("dns_name") for r in record.get("dns_raw_ping_results", []))
    expected = ["Lab Behind", "Lab Behind 2", "Lab Far", "Lab Inet 2", "Lab Internet", "Lab Router"]
    if router is not None:
        expected = sorted(expected + ["Others"])
    expect(names == expected, f"quality hosts: {names!r}")
    devices = record.get("local_devices", [])
    expect(by(devices, "device_ip", "10.77.0.20") is not None,
           f"the live device is missing from {devices!r}")


def check_output(output, status):
    expect(status == 0, f"halvane scan exited with {status}")
    expect(re.search(r"^Report: http://198\.51\.100\.2/#/view-report/\?verification_token=\S+$",
                     output, re.M) is not None, "no report URL in the output")
    expect("Speed:" in output and "Local devices:" in output, "no payload summary in the output")
    # Quiet by default: a result per step, the report URL and the summary, no log lines.
    lines = output.splitlines()
    expect(len(lines) <= 30, f"the scan printed {len(lines)} lines, more than 30")
    expect("  router: " in output and "  devices: " in output, "no step results in the output")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--status", type=int, required=True)
    parser.add_argument("--public-ip", required=True)
    parser.add_argument("--live-mac", required=True)
    parser.add_argument("--hostile", action="store_true")
    args = parser.parse_args()

    with open(args.record, "rb") as f:
        raw = f.read()
    try:
        record = json.loads(raw.decode("utf-8"))
    except UnicodeDecodeError as e:
        print(f"check_scan: the record is not valid UTF-8: {e}", file=sys.stderr)
        return 1
    with open(args.output, encoding="utf-8", errors="replace") as f:
        output = f.read()

    check_speed(record)
    check_connectivity(record)
    expect(record.get("last_known_public_ip") == args.public_ip,
           f"public IP: {record.get('last_known_public_ip')!r}")
    check_traceroute(record)
    if args.hostile:
        check_hostile(record, output, args.status)
    else:
        check_router(record)
        check_quality(record)
        check_devices(record, args.live_mac)
        check_output(output, args.status)
    ssids = record.get("ssids", [])
    expect(len(ssids) == 1 and ssids[0].get("ssid_ip") == "10.77.0.10", f"SSID entries: {ssids!r}")
    # The demo passes the country as the Latin-1 bytes "Espa\xF1a": the invalid byte arrives as
    # U+FFFD, the rest as it was given.
    expect(record.get("country") == "Espa\ufffda" and record.get("region") == "Madrid"
           and record.get("gps_latitude") == 40.4168,
           f"location fields: {record.get('country')!r}, {record.get('region')!r}")
    expect(record.get("platform") == "Linux", f"platform: {record.get('platform')!r}")

    for failure in FAILURES:
        print(f"check_scan: {failure}", file=sys.stderr)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
