"""Take uploads with curl against the real engine: storage, deduplication, every refusal,
the transfer limit, and what a killed engine leaves behind."""
import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import socket

from harness import KILLED_WITHIN_S, Engine, LeaseKeeper, TestNetwork, curl, in_namespace, PHONE_HOST_SIDE, PORT
from takes import metadata_for, stored_files, upload, wav_bytes

STEM = re.compile(r"^\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_(?P<title>.+)_(?P<rate>\d+)Hz_(?P<bits>\d+)bit_(?P<layout>stereo|mono)"
                  r"(_\d+)?_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


# What follows an accepted 8-frame file's data chunk in files that readers of WAV files
# follow too far: forged lengths, a second format, a nested list entry past its list.
HOSTILE_TAILS = [
    ("LIST adtl of forged length", b"LIST" + struct.pack("<I", 0x7FFFFFF0) + b"adtl"),
    ("cue of forged length and count", b"cue " + struct.pack("<II", 0x7FFFFFF0, 0x7FFFFFFF)),
    ("second fmt of 0x8001 channels", b"fmt " + struct.pack("<IHHIIHH", 16, 1, 0x8001, 48000, 96000, 2, 16)),
    ("smpl of about 4 GiB", b"smpl" + struct.pack("<I", 0xFFFFFFF0)),
    ("adtl label past its list", b"LIST" + struct.pack("<I", 16) + b"adtllabl" + struct.pack("<II", 0x80000000, 1)),
    ("iXML over 16 KiB", b"iXML" + struct.pack("<I", 16385) + b"<a>" * 5461 + b"<b"),
]


def eight_frames_then(tail):
    body = (b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 48000, 96000, 2, 16)
            + b"data" + struct.pack("<I", 16) + bytes(16) + tail)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def nested(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


class TakeUpload(unittest.TestCase):
    def setUp(self):
        self.net = TestNetwork()
        self.addCleanup(self.net.close)
        self.work = tempfile.mkdtemp(prefix="corvale-takes-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.engine = self.start_engine()
        self.lease = LeaseKeeper(self.net)
        self.lease.start()
        self.addCleanup(self.lease.stop)
        time.sleep(0.3)

    def start_engine(self, home=None):
        engine = Engine(self.net, home=home)
        self.addCleanup(engine.close)
        engine.wait_ready()
        return engine

    def send(self, audio, metadata, where="phone", **kwargs):
        return upload(self.net, where, self.work, audio, metadata, self.engine.pairing_headers(), **kwargs)

    def recordings(self):
        return stored_files(self.engine.recordings_path())

    def assert_no_temporaries(self):
        leftovers = [name for name in self.recordings() if ".tmp" in name]
        self.assertEqual(leftovers, [])

    def test_stores_take_byte_identical_with_canonical_sidecar(self):
        formats = [
            dict(rate=48000, bits=24, channels=1, codec="pcm_s24le"),
            dict(rate=44100, bits=16, channels=2, codec="pcm_s16le"),
            dict(rate=96000, bits=32, channels=2, codec="pcm_f32le", float32=True),
            dict(rate=8000, bits=32, channels=1, codec="pcm_s32le"),
        ]
        for where, fmt in zip(["phone", "desktop", "phone", "desktop"], formats):
            with self.subTest(where=where, **fmt):
                float32 = fmt.pop("float32", False)
                audio = wav_bytes(rate=fmt["rate"], bits=fmt["bits"], channels=fmt["channels"], float32=float32)
                meta = metadata_for(audio, title="Über Song ✓", singerName="Ana", **fmt)
                code, body, _ = self.send(audio, meta, where=where)
                self.assertEqual(code, 200, body)
                reply = json.loads(body)
                self.assertEqual(list(reply), ["message", "ok", "savedPath", "takeId"])
                self.assertEqual((reply["message"], reply["ok"], reply["takeId"]), ("received", True, meta["takeId"]))

                path = reply["savedPath"]
                self.assertEqual(os.path.dirname(path), self.engine.recordings_path())
                stem = os.path.basename(path)[:-4]
                match = STEM.match(stem)
                self.assertIsNotNone(match, stem)
                self.assertEqual(match["title"], "__ber_Song____")  # each non-ASCII byte becomes "_"
                self.assertEqual((int(match["rate"]), int(match["bits"])), (fmt["rate"], fmt["bits"]))
                self.assertEqual(match["layout"], "stereo" if fmt["channels"] == 2 else "mono")
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), audio)
                with open(path[:-4] + ".json", encoding="utf-8") as f:
                    self.assertEqual(f.read(), json.dumps(meta, indent=4, sort_keys=True, ensure_ascii=False))
        self.assertEqual(len(self.recordings()), 8)
        self.assert_no_temporaries()

    def test_same_take_twice_and_same_id_with_other_audio(self):
        audio = wav_bytes()
        meta = metadata_for(audio)
        code, first, _ = self.send(audio, meta)
        self.assertEqual(code, 200, first)
        code, second, _ = self.send(audio, meta)
        self.assertEqual(code, 200, second)
        self.assertEqual(json.loads(second)["message"], "already_received")
        self.assertEqual(json.loads(second)["savedPath"], json.loads(first)["savedPath"])
        self.assertEqual(len(self.recordings()), 2)

        other = wav_bytes(frames=2400)
        code, body, _ = self.send(other, metadata_for(other, take_id=meta["takeId"]))
        self.assertEqual((code, body), (400, '{"error":"Take ID already belongs to different audio","ok":false}'))
        self.assertEqual(len(self.recordings()), 2)

        # Once the producer deletes the stored WAV the same id can arrive again.
        os.remove(json.loads(first)["savedPath"])
        code, body, _ = self.send(other, metadata_for(other, take_id=meta["takeId"]))
        self.assertEqual(code, 200, body)
        self.assertEqual(json.loads(body)["message"], "received")

    def test_refusals(self):
        audio = wav_bytes(frames=480)
        good = metadata_for(audio)
        big_meta = dict(good, notes="n" * 70000)
        exact_meta = dict(good, notes="")
        exact_meta["notes"] = "n" * (65536 - len(json.dumps(exact_meta)))
        stereo = metadata_for(audio, channels=2)
        upper = dict(good, sha256=good["sha256"].upper())
        no_size = {k: v for k, v in good.items() if k != "sizeBytes"}
        long_id = dict(good, takeId="x" * 129)
        chunked = wav_bytes(frames=482)
        deep = wav_bytes(frames=483)

        def err(text):
            return '{"error":"%s","ok":false}' % text

        rows = [
            ("only metadata", audio, good, {"parts": ["metadata=<{meta}"]}, 400, err("Incomplete upload")),
            ("empty audio", b"", good, {}, 400, err("Incomplete upload")),
            ("only audio", audio, good, {"parts": ["audio=@{audio}"]}, 400, err("Incomplete upload")),
            ("second audio part", audio, good, {"parts": ["metadata=<{meta}", "audio=@{audio}", "audio=@{audio}"]},
             413, err("Unknown or duplicate multipart field")),
            ("unknown part", audio, good, {"parts": ["metadata=<{meta}", "notes=hello", "audio=@{audio}"]},
             413, err("Unknown or duplicate multipart field")),
            ("metadata over 64 KiB", audio, big_meta, {}, 413, err("Metadata exceeds 64 KiB")),
            ("metadata an array", audio, "[1, 2]", {}, 400, err("Invalid take metadata")),
            ("metadata not JSON", audio, "{nope", {}, 400, err("Invalid take metadata")),
            ("title a number", audio, dict(good, title=5), {}, 400, err("Invalid take metadata")),
            ("wrong digest", audio, dict(good, sha256="0" * 64), {}, 400, err("SHA-256 mismatch")),
            ("uppercase digest", audio, upper, {}, 400, err("SHA-256 mismatch")),
            ("no size", audio, no_size, {}, 400, err("Invalid take identity, size or digest")),
            ("takeId of 129 bytes", audio, long_id, {}, 400, err("Invalid take identity, size or digest")),
            ("declared stereo", audio, stereo, {}, 400, err("Unsupported WAV format")),
            ("float codec on integer audio", audio, dict(good, codec="pcm_f32le", bitDepth=32), {}, 400,
             err("Unsupported WAV format")),
            ("not multipart", audio, good, {"parts": [], "extra": ["--data-binary", "@/dev/null"],
                                            "content_type": "application/json"}, 400, err("Must be multipart/form-data")),
            ("multipart in other case", audio, good, {"content_type": "Multipart/Form-Data; boundary=x"}, 400,
             err("Must be multipart/form-data")),
            ("metadata of exactly 64 KiB", audio, exact_meta, {}, 200, None),
            ("chunked body", chunked, metadata_for(chunked), {"extra": ["-H", "Transfer-Encoding: chunked"]}, 200, None),
            ("durationMs of the wrong type still stores", wav_bytes(frames=481), None, {}, 200, None),
            ("metadata nested 16 deep", deep, metadata_for(deep, notes=nested(15)), {}, 200, None),
            ("metadata nested 17 deep", audio, dict(good, notes=nested(16)), {}, 400, err("Invalid take metadata")),
            ("metadata nested 30,000 deep", audio, json.dumps(good)[:-1] + ', "x": ' + "[" * 30000 + "]" * 30000 + "}",
             {}, 400, err("Invalid take metadata")),
        ]
        for label, tail in HOSTILE_TAILS:
            hostile = eight_frames_then(tail)
            rows.append((label, hostile, metadata_for(hostile, bits=16, codec="pcm_s16le"), {}, 400,
                         err("Unsupported WAV format")))
        for label, payload, meta, options, status, body in rows:
            with self.subTest(label):
                if meta is None:
                    meta = metadata_for(payload, durationMs="long")
                code, reply, done = self.send(payload, meta, **options)
                self.assertEqual(code, status, f"{reply} {done.stderr}")
                if body is not None:
                    self.assertEqual(reply, body)
                self.assert_no_temporaries()
        # Only the four accepted takes are stored.
        self.assertEqual(len(self.recordings()), 8)

    def test_fifth_concurrent_upload_is_refused_and_heartbeats_keep_flowing(self):
        audio = wav_bytes(frames=48000 * 2)  # about 288 KB: curl sends Expect only above 1 MiB
        slow = []
        for _ in range(4):
            meta = metadata_for(audio)
            thread = threading.Thread(target=lambda m=meta: slow.append(
                self.send(audio, m, extra=["--limit-rate", "40k", "-H", "Expect:"], timeout=60)))
            thread.start()
            slow.append(thread)
        # Each transfer holds its slot from the temporary it opens; a busy machine may take a
        # while to start four curls.
        deadline = time.monotonic() + 20
        while sum(n.endswith(".audio.tmp") for n in self.recordings()) < 4 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(sum(n.endswith(".audio.tmp") for n in self.recordings()), 4, self.recordings())
        started = time.monotonic()
        code, body, _ = self.send(audio, metadata_for(audio))
        self.assertEqual((code, body), (503, '{"error":"Too many transfers; retry shortly","ok":false}'))
        self.assertLess(time.monotonic() - started, 2)

        for item in list(slow):
            if isinstance(item, threading.Thread):
                item.join()
        results = [item for item in slow if isinstance(item, tuple)]
        self.assertEqual([r[0] for r in results], [200] * 4, [r[1] for r in results])
        self.assertEqual(self.lease.failures, [])
        # With the slots free again the next one is accepted.
        code, body, _ = self.send(audio, metadata_for(audio))
        self.assertEqual(code, 200, body)

    def test_parts_split_across_packets(self):
        # The phone's packets may end anywhere: right after a part's headers, inside the
        # boundary, after one data byte. Each split still gives one part of each name.
        audio = wav_bytes(frames=960)
        cuts = ["after part headers", "inside the boundary", "after one byte"]
        for cut in cuts:
            with self.subTest(cut):
                meta = json.dumps(metadata_for(audio)).encode()
                meta_part = b'--BOUNDARY42\r\nContent-Disposition: form-data; name="metadata"\r\n\r\n' + meta
                audio_head = (b'\r\n--BOUNDARY42\r\nContent-Disposition: form-data; name="audio"; filename="t.wav"\r\n'
                              b"Content-Type: audio/wav\r\n\r\n")
                tail = b"\r\n--BOUNDARY42--\r\n"
                body = meta_part + audio_head + audio + tail
                at = {"after part headers": len(meta_part) + len(audio_head),
                      "inside the boundary": len(meta_part) + 6,
                      "after one byte": len(meta_part) + len(audio_head) + 1}[cut]
                head = ("POST /api/v1/takes HTTP/1.1\r\nHost: %s\r\nContent-Type: multipart/form-data; boundary=BOUNDARY42\r\n"
                        "Content-Length: %d\r\n" % (PHONE_HOST_SIDE, len(body))).encode()
                head += b"".join(f"{k}: {v}\r\n".encode() for k, v in self.engine.pairing_headers().items()) + b"\r\n"

                def send():
                    with socket.create_connection((PHONE_HOST_SIDE, PORT), timeout=10) as sock:
                        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        for piece in (head + body[:at], body[at:at + 3], body[at + 3:]):
                            sock.sendall(piece)
                            time.sleep(0.2)
                        return sock.recv(65536)

                reply = in_namespace(self.net.phone, send)
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply)
                self.assertIn(b'"message":"received"', reply)
        self.assertEqual(len(self.recordings()), 2 * len(cuts))
        self.assert_no_temporaries()

    def test_killed_engine_leaves_no_half_take(self):
        audio = wav_bytes(rate=48000, bits=24, channels=2, frames=48000 * 60)  # about 17 MB
        for delay in (0.3, 0.8, 1.5, 2.5):
            with self.subTest(delay=delay):
                meta = metadata_for(audio)
                thread = threading.Thread(target=lambda: self.send(audio, meta, extra=["--limit-rate", "12M"]))
                thread.start()
                time.sleep(delay)
                self.engine.process.send_signal(signal.SIGKILL)
                self.engine.process.wait(KILLED_WITHIN_S)
                thread.join()

                # Every sidecar has its complete WAV, whatever moment the kill hit.
                for name in self.recordings():
                    if name.endswith(".json"):
                        with open(os.path.join(self.engine.recordings_path(), name)) as f:
                            stored = json.load(f)
                        with open(os.path.join(self.engine.recordings_path(), name[:-5] + ".wav"), "rb") as f:
                            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), stored["sha256"])

                before = self.recordings()
                self.engine = self.start_engine(home=self.engine.home)
                self.assertEqual([n for n in self.recordings() if ".tmp" in n], [], (before, self.engine.log()))


if __name__ == "__main__":
    unittest.main()
