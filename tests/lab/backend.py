#!/usr/bin/python3
"""A local stand-in for Halvane's backend, for the lab and the demo (standard library only).

  POST /api/v1/report/                  takes a report (needs the "api-key" header), stores the body
                                        in STORE/report-NNNN.json and answers with a report link and
                                        an analysis of what it received
  GET  /api/v1/scan_configs/dns_config  the connection-quality host list (needs the "api-key" header)
  GET  /ip                              the configured public address and a line feed

With --hostile every /api/v1/ request is answered with status 500 and bytes that are not JSON.
Once it listens it prints "listening on http://ADDRESS:PORT" on standard output (port 0 picks one).
"""

import argparse
import http.server
import json
import os
import re
import secrets
import sys
import threading
import time

MAX_BODY = 16 * 1024 * 1024
GARBAGE = b"<html>\xff\xfe Internal \x00 Server Error {{{ \x80\x81 not json"


# Values of the received record, read defensively: a field of the wrong type counts as absent.
def text(value):
    return value if isinstance(value, str) else None


def number(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return float(value)


def integer(value):
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    if isinstance(value, float) and value.is_integer():
        return int(value)
    if isinstance(value, str) and re.fullmatch(r"[+-]?[0-9]+", value):
        return int(value)
    return None


def flag(value):
    return value if isinstance(value, bool) else None


def records(value):
    return [item for item in value if isinstance(item, dict)] if isinstance(value, list) else []


def numbers(value):
    if not isinstance(value, list):
        return []
    return [n for n in (number(item) for item in value) if n is not None]


def compact(fields):
    """The fields that have a value (absent ones get no key, as the payload's decoder expects)."""
    return {key: value for key, value in fields.items() if value is not None}


def speed_quality(down):
    if down is None:
        return "Unknown", "grey"
    if down >= 50:
        return "Excellent", "green"
    if down >= 20:
        return "Good", "green"
    if down >= 5:
        return "Fair", "orange"
    return "Poor", "red"


def ping_quality(values, sent):
    if not values:
        return ("Unreachable", "red") if sent else ("Unknown", "grey")
    average = sum(values) / len(values)
    if average <= 30:
        return "Good", "green"
    if average <= 100:
        return "Fair", "orange"
    return "Poor", "red"


def average(values):
    return sum(values) / len(values) if values else None


def jitter(values):
    if len(values) < 2:
        return None
    return sum(abs(b - a) for a, b in zip(values, values[1:])) / (len(values) - 1)


def ping_record(entry):
    values = numbers(entry.get("ping_values"))
    sent = integer(entry.get("num_packets_sent"))
    dropped = number(entry.get("packets_dropped"))
    label, color = ping_quality(values, sent)
    return values, sent, dropped, {"quality": label, "color": color}


def analyse(record):
    """The analysed payload for one received record."""
    alerts = []

    down = number(record.get("network_speed_down"))
    up = number(record.get("network_speed_up"))
    label, color = speed_quality(down)
    speed = compact({
        "network_speed_down": down,
        "network_speed_up": up,
        "network_speed_down_segments": numbers(record.get("network_speed_down_segments")),
        "network_speed_up_segments": numbers(record.get("network_speed_up_segments")),
        "connection_quality": {label: color},
    })
    if down is None and up is None:
        alerts.append({"alert_type": "speed", "alert_value": "The speed test gave no result"})

    servers = [compact({"name": text(s.get("name")), "server_status": flag(s.get("server_status"))})
               for s in records(record.get("server_connectivity"))]
    reachable = sum(1 for s in servers if s.get("server_status"))
    ports = []
    for p in records(record.get("port_checks")):
        ports.append(compact({
            "port": integer(p.get("port")),
            "port_type": text(p.get("port_type")),
            "description": text(p.get("description")),
            "port_status": flag(p.get("port_status")),
        }))
    open_ports = [p for p in ports if p.get("port_status") and "port" in p]
    lookups = [compact({"dns_ip": text(d.get("dns_ip")), "alias": text(d.get("alias")),
                        "reverse_dns": text(d.get("reverse_dns"))})
               for d in records(record.get("dns_lookup"))]
    connectivity_alerts = []
    if servers and reachable < len(servers):
        connectivity_alerts.append({
            "alert_type": "connectivity",
            "alert_value": f"{len(servers) - reachable} of {len(servers)} servers unreachable"})
    basic = {
        "server_connectivity": servers,
        "port_checks": ports,
        "dns_lookup": lookups,
        "summary": {
            "server_connectivity": {
                "status": f"{reachable} of {len(servers)} reachable",
                "color": "green" if servers and reachable == len(servers) else "orange"},
            "port_checks": {
                "status": f"{len(open_ports)} of {len(ports)} open",
                "color": "green" if open_ports else "grey"},
            "dns_lookup": [d["alias"] for d in lookups if "alias" in d],
        },
        "servers": [s["name"] for s in servers if "name" in s],
        "udp": [p["port"] for p in open_ports if (p.get("port_type") or "").lower() == "udp"],
        "tcp": [p["port"] for p in open_ports if (p.get("port_type") or "").lower() == "tcp"],
        "alerts": connectivity_alerts,
    }
    alerts.extend(connectivity_alerts)

    router_ip = text(record.get("router_ip_address"))
    devices = []
    for d in records(record.get("local_devices")):
        values, sent, dropped, quality = ping_record(d)
        devices.append(compact({
            "device_name": text(d.get("device_name")),
            "device_ip": text(d.get("device_ip")),
            "device_mac_address": text(d.get("device_mac_address")),
            "manufacturer": text(d.get("manufacturer")),
            "packets_dropped": dropped,
            "num_packets_sent": sent,
            "ping_values": values,
            "is_subscriber_phone": flag(d.get("is_subscriber_phone")),
            "average_ping_time": average(values),
            "connection_quality_color": quality,
            "is_subscriber_router": router_ip is not None and text(d.get("device_ip")) == router_ip,
        }))
    if not devices:
        alerts.append({"alert_type": "lan", "alert_value": "No local devices were found"})

    quality_hosts = []
    for q in records(record.get("dns_raw_ping_results")):
        values, sent, dropped, quality = ping_record(q)
        quality_hosts.append(compact({
            "dns_name": text(q.get("dns_name")),
            "dns_ip": text(q.get("dns_ip")),
            "packets_dropped": dropped,
            "num_packets_sent": sent,
            "ping_values": values,
            "is_subscriber_router": text(q.get("dns_name")) == "Others",
            "jitter": jitter(values),
            "average_ping_time": average(values),
            "connection_quality_color": quality,
        }))
        if sent and dropped is not None and dropped >= sent / 2:
            alerts.append({"alert_type": "quality",
                           "alert_value": f"{q.get('dns_name')}: {int(dropped)} of {sent} pings lost"})

    traces = []
    for t in records(record.get("traceroute")):
        hops = [compact({
            "dns_ip": text(h.get("dns_ip")),
            "dns_name": text(h.get("dns_name")),
            "rtt_values": [int(v) for v in numbers(h.get("rtt_values"))],
        }) for h in records(t.get("hops"))]
        traces.append(compact({"dns_destination_ip": text(t.get("dns_destination_ip")), "hops": hops}))

    payload = compact({
        "customer_details": compact({
            "key": text(record.get("key")),
            "last_known_public_ip": text(record.get("last_known_public_ip")),
        }),
        "sdk_details": compact({
            "start": text(record.get("start")),
            "duration": integer(record.get("duration")),
            "platform": text(record.get("platform")),
            "app": text(record.get("app")),
            "kestrel_sdk": text(record.get("kestrel_sdk")),
            "user_public_up_address": text(record.get("user_public_up_address")),
            "gps_latitude": number(record.get("gps_latitude")),
            "gps_longitude": number(record.get("gps_longitude")),
        }),
        "customer_internet_speed": speed,
        "basic_connectivity": basic,
        "local_connected_devices": devices,
        "connection_quality": quality_hosts,
        "traceroute": traces,
    })
    if router_ip is not None:
        payload["customer_router_details"] = compact({
            "make": text(record.get("make")),
            "model": text(record.get("model")),
            "router_ip_address": router_ip,
            "manufacturer": text(record.get("manufacturer")),
            "hostname": text(record.get("hostname")),
            "model_description": text(record.get("model_description")),
            "friendly_name": text(record.get("friendly_name")),
            "device_type": text(record.get("device_type")),
        })
        payload["network_topology"] = {"router_ip_address": router_ip}
    else:
        alerts.append({"alert_type": "router", "alert_value": "No router answered the UPnP search"})
    ssids = records(record.get("ssids"))
    if ssids:
        payload["user_wifi_network"] = compact({
            "ssid": text(ssids[0].get("ssid")),
            "ssid_ip": text(ssids[0].get("ssid_ip")),
            "bssid": text(ssids[0].get("bssid")),
        })
    if text(record.get("user_public_up_address")) is None:
        alerts.append({"alert_type": "public_ip", "alert_value": "The public address is unknown"})
    payload["alerts"] = alerts
    payload["actions"] = []
    payload["incomplete_analysis"] = (down is None or router_ip is None or not devices)
    return payload


class Backend:
    def __init__(self, args):
        self.args = args
        self.store = args.store
        os.makedirs(self.store, exist_ok=True)
        self.lock = threading.Lock()
        existing = [int(m.group(1)) for m in
                    (re.fullmatch(r"report-([0-9]+)\.json", name) for name in os.listdir(self.store))
                    if m]
        self.count = max(existing, default=0)
        self.dns_hosts = []
        if args.dns_config:
            with open(args.dns_config, encoding="utf-8") as f:
                self.dns_hosts = json.load(f)
            if not isinstance(self.dns_hosts, list):
                raise SystemExit("backend: --dns-config must hold a JSON list")

    def save(self, body):
        """Stores one received body; the file appears complete or not at all."""
        with self.lock:
            self.count += 1
            number = self.count
        path = os.path.join(self.store, f"report-{number:04d}.json")
        with open(path + ".part", "wb") as f:
            f.write(body)
        os.replace(path + ".part", path)
        return number


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    backend = None  # set before serving

    def log_message(self, fmt, *args):
        sys.stderr.write("backend: %s %s\n" % (self.address_string(), fmt % args))

    def send(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True

    def send_json(self, status, value):
        self.send(status, json.dumps(value).encode(), "application/json")

    def authorised(self):
        if self.headers.get("api-key") == self.backend.args.api_key:
            return True
        self.send_json(401, {"error": "invalid or missing api-key"})
        return False

    def path_only(self):
        return self.path.split("?", 1)[0]

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit():
            self.send_json(411, {"error": "a Content-Length is required"})
            return None
        length = int(length)
        if length > MAX_BODY:
            self.send_json(413, {"error": "the body is too large"})
            return None
        return self.rfile.read(length)

    def do_POST(self):
        path = self.path_only()
        if path != "/api/v1/report/":
            return self.send_json(404, {"error": "not found"})
        if self.backend.args.hostile:
            body = self.read_body()
            if body is not None:
                self.backend.save(body)
                self.send(500, GARBAGE, "text/html")
            return None
        if not self.authorised():
            return None
        body = self.read_body()
        if body is None:
            return None
        number = self.backend.save(body)
        try:
            record = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            return self.send_json(400, {"error": f"the report is not JSON: {e}"})
        if not isinstance(record, dict):
            return self.send_json(400, {"error": "the report is not a JSON object"})
        try:
            report = analyse(record)
        except Exception as e:  # a fixture bug must show up as such, not as a hang
            return self.send_json(500, {"error": f"analysis failed: {e!r}"})
        token = secrets.token_urlsafe(18)
        self.send_json(200, {
            "data": f"{self.backend.args.viewer}/?verification_token={token}&lang=en",
            "report_id": f"lab-{number:04d}",
            "report": report,
        })
        return None

    def do_GET(self):
        path = self.path_only()
        if path.startswith("/api/v1/") and self.backend.args.hostile:
            return self.send(500, GARBAGE, "text/html")
        if path == "/api/v1/scan_configs/dns_config":
            if self.authorised():
                self.send_json(200, {"data": self.backend.dns_hosts})
            return None
        if path == "/ip":
            if self.backend.args.ip_delay > 0:
                time.sleep(self.backend.args.ip_delay)
            return self.send(200, (self.backend.args.public_ip + "\n").encode(), "text/plain")
        return self.send_json(404, {"error": "not found"})

    do_HEAD = do_GET


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def split_address(text):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise SystemExit(f"backend: --listen expects ADDRESS:PORT, not {text!r}")
    return host.strip("[]"), int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--listen", required=True, help="ADDRESS:PORT to listen on")
    parser.add_argument("--store", required=True, help="directory for the received reports")
    parser.add_argument("--api-key", default="lab-api-key", help="the accepted api-key header")
    parser.add_argument("--viewer", help="base of the report links (default: this server/viewer)")
    parser.add_argument("--dns-config", help="JSON file: a list of {dns_name, dns_ip} objects")
    parser.add_argument("--public-ip", default="203.0.113.7", help="the address /ip answers")
    parser.add_argument("--ip-delay", type=float, default=0, help="seconds before /ip answers")
    parser.add_argument("--hostile", action="store_true",
                        help="answer every /api/v1/ request with 500 and garbage")
    args = parser.parse_args()

    host, port = split_address(args.listen)
    Handler.backend = Backend(args)
    if ":" in host:
        Server.address_family = __import__("socket").AF_INET6
    server = Server((host, port), Handler)
    bound = server.server_address[1]
    shown = f"[{host}]" if ":" in host else host
    if args.viewer is None:
        args.viewer = f"http://{shown}:{bound}/viewer"
    args.viewer = args.viewer.rstrip("/")
    print(f"listening on http://{shown}:{bound}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
