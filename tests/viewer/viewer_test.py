#!/usr/bin/python3
"""The report page in a real browser, against any server that serves it and the view endpoint.

  viewer_test.py BASE_URL GOOD_TOKEN HOSTILE_TOKEN OUT_DIR [HOME_TOKEN]
  viewer_test.py --submit API_KEY BASE_URL OUT_DIR   posts the records of fixtures/report.json,
                                                     fixtures/hostile.json and fixtures/home.json
                                                     first, and tests those
  viewer_test.py --fixtures OUT_DIR                  against fixture_server.py and the stored answers

GOOD_TOKEN names a realistic report, HOSTILE_TOKEN one whose texts are markup (a device named
<img src=x onerror=alert(1)>), HOME_TOKEN a home where not everything could be measured (a quality
host that never answered its web probe, a device silent to ping, hops under a millisecond, UDP
ports closed and unanswered). The expected texts come from the server's own view answer, so the
same test runs against the fixture server and against halvane-server. Each page is opened at a
desktop width and at phone widths; its DOM, a full-page screenshot and a summary are saved in
OUT_DIR. Exit status 0 when every check holds, 1 otherwise (each failure printed).
"""

import asyncio
import decimal
import html.parser
import json
import os
import re
import secrets
import subprocess
import sys
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402

HOSTILE_NAME = "<img src=x onerror=alert(1)>"
# What the page itself is made of; anything else in the DOM came from outside.
ALLOWED_TAGS = {
    "html", "head", "meta", "title", "link", "script", "body", "header", "main", "noscript", "footer",
    "section", "div", "span", "p", "h1", "h2", "h3", "strong", "ul", "ol", "li", "dl", "dt", "dd",
    "table", "thead", "tbody", "tr", "th", "td", "canvas",
}
ALLOWED_IDS = {"report", "loading", "verdict", "attention", "speed", "quality", "path", "devices",
               "connectivity", "wifi", "responsiveness"}
# The page's script elements: Chart.js and the entry module (what that imports has none).
PAGE_SCRIPTS = ["vendor/chart.min.js", "main.js"]
WIDTHS = [("desktop", 1280, 900, False), ("phone", 390, 844, True), ("small-phone", 360, 740, True)]


class Dom(html.parser.HTMLParser):
    """Tags with their attributes, and every text node, of a serialised DOM."""

    def __init__(self, markup):
        super().__init__(convert_charrefs=True)
        self.tags = []
        self.texts = []
        self.feed(markup)

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.texts.append(data)

    def text(self):
        return "\n".join(self.texts)


def to_fixed(value, digits):
    """JavaScript's Number.prototype.toFixed for ordinary values: the exact binary value,
    rounded half up."""
    exact = decimal.Decimal(value)
    return str(exact.quantize(decimal.Decimal(1).scaleb(-digits), rounding=decimal.ROUND_HALF_UP))


def fetch_view(base, token):
    with urllib.request.urlopen(f"{base}/api/v1/view/{token}", timeout=10) as answer:
        return json.load(answer)


def objects(value):
    return [v for v in value if isinstance(v, dict)] if isinstance(value, list) else []


def texts(value):
    return isinstance(value, str) and value != ""


