"""The plug-in's update check against an HTTPS feed of the test's own (generated
certificate, every request counted): what the feed may announce, redirects and limits,
one request for two editors, the banner and the dialog."""
import json
import os
import subprocess
import time
import unittest

from harness import TestNetwork, offline_environment
from remote_helpers import RoomsService
from test_plugin_editor import Display

PLUGIN_TESTS = os.environ.get("CORVALE_PLUGIN_TESTS", "")
SNAPSHOTS = os.environ.get("CORVALE_SNAPSHOT_DIR", "")
FEED = "downloads/latest.json"
INTERN_ATOMS = r"""
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
d = x.XOpenDisplay(sys.argv[1].encode())
assert d, "no display"
for name in ("WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE",
             "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"):
    x.XInternAtom(d, name.encode(), 0)
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XSync(d, 0)
"""
EMPTY = {"latestVersion": "", "downloadUrl": "", "notesUrl": "", "pageUrl": ""}


class UpdateCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = TestNetwork()
        try:
            cls.feed = RoomsService(cls.net, "desktop", "127.0.0.1", port=0)
        except Exception:
            cls.net.close()
            raise
        cls.base = cls.feed.base_url

    @classmethod
    def tearDownClass(cls):
        cls.feed.close()
        cls.net.close()

    def setUp(self):
        self.feed.command("clear")

    def requests(self, endpoint=FEED):
        return sum(1 for call in list(self.feed.calls) if call["endpoint"] == endpoint)

    def run_plugin_tests(self, test_filter, expected, base=None, display=None, timeout=60):
        env = offline_environment(CORVALE_UPDATE_URL=base or self.base, CORVALE_CA_FILE=self.feed.ca_file,
                                  CORVALE_EXPECTED_UPDATE=json.dumps(expected),
                                  CORVALE_EXPECTED_NOTES=expected.get("notesUrl", ""))
        env.pop("DISPLAY", None)
        if display:
            env["DISPLAY"] = display
        if SNAPSHOTS:
            env["CORVALE_SNAPSHOT_DIR"] = SNAPSHOTS
        done = subprocess.run(self.net.exec_prefix("desktop") + [PLUGIN_TESTS, f"--gtest_filter={test_filter}"],
                              env=env, capture_output=True, text=True, timeout=timeout)
        self.assertEqual(done.returncode, 0, done.stdout[-4000:] + done.stderr[-2000:])
        self.assertIn("[  PASSED  ] 1 test", done.stdout)
        self.assertNotIn("SKIPPED", done.stdout)

    def fetch(self, replies, expected, base=None):
        self.feed.command("clear")
        for endpoint, reply in replies:
            self.feed.script(endpoint, reply)
        self.run_plugin_tests("UpdateCheckOverHttps.FetchGivesWhatTheFeedAllows", expected, base)

    def test_feed_cases(self):
        on = lambda path: self.base + path
        newer = {"version": "1.4.0", "windows": on("d/win.zip"), "page": on("download"), "notes": on("notes")}
        everything = {"latestVersion": "1.4.0", "downloadUrl": on("d/win.zip"), "notesUrl": on("notes"),
                      "pageUrl": on("download")}
        cases = [
            ("newer", [(FEED, {"json": newer})], everything, 1),
            ("same", [(FEED, {"json": dict(newer, version="1.3.0")})], EMPTY, 1),
            ("older", [(FEED, {"json": dict(newer, version="1.2.7")})], EMPTY, 1),
            ("malformed", [(FEED, {"raw": '{"version": "1.4.0", "windows": '})], EMPTY, 1),
            ("nested too deep", [(FEED, {"raw": '{"version":"1.4.0","x":' + "[" * 40 + "]" * 40 + "}"})], EMPTY, 1),
            ("shipped site named under an override",
             [(FEED, {"json": dict(newer, windows="https://corvale.app/d/win.zip", notes="https://corvale.app/n")})],
             dict(everything, downloadUrl=on("download"), notesUrl=""), 1),
            ("foreign addresses", [(FEED, {"json": dict(newer, windows="https://evil.example/w.zip",
                                                         page="https://evil.example/p", notes="http://evil.example/n")})],
             dict(EMPTY, latestVersion="1.4.0"), 1),
            ("two redirects", [(FEED, {"redirect": on("downloads/a.json")}),
                               ("downloads/a.json", {"redirect": on("downloads/b.json")}),
                               ("downloads/b.json", {"json": newer})], everything, 1),
            ("three redirects", [(FEED, {"redirect": on("downloads/a.json")}),
                                 ("downloads/a.json", {"redirect": on("downloads/b.json")}),
                                 ("downloads/b.json", {"redirect": on("downloads/c.json")}),
                                 ("downloads/c.json", {"json": newer})], EMPTY, 1),
            ("redirect to http", [(FEED, {"redirect": on("x").replace("https://", "http://")})], EMPTY, 1),
            ("reply over 64 KiB", [(FEED, {"bytes": 70000})], EMPTY, 1),
        ]
        for name, replies, expected, feed_requests in cases:
            with self.subTest(case=name):
                before = self.requests()
                self.fetch(replies, expected)
                self.assertEqual(self.requests() - before, feed_requests)

    def test_unusable_base_asks_nothing(self):
        before = len(self.feed.calls)
        for base in (self.base.replace("https://", "http://"), self.base.rstrip("/")):
            with self.subTest(base=base):
                self.fetch([(FEED, {"json": {"version": "9.0.0"}})], EMPTY, base=base)
        self.assertEqual(len(self.feed.calls), before)

    def test_hanging_feed_is_given_up_within_the_limit(self):
        # Given up at the check's own 5 s limit, long before the feed would answer.
        self.feed.script(FEED, {"hang": 30})
        started = time.monotonic()
        self.fetch([(FEED, {"hang": 30})], EMPTY)
        self.assertLess(time.monotonic() - started, 20)

    def test_two_editors_one_request_banner_and_dialog(self):
        display = Display(self.net)
        self.addCleanup(display.close)
        # Without a window manager Xvfb lacks the atoms JUCE only looks up (WM_PROTOCOLS and
        # the like), and the dialog's window would be refused; a window manager makes them.
        subprocess.run(self.net.exec_prefix("desktop") + ["/usr/bin/python3", "-c", INTERN_ATOMS, display.name],
                       check=True)
        on = lambda path: self.base + path
        self.feed.script(FEED, {"json": {"version": "1.4.0", "windows": on("d/win.zip"), "page": on("download"),
                                         "notes": on("notes/1.4.0")}})
        before = self.requests()
        self.run_plugin_tests("UpdateEditors.OneCheckForTwoEditorsWithBannerAndDialog",
                              {"notesUrl": on("notes/1.4.0")}, display=display.name)
        self.assertEqual(self.requests() - before, 1)

    def test_editor_closed_during_a_hanging_check(self):
        self.feed.script(FEED, {"hang": 12})
        before = self.requests()
        self.run_plugin_tests("UpdateEditors.ClosingDuringAHangingCheckNeitherBlocksNorCrashes", EMPTY)
        self.assertEqual(self.requests() - before, 1)


if __name__ == "__main__":
    unittest.main()
