"""Lease expiry and idle shutdown against the real clock (slow)."""
import json
import time
import unittest

from harness import Engine, TestNetwork, curl, last_server_line

SLACK = 2.5


class IdleShutdown(unittest.TestCase):
    def setUp(self):
        self.net = TestNetwork()
        self.addCleanup(self.net.close)

    def start(self):
        engine = Engine(self.net)
        self.addCleanup(engine.close)
        engine.wait_ready()
        return engine

    def lease(self, action, client_id):
        reply = curl(self.net, "desktop", "POST", f"/api/v1/engine-clients/{action}",
                     body=json.dumps({"clientId": client_id}))
        self.assertEqual(reply.status, 200, reply)
        return reply.json()

    def assert_quits_at(self, engine, since, expected):
        code = engine.wait_exit(expected + SLACK + 5)
        elapsed = time.monotonic() - since
        self.assertIsNotNone(code, "engine never quit")
        self.assertEqual(code, 0)
        self.assertGreater(elapsed, expected - SLACK, engine.log())
        self.assertLess(elapsed, expected + SLACK, engine.log())
        log = engine.log()
        self.assertIn("No active Corvale plugin clients; requesting helper shutdown.", log)
        self.assertEqual(last_server_line(log), "Corvale Server Stopped.", log)

    def test_no_lease_ever_quits_about_25s_after_start(self):
        engine = self.start()
        self.assert_quits_at(engine, engine.started_at, 25)

    def test_quits_about_10s_after_last_unregister(self):
        engine = self.start()
        self.lease("register", "a")
        self.lease("register", "b")
        time.sleep(1)
        self.assertEqual(self.lease("unregister", "a")["clientCount"], 1)
        time.sleep(2)
        self.assertEqual(self.lease("unregister", "b")["clientCount"], 0)
        self.assert_quits_at(engine, time.monotonic(), 10)

    def test_lease_expires_after_8s_and_engine_quits_about_18s_after_last_heartbeat(self):
        engine = self.start()
        auth = engine.pairing_headers()
        self.lease("heartbeat", "crashed-daw")
        last_heartbeat = time.monotonic()

        # Still live at about 7 s: the phone passes the plug-in gate (the route itself is not served yet).
        time.sleep(7 - (time.monotonic() - last_heartbeat))
        self.assertNotEqual(curl(self.net, "phone", "POST", "/api/v1/takes", headers=auth).status, 409)
        # Gone after 8 s plus the monitor's pass.
        time.sleep(max(0.0, 9 - (time.monotonic() - last_heartbeat)))
        self.assertEqual(curl(self.net, "phone", "POST", "/api/v1/takes", headers=auth).status, 409)
        self.assertEqual(curl(self.net, "phone", "GET", "/api/v1/status").json()["engineClientCount"], 0)
        self.assert_quits_at(engine, last_heartbeat, 18)

    def test_console_mode_logs_idle_once_and_keeps_running(self):
        engine = Engine(self.net, ("--cli",))
        self.addCleanup(engine.close)
        self.assertTrue(engine.wait_for_log("No active Corvale plugin clients; requesting helper shutdown.", 30))
        time.sleep(2)
        self.assertIsNone(engine.process.poll())
        self.assertEqual(engine.log().count("No active Corvale plugin clients"), 1)
        self.assertEqual(curl(self.net, "desktop", "GET", "/api/v1/status").status, 200)

        # The monitor still prunes: a lease left unrenewed stops counting after 8 s.
        auth = engine.pairing_headers()
        self.lease("register", "console-daw")
        registered = time.monotonic()
        self.assertEqual(curl(self.net, "phone", "POST", "/api/v1/session/validate", headers=auth).status, 200)
        time.sleep(max(0.0, 11 - (time.monotonic() - registered)))
        validated = curl(self.net, "phone", "POST", "/api/v1/session/validate", headers=auth)
        self.assertEqual((validated.status, validated.json()["pluginActive"]), (409, False), validated)
        self.assertIsNone(engine.process.poll())
        # The lease ended the first idle period; the next one is logged once more, ten seconds after it lapsed.
        deadline = time.monotonic() + 10 + SLACK
        while engine.log().count("No active Corvale plugin clients") < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(engine.log().count("No active Corvale plugin clients"), 2, engine.log())
        time.sleep(1.5)
        self.assertEqual(engine.log().count("No active Corvale plugin clients"), 2)


if __name__ == "__main__":
    unittest.main()
