#!/usr/bin/python3
"""Serves the report page the way halvane-server does, with stored view answers instead of a
database, so the page can be worked on and tested without the server (standard library only).

  GET /, /index.html, /main.js, ...   the files of --viewer-dir
  GET /vendor/chart.min.js           Debian's Chart.js
  GET /api/v1/view/<token>           FIXTURES/<token>.json, or 404 {"error": "unknown report"};
                                     three tokens fail on purpose: fail-drop (the connection
                                     closes unanswered), fail-500, fail-garbage (200, not JSON)

Every answer carries the server's Content-Security-Policy. Once it listens it prints
"listening on http://ADDRESS:PORT" on standard output (port 0 picks one).
"""

import argparse
import http.server
import os
import re
import sys

CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "object-src 'none'; base-uri 'none'; frame-ancestors 'none'")
CHART_JS = "/usr/share/javascript/chart.js/chart.min.js"
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8", ".json": "application/json", ".png": "image/png",
         ".svg": "image/svg+xml"}


def make_handler(viewer_dir, fixtures_dir, csp):
    class Handler(http.server.BaseHTTPRequestHandler):
        def answer(self, status, body, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            if csp:
                self.send_header("Content-Security-Policy", csp)
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def send_file(self, path):
            with open(path, "rb") as f:
                body = f.read()
            self.answer(200, body, TYPES.get(os.path.splitext(path)[1], "application/octet-stream"))

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            view = re.fullmatch(r"/api/v1/view/([A-Za-z0-9_-]{1,128})", path)
            if path == "/api/v1/view/fail-drop":
                self.close_connection = True
                return
            if path == "/api/v1/view/fail-500":
                return self.answer(500, b'{"error": "internal"}', "application/json")
            if path == "/api/v1/view/fail-garbage":
                return self.answer(200, b"<html>\xff not json {", "application/json")
            if path.startswith("/api/v1/view/"):
                fixture = view and os.path.join(fixtures_dir, view.group(1) + ".json")
                if fixture and os.path.isfile(fixture):
                    return self.send_file(fixture)
                return self.answer(404, b'{"error": "unknown report"}', "application/json")
            if path == "/vendor/chart.min.js":
                return self.send_file(CHART_JS)
            name = "index.html" if path == "/" else path.lstrip("/")
            # Only plain file names of the viewer directory: no sub-paths, no "..".
            if re.fullmatch(r"[A-Za-z0-9_.-]+", name) and not name.startswith("."):
                full = os.path.join(viewer_dir, name)
                if os.path.isfile(full):
                    return self.send_file(full)
            return self.answer(404, b"not found\n", "text/plain; charset=utf-8")

        do_HEAD = do_GET

        def log_message(self, fmt, *args):
            pass

    return Handler


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--viewer-dir", default=os.path.join(root, "server", "viewer"))
    parser.add_argument("--fixtures", default=os.path.join(here, "fixtures"))
    # --csp '' serves without the policy: to see that the page alone keeps markup inert.
    parser.add_argument("--csp", default=CSP)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer((args.listen, args.port),
                                             make_handler(args.viewer_dir, args.fixtures, args.csp))
    print(f"listening on http://{args.listen}:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
