#!/usr/bin/env python3
"""A stand-in for the local wallet companion in the console page tests.

Usage: stub_companion.py HOST PORT CANNED_FILE
CANNED_FILE is a JSON object: "addresses" (handed out in turn by /create-wallet), "mnemonic" (the
words /create-wallet returns and /derive-address accepts) and "health". Every other companion
path answers {"ok": true, "path": ...}. Prints '+' once listening, then one JSON line per request
on stdout: {"method", "path", "origin", "body"}. Answers carry the CORS headers a page of another
origin needs, preflights included."""
import http.server
import json
import sys

CANNED = {}
TURN = [0]


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
        self.send_header("Access-Control-Allow-Headers", "Content-Type")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        self.send_header("Access-Control-Allow-Private-Network", "true")
        self.end_headers()
        self.wfile.write(body)

    def _handle(self, method):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n).decode() if n else ""
        emit({"method": method, "path": self.path, "origin": self.headers.get("Origin", ""), "body": raw})
        if method == "OPTIONS":
            return self._answer(204, {})
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            return self._answer(400, {"error": "body is not JSON"})
        if self.path == "/health":
            return self._answer(200, CANNED["health"])
        if self.path == "/create-wallet":
            addresses = CANNED["addresses"]
            address = addresses[TURN[0] % len(addresses)]
            TURN[0] += 1
            return self._answer(200, {"address": address, "mnemonic": CANNED["mnemonic"]})
        if self.path == "/derive-address":
            if " ".join(str(body.get("mnemonic", "")).split()) != CANNED["mnemonic"]:
                return self._answer(400, {"error": "unknown mnemonic"})
            return self._answer(200, {"address": CANNED["addresses"][0]})
        return self._answer(200, {"ok": True, "path": self.path})

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def do_OPTIONS(self):
        self._handle("OPTIONS")


def main():
    host, port, canned = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    CANNED.update(json.load(open(canned)))
    server = http.server.ThreadingHTTPServer((host, port), Handler)
    sys.stdout.write("+")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