def expected_texts(view):
    """Texts the page must show for this view answer: device names and addresses, speed
    figures, hop addresses, quality hosts' addresses, alerts."""
    payload = view.get("payload") or {}
    want = []
    for d in objects(payload.get("local_connected_devices")):
        want += [t for t in (d.get("device_name"), d.get("device_ip")) if texts(t)]
    speed = payload.get("customer_internet_speed") or {}
    for key in ("network_speed_down", "network_speed_up"):
        # The final figure of the test when the analysis gives it, else the mean.
        value = speed.get(key + "_final", speed.get(key))
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            want.append(to_fixed(value, 1))
    for trace in objects(payload.get("traceroute")):
        want += [h["dns_ip"] for h in objects(trace.get("hops")) if texts(h.get("dns_ip"))]
    want += [q["dns_ip"] for q in objects(payload.get("connection_quality")) if texts(q.get("dns_ip"))]
    want += [a["alert_value"] for a in objects(payload.get("alerts")) if texts(a.get("alert_value"))]
    responsive = payload.get("responsiveness") or {}
    if texts(responsive.get("bufferbloat_grade")):
        want += ["Responsiveness", responsive["bufferbloat_grade"]]
        want += [to_fixed(responsive[k], 1) + " ms"
                 for k in ("latency_idle_ms", "latency_download_median_ms", "latency_upload_median_ms",
                           "gateway_latency_idle_ms", "gateway_latency_download_median_ms",
                           "gateway_latency_upload_median_ms")
                 if isinstance(responsive.get(k), (int, float))]
        if any(isinstance(responsive.get(k), (int, float)) for k in
               ("gateway_latency_idle_ms", "gateway_latency_download_median_ms",
                "gateway_latency_upload_median_ms")):
            want.append("Your router")
        if texts(responsive.get("bufferbloat_location")):
            want.append("The queue is " + ("in the home network"
                                           if responsive["bufferbloat_location"] == "home network"
                                           else "beyond the home network"))
    environment = (payload.get("network_congestion") or {}).get("environment") or {}
    want += [n["ssid"] for n in objects(environment.get("surrounding_wifi_networks")) if texts(n.get("ssid"))]
    return want


class Checks:
    def __init__(self):
        self.failures = []
        self.count = 0

    def check(self, ok, what):
        self.count += 1
        if not ok:
            self.failures.append(what)
            print(f"FAIL {what}")


def check_page(c, name, page, dom, allowed_errors=()):
    c.check(not page.broken_words, f"{name}: words broken in the middle: {page.broken_words[:8]}")
    errors = [e for e in page.errors if not any(a in e for a in allowed_errors)]
    c.check(not page.dialogs, f"{name}: the page opened dialogs {page.dialogs}")
    c.check(not errors, f"{name}: errors in the browser: {errors}")
    c.check(page.scroll_width <= page.client_width,
            f"{name}: the page scrolls sideways ({page.scroll_width} px wide in {page.client_width} px)")
    foreign = sorted({t for t, _ in dom.tags} - ALLOWED_TAGS)
    c.check(not foreign, f"{name}: elements the page does not make: {foreign}")
    handlers = sorted({a for _, attrs in dom.tags for a in attrs if a.startswith("on")})
    c.check(not handlers, f"{name}: event-handler attributes in the DOM: {handlers}")
    ids = sorted({attrs["id"] for _, attrs in dom.tags if "id" in attrs} - ALLOWED_IDS)
    c.check(not ids, f"{name}: unexpected element ids: {ids}")
    scripts = [attrs.get("src") for t, attrs in dom.tags if t == "script"]
    c.check(scripts == PAGE_SCRIPTS, f"{name}: scripts {scripts}, expected {PAGE_SCRIPTS}")


def check_report(c, name, view, page, dom):
    c.check(page.state == "ready", f"{name}: the page did not finish (state {page.state})")
    text = dom.text()
    for want in expected_texts(view):
        c.check(want in text, f"{name}: {want!r} is not on the page")
    # Chart.js sizes each canvas it draws on; an unsized canvas is a chart that never drew.
    canvases = [attrs for t, attrs in dom.tags if t == "canvas"]
    drawn = [a for a in canvases if "box-sizing" in a.get("style", "")]
    payload = view.get("payload") or {}
    speed = payload.get("customer_internet_speed") or {}
    hosts_with_pings = [q for q in objects(payload.get("connection_quality")) if q.get("ping_values")]
    # The page takes the record's segments when the payload has none.
    record = view.get("record") or {}
    segments = [source.get(key) for source in (speed, record)
                for key in ("network_speed_down_segments", "network_speed_up_segments")]
    environment = (payload.get("network_congestion") or {}).get("environment") or {}
    channels = [ch for ch in objects(environment.get("channel_congestion"))
                if texts(ch.get("index")) and isinstance(ch.get("num_networks"), int)]
    want_charts = len(hosts_with_pings) + (1 if any(segments) else 0) + (1 if channels else 0)
    c.check(len(canvases) == want_charts and len(drawn) == want_charts,
            f"{name}: {len(drawn)} of {len(canvases)} charts drawn, expected {want_charts}")


def hop_times(view):
    """Every probe time of the payload's hops, in milliseconds (rtt_ms)."""
    times = []
    for trace in objects((view.get("payload") or {}).get("traceroute")):
        for hop in objects(trace.get("hops")):
            times += [t for t in hop.get("rtt_ms") or [] if isinstance(t, (int, float))]
    return times


