"""The engine's HTTPS client against a service of ours on loopback: certificate checks,
time limits, the reply cap and redirects."""
import json
import os
import subprocess
import tempfile
import unittest

from remote_helpers import RoomsService
from rooms_service import make_certificates

PROBE = os.environ.get("CORVALE_HTTPS_PROBE", "")


class HttpsClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = RoomsService(None, None, "127.0.0.1", port=0)
        cls.base = cls.service.base_url

    @classmethod
    def tearDownClass(cls):
        cls.service.close()

    def probe(self, url, *options, ca=None, env=None):
        args = [PROBE, url, *options]
        if ca is not False:
            args += ["--ca", ca or self.service.ca_file]
        run_env = dict(os.environ)
        run_env.pop("CORVALE_CA_FILE", None)
        run_env.update(env or {})
        done = subprocess.run(args, capture_output=True, text=True, timeout=30, env=run_env)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_post_json_sends_explicit_headers_and_reads_the_reply(self):
        self.service.script("echo", {"json": {"ok": True, "value": 7}})
        before = len(self.service.calls)
        reply = self.probe(self.base + "echo", "--post", '{"a":1}')
        self.assertEqual((reply["failure"], reply["status"], reply["body"]), ("none", 200, {"ok": True, "value": 7}))
        call = self.service.calls[before]
        self.assertEqual(call["method"], "POST")
        self.assertEqual(call["body"], {"a": 1})
        self.assertEqual(call["headers"]["Content-Type"], "application/json")
        self.assertEqual(call["headers"]["Accept"], "application/json")
        self.assertNotIn("Expect", call["headers"])

    def test_get_and_status_codes_come_back_as_received(self):
        for status in (200, 404, 429, 500):
            with self.subTest(status=status):
                self.service.script("status", {"status": status, "json": {"ok": status == 200}})
                reply = self.probe(self.base + "status")
                self.assertEqual((reply["failure"], reply["status"]), ("none", status))

    def test_certificate_checks_cannot_be_passed(self):
        misnamed = RoomsService(None, None, "127.0.0.2", port=0, certificate_address="127.0.0.1")
        self.addCleanup(misnamed.close)
        with tempfile.TemporaryDirectory() as folder:
            other_ca, _, _ = make_certificates(folder, "127.0.0.1")
            cases = {
                "unknown CA": (self.base + "x", other_ca, {}),
                "wrong host name": (misnamed.base_url + "x", misnamed.ca_file, {}),
                "system store only": (self.base + "x", False, {}),
                "missing CA file": (self.base + "x", os.path.join(folder, "absent.pem"), {}),
            }
            for name, (url, ca, env) in cases.items():
                with self.subTest(name):
                    before = len(self.service.calls) + len(misnamed.calls)
                    reply = self.probe(url, ca=ca, env=env)
                    self.assertEqual(reply["failure"], "tls", reply)
                    self.assertTrue(reply["error"].startswith("HTTPS "), reply)
                    self.assertEqual(len(self.service.calls) + len(misnamed.calls), before,
                                     "no request may reach the service")

    def test_ca_file_from_the_environment(self):
        reply = self.probe(self.base + "rooms/poll", ca=False, env={"CORVALE_CA_FILE": self.service.ca_file})
        self.assertEqual((reply["failure"], reply["status"]), ("none", 410))

    def test_reply_cap_is_enforced_while_reading(self):
        self.service.script("big", {"bytes": 70000}, {"bytes": 65536})
        self.assertEqual(self.probe(self.base + "big")["failure"], "tooLarge")
        reply = self.probe(self.base + "big")
        self.assertEqual((reply["failure"], reply["status"]), ("none", 200))

    def test_hang_and_trickle_end_within_the_total_limit(self):
        for name, reply in (("hang", {"hang": 20}), ("trickle", {"trickle": 20})):
            with self.subTest(name):
                self.service.script("slow", reply)
                result = self.probe(self.base + "slow", "--total-ms", "1500")
                self.assertEqual(result["failure"], "timeout", result)
                self.assertLess(result["elapsedMs"], 4000)

    def test_redirects_are_off_unless_allowed_and_only_to_https(self):
        target = self.base + "target"
        self.service.script("target", {"json": {"ok": True}, "repeat": True})
        self.service.script("moved", {"redirect": target})
        self.assertEqual(self.probe(self.base + "moved")["status"], 302)
        self.service.script("moved", {"redirect": target})
        reply = self.probe(self.base + "moved", "--redirects", "2")
        self.assertEqual((reply["failure"], reply["status"], reply["body"]), ("none", 200, {"ok": True}))
        self.service.script("moved", {"redirect": self.base + "moved", "repeat": True})
        self.assertEqual(self.probe(self.base + "moved", "--redirects", "2")["failure"], "redirect")
        self.service.command("clear")
        self.service.script("moved", {"redirect": target.replace("https://", "http://")})
        self.assertEqual(self.probe(self.base + "moved", "--redirects", "2")["failure"], "redirect")

    def test_only_https_urls_are_dialled(self):
        for url in ("http://127.0.0.1:9/", "ftp://127.0.0.1/", "https://", "127.0.0.1"):
            with self.subTest(url):
                self.assertEqual(self.probe(url)["failure"], "invalidUrl")

    def test_connection_refused_is_a_clear_failure(self):
        reply = self.probe("https://127.0.0.1:9/v1/rooms")
        self.assertEqual(reply["failure"], "connect")
        self.assertIn("HTTPS connection failed", reply["error"])


if __name__ == "__main__":
    unittest.main()
