"""A full disk under the app-data folder: the engine and the plug-in keep running, refuse what
needs the shared files plainly, and pick up again once space is freed, without a restart.

The app-data folder (~/.config) of each test is a small tmpfs, mounted in a mount namespace
of this test process's own: nothing of it is seen outside, and it goes away with the process
whatever happens. A filler file fills it to the last page."""
import ctypes
import errno
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import KILLED_WITHIN_S, Engine, LeaseKeeper, TestNetwork, curl, wait_until
from live_helpers import live_status, run_sim, start_sim, wait_for_state
import live_ring
from plugin_host import PluginHost, engine_processes, kill_namespace_engines

PLUGIN_TESTS = os.environ.get("CORVALE_PLUGIN_TESTS", "")
NO_SPACE = {"ok": False, "error": "Not enough disk space for the live microphone. Free some space and try again."}

CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MNT_DETACH = 2
libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


def check(result, what):
    if result != 0:
        code = ctypes.get_errno()
        raise OSError(code, f"{what}: {os.strerror(code)}")


def setUpModule():
    # Before any thread exists: a mount namespace of this process alone, whose mounts never
    # reach the machine's. Every process the tests start (through ip netns exec too) copies it.
    check(libc.unshare(CLONE_NEWNS), "unshare")
    check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")


class SmallDisk:
    """A 2 MiB tmpfs as HOME/.config, and a filler that takes every page of it."""

    def __init__(self, test):
        self.home = tempfile.mkdtemp(prefix="corvale-fulldisk-")
        test.addCleanup(shutil.rmtree, self.home, True)
        self.config = os.path.join(self.home, ".config")
        os.mkdir(self.config, 0o700)
        check(libc.mount(b"tmpfs", self.config.encode(), b"tmpfs", 0, b"size=2m,mode=0700"), "mount tmpfs")
        test.addCleanup(libc.umount2, self.config.encode(), MNT_DETACH)
        self.filler = os.path.join(self.config, "filler")
        self.corvale = os.path.join(self.config, "Corvale")

    def fill(self):
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        chunk = b"\xaa" * 65536
        try:
            while True:
                os.write(fd, chunk)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        finally:
            os.close(fd)
        assert os.statvfs(self.config).f_bavail == 0

    def free(self):
        os.remove(self.filler)

    def ring_path(self):
        return os.path.join(self.corvale, "LiveMicRingBuffer")

    def cue_files(self):
        if not os.path.isdir(self.corvale):
            return []
        return sorted(name for name in os.listdir(self.corvale) if name.startswith("Cue-"))


def finish_sim_quietly(sim):
    if sim.poll() is None:
        sim.kill()
    sim.communicate(timeout=KILLED_WITHIN_S)


class EngineOnAFullDisk(unittest.TestCase):
    def setUp(self):
        self.net = TestNetwork()
        self.addCleanup(self.net.close)
        self.disk = SmallDisk(self)

    def start_engine(self):
        engine = Engine(self.net, home=self.disk.home)
        self.addCleanup(engine.close)
        engine.wait_ready()
        lease = LeaseKeeper(self.net)
        lease.start()
        self.addCleanup(lease.stop)
        return engine

    def session(self, engine, *args):
        return run_sim(self.net, engine, "--seconds", "1", "--heartbeat-ms", "500", "--stop", *args)

    def assert_streams(self, engine):
        report = self.session(engine)
        self.assertEqual(report["start"]["status"], 200, report["start"])
        self.assertTrue(report["stop"]["body"]["ok"], report["stop"])
        status = live_status(self.net)
        self.assertTrue(status["ipcValid"], status)
        self.assertGreater(status["framesWritten"], 0, status)

    def test_started_on_a_full_disk(self):
        # An installation whose disk filled up: its identity is there, its ring file is not.
        first = self.start_engine()
        first.signal()
        self.assertEqual(first.wait_exit(10), 0)
        os.remove(self.disk.ring_path())
        self.disk.fill()

        engine = self.start_engine()
        self.assertIn("not enough disk space for the live-mic ring at " + self.disk.ring_path(), engine.log())
        status = live_status(self.net)
        self.assertFalse(status["ipcValid"], status)
        self.assertEqual(status["state"], "idle")
        self.assertFalse(os.path.exists(self.disk.ring_path()), "no part-made ring file")

        # The phone is told what to free, not sent to chase the network.
        report = self.session(engine)
        self.assertEqual(report["start"]["status"], 503, report["start"])
        self.assertEqual(report["start"]["body"], NO_SPACE)
        self.assertEqual(curl(self.net, "phone", "GET", "/api/v1/live/status").status, 200)
        self.assertIsNone(engine.process.poll(), engine.log())

        # Space freed: the next start makes the ring and streams, the same engine still running.
        self.disk.free()
        self.assert_streams(engine)
        self.assertEqual(os.path.getsize(self.disk.ring_path()), 192240)
        self.assertIsNone(engine.process.poll(), engine.log())

    def test_ring_lost_on_a_full_disk_comes_back_in_the_same_session_once_space_is_freed(self):
        # The ring is removed while a phone streams and the disk is full: no new one can be
        # made. The session runs on; once space is freed the engine's next try (once a second)
        # makes the ring again and the same session writes into it.
        engine = self.start_engine()
        sim = start_sim(self.net, engine, "--seconds", "12", "--heartbeat-ms", "500", "--stop")
        self.addCleanup(finish_sim_quietly, sim)
        status, _ = wait_for_state(self.net, ("streaming",), timeout=10.0)
        self.assertEqual(status["state"], "streaming", status)
        generation = status["generation"]

        # A reader still maps the old file (as a plug-in keeps a view it let go for a while),
        # so its space stays taken after it is removed.
        old = live_ring.LiveRing(self.disk.ring_path())
        self.addCleanup(old.close)
        self.disk.fill()
        os.remove(self.disk.ring_path())
        lost = wait_until(lambda: not live_status(self.net)["ipcValid"], 5)
        self.assertTrue(lost, f"the engine saw its ring go: {engine.log()[-2000:]}")
        self.assertIn("not enough disk space for the live-mic ring", engine.log())
        time.sleep(1.5)  # at least one more try on the full disk
        self.assertFalse(live_status(self.net)["ipcValid"])
        self.assertFalse(os.path.exists(self.disk.ring_path()), "no part-made ring file")
        self.assertEqual([name for name in os.listdir(self.disk.corvale) if name.startswith(".")], [],
                         "nothing made aside is left")

        self.disk.free()
        freed = time.monotonic()
        def written():
            if not live_status(self.net)["ipcValid"]:
                return None
            with live_ring.LiveRing(self.disk.ring_path()) as ring:
                return ring.header() if ring["writeIndex"] > 0 else None

        header = wait_until(written, 8)
        print(f"ring back {time.monotonic() - freed:.2f} s after the space was freed", file=sys.stderr)
        self.assertIsNotNone(header, live_status(self.net))
        self.assertEqual(header["liveFlag"], 1)
        self.assertEqual(header["generation"], generation, "the same session")
        self.assertEqual(live_status(self.net)["state"], "streaming")
        self.assertIsNone(engine.process.poll(), engine.log())

    def test_disk_filling_after_the_start(self):
        engine = self.start_engine()
        self.disk.fill()
        # The ring took its space when it was made: the stream needs none now.
        self.assert_streams(engine)
        self.disk.free()
        self.assert_streams(engine)
        self.assertIsNone(engine.process.poll(), engine.log())


