"""Helpers for the live-mic tests and benchmark: a plug-in lease kept alive from loopback,
the phone simulator run in a namespace, and a watcher that timestamps ring writes."""
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.normpath(os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, TOOLS)

import live_ring  # noqa: E402
import phone_sim  # noqa: E402
from harness import PHONE_HOST_SIDE, curl, in_namespace  # noqa: E402

PYTHON = "/usr/bin/python3"
SIM = os.path.join(TOOLS, "phone_sim.py")
LATENCY_MODES = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "LiveMicLatencyModes.h"))


def latency_modes():
    """The engine's latency modes from the header it is built with, in its table's order:
    {name: {field: figure}}, the fields named as in its struct LatencyMode."""
    with open(LATENCY_MODES) as f:
        text = f.read()
    struct = re.search(r"struct LatencyMode\s*\{(.*?)\bconstexpr\b", text, re.S).group(1)
    fields = [name.strip() for names in re.findall(r"\bint ([\w ,]+);", struct) for name in names.split(",")]
    table = re.search(r"\blatencyModes\[\] = \{(.*?)\};", text, re.S).group(1)
    modes = {}
    for name, figures in re.findall(r'\{\s*"([^"]+)"((?:\s*,\s*-?\d+)+)\s*\}', table):
        values = [int(figure) for figure in figures.split(",")[1:]]
        if len(values) != len(fields):
            raise ValueError(f"{LATENCY_MODES}: the row of {name} does not match {fields}")
        modes[name] = dict(zip(fields, values))
    if not modes:
        raise ValueError(f"{LATENCY_MODES}: no latency modes found")
    return modes


def sim_command(net, where, *args):
    return net.exec_prefix(where) + [PYTHON, SIM, *args]


def run_sim(net, engine, *args, where="phone", timeout=120):
    """Runs `phone_sim.py session` in `where` against the engine; returns its report."""
    command = sim_command(net, where, "session", "--engine", PHONE_HOST_SIDE, "--config", engine.config_path(), *args)
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    if done.returncode not in (0, 1) or not done.stdout.strip():
        raise AssertionError(f"phone simulator failed: {done.stderr}")
    return json.loads(done.stdout)


def udp_socket_drops(net, port, where="desktop"):
    """The kernel's count of datagrams the socket on `port` had no room for (/proc/net/udp)."""
    table = subprocess.run(net.exec_prefix(where) + ["cat", "/proc/net/udp"], capture_output=True, text=True).stdout
    for line in table.splitlines()[1:]:
        fields = line.split()
        if int(fields[1].split(":")[1], 16) == port:
            return int(fields[-1])
    return None


def wait_until_taken(net, engine, sent, port, timeout=10.0):
    """Waits until the engine has taken the `sent` datagrams the phone sent to `port`: on a
    busy machine its receive thread may still be behind when the phone is done."""
    deadline = time.monotonic() + timeout
    while True:
        with live_ring.LiveRing(engine.ring_path()) as ring:
            taken = ring["packetsReceived"]
        if taken >= sent or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    if taken != sent:
        drops = udp_socket_drops(net, port)
        raise AssertionError(f"the engine took {taken} of {sent} datagrams; its socket dropped {drops}")


def wait_until_sim_taken(net, engine, report):
    wait_until_taken(net, engine, len(report["sent"]), report["start"]["body"]["udpPort"])


def send_packets(net, started, count, where="phone"):
    """`count` packets of the started session at its pace, sent from this process: no program
    to start first, so the first comes as soon as the session is started, as from the app."""
    stream = PhoneStream(net, started, where, count)
    stream.start()
    stream.join(60)


def start_sim(net, engine, *args, where="phone", raised=False):
    """With `raised`, at a raised priority: a real phone's sending does not wait on this machine."""
    command = sim_command(net, where, "session", "--engine", PHONE_HOST_SIDE, "--config", engine.config_path(), *args)
    if raised:
        command[len(net.exec_prefix(where)):len(net.exec_prefix(where))] = ["nice", "-n", "-10"]
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish_sim(process, timeout=120):
    out, err = process.communicate(timeout=timeout)
    if not out.strip():
        raise AssertionError(f"phone simulator failed: {err}")
    return json.loads(out)


