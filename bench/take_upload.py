#!/usr/bin/python3
"""Take upload benchmark: a generated 1 GiB take over loopback with curl.

Prints throughput, the time from the last byte sent to the reply, the engine's peak RSS
growth, a baseline (the same curl upload to a discarding sink, plus sha256sum of the file)
measured in the same run with the ratio, and heartbeat latency while four uploads run.

Runs as root in a private network namespace of its own:
    sudo /usr/bin/python3 bench/take_upload.py [--engine "build/bin/Corvale Engine"] [--size-mib 1024]
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from datetime import datetime

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import rss_kib  # noqa: E402


def make_take(path, size_mib):
    """A 24-bit stereo WAV of about size_mib MiB; its digest is computed while writing."""
    frames = (size_mib * 1024 * 1024 - 44) // 6  # the whole file fits the 1 GiB audio limit
    data_bytes = frames * 6
    fmt = struct.pack("<HHIIHH", 1, 2, 48000, 48000 * 6, 6, 24)
    header = (b"RIFF" + struct.pack("<I", 4 + 8 + 16 + 8 + data_bytes) + b"WAVE" + b"fmt " + struct.pack("<I", 16)
              + fmt + b"data" + struct.pack("<I", data_bytes))
    digest = hashlib.sha256(header)
    block = os.urandom(6 * 1024 * 1024 // 6 * 6)
    with open(path, "wb") as f:
        f.write(header)
        left = data_bytes
        while left:
            piece = block[:min(left, len(block))]
            f.write(piece)
            digest.update(piece)
            left -= len(piece)
    return digest.hexdigest(), len(header) + data_bytes


def curl_upload(url, form, headers, verbose_log=None):
    args = ["curl", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code} %{time_total} %{size_upload}",
            "--max-time", "600"]
    for part in form:
        args += ["-F", part]
    for key, value in headers.items():
        args += ["-H", f"{key}: {value}"]
    if verbose_log:
        args += ["-v", "--trace-time", "--stderr", verbose_log]
    args.append(url)
    out = subprocess.run(args, capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1]), float(out[2])


def last_byte_to_reply(verbose_log):
    """From curl's timestamped -v lines: upload complete -> first reply line."""
    done = reply = None
    with open(verbose_log, errors="replace") as f:
        for line in f:
            stamp = line[:15]
            if "We are completely uploaded and fine" in line and done is None:
                done = stamp
            if re.search(r"< HTTP/1\.1 \d+", line) and " 100 " not in line:
                reply = stamp
    if not done or not reply:
        return float("nan")
    t = [datetime.strptime(s.strip(), "%H:%M:%S.%f") for s in (done, reply)]
    return (t[1] - t[0]).total_seconds()


class DiscardingSink(threading.Thread):
    """An HTTP endpoint that reads a request body and throws it away."""

    def __init__(self):
        super().__init__(daemon=True)
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen()
        self.port = self.server.getsockname()[1]
        self.start()

    def run(self):
        while True:
            conn, _ = self.server.accept()
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    data += conn.recv(65536)
                head, _, rest = data.partition(b"\r\n\r\n")
                length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
                if re.search(rb"(?i)expect: *100-continue", head):
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                left = length - len(rest)
                buffer = bytearray(4 * 1024 * 1024)
                view = memoryview(buffer)
                while left > 0:
                    n = conn.recv_into(view, min(left, len(buffer)))
                    if n == 0:
                        break
                    left -= n
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")


def post(path, body):
    conn = socket.create_connection(("127.0.0.1", 8080), timeout=5)
    try:
        payload = body.encode()
        conn.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     f"Content-Length: {len(payload)}\r\nConnection: close\r\n\r\n".encode() + payload)
        reply = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            reply += chunk
        return int(reply.split()[1])
    finally:
        conn.close()