def check_home(c, name, view, page, dom):
    """A home where not everything was measured: the page says what it means."""
    check_report(c, name, view, page, dom)
    text = dom.text()
    payload = view.get("payload") or {}
    c.check(any(0 <= t < 1 for t in hop_times(view)), f"{name}: the fixture has no hop under 1 ms")
    c.check("<1 ·" in text or "<1 ms" in text, f"{name}: no hop shows '<1 ms'")
    unmeasured = [q for q in objects(payload.get("connection_quality"))
                  if (q.get("connection_quality_color") or {}).get("color") == "grey"
                  and q.get("not_measured_reason")]
    c.check(bool(unmeasured), f"{name}: the fixture has no quality host that was not measured")
    for q in unmeasured:
        want = f"Not measured: {q['not_measured_reason']}"
        c.check(want in text, f"{name}: {want!r} is not on the page")
    c.check("Unreachable" not in text, f"{name}: something unmeasured is called unreachable")
    c.check("Does not answer ping" in text, f"{name}: the ping-silent device is not said to be so")
    udp = [p for p in objects((payload.get("basic_connectivity") or {}).get("port_checks"))
           if p.get("port_type") == "UDP" and p.get("port_state")]
    c.check({p["port_state"] for p in udp} >= {"open", "closed", "no answer"},
            f"{name}: the fixture lacks a UDP port that is open, closed or unanswered")
    for p in udp:
        shown = re.escape(f"{p['port']}/UDP") + r"[^\n]*\n" + re.escape(p["port_state"]) + "$"
        c.check(re.search(shown, text, re.M) is not None,
                f"{name}: UDP port {p['port']} is not shown as {p['port_state']!r}")
    infos = [t for t, attrs in dom.tags if "alert-info" in attrs.get("class", "").split()]
    c.check(len(infos) == sum(1 for a in objects(payload.get("alerts")) if a.get("severity") == "information"),
            f"{name}: information is not set apart from warnings")


def check_hostile(c, name, view, page, dom):
    check_report(c, name, view, page, dom)
    names = [d.get("device_name") for d in objects((view.get("payload") or {}).get("local_connected_devices"))]
    c.check(HOSTILE_NAME in names, f"{name}: the hostile report has no device named {HOSTILE_NAME!r}")
    c.check(HOSTILE_NAME in dom.text(), f"{name}: the hostile name is not shown as text")
    c.check("&lt;img src=x onerror=alert(1)&gt;" in page.html,
            f"{name}: the hostile name is not escaped in the DOM")
    c.check(page.title == "Network report · Halvane", f"{name}: the title became {page.title!r}")


CHECKS = {"good": check_report, "hostile": check_hostile, "home": check_home}


async def run(base, tokens, out, fixture_server=False):
    c = Checks()
    views = {kind: fetch_view(base, token) for kind, token in tokens.items()}
    summary = []
    async with browser.Browser() as b:
        for kind in tokens:
            for label, width, height, mobile in WIDTHS:
                name = f"{kind}-{label}"
                page = await b.open(f"{base}/#/view-report/?verification_token={tokens[kind]}",
                                    width, height, mobile)
                browser.save(page, os.path.join(out, name))
                dom = Dom(page.html)
                check_page(c, name, page, dom)
                CHECKS[kind](c, name, views[kind], page, dom)
                summary.append({"page": name, "state": page.state, "errors": page.errors,
                                "dialogs": page.dialogs, "width": page.client_width,
                                "ready_ms": page.ready_ms})
                if page.ready_ms is not None:
                    print(f"{name}: drawn {page.ready_ms:.0f} ms after navigation")
        # A token the server never gave: a clear message, not a blank page.
        unknown = secrets.token_hex(16)
        page = await b.open(f"{base}/#/view-report/?verification_token={unknown}", 390, 844, True)
        browser.save(page, os.path.join(out, "unknown-token"))
        dom = Dom(page.html)
        check_page(c, "unknown-token", page, dom, allowed_errors=("status of 404",))
        c.check(page.state == "error" and "Report not found" in dom.text(),
                f"unknown-token: no 'Report not found' message (state {page.state})")
        summary.append({"page": "unknown-token", "state": page.state, "errors": page.errors})
        # No token at all.
        page = await b.open(f"{base}/#/view-report/", 390, 844, True)
        dom = Dom(page.html)
        c.check(page.state == "error" and "No report named" in dom.text(),
                f"no-token: no 'No report named' message (state {page.state})")
        # A token that is a path segment must not reach another endpoint.
        page = await b.open(f"{base}/#/view-report/?verification_token=..", 390, 844, True)
        dom = Dom(page.html)
        c.check(page.state == "error" and "Not a report link" in dom.text(),
                f"dot-token: no 'Not a report link' message (state {page.state})")
        if fixture_server:
            await check_failures(b, c, base)
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    print(f"viewer: {c.count - len(c.failures)} of {c.count} checks passed; pages and screenshots in {out}")
    return 0 if not c.failures else 1


