"""An engine that stops answering, or trickles a byte every 200 ms, never holds the host:
closing the editor, deleting the plug-in and unloading its module each end within half a
second, and the host exits. The fake engine stands on 8080 of the test's own namespace; no
session bus can be reached, so the desktop appearance watcher adds no wait of its own."""
import json
import sys
import time
import unittest

from harness import curl
from plugin_host import PluginHost, copy_bundle, kill_namespace_engines
from test_editor_engine import EditorRun, FakeEngineSetUp

STALLS = ("silent", "trickle")
BOUND = 0.5


def no_session_bus(runtime_dir):
    return {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/corvale-no-bus", "XDG_RUNTIME_DIR": runtime_dir}


class StalledEngineCase(FakeEngineSetUp, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.addCleanup(kill_namespace_engines, self.net)

    def set_mode(self, mode):
        reply = curl(self.net, "desktop", "POST", "/fake/mode", body=json.dumps({"path": "*", "mode": mode}))
        self.assertEqual(reply.status, 200, reply)

    def stats(self):
        return curl(self.net, "desktop", "GET", "/fake/stats").json()

    def wait_for(self, check, timeout, what):
        deadline = time.monotonic() + timeout
        while not check():
            self.assertLess(time.monotonic(), deadline, f"{what}: {self.stats()}")
            time.sleep(0.05)


class StalledEngineInTheEditorsProcess(StalledEngineCase):
    """Every tab on show, from the start and once connected, in the plug-in's test program."""

    def test_closing_deleting_and_unloading_never_wait(self):
        for stall in STALLS:
            with self.subTest(stall=stall):
                env = dict(no_session_bus(self.home), CORVALE_E2E_STALL=stall)
                editor = EditorRun(self.net, self.home, self.display.name,
                                   "EditorWithFakeEngine.ClosingDeletingAndUnloadingNeverWaitForAStalledEngine", env=env)
                self.addCleanup(editor.close)
                code = editor.finish(240)
                self.assertEqual(code, 0, editor.output[-6000:])
                self.assertIn("[  PASSED  ] 1 test", editor.output)
                print(editor.read(f"stall-{stall}.txt"), file=sys.stderr)


class StalledEngineInTheHost(StalledEngineCase):
    """The built plug-in in the VST3 test host: the editor closed, the instance deleted, the
    module unloaded or the process ended, with the engine stalled from the start (the
    supervisor's probe hangs) or once registered (the editor's polls, the heartbeat and the
    unregister hang)."""

    def timed(self, host, command):
        started = time.monotonic()
        reply = host.send(command)
        self.assertTrue(reply.get("ok"), reply)
        return time.monotonic() - started

    def test_the_host_is_never_held(self):
        # No engine in the bundle: a failed probe launches nothing in the namespace.
        bundle = copy_bundle(self.home, "")
        for stall in STALLS:
            for connected_first in (False, True):
                for ending in ("unloadmodule", "exit"):
                    name = f"{stall}, {'once connected' if connected_first else 'from the start'}, {ending}"
                    with self.subTest(name):
                        self.run_host(bundle, stall, connected_first, ending, name)

    def run_host(self, bundle, stall, connected_first, ending, name):
        self.set_mode("ok" if connected_first else stall)
        before = self.stats()
        registered = before.get("/api/v1/engine-clients/register", {}).get("count", 0)
        polls = before.get("/api/v1/status", {}).get("count", 0)
        hanging = "/api/v1/status" if connected_first else "/api/v1/pairing-payload"
        held = before.get(hanging, {}).get("held", 0)
        host = PluginHost(self.net, bundle=bundle, home=self.home, display=self.display.name, env=no_session_bus(self.home))
        self.addCleanup(host.close)
        self.assertTrue(host.send("load a")["ok"])
        self.assertTrue(host.send("editor a")["ok"])
        if connected_first:
            # Registered, then the editor's first status poll (after about a second).
            self.wait_for(lambda: self.stats().get("/api/v1/engine-clients/register", {}).get("count", 0) > registered
                          and self.stats()["/api/v1/status"]["count"] >= polls + 2, 10, name)
            self.set_mode(stall)
        # Counted by the fake engine when it starts to hold one: a poll cannot miss it, as it
        # can miss the second a held request stays open until the plug-in's read time-out.
        self.wait_for(lambda: self.stats().get(hanging, {}).get("held", 0) > held, 10, name)

        close = self.timed(host, "closeeditor a")
        delete = self.timed(host, "unload a")
        started = time.monotonic()
        if ending == "unloadmodule":
            reply = host.send("unloadmodule")
            self.assertTrue(reply["ok"], reply)
            unload = time.monotonic() - started
            host.send_last("quit")
        else:
            host.send_last("exit 0")
        code = host.exit_code(timeout=5)
        ended = time.monotonic() - started
        print(f"{name}: close {close * 1000:.0f} ms, delete {delete * 1000:.0f} ms, "
              + (f"unload {unload * 1000:.0f} ms, " if ending == "unloadmodule" else "")
              + (f"exit {ended * 1000:.0f} ms" if code != "hung" else "exit hung"), file=sys.stderr)
        self.assertLess(close, BOUND, f"{name}: closing the editor")
        self.assertLess(delete, BOUND, f"{name}: deleting the plug-in")
        if ending == "unloadmodule":
            self.assertLess(unload, BOUND, f"{name}: unloading the module")
        self.assertEqual(code, 0, f"{name}: {host.stderr_text()[-2000:]}")
        self.assertLess(ended, 2 * BOUND, f"{name}: the host ending")


if __name__ == "__main__":
    unittest.main()
