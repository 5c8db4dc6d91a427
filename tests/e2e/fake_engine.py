"""A stand-in for the engine on 127.0.0.1:8080 of a test namespace, for replies the real engine
never gives: each route answers in the mode the test sets (POST /fake/mode), and the server
counts, per route, the requests, how many ran at the same time and how many a stalling mode
has held open so far, answered or not (GET /fake/stats).
It also answers the supervisor's status, register and heartbeat routes, so the plug-in takes
it for a running engine. The mode of the path "*", when not "ok", holds for every route
under /api/, the supervisor's too: "silent" reads the request and never answers, "trickle"
sends a byte every 200 ms."""
import json
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATUS_OK = {"app": "Corvale", "desktopId": "fake-desk", "desktopName": "Fake Engine", "ok": True}
PAYLOAD = {"desktopId": "fake-desk", "desktopName": "Fake Engine", "networkCandidates": [{"host": "10.9.9.1", "label": "Wi-Fi"}],
           "port": 8080, "qrPayload": json.dumps({"type": "desktop_pairing", "desktopId": "fake-desk"})}

BODIES = {
    "/api/v1/status": {
        "ok": json.dumps(STATUS_OK),
        "port9000": json.dumps(dict(STATUS_OK, serverPort=9000)),
        "garbage": "<html><body>busy</body></html>",
        "array": "[1, 2, 3]",
        "notok": json.dumps({"app": "Corvale", "ok": False}),
    },
    "/api/v1/pairing-payload": {"ok": json.dumps(PAYLOAD)},
    "/api/v2/pairing/requests/pending": {"ok": json.dumps({"ok": True, "requests": []})},
    "/api/v1/live/status": {
        "ok": json.dumps({"isStreaming": False, "state": "idle"}),
    },
}
REMOTE = {
    "ok": json.dumps({"ok": True, "state": "idle"}),
    "waiting": json.dumps({"ok": True, "state": "waiting", "code": "482913", "expiresAtMs": int(time.time() * 1000) + 600000,
                           "requests": []}),
    "array": "[1, 2, 3]",
    "error-array": (500, "[1, 2, 3]"),
    "garbage": (502, "<html><body>bad gateway</body></html>"),
    "wrongtypes": json.dumps({"ok": "yes", "state": "approval", "code": 482913, "expiresAtMs": "soon",
                              "requests": [{"requestId": 7, "name": "Seven"}, {"requestId": "r1", "name": 5, "expiresAtMs": "x"}, None],
                              "cueFeedback": [1], "music": "on", "takeBytes": -5}),
    "nolease": (403, json.dumps({"error": "Active local plugin required", "ok": False})),
    "refused": (400, json.dumps({"error": "Invalid, expired or unavailable remote session. Generate a new code.", "ok": False})),
    "huge": json.dumps({"ok": True, "state": "waiting", "pad": "x" * 70000}),
}
for action in ("status", "create", "decision", "end"):
    BODIES["/api/v1/remote/" + action] = REMOTE
# The keys are read in this order: jitterMs is not reached when isStreaming stops the reading,
# so the "wrong types" body leads with a key that comes later and one that comes first.
BODIES["/api/v1/live/status"]["wrongtypes"] = json.dumps({"active": False, "isStreaming": False, "state": "idle",
                                                          "jitterMs": 33, "packetsLost": "many", "ipcValid": True})

STALLING = ("silent", "slow", "trickle")

lock = threading.RLock()
modes = {path: "ok" for path in BODIES}
stats = {}


def forced_mode():
    with lock:
        mode = modes.get("*")
    return None if mode in (None, "ok") else mode


def count(path):
    with lock:
        entry = stats.setdefault(path, {"count": 0, "running": 0, "mostAtOnce": 0, "held": 0})
        entry["count"] += 1
        return entry


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_POST(self):
        if self.path.startswith("/api/v1/remote/") or (self.path.startswith("/api/") and forced_mode()):
            return self.serve()
        body = self.body()
        if self.path == "/fake/mode":
            wanted = json.loads(body)
            with lock:
                modes[wanted["path"]] = wanted["mode"]
            return self.reply(200, json.dumps({"ok": True}))
        if self.path.startswith("/api/v1/engine-clients/"):
            count(self.path)
            return self.reply(200, json.dumps({"ok": True}))
        return self.reply(404, json.dumps({"error": "Not found", "ok": False}))

    def do_GET(self):
        self.serve()

    def serve(self):
        self.body()
        if self.path == "/fake/stats":
            with lock:
                return self.reply(200, json.dumps(stats))
        forced = forced_mode()
        if self.path not in BODIES and not forced:
            return self.reply(404, json.dumps({"error": "Not found", "ok": False}))
        with lock:
            mode = forced or modes[self.path]
            entry = count(self.path)
            entry["running"] += 1
            entry["mostAtOnce"] = max(entry["mostAtOnce"], entry["running"])
            if mode in STALLING:
                entry["held"] += 1
        try:
            self.answer(mode)
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            with lock:
                stats[self.path]["running"] -= 1

    def wait_for_hang_up(self, seconds):
        # Counted as running only while the client still waits.
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.05)
            if readable and self.connection.recv(1, socket.MSG_PEEK) == b"":
                return

    def answer(self, mode):
        if mode == "silent":
            self.wait_for_hang_up(60.0)
            return
        if mode == "slow":
            # Headers at once, then a body that never comes: only the client's deadline (3 s),
            # long before this end, ends the exchange.
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            self.wait_for_hang_up(30.0)
            return
        if mode == "trickle":
            # The status line and headers one byte every 200 ms: no read ever times out.
            head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Pad: " + b"x" * 200
            for i in range(len(head)):
                self.wfile.write(head[i:i + 1])
                self.wfile.flush()
                readable, _, _ = select.select([self.connection], [], [], 0.2)
                if readable and self.connection.recv(1, socket.MSG_PEEK) == b"":
                    return
            return
        answer = BODIES[self.path][mode]
        status, body = answer if isinstance(answer, tuple) else (200, answer)
        self.reply(status, body)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 8080), Handler)
    server.daemon_threads = True
    print("ready", flush=True)
    limit = float(sys.argv[1]) if len(sys.argv) > 1 else 300.0
    threading.Timer(limit, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
