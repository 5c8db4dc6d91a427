"""A stop that cannot finish: a take upload's handler waits on a recordings folder that never
answers (a network share gone away), so the HTTP server cannot close its connections. The
engine says what it waits for and ends within its bound, its instance lock goes with it, and
the next engine with the same home starts and stops as usual."""
import os
import shutil
import signal
import tempfile
import threading
import time
import unittest

from harness import PHONE_ADDRESS, Engine, LeaseKeeper, TestNetwork, curl, last_server_line
from stalled_folder import StalledFolder, private_mounts
from takes import metadata_for, upload, wav_bytes

STOP_LIMIT = 5
# What a busy machine may add before the cut is made.
EXIT_SLACK = 5.0


def setUpModule():
    private_mounts()


class StuckStop(unittest.TestCase):
    def setUp(self):
        self.net = TestNetwork()
        self.addCleanup(self.net.close)
        self.home = tempfile.mkdtemp(prefix="corvale-e2e-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.files = tempfile.mkdtemp(prefix="corvale-e2e-upload-")
        self.addCleanup(shutil.rmtree, self.files, True)
        self.folder = StalledFolder(os.path.join(self.home, "Music", "Corvale", "Recordings"))
        self.addCleanup(self.folder.close)

    def start_engine(self):
        engine = Engine(self.net, home=self.home)
        self.addCleanup(engine.close)
        engine.wait_ready()
        return engine

    def test_stop_waiting_on_a_stalled_folder_ends_the_process(self):
        engine = self.start_engine()
        lease = LeaseKeeper(self.net)
        lease.start()
        self.addCleanup(lease.stop)

        audio = wav_bytes(frames=480)
        sender = threading.Thread(target=upload, daemon=True, kwargs=dict(
            net=self.net, where="phone", folder=self.files, audio=audio, metadata=metadata_for(audio),
            headers=engine.pairing_headers(), timeout=60))
        sender.start()
        self.assertTrue(self.folder.create_seen.wait(10), "the upload never reached the folder:\n" + engine.log())

        started = time.monotonic()
        engine.signal(signal.SIGTERM)
        cut_short = engine.wait_for_log("did not stop within", STOP_LIMIT + EXIT_SLACK)
        took = time.monotonic() - started
        log = engine.log()
        self.assertTrue(cut_short, log)
        self.assertGreaterEqual(took, STOP_LIMIT - 0.05, "the stop was cut short before its bound")
        self.assertIn(f"Corvale Engine did not stop within {STOP_LIMIT} s; still waiting for the HTTP server to close "
                      f"its connections (requests under way: POST /api/v1/takes from {PHONE_ADDRESS}). "
                      "Ending the process now.", log)
        self.assertNotIn("Corvale Server Stopped.", log)
        lease.stop()

        # The lock is let go with the stop cut short, before the process is quite gone (a busy
        # machine may take seconds to finish off its threads): the next launch serves at once,
        # and with nothing stuck its stop is the orderly one.
        again = self.start_engine()
        self.assertEqual(curl(self.net, "phone", "GET", "/api/v1/status").status, 200)
        self.assertEqual(engine.wait_exit(30), 1, engine.log())
        sender.join(30)
        again.signal(signal.SIGTERM)
        self.assertEqual(again.wait_exit(10), 0, again.log())
        self.assertEqual(last_server_line(again.log()), "Corvale Server Stopped.")
        self.assertNotIn("did not stop within", again.log())


if __name__ == "__main__":
    unittest.main()
