#!/usr/bin/python3
"""Live-mic benchmark: the phone simulator streams a tone through each latency mode at
20 ms of jitter and 1% loss, while a stand-in plug-in reads the ring file at the mode's
latency. Prints, per mode, the latency the engine adds from a packet's arrival to its
frames being in the ring, the frames it concealed, and the reader's underruns, beside a
clean run (no jitter, no loss) measured in the same session as the baseline.

Needs root (it makes network namespaces) and a built engine:
    sudo /usr/bin/python3 bench/live_mic_bench.py [--engine build/bin/Corvale\\ Engine] [--seconds 6]
Traffic stays on veth pairs between namespaces it creates and removes.
"""
import argparse
import os
import statistics
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from harness import LeaseKeeper  # noqa: E402
from live_helpers import RingWatcher, arrival_to_ring_ms, latency_modes, live_status, run_sim  # noqa: E402

MODES = tuple(latency_modes())


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def measure(net, engine, mode, seconds, jitter_ms, loss, seed):
    watcher = RingWatcher(engine.ring_path(), reader=True)
    watcher.start()
    report = run_sim(net, engine, "--mode", mode, "--seconds", str(seconds), "--jitter-ms", str(jitter_ms),
                     "--loss", str(loss), "--seed", str(seed), "--protect", "2", "--heartbeat-ms", "2000",
                     "--linger-ms", "200", timeout=seconds + 60)
    status = live_status(net)
    watcher.stop()
    first_written = report["sent"][0][0]
    last_sent = max(ns for _, ns, _ in report["sent"])
    delays = list(arrival_to_ring_ms(watcher, report, first_written).values())
    return {
        "packets": report["count"],
        "lost": len(report["lost"]),
        "median": statistics.median(delays),
        "p95": percentile(delays, 0.95),
        "max": max(delays),
        "concealed": status["packetsLost"] * report["packetFrames"],
        # Once the phone stops sending, every block underruns; count only while it streams.
        "underruns": sum(1 for t in watcher.underrun_times if t <= last_sent),
        "blocks": sum(1 for t in watcher.block_times if t <= last_sent),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", default=os.path.join(ROOT, "build", "bin", "Corvale Engine"))
    parser.add_argument("--seconds", type=float, default=6.0)
    parser.add_argument("--jitter-ms", type=float, default=20.0)
    parser.add_argument("--loss", type=float, default=0.01)
    parser.add_argument("--seed", type=int, default=11)
    args = parser.parse_args()
    harness.ENGINE = args.engine

    net = harness.TestNetwork()
    engine = harness.Engine(net)
    lease = None
    try:
        engine.wait_ready()
        lease = LeaseKeeper(net, "bench-plugin")
        lease.start()
        print(f"{args.seconds:g} s per run; impaired: {args.jitter_ms:g} ms jitter, {args.loss:.0%} loss; "
              "latency = packet arrival to frames in the ring (ms)")
        print(f"{'mode':9} {'run':9} {'packets':>7} {'lost':>4} {'median':>7} {'p95':>7} {'max':>7} "
              f"{'ratio':>6} {'concealed':>9} {'underruns':>9}")
        for mode in MODES:
            clean = measure(net, engine, mode, args.seconds, 0, 0, args.seed)
            rough = measure(net, engine, mode, args.seconds, args.jitter_ms, args.loss, args.seed)
            for name, r in (("clean", clean), ("impaired", rough)):
                ratio = r["median"] / clean["median"] if clean["median"] > 0 else float("nan")
                print(f"{mode:9} {name:9} {r['packets']:7d} {r['lost']:4d} {r['median']:7.2f} {r['p95']:7.2f} "
                      f"{r['max']:7.2f} {ratio:6.1f} {r['concealed']:9d} {r['underruns']:5d}/{r['blocks']}")
    finally:
        if lease:
            lease.stop()
        engine.close()
        net.close()


if __name__ == "__main__":
    main()
