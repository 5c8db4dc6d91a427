"""Phone pairing against the real engine: the QR payload route, pairing requests from the
phone's namespace with approval over loopback, pair confirmation and session validation."""
import json
import math
import time
import unittest

from harness import Engine, EngineTestCase, TestNetwork, curl, run, PHONE_ADDRESS, PHONE_HOST_SIDE

SECRET = "0123456789abcdef" * 4
OTHER_SECRET = "fedcba9876543210" * 4

LAN_ONLY = "Pairing is available only on the local network"
INVALID = (400, '{"error":"Invalid pairing request","ok":false}')
TOO_MANY = (429, '{"error":"Too many pairing requests. Try again shortly.","ok":false}')
IN_USE = (409, '{"error":"Pairing request ID is already in use","ok":false}')
EXPIRED = (410, '{"error":"Pairing request expired","ok":false,"state":"expired"}')
REJECTED = (403, '{"error":"Connection request rejected in the plugin","ok":false,"state":"rejected"}')
NOT_PENDING = (410, '{"error":"Pairing request is no longer pending","ok":false}')
DECISIONS_LOOPBACK = (403, '{"error":"Pairing decisions are loopback-only","ok":false}')
NO_PLUGIN = (409, '{"error":"Load Corvale in your DAW","ok":false,"pluginActive":false}')
BAD_TOKEN = (401, '{"error":"Invalid or expired pairing token","ok":false}')
BAD_TOKEN_INDENTED = (401, json.dumps({"error": "Invalid or expired pairing token", "ok": False}, indent=4))
BAD_FORMAT_INDENTED = (400, json.dumps({"error": "Invalid request format", "ok": False}, indent=4))


def pending_reply(request_id, seconds=120):
    return json.dumps({"expiresInSeconds": seconds, "ok": True, "requestId": request_id, "state": "pending"},
                      separators=(",", ":"))


def new_request(request_id, secret=SECRET, **fields):
    body = {"requestId": request_id, "requestSecret": secret, "androidDeviceId": "android-" + request_id}
    body.update(fields)
    return json.dumps(body)


def without(mapping, *keys):
    return {k: v for k, v in mapping.items() if k not in keys}


