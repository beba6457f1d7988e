#!/usr/bin/python3
"""A local ndt7 server and Locate API v2 stand-in for tests and the lab.

Written from the ndt7 protocol document (m-lab/ndt-server spec/ndt7-protocol.md) and the Locate
API v2 usage notes, on Debian's python3-websockets: run it with /usr/bin/python3.

  /usr/bin/python3 ndt7_server.py --dir DIR [--host 127.0.0.1] [--duration 10]
      [--base-port N] [--locate-port N]     (fixed ports for a lab; default: free ones)

It makes a self-signed certificate for HOST in DIR (openssl), starts its servers on free ports
and prints one JSON line: {"host", "token", "ca", "locate", "locate_tls", "servers": {KIND:
{"ws": port, "wss": port}}}. After that it prints one JSON line per event (a finished WebSocket
session, a Locate request, a refused upgrade). It exits when its standard input closes.

Server kinds (each on ws:// and wss://):
  normal   ndt7 as the protocol describes it
  noecho   upgrades without echoing the ndt7 subprotocol
  reject   answers every upgrade with 400 (it wants another subprotocol)
  stall    upgrades and then sends nothing
  refused  nothing listens on its ports

Locate scenarios, chosen by the first path segment of the Locate base URL
(GET /<scenario>/v2/nearest/ndt/ndt7):
  ok, refuse-first, reject-then-ok, noecho, reject, stall   results of those kinds, in order
  empty (204), unavailable (503), garbage (200, not JSON), redirect (302 to /ok/...)
"""

import argparse
import asyncio
import json
import os
import secrets
import socket
import ssl
import subprocess
import sys
import time
import urllib.parse
from http import HTTPStatus

import websockets
import websockets.exceptions

PROTOCOL = "net.measurementlab.ndt.v7"
MEASUREMENT_INTERVAL = 0.25
MIN_MESSAGE = 1 << 13
LOCATE_SCENARIOS = {
    "ok": ["normal"],
    "refuse-first": ["refused", "normal"],
    "reject-then-ok": ["reject", "normal"],
    "noecho": ["noecho"],
    "reject": ["reject"],
    "stall": ["stall"],
}


def emit(event):
    print(json.dumps(event), flush=True)


