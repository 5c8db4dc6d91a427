"""The editor talking to the engine, end to end. The editor runs in-process in the plug-in's
test program (its JUCE copy is not reachable from the VST3 host), inside the engine's network
namespace with the engine's HOME and on an X display of the test's own: against the real
engine with the phone in its namespace (pairing from the Connect tab, the live microphone in
the Live Mic tab), and against a fake engine for replies the real one never gives."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import CLOSED_SERVICES, KILLED_WITHIN_S, EngineTestCase, TestNetwork, curl
from live_helpers import start_sim
from remote_helpers import Phone, security_code, start_internet_engine
from test_pairing import SECRET, REJECTED, new_request
from test_plugin_editor import Display

PLUGIN_TESTS = os.environ.get("CORVALE_PLUGIN_TESTS", "")
HERE = os.path.dirname(os.path.abspath(__file__))
SNAPSHOTS = os.environ.get("CORVALE_SNAPSHOT_DIR", "")

class EditorRun:
    """One gtest of the plug-in's test program in the desktop namespace, with a folder for the
    files it leaves and the handshakes it asks for ("ask-X" answered by the test's own files)."""

    def __init__(self, net, home, display, test, env=None):
        self.folder = tempfile.mkdtemp(prefix="corvale-editor-")
        env = dict(os.environ, CORVALE_E2E_HOME=home, CORVALE_E2E_DIR=self.folder, DISPLAY=display, **CLOSED_SERVICES, **(env or {}))
        env.pop("XDG_CONFIG_HOME", None)
        for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
            env[proxy] = "http://127.0.0.1:9"  # ignored by the editor's client
        self.process = subprocess.Popen(net.exec_prefix("desktop") + [PLUGIN_TESTS, "--gtest_filter=" + test],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
        self.output = ""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        self.output = self.process.stdout.read()

    def path(self, name):
        return os.path.join(self.folder, name)

    def wait_for(self, name, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.process.poll() is None:
            if os.path.exists(self.path(name)):
                return True
            time.sleep(0.05)
        return os.path.exists(self.path(name))

    def done(self, name):
        with open(self.path(name), "w") as f:
            f.write("1")

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def finish(self, timeout=120):
        self.process.wait(timeout)
        self.reader.join(10)
        return self.process.returncode

    def keep(self, *names):
        if SNAPSHOTS:
            os.makedirs(SNAPSHOTS, exist_ok=True)
            for name in names:
                if os.path.exists(self.path(name)):
                    shutil.copy(self.path(name), os.path.join(SNAPSHOTS, "e2e-" + name))

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(KILLED_WITHIN_S)
        shutil.rmtree(self.folder, ignore_errors=True)


def decode_qr(png):
    pnm = subprocess.run(["pngtopnm", png], capture_output=True, check=True).stdout
    done = subprocess.run(["zbarimg", "-q", "--raw", "--nodbus", "-"], input=pnm, capture_output=True)
    return done.stdout.decode().rstrip("\n")


class EditorAndEngine(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.display = Display(self.net)
        self.addCleanup(self.display.close)

    def run_editor(self, test):
        editor = EditorRun(self.net, self.engine.home, self.display.name, test)
        self.addCleanup(editor.close)
        return editor

    def assert_passed(self, editor, timeout=120):
        code = editor.finish(timeout)
        self.assertEqual(code, 0, editor.output[-5000:])
        self.assertIn("[  PASSED  ] 1 test", editor.output)

    def phone(self, method, path, body=None):
        return curl(self.net, "phone", method, path, body=body)

    def test_pairing_from_the_connect_tab(self):
        editor = self.run_editor("EditorWithEngine.PairsAPhone")
        self.assertTrue(editor.wait_for("ask-requests", 30), editor.output[-3000:])

        # The QR code on screen carries the editor's payload, which is the engine's apart
        # from the time stamp it puts into every payload.
        shown = editor.read("qr-payload.txt")
        self.assertEqual(decode_qr(editor.path("qr.png")), shown)
        fresh = json.loads(curl(self.net, "desktop", "GET", "/api/v1/pairing-payload").json()["qrPayload"])
        shown_json = json.loads(shown)
        self.assertEqual({k: v for k, v in shown_json.items() if k != "createdAt"},
                         {k: v for k, v in fresh.items() if k != "createdAt"})

        # One phone's name carries an override, an isolate and a zero-width space: the
        # Connect tab shows the name they would disguise.
        names = {"ok-phone": ("\u202eenohP s'ecilA\u202c\u200b\u2066", "enohP s'ecilA"),
                 "no-phone": ("No Phone", "No Phone"), "late-phone": ("Late \u2068Phone\u2069", "Late Phone")}
        for request_id, (sent, _) in names.items():
            created = self.phone("POST", "/api/v2/pairing/requests",
                                 json.dumps(json.loads(new_request(request_id, deviceName=sent)), ensure_ascii=False))
            self.assertEqual(created.status, 202, created)
            time.sleep(0.05)  # keeps the engine's order of arrival
        editor.done("requests-made")

        self.assertTrue(editor.wait_for("ask-stop-engine", 30), editor.output[-3000:])
        # The engine lists its requests in its own order; the editor decides the first shown.
        approved_id, rejected_id = editor.read("approve-id.txt"), editor.read("reject-id.txt")
        self.assertEqual(len({approved_id, rejected_id} & {"ok-phone", "no-phone", "late-phone"}), 2)
        approved = self.phone("POST", "/api/v2/pairing/requests/status",
                              json.dumps({"requestId": approved_id, "requestSecret": SECRET}))
        self.assertEqual(approved.status, 200, approved)
        self.assertEqual(approved.json()["state"], "approved")
        self.assertEqual(approved.json()["pairingToken"], self.engine.identity()["pairingToken"])
        rejected = self.phone("POST", "/api/v2/pairing/requests/status",
                              json.dumps({"requestId": rejected_id, "requestSecret": SECRET}))
        self.assertEqual((rejected.status, rejected.body), REJECTED)

        listed = {editor.read(f"{step}-id.txt"): editor.read(f"{step}-name.txt") for step in ("approve", "reject", "pending")}
        self.assertEqual(listed, {request_id: cleaned for request_id, (_, cleaned) in names.items()})

        self.engine.process.kill()
        self.engine.process.wait(KILLED_WITHIN_S)
        editor.done("engine-stopped")
        self.assert_passed(editor)
        editor.keep("connect.png", "connect-request.png", "connect-unreachable.png")

    def test_live_mic_from_the_live_mic_tab(self):
        editor = self.run_editor("EditorWithEngine.MonitorsTheLiveMic")
        self.assertTrue(editor.wait_for("ask-stream", 30), editor.output[-3000:])
        sim = start_sim(self.net, self.engine, "--seconds", "25", "--frequency", "440", "--amplitude", "0.5",
                        "--heartbeat-ms", "1000")
        self.addCleanup(self.end_sim, sim)
        deadline = time.monotonic() + 10
        while curl(self.net, "desktop", "GET", "/api/v1/live/status").json().get("state") != "streaming":
            self.assertLess(time.monotonic(), deadline, "the phone never streamed")
            time.sleep(0.05)
        editor.done("streaming")
        self.assert_passed(editor)
        self.assertTrue(self.engine.wait_for_log("[Live Mic] Session stopped via API by plugin reason=user_stop"),
                        self.engine.log()[-3000:])
        editor.keep("livemic-live.png", "diagnostics.txt")

    def test_settings_tab_shows_the_engine(self):
        os.makedirs(self.engine.recordings_path(), exist_ok=True)
        editor = self.run_editor("EditorWithEngine.SettingsShowTheEngine")
        self.assert_passed(editor)
        shown = json.loads(editor.read("settings.json"))
        self.assertEqual(shown["desktopName"], self.engine.identity()["desktopName"])
        self.assertEqual(os.path.realpath(shown["recordingsPath"]), os.path.realpath(self.engine.recordings_path()))
        editor.keep("settings-engine-light.png")

    @staticmethod
    def end_sim(sim):
        if sim.poll() is None:
            sim.kill()
        sim.communicate(timeout=KILLED_WITHIN_S)


class EditorAndRemoteSinger(unittest.TestCase):
    """The engine with the rooms service, the STUN responder and the singer's phone (aiortc) in
    the public namespace; the editor drives the session from the Remote Session tab."""

    def setUp(self):
        self.net, self.rooms, self.stun, self.engine = start_internet_engine(self)
        self.display = Display(self.net)
        self.addCleanup(self.display.close)

    def test_a_singer_from_the_remote_tab(self):
        editor = EditorRun(self.net, self.engine.home, self.display.name, "EditorWithEngine.RecordsARemoteSinger")
        self.addCleanup(editor.close)
        self.assertTrue(editor.wait_for("ask-join", 40), editor.output[-3000:])
        request = self.rooms.command("join", name="Ana")
        editor.done("joined")

        self.assertTrue(editor.wait_for("ask-answer", 30), editor.output[-3000:])
        self.assertEqual(editor.read("approved-id.txt"), request["requestId"])
        decision = self.rooms.wait_call("rooms/decision")
        self.assertEqual((decision["body"]["requestId"], decision["body"]["approved"]), (request["requestId"], True))
        phone = Phone(self.net, "public")
        self.addCleanup(phone.close)
        offer = request["invitation"]["sdp"]
        answer = phone.answer(offer)
        self.assertEqual(answer["event"], "answer", answer)
        self.rooms.command("answer", answer={"app": "CorvaleRemote", "v": 1, "type": "answer",
                                             "sessionId": request["invitation"]["sessionId"], "sdp": answer["sdp"], "name": "Ana"})
        phone.wait(lambda e: e.get("event") == "open" and e["channel"] == "control", timeout=30)
        phone.control({"type": "hello", "name": "Ana"})
        phone.wait_message("approved", timeout=20)
        phone.send(cmd="heartbeats", everyMs=2000)  # as the singer's app does while connected
        approved_at = time.monotonic()
        with open(editor.path("phone-code.txt"), "w") as f:
            f.write(security_code(offer, answer["sdp"]))
        editor.done("answered")

        # The producer streams the music cue: Opus RTP on the music track, the host's tone
        # (0.5 peak at the 0 dB cue level) in the decoded audio, each packet tied to the
        # moving play head. It keeps coming past the activity limit while the phone heartbeats.
        self.assertTrue(editor.wait_for("ask-cue", 60), editor.output[-3000:])
        first = phone.wait(lambda e: e.get("event") == "rtp", timeout=20)
        packet = bytes.fromhex(first["hex"])
        self.assertEqual((packet[1] & 0x7F, packet[8:12]), (111, b"CVCU"))
        phone.wait(lambda e: e.get("event") == "audio" and e["frames"] >= 50, timeout=20)
        # Past the session's 15 s activity limit, and at least 300 cue packets (6 s of music)
        # however long the way to the first one took on this machine.
        phone.drain(max(0.0, approved_at + 17 - time.monotonic()))
        enough = time.monotonic() + 30
        while len(phone.messages("cue_timing")) <= 300 and time.monotonic() < enough:
            phone.drain(0.5)
        heard = [e for e in phone.events if e.get("event") == "audio"]
        self.assertGreater(len(heard), 5)
        for event in heard[3:]:
            self.assertAlmostEqual(event["rms"], 0.5 / 2 ** 0.5, delta=0.08, msg=event)
        timing = phone.messages("cue_timing")
        self.assertGreater(len(timing), 300)
        self.assertTrue(all(m["isPlaying"] and m["positionValid"] for m in timing[-100:]), timing[-1])
        self.assertGreater(timing[-1]["songSamples"], timing[-100]["songSamples"])
        self.assertEqual(phone.messages("ended"), [])
        levels = [e["rms"] for e in heard[3:]]
        print(f"cue at the phone: {sum(1 for e in phone.events if e.get('event') == 'rtp')} RTP packets, "
              f"decoded RMS {min(levels):.3f}-{max(levels):.3f}", file=sys.stderr)
        editor.done("cue-heard")

        code = editor.finish(120)
        self.assertEqual(code, 0, editor.output[-5000:])
        self.assertIn("[  PASSED  ] 1 test", editor.output)
        phone.wait_message("ended", timeout=15)
        # Switching the music off told the singer before the end.
        kinds = [m.get("type") for m in phone.messages() if m.get("type") in ("cue_timing", "cue_status", "ended")]
        self.assertEqual(kinds[-2:], ["cue_status", "ended"], kinds[-5:])
        self.assertFalse(phone.messages("cue_status")[-1]["streaming"])
        editor.keep("remote-waiting.png", "remote-approval.png", "remote-connected.png")


class FakeEngineSetUp:
    """The fake engine on 8080 of the test's own namespace, an X display there (of `screen`
    pixels, drawn into a file with `framebuffer`) and a HOME."""
    screen = "1400x900"
    framebuffer = False

    def setUp(self):
        self.net = TestNetwork()
        self.addCleanup(self.net.close)
        self.start_fake()
        self.addCleanup(self.stop_fake)
        self.display = Display(self.net, self.screen, self.framebuffer)
        self.addCleanup(self.display.close)
        self.home = tempfile.mkdtemp(prefix="corvale-fake-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def start_fake(self):
        self.fake = subprocess.Popen(self.net.exec_prefix("desktop") + ["/usr/bin/python3", os.path.join(HERE, "fake_engine.py"), "240"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(self.fake.stdout.readline().strip(), "ready")

    def stop_fake(self):
        if self.fake.poll() is None:
            self.fake.kill()
        self.fake.communicate(timeout=KILLED_WITHIN_S)


class EditorAndFakeEngine(FakeEngineSetUp, unittest.TestCase):
    def run_case(self, test, keep=()):
        editor = EditorRun(self.net, self.home, self.display.name, test)
        self.addCleanup(editor.close)
        code = editor.finish(120)
        self.assertEqual(code, 0, editor.output[-5000:])
        self.assertIn("[  PASSED  ] 1 test", editor.output)
        editor.keep(*keep)
        return editor

    def test_replies_the_real_engine_never_gives(self):
        self.run_case("EditorWithFakeEngine.RepliesTheRealEngineNeverGives", keep=("unavailable.png",))

    def test_remote_tab_replies_of_every_kind(self):
        self.run_case("EditorWithFakeEngine.RemoteRepliesOfEveryKind", keep=("remote-no-lease.png",))

    def test_slow_and_trickling_replies(self):
        editor = self.run_case("EditorWithFakeEngine.SlowAndTricklingRepliesNeverPileUpOrHoldTheEditor")
        print("editor closed in", editor.read("close-ms.txt"), "ms while requests hung", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
