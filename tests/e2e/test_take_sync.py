"""Take sync in a real VST3 host: a take uploaded with curl and carrying its alignment
anchors plays at the song position it was recorded at, following the host's transport."""
import json
import os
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


def wav_with(tail=b"", before_data=b""):
    """The issue's W(t): an accepted 16-bit mono 48 kHz take of 8 frames with `tail` after its data."""
    body = (b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 48000, 96000, 2, 16) + before_data
            + b"data" + struct.pack("<I", 16) + bytes(16) + tail)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def nested_chunk(name, depth):
    xml = b"<a>" * depth + b"</a>" * depth
    return name + struct.pack("<I", len(xml)) + xml + b"\0" * (len(xml) % 2)


HOSTILE = [
    ("forged adtl list", wav_with(b"LIST" + struct.pack("<I", 0x7FFFFFF0) + b"adtl")),
    ("endless cue list", wav_with(b"cue " + struct.pack("<II", 0x7FFFFFF0, 0x7FFFFFFF))),
    ("second fmt", wav_with(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 0x8001, 48000, 96000, 2, 16))),
    ("4 GiB smpl", wav_with(b"smpl" + struct.pack("<I", 0xFFFFFFF0))),
    ("negative label", wav_with(b"LIST" + struct.pack("<I", 16) + b"adtllabl" + struct.pack("<II", 0x80000000, 1))),
    ("iXML 60,000 deep", wav_with(nested_chunk(b"iXML", 60000))),
    ("axml 60,000 deep", wav_with(nested_chunk(b"axml", 60000))),
    ("forged list before the data", wav_with(before_data=b"LIST" + struct.pack("<I", 0x7FFFFFF0) + b"adtl")),
]


class HostileTakesInTheFolder(EngineTestCase):
    """Take files copied into the recordings folder by hand, past the engine's checks: each is
    auto-loaded and synced by the plug-in in a real host, which keeps answering and stays
    flat in memory."""
    keep_lease = True

    def test_hostile_files_are_loaded_and_synced_without_hanging_or_bloating_the_host(self):
        host = PluginHost(self.net, home=self.engine.home)
        self.addCleanup(kill_namespace_engines, self.net)
        self.addCleanup(host.close)
        self.assertTrue(host.send("load a")["ok"])
        host.send("setstate a " + settings_blob('<CORVALE_SETTINGS autoLoad="1" takeSyncPlayback="1"/>'))
        host.send("prepare a")
        folder = self.engine.recordings_path()
        os.makedirs(folder, exist_ok=True)
        resident = []
        for i, (name, audio) in enumerate(HOSTILE):
            with self.subTest(name):
                stem = os.path.join(folder, f"9999-12-31_23-59-{i:02d}_hostile")
                with open(stem + ".wav", "wb") as f:
                    f.write(audio)
                take_id = f"hostile-{i}"
                with open(stem + ".json", "w") as f:
                    json.dump({"takeId": take_id, "sampleRate": 48000, "bitDepth": 16, "channels": 1, "sizeBytes": 60,
                               "musicTiming": {"alignment": "measured", "partStartSample": 0,
                                               "anchors": [[0, 0, 48000, 0, 0, 1, 0]]}}, f)
                started = time.monotonic()
                while host.last_take_id("a") != take_id:
                    self.assertLess(time.monotonic() - started, 10, "auto-load never took the file")
                    time.sleep(0.1)
                for at in (0, 4, 8):
                    reply = host.send(f"transport a {at} 20 1")
                    self.assertTrue(reply["ok"], reply)
                self.assertLess(time.monotonic() - started, 15, "the host stayed responsive")
                resident.append(self.resident_kb(host))
        self.assertGreater(resident[0], 0)
        self.assertLess(max(resident) - resident[0], 100_000, resident)
        self.assertIsNone(host.process.poll())

    @staticmethod
    def resident_kb(host):
        with open(f"/proc/{host.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

if __name__ == "__main__":
    unittest.main()
