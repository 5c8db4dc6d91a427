"""Remote sessions from the internet: the engine's remote routes, its signalling client against
a rooms service of ours (HTTPS with the test's own CA, in the public namespace) and aiortc as the
singer's phone there too, with a STUN responder beside them."""
import json
import time
import unittest

from harness import LeaseKeeper, curl, PUBLIC_ADDRESS
from remote_helpers import Phone, answer_for, start_internet_engine

UNAVAILABLE = "Signaling service unavailable. Check internet access and retry."
TOO_MANY = "Too many connection attempts. Wait a minute and retry."
GONE = "The singer request expired or was canceled. Generate a new code."
FAILED = "Signaling request failed. Generate a new code and retry."
INVALID_CODE = "Invalid code from signaling service."
INVALID_RESPONSE = "Invalid signaling response."
CHANGED = "Singer approval changed. Generate a new code."
EXPIRED = "Connection code expired. Generate a new code."
ENDED = "Remote session ended. Generate a new code to reconnect."
CONFIG = "Signaling configuration is invalid."
REFUSED = '{"ok":false,"error":"Invalid, expired or unavailable remote session. Generate a new code."}'
NO_PLUGIN = '{"ok":false,"error":"Active local plugin required"}'


class SignalingCase(unittest.TestCase):
    signaling_url = None

    def setUp(self):
        self.net, self.rooms, self.stun, self.engine = start_internet_engine(self, self.signaling_url)
        self.lease = LeaseKeeper(self.net)
        self.lease.start()
        self.addCleanup(self.lease.stop)

    def phone_answers(self, request, **answer_fields):
        """The singer's phone on the internet answers the invitation through the rooms service
        and opens its control channel; gives the phone and its answer."""
        phone = Phone(self.net, "public")
        self.addCleanup(phone.close)
        answer = phone.answer(request["invitation"]["sdp"])
        self.assertEqual(answer["event"], "answer", answer)
        self.rooms.command("answer", answer=answer_for(request["invitation"], answer["sdp"], **answer_fields))
        phone.wait(lambda e: e.get("event") == "open" and e["channel"] == "control", timeout=30)
        return phone, answer

    def route(self, method, action, body=None, where="desktop"):
        path = "/api/v1/remote/" + action
        return curl(self.net, where, method, path, body=body if body is not None else ("{}" if method == "POST" else None))

    def status(self):
        reply = self.route("GET", "status")
        self.assertEqual(reply.status, 200, reply)
        return reply.json()

    def wait_status(self, match, timeout=20):
        deadline = time.monotonic() + timeout
        status = None
        while time.monotonic() < deadline:
            status = self.status()
            if match(status):
                return status
            time.sleep(0.1)
        raise AssertionError(f"status not reached; last: {status}")

    def wait_state(self, state, timeout=20):
        return self.wait_status(lambda s: s["state"] == state, timeout)

    def create(self):
        reply = self.route("POST", "create")
        self.assertEqual((reply.status, reply.body), (200, '{"ok":true,"state":"starting"}'))

    def fails_with(self, text, timeout=20):
        status = self.wait_state("unavailable", timeout)
        self.assertEqual(status["error"], text, status)
        self.assertEqual((status["code"], status["requests"], status["expiresAtMs"]), ("", [], 0))
        return status


