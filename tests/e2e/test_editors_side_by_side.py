"""Instances' editors in one VST3 test host, as a producer's tracks in a DAW. Several open side
by side, one closed: every other one stays live, its status polls still reaching the engine
every second (its pill follows what the engine answers) and its window showing the engine's
loss within 2 s of the engine stopping; once all are closed, one opened again is live as well.
The only editor taken off screen, closed or removed with its view kept by the host: the
plug-in's own message-thread work still runs (a new take is auto-loaded), and the kept view
attached again is a live editor. Against the fake engine, from a bundle without an engine of
its own (nothing is launched when the fake one stops), on an X display of the test's own."""
import json
import os
import sys
import time
import unittest

from harness import curl
from plugin_host import PluginHost, copy_bundle, kill_namespace_engines
from takes import metadata_for, wav_bytes
from test_editor_engine import FakeEngineSetUp
from test_plugin_editor import PALETTES
from test_plugin_host import blob

WIDTH, HEIGHT = 960, 620
PLACES = ((0, 0), (WIDTH, 0), (0, HEIGHT))
COLOURS = PALETTES["dark"]
# The polls come every second; the rest is slack for a busy machine.
SHOWN_WITHIN_S = 2.0

CASES = (
    ("two editors, the second closed", ("a", "b"), "b"),
    ("three editors, the first closed", ("a", "b", "c"), "a"),
)
# Ways a host takes the only editor off screen: it closes the window (JUCE's hosting releases
# the view with it), or it removes the view and keeps it to attach again, as a DAW hiding an
# editor may. The instance is opened, then hidden.
OFF_SCREEN = (
    ("the host's editor closed", "editor", "closeeditor"),
    ("a view the host keeps, removed", "ownview", "removeview"),
)
# The take library looks at its folder twice a second; the rest is slack.
TAKE_LOADED_WITHIN_S = 10.0


