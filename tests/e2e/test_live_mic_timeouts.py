"""Live sessions that end by themselves: 3 s without packets, 8 s without heartbeats.
Real time, so the bounds carry slack; the exact boundaries are unit-tested on a test clock."""
import unittest

from harness import Engine, EngineTestCase, LeaseKeeper, TestNetwork
from live_helpers import finish_sim, live_status, run_sim, start_sim, wait_for_state
import live_ring


class LiveMicTimeouts(EngineTestCase):
    keep_lease = True

    # The engine stamps its status on the monotonic clock the simulator's send times use too,
    # so the time-outs are read from what the engine did, not from when a poll saw them.

    def test_packet_timeout_3s_after_the_last_packet(self):
        report = run_sim(self.net, self.engine, "--seconds", "1", "--heartbeat-ms", "1000")
        # Stamped after each send: the last packet reached the engine after the one before it left.
        before_last_ms = sorted(ns for _, ns, _ in report["sent"])[-2] / 1e6

        status, _ = wait_for_state(self.net, ("timed_out",), timeout=8.0)
        self.assertEqual((status["state"], status["stopReason"], status["stoppedBy"]),
                         ("timed_out", "packet_timeout", "engine"))
        waited = status["updatedAtMs"] - status["lastPacketAtMs"]
        self.assertGreaterEqual(waited, 3000, "not before 3 s")
        self.assertLess(waited, 3000 + 1000)
        self.assertGreater(status["lastPacketAtMs"], before_last_ms - 1, "timed from the last packet")
        with live_ring.LiveRing(self.engine.ring_path()) as ring:
            self.assertEqual(ring["liveFlag"], 0)
            self.assertEqual(ring["writeIndex"], report["count"] * 960, "the audio stays until the next session")

    def test_heartbeat_timeout_8s_after_the_last_valid_heartbeat(self):
        # Packets for 15 s; heartbeats every 2 s for the first 6.5 s only (the last at about 6 s).
        sim = start_sim(self.net, self.engine, "--seconds", "15", "--heartbeat-ms", "2000", "--heartbeat-for-ms", "6500")
        status, _ = wait_for_state(self.net, ("timed_out",), timeout=30.0)
        self.assertEqual((status["state"], status["stopReason"], status["stoppedBy"]),
                         ("timed_out", "heartbeat_timeout", "engine"))
        waited = status["updatedAtMs"] - status["lastHeartbeatMs"]
        self.assertGreaterEqual(waited, 8000, "not before 8 s")
        self.assertLess(waited, 8000 + 1000)
        report = finish_sim(sim)
        self.assertEqual(report["heartbeats"], [200, 200, 200])
        first_sent_ms = min(ns for _, ns, _ in report["sent"]) / 1e6
        # The last one came at about 6 s: the heartbeats carried the session past 8 s.
        self.assertGreater(status["lastHeartbeatMs"] - first_sent_ms, 4000)
        self.assertGreater(status["updatedAtMs"] - first_sent_ms, 12000)


if __name__ == "__main__":
    unittest.main()