class ProducerRoadTest(SignalingCase):
    def test_code_request_approval_connection_and_report(self):
        self.assertIn(self.status(), ({"ok": True, "state": "idle"},  # before the worker's first pass
                                      {"code": "", "error": "", "expiresAtMs": 0, "ok": True, "requests": [], "state": "idle"}))
        self.create()
        waiting = self.wait_state("waiting")
        self.assertRegex(waiting["code"], r"^[0-9]{6}$")
        self.assertEqual((waiting["requests"], waiting["error"]), ([], ""))
        self.assertGreater(waiting["expiresAtMs"], time.time() * 1000)
        self.assertNotIn("invitation", waiting)
        rooms_call = self.rooms.wait_call("rooms")
        key = rooms_call["body"]["producerKey"]
        self.assertRegex(key, r"^[0-9a-f]{64}$")
        invitation = rooms_call["body"]["invitation"]
        self.assertEqual((invitation["app"], invitation["type"], invitation["sessionId"]),
                         ("CorvaleRemote", "offer", waiting["sessionId"]))
        self.assertEqual((rooms_call["headers"]["Content-Type"], rooms_call["headers"]["Accept"]),
                         ("application/json", "application/json"))

        request = self.rooms.command("join", name="Ana")
        approval = self.wait_state("approval")
        self.assertEqual(approval["requests"], [{k: request[k] for k in ("requestId", "name", "expiresAtMs")}])
        poll = self.rooms.wait_call("rooms/poll")
        self.assertEqual(poll["body"], {"roomId": self.rooms.command("state")["rooms"][0]["roomId"], "producerKey": key})

        reply = self.route("POST", "decision", json.dumps({"requestId": request["requestId"], "approved": True}))
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.json()["state"], "approval")  # the state at queueing time
        connecting = self.wait_state("connecting")
        self.assertEqual(connecting["requests"], [])
        decision = self.rooms.wait_call("rooms/decision")
        self.assertEqual((decision["body"]["requestId"], decision["body"]["approved"]), (request["requestId"], True))

        phone, answer = self.phone_answers(request, name="Ana")
        phone.control({"type": "hello", "name": "Ana"})
        phone.wait_message("approved", timeout=20)

        connected = self.wait_state("connected")
        self.assertEqual((connected["approved"], connected["phoneName"], connected["code"]), (True, "Ana", ""))
        self.rooms.wait_call("rooms/connected")
        polls = len([c for c in self.rooms.calls if c["endpoint"] == "rooms/poll"])
        time.sleep(4.5)
        self.assertEqual(len([c for c in self.rooms.calls if c["endpoint"] == "rooms/poll"]), polls,
                         "no poll after the connection was reported")
        self.assertEqual(len([c for c in self.rooms.calls if c["endpoint"] == "rooms/connected"]), 1)
        self.assertEqual(self.rooms.command("state")["rooms"][0]["answer"]["sdp"], answer["sdp"])

        reply = self.route("POST", "end")
        self.assertEqual((reply.status, reply.body), (200, '{"ok":true,"state":"stopping"}'))
        self.assertEqual(self.wait_state("idle")["error"], "")
        phone.wait_message("ended")
        self.assertNotIn("rooms/end", self.rooms.endpoints(), "the room was reported connected")
        log = self.engine.log()
        for secret in (key, answer["sdp"].split("a=ice-pwd:")[1].split("\r\n")[0]):
            self.assertNotIn(secret, log)

    def test_failed_connected_report_is_retried_every_two_seconds(self):
        self.rooms.script("rooms/connected", {"status": 500}, {"json": {"ok": False}})
        self.create()
        self.wait_state("waiting")
        request = self.rooms.command("join", name="Bo")
        self.wait_state("approval")
        self.route("POST", "decision", json.dumps({"requestId": request["requestId"], "approved": True}))
        phone, _ = self.phone_answers(request)
        phone.control({"type": "hello"})
        self.wait_state("connected")
        self.rooms.wait_call("rooms/connected", 3, timeout=15)
        times = [c["at"] for c in self.rooms.calls if c["endpoint"] == "rooms/connected"]
        for earlier, later in zip(times, times[1:]):
            self.assertGreater(later - earlier, 1.8)
            self.assertLess(later - earlier, 3.5)
        time.sleep(2.5)
        self.assertEqual(len([c for c in self.rooms.calls if c["endpoint"] == "rooms/connected"]), 3)
        self.assertEqual(self.status()["state"], "connected")

    def test_a_new_code_ends_the_old_room(self):
        self.create()
        self.wait_state("waiting")
        self.create()
        self.wait_status(lambda s: s["state"] == "waiting" and self.rooms.endpoints().count("rooms") == 2)
        rooms = [c for c in self.rooms.calls if c["endpoint"] == "rooms"]
        keys = [c["body"]["producerKey"] for c in rooms]
        self.assertNotEqual(keys[0], keys[1])
        self.assertNotEqual(rooms[0]["body"]["invitation"]["sessionId"], rooms[1]["body"]["invitation"]["sessionId"])
        end = self.rooms.wait_call("rooms/end")
        self.assertEqual(end["body"]["producerKey"], keys[0])
        self.assertLess(end["at"], rooms[1]["at"])


