"""The editor's focus rings with the editor as a window on an X display of the test's own
(Xvfb): the plug-in's test program opens it in-process and sends presses and the Tab key
through the window."""
import os
import subprocess
import unittest

from harness import TestNetwork, offline_environment
from test_plugin_editor import Display
from test_update_check import INTERN_ATOMS

PLUGIN_TESTS = os.environ.get("CORVALE_PLUGIN_TESTS", "")
SNAPSHOTS = os.environ.get("CORVALE_SNAPSHOT_DIR", "")


class EditorFocus(unittest.TestCase):
    def setUp(self):
        self.net = TestNetwork()
        self.addCleanup(self.net.close)
        self.display = Display(self.net)
        self.addCleanup(self.display.close)
        # The atoms a window manager would have made; JUCE only looks them up.
        subprocess.run(self.net.exec_prefix("desktop") + ["/usr/bin/python3", "-c", INTERN_ATOMS, self.display.name],
                       check=True)

    def test_ring_only_for_focus_the_keyboard_gave(self):
        env = offline_environment(DISPLAY=self.display.name, CORVALE_E2E_DISPLAY="1")
        if SNAPSHOTS:
            env["CORVALE_SNAPSHOT_DIR"] = SNAPSHOTS
        done = subprocess.run(self.net.exec_prefix("desktop") + [
            PLUGIN_TESTS, "--gtest_filter=EditorOnADisplay.FocusRingOnlyForFocusTheKeyboardGave"],
            env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout[-4000:] + done.stderr[-2000:])
        self.assertIn("[  PASSED  ] 1 test", done.stdout)
        self.assertNotIn("SKIPPED", done.stdout)


if __name__ == "__main__":
    unittest.main()
