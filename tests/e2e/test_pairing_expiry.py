"""The pairing time rules on the real clock: a pending request lives 120 s, a decided one
30 s after its decision, and one address opens at most five requests in 60 s."""
import json
import time
import unittest

from harness import EngineTestCase, curl

SECRET = "0123456789abcdef" * 4
EXPIRED = (410, '{"error":"Pairing request expired","ok":false,"state":"expired"}')
NOT_PENDING = (410, '{"error":"Pairing request is no longer pending","ok":false}')
TOO_MANY = (429, '{"error":"Too many pairing requests. Try again shortly.","ok":false}')


class PairingExpiry(EngineTestCase):
    # Console mode: no plug-in lease is needed to keep the engine up for two minutes.
    engine_args = ("--cli", "--disable-bluetooth")

    def create(self, request_id, secret=SECRET):
        body = {"requestId": request_id, "requestSecret": secret, "androidDeviceId": "android-" + request_id}
        return curl(self.net, "phone", "POST", "/api/v2/pairing/requests", body=json.dumps(body))

    def status(self, request_id):
        return curl(self.net, "phone", "POST", "/api/v2/pairing/requests/status",
                    body=json.dumps({"requestId": request_id, "requestSecret": SECRET}))

    def decide(self, request_id, approved):
        return curl(self.net, "desktop", "POST", "/api/v2/pairing/requests/decision",
                    body=json.dumps({"requestId": request_id, "approved": approved}))

    def expect(self, reply, expected, label):
        self.assertEqual((reply.status, reply.body), expected, label)

    @staticmethod
    def sleep_until(moment):
        time.sleep(max(0.0, moment - time.monotonic()))

    def test_time_rules(self):
        # Engine times lie between the moment before a request and the moment after its reply.
        first_sent = time.monotonic()
        for request_id in ("late", "quick", "third", "fourth", "fifth"):
            self.assertEqual(self.create(request_id).status, 202, request_id)
        last_created = time.monotonic()
        self.expect(self.create("sixth"), TOO_MANY, "sixth at once")

        decide_sent = time.monotonic()
        self.assertEqual(self.decide("quick", True).status, 200)
        decided = time.monotonic()

        self.sleep_until(decide_sent + 28)
        approved = self.status("quick")
        self.assertEqual(approved.status, 200, "approved request 28 s after the decision")
        self.assertEqual(approved.json()["pairingToken"], self.engine.identity()["pairingToken"])
        self.sleep_until(decided + 31)
        self.expect(self.status("quick"), EXPIRED, "approved request 31 s after the decision")

        self.sleep_until(first_sent + 58)
        self.expect(self.create("sixth"), TOO_MANY, "sixth while the oldest is younger than 60 s")
        self.sleep_until(last_created + 61)
        self.assertEqual(self.create("sixth").status, 202, "sixth once all five are 60 s old")

        self.sleep_until(first_sent + 118)
        pending = self.status("late")
        self.assertEqual(pending.status, 202, "pending request at 118 s")
        self.assertLessEqual(pending.json()["expiresInSeconds"], 2)
        self.sleep_until(last_created + 121)
        self.expect(self.status("late"), EXPIRED, "pending request at 121 s")
        listed = [r["requestId"] for r in
                  curl(self.net, "desktop", "GET", "/api/v2/pairing/requests/pending").json()["requests"]]
        self.assertEqual(listed, ["sixth"])
        self.expect(self.decide("late", True), NOT_PENDING, "decision on an expired request")
        # A removed request frees its id, whatever the secret.
        self.assertEqual(self.create("late", "f" * 64).status, 202)


if __name__ == "__main__":
    unittest.main()
