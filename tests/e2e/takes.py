"""Generated WAV takes and curl uploads, as the phone sends them."""
import hashlib
import json
import math
import os
import struct
import subprocess
import uuid

from harness import PHONE_HOST_SIDE, PORT


def wav_bytes(rate=48000, bits=24, channels=1, frames=4800, float32=False, extra_chunks=()):
    """A RIFF/WAVE file holding a sine tone; extra_chunks go between "fmt " and "data"."""
    block = (bits // 8) * channels
    fmt = struct.pack("<HHIIHH", 3 if float32 else 1, channels, rate, rate * block, block, bits)
    samples = bytearray()
    for i in range(frames):
        value = 0.5 * math.sin(2 * math.pi * 440 * i / rate)
        for _ in range(channels):
            if float32:
                samples += struct.pack("<f", value)
            else:
                integer = int(value * (2 ** (bits - 1) - 1))
                samples += integer.to_bytes(bits // 8, "little", signed=True)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    for chunk_id, payload in extra_chunks:
        body += chunk_id + struct.pack("<I", len(payload)) + payload + (b"\0" if len(payload) % 2 else b"")
    body += b"data" + struct.pack("<I", len(samples)) + bytes(samples)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def metadata_for(audio, take_id=None, title="My Song", rate=48000, bits=24, channels=1, codec="pcm_s24le", **extra):
    meta = {
        "takeId": take_id or str(uuid.uuid4()),
        "title": title,
        "sha256": hashlib.sha256(audio).hexdigest(),
        "sizeBytes": len(audio),
        "sampleRate": rate,
        "bitDepth": bits,
        "channels": channels,
        "codec": codec,
        "durationMs": 100,
        "transferMethod": "wifi",
    }
    meta.update(extra)
    return meta


def upload(net, where, folder, audio, metadata, headers, parts=None, extra=(), timeout=60, content_type=None):
    """curl -F upload; `parts` overrides the default metadata+audio form parts."""
    os.makedirs(folder, exist_ok=True)
    name = uuid.uuid4().hex
    audio_path = os.path.join(folder, name + ".wav")
    meta_path = os.path.join(folder, name + ".json")
    with open(audio_path, "wb") as f:
        f.write(audio)
    with open(meta_path, "w") as f:
        f.write(metadata if isinstance(metadata, str) else json.dumps(metadata))
    if parts is None:
        parts = [f"metadata=<{meta_path}", f"audio=@{audio_path}"]
    else:
        parts = [p.format(meta=meta_path, audio=audio_path) for p in parts]
    target = "127.0.0.1" if where == "desktop" else PHONE_HOST_SIDE
    args = net.exec_prefix(where) + ["curl", "-s", "-S", "--max-time", str(timeout), "-w", "\n%{http_code}"]
    for part in parts:
        args += ["-F", part]
    for key, value in headers.items():
        args += ["-H", f"{key}: {value}"]
    if content_type:
        args += ["-H", f"Content-Type: {content_type}"]
    args += list(extra) + [f"http://{target}:{PORT}/api/v1/takes"]
    done = subprocess.run(args, capture_output=True, text=True)
    body, _, code = done.stdout.rpartition("\n")
    return int(code) if code.isdigit() else 0, body, done


def stored_files(folder):
    return sorted(os.listdir(folder))
