#!/usr/bin/python3
"""Records real mDNS answers in the lab: one-shot queries (RFC 6762 section 5.1, from an
ephemeral port) for the browsed service types and for the lab's instances and hosts; every
datagram that comes back from port 5353 is written unchanged to OUT/<question>.<n>.bin."""
import argparse
import os
import random
import re
import socket
import struct
import time

QUESTIONS = [(t + ".local", 12) for t in (
    "_workstation._tcp", "_googlecast._tcp", "_ipp._tcp", "_smb._tcp", "_http._tcp",
    "_airplay._tcp", "_ssh._tcp")] + [
    ("Office Printer._ipp._tcp.local", 33),
    ("Office Printer._ipp._tcp.local", 16),
    ("printer.local", 1),
    ("speaker.local", 1),
    ("speaker.local", 28),
    ("Family NAS._smb._tcp.local", 255),
    ("garage-pi.local", 1),
]


def query(name, qtype):
    header = struct.pack("!HHHHHH", random.randint(1, 0xFFFF), 0, 1, 0, 0, 0)
    labels = b"".join(bytes([len(l)]) + l for l in (p.encode() for p in name.split(".")))
    return header + labels + b"\0" + struct.pack("!HH", qtype, 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interface", required=True, help="this host's IPv4 address")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.interface))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.settimeout(0.2)
    saved = 0
    for name, qtype in QUESTIONS:
        s.sendto(query(name, qtype), ("224.0.0.251", 5353))
        deadline = time.monotonic() + 1.0
        n = 0
        while time.monotonic() < deadline:
            try:
                data, sender = s.recvfrom(9000)
            except socket.timeout:
                continue
            if sender[1] != 5353:
                continue
            stem = re.sub(r"[^A-Za-z0-9_.-]+", "-", f"{name}.{qtype}")
            with open(os.path.join(args.out, f"{stem}.{n}.bin"), "wb") as f:
                f.write(data)
            n += 1
            saved += 1
    print(f"saved {saved} answers in {args.out}")


if __name__ == "__main__":
    main()
