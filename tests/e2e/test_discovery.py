"""LAN discovery on UDP 8081: phones on the private network get the engine's identity back;
loopback and non-private senders, senders that are not on the link the request came in on,
and malformed or oversized requests get nothing."""
import json
import os
import subprocess
import time
import unittest
import uuid

from harness import (Engine, EngineTestCase, TestNetwork, curl, last_server_line, run, NEIGHBOUR_HOST_SIDE,
                     PHONE_ADDRESS, PHONE_HOST_SIDE, PORT, PUBLIC_ADDRESS, PUBLIC_HOST_SIDE)

DISCOVERY_PORT = 8081

# Runs inside a namespace: sends each datagram in order from one socket, then prints every
# reply (with its source) that arrives before `expect` replies are in, a reply to request
# `until` is in, or `wait` runs out.
CLIENT = r"""
import json, socket, sys, time
target, broadcast, bind_address, bind_port, expect, wait, until, payloads = json.loads(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if broadcast:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind((bind_address, bind_port))
for p in payloads:
    port, _, data = p.partition(":")
    s.sendto(bytes.fromhex(data), (target, int(port)))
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
"""

# Runs inside a namespace: prints "ready" once bound to UDP `port`, then the sources of the
# datagrams that arrive within `wait` seconds.
LISTENER = r"""
import json, socket, sys, time
port, wait = json.loads(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", port))
print("ready", flush=True)
sources = []
deadline = time.monotonic() + wait
while time.monotonic() < deadline:
    s.settimeout(max(0.01, deadline - time.monotonic()))
    try:
        sources.append(s.recvfrom(65536)[1][0])
    except socket.timeout:
        break
print(json.dumps(sources))
"""


class RoutedNamespace:
    """A host on its own private /24 behind one of the test network's namespaces, which
    forwards for it; the desktop routes the /24 back through that namespace. Its requests
    reach the engine with a private source address that is on none of the engine's links."""

    def __init__(self, net, via, via_address, subnet):
        self.name = f"cv-rt-{os.getpid()}-{uuid.uuid4().hex[:6]}"
        self.address = f"{subnet}.2"
        via_ns = {"phone": net.phone, "public": net.public}[via]
        run("ip", "netns", "add", self.name)
        try:
            run("ip", "-n", self.name, "link", "set", "lo", "up")
            run("ip", "-n", via_ns, "link", "add", "rt0", "type", "veth", "peer", "name", "eth0", "netns", self.name)
            run("ip", "-n", via_ns, "addr", "add", f"{subnet}.1/24", "dev", "rt0")
            run("ip", "-n", self.name, "addr", "add", f"{self.address}/24", "dev", "eth0")
            run("ip", "-n", via_ns, "link", "set", "rt0", "up")
            run("ip", "-n", self.name, "link", "set", "eth0", "up")
            run("ip", "-n", self.name, "route", "add", "default", "via", f"{subnet}.1")
            run("ip", "netns", "exec", via_ns, "sysctl", "-qw", "net.ipv4.ip_forward=1")
            run("ip", "-n", net.desktop, "route", "add", f"{subnet}.0/24", "via", via_address)
        except Exception:
            self.close()
            raise

    def exec_prefix(self):
        return ["ip", "netns", "exec", self.name]

    def close(self):
        run("ip", "netns", "del", self.name, check=False)


def request(request_id="r1", **changes):
    body = {"app": "Corvale", "type": "discover", "protocolVersion": 2, "requestId": request_id}
    body.update(changes)
    return {k: v for k, v in body.items() if v is not ...}


def datagram(value):
    if isinstance(value, bytes):
        return value
    return json.dumps(value).encode()


def padded(value, size):
    """A valid request followed by white space up to `size` bytes: still valid JSON when cut."""
    body = datagram(value)
    return body + b" " * (size - len(body))


class DiscoveryCase(EngineTestCase):
    def exchange(self, where, target, payloads, expect=1, wait=5.0, broadcast=False, bind_port=0, until=None,
                 bind_address="0.0.0.0"):
        """Sends the payloads to port 8081 (or to the port of a (port, payload) pair)."""
        sends = [p if isinstance(p, tuple) else (DISCOVERY_PORT, p) for p in payloads]
        args = json.dumps([target, broadcast, bind_address, bind_port, expect, wait, until,
                           [f"{port}:{datagram(p).hex()}" for port, p in sends]])
        prefix = where.exec_prefix() if isinstance(where, RoutedNamespace) else self.net.exec_prefix(where)
        done = subprocess.run(prefix + ["/usr/bin/python3", "-c", CLIENT, args],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)


