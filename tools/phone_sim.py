#!/usr/bin/python3
"""A stand-in for the phone's live microphone.

Starts a live session over HTTP with the pairing headers, streams a tone as CVLP packets
over UDP with chosen impairments (jitter, loss, one packet dropped every few seconds,
reordering, duplication, clock skew), sends heartbeats, and stops the session. Instead of
the tone it can send clicks: silence (or a low floor) with a 1 ms burst in every Nth packet,
the burst's level telling which one (to time when a packet becomes audible). Run it inside the phone's
network namespace:

    ip netns exec PHONE /usr/bin/python3 tools/phone_sim.py session \\
        --engine 10.77.0.1 --config HOME/.config/Corvale/config.json \\
        --mode balanced --seconds 2 --jitter-ms 20 --loss 0.01 --stop

It prints one JSON report on standard output: the start reply, every datagram it sent with
its send time (CLOCK_MONOTONIC ns), the sequence numbers it dropped on purpose, and the stop
reply, and how late each datagram left against its schedule (the simulator's own send
stalls). "stream" sends packets for a session id and generation given on the command line,
without touching HTTP (what a host that only read the status route could try).
"""
import argparse
import http.client
import json
import math
import random
import socket
import struct
import sys
import threading
import time

RATE = 48000


# --- CVLP packets ---------------------------------------------------------------------------

def build_packet(session_id, seq, samples, fmt=0, version=2, generation=0,
                 capture_ns=0, created_ns=0, sent_ns=0):
    """One CVLP datagram. fmt 0: signed 16-bit PCM, 1: 32-bit float."""
    sid = session_id.encode()[:16].ljust(16, b"\0")
    head = b"CVLP" + bytes([version]) + sid + struct.pack("<I", seq) + bytes(13) + bytes([fmt])
    if version >= 2:
        head += struct.pack("<HQQQQ", 73, generation, capture_ns, created_ns, sent_ns)
    if fmt == 0:
        payload = struct.pack(f"<{len(samples)}h", *(pcm16(x) for x in samples))
    else:
        payload = struct.pack(f"<{len(samples)}f", *samples)
    return head + payload


def pcm16(x):
    return max(-32768, min(32767, int(round(x * 32767.0))))


def tone(start_frame, count, frequency=440.0, amplitude=0.5):
    w = 2.0 * math.pi * frequency / RATE
    return [amplitude * math.sin(w * (start_frame + i)) for i in range(count)]


CLICK_FRAMES = 48
CLICK_LEVELS = 16