def stream_only(net, where, *args, timeout=60):
    done = subprocess.run(sim_command(net, where, "stream", *args), capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise AssertionError(f"phone simulator failed: {done.stderr}")
    return json.loads(done.stdout)


class PhoneStream(threading.Thread):
    """The phone's packets for a started session, a tone at the session's packet pace from
    the phone's address, as the app streams while the user looks at it: the engine's time-out
    for a session without packets never ends it while a test makes its calls."""

    def __init__(self, net, started, where="phone", count=None):
        super().__init__(daemon=True)
        self.count = count  # stops by itself after this many packets
        self.session_id, self.generation = started["sessionId"], started["sessionGeneration"]
        self.target = (started["udpHost"], started["udpPort"])
        self.period = started["packetDurationMs"] / 1000.0
        self.frames = started["packetDurationMs"] * phone_sim.RATE // 1000
        self.sock = in_namespace(net.exec_prefix(where)[-1], lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        self.done = threading.Event()
        self.sent = 0

    def run(self):
        try:
            while not self.done.is_set() and (self.count is None or self.sent < self.count):
                samples = phone_sim.tone(self.sent * self.frames, self.frames)
                self.sock.sendto(phone_sim.build_packet(self.session_id, self.sent + 1, samples, generation=self.generation,
                                                        sent_ns=time.monotonic_ns()), self.target)
                self.sent += 1
                self.done.wait(self.period)
        finally:
            self.sock.close()

    def stop(self):
        self.done.set()
        self.join(10)


class RingWatcher(threading.Thread):
    """Polls writeIndex and records when each new value first shows (CLOCK_MONOTONIC ns).
    With reader=True it also plays a plug-in that holds the mode's latency: every 10 ms it
    consumes a 480-frame block once enough is buffered and counts the blocks it could not fill."""

    BLOCK = 480

    def __init__(self, path, reader=False):
        super().__init__(daemon=True)
        self.ring = live_ring.LiveRing(path, writable=reader)
        self.reader = reader
        self.done = threading.Event()
        self.changes = []  # (ns, writeIndex)
        self.underruns = 0
        self.underrun_times = []
        self.block_times = []

    def run(self):
        last = None
        read_pos = None
        next_block = time.monotonic_ns()
        generation = self.ring["generation"]
        settling = False
        while not self.done.is_set():
            now = time.monotonic_ns()
            if self.ring["generation"] != generation:
                # A new session: only its own writes count, from when its header is complete.
                generation, last, read_pos, settling = self.ring["generation"], None, None, True
                self.changes.clear()
            if settling:
                if self.ring["liveFlag"] != 1:
                    time.sleep(0.0002)
                    continue
                settling = False
            w = self.ring["writeIndex"]
            if w != last:
                self.changes.append((now, w))
                last = w
            if self.reader and now >= next_block:
                read_pos = self._read_block(w, read_pos)
                # Blocks follow a steady 10 ms beat once reading starts; no burst to catch up before.
                next_block = next_block + 10_000_000 if read_pos is not None else now + 10_000_000
            time.sleep(0.0002)
        self.ring.close()

    def _read_block(self, w, read_pos):
        ring = self.ring
        if ring["liveFlag"] != 1:
            return None
        target = ring["targetLatencyFrames"] + ring["safetyFrames"]
        if read_pos is None:
            if w < target:
                return None
            read_pos = w - target  # start at the mode's latency behind the writer
        now = time.monotonic_ns()
        self.block_times.append(now)
        if w - read_pos < self.BLOCK:
            self.underruns += 1
            self.underrun_times.append(now)
            ring["underrunCount"] = self.underruns
        else:
            read_pos += self.BLOCK
            ring["readIndex"] = read_pos
        ring["pluginBufferFillMs"] = max(0, (w - read_pos) * 1000 // 48000)
        ring["pluginHeartbeatMs"] = live_ring.monotonic_ms()
        return read_pos

    def stop(self):
        self.done.set()
        self.join(10)

    def visible_at(self, frames):
        """When writeIndex first reached `frames`, or None."""
        for ns, w in self.changes:
            if w >= frames:
                return ns
        return None


def arrival_to_ring_ms(watcher, report, first):
    """For each packet from `first` (the first one written) on that was sent: ms from its
    first send to the moment its frames were in the ring."""
    frames = report["packetFrames"]
    first_send = {}
    for seq, ns, dup in report["sent"]:
        if not dup and seq not in first_send and seq >= first:
            first_send[seq] = ns
    delays = {}
    for seq, sent_ns in first_send.items():
        seen = watcher.visible_at((seq - first + 1) * frames)
        if seen is not None:
            delays[seq] = max(0.0, (seen - sent_ns) / 1e6)
    return delays


def live_status(net, where="phone"):
    return curl(net, where, "GET", "/api/v1/live/status").json()


def wait_for_state(net, states, timeout, where="phone", every=0.05):
    """Polls the live status until its state is one of `states`; returns (status, monotonic time)."""
    deadline = time.monotonic() + timeout
    while True:
        status = live_status(net, where)
        now = time.monotonic()
        if status["state"] in states or now > deadline:
            return status, now
        time.sleep(every)
