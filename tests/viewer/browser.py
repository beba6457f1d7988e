"""A headless Chromium driven over the DevTools protocol: open a page at a given viewport, wait
until it says what it shows, and hand back its DOM, a full-page screenshot and what happened on
the way (JavaScript dialogs, console errors, uncaught exceptions, blocked content).

The protocol rather than --dump-dom because a desktop window is never narrower than 500 px
(a phone's width needs device emulation) and because an alert() must be seen, not guessed at.
Needs Debian's python3-websockets (run with /usr/bin/python3).
"""

import asyncio
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading

import websockets

CHROMIUM_FLAGS = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run", "--no-default-browser-check",
    "--disable-extensions", "--mute-audio", "--remote-debugging-port=0", "--remote-allow-origins=*",
]


class PageResult:
    def __init__(self):
        self.state = None        # the page's data-state once it settled (None: it never did)
        self.html = ""           # document.documentElement.outerHTML
        self.text = ""           # document.body.innerText
        self.title = ""
        self.dialogs = []        # texts of alert/confirm/prompt dialogs the page opened
        self.errors = []         # console errors, uncaught exceptions, refusals (CSP and the like)
        self.scroll_width = 0
        self.client_width = 0
        self.png = b""
        self.ready_ms = None     # navigation to the page's "report-ready" mark, if it set one
        self.broken_words = []   # words split across two lines though their box has room for them


# Every word of the report (letters and digits, with their punctuation) drawn on two lines although
# its card has room for it: a word broken in the middle for no reason. Text longer than the card
# must break somewhere and is left out.
BROKEN_WORDS = r"""(function() {
    var out = [];
    var root = document.getElementById('report') || document.body;
    var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    var range = document.createRange();
    function rects(node, start, end) {
        range.setStart(node, start);
        range.setEnd(node, end);
        return Array.prototype.filter.call(range.getClientRects(),
                                           function(r) { return r.width > 0; });
    }
    for (var n = walker.nextNode(); n; n = walker.nextNode()) {
        // The room is the card's, less the padding and borders of the boxes (pills, tags, cells)
        // the text sits in: a box squeezed narrower than a word by its grid or flex layout is no
        // reason to break the word.
        var box = n.parentElement, inner = 0;
        while (box && box !== root && !box.classList.contains('card')) {
            var own = getComputedStyle(box);
            inner += parseFloat(own.paddingLeft) + parseFloat(own.paddingRight) +
                parseFloat(own.borderLeftWidth) + parseFloat(own.borderRightWidth);
            box = box.parentElement;
        }
        var style = box && getComputedStyle(box);
        var room = box ? box.clientWidth - parseFloat(style.paddingLeft) -
                parseFloat(style.paddingRight) - inner : Infinity;
        var re = /\S+/g, m;
        while ((m = re.exec(n.data))) {
            var lines = rects(n, m.index, m.index + m[0].length);
            var width = lines.reduce(function(a, r) { return a + r.width; }, 0);
            // Ordinary words only: markup and addresses someone chose are no words.
            if (lines.length < 2 || width > room || !/^[\p{L}\p{N}'’.,:;!?()]+$/u.test(m[0]))
                continue;
            var words = /[\p{L}\p{N}]+/gu, w;
            while ((w = words.exec(m[0]))) {
                var start = m.index + w.index;
                if (rects(n, start, start + w[0].length).length > 1)
                    out.push(w[0]);
            }
        }
    }
    return out;
})()"""


