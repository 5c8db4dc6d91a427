"""LAN discovery on UDP 8081: phones on the private network get the engine's identity back;
loopback and non-private senders, and malformed requests, get nothing."""
import json
import subprocess
import time
import unittest

from harness import Engine, EngineTestCase, TestNetwork, curl, last_server_line, PHONE_HOST_SIDE, PUBLIC_HOST_SIDE

DISCOVERY_PORT = 8081

# Runs inside a namespace: sends each datagram in order from one socket, then prints every
# reply (with its source) that arrives before `expect` replies are in, a reply to request
# `until` is in, or `wait` runs out.
CLIENT = r"""
import json, socket, sys, time
target, broadcast, bind_port, expect, wait, until, payloads = json.loads(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if broadcast:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("0.0.0.0", bind_port))
for p in payloads:
    s.sendto(bytes.fromhex(p), (target, %d))
replies = []
deadline = time.monotonic() + wait
while len(replies) < expect and time.monotonic() < deadline:
    s.settimeout(max(0.01, deadline - time.monotonic()))
    try:
        data, source = s.recvfrom(65536)
    except socket.timeout:
        break
    replies.append({"body": data.decode(), "source": list(source), "to": s.getsockname()[1]})
    if until is not None and json.loads(data).get("requestId") == until:
        break
print(json.dumps(replies))
""" % DISCOVERY_PORT


def request(request_id="r1", **changes):
    body = {"app": "Corvale", "type": "discover", "protocolVersion": 2, "requestId": request_id}
    body.update(changes)
    return {k: v for k, v in body.items() if v is not ...}


def datagram(value):
    if isinstance(value, bytes):
        return value
    return json.dumps(value).encode()


class Discovery(EngineTestCase):
    def exchange(self, where, target, payloads, expect=1, wait=5.0, broadcast=False, bind_port=0, until=None):
        args = json.dumps([target, broadcast, bind_port, expect, wait, until, [datagram(p).hex() for p in payloads]])
        done = subprocess.run(self.net.exec_prefix(where) + ["/usr/bin/python3", "-c", CLIENT, args],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_phone_gets_identity_by_unicast_and_broadcast(self):
        identity = self.engine.identity()
        expected = {"app": "Corvale", "approvalRequired": True, "desktopId": identity["desktopId"],
                    "desktopName": identity["desktopName"], "port": 8080, "protocolVersion": 2,
                    "requestId": "r1", "type": "discovery_response"}
        for target, broadcast in ((PHONE_HOST_SIDE, False), ("10.77.0.255", True)):
            with self.subTest(target=target):
                replies = self.exchange("phone", target, [request()], expect=2, until="r1",
                                        broadcast=broadcast, bind_port=40000)
                self.assertEqual(len(replies), 1, replies)
                reply = replies[0]
                self.assertEqual(reply["source"], [PHONE_HOST_SIDE, DISCOVERY_PORT])
                self.assertEqual(reply["to"], 40000)
                # Compact, keys in sorted order.
                self.assertEqual(reply["body"], json.dumps(expected, separators=(",", ":"), sort_keys=True))

    def test_request_id_echo(self):
        cases = [("", ""), (None, ""), ("x" * 128, "x" * 128), ("Grüße", "Grüße")]
        for sent, echoed in cases:
            with self.subTest(sent=sent):
                body = request(sent) if sent is not None else request(...)
                replies = self.exchange("phone", PHONE_HOST_SIDE, [body])
                self.assertEqual([json.loads(r["body"])["requestId"] for r in replies], [echoed])

    def test_bad_requests_get_nothing_and_later_ones_are_answered(self):
        # The responder answers in order, so a reply to the good request that follows each bad
        # one, and to nothing else, shows the bad one was dropped.
        bad = {
            "protocol 1": request(protocolVersion=1),
            "protocol as text": request(protocolVersion="2"),
            "protocol as fraction": request(protocolVersion=2.5),
            "reply type": request(type="discovery_response"),
            "app in other case": request(app="corvale"),
            "app missing": request(app=...),
            "type missing": request(type=...),
            "protocol missing": request(protocolVersion=...),
            "request id of 129 bytes": request("x" * 129),
            "request id a number": request(7),
            "request id null": request(None),
            "not JSON": b"hello engine",
            "JSON array": [request()],
            "empty datagram": b"",
            "truncated JSON": datagram(request())[:-1],
            "oversized": json.dumps(dict(request(), pad="y" * 3000)).encode(),
            "invalid UTF-8": b'{"app":"Corvale","type":"discover","protocolVersion":2,"requestId":"\xff"}',
        }
        for name, payload in bad.items():
            with self.subTest(case=name):
                replies = self.exchange("phone", PHONE_HOST_SIDE, [payload, request("after")], expect=2, until="after")
                self.assertEqual([json.loads(r["body"])["requestId"] for r in replies], ["after"])

    def test_loopback_and_public_senders_get_nothing(self):
        for where, target in (("desktop", "127.0.0.1"), ("public", PUBLIC_HOST_SIDE)):
            with self.subTest(sender=where):
                self.assertEqual(self.exchange(where, target, [request()], expect=1, wait=1.0), [])
        self.assertEqual(len(self.exchange("phone", PHONE_HOST_SIDE, [request()])), 1)

    def test_stop_ends_the_responder(self):
        self.assertIn("[Discovery] Listening for LAN/hotspot discovery on UDP 8081.", self.engine.log())
        started = time.monotonic()
        self.engine.signal()
        self.assertEqual(self.engine.wait_exit(), 0)
        self.assertLess(time.monotonic() - started, 3)
        self.assertEqual(last_server_line(self.engine.log()), "Corvale Server Stopped.")


class DiscoveryPortTaken(unittest.TestCase):
    def test_engine_runs_on_without_discovery(self):
        net = TestNetwork()
        self.addCleanup(net.close)
        # A plain socket without address reuse, so the engine's bind really fails.
        holder = subprocess.Popen(net.exec_prefix("desktop") + [
            "/usr/bin/python3", "-c",
            "import socket,time\n"
            "s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('0.0.0.0',8081));"
            " print('bound',flush=True); time.sleep(120)"],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "bound")

        engine = Engine(net)
        self.addCleanup(engine.close)
        engine.wait_ready()
        log = engine.log()
        self.assertIn("[Discovery] UDP port 8081 is unavailable.", log)
        self.assertNotIn("[Discovery] Listening", log)
        self.assertLess(log.index("[Discovery] UDP port"), log.index("Corvale Server Started."))
        self.assertEqual(curl(net, "phone", "GET", "/api/v1/status").status, 200)
        engine.signal()
        self.assertEqual(engine.wait_exit(), 0)
        self.assertEqual(last_server_line(engine.log()), "Corvale Server Stopped.")


if __name__ == "__main__":
    unittest.main()
