#!/usr/bin/python3
"""Live mic as the producer hears it: the built Corvale.vst3 plays the phone's microphone in
the test host, in real time (512-frame blocks at 48 kHz on the monotonic clock, every
instance on one audio thread as a DAW's tracks), while the phone simulator in its own
namespace sends clicks (a 1 ms burst about every 100 ms, its level naming the packet) and
drops one packet every few seconds and 1% at random, with and without 20 ms of jitter.

Per latency mode, with one and with two monitoring instances, one session runs a clean part
(no loss) and then a lossy one; it prints the packets the phone dropped, the packets the
engine concealed beyond those ("extra": they came too late to be played), the monitor
underruns (per instance), underruns per dropped packet, send-to-audible latency (median and
p95, from the phone's send to the click's first sample in the host's output) in the clean
and in the lossy part and how far the median moved ("shift"; the monitor's fill settles
where a session starts, so both parts share one session), the phone's longest send stall,
the host audio thread's longest lateness and the load average. An underrun within a mode's
target latency (plus two packets) of a send stall longer than 5 ms is the network's, not the
jitter buffer's: it is counted apart ("net") and left out of the ratio. The first seconds
of each session (the monitor filling up) are not measured.

Needs root (it makes network namespaces), a built engine, plug-in and test host:
    sudo /usr/bin/python3 bench/live_monitor_bench.py [--engine "build/bin/Corvale Engine"]
        [--clean-seconds 8] [--loss-seconds 20] [--modes low,balanced,stable,remote] [--json results.json]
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
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def median(values):
    return statistics.median(values) if values else float("nan")


def click_latencies(clicks, report, every, since_ns):
    """(heard ns, ms from the click packet's send to its burst in the output) for each click
    heard after since_ns."""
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
            latencies.append((heard_ns, (heard_ns - before[-1]) / 1e6))
    return latencies


def send_stalls(report):
    """(from ns, to ns) of every send that left more than STALL_MS after its time."""
    return [(ns - late, ns) for (_, ns, _), late in zip(report["sent"], report["sendLateNs"]) if late > STALL_MS * 1e6]


def network_underruns(underruns, stalls, window_ms):
    """Underruns within window_ms of a send stall (during it or after it)."""
    return sum(1 for t in underruns if any(begin <= t and end >= t - window_ms * 1e6 for begin, end in stalls))


def run(net, engine, host, mode, instances, jitter_ms, clean_s, loss_s, seed, drop_every_s, loss):
    """One session: clean_s seconds without loss (after the warm-up), then loss_s seconds with
    it, so both halves share the session's start (where the monitor's fill settles)."""
    packet_ms, target_ms, target_packets = MODES[mode]
    every = max(1, round(100 / packet_ms))
    loss_after_s = WARM_UP_S + clean_s + 1.0  # the host starts within a second of the phone
    seconds = loss_after_s + loss_s
    sim = start_sim(net, engine, "--mode", mode, "--seconds", str(seconds + 4), "--click-every", str(every),
                    "--jitter-ms", str(jitter_ms), "--loss", str(loss), "--drop-every-s", str(drop_every_s),
                    "--loss-after-s", str(loss_after_s), "--protect", "20", "--seed", str(seed),
                    "--heartbeat-ms", "1000", "--stop")
    try:
        status, _ = wait_for_state(net, ("streaming",), timeout=5.0)
        if status["state"] != "streaming":
            raise RuntimeError(f"the session did not start: {status['state']}")
        reply = host.send(f"live {','.join(instances)} {RATE} {seconds} {engine.ring_path()}")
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
    loss_ns = report["sent"][0][1] + int(loss_after_s * 1e9)  # the phone's first send is its time 0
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
    clean, lossy, underruns, network, times = [], [], [], 0, []
    for instance in reply["instances"]:
        counted = [t for t in instance["underruns"] if start_ns <= t <= end_ns]
        underruns.append(len(counted))
        times.append(counted)
        network += network_underruns(counted, stalls, target_ms + 2 * packet_ms)
        for heard, latency in click_latencies(instance["clicks"], report, every, start_ns):
            (clean if heard < loss_ns else lossy).append(latency)
    return {
        "mode": mode, "jitter": jitter_ms, "instances": len(instances), "dropped": dropped,
        "extra": concealed - dropped_before, "underruns": underruns, "network": network,
        "cleanMedian": median(clean), "cleanP95": percentile(clean, 0.95),
        "median": median(lossy), "p95": percentile(lossy, 0.95), "clicks": len(clean) + len(lossy),
        "stallMs": max(window, default=0) / 1e6, "hostLateMs": reply["longestLateMs"], "load": os.getloadavg()[0],
        "underrunNs": times, "stallsNs": [s for s in stalls if s[1] >= start_ns and s[0] <= end_ns],
        "startNs": start_ns, "lossNs": loss_ns,
    }


HEADER = (f"{'mode':9} {'jitter':>6} {'inst':>4} {'dropped':>7} {'extra':>5} {'underruns':>9} {'net':>3} "
          f"{'per drop':>8} {'clean':>7} {'p95':>6} {'lossy':>7} {'p95':>6} {'shift':>6} {'clicks':>6} "
          f"{'stall':>6} {'host':>6} {'load':>5}")


def print_row(r):
    own = sum(r["underruns"]) - r["network"]
    per_drop = f"{own / (r['dropped'] * r['instances']):.2f}" if r["dropped"] else "-"
    runs = "+".join(str(u) for u in r["underruns"])
    print(f"{r['mode']:9} {r['jitter']:6g} {r['instances']:4d} {r['dropped']:7d} {r['extra']:5d} {runs:>9} "
          f"{r['network']:3d} {per_drop:>8} {r['cleanMedian']:7.1f} {r['cleanP95']:6.1f} {r['median']:7.1f} "
          f"{r['p95']:6.1f} {r['median'] - r['cleanMedian']:+6.1f} {r['clicks']:6d} {r['stallMs']:6.1f} "
          f"{r['hostLateMs']:6.1f} {r['load']:5.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", default=os.path.join(ROOT, "build", "bin", "Corvale Engine"))
    parser.add_argument("--clean-seconds", type=float, default=8.0, help="measured seconds without loss")
    parser.add_argument("--loss-seconds", type=float, default=20.0, help="measured seconds with loss")
    parser.add_argument("--modes", default=",".join(MODES))
    parser.add_argument("--jitters", default="0,20", help="jitter settings in ms")
    parser.add_argument("--drop-every-s", type=float, default=5.0, help="0: none (with --loss 0, a clean control)")
    parser.add_argument("--loss", type=float, default=0.01, help="random loss in the lossy part")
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
        print(f"per run {WARM_UP_S:g} s warm-up, {args.clean_seconds:g} s clean, then {args.loss_seconds:g} s with one "
              f"packet dropped every {args.drop_every_s:g} s and {args.loss:.0%} at random; latency = phone send to audible "
              "(ms), clean and lossy halves of one session, shift = lossy - clean median")
        print(HEADER)
        for mode in args.modes.split(","):
            for jitter in (float(j) for j in args.jitters.split(",")):
                for instances in (("a",), ("a", "b")):
                    result = run(net, engine, host, mode, instances, jitter, args.clean_seconds, args.loss_seconds,
                                 args.seed, args.drop_every_s, args.loss)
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
