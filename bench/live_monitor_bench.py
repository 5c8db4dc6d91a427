#!/usr/bin/python3
"""Live mic as the producer hears it: the built Corvale.vst3 plays the phone's microphone in
the test host, in real time (512-frame blocks at 48 kHz on the monotonic clock, every
instance on one audio thread as a DAW's tracks), while the phone simulator in its own
namespace sends clicks (a 1 ms burst about every 100 ms, its level naming the packet) and
drops one packet every few seconds and 1% at random, with and without 20 ms of jitter.

Per latency mode it runs a clean baseline (no loss) and the lossy run with one and with two
monitoring instances, and prints: the packets the phone dropped, the packets the engine
concealed beyond those ("extra": they came too late to be played), the monitor underruns
(per instance), underruns per dropped packet, send-to-audible latency (median and p95, from
the phone's send to the click's first sample in the host's output), the phone's longest
send stall, the host audio thread's longest lateness and the load average. An underrun
within a mode's target latency (plus two packets) of a send stall longer than 5 ms is the
network's, not the jitter buffer's: it is counted apart ("net") and left out of the ratio.
The first seconds of each run (the monitor filling up) are not measured.

Needs root (it makes network namespaces), a built engine, plug-in and test host:
    sudo /usr/bin/python3 bench/live_monitor_bench.py [--engine "build/bin/Corvale Engine"]
        [--seconds 25] [--modes low,balanced,stable,remote] [--json results.json]
Other load on the machine shows as stalls and underruns: the load average is printed with
each run. Traffic stays on veth pairs between namespaces it creates and removes.
"""
import argparse
import json
import os
import statistics
import sys
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
os.environ.setdefault("CORVALE_BUNDLE", os.path.join(ROOT, "build", "plugin", "Corvale_artefacts", "RelWithDebInfo",
                                                     "VST3", "Corvale.vst3"))
