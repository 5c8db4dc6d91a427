#!/usr/bin/python3
"""Live mic as the producer hears it with two monitoring instances that do not run in step:
the built Corvale.vst3 in two test-host processes, each on an audio thread of its own in
real time on the monotonic clock (512-frame blocks at 48 kHz, and 128 at 44.1 kHz), as two
DAWs open at once. The phone simulator in its own namespace sends clicks (a 1 ms burst about
every 100 ms, its level naming the packet, over a low floor) and, in the lossy run, drops
one packet every few seconds and 1% at random, with and without 20 ms of jitter.

Per latency mode and jitter, two sessions with the same timeline: a no-loss control and the
lossy run, loss starting after the warm-up and a lead-in (with --repeat, that many pairs,
their figures added up and the latencies' medians averaged: where the monitors' fill settles
varies a little from session to session). Each is measured over the same part
of its session (from where the loss starts to the end), and the table shows:
  dropped     packets the phone dropped while the hosts played (none in the control)
  extra       packets the engine concealed beyond those (they came too late to be played)
  underruns   per instance, counted by its own host from the blocks its instance's output
              shows it left unfilled (the monitor's fade), not from the ring's shared counter;
              "net": those within a mode's target latency (plus two packets) of a phone send
              stall longer than 5 ms, the network's and left out of the ratio
  per drop    the instance's own underruns per dropped packet (target 0)
  hdr         the ring's underrunCount over the whole lossy session against the sum of the
              instances' own counts over it (equal: the hosts' counts missed none)
  control, lossy, shift   per instance the median send-to-audible latency (ms, from the
              phone's send to the click's first sample in that host's output) in the control
              and in the lossy run, and the difference (target within +1 ms)
  stall       the phone's longest send stall (ms), host the hosts' longest late block (ms)
The first seconds of each session (the monitors filling up) are not measured.

Needs root (it makes network namespaces), a built engine, plug-in and test host:
    sudo /usr/bin/python3 bench/live_monitor_bench.py [--engine "build/bin/Corvale Engine"]
        [--lead-seconds 5] [--measure-seconds 25] [--modes low,balanced,stable,remote] [--fifo 20]
        [--json results.json]
CORVALE_BUNDLE and CORVALE_TEST_HOST choose the plug-in and the test host (default: this
tree's build). Other load on the machine shows as stalls and underruns: the load average is
printed with each row. With --fifo every process it starts (engine, hosts, phone) runs at
that real-time priority, which keeps other load of a shared machine out of the figures.
Traffic stays on veth pairs between namespaces it creates and removes.
"""
import argparse
import json
import os
import statistics
import sys
import threading
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
os.environ.setdefault("CORVALE_BUNDLE", os.path.join(ROOT, "build", "plugin", "Corvale_artefacts", "RelWithDebInfo",
                                                     "VST3", "Corvale.vst3"))
