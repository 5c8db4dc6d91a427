#!/usr/bin/python3
"""A rooms service of ours for the tests: HTTPS with a certificate from the test's own CA,
playing the service's side of the signalling rooms API and recording every call.

Run as a child process (in a test namespace); one JSON command per line on standard input,
one JSON line per reply or event on standard output:

    {"cmd": "script", "endpoint": "rooms/poll", "replies": [REPLY, ...]}  -> {"ok": true}
        queued one-shot replies for an endpoint, used before the normal behaviour; REPLY is
        {"status": 429} / {"json": {...}} / {"raw": "text"} / {"hex": "bytes in hex"} / {"bytes": 70000} /
        {"redirect": URL} / {"hang": seconds} / {"trickle": seconds}; add "repeat": true to keep it
    {"cmd": "join", "name": "Singer"}              -> {"requestId": ...}
    {"cmd": "answer", "answer": {...}}             -> {"ok": true}   (for the selected request)
    {"cmd": "select", "requestId": ...}            -> {"ok": true}   (the service changes its mind)
    {"cmd": "state"}                               -> {"rooms": [...]}
    events: {"event": "call", "endpoint": ..., "body": ..., "headers": {...}}
"""
import json
import os
import secrets
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

write_lock = threading.Lock()
lock = threading.Lock()
scripts = {}
rooms = {}


def emit(obj):
    with write_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def make_certificates(folder, address):
    """A CA and a server certificate for `address` (as IP SAN); returns (ca, cert, key)."""
    ca_key, ca_cert = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "san.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=IP:{address}\nbasicConstraints=CA:FALSE\n")

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_cert,
            "-days", "2", "-subj", "/CN=Corvale Test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={address}")
    openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    return ca_cert, cert, key


def now_ms():
    return int(time.time() * 1000)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.handle_call(None)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode(errors="replace")
        try:
            body = json.loads(raw)
        except ValueError:
            body = raw
        self.handle_call(body)

    def handle_call(self, body):
        endpoint = self.path.split("/v1/", 1)[1] if "/v1/" in self.path else self.path.lstrip("/")
        emit({"event": "call", "at": time.monotonic(), "endpoint": endpoint, "method": self.command, "body": body,
              "headers": {k: v for k, v in self.headers.items()}})
        with lock:
            queue = scripts.get(endpoint, [])
            scripted = None
            if queue:
                scripted = queue[0]
                if not scripted.get("repeat"):
                    queue.pop(0)
        if scripted is not None:
            return self.play(scripted)
        with lock:
            status, reply = self.rooms_api(endpoint, body if isinstance(body, dict) else {})
        self.send_body(status, json.dumps(reply))

    def play(self, s):
        if "hang" in s:
            time.sleep(s["hang"])
            self.close_connection = True
            return
        if "trickle" in s:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            end = time.monotonic() + s["trickle"]
            try:
                while time.monotonic() < end:
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
            self.close_connection = True
            return
        if "redirect" in s:
            self.send_response(s.get("status", 302))
            self.send_header("Location", s["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "bytes" in s:
            return self.send_body(s.get("status", 200), b'{"ok":true,"pad":"' + b"x" * (s["bytes"] - 20) + b'"}')
        if "hex" in s:
            return self.send_body(s.get("status", 200), bytes.fromhex(s["hex"]))
        if "raw" in s:
            return self.send_body(s.get("status", 200), s["raw"])
        return self.send_body(s.get("status", 200), json.dumps(s.get("json", {"ok": False})))

    def rooms_api(self, endpoint, body):
        if endpoint == "rooms":
            code = "%06d" % secrets.randbelow(1000000)
            room_id = secrets.token_hex(8)
            rooms[room_id] = {"roomId": room_id, "code": code, "producerKey": body.get("producerKey"),
                              "invitation": body.get("invitation"), "requests": [], "selected": "",
                              "answer": None, "connected": False, "ended": False}
            return 200, {"ok": True, "roomId": room_id, "code": code, "expiresAtMs": now_ms() + 600000}
        room = rooms.get(body.get("roomId"))
        if room is None or room["producerKey"] != body.get("producerKey") or room["ended"]:
            return 410, {"ok": False, "error": "gone"}
        if endpoint == "rooms/poll":
            reply = {"ok": True, "requests": room["requests"], "selectedRequestId": room["selected"]}
            if room["answer"] is not None:
                reply["answer"] = room["answer"]
            return 200, reply
        if endpoint == "rooms/decision":
            if body.get("approved"):
                room["selected"] = body.get("requestId", "")
                room["requests"] = []  # the others are turned away once one singer is chosen
            else:
                room["requests"] = [r for r in room["requests"] if r["requestId"] != body.get("requestId")]
            return 200, {"ok": True}
        if endpoint == "rooms/connected":
            room["connected"] = True
            return 200, {"ok": True}
        if endpoint == "rooms/end":
            room["ended"] = True
            return 200, {"ok": True}
        return 404, {"ok": False}


def latest_room():
    live = [r for r in rooms.values() if not r["ended"]]
    return live[-1] if live else None


def command(line):
    c = json.loads(line)
    name = c["cmd"]
    with lock:
        if name == "script":
            scripts.setdefault(c["endpoint"], []).extend(c["replies"])
            return {"ok": True}
        if name == "clear":
            scripts.clear()
            return {"ok": True}
        room = latest_room()
        if name == "join":
            request = {"requestId": secrets.token_hex(16), "name": c.get("name", "Singer"),
                       "expiresAtMs": now_ms() + 120000}
            room["requests"].append(request)
            return dict(request, invitation=room["invitation"])
        if name == "answer":
            room["answer"] = c["answer"]
            return {"ok": True}
        if name == "select":
            room["selected"] = c["requestId"]
            return {"ok": True}
        if name == "state":
            return {"rooms": list(rooms.values())}
    return {"error": "unknown command"}


def main():
    address, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    server = ThreadingHTTPServer((address, port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    emit({"event": "ready", "port": server.server_address[1]})
    for line in sys.stdin:
        if line.strip():
            emit({"event": "reply", "reply": command(line)})


if __name__ == "__main__":
    main()