def inside(args):
    work = tempfile.mkdtemp(prefix="corvale-bench-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    # No internet service is reached from here: nothing answers at these addresses.
    env = dict(os.environ, HOME=home, CORVALE_SIGNALING_URL="https://127.0.0.1:9/v1/",
               CORVALE_STUN_SERVER="stun:127.0.0.1:9", CORVALE_UPDATE_URL="https://127.0.0.1:9/",
               CORVALE_CA_FILE="/nonexistent/corvale-bench-ca.pem")
    engine = subprocess.Popen([args.engine, "--plugin-managed", "--disable-bluetooth"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", 8080), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        ident = json.load(open(os.path.join(home, ".config", "Corvale", "config.json")))
        headers = {"X-Corvale-Desktop-Id": ident["desktopId"], "X-Corvale-Pairing-Token": ident["pairingToken"]}

        stop = threading.Event()

        def keep_lease():
            while not stop.is_set():
                post("/api/v1/engine-clients/heartbeat", '{"clientId":"bench"}')
                stop.wait(1)
        threading.Thread(target=keep_lease, daemon=True).start()

        take = os.path.join(work, "take.wav")
        print(f"generating a {args.size_mib} MiB take ...", flush=True)
        digest, size = make_take(take, args.size_mib)
        meta_path = os.path.join(work, "meta.json")

        def write_meta():
            json.dump({"takeId": str(uuid.uuid4()), "title": "Bench", "sha256": digest, "sizeBytes": size,
                       "sampleRate": 48000, "bitDepth": 24, "channels": 2, "codec": "pcm_s24le"}, open(meta_path, "w"))
        form = [f"metadata=<{meta_path}", f"audio=@{take}"]
        write_meta()

        # Warm the page cache so neither side pays for the first read.
        subprocess.run(["cat", take], stdout=subprocess.DEVNULL)

        sink = DiscardingSink()
        started = time.monotonic()
        code, sink_total, _ = curl_upload(f"http://127.0.0.1:{sink.port}/", form, {})
        if code != 200:
            print(f"sink upload failed with {code}", file=sys.stderr)
            return 1
        sha_started = time.monotonic()
        subprocess.run(["sha256sum", take], stdout=subprocess.DEVNULL)
        sha_time = time.monotonic() - sha_started
        baseline = sink_total + sha_time

        write_meta()
        hwm_before = rss_kib(engine.pid, "VmHWM")
        verbose = os.path.join(work, "curl.log")
        code, total, uploaded = curl_upload("http://127.0.0.1:8080/api/v1/takes", form, headers, verbose)
        hwm_after = rss_kib(engine.pid, "VmHWM")
        if code != 200:
            print(f"upload failed with {code}", file=sys.stderr)
            return 1
        tail = last_byte_to_reply(verbose)

        # Four uploads at once while a plug-in heartbeats every 100 ms.
        quarter = os.path.join(work, "quarter.wav")
        q_digest, q_size = make_take(quarter, max(1, args.size_mib // 4))
        metas = []
        for i in range(4):
            m = os.path.join(work, f"meta{i}.json")
            json.dump({"takeId": str(uuid.uuid4()), "title": f"Load{i}", "sha256": q_digest, "sizeBytes": q_size,
                       "sampleRate": 48000, "bitDepth": 24, "channels": 2, "codec": "pcm_s24le"}, open(m, "w"))
            metas.append(m)
        uploads = [threading.Thread(target=curl_upload, args=(
            "http://127.0.0.1:8080/api/v1/takes", [f"metadata=<{m}", f"audio=@{quarter}"], headers)) for m in metas]
        latencies = []
        for t in uploads:
            t.start()
        while any(t.is_alive() for t in uploads):
            t0 = time.monotonic()
            status = post("/api/v1/engine-clients/heartbeat", '{"clientId":"bench-load"}')
            latencies.append((time.monotonic() - t0) * 1000 if status == 200 else float("inf"))
            time.sleep(0.1)
        for t in uploads:
            t.join()
        stop.set()

        latencies.sort()
        p50 = statistics.median(latencies)
        p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
        print(f"take size                 {size / 2**20:.0f} MiB")
        print(f"engine upload             {total:.2f} s  ({uploaded / total / 2**20:.0f} MiB/s)")
        print(f"last byte to reply        {tail * 1000:.0f} ms   (target < 1000 ms)")
        print(f"engine peak RSS growth    {(hwm_after - hwm_before) / 1024:.1f} MiB   (target <= 32 MiB)")
        print(f"baseline: sink upload     {sink_total:.2f} s  + sha256sum {sha_time:.2f} s = {baseline:.2f} s")
        print(f"ratio engine / baseline   {total / baseline:.2f}   (target <= 1.25)")
        print(f"heartbeats under 4 uploads: n={len(latencies)} p50={p50:.1f} ms p99={p99:.1f} ms max={latencies[-1]:.1f} ms"
              "   (target p99 < 100 ms)")
        return 0
    finally:
        engine.terminate()
        engine.wait(10)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", default=os.path.join(ROOT, "build", "bin", "Corvale Engine"))
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        return inside(args)
    ns = f"cv-bench-{uuid.uuid4().hex[:8]}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        return subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), "--inside",
                               "--engine", args.engine, "--size-mib", str(args.size_mib)]).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns])


if __name__ == "__main__":
    sys.exit(main())
