"""The take workflow from the phone to the producer: a take uploaded with curl to the real
engine is listed in the plug-in's Takes tab, auto-loaded, played and stopped."""
import json
import os
import subprocess
import unittest

from harness import EngineTestCase, offline_environment
from takes import metadata_for, upload, wav_bytes

PLUGIN_TESTS = os.environ.get("CORVALE_PLUGIN_TESTS", "")


class TakeWorkflow(EngineTestCase):
    keep_lease = True

    def test_uploaded_take_reaches_the_takes_tab_and_plays(self):
        audio = wav_bytes(rate=48000, bits=24, channels=1, frames=48000 * 2)
        meta = metadata_for(audio, title="Studio Take", durationMs=2000)
        code, body, done = upload(self.net, "phone", self.engine.home + "/upload", audio, meta,
                                  self.engine.pairing_headers())
        self.assertEqual(code, 200, body + done.stderr)

        env = offline_environment(CORVALE_ENGINE_RECORDINGS=self.engine.recordings_path(),
                                  CORVALE_EXPECTED_TAKE_ID=meta["takeId"], HOME=self.engine.home)
        run = subprocess.run([PLUGIN_TESTS, "--gtest_filter=TakesTabFixture.TakeFromTheEngineAppearsAndPlays"],
                             env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout[-4000:] + run.stderr[-2000:])
        self.assertIn("[  PASSED  ] 1 test", run.stdout)


if __name__ == "__main__":
    unittest.main()