def make_certificate(directory, host):
    cert = os.path.join(directory, "ndt7-cert.pem")
    key = os.path.join(directory, "ndt7-key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + host,
         "-addext", "subjectAltName=IP:%s,DNS:localhost" % host],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def free_port(host):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Ndt7Server:
    def __init__(self, args, token):
        self.args = args
        self.token = token
        self.payload = os.urandom(args.max_message)

    # The upgrade request: path, query (no duplicate keys, the Locate token) and subprotocol.
    def check_request(self, kind, path, headers):
        parsed = urllib.parse.urlsplit(path)
        pairs = urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)
        keys = [k for k, _ in pairs]
        reason = None
        if parsed.path not in ("/ndt/v7/download", "/ndt/v7/upload"):
            status, reason = HTTPStatus.NOT_FOUND, "unknown path"
        elif len(keys) != len(set(keys)):
            status, reason = HTTPStatus.BAD_REQUEST, "duplicate query keys"
        elif dict(pairs).get("access_token") != self.token:
            status, reason = HTTPStatus.UNAUTHORIZED, "bad access token"
        elif kind == "reject":
            status, reason = HTTPStatus.BAD_REQUEST, "subprotocol not supported"
        else:
            offered = [p.strip() for p in headers.get("Sec-WebSocket-Protocol", "").split(",")]
            if PROTOCOL not in offered:
                status, reason = HTTPStatus.BAD_REQUEST, "missing ndt7 subprotocol"
        if reason is None:
            return None
        emit({"event": "rejected", "kind": kind, "path": path, "reason": reason,
              "status": int(status)})
        return status, [("Content-Type", "text/plain")], (reason + "\n").encode()

    def measurement(self, test, start, total, first):
        m = {"AppInfo": {"ElapsedTime": int((time.monotonic() - start) * 1e6), "NumBytes": total},
             "Origin": "server", "Test": test,
             "TCPInfo": {"ElapsedTime": int((time.monotonic() - start) * 1e6)},
             "LabOnly": {"note": "unknown fields must be ignored"}}
        if first:
            m["ConnectionInfo"] = {"Client": "lab", "Server": "lab"}
        return json.dumps(m)

    async def pinger(self, ws, stats):
        # Pings no more often than measurements; a client must answer each with a pong.
        while True:
            await asyncio.sleep(MEASUREMENT_INTERVAL)
            try:
                waiter = await ws.ping()
            except websockets.exceptions.ConnectionClosed:
                return
            stats["pings"] += 1
            try:
                await asyncio.wait_for(waiter, timeout=max(2.0, self.args.duration))
                stats["pongs"] += 1
            except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed):
                pass

    async def download(self, ws, stats):
        start = time.monotonic()
        size, total, next_measurement, first = MIN_MESSAGE, 0, start + MEASUREMENT_INTERVAL, True
        # The client counts every message it reads, the measurement texts included.
        text_bytes = 0
        try:
            while time.monotonic() - start < self.args.duration:
                await ws.send(memoryview(self.payload)[:size])
                total += size
                # The protocol appendix: double while the message is small against the total.
                if size < len(self.payload) and size <= total // 16:
                    size *= 2
                if time.monotonic() >= next_measurement:
                    text = self.measurement("download", start, total, first)
                    await ws.send(text)
                    text_bytes += len(text.encode())
                    first = False
                    next_measurement += MEASUREMENT_INTERVAL
            stats["bytes"] = total + text_bytes
            await ws.close(1000)
        except websockets.exceptions.ConnectionClosed:
            stats["bytes"] = total + text_bytes
            stats["ended_by_client"] = True

    async def upload(self, ws, stats):
        start = time.monotonic()
        total, sizes, texts, first = 0, [], 0, True

        async def measure():
            nonlocal first
            while True:
                await asyncio.sleep(MEASUREMENT_INTERVAL)
                await ws.send(self.measurement("upload", start, total, first))
                first = False

        reporter = asyncio.ensure_future(measure())
        try:
            while True:
                left = self.args.upload_limit - (time.monotonic() - start)
                if left <= 0:
                    await ws.close(1000)
                    stats["closed_by_server"] = True
                    break
                message = await asyncio.wait_for(ws.recv(), timeout=left)
                if isinstance(message, str):
                    texts += 1
                    continue
                total += len(message)
                sizes.append(len(message))
        except asyncio.TimeoutError:
            await ws.close(1000)
            stats["closed_by_server"] = True
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            reporter.cancel()
        stats["bytes"] = total
        stats["texts"] = texts
        stats["sizes"] = {
            "count": len(sizes),
            "first": sizes[0] if sizes else 0,
            "max": max(sizes) if sizes else 0,
            "powers_of_two": all(s & (s - 1) == 0 for s in sizes),
            "never_shrinks": all(a <= b for a, b in zip(sizes, sizes[1:])),
        }

    def handler(self, kind):
        async def handle(ws):
            parsed = urllib.parse.urlsplit(ws.path)
            test = parsed.path.rsplit("/", 1)[-1]
            stats = {"event": "session", "kind": kind, "test": test, "bytes": 0, "pings": 0,
                     "pongs": 0, "subprotocol": ws.subprotocol,
                     "user_agent": ws.request_headers.get("User-Agent"),
                     "query": dict(urllib.parse.parse_qsl(parsed.query))}
            if kind == "stall":
                await ws.wait_closed()
            else:
                pinger = asyncio.ensure_future(self.pinger(ws, stats))
                try:
                    if test == "download":
                        await self.download(ws, stats)
                    else:
                        await self.upload(ws, stats)
                    await ws.wait_closed()
                finally:
                    pinger.cancel()
            stats["close_code"] = ws.close_code
            emit(stats)
        return handle

    async def serve(self, kind, tls, port=0):
        async def process_request(path, headers):
            return self.check_request(kind, path, headers)

        options = dict(process_request=process_request, compression=None, ping_interval=None,
                       max_size=(1 << 24) + 1024, ssl=tls, subprotocols=[PROTOCOL])
        if kind == "noecho":
            options["select_subprotocol"] = lambda client, server: None
        server = await websockets.serve(self.handler(kind), self.args.host, port, **options)
        return server.sockets[0].getsockname()[1]