os.environ.setdefault("CORVALE_TEST_HOST", os.path.join(ROOT, "build", "bin", "corvale_test_host"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from harness import LeaseKeeper  # noqa: E402
from live_helpers import finish_sim, live_status, phone_sim, start_sim, wait_for_state  # noqa: E402
from plugin_host import PluginHost, kill_namespace_engines  # noqa: E402

# mode: (packet ms, jitter-buffer target ms, target packets)
MODES = {"low": (10, 35, 3), "balanced": (20, 80, 4), "stable": (30, 180, 6), "remote": (20, 120, 6)}
RATE = 48000
WARM_UP_S = 3.0
STALL_MS = 5.0  # the engine's lead before the monitor would run dry


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def click_latencies(clicks, report, every, since_ns):
    """ms from each click packet's send to its burst in the output, for clicks heard after since_ns."""
    first = report["firstSeq"]
    sends = {}  # click id -> [(send ns, index)] in send order
    for seq, ns, dup in report["sent"]:
        index = seq - first
        level = phone_sim.click_level(index, every)
        if dup or level is None:
            continue
        sends.setdefault(phone_sim.click_id(level), []).append(ns)
    latencies = []
    for heard_ns, level in clicks:
        key = phone_sim.click_id(level)
        if heard_ns < since_ns or key not in sends:
            continue
        # The latest send of that id before it was heard; ids repeat only every 1.5 s or more.
        before = [ns for ns in sends[key] if ns <= heard_ns]
        if before:
            latencies.append((heard_ns - before[-1]) / 1e6)
    return latencies


def send_stalls(report):
    """(from ns, to ns) of every send that left more than STALL_MS after its time."""
    return [(ns - late, ns) for (_, ns, _), late in zip(report["sent"], report["sendLateNs"]) if late > STALL_MS * 1e6]


def network_underruns(underruns, stalls, window_ms):
    """Underruns within window_ms of a send stall (during it or after it)."""
    return sum(1 for t in underruns if any(begin <= t and end >= t - window_ms * 1e6 for begin, end in stalls))


def run(net, engine, host, mode, instances, seconds, jitter_ms, lossy, seed, drop_every_s):
    packet_ms, target_ms, target_packets = MODES[mode]
    every = max(1, round(100 / packet_ms))
    args = ["--mode", mode, "--seconds", str(seconds + 4), "--click-every", str(every), "--jitter-ms", str(jitter_ms),
            "--protect", "20", "--seed", str(seed), "--heartbeat-ms", "1000", "--stop"]
    if lossy:
        args += ["--loss", "0.01", "--drop-every-s", str(drop_every_s)]
    sim = start_sim(net, engine, *args)
    try:
        status, _ = wait_for_state(net, ("streaming",), timeout=5.0)
        if status["state"] != "streaming":
            raise RuntimeError(f"the session did not start: {status['state']}")
        names = ",".join(instances)
        reply = host.send(f"live {names} {RATE} {seconds} {engine.ring_path()}")
        if not reply.get("ok"):
            raise RuntimeError(f"the host could not play: {reply}")
        # Once the host stops, its last heartbeat still counts for 1.5 s: what the engine
        # conceals then nobody hears, so only what it concealed while the host played counts.
        concealed, played_until = live_status(net)["packetsLost"], time.monotonic_ns()
        report = finish_sim(sim, timeout=seconds + 60)
    finally:
        if sim.poll() is None:
            sim.kill()
            sim.communicate(timeout=10)

    start_ns = reply["startNs"] + int(WARM_UP_S * 1e9)
    end_ns = reply["startNs"] + int(seconds * 1e9)
    # A dropped packet's time: its predecessor's send plus one packet.
    sent_at = {seq: ns for seq, ns, dup in report["sent"] if not dup}
    dropped = dropped_before = 0
    for seq in report["lost"]:
        earlier = [s for s in range(seq - 1, seq - 10, -1) if s in sent_at]
        due = sent_at[earlier[0]] + (seq - earlier[0]) * packet_ms * 1e6 if earlier else 0
        dropped += start_ns <= due <= end_ns
        # Concealed by then whatever the reader does: the full buffer's limit has passed.
        dropped_before += due <= played_until - (target_packets + 1) * packet_ms * 1e6
    stalls = send_stalls(report)
    window = [late for (_, ns, _), late in zip(report["sent"], report["sendLateNs"]) if start_ns <= ns <= end_ns]
    latencies, underruns, network, times = [], [], 0, []
    for instance in reply["instances"]:
        counted = [t for t in instance["underruns"] if start_ns <= t <= end_ns]
        underruns.append(len(counted))
        times.append(counted)
        network += network_underruns(counted, stalls, target_ms + 2 * packet_ms)
        latencies += click_latencies(instance["clicks"], report, every, start_ns)
    return {
        "mode": mode, "jitter": jitter_ms, "instances": len(instances), "lossy": lossy, "seconds": seconds,
        "dropped": dropped, "extra": concealed - dropped_before, "underruns": underruns, "network": network,
        "median": statistics.median(latencies) if latencies else float("nan"),
        "p95": percentile(latencies, 0.95) if latencies else float("nan"), "clicks": len(latencies),
        "stallMs": max(window, default=0) / 1e6, "hostLateMs": reply["longestLateMs"], "load": os.getloadavg()[0],
        "underrunNs": times, "stallsNs": [s for s in stalls if s[1] >= start_ns and s[0] <= end_ns], "startNs": start_ns,
    }


def print_row(r):
    own = sum(r["underruns"]) - r["network"]
    per_drop = f"{own / (r['dropped'] * r['instances']):.2f}" if r["dropped"] else "-"
    runs = "+".join(str(u) for u in r["underruns"])
    print(f"{r['mode']:9} {r['jitter']:6g} {r['instances']:4d} {'loss' if r['lossy'] else 'clean':6} {r['dropped']:7d} "
          f"{r['extra']:5d} {runs:>9} {r['network']:3d} {per_drop:>8} {r['median']:7.1f} {r['p95']:7.1f} "
          f"{r['clicks']:6d} {r['stallMs']:6.1f} {r['hostLateMs']:6.1f} {r['load']:5.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", default=os.path.join(ROOT, "build", "bin", "Corvale Engine"))
    parser.add_argument("--seconds", type=float, default=25.0, help="measured seconds per run, warm-up included")
    parser.add_argument("--modes", default=",".join(MODES))
    parser.add_argument("--jitters", default="0,20", help="jitter settings in ms")
    parser.add_argument("--drop-every-s", type=float, default=5.0)
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--json", help="also write every run's figures to this file")
    args = parser.parse_args()
    harness.ENGINE = args.engine

    net = harness.TestNetwork()
    engine = harness.Engine(net)
    lease = host = None
    results = []
    try:
        engine.wait_ready()
        lease = LeaseKeeper(net, "bench-monitor")
        lease.start()
        host = PluginHost(net, home=engine.home)
        for name in ("a", "b"):
            if not host.send(f"load {name}")["ok"]:
                raise RuntimeError("the plug-in did not load")
            host.send(f"settings {name} liveMicMonitor=1 liveMicGainDb=0.0 liveMicSafe=1 liveMicMuted=0")
        print(f"{args.seconds:g} s per run ({WARM_UP_S:g} s warm-up); lossy: one packet dropped every "
              f"{args.drop_every_s:g} s and 1% at random; latency = phone send to audible (ms)")
        print(f"{'mode':9} {'jitter':>6} {'inst':>4} {'run':6} {'dropped':>7} {'extra':>5} {'underruns':>9} "
              f"{'net':>3} {'per drop':>8} {'median':>7} {'p95':>7} {'clicks':>6} {'stall':>6} {'host':>6} {'load':>5}")
        for mode in args.modes.split(","):
            for jitter in (float(j) for j in args.jitters.split(",")):
                for lossy, instances in ((False, ("a",)), (True, ("a",)), (True, ("a", "b"))):
                    result = run(net, engine, host, mode, instances, args.seconds, jitter, lossy, args.seed,
                                 args.drop_every_s)
                    results.append(result)
                    print_row(result)
    finally:
        if host:
            host.close()
        if lease:
            lease.stop()
        kill_namespace_engines(net)
        engine.close()
        net.close()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