class RemoteRoutesTest(SignalingCase):
    def test_access_rules_and_fixed_bodies(self):
        rows = [
            ("desktop", "GET", "status", None, 200, None),
            ("phone", "GET", "status", None, 403, NO_PLUGIN),
            ("phone", "POST", "create", "{}", 403, NO_PLUGIN),
            ("phone", "POST", "end", "{}", 403, NO_PLUGIN),
            ("desktop", "POST", "decision", "not json", 400, REFUSED),
            ("desktop", "POST", "decision", '{"requestId":"' + "a" * 32 + '","approved":"true"}', 400, REFUSED),
            ("desktop", "POST", "decision", '{"requestId":"' + "A" * 32 + '","approved":true}', 400, REFUSED),
            ("desktop", "POST", "decision", '{"requestId":"' + "a" * 31 + '","approved":true}', 400, REFUSED),
            ("desktop", "POST", "decision", '{"requestId":"' + "a" * 33 + '","approved":true}', 400, REFUSED),
            ("desktop", "POST", "decision", '{"approved":true}', 400, REFUSED),
            ("desktop", "POST", "decision", '{"requestId":7,"approved":true}', 400, REFUSED),
            ("desktop", "POST", "decision", '{"requestId":"' + "a" * 32 + '","approved":true}', 200, None),
            ("desktop", "POST", "status", "{}", 404, None),
            ("desktop", "GET", "create", None, 404, None),
            ("desktop", "POST", "other", "{}", 404, None),
        ]
        for where, method, action, body, status, expected in rows:
            with self.subTest(f"{where} {method} {action} {body}"):
                reply = self.route(method, action, body, where=where)
                self.assertEqual(reply.status, status, reply)
                if expected is not None:
                    self.assertEqual((reply.body, reply.content_type), (expected, "application/json"))

    def test_without_a_lease_loopback_is_refused_too(self):
        self.lease.stop()
        curl(self.net, "desktop", "POST", "/api/v1/engine-clients/unregister", body='{"clientId":"test-plugin"}')
        for method, action in (("GET", "status"), ("POST", "create"), ("POST", "decision"), ("POST", "end")):
            reply = self.route(method, action)
            self.assertEqual((reply.status, reply.body), (403, NO_PLUGIN), action)

    def test_a_fifth_queued_decision_is_busy(self):
        # The worker is held by a hanging service, so decisions queue up behind it.
        self.create()
        self.wait_state("waiting")
        self.rooms.script("rooms/decision", {"hang": 6, "repeat": True})
        request = self.rooms.command("join", name="Ana")
        self.wait_state("approval")
        body = json.dumps({"requestId": request["requestId"], "approved": False})
        first = self.route("POST", "decision", body)
        self.assertEqual(first.status, 200)
        self.rooms.wait_call("rooms/decision")
        replies = [self.route("POST", "decision", body).status for _ in range(5)]
        self.assertEqual(replies, [200, 200, 200, 200, 400])


class InvalidConfigurationTest(SignalingCase):
    signaling_url = f"http://{PUBLIC_ADDRESS}:8443/v1/"

    def test_a_plain_http_service_is_refused(self):
        self.create()
        self.fails_with(CONFIG)
        self.assertEqual(self.rooms.calls, [])


class StopTest(SignalingCase):
    def test_stop_during_a_hung_call_is_bounded(self):
        self.create()
        self.wait_state("waiting")
        self.rooms.script("rooms/poll", {"hang": 60, "repeat": True})
        self.rooms.script("rooms/end", {"hang": 60, "repeat": True})
        self.rooms.wait_call("rooms/poll", 2)
        started = time.monotonic()
        self.engine.signal()
        # The hung call is cut short, so the room's end fits in the engine's bounded stop and
        # the stop stays the orderly one.
        self.assertEqual(self.engine.wait_exit(20), 0, self.engine.log())
        self.assertLess(time.monotonic() - started, 9.0)
        self.assertIn("rooms/end", self.rooms.endpoints())
        self.assertNotIn("did not stop within", self.engine.log())


if __name__ == "__main__":
    unittest.main()