class Locate:
    def __init__(self, args, token, ports):
        self.args = args
        self.token = token
        self.ports = ports

    def result(self, kind):
        urls = {}
        for scheme in ("ws", "wss"):
            for test in ("download", "upload"):
                urls["%s:///ndt/v7/%s" % (scheme, test)] = "%s://%s:%d/ndt/v7/%s?access_token=%s" % (
                    scheme, self.args.host, self.ports[kind][scheme], test, self.token)
        return {"machine": "lab-" + kind, "location": {"city": "Lab", "country": "ZZ"},
                "urls": urls}

    def answer(self, target):
        parsed = urllib.parse.urlsplit(target)
        parts = parsed.path.strip("/").split("/")
        scenario = parts[0] if parts else ""
        if parts[1:] != ["v2", "nearest", "ndt", "ndt7"]:
            return 404, "text/plain", b"not found\n", []
        if scenario in LOCATE_SCENARIOS:
            body = {"results": [self.result(kind) for kind in LOCATE_SCENARIOS[scenario]]}
            return 200, "application/json", json.dumps(body).encode(), []
        if scenario == "empty":
            return 204, "application/json", b"", []
        if scenario == "unavailable":
            return 503, "application/json", b'{"error": "location unknown"}', []
        if scenario == "garbage":
            return 200, "application/json", b'{"results": [', []
        if scenario == "redirect":
            location = "/ok/v2/nearest/ndt/ndt7" + ("?" + parsed.query if parsed.query else "")
            return 302, "text/plain", b"", [("Location", location)]
        return 404, "text/plain", b"unknown scenario\n", []

    async def handle(self, reader, writer):
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout=10)
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    name, value = line.split(":", 1)
                    headers[name.strip().lower()] = value.strip()
            status, ctype, body, extra = self.answer(target) if method == "GET" else (
                405, "text/plain", b"", [])
            emit({"event": "locate", "target": target, "status": status,
                  "user_agent": headers.get("user-agent"),
                  "query": dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(target).query))})
            reply = ["HTTP/1.1 %d %s" % (status, HTTPStatus(status).phrase),
                     "Content-Type: " + ctype, "Content-Length: %d" % len(body),
                     "Connection: close"]
            reply += ["%s: %s" % kv for kv in extra]
            writer.write(("\r\n".join(reply) + "\r\n\r\n").encode() + body)
            await writer.drain()
        except (asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError,
                ConnectionError, ssl.SSLError):
            pass
        finally:
            writer.close()

    async def serve(self, tls, port=0):
        server = await asyncio.start_server(self.handle, self.args.host, port, ssl=tls)
        return server.sockets[0].getsockname()[1]


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--duration", type=float, default=10.0, help="download seconds")
    parser.add_argument("--upload-limit", type=float, default=13.0,
                        help="seconds after which the server ends an upload itself")
    parser.add_argument("--max-message", type=int, default=1 << 24)
    parser.add_argument("--base-port", type=int, default=0,
                        help="fixed ports from here (normal ws, wss, noecho ws, wss, ...); "
                             "0: free ports")
    parser.add_argument("--locate-port", type=int, default=0,
                        help="fixed Locate ports (http here, https one above); 0: free ports")
    args = parser.parse_args()

    cert, key = make_certificate(args.dir, args.host)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    token = secrets.token_hex(16)

    server = Ndt7Server(args, token)
    ports = {}
    def fixed(offset):
        return args.base_port + offset if args.base_port else 0

    for i, kind in enumerate(("normal", "noecho", "reject", "stall")):
        ports[kind] = {"ws": await server.serve(kind, None, fixed(2 * i)),
                       "wss": await server.serve(kind, tls, fixed(2 * i + 1))}
    ports["refused"] = {"ws": fixed(8) or free_port(args.host),
                        "wss": fixed(9) or free_port(args.host)}
    locate = Locate(args, token, ports)
    locate_port = await locate.serve(None, args.locate_port)
    locate_tls_port = await locate.serve(tls, args.locate_port + 1 if args.locate_port else 0)
    emit({"host": args.host, "token": token, "ca": cert, "locate": locate_port,
          "locate_tls": locate_tls_port, "servers": ports})

    # Exit with the parent: its end of our standard input closes.
    loop = asyncio.get_running_loop()
    done = loop.create_future()

    def stdin_ready():
        if not os.read(sys.stdin.fileno(), 4096) and not done.done():
            done.set_result(None)

    loop.add_reader(sys.stdin.fileno(), stdin_ready)
    await done


if __name__ == "__main__":
    asyncio.run(main())