class EditorView:
    """One editor's window on the screen."""

    def __init__(self, pixel, place):
        self.pixel, (self.x, self.y) = pixel, place

    def pill_colours(self):
        """The colours along the middle of the header's engine pill, left of the settings button."""
        return {self.pixel(self.x + x, self.y + 28) for x in range(WIDTH // 2, WIDTH - 56)}

    def connected(self):
        return COLOURS["success"] in self.pill_colours()

    def lost(self):
        colours = self.pill_colours()
        return COLOURS["success"] not in colours and bool(colours & {COLOURS["warning"], COLOURS["danger"]})


class EditorsSideBySide(FakeEngineSetUp, unittest.TestCase):
    screen = f"{2 * WIDTH}x{2 * HEIGHT}"
    framebuffer = True  # read as drawn: a capture would add its own seconds on a busy machine

    def setUp(self):
        super().setUp()
        self.addCleanup(kill_namespace_engines, self.net)
        self.bundle = copy_bundle(self.home, "")
        self.takes = 0

    def set_status_mode(self, mode):
        reply = curl(self.net, "desktop", "POST", "/fake/mode", body=json.dumps({"path": "/api/v1/status", "mode": mode}))
        self.assertEqual(reply.status, 200, reply)

    def views(self, names):
        pixel = self.display.screen()
        return {name: EditorView(pixel, self.places[name]) for name in names}

    def wait_until(self, names, shown, timeout, what):
        """Reads the screen until every named editor's window shows `shown`; the seconds that took."""
        started = time.monotonic()
        while True:
            views = self.views(names)
            waiting = [name for name, view in views.items() if not shown(name, view)]
            elapsed = time.monotonic() - started
            if not waiting:
                return elapsed
            self.assertLess(elapsed, timeout, f"{what}: not shown by {waiting} after {elapsed:.1f} s")
            time.sleep(0.05)

    def start_host(self):
        """A test host on the display, with the fake engine up and answering."""
        if self.fake.poll() is not None:
            self.start_fake()
        self.set_status_mode("ok")
        self.loaded = set()
        return PluginHost(self.net, bundle=self.bundle, home=self.home, display=self.display.name)

    def open_editors(self, host, names, command="editor"):
        """Each named instance's editor, opened by `command` at its place, connected."""
        for name in names:
            if name not in self.loaded:
                self.assertTrue(host.send(f"load {name}")["ok"])
                settings = f'<CORVALE_SETTINGS appearanceMode="dark" editorWidth="{WIDTH}" editorHeight="{HEIGHT}"/>'
                self.assertTrue(host.send(f"setstate {name} " + blob(settings))["ok"])
                self.loaded.add(name)
            x, y = self.places[name]
            opened = host.send(f"{command} {name} {x} {y}")
            self.assertEqual((opened.get("width"), opened.get("height")), (WIDTH, HEIGHT), opened)
        # The first open starts the supervisor's probe of the engine.
        self.wait_until(names, lambda _, view: view.connected(), 30, "connected")

    def assert_live(self, names):
        """Each editor's next polls reach the engine (its pill follows what the engine answers),
        and its window shows the engine's loss."""
        figures = []
        for mode, shown, what in (("notok", EditorView.lost, "a status that is not ok"),
                                  ("ok", EditorView.connected, "the status ok again")):
            self.set_status_mode(mode)
            figures.append(self.wait_until(names, lambda _, view: shown(view), SHOWN_WITHIN_S, what))
        self.stop_fake()
        figures.append(self.wait_until(names, lambda _, view: view.lost(), SHOWN_WITHIN_S, "the engine's loss"))
        return figures

    def run_case(self, case, steps):
        """`steps` (host) -> seconds to show, in a host of its own that has gone when it ends:
        its windows leave the places to the next case's."""
        host = self.start_host()
        try:
            figures = steps(host)
        finally:
            host.close()
        print(f"{case}: " + ", ".join(f"{s:.2f}" for s in figures) + " s", file=sys.stderr)

    def test_closing_one_editor_leaves_the_others_live(self):
        for case, names, closed in CASES:
            with self.subTest(case):
                self.places = dict(zip(names, PLACES))
                self.run_case(case, lambda host: self.close_one_of(host, names, closed))

    def close_one_of(self, host, names, closed):
        self.open_editors(host, names)
        self.assertTrue(host.send(f"closeeditor {closed}")["ok"])
        remaining = [name for name in names if name != closed]
        figures = self.assert_live(remaining)

        # All closed, then one opened again.
        for name in remaining:
            self.assertTrue(host.send(f"closeeditor {name}")["ok"])
        self.start_fake()
        self.open_editors(host, names[:1])
        return figures + self.assert_live(names[:1])

    def test_the_plugin_stays_live_with_its_editor_off_screen(self):
        self.places = {"a": PLACES[0]}
        for case, show, hide in OFF_SCREEN:
            with self.subTest(case):
                self.run_case(case, lambda host: self.take_off_screen(host, show, hide))

    def take_off_screen(self, host, show, hide):
        self.open_editors(host, ["a"], show)
        self.assertTrue(host.send(f"{hide} a")["ok"])
        # The processor's own message-thread work: a new take in the folder is auto-loaded.
        take = self.write_take()
        started = time.monotonic()
        while host.last_take_id("a") != take:
            self.assertLess(time.monotonic() - started, TAKE_LOADED_WITHIN_S, "the new take was never loaded")
            time.sleep(0.05)
        figures = [time.monotonic() - started]
        if show == "ownview":
            # Attached again, the kept view is a live editor.
            self.open_editors(host, ["a"], "attachview")
            figures += self.assert_live(["a"])
            self.assertTrue(host.send("releaseview a")["ok"])
        return figures

    def write_take(self):
        """A take in the recordings folder, named to list as the newest; its id."""
        folder = os.path.join(self.home, "Music", "Corvale", "Recordings")
        os.makedirs(folder, exist_ok=True)
        self.takes += 1
        take_id = f"take-{self.takes}"
        stem = os.path.join(folder, f"2099-01-01_00-00-{self.takes:02d}_{take_id}")
        audio = wav_bytes()
        with open(stem + ".wav", "wb") as f:
            f.write(audio)
        with open(stem + ".json", "w") as f:
            json.dump(metadata_for(audio, take_id=take_id), f)
        return take_id


if __name__ == "__main__":
    unittest.main()
