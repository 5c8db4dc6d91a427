"""The plug-in's editor opened by a real VST3 host on an X display (Xvfb, started here):
captured from the screen in dark and light once the plug-in's own engine is up and the
Connect tab shows the pairing view, with background, chrome and cards checked against the
theme's palette. The captures are kept under the build's artefacts folder."""
import mmap
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from harness import TestNetwork
from plugin_host import PluginHost, kill_namespace_engines
from test_plugin_host import blob

SNAPSHOTS = os.environ.get("CORVALE_SNAPSHOT_DIR", "")

# Background, chrome, cards and the pill's dots (connected, starting, lost) of each theme.
PALETTES = {
    "dark": {"background": (0x0C, 0x0D, 0x10), "chrome": (0x11, 0x12, 0x16), "card": (0x16, 0x17, 0x1B),
             "success": (0x34, 0xD2, 0x7B), "warning": (0xF5, 0xB5, 0x44), "danger": (0xFF, 0x5A, 0x5F)},
    "light": {"background": (0xF3, 0xF3, 0xF5), "chrome": (0xFB, 0xFB, 0xFC), "card": (0xFF, 0xFF, 0xFF),
              "success": (0x1E, 0x9E, 0x5A), "warning": (0xC9, 0x8A, 0x12), "danger": (0xD9, 0x3A, 0x3F)},
}
# Inside the Connect tab's right card, which only the pairing view draws (the engine card of
# a tab without an engine sits in the middle), right of its content.
RIGHT_CARD = (1090, 540)


def blend(base, over, alpha):
    return tuple(round(b + (o - b) * alpha / 255) for b, o in zip(base, over))


class Display:
    """Xvfb in the test's desktop namespace, so the host there reaches it: on its abstract
    socket only (no file in /tmp/.X11-unix), which belongs to that namespace, so no process
    outside it connects to this display by chance."""

    def __init__(self, net, size="1400x900", framebuffer=False):
        """With `framebuffer`, Xvfb draws into a file that `screen` reads in place: no capture
        to wait for, so a test can time what it sees."""
        self.net = net
        self.framebuffer = tempfile.mkdtemp(prefix="corvale-screen-") if framebuffer else None
        read, write = os.pipe()
        self.process = subprocess.Popen(net.exec_prefix("desktop") + [
            "Xvfb", "-displayfd", str(write), "-screen", "0", size + "x24", "-nolisten", "tcp", "-nolisten", "unix", "-noreset"]
            + (["-fbdir", self.framebuffer] if framebuffer else []),
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        assert number, "Xvfb gave no display"
        self.name = ":" + number
        self.mapped = None

    def screen(self):
        """The screen as Xvfb has drawn it so far, (x, y) -> (r, g, b), read from its framebuffer
        file: an XWD image, 32 bits a pixel, least significant byte first."""
        if self.mapped is None:
            with open(os.path.join(self.framebuffer, "Xvfb_screen0"), "rb") as f:
                self.mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
            header = struct.unpack(">25I", self.mapped[:100])
            header_size, byte_order, bits_per_pixel, self.line, colours = header[0], header[7], header[11], header[12], header[19]
            assert (byte_order, bits_per_pixel) == (0, 32), header
            self.pixels = header_size + 12 * colours
        mapped, line, pixels = self.mapped, self.line, self.pixels

        def pixel(x, y):
            at = pixels + y * line + 4 * x
            return mapped[at + 2], mapped[at + 1], mapped[at]
        return pixel

    def capture(self):
        """The screen as rows of (r, g, b), and the PPM bytes."""
        xwd = subprocess.run(self.net.exec_prefix("desktop") + ["xwd", "-root", "-silent", "-display", self.name],
                             capture_output=True, check=True).stdout
        ppm = subprocess.run(["xwdtopnm"], input=xwd, capture_output=True, check=True).stdout
        ppm = subprocess.run(["pnmdepth", "255"], input=ppm, capture_output=True, check=True).stdout
        return parse_ppm(ppm), ppm

    def close(self):
        self.process.terminate()
        self.process.wait(10)
        if self.mapped is not None:
            self.mapped.close()
        if self.framebuffer:
            shutil.rmtree(self.framebuffer, ignore_errors=True)


def parse_ppm(data):
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    assert fields[0] == b"P6" and fields[3] in (b"255", b"65535"), fields
    width = int(fields[1])
    pixels = data[at + 1:]
    if fields[3] == b"255":
        return lambda x, y: tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3])
    # Two bytes a sample, most significant first.
    return lambda x, y: tuple(pixels[(y * width + x) * 6 + 2 * i] for i in range(3))