HERE = os.path.dirname(os.path.abspath(__file__))


def submit(base, api_key, fixture):
    """Posts a fixture's record as the library would and returns the token of the report link."""
    with open(os.path.join(HERE, "fixtures", fixture), encoding="utf-8") as f:
        record = json.load(f)["record"]
    request = urllib.request.Request(f"{base}/api/v1/report/", data=json.dumps(record).encode(),
                                     headers={"api-key": api_key, "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        link = json.load(answer)["data"]
    token = re.search(r"verification_token=([^&#]+)", link)
    if not token:
        raise RuntimeError(f"the report link {link!r} carries no token")
    return token.group(1)


# What the page says when the answer never comes, is an error, or is not a report (only the
# fixture server can fail on purpose).
FAILURES = [("fail-drop", "The report could not be loaded", "did not answer"),
            ("fail-500", "The report could not be loaded", "status 500"),
            ("fail-garbage", "The report could not be read", "not a report")]


async def check_failures(b, c, base):
    """The pages only the fixture server can make: an empty report, failures on purpose."""
    # A scan that measured nothing: every part says so, none breaks.
    page = await b.open(f"{base}/#/view-report/?verification_token=empty", 390, 844, True)
    text = Dom(page.html).text()
    c.check(page.state == "ready" and not page.errors, f"empty: state {page.state}, errors {page.errors}")
    for want in ("this report is incomplete", "The speed test gave no result", "No connection quality was measured",
                 "(speed test, connection quality, devices, path to the Internet)",
                 "No route was traced", "No devices were found", "12 December 2026 at 21:06 UTC",
                 "No alerts were raised, but parts of the scan are missing"):
        c.check(want in text, f"empty: {want!r} is not on the page")
    for token, title, detail in FAILURES:
        page = await b.open(f"{base}/#/view-report/?verification_token={token}", 390, 844, True)
        text = Dom(page.html).text()
        c.check(page.state == "error" and title in text and detail in text,
                f"{token}: expected {title!r} with {detail!r}, the page says {text.split()[-12:]}")


def with_fixture_server(out):
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fixture_server.py"), "--port", "0"],
                              stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        m = re.match(r"listening on (http://\S+)", line)
        if not m:
            raise RuntimeError(f"the fixture server did not start: {line!r}")
        tokens = {"good": "report", "hostile": "hostile", "home": "home"}
        return asyncio.run(run(m.group(1), tokens, out, fixture_server=True))
    finally:
        server.terminate()
        server.wait(10)


def main(argv):
    args = argv[1:]
    if len(args) == 2 and args[0] == "--fixtures":
        os.makedirs(args[1], exist_ok=True)
        return with_fixture_server(args[1])
    if len(args) == 4 and args[0] == "--submit":
        base, out = args[2].rstrip("/"), args[3]
        tokens = {kind: submit(base, args[1], fixture) for kind, fixture in
                  (("good", "report.json"), ("hostile", "hostile.json"), ("home", "home.json"))}
    elif len(args) in (4, 5) and not args[0].startswith("--"):
        base, out = args[0].rstrip("/"), args[3]
        tokens = {"good": args[1], "hostile": args[2]}
        if len(args) == 5:
            tokens["home"] = args[4]
    else:
        print(__doc__, file=sys.stderr)
        return 2
    os.makedirs(out, exist_ok=True)
    return asyncio.run(run(base, tokens, out))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
