"""Each reply the rooms service can give, to the engine's signalling client: a test module of
its own beside test_remote_signaling, whose service, phone and engine it uses, as these tables
alone take as long as all the rest."""
import json
import time
import unittest

from harness import PUBLIC_ADDRESS
from test_remote_signaling import (CHANGED, EXPIRED, FAILED, GONE, INVALID_CODE, INVALID_RESPONSE, TOO_MANY,
                                   UNAVAILABLE, SignalingCase)


class ServiceRepliesTest(SignalingCase):
    """Each reply the service can give, one engine for the whole table."""

    def test_rooms_replies(self):
        cases = [
            ({"status": 429}, TOO_MANY),
            ({"status": 410}, GONE),
            ({"status": 500}, UNAVAILABLE),
            ({"redirect": f"https://{PUBLIC_ADDRESS}:8443/v1/rooms"}, UNAVAILABLE),
            ({"bytes": 70000}, UNAVAILABLE),
            ({"json": {"ok": False}}, FAILED),
            ({"json": {"ok": "true", "code": "123456", "roomId": "r"}}, FAILED),
            ({"raw": "[1,2]"}, FAILED),
            ({"json": {"ok": True, "code": "12345", "roomId": "r", "expiresAtMs": 9 * 10**15}}, INVALID_CODE),
            ({"json": {"ok": True, "code": "12a456", "roomId": "r", "expiresAtMs": 9 * 10**15}}, INVALID_CODE),
            ({"json": {"ok": True, "code": 123456, "roomId": "r", "expiresAtMs": 9 * 10**15}}, None),
            ({"json": {"ok": True, "roomId": "r", "expiresAtMs": 9 * 10**15}}, None),
            # The reader's message would quote the service's bytes, here one that is not UTF-8.
            ({"raw": "{\"ok\":true,"}, UNAVAILABLE),
            ({"hex": b'{"ok":true,"code":"\xff'.hex()}, UNAVAILABLE),
            ({"raw": "<html>busy</html>"}, UNAVAILABLE),
            ({"json": {"ok": True, "code": "123456", "roomId": "r"}}, EXPIRED),
            ({"json": {"ok": True, "code": "123456", "roomId": "r", "expiresAtMs": "soon"}}, EXPIRED),
            ({"json": {"ok": True, "code": "123456", "roomId": "r", "expiresAtMs": int(time.time() * 1000) - 1}}, EXPIRED),
        ]
        for reply, text in cases:
            with self.subTest(reply=json.dumps(reply)[:60]):
                self.rooms.script("rooms", reply)
                if text == EXPIRED:  # the room "r" is scripted, so is its first poll
                    self.rooms.script("rooms/poll", {"json": {"ok": True}})
                self.create()
                status = self.wait_state("unavailable")
                if text is None:  # the JSON reader's own message on a missing or mistyped key
                    self.assertIn("json.exception", status["error"])
                else:
                    self.assertEqual(status["error"], text)
                self.assertEqual((status["code"], status["expiresAtMs"]), ("", 0))

    def test_hang_and_trickle_end_within_the_call_limit(self):
        for reply in ({"hang": 30}, {"trickle": 30}):
            with self.subTest(reply):
                calls = self.rooms.endpoints().count("rooms")
                self.rooms.script("rooms", reply)
                self.create()
                self.rooms.wait_call("rooms", calls + 1)
                started = time.monotonic()
                self.fails_with(UNAVAILABLE, timeout=15)
                self.assertLess(time.monotonic() - started, 7)
                # the status route answered at once throughout
                begun = time.monotonic()
                self.status()
                self.assertLess(time.monotonic() - begun, 1.0)

    def test_poll_replies(self):
        six = [{"requestId": "%032x" % i, "name": "S", "expiresAtMs": 0} for i in range(6)]
        cases = [
            ({"json": {"ok": True, "requests": six}}, INVALID_RESPONSE),
            ({"status": 410}, GONE),
            ({"json": {"ok": True, "requests": "none"}}, INVALID_RESPONSE),
            ({"raw": '{"ok":true,"requests":' + "[" * 32000 + "]" * 32000 + "}"}, UNAVAILABLE),
            ({"hex": (b'{"ok":true,"requests":[{"requestId":"' + b"a" * 32 + b'","name":"\xff"}]}').hex()}, UNAVAILABLE),
        ]
        for reply, text in cases:
            with self.subTest(reply=json.dumps(reply)[:60]):
                self.create()
                self.wait_state("waiting")
                self.rooms.script("rooms/poll", reply)
                self.fails_with(text)

    def test_status_passes_on_only_what_the_tab_reads_and_a_day_at_most(self):
        ids = ["%032x" % i for i in (1, 2, 3)]
        listed = [
            {"requestId": ids[0], "name": "\u202eAna\u2028\u200b\u200d\ufeff" + "x" * 60000,
             "deviceName": "\u202eEve\x1b]0;owned\x07", "expiresAtMs": 2**63 - 1},
            {"requestId": ids[1], "name": {"first": "Eve"}, "expiresAtMs": "soon"},
            {"requestId": ids[2], "name": "Bo", "expiresAtMs": 1e308},
        ]
        self.rooms.script("rooms", {"json": {"ok": True, "code": "123456", "roomId": "r", "expiresAtMs": 2**63 - 1}})
        self.rooms.script("rooms/poll", {"json": {"ok": True, "requests": listed}, "repeat": True})
        before = int(time.time() * 1000)
        self.create()
        status = self.wait_state("approval")
        after = int(time.time() * 1000) + 1
        day = 24 * 3600 * 1000
        for expiry in (status["expiresAtMs"], status["requests"][0].get("expiresAtMs"),
                       status["requests"][2].get("expiresAtMs")):
            self.assertTrue(before + day <= expiry <= after + day, (before, expiry, after))
        # The joiner follows a letter once the controls around it are gone, so it stays (as
        # emoji and scripts need); it counts among the 64 characters.
        self.assertEqual([{k: v for k, v in r.items() if k != "expiresAtMs"} for r in status["requests"]],
                         [{"requestId": ids[0], "name": "Ana\u200d" + "x" * 60}, {"requestId": ids[1]},
                          {"requestId": ids[2], "name": "Bo"}])
        self.assertNotIn("expiresAtMs", status["requests"][1])

    def test_changed_selection_and_ended_session(self):
        self.create()
        self.wait_state("waiting")
        request = self.rooms.command("join", name="Ana")
        self.wait_state("approval")
        self.route("POST", "decision", json.dumps({"requestId": request["requestId"], "approved": True}))
        self.wait_state("connecting")
        self.rooms.command("select", requestId="f" * 32)
        self.fails_with(CHANGED)
        ends = len([c for c in self.rooms.calls if c["endpoint"] == "rooms/end"])
        self.assertGreaterEqual(ends, 1)

    def test_rejection_keeps_the_room(self):
        self.create()
        self.wait_state("waiting")
        request = self.rooms.command("join", name="Ana")
        self.wait_state("approval")
        reply = self.route("POST", "decision", json.dumps({"requestId": request["requestId"], "approved": False}))
        self.assertEqual(reply.status, 200)
        self.assertEqual(self.wait_state("waiting")["requests"], [])
        self.assertEqual(self.rooms.wait_call("rooms/decision")["body"]["approved"], False)


if __name__ == "__main__":
    unittest.main()
