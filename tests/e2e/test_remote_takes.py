"""Takes sent by the remote singer over the control channel: aiortc plays the phone against the
real engine (signalling through our rooms service), streaming a generated WAV in acked chunks."""
import glob
import json
import os
import shutil
import signal
import tempfile
import time

import test_remote_signaling as signaling
from harness import PUBLIC_ADDRESS, Engine
from remote_helpers import Phone
from takes import metadata_for, wav_bytes

CHUNK = 16384
RESUME_KEY = "ab" * 32
GENERIC = "Remote operation failed. Check recording format, storage and session state."


class RemoteTakeTest(signaling.SignalingCase):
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
        phone = Phone(self.net, "public")
        self.addCleanup(phone.close)
        answer = phone.answer(request["invitation"]["sdp"])
        self.assertEqual(answer["event"], "answer", answer)
        self.rooms.command("answer", answer=signaling.answer_for(request["invitation"], answer["sdp"], name="Ana"))
        phone.wait(lambda e: e.get("event") == "open" and e["channel"] == "control", timeout=30)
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
        self.engine.wait_exit()
        self.engine.close(remove_home=False)
        restarted = Engine(self.net, home=self.engine.home, services=self.rooms.environment(
            stun=f"stun:{PUBLIC_ADDRESS}:3478"))
        self.addCleanup(restarted.close)
        restarted.wait_ready()
        deadline = time.monotonic() + 10
        while self.recordings("*.tmp") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.recordings("*.tmp"), [])


if __name__ == "__main__":
    import unittest
    unittest.main()
