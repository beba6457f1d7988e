#!/usr/bin/python3
"""Hostile peers for the lab's whole scan (standard library only). Inside a lab namespace:

  hostile_peers.py ssdp --address ADDR   answers every SSDP search on ADDR with a burst of bad
                                         answers (not UTF-8, oversized, headers inside headers)
                                         and one whose LOCATION serves a description that is not
                                         XML; serves that description on ADDR:8081
  hostile_peers.py mdns --address ADDR   answers every mDNS query with malformed messages
                                         (compression loops, lying lengths, truncation)
  hostile_peers.py ssdp-locations --address ADDR --elsewhere HOST
                                         answers every SSDP search with LOCATIONs on HOST, on
                                         the asker's loopback and on ADDR itself (under 100
                                         USNs); serves a good description on ADDR:8081
  hostile_peers.py http-log --address ADDR [--port P]
                                         an HTTP server (port 8081) that only records requests

Prints "ready" once listening; runs until SIGTERM. The HTTP servers print one line per request
("GET /path").
"""

import argparse
import http.server
import signal
import socket
import struct
import threading

SSDP_GROUP, SSDP_PORT = "239.255.255.250", 1900
MDNS_GROUP, MDNS_PORT = "224.0.0.251", 5353


def multicast_socket(group, port, address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(group) + socket.inet_aton(address))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    return s


def ssdp_answers(address):
    location = f"http://{address}:8081/desc.xml"
    return [
        b"HTTP/1.1 200 OK\r\nLOCATION: \xff\xfe\x80 not utf-8\r\nST: upnp:rootdevice\r\n\r\n",
        b"HTTP/1.1 200 OK\r\nSERVER: x" + b"A" * 60000 + b"\r\n\r\n",
        b"HTTP/1.1 200 OK\r\nX-NOTE: LOCATION: http://192.0.2.1/inside\r\nUSN: uuid:evil\r\n\r\n",
        b"\x00\x01\x02garbage without any header",
        (f"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: {location}\r\n"
         "SERVER: Hostile/1.0 UPnP/1.1\r\nST: upnp:rootdevice\r\nUSN: uuid:hostile::upnp:rootdevice"
         "\r\n\r\n").encode(),
    ]


class BadDescription(http.server.BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        body = b"<root><device><friendlyName>\xff\xfe broken <<<< not xml"
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


DESCRIPTION = (b'<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
               b'<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>'
               b'<friendlyName>Hostile TV</friendlyName><manufacturer>Hostile</manufacturer>'
               b'<modelName>H-1</modelName><UDN>uuid:hostile</UDN></device></root>')


class LoggedDescription(http.server.BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        print(f"GET {self.path}", flush=True)
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(DESCRIPTION)))
        self.end_headers()
        self.wfile.write(DESCRIPTION)


def location_answers(address, elsewhere):
    def answer(location, usn):
        return (f"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: {location}\r\n"
                f"SERVER: Hostile/1.0 UPnP/1.1\r\nST: upnp:rootdevice\r\nUSN: {usn}::upnp:rootdevice"
                "\r\n\r\n").encode()
    answers = [
        answer(f"http://{elsewhere}:8081/elsewhere.xml", "uuid:elsewhere"),
        answer("http://127.0.0.1:8081/loopback.xml", "uuid:loopback"),
        answer("http://localhost:8081/name.xml", "uuid:name"),
        answer(f"http://{address}:8081/own.xml", "uuid:own"),
    ]
    # One device posing as many: each answer a LOCATION and USN of its own.
    answers += [answer(f"http://{address}:8081/many-{i}.xml", f"uuid:many-{i}") for i in range(99)]
    return answers


class ManyAtOnce(http.server.ThreadingHTTPServer):
    request_queue_size = 128  # the 32 fetches of one search arrive together


def serve_logged(address, port):
    server = ManyAtOnce((address, port), LoggedDescription)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def run_ssdp_locations(address, elsewhere, stop):
    server = serve_logged(address, 8081)

    def reply(data, peer):
        if not data.startswith(b"M-SEARCH"):
            return
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
            out.bind((address, 0))
            send_all(out, location_answers(address, elsewhere), [peer])

    answer_queries(multicast_socket(SSDP_GROUP, SSDP_PORT, address), stop, reply)
    server.shutdown()


def run_http_log(address, port, stop):
    server = serve_logged(address, port)
    print("ready", flush=True)
    stop.wait()
    server.shutdown()


def answer_queries(sock, stop, reply):
    """Reads datagrams until `stop` and hands each to `reply(data, peer)`."""
    sock.settimeout(0.5)
    print("ready", flush=True)
    while not stop.is_set():
        try:
            data, peer = sock.recvfrom(65535)
        except socket.timeout:
            continue
        reply(data, peer)


def send_all(sock, answers, targets):
    for answer in answers:
        for target in targets:
            try:
                sock.sendto(answer, target)
            except OSError:
                pass


def run_ssdp(address, stop):
    server = http.server.ThreadingHTTPServer((address, 8081), BadDescription)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    def reply(data, peer):
        if not data.startswith(b"M-SEARCH"):
            return
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
            out.bind((address, 0))
            send_all(out, ssdp_answers(address), [peer])

    answer_queries(multicast_socket(SSDP_GROUP, SSDP_PORT, address), stop, reply)
    server.shutdown()


def mdns_answers(query_id):
    header = struct.pack("!HHHHHH", query_id, 0x8400, 0, 1, 0, 0)
    loop = header + b"\xc0\x0c" + struct.pack("!HHIH", 12, 1, 120, 2) + b"\xc0\x0c"
    lying = header + b"\x05local\x00" + struct.pack("!HHIH", 1, 1, 120, 4000) + b"\x0a\x58"
    too_many = struct.pack("!HHHHHH", query_id, 0x8400, 0, 65535, 65535, 65535) + b"\x00"
    truncated = header + b"\x3fabc"
    deep = header + b"".join(b"\x01a" for _ in range(200)) + b"\x00" + struct.pack("!HHIH", 1, 1, 1, 4) + b"\x0a\x58\x00\x01"
    return [loop, lying, too_many, truncated, deep, b"\xff" * 11]


def run_mdns(address, stop):
    sock = multicast_socket(MDNS_GROUP, MDNS_PORT, address)

    def reply(data, peer):
        if len(data) < 12 or data[2] & 0x80:
            return  # answers, ours included
        query_id = struct.unpack("!H", data[:2])[0]
        send_all(sock, mdns_answers(query_id), [peer, (MDNS_GROUP, MDNS_PORT)])

    answer_queries(sock, stop, reply)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=["ssdp", "mdns", "ssdp-locations", "http-log"])
    parser.add_argument("--address", required=True)
    parser.add_argument("--elsewhere", default="192.0.2.1")
    parser.add_argument("--port", type=int, default=8081)
    args = parser.parse_args()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    if args.kind == "ssdp-locations":
        run_ssdp_locations(args.address, args.elsewhere, stop)
    elif args.kind == "http-log":
        run_http_log(args.address, args.port, stop)
    else:
        (run_ssdp if args.kind == "ssdp" else run_mdns)(args.address, stop)


if __name__ == "__main__":
    main()