class Browser:
    def __init__(self, executable="chromium"):
        self.executable = shutil.which(executable) or executable
        self.profile = None
        self.process = None
        self.ws = None
        self.next_id = 0
        self.pending = {}
        self.events = asyncio.Queue()
        self.reader = None

    async def __aenter__(self):
        self.profile = tempfile.mkdtemp(prefix="halvane-viewer-")
        self.process = subprocess.Popen(
            [self.executable, *CHROMIUM_FLAGS, f"--user-data-dir={self.profile}", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        try:
            url = await asyncio.wait_for(
                asyncio.get_running_loop().run_in_executor(None, self._devtools_url), 60)
            self.ws = await websockets.connect(url, max_size=None, ping_interval=None)
        except BaseException:
            # A browser that never listened is stopped here: nobody else will.
            await self.__aexit__(None, None, None)
            raise
        self.reader = asyncio.create_task(self._read())
        return self

    async def __aexit__(self, *exc):
        if self.reader:
            self.reader.cancel()
        if self.ws:
            await self.ws.close()
        if self.process:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            # The renderers and helpers live in the browser's own process group.
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def _devtools_url(self):
        for raw in self.process.stderr:
            m = re.search(rb"DevTools listening on (ws://\S+)", raw)
            if m:
                # Keep draining stderr so the browser never blocks on a full pipe.
                threading.Thread(target=lambda: [None for _ in self.process.stderr], daemon=True).start()
                return m.group(1).decode()
        raise RuntimeError("chromium exited before it listened for DevTools")

    async def _read(self):
        async for raw in self.ws:
            msg = json.loads(raw)
            if "id" in msg and msg["id"] in self.pending:
                self.pending.pop(msg["id"]).set_result(msg)
            elif "method" in msg:
                await self.events.put(msg)

    async def send(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        future = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = future
        await self.ws.send(json.dumps(msg))
        answer = await asyncio.wait_for(future, 30)
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']}")
        return answer.get("result", {})

    async def open(self, url, width, height, mobile, settle_seconds=15):
        """Loads url in a fresh tab of width x height CSS pixels and waits for data-state."""
        result = PageResult()
        target = (await self.send("Target.createTarget", {"url": "about:blank"}))["targetId"]
        session = (await self.send("Target.attachToTarget", {"targetId": target, "flatten": True}))["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            await self.send(domain + ".enable", session=session)
        await self.send("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile}, session)
        watcher = asyncio.create_task(self._watch(session, result))
        try:
            await self.send("Page.navigate", {"url": url}, session)
            loop = asyncio.get_running_loop()
            deadline = loop.time() + settle_seconds
            while loop.time() < deadline:
                state = await self.evaluate(session, "document.body && document.body.getAttribute('data-state')")
                if state in ("ready", "error"):
                    result.state = state
                    break
                await asyncio.sleep(0.1)
            # Let layout and the charts' resize observers finish.
            await asyncio.sleep(0.5)
            result.ready_ms = await self.evaluate(
                session, "(performance.getEntriesByName('report-ready')[0] || {}).startTime")
            result.html = await self.evaluate(session, "document.documentElement.outerHTML")
            result.text = await self.evaluate(session, "document.body.innerText")
            result.title = await self.evaluate(session, "document.title")
            result.scroll_width = await self.evaluate(session, "document.documentElement.scrollWidth")
            result.client_width = await self.evaluate(session, "document.documentElement.clientWidth")
            result.broken_words = await self.evaluate(session, BROKEN_WORDS) or []
            metrics = await self.send("Page.getLayoutMetrics", session=session)
            size = metrics["cssContentSize"]
            shot = await self.send("Page.captureScreenshot", {
                "format": "png", "captureBeyondViewport": True,
                "clip": {"x": 0, "y": 0, "width": width, "height": size["height"], "scale": 1}}, session)
            result.png = base64.b64decode(shot["data"])
        finally:
            watcher.cancel()
            await self.send("Target.closeTarget", {"targetId": target})
        return result

    async def evaluate(self, session, expression):
        answer = await self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session)
        return answer.get("result", {}).get("value")

    async def _watch(self, session, result):
        while True:
            event = await self.events.get()
            if event.get("sessionId") != session:
                continue
            method, params = event["method"], event.get("params", {})
            if method == "Page.javascriptDialogOpening":
                result.dialogs.append(params.get("message", ""))
                asyncio.create_task(self.send("Page.handleJavaScriptDialog", {"accept": False}, session))
            elif method == "Runtime.exceptionThrown":
                details = params.get("exceptionDetails", {})
                result.errors.append("exception: " + details.get("exception", {}).get("description", details.get("text", "")))
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                result.errors.append("console: " + " ".join(str(a.get("value", a.get("description", ""))) for a in params.get("args", [])))
            elif method == "Log.entryAdded":
                entry = params.get("entry", {})
                if entry.get("level") == "error" or entry.get("source") == "security":
                    result.errors.append(f"{entry.get('source')}: {entry.get('text')} {entry.get('url', '')}".strip())


def save(result, prefix):
    os.makedirs(os.path.dirname(prefix) or ".", exist_ok=True)
    with open(prefix + ".html", "w", encoding="utf-8") as f:
        f.write(result.html)
    with open(prefix + ".png", "wb") as f:
        f.write(result.png)
