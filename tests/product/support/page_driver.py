#!/usr/bin/env python3
"""Drives one headless Chromium over the DevTools protocol through a list of steps.

Usage: page_driver.py CHROMIUM STEPS_FILE
Steps (a JSON list, run in order; the first failing step ends the run):
  {"goto": URL}                   navigate and wait for the load event
  {"eval": EXPR}                  evaluate (promises awaited); the value is recorded
  {"wait": EXPR}                  evaluate until truthy (bounded by "within", default 30 s, times
                                  KWO_TEST_TIME_SCALE); records the value
  {"click": EXPR, "load": true}   evaluate EXPR (for example element.click()); with "load", wait for
                                  the next page load
  {"advance": MS}                 lets the page's clock and timers run MS milliseconds of virtual time
                                  (with "network": true the clock stands still while requests are
                                  in flight, so a page's request time limits never fire early)
  {"screenshot": FILE, "of": EXPR, "scale": N}
                                  PNG of the element EXPR at device scale N (default 1), written to FILE
  {"downloads": DIR}              downloads go to DIR
  {"grant": [PERMISSION...]}      grants the browser permissions (for example "clipboardReadWrite")
                                  and emulates a focused page, so the clipboard can be written and read
  {"upload": SELECTOR, "files": [PATH...]}
                                  sets the files of the file input SELECTOR (a directory: the files in it)
  {"file": PATH}                  waits until PATH exists, or for a directory until it holds a finished
                                  download
  {"fail": [PATTERN...]}          from now on every request whose URL matches a pattern (DevTools
                                  wildcards: * and ?) fails as a network error; [] stops failing
  {"fulfill": PATTERN, "body": TEXT, "headers": {NAME: VALUE}}
                                  from now on requests matching PATTERN are answered 200 with TEXT
                                  and the headers, never reaching the network (replaces an earlier
                                  "fulfill"; a "fail" pattern wins over it)
  {"answer": PATTERN, "status": N, "body": TEXT, "headers": {NAME: VALUE}}
                                  adds an answer with status N (default 200) for requests matching
                                  PATTERN; the newest matching answer wins, before "fulfill"; a "fail"
                                  pattern wins over it; {"answer": null} removes all answers
  {"request_log": false}         stops recording requests (true starts again); a page that posts bodies
                                  of many megabytes would otherwise send each one through DevTools
  {"dialog_answers": [{"accept": bool, "text": TEXT}...]}
                                  the next dialogs take these answers in order (a prompt gets TEXT);
                                  dialogs beyond them are dismissed
Prints one JSON object: {"ok": bool, "results": [value per step], "dialogs": [message...],
"requests": [{"url", "method", "body"}...] (every request the page made), "error": text}.
Every JavaScript dialog is recorded and, unless a "dialog_answers" entry is waiting, dismissed. Chromium runs with a fresh profile in a session of
its own that is killed (with everything it started) when the run ends, also when the driver dies.
Only the standard library is used; the WebSocket client below speaks just what DevTools needs.
"""
import base64
import ctypes
import fnmatch
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request



def _time_scale():
    # KWO_TEST_TIME_SCALE stretches the machine-dependent limits of every test alike (at least 1).
    try:
        s = float(os.environ.get("KWO_TEST_TIME_SCALE", "1"))
    except ValueError:
        return 1.0
    return s if 1.0 <= s <= 1000.0 else 1.0


TIME_SCALE = _time_scale()
# Upper bound for one step to come true; a failing page fails instead of hanging.
STEP_LIMIT = 30.0 * TIME_SCALE


