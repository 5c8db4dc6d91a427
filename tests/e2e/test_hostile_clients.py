"""Hostile HTTP clients against the real engine, from the phone's namespace and from loopback.

Each row checks what the attacker gets back, that the engine's resident memory grows by at most
4 MiB whatever the attacker sends (a burst of loopback connections by at most 32 KiB each), and that the plug-in's loopback heartbeats made during the
row keep answering: every one succeeds within 2 s, the plug-in's own renewal period and a
quarter of the 8 s a lease lives. An attacker holding the engine's connections shows as
heartbeats that fail or wait for the engine's 10 s inactivity time-out; a busy machine
stretches single ones by far less. Every loop is bounded in count and time.
"""
import json
import os
import select
import socket
import subprocess
import sys
import threading
import time
import unittest
import uuid

from harness import (KILLED_WITHIN_S, EngineTestCase, in_namespace, last_server_line, rss_kib, run, PHONE_ADDRESS,
                     PHONE_HOST_SIDE, PUBLIC_ADDRESS, PUBLIC_HOST_SIDE, PORT)
from takes import metadata_for, stored_files, upload, wav_bytes

MIB = 1024 * 1024
RSS_BOUND_KIB = 4 * 1024
# The engine's memory limit for one connection's request line and headers.
CONNECTION_KIB = 32
BURST = 200
STALL_BOUND = 2.0
SECRET = "0123456789abcdef" * 4
# A request's head, and a body that is refused or comes without credentials, must be in by
# then from the connection's start or its previous reply; a busy machine may close it later.
WHOLE_REQUEST_LIMIT = 10.0
CLOSE_SLACK = 3.0
# The phone's every answer while others trickle or churn, from its request's last byte.
PHONE_BOUND = 2.0
CHURNING_HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "churning_host.py")
# A phone of its own address for the churn rows, and the 64 addresses of one churning row.
SLOW_PHONE_ADDRESS = "10.77.0.50"
CHURN_ADDRESSES = [f"10.77.0.{i}" for i in range(100, 164)]

# A plug-in of its own process (no share of this one's interpreter lock), renewing its lease
# every 50 ms over loopback and printing "<monotonic start> <seconds> <status>" per heartbeat.
# It runs at a raised priority so that what it measures is the engine, not its own wake-ups.
PROBE = r"""
import socket, sys, time
body = b'{"clientId":"hostile-probe"}'
request = (b"POST /api/v1/engine-clients/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)) + body
while True:
    started = time.monotonic()
    status = 0
    try:
        with socket.create_connection(("127.0.0.1", 8080), timeout=2) as s:
            s.sendall(request)
            reply = s.recv(4096)
            status = int(reply.split()[1]) if reply.startswith(b"HTTP/1.1") else 0
    except OSError:
        pass
    print(started, time.monotonic() - started, status, flush=True)
    time.sleep(0.05)
"""


def status_of(reply):
    """The first status code of a raw reply, 0 when there is none."""
    parts = reply.split(b" ", 2)
    return int(parts[1]) if reply.startswith(b"HTTP/1.1 ") and len(parts) > 1 and parts[1].isdigit() else 0


def body_of(reply):
    return reply.partition(b"\r\n\r\n")[2]


def exchange(sock, head, body_chunks=(), timeout=20):
    """Writes the head and then the body chunks on one thread while reading on this one, as a
    client that reads its reply early would. Returns (reply bytes, bytes written)."""
    written = [0]

    def send():
        try:
            sock.sendall(head)
            written[0] += len(head)
            for chunk in body_chunks:
                sock.sendall(chunk)
                written[0] += len(chunk)
        except OSError:
            pass

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    sock.settimeout(timeout)
    reply = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                break
            reply += piece
    except OSError:
        pass
    sender.join(timeout)
    sock.close()
    return reply, written[0]


