"""Take sync in a real VST3 host: a take uploaded with curl and carrying its alignment
anchors plays at the song position it was recorded at, following the host's transport."""
import struct
import time
import unittest

from harness import EngineTestCase
from plugin_host import PluginHost, kill_namespace_engines
from takes import metadata_for, upload

RATE = 48000
FRAMES = 2 * RATE
ANCHOR_SECONDS = 10.0


def ramp_take():
    """24-bit mono: sample k holds k / 100000, so a rendered value names its take frame."""
    data = b"".join(int(round(k / 100000 * 8388607)).to_bytes(3, "little", signed=True) for k in range(FRAMES))
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, RATE * 3, 3, 24)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def settings_blob(xml_text):
    data = xml_text.encode()
    return (b"VC2!" + struct.pack("<i", len(data) + 1) + data + b"\0").hex()


class TakeSync(EngineTestCase):
    keep_lease = True

    def setUp(self):
        super().setUp()
        audio = ramp_take()
        meta = metadata_for(audio, title="Synced", durationMs=2000, musicTiming={
            "alignment": "measured", "partStartSample": 0,
            "anchors": [[0, int(ANCHOR_SECONDS * RATE), RATE, 0, 0, 1, 0]]})
        code, body, done = upload(self.net, "phone", self.engine.home + "/upload", audio, meta,
                                  self.engine.pairing_headers())
        self.assertEqual(code, 200, body + done.stderr)
        self.host = PluginHost(self.net, home=self.engine.home)
        self.addCleanup(kill_namespace_engines, self.net)
        self.addCleanup(self.host.close)
        self.assertTrue(self.host.send("load a")["ok"])
        self.host.send("setstate a " + settings_blob('<CORVALE_SETTINGS autoLoad="1" takeSyncPlayback="1"/>'))
        self.host.send("prepare a")

    def play(self, seconds, blocks, playing=True):
        reply = self.host.send(f"transport a {int(seconds * RATE)} {blocks} {1 if playing else 0}")
        self.assertTrue(reply["ok"], reply)
        return reply["samples"]

    def wait_until_sounding(self, seconds, limit):
        # Silence is right until the renderer has cached the blocks around the new position.
        deadline = time.monotonic() + limit
        while max(map(abs, self.play(seconds, 1))) == 0.0:
            self.assertLess(time.monotonic(), deadline, f"take sync never sounded at {seconds} s")
            time.sleep(0.02)

    def test_follows_the_host_transport_through_the_anchors(self):
        # The library lists the take within 1.5 s; auto-load hands it to take sync.
        self.wait_until_sounding(10.5, 10)

        samples = self.play(10.5, 4)
        for j in range(0, len(samples), 97):
            self.assertAlmostEqual(samples[j], (24000 + j) / 100000, delta=2e-5, msg=j)

        # A jump backwards moves the take with it at the next block.
        self.wait_until_sounding(10.1, 2)
        samples = self.play(10.1, 2)
        self.assertAlmostEqual(samples[0], 4800 / 100000, delta=2e-5)

        self.assertEqual(max(map(abs, self.play(9.0, 2))), 0.0)                 # before the anchor
        self.assertEqual(max(map(abs, self.play(10.5, 2, playing=False))), 0.0)  # transport stopped
        self.assertEqual(max(map(abs, self.play(12.5, 2))), 0.0)                 # past the take's end


if __name__ == "__main__":
    unittest.main()
