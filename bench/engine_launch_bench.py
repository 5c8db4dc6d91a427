#!/usr/bin/python3
"""The DAW's audio thread while the plug-in starts its engine. A host of the benchmark's own
(bench/launch_stall_host.cpp) costs what a DAW costs to copy: 150 MB of touched heap, 40 idle
threads, four instances of Corvale.vst3 played by one SCHED_FIFO audio thread at 1024 frames
and 48 kHz, every processBlock timed. The plug-in's supervisor starts the engine 1.5 s after
the first prepare, from the host's process.

Two arms per bundle, each run several times: "running" (an engine already answers, so the
supervisor only registers) and "launched" (none does, so the plug-in starts the bundle's
engine at that moment). The launch keeps a fixed distance from the first prepare, while a
DAW's audio thread runs on with any phase: the runs start the audio thread at evenly spread
points of its period after the prepares, so the launch meets it at as many. Per run it prints the longest period (all instances' processBlock
and the host's own copy), the longest single processBlock, periods that ended after their
deadline ("late"), periods over 1 ms, and the audio thread's minor page faults and longest
period in the launch's second (from 0.1 s before the engine's process started; in the
running arm the second from 1.5 s after the prepare). --baseline-bundle adds the same two
arms for another build of the plug-in (e.g. one made from an older commit), labelled
"before".

Needs root (a network namespace per run, so the engine's ports never meet another's, and
SCHED_FIFO). Builds the host if it is missing:
    sudo /usr/bin/python3 bench/engine_launch_bench.py [--bundle B] [--baseline-bundle B]
        [--runs 4] [--seconds 6] [--json results.json]
Other load on the machine shows in every arm alike: compare the arms of one run of the
script, not figures of different days. Nothing is reached but loopback in the namespaces.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BUILD = os.path.join(ROOT, "build")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import CLOSED_SERVICES  # noqa: E402

DEFAULT_BUNDLE = os.path.join(BUILD, "plugin", "Corvale_artefacts", "RelWithDebInfo", "VST3", "Corvale.vst3")
HOST = os.path.join(BUILD, "bin", "corvale_launch_stall_host")
ENGINE_NAME = "Corvale Engine"
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
PERIOD_MS = 1000.0 * 1024 / 48000
SKIP_S = 0.5  # the instances' first blocks touch their buffers for the first time


def run(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


class Namespace:
    def __init__(self):
        self.name = f"cv-launch-{os.getpid()}-{uuid.uuid4().hex[:6]}"
        run("ip", "netns", "add", self.name)
        run("ip", "-n", self.name, "link", "set", "lo", "up")

    def prefix(self):
        return ["ip", "netns", "exec", self.name]

    def engines(self):
        found = {}
        for pid in run("ip", "netns", "pids", self.name, check=False).stdout.split():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    command = f.read().split(b"\0")
                with open(f"/proc/{pid}/stat") as f:
                    start = int(f.read().rsplit(")", 1)[1].split()[19])
            except OSError:
                continue
            if command and os.path.basename(command[0].decode()) == ENGINE_NAME:
                found[int(pid)] = start / CLOCK_TICK
        return found

    def close(self):
        for pid in self.engines():
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        run("ip", "netns", "del", self.name, check=False)


def wait_for_engine(ns, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done = subprocess.run(ns.prefix() + ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "1",
                                             "http://127.0.0.1:8080/api/v1/status"], capture_output=True, text=True)
        if done.stdout == "200":
            return True
        time.sleep(0.1)
    return False


def one_run(bundle, arm, seconds, phase_ms):
    ns = Namespace()
    home = tempfile.mkdtemp(prefix="corvale-launch-bench-")
    env = dict(os.environ, **CLOSED_SERVICES, HOME=home)
    env.pop("DISPLAY", None)
    env.pop("XDG_CONFIG_HOME", None)
    engine = None
    try:
        if arm == "running":
            engine_path = os.path.join(bundle, "Contents", "Helpers", ENGINE_NAME)
            engine = subprocess.Popen(ns.prefix() + [engine_path, "--plugin-managed", "--disable-bluetooth"], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_for_engine(ns):
                raise RuntimeError("the engine did not answer")
            time.sleep(1.0)  # its start-up work done
        before = set(ns.engines())
        done = subprocess.run(ns.prefix() + [HOST, bundle, str(seconds), "4", "150", "40", f"{phase_ms:.3f}"], env=env,
                              capture_output=True, text=True, timeout=seconds + 60)
        if done.returncode != 0:
            raise RuntimeError(f"host failed: {done.stderr[-2000:]}")
        result = json.loads(done.stdout.strip().splitlines()[-1])
        launched = {pid: start for pid, start in ns.engines().items() if pid not in before}
        result["launchAt"] = min(launched.values()) if launched else None
        return result
    finally:
        if engine is not None:
            engine.kill()
            engine.wait()
        ns.close()
        shutil.rmtree(home, ignore_errors=True)


def measure(result, arm):
    period_ms = result["periodMs"]
    periods = result["periods"]
    start = periods[0][0] + SKIP_S
    measured = [p for p in periods if p[0] >= start]
    if arm == "launched":
        if result["launchAt"] is None:
            raise RuntimeError("no engine was launched")
        window = (result["launchAt"] - 0.1, result["launchAt"] + 0.9)
    else:
        window = (result["preparedAt"] + 1.5, result["preparedAt"] + 2.5)
    in_window = [p for p in periods if window[0] <= p[0] < window[1]]
    return {
        "fifo": result["fifo"],
        "launchAfterPrepareS": None if result["launchAt"] is None else result["launchAt"] - result["preparedAt"],
        "longestPeriodMs": max(p[2] for p in measured),
        "longestCallMs": max(p[3] for p in measured),
        "late": sum(1 for p in measured if p[1] + p[2] > period_ms),
        "over1ms": sum(1 for p in measured if p[2] > 1.0),
        "longestLateWakeMs": max(p[1] for p in measured),
        "windowLongestMs": max((p[2] for p in in_window), default=0.0),
        "windowFaults": sum(p[4] for p in in_window),
    }


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bundle", default=DEFAULT_BUNDLE)
    parser.add_argument("--baseline-bundle", default=None)
    parser.add_argument("--runs", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=6.0)
    parser.add_argument("--json", default=None)
    args = parser.parse_args()

    if not os.path.exists(HOST):
        subprocess.run(["cmake", "--build", BUILD, "--target", "corvale_launch_stall_host", "-j8"], check=True)
    bundles = [("after", os.path.realpath(args.bundle))]
    if args.baseline_bundle:
        bundles.insert(0, ("before", os.path.realpath(args.baseline_bundle)))

    rows = []
    header = (f"{'build':7} {'arm':9} {'run':>3} {'longest ms':>10} {'call ms':>8} {'late':>4} {'>1ms':>5} "
              f"{'wake ms':>8} {'launch s':>8} {'2nd: ms':>8} {'2nd: faults':>11} {'load':>5}")
    print(header)
    for label, bundle in bundles:
        for run_index in range(args.runs):
            # Run k starts the audio thread k/runs of a period after the prepares: the launch,
            # a fixed time after the first prepare, meets it at as many points of its period,
            # the same ones in every arm.
            phase_ms = PERIOD_MS * run_index / args.runs
            # The arms take turns, so a change of the machine's load falls on both.
            for arm in ("running", "launched"):
                metrics = measure(one_run(bundle, arm, args.seconds, phase_ms), arm)
                metrics.update(build=label, arm=arm, run=run_index + 1, load=load_average())
                rows.append(metrics)
                launch = metrics["launchAfterPrepareS"]
                print(f"{label:7} {arm:9} {run_index + 1:>3} {metrics['longestPeriodMs']:>10.3f} {metrics['longestCallMs']:>8.3f} "
                      f"{metrics['late']:>4} {metrics['over1ms']:>5} {metrics['longestLateWakeMs']:>8.3f} "
                      f"{'-' if launch is None else f'{launch:.2f}':>8} {metrics['windowLongestMs']:>8.3f} "
                      f"{metrics['windowFaults']:>11} {metrics['load']:>5}"
                      + ("" if metrics["fifo"] else "  (no SCHED_FIFO)"), flush=True)

    print()
    print(f"{'build':7} {'arm':9} {'longest ms: median':>19} {'max':>8} {'late':>5} {'>1ms':>5} {'2nd faults: median':>19}")
    for label, _ in bundles:
        for arm in ("running", "launched"):
            group = [r for r in rows if r["build"] == label and r["arm"] == arm]
            print(f"{label:7} {arm:9} {statistics.median(r['longestPeriodMs'] for r in group):>19.3f} "
                  f"{max(r['longestPeriodMs'] for r in group):>8.3f} {sum(r['late'] for r in group):>5} "
                  f"{sum(r['over1ms'] for r in group):>5} {statistics.median(r['windowFaults'] for r in group):>19}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