class PluginOnAFullDisk(unittest.TestCase):
    def setUp(self):
        self.net = TestNetwork()
        self.addCleanup(self.net.close)
        self.disk = SmallDisk(self)

    def test_host_loads_the_plugin_and_keeps_running(self):
        self.disk.fill()
        host = PluginHost(self.net, home=self.disk.home)
        self.addCleanup(kill_namespace_engines, self.net)
        self.addCleanup(host.close)

        for name in ("a", "b"):
            self.assertTrue(host.send(f"load {name}")["ok"])
            self.assertTrue(host.send(f"prepare {name}")["ok"])
        for name in ("a", "b"):
            self.assertTrue(host.send(f"transport {name} 0 100 1")["ok"])
        time.sleep(0.5)  # the cue taps' threads have tried to make their files by now
        self.assertTrue(host.send("transport a 51200 20 1")["ok"])
        self.assertIsNone(host.process.poll(), host.stderr_text())
        self.assertEqual(self.disk.cue_files(), [])

        # The engine the plug-in started runs on the same full disk and answers.
        deadline = time.monotonic() + 30
        reply, seen = None, set()
        while time.monotonic() < deadline:
            seen |= set(engine_processes(self.net))
            reply = curl(self.net, "desktop", "GET", "/api/v1/live/status", timeout=2)
            if reply.status == 200:
                break
            time.sleep(0.2)
        self.assertEqual(reply.status, 200, f"{reply}; engines seen: {sorted(seen)}; host: {host.stderr_text()[-2000:]}")
        self.assertFalse(reply.json()["ipcValid"])
        engines = set(engine_processes(self.net))
        time.sleep(2)
        self.assertEqual(set(engine_processes(self.net)), engines, "the engine was not started again")

        for name in ("a", "b"):
            self.assertTrue(host.send(f"unload {name}")["ok"])
        host.send_last("quit")
        self.assertEqual(host.exit_code(), 0, host.stderr_text())
        self.assertEqual(self.disk.cue_files(), [])

    @unittest.skipUnless(PLUGIN_TESTS, "CORVALE_PLUGIN_TESTS names the plug-in's test program")
    def test_cue_tap_gets_its_file_once_space_is_freed(self):
        # No host command switches the feed on (only the editor's switch does): the plug-in's
        # own test program runs the tap on the same full disk, switches it on and frees it.
        self.disk.fill()
        env = dict(os.environ, CORVALE_E2E_FULL_DISK=self.disk.filler, HOME=self.disk.home)
        done = subprocess.run([PLUGIN_TESTS, "--gtest_filter=CueTapOnAFullDisk.*"], capture_output=True, text=True,
                              env=env, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-2000:])
        self.assertIn("[  PASSED  ] 1 test", done.stdout)


if __name__ == "__main__":
    unittest.main()