class PairingTest(EngineTestCase):
    # A fresh engine per test; each test ends well before an engine without a lease idles out.

    def phone(self, method, path, body=None, source=None, **kwargs):
        extra = ["--interface", source] if source else None
        return curl(self.net, "phone", method, path, body=body, extra=extra, **kwargs)

    def loopback(self, method, path, body=None, **kwargs):
        return curl(self.net, "desktop", method, path, body=body, **kwargs)

    def add_phone_addresses(self, count, first=10):
        addresses = [f"10.77.0.{first + i}" for i in range(count)]
        for address in addresses:
            run("ip", "-n", self.net.phone, "addr", "add", f"{address}/24", "dev", "eth0")
        return addresses

    def expect(self, reply, expected, label=""):
        status, body = expected
        self.assertEqual((reply.status, reply.body), (status, body), label)
        self.assertEqual(reply.content_type.split(";")[0], "application/json", label)

    def expect_create(self, reply, expected, label):
        # A second may pass between a request and its reply.
        if expected[0] == 202 and reply.status == 202 and reply.json().get("expiresInSeconds") == 119:
            expected = (202, pending_reply(reply.json()["requestId"], 119))
        self.expect(reply, expected, label)

    def test_pairing_road(self):
        asked = time.monotonic()
        created = self.phone("POST", "/api/v2/pairing/requests",
                             new_request("road-1", deviceName="Pixel 8", appVersion="2.4.1", connectionMethod="wifi"))
        self.expect(created, (202, pending_reply("road-1")))
        self.assertTrue(self.engine.wait_for_log(f"[Pairing] Approval requested by Pixel 8 at {PHONE_ADDRESS}.\n"))
        polled = self.phone("POST", "/api/v2/pairing/requests/status",
                            json.dumps({"requestId": "road-1", "requestSecret": SECRET}))
        self.assertEqual(polled.status, 202)
        self.assertEqual(polled.json()["state"], "pending")

        # The plug-in's side: only over loopback.
        self.expect(self.phone("GET", "/api/v2/pairing/requests/pending"), DECISIONS_LOOPBACK)
        self.expect(self.phone("POST", "/api/v2/pairing/requests/decision",
                               json.dumps({"requestId": "road-1", "approved": True})), DECISIONS_LOOPBACK)
        listed = self.loopback("GET", "/api/v2/pairing/requests/pending")
        self.assertEqual(listed.status, 200)
        entry = listed.json()["requests"][0]
        # Whole seconds left: 120 less the real time the steps above took (slow under load).
        elapsed = math.ceil(time.monotonic() - asked)
        self.assertGreaterEqual(entry["expiresInSeconds"], 119 - elapsed)
        self.assertLessEqual(entry["expiresInSeconds"], 120)
        self.assertEqual(listed.body, json.dumps({"ok": True, "requests": [{
            "androidDeviceId": "android-road-1", "appVersion": "2.4.1", "connectionMethod": "wifi",
            "deviceName": "Pixel 8", "expiresInSeconds": entry["expiresInSeconds"], "requestId": "road-1",
            "sourceAddress": PHONE_ADDRESS}]}, indent=4))

        decided = self.loopback("POST", "/api/v2/pairing/requests/decision",
                                json.dumps({"requestId": "road-1", "approved": True}))
        self.expect(decided, (200, '{"ok":true,"requestId":"road-1","state":"approved"}'))
        self.assertTrue(self.engine.wait_for_log("[Pairing] Approved Pixel 8.\n"))
        self.assertEqual(self.loopback("GET", "/api/v2/pairing/requests/pending").body,
                         json.dumps({"ok": True, "requests": []}, indent=4))

        # The phone collects the same credentials the QR code carries.
        approved = self.phone("POST", "/api/v2/pairing/requests/status",
                              json.dumps({"requestId": "road-1", "requestSecret": SECRET}))
        self.assertEqual(approved.status, 200, approved)
        credentials = approved.json()
        self.assertEqual(approved.body, json.dumps(credentials, indent=4, sort_keys=True))
        identity = self.engine.identity()
        self.assertEqual(credentials["pairingToken"], identity["pairingToken"])
        self.assertEqual(credentials["state"], "approved")
        self.assertIn(PHONE_HOST_SIDE, [c["host"] for c in credentials["candidates"]])
        self.assertTrue(all(c["isLocallyReachable"] for c in credentials["candidates"]))
        qr = json.loads(self.loopback("GET", "/api/v1/pairing-payload").json()["qrPayload"])
        credentials_as_qr = without(credentials, "ok", "state")
        credentials_as_qr["candidates"] = [without(c, "isLocallyReachable") for c in credentials["candidates"]]
        self.assertEqual(credentials_as_qr, without(qr, "createdAt"))

        confirm = {"app": "Corvale", "desktopId": credentials["desktopId"], "pairingToken": credentials["pairingToken"]}
        confirmed = self.phone("POST", "/api/v1/pair/confirm", json.dumps(confirm))
        self.expect(confirmed, (200, json.dumps({"desktopId": identity["desktopId"], "desktopName": identity["desktopName"],
                                                 "message": "paired", "ok": True, "serverPort": 8080}, indent=4)))
        self.assertTrue(self.engine.wait_for_log("[Wi-Fi] Pairing confirmed from Android device.\n"))

        headers = {"X-Corvale-Desktop-Id": credentials["desktopId"], "X-Corvale-Pairing-Token": credentials["pairingToken"]}
        self.expect(self.phone("POST", "/api/v1/session/validate", headers=headers), NO_PLUGIN)
        self.loopback("POST", "/api/v1/engine-clients/register", json.dumps({"clientId": "daw-1"}))
        validated = self.phone("POST", "/api/v1/session/validate", headers=headers)
        self.assertEqual(validated.status, 200, validated)
        session = validated.json()
        self.assertEqual(validated.body, json.dumps(session, indent=4))
        self.assertEqual(without(session, "networkCandidates"),
                         {"desktopId": identity["desktopId"], "desktopName": identity["desktopName"],
                          "ok": True, "pluginActive": True, "port": 8080})
        self.assertEqual(session["networkCandidates"], credentials["candidates"])

    def test_rejection(self):
        self.phone("POST", "/api/v2/pairing/requests", new_request("no-1", deviceName="Stranger"))
        decided = self.loopback("POST", "/api/v2/pairing/requests/decision", json.dumps({"requestId": "no-1"}))
        self.expect(decided, (200, '{"ok":true,"requestId":"no-1","state":"rejected"}'))
        self.assertTrue(self.engine.wait_for_log("[Pairing] Rejected Stranger.\n"))
        status_body = json.dumps({"requestId": "no-1", "requestSecret": SECRET})
        self.expect(self.phone("POST", "/api/v2/pairing/requests/status", status_body), REJECTED)
        self.expect(self.loopback("POST", "/api/v2/pairing/requests/decision",
                                  json.dumps({"requestId": "no-1", "approved": True})), NOT_PENDING)
        again = self.phone("POST", "/api/v2/pairing/requests", new_request("no-1"))
        self.assertEqual((again.status, again.json()["state"]), (200, "rejected"))
        self.assertNotIn("pairingToken", self.phone("POST", "/api/v2/pairing/requests/status", status_body).body)

    def test_create_validation(self):
        a, b, c, d, e = self.add_phone_addresses(5)
        rows = [
            # (label, body, source address, expected (status, exact body))
            ("64 uppercase digits", new_request("upper", "ABCDEF0123456789" * 4), a, (202, pending_reply("upper"))),
            ("63 digits", new_request("short", SECRET[:-1]), a, INVALID),
            ("65 digits", new_request("long", SECRET + "0"), a, INVALID),
            ("a g among them", new_request("g", "g" + SECRET[1:]), a, INVALID),
            ("no secret", json.dumps({"requestId": "x", "androidDeviceId": "d"}), a, INVALID),
            ("empty request id", new_request(""), a, INVALID),
            ("128-byte request id", new_request("i" * 128), b, (202, pending_reply("i" * 128))),
            ("129-byte request id", new_request("i" * 129), b, INVALID),
            ("no device id", json.dumps({"requestId": "nodev", "requestSecret": SECRET}), b, INVALID),
            ("256-byte device id", new_request("dev256", androidDeviceId="d" * 256), c, (202, pending_reply("dev256"))),
            ("257-byte device id", new_request("dev257", androidDeviceId="d" * 257), c, INVALID),
            ("128-byte device name", new_request("name128", deviceName="n" * 128), d, (202, pending_reply("name128"))),
            ("129-byte device name", new_request("name129", deviceName="n" * 129), d, INVALID),
            ("device name left out", new_request("noname"), e, (202, pending_reply("noname"))),
            ("not JSON", "requestId=x", e, INVALID),
            ("an array", json.dumps([new_request("arr")]), e, INVALID),
            ("request id a number", json.dumps({"requestId": 7, "requestSecret": SECRET, "androidDeviceId": "d"}), e, INVALID),
            ("device name null", new_request("nullname", deviceName=None), e, INVALID),
            ("app version a number", new_request("appnum", appVersion=3), e, INVALID),
        ]
        for label, body, source, expected in rows:
            with self.subTest(label):
                self.expect_create(self.phone("POST", "/api/v2/pairing/requests", body, source=source), expected, label)

        listed = {r["requestId"]: r for r in self.loopback("GET", "/api/v2/pairing/requests/pending").json()["requests"]}
        self.assertEqual(sorted(listed), sorted(["upper", "i" * 128, "dev256", "name128", "noname"]))
        self.assertEqual(listed["noname"]["deviceName"], "Android phone")
        self.assertEqual(listed["noname"]["appVersion"], "unknown")
        self.assertEqual(listed["noname"]["connectionMethod"], "unknown")
        self.assertEqual(listed["upper"]["sourceAddress"], a)

    def test_limits(self):
        first, *others = self.add_phone_addresses(7)
        steps = [
            # (label, body, source address, expected (status, exact body))
            ("new request", new_request("lim-0"), first, (202, pending_reply("lim-0"))),
            ("same id and secret again", new_request("lim-0"), first, (202, pending_reply("lim-0"))),
            ("and again", new_request("lim-0"), first, (202, pending_reply("lim-0"))),
            ("same id, other secret", new_request("lim-0", OTHER_SECRET), others[0], IN_USE),
            ("second", new_request("lim-1"), first, (202, pending_reply("lim-1"))),
            ("third", new_request("lim-2"), first, (202, pending_reply("lim-2"))),
            ("fourth", new_request("lim-3"), first, (202, pending_reply("lim-3"))),
            ("fifth", new_request("lim-4"), first, (202, pending_reply("lim-4"))),
            ("sixth from one address", new_request("lim-5"), first, TOO_MANY),
            ("sixth again", new_request("lim-5"), first, TOO_MANY),
            ("sixth from another address", new_request("lim-5"), others[0], (202, pending_reply("lim-5"))),
            ("seventh", new_request("lim-6"), others[1], (202, pending_reply("lim-6"))),
            ("eighth", new_request("lim-7"), others[2], (202, pending_reply("lim-7"))),
            ("ninth", new_request("lim-8"), others[3], (202, pending_reply("lim-8"))),
            ("tenth", new_request("lim-9"), others[4], (202, pending_reply("lim-9"))),
            ("eleventh pending", new_request("lim-10"), others[5], TOO_MANY),
        ]
        for label, body, source, expected in steps:
            self.expect_create(self.phone("POST", "/api/v2/pairing/requests", body, source=source), expected, label)

        # A decision frees a place in the pending limit.
        self.loopback("POST", "/api/v2/pairing/requests/decision", json.dumps({"requestId": "lim-9"}))
        self.assertEqual(self.phone("POST", "/api/v2/pairing/requests", new_request("lim-10"), source=others[5]).status, 202)
        self.assertEqual(self.engine.log().count("[Pairing] Approval requested by"), 11)

    def test_status_and_decision_errors(self):
        self.phone("POST", "/api/v2/pairing/requests", new_request("err-1"))
        rows = [
            # (label, where, path, body, expected (status, exact body))
            ("unknown id", "phone", "status", json.dumps({"requestId": "nope", "requestSecret": SECRET}), EXPIRED),
            ("empty status body object", "phone", "status", "{}", EXPIRED),
            ("wrong secret", "phone", "status", json.dumps({"requestId": "err-1", "requestSecret": OTHER_SECRET}),
             (401, '{"error":"Invalid pairing request secret","ok":false}')),
            ("status not JSON", "phone", "status", "{", (400, '{"error":"Invalid pairing status request","ok":false}')),
            ("status id a number", "phone", "status", json.dumps({"requestId": 1, "requestSecret": SECRET}),
             (400, '{"error":"Invalid pairing status request","ok":false}')),
            ("decision for unknown id", "desktop", "decision", json.dumps({"requestId": "nope", "approved": True}),
             NOT_PENDING),
            ("approved not a boolean", "desktop", "decision", json.dumps({"requestId": "err-1", "approved": "yes"}),
             (400, '{"error":"Invalid pairing decision","ok":false}')),
            ("decision not JSON", "desktop", "decision", "approve", (400, '{"error":"Invalid pairing decision","ok":false}')),
            ("decision from the phone", "phone", "decision", json.dumps({"requestId": "err-1", "approved": True}),
             DECISIONS_LOOPBACK),
        ]
        for label, where, route, body, expected in rows:
            with self.subTest(label):
                reply = curl(self.net, where, "POST", "/api/v2/pairing/requests/" + route, body=body)
                self.expect(reply, expected, label)
        # Nothing above decided it.
        still = self.phone("POST", "/api/v2/pairing/requests/status",
                           json.dumps({"requestId": "err-1", "requestSecret": SECRET}))
        self.assertEqual(still.status, 202)

    def test_info_and_payload_routes(self):
        identity = self.engine.identity()
        info = self.phone("GET", "/api/v2/pairing/info")
        self.assertEqual(info.status, 200, info)
        body = info.json()
        self.assertEqual(info.body, json.dumps(body, indent=4))
        self.assertEqual(without(body, "networkCandidates"), {
            "app": "Corvale", "approvalRequired": True, "desktopId": identity["desktopId"],
            "desktopName": identity["desktopName"], "ok": True, "pluginManaged": True, "port": 8080, "protocolVersion": 2})
        self.assertIn(PHONE_HOST_SIDE, [c["host"] for c in body["networkCandidates"]])
        self.assertNotIn("pairingToken", info.body)

        self.expect(self.phone("GET", "/api/v1/pairing-payload"),
                    (403, '{"error":"QR pairing payload is loopback-only","ok":false}'))
        public = curl(self.net, "public", "GET", "/api/v2/pairing/info")
        self.assertEqual((public.status, public.body), (403, "Private LAN access only"))

        payload = self.loopback("GET", "/api/v1/pairing-payload")
        self.assertEqual(payload.status, 200, payload)
        reply = payload.json()
        self.assertEqual(payload.body, json.dumps(reply, indent=4))
        self.assertEqual(sorted(reply), ["desktopId", "desktopName", "ips", "networkCandidates", "port", "qrPayload"])
        self.assertEqual(reply["ips"], [c["host"] for c in reply["networkCandidates"]])
        self.assertIn(PHONE_HOST_SIDE, reply["ips"])
        qr_text = reply["qrPayload"]
        qr = json.loads(qr_text)
        self.assertEqual(qr_text, json.dumps(qr, separators=(",", ":"), sort_keys=True))
        self.assertEqual((qr["type"], qr["protocolVersion"], qr["app"], qr["port"]), ("desktop_pairing", 1, "Corvale", 8080))
        self.assertEqual(qr["pairingToken"], identity["pairingToken"])
        self.assertEqual(qr["candidates"], [without(c, "isLocallyReachable") for c in reply["networkCandidates"]])
        self.assertRegex(qr["createdAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

    def test_confirm_and_session_checks(self):
        identity = self.engine.identity()
        good = {"app": "Corvale", "desktopId": identity["desktopId"], "pairingToken": identity["pairingToken"]}
        headers = self.engine.pairing_headers()
        rows = [
            # (label, path, body, headers, expected (status, exact body))
            ("app in other case", "/api/v1/pair/confirm", json.dumps(dict(good, app="corvale")), None, BAD_TOKEN_INDENTED),
            ("wrong token", "/api/v1/pair/confirm", json.dumps(dict(good, pairingToken="0" * 32)), None, BAD_TOKEN_INDENTED),
            ("wrong desktop", "/api/v1/pair/confirm", json.dumps(dict(good, desktopId="x")), None, BAD_TOKEN_INDENTED),
            ("no token", "/api/v1/pair/confirm", json.dumps(without(good, "pairingToken")), None, BAD_TOKEN_INDENTED),
            ("array body", "/api/v1/pair/confirm", json.dumps([good]), None, BAD_FORMAT_INDENTED),
            ("token a number", "/api/v1/pair/confirm", json.dumps(dict(good, pairingToken=5)), None, BAD_FORMAT_INDENTED),
            ("no headers", "/api/v1/session/validate", None, None, BAD_TOKEN),
            # HTTP strips spaces around a header value, so one character more stands in for a trailing space.
            ("token with one character more", "/api/v1/session/validate", None,
             dict(headers, **{"X-Corvale-Pairing-Token": headers["X-Corvale-Pairing-Token"] + "0"}), BAD_TOKEN),
            ("token one character short", "/api/v1/session/validate", None,
             dict(headers, **{"X-Corvale-Pairing-Token": headers["X-Corvale-Pairing-Token"][:-1]}), BAD_TOKEN),
            ("wrong desktop id", "/api/v1/session/validate", None,
             dict(headers, **{"X-Corvale-Desktop-Id": headers["X-Corvale-Desktop-Id"][:-1] + "x"}), BAD_TOKEN),
            ("right headers, no plug-in", "/api/v1/session/validate", None, headers, NO_PLUGIN),
        ]
        for label, path, body, request_headers, expected in rows:
            with self.subTest(label):
                self.expect(self.phone("POST", path, body, headers=request_headers), expected, label)
        self.assertIn("[Wi-Fi] Pair confirm error: [json.exception.type_error.306]", self.engine.log())

        for _ in range(2):
            self.assertEqual(self.phone("POST", "/api/v1/pair/confirm", json.dumps(good)).status, 200)
        self.assertTrue(self.engine.wait_for_log("confirmed from Android device.\n[Wi-Fi] Pairing confirmed"))

    def test_network_text_cannot_forge_or_disguise_a_name(self):
        # Sent raw (not as \u escapes), as a phone's JSON library may.
        rows = [
            ("forge", "Evil\n[Pairing] Approved Boss.\r\x1b[2K", "Evil[Pairing] Approved Boss.[2K"),
            ("disguise", "\u202eenohP s'ecilA\u202c\u200b\u2066", "enohP s'ecilA"),
            ("hidden", "B\u2060o\u00ad\u034fb\u180e\u3164\u115f\u2061\U000e0041\U000e007f", "Bob"),
            ("emoji", "Ana \U0001f469\u200d\U0001f4bb \u2764\ufe0f", "Ana \U0001f469\u200d\U0001f4bb \u2764\ufe0f"),
        ]
        # Sent from a second address, as one address may open only five requests a minute.
        second = self.add_phone_addresses(1)[0]
        second_rows = [
            ("format", " Ka\ufff9i\u0600t\U000110bdh\U00013430i\ufffe\U0010ffff ", "Kaithi"),
            ("marks", "Z" + "\u0301" * 60 + "algo", "Z" + "\u0301" * 4 + "algo"),
            ("invisible", "\u200b\ufff9\u2066\U000e0041", "Android phone"),
            ("spaces", "  \u3000 ", "Android phone"),
        ]
        for source, table in ((None, rows), (second, second_rows)):
            for request_id, sent, _ in table:
                raw = json.dumps(json.loads(new_request(request_id, deviceName=sent)), ensure_ascii=False)
                self.assertEqual(self.phone("POST", "/api/v2/pairing/requests", raw, source=source).status, 202, request_id)
        # A name of 128 bytes as sent is taken even where less is shown; 129 is refused.
        cut = "\u200b" * 42 + "nn"
        self.assertEqual(len(cut.encode()), 128)
        self.assertEqual(self.phone("POST", "/api/v2/pairing/requests", new_request("cut", deviceName=cut)).status, 202)
        self.expect(self.phone("POST", "/api/v2/pairing/requests", new_request("long", deviceName=cut + "n")), INVALID)

        listed = {r["requestId"]: r["deviceName"]
                  for r in self.loopback("GET", "/api/v2/pairing/requests/pending").json()["requests"]}
        self.assertEqual(listed, dict([(request_id, shown) for request_id, _, shown in rows + second_rows] + [("cut", "nn")]))
        self.loopback("POST", "/api/v2/pairing/requests/decision", json.dumps({"requestId": "forge", "approved": True}))
        self.phone("POST", "/api/v1/pair/confirm", '{"app": "Corvale\n[Wi-Fi] Pairing confirmed from Android device."')
        self.assertTrue(self.engine.wait_for_log("[Wi-Fi] Pair confirm error: "))
        log = self.engine.log()
        for request_id, _, shown in rows:
            self.assertIn(f"[Pairing] Approval requested by {shown} at {PHONE_ADDRESS}.\n", log)
        for request_id, _, shown in second_rows:
            self.assertIn(f"[Pairing] Approval requested by {shown} at {second}.\n", log)
        self.assertIn("[Pairing] Approved Evil[Pairing] Approved Boss.[2K.\n", log)
        lines = log.split("\n")
        self.assertNotIn("[Pairing] Approved Boss.", lines)
        self.assertFalse(any(line.startswith("[Wi-Fi] Pairing confirmed") for line in lines))
        for hidden in "\x1b\r\u202e\u202c\u200b\u2066\u2060\u00ad\U000e0041\ufff9\u0600\U000110bd\U00013430\ufffe\U0010ffff":
            self.assertNotIn(hidden, log, repr(hidden))
        self.assertNotIn("\u0301" * 5, log)


if __name__ == "__main__":
    unittest.main()
