"""The plug-in with its editor open in a real VST3 host on an X display (Xvfb), on the
test's own session bus (a dbus-daemon with a fake desktop portal): unloading it must not
hold the host when the portal never answers, and the bus going away must not end it."""
import ctypes
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import KILLED_WITHIN_S, TestNetwork
from plugin_host import PluginHost, kill_namespace_engines
from test_plugin_editor import PALETTES, Display

FAKE_PORTAL = os.environ.get("CORVALE_FAKE_PORTAL", "")
# From the unload's answer to the host's end (or the module unload's answer).
UNLOAD_LIMIT = 2.0
PR_SET_PDEATHSIG = 1
libc = ctypes.CDLL(None, use_errno=True)


def die_with_the_test():
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class SessionBus:
    """A dbus-daemon of the test's own, with no services to start, and the fake portal on
    it; both die with the test process if it dies first."""

    def __init__(self, *portal_args):
        assert FAKE_PORTAL, "CORVALE_FAKE_PORTAL must be set"
        self.folder = tempfile.mkdtemp(prefix="corvale-bus-")
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w") as f:
            f.write("<busconfig><type>session</type>"
                    f"<listen>unix:path={self.folder}/bus</listen><auth>EXTERNAL</auth>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
        self.daemon = subprocess.Popen(["/usr/bin/dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile",
                                        "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       text=True, preexec_fn=die_with_the_test)
        self.portal = None
        self.address = self.daemon.stdout.readline().strip()
        assert self.address, "dbus-daemon gave no address"
        self.portal = subprocess.Popen([FAKE_PORTAL, *portal_args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       text=True, env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address),
                                       preexec_fn=die_with_the_test)
        assert self.portal.stdout.readline().strip() == "ready", "the fake portal did not start"

    def stop(self):
        for process in (self.portal, self.daemon):
            if process is not None and process.poll() is None:
                process.kill()
            if process is not None:
                process.wait(KILLED_WITHIN_S)
                for stream in (process.stdin, process.stdout):
                    if stream is not None:
                        stream.close()

    def close(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


class PluginSessionBusTest(unittest.TestCase):
    def setUp(self):
        self.net = TestNetwork()
        self.addCleanup(self.net.close)
        self.display = Display(self.net)
        self.addCleanup(self.display.close)
        self.addCleanup(kill_namespace_engines, self.net)

    def start(self, *portal_args):
        bus = SessionBus(*portal_args)
        self.addCleanup(bus.close)
        # Freed memory is overwritten, so a callback that still reads what an unload freed
        # crashes the host instead of reading stale values that look right.
        host = PluginHost(self.net, display=self.display.name,
                          env={"DBUS_SESSION_BUS_ADDRESS": bus.address, "MALLOC_PERTURB_": "165"})
        self.addCleanup(host.close)
        self.assertTrue(host.send("load a")["ok"])
        opened = host.send("editor a")
        self.assertTrue(opened["ok"], opened)
        return bus, host

    def ended_in_time(self, host, since):
        """The host's exit status, or "hung" when it has not ended within the limit."""
        return host.exit_code(timeout=max(0.1, since + UNLOAD_LIMIT - time.monotonic()))

    def test_unload_does_not_wait_for_a_portal_that_never_answers(self):
        # Unloaded while the portal's read is still pending; however the host then goes. With
        # the message thread held just before, the unload comes in one pass of the event loop
        # with the editor's own queued events, as in a DAW whose UI thread was busy.
        for way, stall_ms in (("quit", 0), ("exit", 0), ("unloadmodule", 0), ("quit", 1000)):
            with self.subTest(way=way, stall_ms=stall_ms):
                _, host = self.start("silent")
                if stall_ms:
                    self.assertTrue(host.send(f"stall {stall_ms}")["ok"])
                self.assertTrue(host.send("unload a")["ok"])
                unloaded = time.monotonic()
                if way == "unloadmodule":
                    host.send_last("unloadmodule")
                    answered, _, _ = select.select([host.process.stdout], [], [], UNLOAD_LIMIT)
                    self.assertTrue(answered, "the module's unload held the host")
                    self.assertTrue(host.process.stdout.readline(), "the host ended during the module's unload")
                    host.send_last("quit")
                else:
                    host.send_last("exit 0" if way == "exit" else "quit")
                self.assertEqual(self.ended_in_time(host, unloaded), 0, host.stderr_text()[-2000:])

    def test_host_outlives_its_session_bus(self):
        bus, host = self.start("answer", "2")
        # The portal's light preference reaches the editor, which follows the desktop.
        deadline = time.monotonic() + 8
        while True:
            pixel, _ = self.display.capture()
            if pixel(8, 360) == PALETTES["light"]["background"] or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(pixel(8, 360), PALETTES["light"]["background"])

        bus.stop()
        time.sleep(0.5)
        self.assertIsNone(host.process.poll(), "the host ended with its session bus")
        self.assertTrue(host.send("getstate a")["ok"])
        self.assertTrue(host.send("unload a")["ok"])
        unloaded = time.monotonic()
        host.send_last("quit")
        self.assertEqual(self.ended_in_time(host, unloaded), 0, host.stderr_text()[-2000:])


if __name__ == "__main__":
    unittest.main()
