#!/usr/bin/python3
"""Engine CPU per discovery datagram on UDP 8081: answered requests beside dropped ones.

A phone in a network namespace of the bench's own sends datagrams to the engine at a steady
pace (5,000 a second unless --rate says otherwise), one kind per run:
  answered:              a valid request from the phone on its own link; every one gets a reply
  dropped, not JSON:     "hello engine" from the same phone (the sender passes the link check)
  dropped, bad version:  a well-formed request with protocolVersion 1 from the same phone
  dropped, public link:  a valid request from a non-private address on the engine's public link
The engine's CPU time (all threads, from /proc/<pid>/task/<tid>/schedstat) is read just before
and just after each run; the same window with no traffic is subtracted, so what is left is the
cost of the datagrams, divided by those the engine read (the desktop namespace's UDP counters;
"unread" counts those that never reached it or that its socket dropped while it was kept off
its CPU; a run in which it read under a tenth of them is left out). Kinds take turns run after run and each figure is the median of --runs;
the ratio of an answered request's cost to each dropped kind's is printed beside them.

Given --engine twice (an older build first), both engines run side by side in namespaces of
their own and take turns run by run, and the newer one's figures are also printed over the
older one's. The engines' threads are held to one CPU and the sender to another, so the
figures do not move with the CPU the scheduler happens to pick; --busy keeps that CPU from
idling between datagrams (an idle-priority busy loop takes no time from the engine), which
on these virtual machines steadies the figures. The load average is printed: absolute figures
on a shared machine move with it, the ratios much less.

Runs as root (it creates the namespaces):
    sudo /usr/bin/python3 bench/discovery_bench.py [--engine OLD --engine NEW] [--runs 5] [--busy]
Traffic stays on veth pairs between namespaces it creates and removes.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from cue_streamer_bench import idle_priority_spinner  # noqa: E402
from harness import PHONE_ADDRESS, PHONE_HOST_SIDE, PUBLIC_ADDRESS, PUBLIC_HOST_SIDE  # noqa: E402

DISCOVERY_PORT = 8081
REQUEST = {"app": "Corvale", "type": "discover", "protocolVersion": 2, "requestId": "bench-0001"}

# name: (namespace, engine address, source address, payload, answered)
KINDS = {
    "answered": ("phone", PHONE_HOST_SIDE, PHONE_ADDRESS, json.dumps(REQUEST).encode(), True),
    "dropped, not JSON": ("phone", PHONE_HOST_SIDE, PHONE_ADDRESS, b"hello engine", False),
    "dropped, bad version": ("phone", PHONE_HOST_SIDE, PHONE_ADDRESS,
                             json.dumps(dict(REQUEST, protocolVersion=1)).encode(), False),
    "dropped, public link": ("public", PUBLIC_HOST_SIDE, PUBLIC_ADDRESS, json.dumps(REQUEST).encode(), False),
}

# Runs in a namespace: sends `count` copies of the payload at `rate` a second, reading replies as
# they come, then waits briefly for the last ones; prints what it sent and got.
SENDER = r"""
import json, socket, sys, time
target, source, payload, count, rate, expect_replies = json.loads(sys.argv[1])
payload = bytes.fromhex(payload)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((source, 0))
s.setblocking(False)
replies = 0
def drain():
    global replies
    while True:
        try:
            s.recv(4096)
            replies += 1
        except BlockingIOError:
            return
start = time.perf_counter()
for i in range(count):
    due = start + i / rate
    while True:
        ahead = due - time.perf_counter()
        if ahead <= 0:
            break
        if ahead > 0.0003:
            time.sleep(ahead - 0.0002)
    s.sendto(payload, (target, 8081))
    drain()
sent_for = time.perf_counter() - start
deadline = time.monotonic() + (2.0 if expect_replies else 0.2)
while time.monotonic() < deadline and (not expect_replies or replies < count):
    time.sleep(0.01)
    drain()
print(json.dumps({"sent": count, "replies": replies, "seconds": sent_for}))
"""


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_seconds(pid):
    """CPU time of every thread of pid, in seconds."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended between listing and reading
    return total / 1e9


def pin_threads(pid, cpu):
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setaffinity(int(tid), {cpu})
        except OSError:
            pass


