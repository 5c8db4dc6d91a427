"""Takes sent by the remote singer over the control channel: aiortc plays the phone against the
real engine (signalling through our rooms service), streaming a generated WAV in acked chunks."""
import glob
import json
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time

import test_remote_signaling as signaling
from harness import KILLED_WITHIN_S, PORT, PUBLIC_ADDRESS, Engine
from remote_helpers import PYTHON
from takes import metadata_for, wav_bytes
import live_ring  # from tools/, put on the path by remote_helpers

CHUNK = 16384
RESUME_KEY = "ab" * 32
GENERIC = "Remote operation failed. Check recording format, storage and session state."


class RemoteTakeCase(signaling.SignalingCase):
    def setUp(self):
        super().setUp()
        self.audio = wav_bytes(frames=48000)  # 144 KiB: nine full chunks and a short one
        self.folder = tempfile.mkdtemp(prefix="corvale-take-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.take_path = os.path.join(self.folder, "take.wav")
        with open(self.take_path, "wb") as f:
            f.write(self.audio)
        self.metadata = metadata_for(self.audio, title="Remote Song")
        del self.metadata["transferMethod"]  # the engine sets it

    def connect(self, resume_key=None):
        self.create()
        self.wait_state("waiting")
        request = self.rooms.command("join", name="Ana")
        self.wait_state("approval")
        reply = self.route("POST", "decision", json.dumps({"requestId": request["requestId"], "approved": True}))
        self.assertEqual(reply.status, 200, reply)
        self.wait_state("connecting")
        phone, _ = self.phone_answers(request, name="Ana")
        hello = {"type": "hello", "name": "Ana"}
        if resume_key:
            hello["resumeKey"] = resume_key
        phone.control(hello)
        phone.wait_message("approved", timeout=20)
        self.session_id = self.wait_state("connected")["sessionId"]
        return phone

    def send(self, phone, timeout=60, **options):
        count = sum(1 for e in phone.events if e.get("event") == "take_result")
        phone.send(cmd="take_send", path=self.take_path, metadata=self.metadata, chunk=CHUNK, **options)
        phone.wait(lambda e: sum(1 for x in phone.events if x.get("event") == "take_result") > count, timeout)
        return [e for e in phone.events if e.get("event") == "take_result"][count]

    def recordings(self, pattern="*"):
        return sorted(os.path.basename(p) for p in glob.glob(os.path.join(self.engine.recordings_path(), pattern)))

    def assert_committed(self, result):
        self.assertEqual(result["outcome"], "complete", result)
        self.assertEqual(result["reply"]["takeId"], self.metadata["takeId"])
        wavs = self.recordings("*.wav")
        self.assertEqual(len(wavs), 1, self.recordings())
        with open(os.path.join(self.engine.recordings_path(), wavs[0]), "rb") as f:
            self.assertEqual(f.read(), self.audio)
        sidecars = self.recordings("*.json")
        self.assertEqual(len(sidecars), 1, self.recordings())
        with open(os.path.join(self.engine.recordings_path(), sidecars[0])) as f:
            sidecar = json.load(f)
        self.assertEqual((sidecar["transferMethod"], sidecar["singerName"], sidecar["remoteSessionId"]),
                         ("remote_p2p", "Ana", self.session_id), sidecar)
        self.assertEqual((sidecar["takeId"], sidecar["title"], sidecar["sha256"]),
                         (self.metadata["takeId"], "Remote Song", self.metadata["sha256"]))
        self.assertEqual(self.recordings("*.tmp"), [])


class RemoteTakeTest(RemoteTakeCase):
    def test_a_take_in_acked_chunks_is_committed_like_an_upload(self):
        phone = self.connect()
        result = self.send(phone)
        self.assertEqual((result["startOffset"], result["offset"]), (0, len(self.audio)))
        self.assertEqual(result["chunks"], -(-len(self.audio) // CHUNK))
        acks = [m["offset"] for m in phone.messages("take_ack")]
        self.assertEqual(acks, [0] + [min(len(self.audio), CHUNK * (i + 1)) for i in range(result["chunks"])])
        self.assert_committed(result)

    def test_pause_then_resume_from_the_acked_offset(self):
        phone = self.connect(resume_key=RESUME_KEY)
        paused = self.send(phone, stopAt=3 * CHUNK, stop="pause")
        self.assertEqual((paused["outcome"], paused["offset"], paused["reply"]),
                         ("pause", 3 * CHUNK, {"type": "take_paused"}), paused)
        kept = self.recordings("*.remote-resume.tmp")
        self.assertEqual(len(kept), 1, self.recordings())
        self.assertEqual(os.path.getsize(os.path.join(self.engine.recordings_path(), kept[0])), 3 * CHUNK)
        self.assertNotIn(RESUME_KEY, kept[0])
        self.assertNotIn(self.metadata["takeId"], kept[0])

        resumed = self.send(phone)
        self.assertEqual(resumed["startOffset"], 3 * CHUNK, resumed)
        self.assertEqual(resumed["chunks"], -(-(len(self.audio) - 3 * CHUNK) // CHUNK))
        self.assert_committed(resumed)

    def test_a_later_session_with_the_same_resume_key_continues(self):
        phone = self.connect(resume_key=RESUME_KEY)
        held = self.send(phone, stopAt=3 * CHUNK, stop="hold")
        self.assertEqual(held["offset"], 3 * CHUNK, held)
        reply = self.route("POST", "end")
        self.assertEqual(reply.status, 200, reply)
        self.wait_state("idle")
        self.assertEqual(len(self.recordings("*.remote-resume.tmp")), 1, self.recordings())

        phone = self.connect(resume_key=RESUME_KEY)
        resumed = self.send(phone)
        self.assertEqual(resumed["startOffset"], 3 * CHUNK, resumed)
        self.assert_committed(resumed)

    def test_pause_without_a_resume_key_starts_again_from_zero(self):
        phone = self.connect()
        paused = self.send(phone, stopAt=2 * CHUNK, stop="pause")
        self.assertEqual(paused["reply"], {"type": "take_paused"})
        self.assertEqual(self.recordings("*.tmp"), [])
        again = self.send(phone)
        self.assertEqual(again["startOffset"], 0, again)
        self.assert_committed(again)

    def test_cancel_deletes_the_file(self):
        phone = self.connect(resume_key=RESUME_KEY)
        canceled = self.send(phone, stopAt=2 * CHUNK, stop="cancel")
        self.assertEqual((canceled["outcome"], canceled["reply"]), ("cancel", {"type": "take_canceled"}), canceled)
        self.assertEqual(self.recordings(), [])
        again = self.send(phone)  # the same resume key finds nothing to continue
        self.assertEqual(again["startOffset"], 0, again)
        self.assert_committed(again)

    def test_a_corrupted_take_is_refused_and_removed(self):
        self.metadata["sha256"] = "0" * 64
        phone = self.connect(resume_key=RESUME_KEY)
        result = self.send(phone)
        self.assertEqual(result["outcome"], "refused", result)
        self.assertEqual(result["reply"], {"type": "error", "error": GENERIC})
        self.assertEqual(self.recordings(), [])

    def test_killed_engine_leaves_no_partial_take_after_restart(self):
        phone = self.connect()
        held = self.send(phone, stopAt=4 * CHUNK, stop="hold")
        self.assertEqual(held["outcome"], "hold", held)
        self.assertEqual(len(self.recordings("*.remote.tmp")), 1, self.recordings())
        self.engine.signal(signal.SIGKILL)
        self.engine.wait_exit(KILLED_WITHIN_S)
        self.engine.close(remove_home=False)
        restarted = Engine(self.net, home=self.engine.home, services=self.rooms.environment(
            stun=f"stun:{PUBLIC_ADDRESS}:3478"))
        self.addCleanup(restarted.close)
        restarted.wait_ready()
        deadline = time.monotonic() + 10
        while self.recordings("*.tmp") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.recordings("*.tmp"), [])


# Polls the status routes over the engine's loopback, a fresh connection each time as the
# plug-in does, and prints when each reply came and how long it took.
STATUS_POLLER = """
import http.client, json, sys, time
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    for path in ("/api/v1/live/status", "/api/v1/remote/status"):
        start = time.monotonic()
        try:
            connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=5)
            connection.request("GET", path)
            status = connection.getresponse().status
            connection.close()
        except OSError as error:
            status = str(error)
        done = time.monotonic()
        print(json.dumps({"path": path, "start": start, "ms": (done - start) * 1000, "status": status}), flush=True)
    time.sleep(0.02)
"""


def large_wav(size):
    """A valid 48 kHz 16-bit mono WAV of exactly `size` bytes (silence)."""
    data = size - 44
    header = (b"RIFF" + struct.pack("<I", size - 8) + b"WAVE" + b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, 48000, 96000, 2, 16)
              + b"data" + struct.pack("<I", data))
    return header + bytes(data)


class LargeRemoteTakeTest(RemoteTakeCase):
    """A 256 MiB take commits while the singer's live audio plays and the status routes are
    polled: the commit, the live audio and the routes all keep working."""

    SIZE = 256 * 1024 * 1024

    def setUp(self):
        super().setUp()
        self.audio = large_wav(self.SIZE)
        with open(self.take_path, "wb") as f:
            f.write(self.audio)
        self.metadata = metadata_for(self.audio, title="Remote Song", bits=16, codec="pcm_s16le",
                                     durationMs=(self.SIZE - 44) * 1000 // 96000)
        del self.metadata["transferMethod"]

    def sample_ring(self, stop, samples):
        with live_ring.LiveRing(self.engine.ring_path()) as ring:
            while not stop.is_set():
                samples.append((time.monotonic(), ring["writeIndex"]))
                time.sleep(0.01)

    def test_live_audio_and_status_keep_going_while_a_large_take_commits(self):
        phone = self.connect(resume_key=RESUME_KEY)
        paused = self.send(phone, stopAt=CHUNK, stop="pause")
        self.assertEqual(paused["reply"], {"type": "take_paused"}, paused)
        kept = self.recordings("*.remote-resume.tmp")
        self.assertEqual(len(kept), 1, self.recordings())
        # As if the phone had sent all but the last chunk in an earlier session.
        with open(os.path.join(self.engine.recordings_path(), kept[0]), "ab") as f:
            f.write(memoryview(self.audio)[CHUNK:self.SIZE - CHUNK])

        phone.send(cmd="heartbeats", everyMs=2000)  # as the app does: the session and its live audio end without them
        ready = phone.request({"type": "live_start"}, "live_ready")
        poller = subprocess.Popen(self.net.exec_prefix("desktop") + [PYTHON, "-c", STATUS_POLLER, str(PORT), "12"],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: poller.poll() is None and poller.kill())
        stop, samples = threading.Event(), []
        sampler = threading.Thread(target=self.sample_ring, args=(stop, samples), daemon=True)
        phone.send(cmd="live_tone", liveId=ready["liveId"], generation=ready["generation"], count=400)
        time.sleep(1.0)  # the tone and the polls are under way before the commit starts
        sampler.start()

        seen = len(phone.events)
        phone.send(cmd="take_send", path=self.take_path, metadata=self.metadata, chunk=CHUNK)
        marks = {}

        def mark(event):
            if phone.events.index(event) < seen:
                return False
            if event.get("event") == "text" and '"take_ack"' in event["text"] \
                    and json.loads(event["text"])["offset"] == self.SIZE:
                marks.setdefault("finish", time.monotonic())
            if event.get("event") == "take_result":
                marks["result"] = time.monotonic()
                return True
            return False
        result = phone.wait(mark, timeout=120)
        time.sleep(1.0)
        stop.set()
        sampler.join()
        phone.wait(lambda e: e.get("event") == "live_tone_sent", timeout=30)
        polls = [json.loads(line) for line in poller.communicate(timeout=30)[0].splitlines()]

        self.assertEqual((result["outcome"], result["startOffset"], result["chunks"]),
                         ("complete", self.SIZE - CHUNK, 1), (result, self.engine.log()[-3000:]))
        self.assertIn("finish", marks)
        begin, end = marks["finish"], marks["result"]
        # Whether the commit holds up live audio or the status routes is checked with a held
        # commit in the unit tests; here the whole path keeps working around a real one, and the
        # timings are shown, not judged (a loaded machine stretches them).
        self.assertGreater(samples[-1][1], samples[0][1], "no live audio reached the ring")
        after = [index for t, index in samples if t >= end]
        self.assertTrue(after and after[-1] > max(index for t, index in samples if t <= end),
                        "live audio stopped with the commit")
        self.assertEqual([p for p in polls if p["status"] != 200], [])
        for route in ("live/status", "remote/status"):
            self.assertTrue(any(p["path"].endswith(route) and p["start"] > end for p in polls), route)
        inside = [(t, index) for t, index in samples if begin <= t <= end]
        gaps, last_change = [], begin
        for (t0, i0), (t1, i1) in zip(inside, inside[1:]):
            if i1 != i0:
                gaps.append(t1 - last_change)
                last_change = t1
        gaps.append(end - last_change)
        during = [p["ms"] for p in polls if begin <= p["start"] <= end]
        print(f"commit {end - begin:.2f} s, {len(during)} polls during it, slowest "
              f"{max(during, default=0):.1f} ms, longest ring gap {max(gaps) * 1000:.0f} ms")

        self.assert_committed(result)
        phone.request({"type": "live_stop"}, "live_stopped")


if __name__ == "__main__":
    import unittest
    unittest.main()