def click_level(index, every):
    """The burst level of packet `index` with clicks every `every` packets, or None."""
    if index % every:
        return None
    return 0.15 + 0.05 * ((index // every) % CLICK_LEVELS)


def click_id(level):
    """Which of the CLICK_LEVELS a heard burst level is, or None when it is none of them."""
    k = round((level - 0.15) / 0.05)
    return k if 0 <= k < CLICK_LEVELS and abs(level - (0.15 + 0.05 * k)) < 0.02 else None


def clicks(index, count, every, floor=0.0):
    """Packet `index` of a click stream: silence, or `floor` under it (an audio path that plays
    it then never outputs an exact 0: the engine's concealed silence and a reader's fade do)."""
    level = click_level(index, every)
    if level is None:
        return [floor] * count
    return [level] * CLICK_FRAMES + [floor] * (count - CLICK_FRAMES)


def expected_frames(first_seq, seq, packet_frames, frequency=440.0, amplitude=0.5, fmt=0):
    """The samples packet `seq` carries, as the engine decodes them."""
    samples = tone((seq - first_seq) * packet_frames, packet_frames, frequency, amplitude)
    if fmt == 0:
        return [pcm16(x) / 32768.0 for x in samples]
    return [struct.unpack("<f", struct.pack("<f", x))[0] for x in samples]


# --- the impaired schedule --------------------------------------------------------------------

def schedule(count, packet_ms, jitter_ms=0.0, loss=0.0, reorder=0.0, duplicate=0.0, skew_ppm=0.0,
             protect=0, seed=1, drop_every_s=0.0, loss_after_s=0.0):
    """(offset_s, index, is_duplicate) events in send order, plus the indices dropped on purpose.

    The phone's clock runs skew_ppm fast (packets come a little early) or slow; each packet is
    delayed by up to jitter_ms; a reordered packet is held back behind its successor. With
    drop_every_s one packet is dropped every that many seconds, besides the random loss;
    neither drops a packet due before loss_after_s.
    """
    rnd = random.Random(seed)
    period = packet_ms / 1000.0 / (1.0 + skew_ppm / 1e6)
    every = int(round(drop_every_s * 1000 / packet_ms)) if drop_every_s > 0 else 0
    first_loss = int(math.ceil(loss_after_s * 1000 / packet_ms))
    events, lost = [], []
    for i in range(count):
        edge = i < max(protect, first_loss) or i >= count - protect
        # The loss draw comes first on every packet off the edges, whatever the periodic drop
        # decides, so a seed without drop_every_s gives the schedule it always gave.
        if not edge and (rnd.random() < loss or (every and (i - first_loss) % every == every // 2)):
            lost.append(i)
            continue
        at = i * period + rnd.uniform(0.0, jitter_ms / 1000.0)
        if not edge and rnd.random() < reorder:
            at += 1.5 * period
        events.append((at, i, False))
        if rnd.random() < duplicate:
            events.append((at + rnd.uniform(0.001, max(0.002, jitter_ms / 1000.0)), i, True))
    events.sort()
    return events, lost


def send_schedule(sock, target, events, make_datagram):
    """Sends each event at its time; returns [(index, send_ns, is_duplicate)] and each send's
    lateness against its schedule in ns."""
    sent, late = [], []
    start = time.monotonic_ns()
    for at, index, dup in events:
        due = start + int(at * 1e9)
        while True:
            left = (due - time.monotonic_ns()) / 1e9
            if left <= 0:
                break
            time.sleep(left - 0.0005 if left > 0.001 else 0)
        data = make_datagram(index, time.monotonic_ns())
        sock.sendto(data, target)
        now = time.monotonic_ns()
        sent.append((index, now, dup))
        late.append(now - due)
    return sent, late


# --- HTTP ---------------------------------------------------------------------------------------

class Engine:
    def __init__(self, host, desktop_id, token, port=8080, timeout=5.0):
        self.host, self.port, self.timeout = host, port, timeout
        self.desktop_id, self.token = desktop_id, token

    def headers(self):
        return {"X-Corvale-Desktop-Id": self.desktop_id, "X-Corvale-Pairing-Token": self.token,
                "Content-Type": "application/json"}

    def post(self, path, body, auth=True):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        try:
            data = body if isinstance(body, (bytes, str)) else json.dumps(body)
            conn.request("POST", path, body=data, headers=self.headers() if auth else {})
            reply = conn.getresponse()
            text = reply.read().decode()
            try:
                parsed = json.loads(text) if text else None
            except ValueError:
                parsed = text
            return {"status": reply.status, "body": parsed}
        finally:
            conn.close()

    def start_session(self, mode="balanced", bit_depth=16, sample_rate=RATE, channels=1, desktop_id=None):
        return self.post("/api/v1/live/start-session", {
            "desktopId": self.desktop_id if desktop_id is None else desktop_id, "sampleRate": sample_rate,
            "channels": channels, "bitDepth": bit_depth, "latencyMode": mode})

    def heartbeat(self, session_id, generation):
        return self.post("/api/v1/live/heartbeat", {"sessionId": session_id, "generation": generation, "source": "android"})

    def stop_session(self, session_id, generation, stopped_by="android", reason="user_stop"):
        return self.post("/api/v1/live/stop-session", {"sessionId": session_id, "generation": generation,
                                                        "stoppedBy": stopped_by, "reason": reason})


class Heartbeats(threading.Thread):
    def __init__(self, engine, session_id, generation, every_ms, for_ms=None):
        super().__init__(daemon=True)
        self.engine, self.session_id, self.generation = engine, session_id, generation
        self.every, self.until = every_ms / 1000.0, None if for_ms is None else time.monotonic() + for_ms / 1000.0
        self.done = threading.Event()
        self.replies = []

    def run(self):
        while not self.done.wait(self.every):
            if self.until is not None and time.monotonic() > self.until:
                return
            try:
                self.replies.append(self.engine.heartbeat(self.session_id, self.generation)["status"])
            except OSError as error:
                self.replies.append(str(error))


# --- commands -------------------------------------------------------------------------------------

def add_stream_options(p):
    p.add_argument("--seconds", type=float, default=1.0)
    p.add_argument("--packets", type=int, help="number of packets (instead of --seconds)")
    p.add_argument("--packet-ms", type=int, help="packet duration (default: the session's)")
    p.add_argument("--format", type=int, default=0, choices=(0, 1))
    p.add_argument("--version", type=int, default=2)
    p.add_argument("--first-seq", type=int, default=1)
    p.add_argument("--frequency", type=float, default=440.0)
    p.add_argument("--amplitude", type=float, default=0.5)
    p.add_argument("--jitter-ms", type=float, default=0.0)
    p.add_argument("--loss", type=float, default=0.0)
    p.add_argument("--drop-every-s", type=float, default=0.0, help="also drop one packet every this many seconds")
    p.add_argument("--loss-after-s", type=float, default=0.0, help="drop nothing due before this many seconds")
    p.add_argument("--click-every", type=int, default=0,
                   help="send clicks every this many packets instead of the tone (0: the tone)")
    p.add_argument("--click-floor", type=float, default=0.0, help="level of the clicks' quiet samples")
    p.add_argument("--reorder", type=float, default=0.0)
    p.add_argument("--duplicate", type=float, default=0.0)
    p.add_argument("--skew-ppm", type=float, default=0.0)
    p.add_argument("--protect", type=int, default=0, help="first and last N packets are never lost or reordered")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--source", default="", help="local address to send from")
    p.add_argument("--udp-host")
    p.add_argument("--udp-port", type=int)
    p.add_argument("--generation", type=int, help="generation to put in the packets (default: the session's)")
    p.add_argument("--session-id", help="session id to put in the packets (default: the session's)")


def stream(args, session_id, generation, host, port, packet_ms):
    frames = packet_ms * RATE // 1000
    count = args.packets if args.packets is not None else int(round(args.seconds * 1000 / packet_ms))
    events, lost = schedule(count, packet_ms, args.jitter_ms, args.loss, args.reorder, args.duplicate,
                            args.skew_ppm, args.protect, args.seed, args.drop_every_s, args.loss_after_s)
    payloads = {}

    def datagram(index, now_ns):
        if index not in payloads:
            payloads[index] = (clicks(index, frames, args.click_every, args.click_floor) if args.click_every
                               else tone(index * frames, frames, args.frequency, args.amplitude))
        return build_packet(session_id, args.first_seq + index, payloads[index], args.format, args.version,
                            generation, capture_ns=now_ns, created_ns=now_ns, sent_ns=now_ns)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        if args.source:
            sock.bind((args.source, 0))
        sent, late = send_schedule(sock, (host, port), events, datagram)
    finally:
        sock.close()
    return {"packetFrames": frames, "packetMs": packet_ms, "firstSeq": args.first_seq, "count": count,
            "sent": [[args.first_seq + i, t, d] for i, t, d in sent], "lost": [args.first_seq + i for i in lost],
            "sendLateNs": late}


def identity(args):
    if args.config:
        with open(args.config) as f:
            config = json.load(f)
        return config["desktopId"], config["pairingToken"]
    return args.desktop_id, args.token


def cmd_session(args):
    desktop_id, token = identity(args)
    engine = Engine(args.engine, desktop_id, token)
    report = {"start": engine.start_session(args.mode, args.bit_depth, desktop_id=args.start_desktop_id)}
    body = report["start"]["body"]
    if report["start"]["status"] != 200:
        print(json.dumps(report))
        return 1
    session_id, generation = body["sessionId"], body["sessionGeneration"]
    beats = None
    if args.heartbeat_ms:
        beats = Heartbeats(engine, session_id, generation, args.heartbeat_ms, args.heartbeat_for_ms)
        beats.start()
    report.update(stream(args, args.session_id or session_id,
                         generation if args.generation is None else args.generation,
                         args.udp_host or body["udpHost"], args.udp_port or body["udpPort"],
                         args.packet_ms or body["packetDurationMs"]))
    if args.linger_ms:
        time.sleep(args.linger_ms / 1000.0)
    if beats:
        beats.done.set()
        beats.join()
        report["heartbeats"] = beats.replies
    if args.stop:
        report["stop"] = engine.stop_session(session_id, generation)
    print(json.dumps(report))
    return 0


def cmd_stream(args):
    report = stream(args, args.session_id, args.generation or 0, args.udp_host, args.udp_port, args.packet_ms or 20)
    print(json.dumps(report))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)

    session = sub.add_parser("session", help="start a session, stream, optionally stop")
    session.add_argument("--engine", required=True, help="the engine's address as the phone sees it")
    session.add_argument("--config", help="the engine's config.json (the pairing identity)")
    session.add_argument("--desktop-id")
    session.add_argument("--token")
    session.add_argument("--start-desktop-id", help="desktopId to send in the start body (default: the paired one)")
    session.add_argument("--mode", default="balanced")
    session.add_argument("--bit-depth", type=int, default=16)
    session.add_argument("--heartbeat-ms", type=int, default=0, help="send heartbeats this often (0: none)")
    session.add_argument("--heartbeat-for-ms", type=int, help="stop sending heartbeats after this long")
    session.add_argument("--linger-ms", type=int, default=0, help="wait this long after the last packet")
    session.add_argument("--stop", action="store_true", help="stop the session at the end")
    add_stream_options(session)
    session.set_defaults(run=cmd_session)

    only = sub.add_parser("stream", help="send packets only (no HTTP)")
    add_stream_options(only)
    only.set_defaults(run=cmd_stream)

    args = parser.parse_args(argv)
    if args.command == "stream" and not (args.udp_host and args.udp_port and args.session_id):
        parser.error("stream needs --udp-host, --udp-port and --session-id")
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