def send(net, kind, count, rate, cpu):
    where, target, source, payload, answered = KINDS[kind]
    args = json.dumps([target, source, payload.hex(), count, rate, answered])
    done = subprocess.run(net.exec_prefix(where) + ["/usr/bin/python3", "-c", SENDER, args],
                          capture_output=True, text=True, timeout=count / rate + 60,
                          preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return json.loads(done.stdout)


def delivered(net):
    """UDP datagrams the desktop namespace's sockets took in, and those dropped on a full
    receive buffer; only the engine's discovery socket gets any during a run."""
    text = subprocess.run(net.exec_prefix("desktop") + ["cat", "/proc/net/snmp"], capture_output=True, text=True,
                          check=True).stdout
    names, values = [line.split()[1:] for line in text.splitlines() if line.startswith("Udp:")][:2]
    udp = dict(zip(names, map(int, values)))
    return udp["InDatagrams"], udp["RcvbufErrors"]


def measure(net, pid, kind, count, rate, cpu):
    """One run: the engine's CPU seconds, the window, the sender's report, and how many of the
    datagrams the engine read (a CPU busy elsewhere can leave its socket to overflow)."""
    taken_before, _ = delivered(net)
    before = cpu_seconds(pid)
    started = time.monotonic()
    report = send(net, kind, count, rate, cpu)
    cpu = cpu_seconds(pid) - before
    window = time.monotonic() - started
    taken_after, _ = delivered(net)
    return cpu, window, report, taken_after - taken_before


def idle_cpu_per_second(pid, seconds):
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / seconds


def start_engine(path, cpu, sender_cpu, rate):
    harness.ENGINE = path
    net = harness.TestNetwork()
    engine = harness.Engine(net, args=("--cli", "--disable-bluetooth"))
    try:
        engine.wait_ready()
        # ip netns exec runs the engine in place: the child's pid is the engine's.
        pin_threads(engine.process.pid, cpu)
        # A first run warms the engine and the namespaces up and shows every kind behaves:
        # each datagram the engine read answered, or none.
        for kind, (_, _, _, _, answered) in KINDS.items():
            _, _, report, read = measure(net, engine.process.pid, kind, 200, rate, sender_cpu)
            if report["replies"] != (read if answered else 0):
                raise RuntimeError(f"{path}, {kind}: {report['replies']} replies to {read} datagrams read")
    except Exception:
        engine.close()
        net.close()
        raise
    return net, engine


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", action="append",
                        help="an engine program; give it twice (e.g. an older build first) to compare them "
                             "run by run (default build/bin/Corvale Engine)")
    parser.add_argument("--rate", type=float, default=5000.0, help="datagrams a second")
    parser.add_argument("--seconds", type=float, default=2.0, help="length of one run")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cpus", default="2,3", help="the engines' CPU and the sender's")
    parser.add_argument("--busy", action="store_true",
                        help="keep the engines' CPU from idling (an idle-priority busy loop on it)")
    args = parser.parse_args()
    paths = args.engine or [os.path.join(ROOT, "build", "bin", "Corvale Engine")]
    engine_cpu, sender_cpu = (int(c) for c in args.cpus.split(","))
    count = int(args.rate * args.seconds)

    started = []
    spinner = idle_priority_spinner(engine_cpu) if args.busy else None
    try:
        for path in paths:
            started.append(start_engine(path, engine_cpu, sender_cpu, args.rate))
        idle = [idle_cpu_per_second(engine.process.pid, 2.0) for _, engine in started]
        samples = [{kind: [] for kind in KINDS} for _ in paths]
        paces = [{kind: [] for kind in KINDS} for _ in paths]
        unread = [{kind: 0 for kind in KINDS} for _ in paths]
        for _ in range(args.runs):
            for e, (net, engine) in enumerate(started):
                for kind in KINDS:
                    cpu, window, report, read = measure(net, engine.process.pid, kind, count, args.rate, sender_cpu)
                    unread[e][kind] += report["sent"] - read
                    # Next to nothing read (the link lost its neighbour entry under load, say):
                    # the run measured nothing.
                    if read < report["sent"] // 10:
                        continue
                    samples[e][kind].append(max(0.0, cpu - idle[e] * window) / read)
                    paces[e][kind].append(report["sent"] / report["seconds"])
    finally:
        if spinner is not None:
            spinner.kill()
            spinner.wait()
        for net, engine in started:
            engine.close()
            net.close()

    print(f"{count} datagrams per run at {args.rate:g}/s, {args.runs} runs per kind, "
          f"{'CPU kept busy, ' if args.busy else ''}load average {load_average()}")
    for e, path in enumerate(paths):
        print(f"\nengine {path}")
        print(f"idle engine: {1e3 * idle[e]:.3f} ms of CPU per second (subtracted)")
        answered = statistics.median(samples[e]["answered"])
        print(f"{'kind':22} {'us CPU each':>11} {'min':>7} {'max':>7} {'runs':>4} {'pace/s':>7} {'unread':>7} "
              f"{'answered/this':>13}")
        for kind, values in samples[e].items():
            median = statistics.median(values)
            ratio = answered / median if median > 0 else float("nan")
            print(f"{kind:22} {1e6 * median:11.2f} {1e6 * min(values):7.2f} {1e6 * max(values):7.2f} {len(values):4d} "
                  f"{statistics.median(paces[e][kind]):7.0f} {unread[e][kind]:7d} {ratio:13.2f}")
        print(f"share of one core at {args.rate:g}/s: answered {100 * answered * args.rate:.1f} %")
    if len(paths) > 1:
        print("\nper kind, the last engine's median over the first's:")
        for kind in KINDS:
            first = statistics.median(samples[0][kind])
            last = statistics.median(samples[-1][kind])
            print(f"  {kind:22} {last / first if first > 0 else float('nan'):6.2f}")


if __name__ == "__main__":
    main()
