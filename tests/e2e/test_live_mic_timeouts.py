"""Live sessions that end by themselves: 3 s without packets, 8 s without heartbeats.
Real time, so the bounds carry slack; the exact boundaries are unit-tested on a test clock."""
import time
import unittest

from harness import Engine, EngineTestCase, LeaseKeeper, TestNetwork
from live_helpers import finish_sim, live_status, run_sim, start_sim, wait_for_state
import live_ring


class LiveMicTimeouts(EngineTestCase):
    keep_lease = True

    def test_packet_timeout_3s_after_the_last_packet(self):
        report = run_sim(self.net, self.engine, "--seconds", "1", "--heartbeat-ms", "1000")
        last_sent = max(ns for _, ns, _ in report["sent"]) / 1e9

        time.sleep(max(0.0, last_sent + 2.6 - time.monotonic()))
        self.assertEqual(live_status(self.net)["state"], "streaming", "not before 3 s")
        status, at = wait_for_state(self.net, ("timed_out",), timeout=3.0)
        self.assertEqual((status["state"], status["stopReason"], status["stoppedBy"]),
                         ("timed_out", "packet_timeout", "engine"))
        self.assertLess(at - last_sent, 3.0 + 1.0)
        with live_ring.LiveRing(self.engine.ring_path()) as ring:
            self.assertEqual(ring["liveFlag"], 0)
            self.assertEqual(ring["writeIndex"], report["count"] * 960, "the audio stays until the next session")

    def test_heartbeat_timeout_8s_after_the_last_valid_heartbeat(self):
        # Packets for 15 s; heartbeats every 2 s for the first 6.5 s only (the last at about 6 s).
        sim = start_sim(self.net, self.engine, "--seconds", "15", "--heartbeat-ms", "2000", "--heartbeat-for-ms", "6500")
        started_at = time.monotonic()
        status, _ = wait_for_state(self.net, ("streaming",), timeout=5.0)
        self.assertEqual(status["state"], "streaming")

        time.sleep(max(0.0, started_at + 11.0 - time.monotonic()))
        status = live_status(self.net)
        self.assertEqual(status["state"], "streaming", "heartbeats carried it past 8 s")

        status, at = wait_for_state(self.net, ("timed_out",), timeout=6.0)
        self.assertEqual((status["state"], status["stopReason"], status["stoppedBy"]),
                         ("timed_out", "heartbeat_timeout", "engine"))
        self.assertGreater(at - started_at, 13.0)
        self.assertLess(at - started_at, 16.0)
        report = finish_sim(sim)
        self.assertEqual(report["heartbeats"], [200, 200, 200])


if __name__ == "__main__":
    unittest.main()