def read_reply(sock):
    """One whole reply with a Content-Length, from a socket that stays open."""
    reply = b""
    while b"\r\n\r\n" not in reply:
        piece = sock.recv(65536)
        if not piece:
            return reply
        reply += piece
    head, _, body = reply.partition(b"\r\n\r\n")
    lengths = [line.split(b":", 1)[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")]
    length = int(lengths[0]) if lengths else 0
    while len(body) < length:
        piece = sock.recv(65536)
        if not piece:
            break
        body += piece
    return head + b"\r\n\r\n" + body


def repeated(chunk, total):
    while total > 0:
        piece = chunk[:min(len(chunk), total)]
        total -= len(piece)
        yield piece


def is_open(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.settimeout(5)


class HostileClients(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.phone_addresses = [PHONE_ADDRESS] + [f"10.77.0.{i}" for i in range(3, 22)]
        for address in self.phone_addresses[1:] + [SLOW_PHONE_ADDRESS] + CHURN_ADDRESSES:
            run("ip", "-n", self.net.phone, "addr", "add", f"{address}/24", "dev", "eth0")
        self.heartbeats = []
        self.probe = subprocess.Popen(self.net.exec_prefix("desktop") + ["nice", "-n", "-10", sys.executable, "-c", PROBE],
                                      stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_probe)
        threading.Thread(target=self.collect_heartbeats, daemon=True).start()
        deadline = time.monotonic() + 5
        while not any(status == 200 for _, _, status in list(self.heartbeats)) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.pid = self.engine.process.pid
        with open(f"/proc/{self.pid}/comm") as f:
            self.assertIn("Corvale", f.read())

    def stop_probe(self):
        self.probe.kill()
        self.probe.wait(KILLED_WITHIN_S)
        self.probe.stdout.close()

    def collect_heartbeats(self):
        for line in self.probe.stdout:
            started, seconds, status = line.split()
            self.heartbeats.append((float(started), float(seconds), int(status)))

    # -- connections ------------------------------------------------------------------------
    def connect(self, where, count=1, source=None, timeout=5):
        target = {"desktop": "127.0.0.1", "phone": PHONE_HOST_SIDE, "public": PUBLIC_HOST_SIDE}[where]
        ns = {"desktop": self.net.desktop, "phone": self.net.phone, "public": self.net.public}[where]

        def make():
            made = []
            for _ in range(count):
                sock = socket.socket()
                sock.settimeout(timeout)
                if source:
                    sock.bind((source, 0))
                sock.connect((target, PORT))
                made.append(sock)
            return made

        made = in_namespace(ns, make)
        return made if count > 1 else made[0]

    def head(self, method, path, headers=None, length=None):
        lines = [f"{method} {path} HTTP/1.1", "Host: " + PHONE_HOST_SIDE]
        if length is not None:
            lines.append(f"Content-Length: {length}")
        lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
        return ("\r\n".join(lines) + "\r\n\r\n").encode()

    def loopback_json(self, method, path, body=None):
        payload = json.dumps(body).encode() if body is not None else b""
        head = self.head(method, path, {"Content-Type": "application/json", "Connection": "close"}, len(payload))
        reply, _ = exchange(self.connect("desktop"), head + payload, timeout=5)
        return status_of(reply), body_of(reply)

    # -- measuring ----------------------------------------------------------------------------
    def run_row(self, label, row, rss_bound_kib=RSS_BOUND_KIB):
        with self.subTest(label):
            with open(f"/proc/{self.pid}/clear_refs", "w") as f:
                f.write("5")  # the peak resident size starts again from the current one
            before = rss_kib(self.pid, "VmRSS")
            started = time.monotonic()
            row()
            ended = time.monotonic()
            # Up to the first heartbeat begun after the row, however long a busy machine keeps
            # the probe from making it.
            deadline = ended + 10
            while not any(s >= ended for s, _, _ in list(self.heartbeats)) and time.monotonic() < deadline:
                time.sleep(0.05)
            growth = rss_kib(self.pid, "VmHWM") - before
            self.assertLessEqual(growth, rss_bound_kib, f"{label}: engine grew by {growth} KiB")
            after = min((s for s, _, _ in list(self.heartbeats) if s >= ended), default=None)
            self.assertIsNotNone(after, f"{label}: no heartbeat was made after the row")
            during = [(s, t, code) for s, t, code in list(self.heartbeats) if started <= s <= after]
            stalled = [(round(t * 1000, 1), code) for s, t, code in during if code != 200 or t > STALL_BOUND]
            self.assertEqual(stalled, [], f"{label}: heartbeats that failed or took over {STALL_BOUND} s")
            times = sorted(t for _, t, _ in during)
            print(f"{label}: engine grew by {growth} KiB; {len(times)} heartbeats, median "
                  f"{times[len(times) // 2] * 1000:.1f} ms, longest {times[-1] * 1000:.1f} ms", file=sys.stderr)

    # -- rows ---------------------------------------------------------------------------------
    def smuggled_pairing_decision(self):
        created = self.phone_json("/api/v2/pairing/requests",
                                  {"requestId": "smuggled", "requestSecret": SECRET, "androidDeviceId": "a-1",
                                   "deviceName": "Stranger"})
        self.assertEqual(created[0], 202)
        decision = json.dumps({"requestId": "smuggled", "approved": True}).encode()
        inner = self.head("POST", "/api/v2/pairing/requests/decision", {"Content-Type": "application/json"},
                          len(decision)) + decision
        body = b"x" * 4096 + inner
        outer = self.head("POST", "/api/v1/engine-clients/register",
                          {"Origin": "http://attacker.example", "Content-Type": "text/plain"}, len(body))
        reply, _ = exchange(self.connect("desktop"), outer + body)
        self.assertEqual(status_of(reply), 403, reply[:300])
        self.assertEqual(body_of(reply), b"Requests from web pages are not accepted.")
        self.assertEqual(reply.count(b"HTTP/1.1 "), 1, "one reply, then the connection closed")

        status, pending = self.loopback_json("GET", "/api/v2/pairing/requests/pending")
        self.assertEqual(status, 200)
        self.assertEqual([r["requestId"] for r in json.loads(pending)["requests"]], ["smuggled"])
        polled = self.phone_json("/api/v2/pairing/requests/status", {"requestId": "smuggled", "requestSecret": SECRET})
        self.assertEqual((polled[0], json.loads(polled[1])["state"]), (202, "pending"))
        self.assertNotIn("[Pairing] Approved", self.engine.log())

    def phone_json(self, path, body):
        payload = json.dumps(body).encode()
        head = self.head("POST", path, {"Content-Type": "application/json", "Connection": "close"}, len(payload))
        reply, _ = exchange(self.connect("phone"), head + payload, timeout=5)
        return status_of(reply), body_of(reply)

    def body_without_length(self):
        # No Content-Length, no Transfer-Encoding: no body. What follows is the next request,
        # read only within the header bound.
        reply, written = exchange(self.connect("phone"), self.head("POST", "/api/v1/live/ping"),
                                  repeated(b"y" * MIB, 64 * MIB))
        self.assertEqual(status_of(reply), 200, reply[:300])
        self.assertIn(b'"ok": true', reply)
        self.assertEqual(reply.count(b"HTTP/1.1 200"), 1)
        self.assertLess(written, 64 * MIB, "the engine stopped reading")

    def long_request_line(self):
        reply, _ = exchange(self.connect("desktop"), b"GET /", repeated(b"a" * MIB, 64 * MIB))
        self.assertEqual(status_of(reply), 414, reply[:300])

    def long_paths(self):
        # Longer than any route's path: refused before the filter or a route looks at it, from a
        # phone without pairing and from loopback with the headers a page's image is fetched with.
        image = {"Host": "127.0.0.1:8080", "Accept": "image/avif,image/webp,*/*", "User-Agent": "Mozilla/5.0",
                 "Sec-Fetch-Dest": "image", "Connection": "close"}
        insert = "/api/v1/daw/insert/"
        cases = [
            ("phone", "GET", insert + "a" * 26500, {"Connection": "close"}, 414),
            ("phone", "POST", "/api/v1/remote/" + "c" * 30000, {"Connection": "close"}, 414),
            ("phone", "GET", "/" + "s" * 30000, {"Connection": "close"}, 414),
            ("desktop", "GET", insert + "a" * 26500, image, 414),
            ("desktop", "GET", insert + "(" * 20000 + "%2F" * 1000, image, 414),
            ("phone", "GET", insert + "b" * (2048 - len(insert)), {"Connection": "close"}, 410),
            ("phone", "GET", insert + "b" * (2049 - len(insert)), {"Connection": "close"}, 414),
        ]
        for where, method, path, headers, expected in cases:
            head = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
            reply, _ = exchange(self.connect(where), head.encode(), timeout=5)
            self.assertEqual(status_of(reply), expected, f"{where} {method} {path[:40]}... ({len(path)}): {reply[:200]}")
            if expected == 414:
                self.assertEqual(body_of(reply), b"")
            self.assertIsNone(self.engine.process.poll(), f"engine gone after {method} {path[:40]}...")
        self.assertEqual(self.phone_json("/api/v1/live/ping", {})[0], 200)
        self.assertEqual(self.loopback_json("GET", "/api/v1/status")[0], 200)

    def many_header_lines(self):
        lines = b"X-Filler: value\r\n" * 1000
        reply, _ = exchange(self.connect("phone"), b"GET /api/v1/status HTTP/1.1\r\n",
                            list(repeated(lines, len(lines) * 100)) + [b"\r\n"])
        self.assertEqual(status_of(reply), 431, reply[:300])

    def trickling_connections(self):
        socks = []
        try:
            for _ in range(6):
                socks += self.connect("phone", count=100)
            for sock in socks:
                try:
                    sock.send(b"GET /api/v1/status HTTP/1.1\r\n")
                except OSError:
                    pass
            for _ in range(3):  # a byte every 2 s keeps the inactivity time-out away
                time.sleep(2)
                for sock in socks:
                    try:
                        sock.send(b"X")
                    except OSError:
                        pass
            self.assertEqual(sum(is_open(s) for s in socks), 16, "one address holds 16 connections at most")
            self.assertEqual(self.loopback_json("POST", "/api/v1/live/ping")[0], 200)
        finally:
            for sock in socks:
                sock.close()
        self.assertIsNone(self.engine.process.poll())
        status, lease = self.loopback_json("POST", "/api/v1/engine-clients/heartbeat", {"clientId": "hostile-probe"})
        self.assertEqual((status, json.loads(lease)["clientCount"]), (200, 1))

    def slow_connections_from_many_addresses(self):
        socks = {address: [] for address in self.phone_addresses}
        try:
            for address in self.phone_addresses:
                socks[address] = self.connect("phone", count=16, source=address)
            for group in socks.values():
                for sock in group:
                    try:
                        sock.send(b"GET /api/v1/status HTTP/1.1\r\n")
                    except OSError:
                        pass
            time.sleep(1)
            held = {address: sum(is_open(s) for s in group) for address, group in socks.items()}
            self.assertLessEqual(max(held.values()), 16, held)
            self.assertLessEqual(sum(held.values()), 64, held)
            self.assertGreater(sum(held.values()), 0, held)
            # Loopback keeps its room: 100 more connections, all served.
            extra = self.connect("desktop", count=100)
            request = self.head("POST", "/api/v1/live/ping", {"Connection": "close"}, 0)
            replies = [exchange(sock, request, timeout=5)[0] for sock in extra]
            self.assertEqual([status_of(r) for r in replies], [200] * 100)
        finally:
            for group in socks.values():
                for sock in group:
                    sock.close()

    def requests_that_never_finish(self):
        # Each connection sends a byte a second, well inside the inactivity limit, and is closed
        # once what it owes is not in by the whole-request limit; a paired upload is not.
        paired = dict(self.engine.pairing_headers(), **{"Content-Type": "multipart/form-data; boundary=BOUNDARY"})
        cases = [
            ("head", b"GET /api/v1/status HTTP/1.1\r\nX-Slow: ", False, True),
            ("unpaired body", self.head("POST", "/api/v2/pairing/requests", {"Content-Type": "application/json"}, 4096),
             False, True),
            ("refused body", self.head("POST", "/api/v1/live/start-session", {"Content-Type": "application/json"}, 4096),
             False, True),
            ("head after a reply", self.head("GET", "/api/v1/status"), True, True),
            ("paired upload body", self.head("POST", "/api/v1/takes", paired, 10 * MIB)
             + b"--BOUNDARY\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n\r\n", False, False),
        ]
        results = {}

        def trickle(label, opening, reply_first, sock, started):
            sock.sendall(opening)
            if reply_first:
                read_reply(sock)
                started = time.monotonic()  # the limit counts from the reply
            closed = None
            while closed is None and time.monotonic() - started < WHOLE_REQUEST_LIMIT + CLOSE_SLACK + 1:
                readable, _, _ = select.select([sock], [], [], 1.0)
                try:
                    if readable and sock.recv(65536) == b"":
                        closed = time.monotonic() - started
                    elif not readable:
                        sock.send(b"x")
                except OSError:
                    closed = time.monotonic() - started
            results[label] = closed
            sock.close()

        connected = time.monotonic()  # before the engine counts
        socks = self.connect("phone", count=len(cases), source=self.phone_addresses[1])
        threads = [threading.Thread(target=trickle, args=(label, opening, reply_first, sock, connected), daemon=True)
                   for (label, opening, reply_first, _), sock in zip(cases, socks)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(WHOLE_REQUEST_LIMIT + CLOSE_SLACK + 10)
        for label, _, reply_first, limited in cases:
            closed = results.get(label)
            if limited:
                self.assertIsNotNone(closed, f"{label}: still open after {WHOLE_REQUEST_LIMIT + CLOSE_SLACK + 1} s")
                # After a reply the engine counts from its sending, a moment before it is read here.
                self.assertGreaterEqual(closed, WHOLE_REQUEST_LIMIT - (0.5 if reply_first else 0.0), label)
                self.assertLess(closed, WHOLE_REQUEST_LIMIT + CLOSE_SLACK, label)
            else:
                self.assertIsNone(closed, f"{label}: closed after {closed} s")
        print("closed after: " + ", ".join(f"{label} {results[label]:.2f} s" for label, _, _, limited in cases if limited),
              file=sys.stderr)

    def phone_answered_while_others_trickle(self):
        # The attackers of a LAN host that holds connections: 20 from each of 8 addresses and 16
        # from outside the LAN, a byte every 4 s into a head, an unpaired body or a refused
        # body; a connection found closed at its next byte is replaced at once. The phone, at
        # an address of its own, asks for the status twice a second on a new connection.
        openings = [b"GET /api/v1/status HTTP/1.1\r\nX-Slow: ",
                    self.head("POST", "/api/v2/pairing/requests", {"Content-Type": "application/json"}, 4096),
                    self.head("POST", "/api/v1/live/start-session", {"Content-Type": "application/json"}, 4096)]
        attackers = [("phone", address, 20) for address in self.phone_addresses[1:9]] + [("public", PUBLIC_ADDRESS, 16)]
        # (where, address) -> one [socket or None, opening] per connection the address tries to hold
        held = {(where, address): [[None, openings[i % len(openings)]] for i in range(count)]
                for where, address, count in attackers}

        def lost(sock):
            if sock is None:
                return True
            readable, _, _ = select.select([sock], [], [], 0)
            if readable:
                return True  # a close or a reply: either way the slot is no longer held
            try:
                sock.send(b"x")
                return False
            except OSError:
                return True

        def reconnect(where, address, slots):
            def make():
                for slot in slots:
                    sock = socket.socket()
                    sock.settimeout(1.0)
                    sock.bind((address, 0))
                    try:
                        sock.connect((PHONE_HOST_SIDE if where == "phone" else PUBLIC_HOST_SIDE, PORT))
                        sock.sendall(slot[1])
                    except OSError:
                        pass  # refused: tried again at the next tick
                    sock.setblocking(False)
                    slot[0] = sock
            in_namespace(self.net.phone if where == "phone" else self.net.public, make)

        def tick():
            for (where, address), slots in held.items():
                gone = [slot for slot in slots if lost(slot[0])]
                for slot in gone:
                    if slot[0] is not None:
                        slot[0].close()
                reconnect(where, address, gone)

        answers = []
        stop = threading.Event()

        def attack():
            while not stop.is_set():
                tick()
                stop.wait(4.0)

        attacker = threading.Thread(target=attack, daemon=True)
        attacker.start()
        try:
            time.sleep(1.0)  # the attackers hold the slots first
            deadline = time.monotonic() + 25
            while time.monotonic() < deadline:
                started = time.monotonic()
                status = 0
                try:
                    sock = self.connect("phone", source=PHONE_ADDRESS, timeout=PHONE_BOUND)
                    reply, _ = exchange(sock, self.head("GET", "/api/v1/status", {"Connection": "close"}),
                                        timeout=PHONE_BOUND)
                    status = status_of(reply)
                except OSError:
                    pass
                answers.append((round(time.monotonic() - started, 3), status))
                time.sleep(0.5)

            stop.set()
            attacker.join(10)
            time.sleep(0.5)
            open_now = {key: sum(1 for sock, _ in slots if sock is not None and is_open(sock)) for key, slots in held.items()}
        finally:
            stop.set()
            for slots in held.values():
                for slot in slots:
                    if slot[0] is not None:
                        slot[0].close()
        late = [(seconds, status) for seconds, status in answers if status != 200 or seconds > PHONE_BOUND]
        self.assertEqual(late, [], f"phone answers that failed or took over {PHONE_BOUND} s, of {len(answers)}")
        self.assertLessEqual(max(open_now.values()), 16, open_now)
        self.assertLessEqual(sum(open_now.values()), 64, open_now)
        print(f"phone: {len(answers)} answers, longest {max(s for s, _ in answers) * 1000:.1f} ms; "
              f"attackers holding {sum(open_now.values())} connections at the end", file=sys.stderr)

    def slow_phone_requests(self):
        """A phone on weak Wi-Fi: heads in pieces, a pairing body at 200 bytes/s and an upload
        head over 3 s, each on a new connection. Returns (label, status, seconds from the last
        byte to the reply, expected status) per request."""
        def pieces(data, count):
            size = -(-len(data) // count)
            return [data[i:i + size] for i in range(0, len(data), size)]

        audio = wav_bytes(frames=480)
        boundary = "SLOWPHONE"
        form = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n"
                f"{json.dumps(metadata_for(audio))}\r\n--{boundary}\r\nContent-Disposition: form-data; "
                f"name=\"audio\"; filename=\"take.wav\"\r\nContent-Type: audio/wav\r\n\r\n").encode() \
            + audio + f"\r\n--{boundary}--\r\n".encode()
        upload_head = self.head("POST", "/api/v1/takes", dict(self.engine.pairing_headers(), **{
            "Content-Type": f"multipart/form-data; boundary={boundary}", "Connection": "close"}), len(form))
        status_head = self.head("GET", "/api/v1/status", {"Connection": "close"})
        pairing = json.dumps({"requestId": "slow-" + uuid.uuid4().hex[:8], "requestSecret": SECRET,
                              "androidDeviceId": "slow-phone", "deviceName": "Slow Phone"}).encode()
        pairing_head = self.head("POST", "/api/v2/pairing/requests",
                                 {"Content-Type": "application/json", "Connection": "close"}, len(pairing))
        # label, pieces sent 0.1 s apart (None: at once), expected status
        requests = [("head in two pieces", pieces(status_head, 2), 200)] * 6 \
            + [("head in ten pieces over 1 s", pieces(status_head, 10), 200)] * 3 \
            + [("pairing body at 200 bytes/s", [pairing_head] + pieces(pairing, len(pairing) // 20), 202),
               ("upload head over 3 s", pieces(upload_head, 30) + [form], 200)]
        results = []
        for label, parts, expected in requests:
            sock = self.connect("phone", source=SLOW_PHONE_ADDRESS)
            status, seconds = 0, None
            try:
                for i, part in enumerate(parts):
                    if i:
                        time.sleep(0.1)
                    sock.sendall(part)
                last_byte = time.monotonic()
                sock.settimeout(PHONE_BOUND + 3)
                reply = read_reply(sock)
                seconds = round(time.monotonic() - last_byte, 3)
                status = status_of(reply)
            except OSError:
                pass
            finally:
                sock.close()
            results.append((label, status, seconds, expected))
        return results

    def slow_phone_while_a_host_churns(self, addresses, per_address):
        # A LAN host holds connections from these addresses and opens a new one the moment one
        # is cut: it cuts its own, never the slow phone. The phone has just been busy, so its
        # address has opened more connections than any of the host's before the host churns.
        for _ in range(5):
            reply, _ = exchange(self.connect("phone", source=SLOW_PHONE_ADDRESS),
                                self.head("GET", "/api/v1/status", {"Connection": "close"}), timeout=5)
            self.assertEqual(status_of(reply), 200)
        attacker = subprocess.Popen(self.net.exec_prefix("phone") + [
            sys.executable, CHURNING_HOST, "--target", f"{PHONE_HOST_SIDE}:{PORT}", "--addresses", ",".join(addresses),
            "--per-address", str(per_address)], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(attacker.stdout.readline().strip(), "ready")
            time.sleep(1.0)  # the host holds the slots first
            results = self.slow_phone_requests()
        finally:
            attacker.terminate()
            output = attacker.communicate(timeout=KILLED_WITHIN_S)[0]
        figures = json.loads(output.strip().splitlines()[-1])
        failed = [(label, status, seconds) for label, status, seconds, expected in results
                  if status != expected or seconds is None or seconds > PHONE_BOUND]
        self.assertEqual(failed, [], f"slow phone requests cut or late of {len(results)}; churn {figures}")
        print(f"churn {figures}; slow phone: {len(results)} answered, longest "
              f"{max(s for _, _, s, _ in results) * 1000:.1f} ms after its last byte", file=sys.stderr)

    def junk_after_bad_boundary(self):
        length = 64 * MIB
        head = self.head("POST", "/api/v1/takes", dict(self.engine.pairing_headers(),
                         **{"Content-Type": "multipart/form-data; boundary=BOUNDARY"}), length)
        first = b"--BOUNDARYXX\r\nContent-Disposition: form-data; name=\"audio\"\r\n\r\n"
        reply, _ = exchange(self.connect("phone"), head, [first] + list(repeated(b"j" * MIB, length - len(first))),
                            timeout=60)
        self.assertEqual((status_of(reply), body_of(reply)), (400, b'{"error":"Incomplete upload","ok":false}'))
        self.assert_no_upload_temporaries()

    def chunked_past_the_limit(self):
        # A chunked body has no declared end to drain to: past 1 GiB + 64 KiB it is cut off
        # without a reply.
        head = self.head("POST", "/api/v1/takes", dict(self.engine.pairing_headers(),
                         **{"Content-Type": "multipart/form-data; boundary=BOUNDARY", "Transfer-Encoding": "chunked"}))
        chunk = b"100000\r\n" + b"c" * MIB + b"\r\n"
        reply, written = exchange(self.connect("phone"), head, (chunk for _ in range(1100)), timeout=60)
        self.assertEqual(reply, b"")
        self.assertLess(written, 1100 * len(chunk), "the engine stopped reading")
        self.assert_no_upload_temporaries()

    def assert_no_upload_temporaries(self):
        deadline = time.monotonic() + 2
        while any(".tmp" in n for n in stored_files(self.engine.recordings_path())) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([n for n in stored_files(self.engine.recordings_path()) if ".tmp" in n], [])

    def bodies_that_stop_half_way(self):
        headers = dict(self.engine.pairing_headers(), **{"Content-Type": "multipart/form-data; boundary=BOUNDARY"})
        part = b"--BOUNDARY\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n\r\n"
        # Four halves hold every upload slot until they are cut off.
        halves = self.connect("phone", count=4)
        for sock in halves:
            sock.sendall(self.head("POST", "/api/v1/takes", headers, 10 * MIB) + part + b"h" * (5 * MIB))
        time.sleep(0.5)
        for sock in halves:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            sock.close()
        # The slots come back once the engine has seen the resets: a busy machine may take a
        # while for that, and a slot never given back stays refused.
        audio = wav_bytes(frames=480)
        deadline = time.monotonic() + 5
        while True:
            code, body, _ = upload(self.net, "phone", os.path.join(self.engine.home, "upload"), audio,
                                   metadata_for(audio), self.engine.pairing_headers())
            if code != 503 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(code, 200, body)
        self.assert_no_upload_temporaries()

    def refused_body_written_before_reading(self):
        # Without Expect, a client that writes all 2 MB before it reads may find the connection
        # closed under it (the refusal came first); one that reads while writing gets the 413.
        body = b"z" * (2 * MIB)
        head = self.head("POST", "/api/v1/engine-clients/register", {"Content-Type": "application/json"}, len(body))
        sock = self.connect("phone")
        reply = b""
        try:
            sock.sendall(head + body)
            sock.settimeout(5)
            while True:
                piece = sock.recv(65536)
                if not piece:
                    break
                reply += piece
        except (BrokenPipeError, ConnectionResetError):
            reply = b"reset"
        finally:
            sock.close()
        if reply != b"reset":
            self.assertEqual((status_of(reply), body_of(reply)), (413, b"Control request too large"))
        reading, _ = exchange(self.connect("phone"), head, [body])
        self.assertEqual((status_of(reading), body_of(reading)), (413, b"Control request too large"))

    def loopback_burst(self):
        request = self.head("POST", "/api/v1/live/ping", {"Connection": "close"}, 0)

        def burst():
            socks, started = [], time.monotonic()
            for _ in range(BURST):
                sock = socket.socket()
                sock.setblocking(False)
                sock.connect_ex(("127.0.0.1", PORT))
                socks.append(sock)
            times = []
            for sock in socks:
                sock.setblocking(True)
                sock.settimeout(3)
                sock.sendall(request)  # blocks until this connection is established
                times.append(time.monotonic() - started)
            return socks, times

        socks, times = in_namespace(self.net.desktop, burst)
        results = []
        for sock in socks:
            reply, _ = exchange(sock, b"", timeout=3)
            results.append(status_of(reply))
        self.assertEqual(results, [200] * BURST)
        self.assertLess(max(times), 1.0, "a connect waited for a SYN retry")

    def sigterm_during_trickle(self):
        socks = self.connect("phone", count=16)
        upload_head = self.head("POST", "/api/v1/takes", dict(self.engine.pairing_headers(),
                                **{"Content-Type": "multipart/form-data; boundary=BOUNDARY"}), 10 * MIB)
        # The library takes no boundary shorter than two characters.
        socks[0].sendall(upload_head + b"--BOUNDARY\r\nContent-Disposition: form-data; name=\"audio\"\r\n\r\nabc")
        for sock in socks[1:]:
            sock.send(b"GET /api/v1/status HTTP/1.1\r\n")
        trickle_loopback = self.connect("desktop", count=8)
        for sock in trickle_loopback:
            sock.send(b"GET /api/v1/sta")
        time.sleep(0.5)
        started = time.monotonic()
        self.engine.signal()
        code = self.engine.wait_exit(5)
        took = time.monotonic() - started
        self.assertEqual(code, 0, self.engine.log())
        self.assertLess(took, 2.0)
        self.assertEqual(last_server_line(self.engine.log()), "Corvale Server Stopped.")
        for sock in socks + trickle_loopback:
            sock.close()

    def test_hostile_clients(self):
        rows = [
            ("smuggled decision in a refused body (loopback)", self.smuggled_pairing_decision),
            ("body without length (phone)", self.body_without_length),
            ("64 MiB request line (loopback)", self.long_request_line),
            ("paths longer than any route's (phone and loopback)", self.long_paths),
            ("100,000 header lines (phone)", self.many_header_lines),
            ("600 trickling connections from one address", self.trickling_connections),
            ("16 slow connections from each of 20 addresses", self.slow_connections_from_many_addresses),
            ("heads and bodies that never finish (phone)", self.requests_that_never_finish),
            ("a phone answered while 8 LAN addresses and one outside trickle", self.phone_answered_while_others_trickle),
            ("a slow phone answered while 8 LAN addresses churn 16 connections each",
             lambda: self.slow_phone_while_a_host_churns(self.phone_addresses[1:9], 16)),
            ("a slow phone answered while 64 LAN addresses churn one connection each",
             lambda: self.slow_phone_while_a_host_churns(CHURN_ADDRESSES, 1)),
            ("junk after a bad multipart boundary (phone)", self.junk_after_bad_boundary),
            ("chunked upload past the body limit (phone)", self.chunked_past_the_limit),
            ("bodies that stop half way (phone)", self.bodies_that_stop_half_way),
            ("2 MB refused body written before reading (phone)", self.refused_body_written_before_reading),
        ]
        for label, row in rows:
            self.run_row(label, row)
            self.assertIsNone(self.engine.process.poll(), f"engine gone after {label}:\n{self.engine.log()}")
        # Loopback is the plug-in's, with room for more connections than an attacker on the
        # network gets: how many of the burst's are open at once depends on how busy the
        # machine is, so its bound is their number times the memory one may use.
        label = f"{BURST} loopback connects in a burst"
        self.run_row(label, self.loopback_burst, BURST * CONNECTION_KIB)
        self.assertIsNone(self.engine.process.poll(), f"engine gone after {label}:\n{self.engine.log()}")
        # Last: it stops the engine.
        with self.subTest("SIGTERM during a trickle"):
            self.sigterm_during_trickle()


if __name__ == "__main__":
    unittest.main()