class Discovery(DiscoveryCase):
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

    def routed(self, via, via_address, subnet):
        host = RoutedNamespace(self.net, via, via_address, subnet)
        self.addCleanup(host.close)
        # The route works both ways: the engine's HTTP server answers the host.
        status = run(*host.exec_prefix(), "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                     f"http://{PHONE_HOST_SIDE if via == 'phone' else PUBLIC_HOST_SIDE}:{PORT}/api/v1/status",
                     check=False).stdout
        self.assertEqual(status, "200", f"{host.address} cannot reach the engine")
        return host

    def test_senders_off_the_arrival_link_get_nothing(self):
        senders = {
            "loopback": ("desktop", "127.0.0.1"),
            "public": ("public", PUBLIC_HOST_SIDE),
            # Private, but behind a router: the phone pairs from the QR code instead.
            "private subnet routed through the phone": (self.routed("phone", PHONE_ADDRESS, "10.79.0"), PHONE_HOST_SIDE),
            # A private source address arriving on the public link.
            "private subnet behind the public link": (self.routed("public", PUBLIC_ADDRESS, "10.80.0"),
                                                      PUBLIC_HOST_SIDE),
        }
        for name, (where, target) in senders.items():
            with self.subTest(sender=name):
                self.assertEqual(self.exchange(where, target, [request()], expect=1, wait=1.0), [])
        self.assertEqual(len(self.exchange("phone", PHONE_HOST_SIDE, [request()])), 1)

    def test_answers_follow_an_address_added_or_removed_while_running(self):
        # The first request has the engine read the link's addresses before they change.
        self.assertEqual(len(self.exchange("phone", PHONE_HOST_SIDE, [request("before")])), 1)
        run("ip", "-n", self.net.phone, "addr", "add", "10.81.0.2/24", "dev", "eth0")
        run("ip", "-n", self.net.desktop, "addr", "add", "10.81.0.1/24", "dev", self.net.lan_interface)
        replies = self.exchange("phone", "10.81.0.1", [request("added")], bind_address="10.81.0.2")
        self.assertEqual([(r["source"][0], json.loads(r["body"])["requestId"]) for r in replies], [("10.81.0.1", "added")])

        # Gone from the desktop, the subnet is still routed over the link, so an answer would
        # reach the sender: only the engine's own check keeps it back.
        run("ip", "-n", self.net.desktop, "addr", "del", "10.81.0.1/24", "dev", self.net.lan_interface)
        run("ip", "-n", self.net.desktop, "route", "add", "10.81.0.0/24", "dev", self.net.lan_interface)
        status = run(*self.net.exec_prefix("phone"), "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                     "--max-time", "5", "--interface", "10.81.0.2", f"http://{PHONE_HOST_SIDE}:{PORT}/api/v1/status",
                     check=False).stdout
        self.assertEqual(status, "200", "10.81.0.2 cannot reach the engine")
        self.assertEqual(self.exchange("phone", PHONE_HOST_SIDE, [request("removed")], wait=1.0,
                                       bind_address="10.81.0.2"), [])
        self.assertEqual(len(self.exchange("phone", PHONE_HOST_SIDE, [request("after")])), 1)

    def listen(self, where, port, wait):
        listener = subprocess.Popen(self.net.exec_prefix(where) + ["/usr/bin/python3", "-c", LISTENER,
                                                                   json.dumps([port, wait])],
                                    stdout=subprocess.PIPE, text=True)
        self.addCleanup(listener.wait)
        self.addCleanup(listener.kill)
        self.assertEqual(listener.stdout.readline().strip(), "ready")
        return lambda: json.loads(listener.communicate(timeout=wait + 10)[0])

    def test_phone_address_forged_on_the_public_link_gets_nothing(self):
        # The kernel's own source check would hide the forgery from the engine.
        run("ip", "netns", "exec", self.net.desktop, "sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0",
            "net.ipv4.conf.wan0.rp_filter=0")
        run("ip", "-n", self.net.public, "addr", "add", f"{PHONE_ADDRESS}/32", "dev", "eth0")
        reflected = self.listen("phone", 40001, wait=2.0)
        probe = self.listen("desktop", 40002, wait=2.0)
        self.exchange("public", PUBLIC_HOST_SIDE, [request(), (40002, b"probe")], expect=1, wait=0.1,
                      bind_address=PHONE_ADDRESS, bind_port=40001)
        self.assertEqual(probe(), [PHONE_ADDRESS], "the forged datagrams reach the desktop")
        self.assertEqual(reflected(), [], "no reply reaches the phone whose address was forged")

    def test_datagrams_over_2047_bytes_are_dropped(self):
        for size, answered in ((2047, True), (2048, False), (4096, False), (65000, False)):
            with self.subTest(size=size):
                replies = self.exchange("phone", PHONE_HOST_SIDE, [padded(request(str(size)), size), request("after")],
                                        expect=2, until="after")
                expected = [str(size), "after"] if answered else ["after"]
                self.assertEqual([json.loads(r["body"])["requestId"] for r in replies], expected)

    def test_stop_ends_the_responder(self):
        self.assertIn("[Discovery] Listening for LAN/hotspot discovery on UDP 8081.", self.engine.log())
        started = time.monotonic()
        self.engine.signal()
        self.assertEqual(self.engine.wait_exit(), 0)
        self.assertLess(time.monotonic() - started, 3)
        self.assertEqual(last_server_line(self.engine.log()), "Corvale Server Stopped.")


class DiscoveryOnTwoLinks(DiscoveryCase):
    network_options = {"neighbour": True}

    def test_each_link_answers_its_own_phones(self):
        for where, target in (("phone", PHONE_HOST_SIDE), ("neighbour", NEIGHBOUR_HOST_SIDE)):
            with self.subTest(sender=where):
                replies = self.exchange(where, target, [request()])
                self.assertEqual([r["source"][0] for r in replies], [target])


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
