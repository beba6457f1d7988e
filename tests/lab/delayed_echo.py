#!/usr/bin/python3
"""Answers ICMP echo requests (IPv4 and IPv6) after a fixed delay.

This kernel has no netem, so a link with a chosen round-trip time is made this way: the node's
kernel echo is switched off (icmp_echo_ignore_all) and this responder, on raw sockets, sends each
reply D milliseconds after the request arrived. Standard library only.
"""
import argparse
import heapq
import select
import signal
import socket
import struct
import sys
import time

SOL_RAW = 255
ICMP_FILTER = 1
ICMP6_FILTER = 1


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def reply_v4(datagram: bytes):
    """The echo reply for an IPv4 datagram (IP header in front), or None."""
    if len(datagram) < 20:
        return None
    ihl = (datagram[0] & 0x0F) * 4
    icmp = datagram[ihl:]
    if len(icmp) < 8 or icmp[0] != 8 or icmp[1] != 0:
        return None
    body = bytes([0, 0, 0, 0]) + icmp[4:]
    return body[:2] + struct.pack("!H", checksum(body)) + body[4:]


def reply_v6(message: bytes):
    """The echo reply for an ICMPv6 message; the kernel fills in the checksum."""
    if len(message) < 8 or message[0] != 128 or message[1] != 0:
        return None
    return bytes([129, 0, 0, 0]) + message[4:]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-ms", type=float, required=True)
    delay = parser.parse_args().delay_ms / 1000.0

    s4 = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    # Only echo requests (type 8) reach us; a set bit drops that type.
    s4.setsockopt(SOL_RAW, ICMP_FILTER, struct.pack("I", ~(1 << 8) & 0xFFFFFFFF))
    s6 = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    # ICMP6_FILTER: 256 bits, a set bit blocks the type; all but 128 (echo request).
    words = [0xFFFFFFFF] * 8
    words[128 // 32] &= ~(1 << (128 % 32)) & 0xFFFFFFFF
    s6.setsockopt(socket.IPPROTO_ICMPV6, ICMP6_FILTER, struct.pack("8I", *words))

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready", flush=True)

    pending = []  # (due, counter, socket, reply, address)
    counter = 0
    while True:
        timeout = None
        if pending:
            timeout = max(0.0, pending[0][0] - time.monotonic())
        readable, _, _ = select.select([s4, s6], [], [], timeout)
        for sock in readable:
            data, address = sock.recvfrom(65535)
            arrived = time.monotonic()
            reply = reply_v4(data) if sock is s4 else reply_v6(data)
            if reply is not None:
                counter += 1
                heapq.heappush(pending, (arrived + delay, counter, sock, reply, address))
        now = time.monotonic()
        while pending and pending[0][0] <= now:
            _, _, sock, reply, address = heapq.heappop(pending)
            try:
                sock.sendto(reply, address)
            except OSError as error:
                print(f"send to {address[0]} failed: {error}", file=sys.stderr, flush=True)


if __name__ == "__main__":
    sys.exit(main())
