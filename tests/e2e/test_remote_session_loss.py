"""A phone that vanishes without closing is noticed by the ICE keepalive checks (real time)."""
import time
import unittest

from test_remote_session import LOST, RemoteCase


class VanishingPhoneTest(RemoteCase):
    def test_a_killed_phone_makes_the_session_unavailable(self):
        self.connect(approve=False)
        self.assertEqual(self.status()["state"], "connecting")
        started = time.monotonic()
        self.phone.proc.process.kill()
        self.phone.proc.process.wait()
        status = self.driver.call("wait_state", state="unavailable", timeoutMs=90000, timeout=120)
        self.assertEqual((status["state"], status["error"]), ("unavailable", LOST))
        self.assertLess(time.monotonic() - started, 90)


if __name__ == "__main__":
    unittest.main()
