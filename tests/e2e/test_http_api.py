"""The local HTTP API's access rules, lease routes, status route and retired routes,
asked from the engine's own loopback, from a phone on the LAN and from a public address."""
import json
import socket
import subprocess
import unittest

from harness import Engine, EngineTestCase, LeaseKeeper, TestNetwork, curl, PHONE_HOST_SIDE, PUBLIC_HOST_SIDE

PRIVATE_ONLY = (403, "text/plain", "Private LAN access only")
FROM_WEB_PAGE = (403, "text/plain", "Requests from web pages are not accepted.")
TOO_LARGE = (413, "text/plain", "Control request too large")
BAD_TOKEN = (401, "application/json", '{"error":"Invalid or expired pairing token","ok":false}')
NO_PLUGIN = (409, "application/json", '{"error":"Load Corvale in your DAW","ok":false}')
LIFECYCLE_LOOPBACK = (403, "application/json", '{"error":"Engine lifecycle is loopback-only","ok":false}')

RETIRED_POST = (410, "application/json", json.dumps({
    "error": "Automatic DAW insertion is not supported",
    "fallbackAvailable": True,
    "notes": "Drag the take from the Corvale plugin into the DAW timeline.",
    "ok": False,
    "status": "retired"}, indent=4))
RETIRED_GET = (410, "application/json", json.dumps({
    "error": "Automatic DAW insertion is not supported", "ok": False, "status": "retired"}, indent=4))

STATUS_KEYS = ["app", "bindAddress", "desktopId", "desktopName", "discoveryService", "discoveryUdpPort",
               "engineClientCount", "engineVersion", "liveMicApiVersion", "liveMicSupported", "nearbyDiscovery",
               "networkCandidates", "pairingAvailable", "pairingProtocolVersion", "pairingTokenRequired",
               "pluginManaged", "port", "recordingsPath", "serverPort", "version"]