os.environ.setdefault("CORVALE_TEST_HOST", os.path.join(ROOT, "build", "bin", "corvale_test_host"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from harness import LeaseKeeper  # noqa: E402
from live_helpers import finish_sim, latency_modes, live_status, phone_sim, start_sim, wait_for_state  # noqa: E402
from plugin_host import PluginHost, kill_namespace_engines  # noqa: E402

MODES = latency_modes()
# (block size, sample rate) of each host process
HOSTS = ((512, 48000), (128, 44100))
WARM_UP_S = 3.0
STALL_MS = 5.0  # the engine's lead before a monitor would run dry
# The clicks' quiet samples: far below a click, but never an exact 0 once played.
CLICK_FLOOR = 0.002


def percentile(values, q):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def median(values):
    return statistics.median(values) if values else float("nan")


def click_latencies(clicks, report, every, since_ns, until_ns):
    """ms from each click packet's send to its burst in the output, for clicks heard between
    since_ns and until_ns."""
    sends = {}  # click id -> send ns, in send order
    for seq, ns, dup in report["sent"]:
        level = phone_sim.click_level(seq - report["firstSeq"], every)
        if dup or level is None:
            continue
        sends.setdefault(phone_sim.click_id(level), []).append(ns)
    latencies = []
    for heard_ns, level in clicks:
        key = phone_sim.click_id(level)
        if not since_ns <= heard_ns <= until_ns or key not in sends:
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


def play_all(hosts, engine, seconds):
    """Runs `live` in every host at once (each on its own audio thread); their replies."""
    replies = [None] * len(hosts)

    def play(i):
        block, rate = HOSTS[i]
        replies[i] = hosts[i].send(f"live a {rate} {seconds} {engine.ring_path()} {block}")

    threads = [threading.Thread(target=play, args=(i,)) for i in range(len(hosts))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for reply in replies:
        if not reply or not reply.get("ok"):
            raise RuntimeError(f"a host could not play: {reply}")
    return replies


def session(net, engine, hosts, mode, jitter_ms, lossy, lead_s, measure_s, seed, drop_every_s, loss):
    """One session: the warm-up and lead-in without loss, then measure_s seconds measured, with
    the loss in the lossy run and none in the control."""
    packet_ms, target_ms = MODES[mode]["packetDurationMs"], MODES[mode]["jitterBufferTargetMs"]
    target_packets = max(1, target_ms // packet_ms)  # as the engine's jitter buffer counts them
    every = max(1, round(100 / packet_ms))
    loss_after_s = WARM_UP_S + lead_s + 1.0  # the hosts start within a second of the phone
    seconds = loss_after_s + measure_s
    sim = start_sim(net, engine, "--mode", mode, "--seconds", str(seconds + 4), "--click-every", str(every),
                    "--click-floor", str(CLICK_FLOOR), "--jitter-ms", str(jitter_ms),
                    "--loss", str(loss if lossy else 0.0), "--drop-every-s", str(drop_every_s if lossy else 0.0),
                    "--loss-after-s", str(loss_after_s), "--protect", "20", "--seed", str(seed),
                    "--heartbeat-ms", "1000", "--stop")
    try:
        status, _ = wait_for_state(net, ("streaming",), timeout=5.0)
        if status["state"] != "streaming":
            raise RuntimeError(f"the session did not start: {status['state']}")
        replies = play_all(hosts, engine, seconds)
        # Once the hosts stop, their last stamp still counts for a while: what the engine
        # conceals then nobody hears, so only what it concealed while they played counts.
        after = live_status(net)
        played_until = time.monotonic_ns()
        report = finish_sim(sim, timeout=seconds + 60)
    finally:
        if sim.poll() is None:
            sim.kill()
            sim.communicate(timeout=10)

    start_ns = max(r["startNs"] for r in replies) + int(WARM_UP_S * 1e9)
    end_ns = min(r["startNs"] for r in replies) + int(seconds * 1e9)
    loss_ns = report["sent"][0][1] + int(loss_after_s * 1e9)  # the phone's first send is its time 0
    sent_at = {seq: ns for seq, ns, dup in report["sent"] if not dup}
    dropped = dropped_before = 0
    for seq in report["lost"]:
        # A dropped packet's time: its predecessor's send plus one packet.
        earlier = [s for s in range(seq - 1, seq - 10, -1) if s in sent_at]
        due = sent_at[earlier[0]] + (seq - earlier[0]) * packet_ms * 1e6 if earlier else 0
        dropped += start_ns <= due <= end_ns
        # Concealed by then whatever the readers do: the full buffer's limit has passed.
        dropped_before += due <= played_until - (target_packets + 1) * packet_ms * 1e6
    stalls = send_stalls(report)
    window = [late for (_, ns, _), late in zip(report["sent"], report["sendLateNs"]) if start_ns <= ns <= end_ns]
    instances = []
    for (block, rate), reply in zip(HOSTS, replies):
        own = reply["instances"][0]
        counted = [t for t in own["unfilled"] if start_ns <= t <= end_ns]
        instances.append({
            "block": block, "rate": rate, "underruns": len(counted), "unfilledAll": len(own["unfilled"]),
            "network": network_underruns(counted, stalls, target_ms + 2 * packet_ms), "underrunNs": counted,
            "latencies": click_latencies(own["clicks"], report, every, max(start_ns, loss_ns), end_ns),
            "hostLateMs": reply["longestLateMs"], "unfilledNs": own["unfilled"],
            # The shared counter's moves during this host's own blocks: another process's can land there too.
            "counterMovedNs": own["underruns"],
        })
    return {
        "mode": mode, "jitter": jitter_ms, "lossy": lossy, "dropped": dropped,
        "extra": after["packetsLost"] - dropped_before, "headerUnderruns": after["underrunCount"],
        "instances": instances, "stallMs": max(window, default=0) / 1e6,
        "stallsNs": [s for s in stalls if s[1] >= start_ns and s[0] <= end_ns], "load": os.getloadavg()[0],
        "startNs": start_ns, "lossNs": loss_ns, "endNs": end_ns, "lostSeqs": report["lost"], "sentAt": report["sent"],
    }


def header():
    cells = [f"{'mode':9} {'jitter':>6} {'dropped':>7} {'extra':>5}"]
    for block, rate in HOSTS:
        cells.append(f"| {block}@{rate / 1000:g}k: {'underruns':>9} {'net':>3} {'per drop':>8} "
                     f"{'control':>7} {'lossy':>7} {'shift':>6}")
    cells.append(f"| {'hdr':>7} {'stall':>6} {'host':>6} {'load':>5}")
    return " ".join(cells)


def print_row(pairs):
    controls, lossies = [c for c, _ in pairs], [l for _, l in pairs]
    first = lossies[0]
    dropped = sum(l["dropped"] for l in lossies)
    cells = [f"{first['mode']:9} {first['jitter']:6g} {dropped:7d} {sum(l['extra'] for l in lossies):5d}"]
    for i, (block, rate) in enumerate(HOSTS):
        underruns = sum(l["instances"][i]["underruns"] for l in lossies)
        network = sum(l["instances"][i]["network"] for l in lossies)
        per_drop = f"{(underruns - network) / dropped:.2f}" if dropped else "-"
        clean = statistics.mean(median(c["instances"][i]["latencies"]) for c in controls)
        lost = statistics.mean(median(l["instances"][i]["latencies"]) for l in lossies)
        label = " " * len(f"{block}@{rate / 1000:g}k:")
        cells.append(f"| {label} {underruns:9d} {network:3d} {per_drop:>8} {clean:7.1f} {lost:7.1f} {lost - clean:+6.1f}")
    counted = sum(l["headerUnderruns"] for l in lossies)
    own_all = sum(i["unfilledAll"] for l in lossies for i in l["instances"])
    stall = max(r["stallMs"] for r in controls + lossies)
    host_late = max(i["hostLateMs"] for r in controls + lossies for i in r["instances"])
    cells.append(f"| {counted:>3}/{own_all:<3} {stall:6.1f} {host_late:6.1f} {os.getloadavg()[0]:5.2f}")
    print(" ".join(cells), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", default=os.path.join(ROOT, "build", "bin", "Corvale Engine"))
    parser.add_argument("--lead-seconds", type=float, default=5.0, help="unmeasured seconds after the warm-up")
    parser.add_argument("--measure-seconds", type=float, default=25.0, help="measured seconds (with loss in the lossy run)")
    parser.add_argument("--modes", default=",".join(MODES))
    parser.add_argument("--jitters", default="0,20", help="jitter settings in ms")
    parser.add_argument("--drop-every-s", type=float, default=5.0)
    parser.add_argument("--loss", type=float, default=0.01, help="random loss in the lossy run")
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=1, help="control and lossy pairs per mode and jitter")
    parser.add_argument("--fifo", type=int, default=0, help="SCHED_FIFO priority of every process it starts (0: none)")
    parser.add_argument("--json", help="also write every session's figures to this file")
    args = parser.parse_args()
    harness.ENGINE = args.engine

    net = harness.TestNetwork()
    if args.fifo:
        prefix = net.exec_prefix
        net.exec_prefix = lambda where: prefix(where) + ["chrt", "-f", str(args.fifo)]
    engine = harness.Engine(net)
    lease = None
    hosts = []
    results = []
    try:
        engine.wait_ready()
        lease = LeaseKeeper(net, "bench-monitor")
        lease.start()
        for _ in HOSTS:
            host = PluginHost(net, home=engine.home)
            hosts.append(host)
            if not host.send("load a")["ok"]:
                raise RuntimeError("the plug-in did not load")
            host.send("settings a liveMicMonitor=1 liveMicGainDb=0.0 liveMicSafe=1 liveMicMuted=0")
        print(f"per session {WARM_UP_S:g} s warm-up, {args.lead_seconds:g} s lead-in, then {args.measure_seconds:g} s "
              f"measured; lossy: one packet dropped every {args.drop_every_s:g} s and {args.loss:.0%} at random, "
              "control: none; latency = phone send to audible (ms), medians over the same part of both sessions"
              + (f"; every process at SCHED_FIFO {args.fifo}" if args.fifo else ""))
        print(header())
        for mode in args.modes.split(","):
            for jitter in (float(j) for j in args.jitters.split(",")):
                pairs = []
                for repeat in range(args.repeat):
                    pair = [session(net, engine, hosts, mode, jitter, lossy, args.lead_seconds, args.measure_seconds,
                                    args.seed + repeat, args.drop_every_s, args.loss) for lossy in (False, True)]
                    results.extend(pair)
                    pairs.append(pair)
                print_row(pairs)
    finally:
        for host in hosts:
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
