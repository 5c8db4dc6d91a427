"""The built Corvale.vst3 loaded by a real VST3 host: identity, buses, audio and saved state."""
import os
import re
import struct
import unittest

from harness import TestNetwork
from plugin_host import PluginHost, kill_namespace_engines
from takes import wav_bytes


def class_id(word2):
    # Four 32-bit words: 0xABCDEF01, the class word, 'CrVl', 'Crvl'.
    return "ABCDEF01" + word2 + b"CrVl".hex().upper() + b"Crvl".hex().upper()


def blob(xml_text):
    data = xml_text.encode()
    return (b"VC2!" + struct.pack("<i", len(data) + 1) + data + b"\0").hex()


def settings_xml(state_hex):
    """The XML text of a saved state: magic, little-endian length, text, NUL."""
    data = bytes.fromhex(state_hex)
    assert data[:4] == b"VC2!", data[:16]
    length = struct.unpack("<i", data[4:8])[0]
    text = data[8:8 + length].split(b"\0")[0].decode()
    return text[text.index("<CORVALE_SETTINGS"):]


DEFAULTS = ('<CORVALE_SETTINGS autoLoad="1" takeSyncPlayback="0" appearanceMode="auto" lastTakeId="" '
            'liveMicGainDb="-12.0" liveMicMuted="0" liveMicMonitor="0" liveMicSafe="1"/>')


class PluginHostTest(unittest.TestCase):
    def setUp(self):
        self.net = TestNetwork()
        self.host = PluginHost(self.net)

    def tearDown(self):
        self.host.close()
        kill_namespace_engines(self.net)
        self.net.close()

    def test_factory_identity(self):
        factory = self.host.send("factory")
        self.assertTrue(factory["ok"])
        self.assertTrue(factory["sameFactory"])
        self.assertEqual((factory["vendor"], factory["url"], factory["email"], factory["flags"]), ("Corvale", "", "", 16))
        component, controller = factory["classes"]
        self.assertEqual(component["cid"], class_id("9182FAEB"))
        self.assertEqual(controller["cid"], class_id("1234ABCD"))
        self.assertEqual(component["category"], "Audio Module Class")
        self.assertEqual(controller["category"], "Component Controller Class")
        for info in (component, controller):
            self.assertEqual((info["name"], info["vendor"], info["version"], info["sdkVersion"]),
                             ("Corvale", "Corvale", "1.3.0", "VST 3.7.2"))
            self.assertEqual((info["subCategories"], info["cardinality"], info["classFlags"]), ("Fx", 0x7FFFFFFF, 0))

        loaded = self.host.send("load a")
        self.assertTrue(loaded["ok"], loaded)
        self.assertEqual((loaded["name"], loaded["manufacturer"], loaded["version"]), ("Corvale", "Corvale", "1.3.0"))
        self.assertEqual((loaded["inputs"], loaded["outputs"], loaded["isInstrument"]), (2, 2, False))
        self.assertEqual((loaded["acceptsMidi"], loaded["producesMidi"], loaded["tail"]), (False, False, 0.0))

    def test_bus_layouts_and_audio_pass_through(self):
        self.assertTrue(self.host.send("load a")["ok"])
        layouts = self.host.send("layouts a")
        for accepted in ("stereo-stereo", "mono-mono", "mono-stereo", "stereo-mono", "disabled-stereo"):
            self.assertTrue(layouts[accepted], accepted)
        for refused in ("stereo-5.1", "5.1-stereo"):
            self.assertFalse(layouts[refused], refused)

        for inputs, outputs in (("stereo", "stereo"), ("mono", "stereo"), ("disabled", "stereo"), ("stereo", "mono")):
            result = self.host.send(f"audio a {inputs} {outputs}")
            self.assertTrue(result["ok"], (inputs, outputs))
            self.assertEqual(result["passError"], 0.0, (inputs, outputs))
            self.assertEqual(result["extraLevel"], 0.0, (inputs, outputs))

    def test_saved_state_round_trip(self):
        self.assertTrue(self.host.send("load a")["ok"])
        self.assertTrue(self.host.send("load b")["ok"])
        self.assertEqual(settings_xml(self.host.send("getstate a")["state"]), DEFAULTS)
        # The remembered take exists: a take the library cannot find is forgotten after
        # its first complete scan, so the round trip needs one that is there.
        folder = os.path.join(self.host.home, "Music", "Corvale", "Recordings")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "2026-01-01_10-00-00_Take_48000Hz_24bit_mono_x.wav"), "wb") as f:
            f.write(wav_bytes())
        with open(os.path.join(folder, "2026-01-01_10-00-00_Take_48000Hz_24bit_mono_x.json"), "w") as f:
            f.write('{"takeId": "take-42", "title": "Take"}')

        restored = ('<CORVALE_SETTINGS autoLoad="0" takeSyncPlayback="yes" appearanceMode="  DARK " '
                    'lastTakeId="take-42" liveMicGainDb="-100" liveMicMuted="y" liveMicMonitor="1" '
                    'liveMicSafe="0" editorWidth="1280" editorHeight="900"/>')
        self.assertTrue(self.host.send("setstate a " + blob(restored))["ok"])
        expected = ('<CORVALE_SETTINGS autoLoad="0" takeSyncPlayback="1" appearanceMode="dark" '
                    'lastTakeId="take-42" liveMicGainDb="-60.0" liveMicMuted="1" liveMicMonitor="1" '
                    'liveMicSafe="0" editorWidth="1280" editorHeight="900"/>')
        saved = self.host.send("getstate a")["state"]
        self.assertEqual(settings_xml(saved), expected)

        # A state saved by one instance restored into another.
        self.host.send("setstate b " + saved)
        self.assertEqual(settings_xml(self.host.send("getstate b")["state"]), expected)

        # Bad blobs and other roots change nothing.
        good = bytes.fromhex(blob('<CORVALE_SETTINGS autoLoad="1"/>'))
        for bad in (b"VC2!", b"XC2!" + good[4:], good[:4] + struct.pack("<i", 0) + good[8:],
                    bytes.fromhex(blob('CORVALE_SETTINGS autoLoad="1"')),
                    bytes.fromhex(blob('<OTHER autoLoad="1" lastTakeId="x"/>'))):
            self.host.send("setstate a " + bad.hex())
            self.assertEqual(settings_xml(self.host.send("getstate a")["state"]), expected, bad)

        # Missing attributes take their defaults; a whole gain keeps one decimal place.
        # (lastTakeId then names the loaded take once the library has listed it.)
        self.host.send("setstate a " + blob('<CORVALE_SETTINGS liveMicGainDb="40" editorWidth="1000"/>'))
        without_take = lambda xml: re.sub(r'lastTakeId="[^"]*"', "", xml)
        self.assertEqual(without_take(settings_xml(self.host.send("getstate a")["state"])),
                         without_take(DEFAULTS.replace('liveMicGainDb="-12.0"', 'liveMicGainDb="12.0"')))


if __name__ == "__main__":
    unittest.main()