class PluginEditorTest(unittest.TestCase):
    def setUp(self):
        self.net = TestNetwork()
        self.display = Display(self.net)
        self.host = PluginHost(self.net, display=self.display.name)

    def tearDown(self):
        self.host.close()
        self.display.close()
        kill_namespace_engines(self.net)
        self.net.close()

    def open_editor(self, name, settings):
        loaded = self.host.send(f"load {name}")
        self.assertTrue(loaded["ok"], loaded)
        self.assertTrue(self.host.send(f"haseditor {name}")["hasEditor"])
        self.assertTrue(self.host.send(f"setstate {name} " + blob(settings))["ok"])
        opened = self.host.send(f"editor {name}")
        self.assertTrue(opened["ok"], opened)
        return opened

    def settled_capture(self, probe, expected, timeout=8):
        """Captures until the probe pixel shows the expected colour (the editor maps and
        paints asynchronously, and its engine starts), at most `timeout` seconds."""
        return self.capture_when(lambda pixel: pixel(*probe) == expected, timeout)

    def capture_when(self, shown, timeout):
        deadline = time.monotonic() + timeout
        while True:
            pixel, ppm = self.display.capture()
            if shown(pixel) or time.monotonic() > deadline:
                return pixel, ppm
            time.sleep(0.2)

    @staticmethod
    def pill_dot(pixel, colour):
        """The header's engine pill, left of the settings button, shows a dot of `colour`."""
        return any(pixel(x, 28) == colour for x in range(700, 1120 - 56))

    def test_editor_dark_and_light(self):
        for mode in ("dark", "light"):
            with self.subTest(mode=mode):
                colours = PALETTES[mode]
                opened = self.open_editor(mode, f'<CORVALE_SETTINGS appearanceMode="{mode}"/>')
                width, height = opened["width"], opened["height"]
                self.assertEqual((width, height), (1120, 700))

                # The host's engine comes up: the Connect tab's pairing view, faded in, and the
                # pill in the connected colour. Only then is the capture kept.
                pixel, ppm = self.capture_when(lambda pixel: pixel(*RIGHT_CARD) == colours["card"]
                                               and self.pill_dot(pixel, colours["success"]), 60)
                self.assertEqual(pixel(*RIGHT_CARD), colours["card"], "the pairing view's right card")
                self.assertTrue(self.pill_dot(pixel, colours["success"]), "the pill says the engine is connected")
                if SNAPSHOTS:
                    os.makedirs(SNAPSHOTS, exist_ok=True)
                    png = subprocess.run(["pnmtopng"], input=ppm, capture_output=True, check=True).stdout
                    with open(os.path.join(SNAPSHOTS, f"editor-host-{mode}.png"), "wb") as f:
                        f.write(png)

                line_over = (255, 255, 255) if mode == "dark" else (0, 0, 0)
                line_alpha = 0x14 if mode == "dark" else 0x16
                hairline = blend(colours["chrome"], line_over, line_alpha)
                self.assertEqual(pixel(8, 360), colours["background"], "margin beside the tab")
                self.assertEqual(pixel(5, 100), colours["background"], "margin")
                self.assertEqual(pixel(24, 300), colours["card"], "the left card")
                self.assertEqual(pixel(200, 4), colours["chrome"], "header")
                self.assertEqual(pixel(700, height - 14), colours["chrome"], "status line")
                for where, (x, y) in (("header line", (200, 55)), ("status line top", (700, height - 28))):
                    got = pixel(x, y)
                    self.assertTrue(all(abs(g - e) <= 1 for g, e in zip(got, hairline)), (where, got, hairline))
                self.assertEqual(pixel(21, 28), (255, 255, 255), "logo tile")
                # Outside the window the screen is still Xvfb's black.
                self.assertEqual(pixel(width + 20, 20), (0, 0, 0))
                self.assertTrue(self.host.send(f"closeeditor {mode}")["ok"])
                self.assertTrue(self.host.send(f"unload {mode}")["ok"])

    def test_restored_theme_reaches_the_open_editor(self):
        self.open_editor("a", '<CORVALE_SETTINGS appearanceMode="dark"/>')
        self.settled_capture((8, 360), PALETTES["dark"]["background"])
        self.assertTrue(self.host.send("setstate a " + blob('<CORVALE_SETTINGS appearanceMode="light"/>'))["ok"])
        pixel, _ = self.settled_capture((8, 360), PALETTES["light"]["background"])
        self.assertEqual(pixel(8, 360), PALETTES["light"]["background"])
        self.assertEqual(pixel(200, 4), PALETTES["light"]["chrome"])

    def test_editor_size_comes_from_the_saved_state(self):
        opened = self.open_editor("a", '<CORVALE_SETTINGS editorWidth="1300" editorHeight="800"/>')
        self.assertEqual((opened["width"], opened["height"]), (1300, 800))


if __name__ == "__main__":
    unittest.main()
