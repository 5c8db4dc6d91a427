"""The phone's microphone heard in the DAW, all real: the phone simulator streams a tone into
the engine, a plug-in in the VST3 test host (same HOME, so the same ring file) plays it at
the host's rate, writes its read position, heartbeat and statistics back into the ring
header, and applies the monitor gain, mute and safe limit.

The host plays in real time, so a busy machine can starve it: a block that starts more than a
block late is the machine's (a device would have run dry), and so are the overdue blocks run
behind it and a feed the engine left without audio for half its latency. The monitor's
underruns are the product's unless such a block came within the monitor's latency before
them; the tone is measured where the monitor played steadily; and a play of which more than a
tenth of the blocks were the machine's is played again, a case failing only when each of its
tries was."""
import math
import sys
import unittest

from harness import KILLED_WITHIN_S
from live_helpers import live_status, start_sim, wait_for_state
from plugin_host import MonitoringTestCase, PluginHost
import live_ring

TONE_HZ = 440.0
TONE_RMS = 0.5 / math.sqrt(2.0)
BLOCK = 512
# Plays spoiled by the machine (more than a tenth of their blocks) before a case gives up.
TRIES = 4


class LiveMonitor(MonitoringTestCase):
    def settings(self, **values):
        words = " ".join(f"{key}={value}" for key, value in values.items())
        self.assertTrue(self.host.send(f"settings p {words}")["ok"])

    def play(self, rate, seconds=1.6, monitoring=True, ring=None):
        """Plays; while monitoring, the product's underruns are none and the machine's blocks
        at most a tenth, or the play is tried again (with the monitor off it only has to be
        silent, whenever it is fed). With `ring`, the reply's framesReadBefore is the ring's
        framesRead right before the play it gives."""
        for _ in range(TRIES):
            before = ring["framesRead"] if ring is not None else None
            reply = self.host.send(f"play p {rate} {seconds} {self.engine.ring_path()}")
            self.assertTrue(reply["ok"], reply)
            self.assertLess(reply["sideDifference"], 1e-6, "every channel carries the monitor")
            reply["framesReadBefore"] = before
            if not monitoring:
                return reply
            machine = self.machines_blocks(reply, rate)
            window = self.latency_blocks(rate)
            product = [b for b in reply["underrunBlocks"] if not any(b - window <= m <= b for m in machine)]
            print(f"{rate} Hz, {seconds} s: {len(machine)} of {reply['blocks']} blocks excused as the machine's "
                  f"(fed late: {reply['feedGapBlocks']}, longest host delay {max(reply['lateMs']):.1f} ms), "
                  f"underruns in blocks {reply['underrunBlocks']}, steady {reply['steadyBlocks']} blocks", file=sys.stderr)
            self.assertEqual(product, [], f"the monitor underran on its own: {reply}")
            reply["machineBlocks"] = len(machine)
            if len(machine) <= reply["blocks"] / 10:
                return reply
        self.fail(f"too busy a machine to hear the monitor in {TRIES} tries: {reply}")

    @staticmethod
    def machines_blocks(reply, rate):
        period_ms = BLOCK * 1000.0 / rate
        machine, behind = set(reply["feedGapBlocks"]), False
        for block, late in enumerate(reply["lateMs"]):
            # Late by more than a block, and the overdue ones behind it until on time again.
            behind = late > period_ms or (behind and late > period_ms / 4)
            if behind:
                machine.add(block)
        return machine

    def latency_blocks(self, rate):
        with live_ring.LiveRing(self.engine.ring_path()) as ring:
            frames = ring["targetLatencyFrames"] + ring["safetyFrames"]
        return math.ceil(frames / 48000 * rate / BLOCK) + 1

    def assert_steady(self, reply, rate):
        self.assertGreaterEqual(reply["steadyBlocks"], reply["blocks"] // 4, f"too little steady play to measure: {reply}")

    def test_tone_gain_mute_safe_limit_and_header_reports(self):
        sim = start_sim(self.net, self.engine, "--seconds", "20", "--frequency", str(TONE_HZ), "--amplitude", "0.5",
                        "--heartbeat-ms", "1000", raised=True)
        self.addCleanup(self.end_sim, sim)
        status, _ = wait_for_state(self.net, ("streaming",), timeout=5.0)
        self.assertEqual(status["state"], "streaming")

        self.settings(liveMicMonitor=1, liveMicGainDb="0.0", liveMicSafe=1, liveMicMuted=0)
        ring = live_ring.LiveRing(self.engine.ring_path())
        self.addCleanup(ring.close)
        for rate in (44100, 48000):
            with self.subTest(rate=rate):
                reply = self.play(rate, ring=ring)
                before = reply["framesReadBefore"]
                self.assert_steady(reply, rate)
                self.assertAlmostEqual(reply["steadyFrequency"], TONE_HZ, delta=2.0)
                self.assertAlmostEqual(reply["steadyRms"], TONE_RMS, delta=0.02)
                header = ring.header()
                self.assertEqual(header["hostSampleRate"], rate)
                self.assertEqual(header["hostBlockSize"], 512)
                # About 1.6 s of 48 kHz frames consumed, whatever the host's rate (less what the
                # machine's blocks may have cost).
                self.assertAlmostEqual(header["framesRead"] - before, 1.6 * 48000,
                                       delta=0.25 * 48000 + reply["machineBlocks"] * BLOCK * 48000 / rate)
                self.assertLessEqual(header["readIndex"], header["writeIndex"])
                self.assertLess(header["writeIndex"] - header["readIndex"], 48000 * 0.3)
                self.assertLess(live_ring.monotonic_ms() - header["pluginHeartbeatMs"], 1000)
                self.assertGreater(header["pluginBufferFillMs"], 0)
        # The engine sees the plug-in reading.
        self.assertTrue(live_status(self.net)["pluginReadActive"])

        cases = [
            ("-12 dB", dict(liveMicGainDb="-12.0"), TONE_RMS * 10 ** (-12 / 20)),
            ("+12 dB under the safe limit", dict(liveMicGainDb="12.0"), TONE_RMS),
            ("muted", dict(liveMicMuted=1), 0.0),
            ("+12 dB without the limit", dict(liveMicMuted=0, liveMicSafe=0), None),
        ]
        for name, values, rms in cases:
            with self.subTest(name):
                self.settings(**values)
                reply = self.play(48000, 1.2)
                self.assert_steady(reply, 48000)
                if rms is None:
                    self.assertAlmostEqual(reply["peak"], 1.0, places=5)
                    self.assertGreater(reply["steadyRms"], 0.6)
                else:
                    self.assertAlmostEqual(reply["steadyRms"], rms, delta=0.01 + 0.05 * rms)

        # Monitor off: silent, and the heartbeat stops changing.
        self.settings(liveMicMonitor=0, liveMicSafe=1)
        heartbeat = ring["pluginHeartbeatMs"]
        reply = self.play(48000, 1.0, monitoring=False)
        self.assertEqual(reply["peak"], 0.0)
        self.assertEqual(ring["pluginHeartbeatMs"], heartbeat)

    def test_host_ends_cleanly_after_playing_the_live_mic(self):
        # Threads of ours still running while the host's statics are destroyed would crash
        # it at exit: the monitor plays, the cue tap runs, the engine is registered.
        sim = start_sim(self.net, self.engine, "--seconds", "30", "--frequency", str(TONE_HZ), "--amplitude", "0.5",
                        "--heartbeat-ms", "1000", raised=True)
        self.addCleanup(self.end_sim, sim)
        wait_for_state(self.net, ("streaming",), timeout=5.0)
        host = self.host
        for way in ("exit", "unloadmodule", "exit"):
            with self.subTest(way=way):
                if host is None:
                    host = PluginHost(self.net, home=self.engine.home)
                    self.addCleanup(host.close)
                    self.assertTrue(host.send("load p")["ok"])
                self.assertTrue(host.send("settings p liveMicMonitor=1 liveMicGainDb=0.0")["ok"])
                self.assertGreater(host.send("play p 48000 3.0")["rms"], 0.2)
                host.send("unload p")
                if way == "unloadmodule":
                    self.assertTrue(host.send("unloadmodule")["ok"])
                    host.send_last("quit")
                else:
                    host.send_last("exit 0")
                self.assertEqual(host.exit_code(), 0, host.stderr_text()[-2000:])
                host = None

    @staticmethod
    def end_sim(sim):
        if sim.poll() is None:
            sim.kill()
        sim.communicate(timeout=KILLED_WITHIN_S)


if __name__ == "__main__":
    unittest.main()
