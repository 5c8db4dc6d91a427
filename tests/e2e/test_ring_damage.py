"""The live-mic ring file damaged by another process of the user while a phone streams and a
plug-in in the VST3 test host monitors it, all real: words over its header, a longer file
renamed over it, links to a copy, /dev/zero or a FIFO put in its place, its mode taken away.
After each the engine puts its file right within about two seconds, and the tone plays again
in the same instance, in a new instance and in a new session.

Slow: each damage is followed in real time, and the time the tone takes to come back is
checked as a bound with slack."""
import math
import os
import random
import shutil
import stat
import sys
import time
import unittest

from harness import wait_until
from live_helpers import live_status, start_sim
from plugin_host import MonitoringTestCase

TONE_HZ = 440.0
TONE_RMS = 0.5 / math.sqrt(2.0)
RING_SIZE = 192240
# The engine puts its file right at its next pass (a packet's, every 20 ms) or, when a new one
# cannot be made, a second later; the monitor maps the new file at its next watch (500 ms),
# then refills to its latency. What a busy machine adds is the slack up to this bound.
BACK_WITHIN_S = 8.0


def replace_with(path, make):
    """Puts what `make(aside)` creates at `path` in one rename, as a process would."""
    aside = path + ".damage"
    make(aside)
    os.rename(aside, path)


DAMAGES = [
    ("random words over the header", lambda path, folder: write_words(path)),
    ("a longer file renamed over it", lambda path, folder: replace_with(path, lambda aside: write_file(aside, 1 << 20))),
    ("a link to a same-size copy", lambda path, folder: replace_with(
        path, lambda aside: (shutil.copyfile(path, os.path.join(folder, "copy")),
                             os.symlink(os.path.join(folder, "copy"), aside)))),
    ("a link to /dev/zero", lambda path, folder: replace_with(path, lambda aside: os.symlink("/dev/zero", aside))),
    ("a link to a FIFO", lambda path, folder: replace_with(
        path, lambda aside: (os.mkfifo(os.path.join(folder, "fifo"), 0o600), os.symlink(os.path.join(folder, "fifo"), aside)))),
    ("mode 000", lambda path, folder: os.chmod(path, 0)),
]


def write_words(path):
    words = random.Random(20240607).randbytes(240)
    fd = os.open(path, os.O_WRONLY | os.O_NOFOLLOW)
    try:
        os.pwrite(fd, words, 0)
    finally:
        os.close(fd)


def write_file(path, size):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.write(fd, b"\x11" * size)
    finally:
        os.close(fd)


class RingDamage(MonitoringTestCase):
    def setUp(self):
        super().setUp()
        self.monitor("p")
        self.ring = self.engine.ring_path()
        self.folder = os.path.dirname(self.ring)

    def monitor(self, name):
        self.assertTrue(self.host.send(f"settings {name} liveMicMonitor=1 liveMicGainDb=0.0 liveMicSafe=1 liveMicMuted=0")["ok"])

    def session(self):
        """A new phone session streaming the tone (a session before it may still show as streaming)."""
        before = live_status(self.net)["generation"]
        sim = start_sim(self.net, self.engine, "--seconds", "60", "--frequency", str(TONE_HZ), "--amplitude", "0.5",
                        "--heartbeat-ms", "1000", raised=True)
        self.addCleanup(end_sim, sim)
        def started():
            status = live_status(self.net)
            return status["generation"] != before and status["state"] == "streaming"

        self.assertTrue(wait_until(started, 20.0), live_status(self.net))
        return sim

    def plays_the_tone(self, name):
        """One second of play through the ring as it is now; true when the tone was heard
        steadily (the level and pitch the phone sends, unchanged at 0 dB)."""
        reply = self.host.send(f"play {name} 48000 1.0 {self.ring}")
        if not reply["ok"]:
            return False  # no plain ring file at the path yet
        return (reply["steadyBlocks"] >= reply["blocks"] // 4 and abs(reply["steadyFrequency"] - TONE_HZ) < 3.0
                and abs(reply["steadyRms"] - TONE_RMS) < 0.03)

    def wait_for_tone(self, name, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.plays_the_tone(name):
                return True
        return False

    def assert_engines_file(self):
        info = os.lstat(self.ring)
        self.assertTrue(stat.S_ISREG(info.st_mode), "a plain file, not a link")
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
        self.assertEqual(info.st_size, RING_SIZE)
        self.assertEqual(info.st_uid, os.geteuid())
        self.assertEqual([n for n in os.listdir(self.folder) if n.startswith(".")], [], "nothing made aside is left")

    def test_the_tone_comes_back_after_each_damage(self):
        for number, (name, damage) in enumerate(DAMAGES):
            with self.subTest(name):
                sim = self.session()
                self.assertTrue(self.wait_for_tone("p", 10.0), "the tone before the damage")

                damage(self.ring, self.folder)
                damaged = time.monotonic()
                back = self.wait_for_tone("p", 20.0)
                took = time.monotonic() - damaged
                print(f"{name}: the tone back in the same instance {took:.1f} s after the damage", file=sys.stderr)
                self.assertTrue(back, f"{name}: silent for good; {self.engine.log()[-2000:]}")
                self.assertLess(took, BACK_WITHIN_S)
                self.assert_engines_file()

                other = f"q{number}"
                self.assertTrue(self.host.send(f"load {other}")["ok"])
                self.monitor(other)
                self.assertTrue(self.wait_for_tone(other, 10.0), "a new instance plays it")
                self.assertTrue(self.host.send(f"unload {other}")["ok"])

                end_sim(sim)
                self.session()
                self.assertTrue(self.wait_for_tone("p", 10.0), "a new session plays")
                self.assertIsNone(self.engine.process.poll(), self.engine.log()[-2000:])
                for leftover in ("copy", "fifo"):
                    if os.path.lexists(os.path.join(self.folder, leftover)):
                        os.remove(os.path.join(self.folder, leftover))


def end_sim(sim):
    if sim.returncode is not None:
        return
    if sim.poll() is None:
        sim.kill()
    # A busy machine can take a while even over a killed process.
    sim.communicate(timeout=60)


if __name__ == "__main__":
    unittest.main()