class HttpApi(EngineTestCase):
    # Console mode never idles out, so long tables without a lease still find the engine on
    # a loaded machine; the access rules are the same in both modes.
    engine_args = ("--cli", "--disable-bluetooth")

    def request(self, where, method, path, **kwargs):
        return curl(self.net, where, method, path, **kwargs)

    def lease(self, action, client_id="table-client"):
        return self.request("desktop", "POST", f"/api/v1/engine-clients/{action}", body=json.dumps({"clientId": client_id}))

    def check(self, reply, expected, label):
        status, content_type, body = expected
        self.assertEqual(reply.status, status, f"{label}: {reply}")
        if content_type is not None:
            self.assertEqual(reply.content_type.split(";")[0], content_type, f"{label}: {reply}")
        if body is not None:
            self.assertEqual(reply.body, body, f"{label}: {reply}")

    def test_route_table(self):
        auth = self.engine.pairing_headers()
        wrong = dict(auth, **{"X-Corvale-Pairing-Token": "0" * 32})
        short = dict(auth, **{"X-Corvale-Pairing-Token": auth["X-Corvale-Pairing-Token"][:-1]})
        big = "x" * 65537
        exact = "{" + " " * 65534 + "}"

        # (where, method, path, options, expected (status, content type, exact body or None))
        rows = [
            # the pre-routing filter
            ("public", "GET", "/api/v1/status", {}, PRIVATE_ONLY),
            ("public", "POST", "/api/v1/engine-clients/register", {"body": '{"clientId":"x"}'}, PRIVATE_ONLY),
            ("public", "GET", "/no/such/path", {}, PRIVATE_ONLY),
            ("desktop", "GET", "/api/v1/status", {"headers": {"Origin": "http://evil.example"}}, FROM_WEB_PAGE),
            ("desktop", "POST", "/api/v1/engine-clients/register",
             {"body": '{"clientId":"x"}', "headers": {"Origin": "null"}}, FROM_WEB_PAGE),
            ("desktop", "GET", "/api/v1/status", {"headers": {"Host": "attacker.example:8080"}}, FROM_WEB_PAGE),
            ("desktop", "GET", "/api/v1/status", {"headers": {"Host": "localhost:8080"}}, (200, "application/json", None)),
            ("desktop", "GET", "/api/v1/status", {"headers": {"Host": "[::1]:8080"}}, (200, "application/json", None)),
            ("phone", "POST", "/api/v1/takes", {"headers": dict(auth, Origin="http://x")}, FROM_WEB_PAGE),
            ("phone", "GET", "/api/v1/status", {"headers": {"Host": "corvale.local"}}, FROM_WEB_PAGE),
            ("desktop", "GET", "/api/v1/status", {"body": exact, "headers": {"Content-Type": "application/json"}},
             (200, "application/json", None)),
            ("desktop", "GET", "/api/v1/status", {"body": big}, TOO_LARGE),
            # A length the server cannot read is refused by the server library itself, before the filter.
            ("phone", "GET", "/api/v1/status", {"headers": {"Content-Length": "99999999999999999999999"}}, (413, None, None)),
            ("phone", "GET", "/api/v1/status", {"headers": {"Content-Length": "abc"}}, (400, None, None)),
            ("desktop", "POST", "/api/v1/engine-clients/register",
             {"body": '{"clientId":"x"}', "headers": {"Transfer-Encoding": "chunked"}}, TOO_LARGE),
            # paired routes: headers are checked before the plug-in lease
            ("phone", "POST", "/api/v1/live/start-session", {"body": "{}"}, BAD_TOKEN),
            ("phone", "POST", "/api/v1/live/start-session", {"body": "{}", "headers": wrong}, BAD_TOKEN),
            ("phone", "POST", "/api/v1/live/start-session", {"body": "{}", "headers": short}, BAD_TOKEN),
            ("phone", "POST", "/api/v1/live/start-session", {"body": "{}", "headers": auth}, NO_PLUGIN),
            ("phone", "POST", "/api/v1/live/heartbeat", {"body": "{}", "headers": auth}, NO_PLUGIN),
            ("desktop", "POST", "/api/v1/live/heartbeat", {"body": "{}"}, BAD_TOKEN),
            ("phone", "POST", "/api/v1/live/stop-session", {"body": "{}"}, BAD_TOKEN),
            ("phone", "POST", "/api/v1/takes", {}, BAD_TOKEN),
            ("phone", "POST", "/api/v1/takes", {"headers": auth}, NO_PLUGIN),
            ("desktop", "POST", "/api/v1/takes", {"headers": auth}, NO_PLUGIN),
            # uploads are exempt from the control-body limit (the library's own limit still applies)
            ("phone", "POST", "/api/v1/takes",
             {"headers": dict(auth, **{"Content-Length": "500000000", "Expect": "100-continue"})}, NO_PLUGIN),
            # lease routes are loopback only
            ("phone", "POST", "/api/v1/engine-clients/register", {"body": '{"clientId":"x"}'}, LIFECYCLE_LOOPBACK),
            ("phone", "POST", "/api/v1/engine-clients/heartbeat", {"body": '{"clientId":"x"}'}, LIFECYCLE_LOOPBACK),
            ("phone", "POST", "/api/v1/engine-clients/unregister", {"body": '{"clientId":"x"}'}, LIFECYCLE_LOOPBACK),
            ("desktop", "POST", "/api/v1/engine-clients/register", {},
             (400, "application/json", '{"error":"clientId is required","ok":false}')),
            ("desktop", "POST", "/api/v1/engine-clients/heartbeat", {"body": '{"clientId":""}'},
             (400, "application/json", '{"error":"clientId is required","ok":false}')),
            ("desktop", "POST", "/api/v1/engine-clients/register", {"body": '{"processId":7}'},
             (400, "application/json", '{"error":"clientId is required","ok":false}')),
            ("desktop", "POST", "/api/v1/engine-clients/register", {"body": "not json"}, (500, None, None)),
            ("desktop", "POST", "/api/v1/engine-clients/register", {"body": '{"clientId":5}'}, (500, None, None)),
            ("desktop", "POST", "/api/v1/engine-clients/unregister", {"body": '{"clientId":"never-seen"}'},
             (200, "application/json", '{"clientCount":0,"clientId":"never-seen","leaseTtlMs":8000,"ok":true}')),
            # retired routes
            ("desktop", "POST", "/api/v1/daw/insert", {}, RETIRED_POST),
            ("phone", "POST", "/api/v1/daw/insert", {"body": "{}"}, RETIRED_POST),
            ("phone", "GET", "/api/v1/daw/insert/abc", {}, RETIRED_GET),
            ("desktop", "GET", "/api/v1/daw/insert/some/deeper/path", {}, RETIRED_GET),
            ("phone", "GET", "/api/v1/daw/insert/", {}, RETIRED_GET),
            # anything else
            ("phone", "GET", "/api/v1/nothing-here", {}, (404, None, None)),
            ("desktop", "DELETE", "/api/v1/status", {}, (404, None, None)),
        ]
        for where, method, path, options, expected in rows:
            label = f"{where} {method} {path} {sorted(options.get('headers', {}))}"
            with self.subTest(label):
                self.check(self.request(where, method, path, **options), expected, label)

    def test_browser_requests_refused_on_every_route(self):
        auth = self.engine.pairing_headers()
        # Renewed throughout: 88 requests can outlast one lease on a loaded machine.
        keeper = LeaseKeeper(self.net, "browser-check")
        keeper.start()
        self.addCleanup(keeper.stop)
        routes = [("GET", "/api/v1/remote/status"), ("POST", "/api/v1/remote/create"), ("GET", "/api/v1/status"),
                  ("POST", "/api/v1/engine-clients/register"), ("POST", "/api/v1/engine-clients/heartbeat"),
                  ("POST", "/api/v1/engine-clients/unregister"), ("GET", "/api/v2/pairing/info"),
                  ("POST", "/api/v2/pairing/requests"), ("POST", "/api/v2/pairing/requests/status"),
                  ("GET", "/api/v2/pairing/requests/pending"), ("POST", "/api/v2/pairing/requests/decision"),
                  ("POST", "/api/v1/session/validate"), ("GET", "/api/v1/pairing-payload"), ("GET", "/api/v1/live/status"),
                  ("POST", "/api/v1/live/ping"), ("POST", "/api/v1/live/heartbeat"), ("POST", "/api/v1/live/start-session"),
                  ("POST", "/api/v1/live/stop-session"), ("POST", "/api/v1/pair/confirm"), ("POST", "/api/v1/takes"),
                  ("POST", "/api/v1/daw/insert"), ("GET", "/api/v1/daw/insert/x")]
        for method, path in routes:
            for where in ("desktop", "phone"):
                for browser in ({"Origin": "http://attacker.example"}, {"Host": "attacker.example:8080"}):
                    label = f"{where} {method} {path} {browser}"
                    with self.subTest(label):
                        self.check(self.request(where, method, path, headers=dict(auth, **browser)), FROM_WEB_PAGE, label)
        # The plug-in's own requests carry neither header and still pass.
        self.check(self.request("desktop", "GET", "/api/v1/status"), (200, "application/json", None), "plug-in probe")

    def test_lease_replies_and_plugin_gate(self):
        auth = self.engine.pairing_headers()
        self.assertEqual(self.lease("register", "a").body, '{"clientCount":1,"clientId":"a","leaseTtlMs":8000,"ok":true}')
        self.assertEqual(self.lease("heartbeat", "b").json()["clientCount"], 2)
        self.assertEqual(self.lease("heartbeat", "a").json()["clientCount"], 2)
        self.assertEqual(self.request("phone", "GET", "/api/v1/status").json()["engineClientCount"], 2)

        # With a live lease the phone's control requests pass the filter (to routes not served yet: 404).
        reply = self.request("phone", "POST", "/api/v1/takes", headers=auth)
        self.assertNotIn(reply.status, (401, 403, 409), reply)

        self.assertEqual(self.lease("unregister", "a").body, '{"clientCount":1,"clientId":"a","leaseTtlMs":8000,"ok":true}')
        self.assertEqual(self.lease("unregister", "b").json()["clientCount"], 0)
        self.check(self.request("phone", "POST", "/api/v1/takes", headers=auth), NO_PLUGIN, "after unregister")

    def test_status_route(self):
        reply = self.request("phone", "GET", "/api/v1/status")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.content_type, "application/json")
        status = json.loads(reply.body)
        self.assertEqual(list(status.keys()), STATUS_KEYS)
        self.assertEqual(reply.body, json.dumps(status, indent=4))
        ident = self.engine.identity()
        expected = {
            "app": "Corvale", "version": "1.3.0", "engineVersion": "1.3.0",
            "desktopId": ident["desktopId"], "desktopName": ident["desktopName"],
            "serverPort": 8080, "port": 8080, "bindAddress": "0.0.0.0",
            "recordingsPath": self.engine.recordings_path(),
            "pairingAvailable": True, "pairingTokenRequired": True, "pairingProtocolVersion": 2,
            "nearbyDiscovery": True, "discoveryService": "_corvale._tcp", "discoveryUdpPort": 8081,
            "liveMicSupported": True, "liveMicApiVersion": 1, "pluginManaged": True,
        }
        for key, value in expected.items():
            self.assertEqual(status[key], value, key)
        self.assertIsInstance(status["engineClientCount"], int)
        # The engine's own address on the phone's link is offered; the public one is not private.
        self.assertEqual(status["networkCandidates"], [{
            "displayName": "lan0", "host": PHONE_HOST_SIDE, "interfaceName": "lan0", "isLocallyReachable": True,
            "isLoopback": False, "isPrivateIPv4": True, "label": "Network", "routeType": "unknown"}])

    def test_refused_body_is_answered_not_reset(self):
        # A refused upload with "Expect: 100-continue" gets its status before any body is sent.
        payload = b"x" * (2 * 1024 * 1024)
        reply = curl(self.net, "phone", "POST", "/api/v1/takes", body=payload,
                     headers={"Content-Type": "multipart/form-data; boundary=b", "Expect": "100-continue"})
        self.check(reply, BAD_TOKEN, "expect-continue upload")
        self.assertNotIn("100 Continue", reply.headers)
        # Without Expect the client still reads a status line, and the connection is closed after it.
        reply = curl(self.net, "phone", "POST", "/api/v1/status", body=b"y" * 200000, headers={"Expect": ""})
        self.check(reply, TOO_LARGE, "oversized control body")
        self.assertIn("Connection: close", reply.headers)


if __name__ == "__main__":
    unittest.main()