class WebSocket:
    def __init__(self, url):
        assert url.startswith("ws://")
        hostport, path = url[5:].split("/", 1)
        host, port = hostport.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=STEP_LIMIT)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError("websocket handshake refused: " + head.decode(errors="replace"))

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("devtools connection closed")
        self.buf += chunk

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _frame(self, opcode, data):
        n = len(data)
        head = bytearray([0x80 | opcode])
        if n < 126:
            head.append(0x80 | n)
        elif n < 65536:
            head.append(0x80 | 126)
            head += struct.pack(">H", n)
        else:
            head.append(0x80 | 127)
            head += struct.pack(">Q", n)
        mask = os.urandom(4)
        head += mask
        self.sock.sendall(bytes(head) + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def send(self, text):
        self._frame(0x1, text.encode())

    def recv(self):
        message = b""
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._take(8))[0]
            mask = self._take(4) if b1 & 0x80 else None
            payload = self._take(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            opcode = b0 & 0x0F
            if opcode == 0x8:
                raise EOFError("devtools connection closed")
            if opcode == 0x9:
                self._frame(0xA, payload)
                continue
            if opcode == 0xA:
                continue
            message += payload
            if b0 & 0x80:
                return message.decode()


class DevTools:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.events = []
        self.dialogs = []
        self.requests = []
        self.fail = []  # URL patterns that fail
        self.fulfill = None  # {"pattern", "body", "headers"} answered in place of the network
        self.answers = []  # {"pattern", "status", "body", "headers"}, newest last
        self.dialog_answers = []  # {"accept", "text"} for the next dialogs

    def _event(self, msg):
        if msg.get("method") == "Page.javascriptDialogOpening":
            self.dialogs.append(msg["params"].get("message", ""))
            # Dismissed at once, without waiting: an open dialog would hold every later call.
            self.next_id += 1
            reply = self.dialog_answers.pop(0) if self.dialog_answers else {"accept": False}
            params = {"accept": bool(reply.get("accept", False))}
            if "text" in reply:
                params["promptText"] = str(reply["text"])
            self.ws.send(json.dumps({"id": self.next_id, "method": "Page.handleJavaScriptDialog", "params": params}))
        if msg.get("method") == "Fetch.requestPaused":
            # Only the patterns of "fail" and "fulfill" steps are paused.
            self.next_id += 1
            params = msg["params"]
            url = params.get("request", {}).get("url", "")
            answer = self.fulfill
            failing = any(fnmatch.fnmatchcase(url, p) for p in self.fail)
            own = next((a for a in reversed(self.answers) if fnmatch.fnmatchcase(url, a["pattern"])), None)
            if params.get("request", {}).get("method") == "OPTIONS" and not any(fnmatch.fnmatchcase(url, p) for p in self.fail):
                # A CORS preflight goes on to the real server; only the request itself is answered here.
                self.ws.send(json.dumps({"id": self.next_id, "method": "Fetch.continueRequest",
                                         "params": {"requestId": params["requestId"]}}))
            elif own and not failing:
                headers = [{"name": k, "value": v} for k, v in own.get("headers", {}).items()]
                self.ws.send(json.dumps({"id": self.next_id, "method": "Fetch.fulfillRequest",
                                         "params": {"requestId": params["requestId"], "responseCode": int(own.get("status", 200)),
                                                    "responseHeaders": headers,
                                                    "body": base64.b64encode(own.get("body", "").encode()).decode()}}))
            elif answer and not any(fnmatch.fnmatchcase(url, p) for p in self.fail) and fnmatch.fnmatchcase(url, answer["pattern"]):
                headers = [{"name": k, "value": v} for k, v in answer.get("headers", {}).items()]
                self.ws.send(json.dumps({"id": self.next_id, "method": "Fetch.fulfillRequest",
                                         "params": {"requestId": params["requestId"], "responseCode": 200,
                                                    "responseHeaders": headers,
                                                    "body": base64.b64encode(answer["body"].encode()).decode()}}))
            else:
                self.ws.send(json.dumps({"id": self.next_id, "method": "Fetch.failRequest",
                                         "params": {"requestId": params["requestId"], "errorReason": "Failed"}}))
            return
        if msg.get("method") == "Network.requestWillBeSent":
            req = msg["params"].get("request", {})
            self.requests.append({"url": req.get("url", ""), "method": req.get("method", ""),
                                  "body": req.get("postData", "")})
            return
        self.events.append(msg)

    def call(self, method, **params):
        self.next_id += 1
        want = self.next_id
        self.ws.send(json.dumps({"id": want, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == want:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})
            if "method" in msg:
                self._event(msg)

    def wait_event(self, name, within):
        end = time.monotonic() + within
        while time.monotonic() < end:
            for i, e in enumerate(self.events):
                if e.get("method") == name:
                    del self.events[: i + 1]
                    return True
            self.ws.sock.settimeout(max(0.05, end - time.monotonic()))
            try:
                msg = json.loads(self.ws.recv())
            except socket.timeout:
                break
            finally:
                self.ws.sock.settimeout(STEP_LIMIT)
            if "method" in msg:
                self._event(msg)
        return False

    def evaluate(self, expr):
        r = self.call("Runtime.evaluate", expression=expr, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError("script error: " + json.dumps(r["exceptionDetails"].get("exception", r["exceptionDetails"])))
        return r.get("result", {}).get("value")


def start_chromium(binary, profile):
    libc = ctypes.CDLL(None, use_errno=True)

    def child_setup():
        # A session of its own: one kill ends every browser process, and the wallet road's far-end
        # check (tests/e2e) tells the browser's sockets from those of the test's processes by it.
        os.setsid()
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: the browser dies with the driver

    args = [binary, "--headless", "--no-sandbox", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--no-first-run", "--disable-gpu", "--user-data-dir=" + profile,
            "--remote-debugging-port=0", "about:blank"]
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=child_setup)
    port_file = os.path.join(profile, "DevToolsActivePort")
    end = time.monotonic() + STEP_LIMIT * 2
    while time.monotonic() < end:
        if os.path.exists(port_file):
            lines = open(port_file).read().split("\n")
            if len(lines) >= 2 and lines[0].strip():
                return proc, int(lines[0])
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError("chromium did not open its DevTools port")


def page_socket(port):
    end = time.monotonic() + STEP_LIMIT
    while time.monotonic() < end:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=STEP_LIMIT) as r:
            for t in json.load(r):
                if t.get("type") == "page" and t.get("webSocketDebuggerUrl"):
                    return t["webSocketDebuggerUrl"]
        time.sleep(0.05)
    raise RuntimeError("no page target")


def run(dt, steps, results):
    dt.call("Page.enable")
    dt.call("Runtime.enable")
    dt.call("Network.enable")
    for step in steps:
        within = float(step["within"]) * TIME_SCALE if "within" in step else STEP_LIMIT
        if "goto" in step:
            dt.events.clear()
            dt.call("Page.navigate", url=step["goto"])
            if not dt.wait_event("Page.loadEventFired", within):
                raise RuntimeError("no load event for " + step["goto"])
            results.append(True)
        elif "click" in step:
            dt.events.clear()
            results.append(dt.evaluate(step["click"]))
            if step.get("load") and not dt.wait_event("Page.loadEventFired", within):
                raise RuntimeError("no page load after " + step["click"])
        elif "eval" in step:
            results.append(dt.evaluate(step["eval"]))
        elif "wait" in step:
            end = time.monotonic() + within
            value = None
            while time.monotonic() < end:
                value = dt.evaluate(step["wait"])
                if value:
                    break
                dt.wait_event("Page.__none__", 0.1)  # lets events (dialogs) through while waiting
            if not value:
                raise RuntimeError("never true: " + step["wait"])
            results.append(value)
        elif "advance" in step:
            dt.events.clear()
            policy = "pauseIfNetworkFetchesPending" if step.get("network") else "advance"
            dt.call("Emulation.setVirtualTimePolicy", policy=policy, budget=float(step["advance"]))
            if not dt.wait_event("Emulation.virtualTimeBudgetExpired", within):
                raise RuntimeError("virtual time did not run out")
            results.append(True)
        elif "screenshot" in step:
            scale = float(step.get("scale", 1))
            dt.call("Emulation.setDeviceMetricsOverride", width=1280, height=2000, deviceScaleFactor=scale, mobile=False)
            box = dt.evaluate("(() => { const e = " + step["of"] + "; e.scrollIntoView(); const r = e.getBoundingClientRect();"
                              " return {x: r.left + scrollX, y: r.top + scrollY, width: r.width, height: r.height}; })()")
            shot = dt.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                           clip=dict(box, scale=1))
            with open(step["screenshot"], "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            results.append(box)
        elif "upload" in step:
            root = dt.call("DOM.getDocument", depth=0)["root"]["nodeId"]
            node = dt.call("DOM.querySelector", nodeId=root, selector=step["upload"])["nodeId"]
            if not node:
                raise RuntimeError("no element " + step["upload"])
            files = []
            for f in step["files"]:
                files += sorted(os.path.join(f, n) for n in os.listdir(f)) if os.path.isdir(f) else [f]
            dt.call("DOM.setFileInputFiles", files=files, nodeId=node)
            results.append(True)
        elif "request_log" in step:
            dt.call("Network.enable" if step["request_log"] else "Network.disable")
            results.append(True)
        elif "dialog_answers" in step:
            dt.dialog_answers.extend(step["dialog_answers"])
            results.append(True)
        elif "fail" in step or "fulfill" in step or "answer" in step:
            if "fail" in step:
                dt.fail = list(step["fail"])
            elif "answer" in step:
                if step["answer"] is None:
                    dt.answers = []
                else:
                    dt.answers.append({"pattern": step["answer"], "status": step.get("status", 200),
                                       "body": step.get("body", ""), "headers": step.get("headers", {})})
            else:
                dt.fulfill = {"pattern": step["fulfill"], "body": step.get("body", ""), "headers": step.get("headers", {})}
            patterns = dt.fail + ([dt.fulfill["pattern"]] if dt.fulfill else []) + [a["pattern"] for a in dt.answers]
            if patterns:
                dt.call("Fetch.enable", patterns=[{"urlPattern": p} for p in patterns])
            else:
                dt.call("Fetch.disable")
            results.append(True)
        elif "grant" in step:
            dt.call("Browser.grantPermissions", permissions=list(step["grant"]))
            dt.call("Emulation.setFocusEmulationEnabled", enabled=True)
            results.append(True)
        elif "downloads" in step:
            dt.call("Page.setDownloadBehavior", behavior="allow", downloadPath=step["downloads"])
            results.append(True)
        elif "file" in step:
            end = time.monotonic() + within
            def finished(path):
                if os.path.isdir(path):
                    return any(not n.endswith(".crdownload") for n in os.listdir(path))
                return os.path.exists(path)
            while not finished(step["file"]):
                if time.monotonic() > end:
                    raise RuntimeError("no file " + step["file"])
                dt.wait_event("Page.__none__", 0.1)
            results.append(True)
        else:
            raise RuntimeError("unknown step " + json.dumps(step))


def main():
    binary, steps_file = sys.argv[1], sys.argv[2]
    steps = json.load(open(steps_file))
    out = {"ok": False, "results": [], "dialogs": [], "requests": [], "error": ""}
    profile = tempfile.mkdtemp(prefix="kwo-chromium-")
    proc = None
    try:
        proc, port = start_chromium(binary, profile)
        dt = DevTools(WebSocket(page_socket(port)))
        try:
            run(dt, steps, out["results"])
            out["ok"] = True
        finally:
            out["dialogs"] = dt.dialogs
            out["requests"] = dt.requests
    except Exception as e:  # reported in the output; the test shows it
        out["error"] = f"{type(e).__name__}: {e}"
    finally:
        if proc is not None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
