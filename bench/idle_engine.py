#!/usr/bin/python3
"""Idle cost of the engine: a console engine with no phone, no plug-in and nothing streaming,
in a network namespace of its own with HOME in a temporary folder. After a settling time the
process's CPU time (all threads) and its voluntary context switches (wake-ups) are read from
/proc over the measured window; the threads that woke most are listed by name.

Runs as root (it creates the namespace):
    sudo /usr/bin/python3 bench/idle_engine.py [--engine "build/bin/Corvale Engine"] [--seconds 30]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import CLOSED_SERVICES  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def thread_sample(pid):
    """{tid: (name, CPU seconds, voluntary switches)} for every thread of pid. The CPU time
    comes from schedstat (nanoseconds) where the kernel keeps it, else from stat's ticks."""
    sample = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = f.read()
        except OSError:
            continue  # the thread ended between listing and reading
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                seconds = int(f.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            seconds = (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime
        switches = next(int(line.split()[1]) for line in status.splitlines()
                        if line.startswith("voluntary_ctxt_switches:"))
        sample[tid] = (name, seconds, switches)
    return sample


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", default=os.path.join(ROOT, "build", "bin", "Corvale Engine"))
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--settle", type=float, default=3.0)
    args = parser.parse_args()

    namespace = f"cv-idle-{uuid.uuid4().hex[:8]}"
    home = tempfile.mkdtemp(prefix="corvale-idle-bench-")
    subprocess.run(["ip", "netns", "add", namespace], check=True)
    engine = None
    try:
        subprocess.run(["ip", "-n", namespace, "link", "set", "lo", "up"], check=True)
        env = dict(os.environ, HOME=home, **CLOSED_SERVICES)
        env.pop("XDG_CONFIG_HOME", None)
        log = open(os.path.join(home, "engine.log"), "wb")
        engine = subprocess.Popen(["ip", "netns", "exec", namespace, args.engine, "--cli", "--disable-bluetooth"],
                                  stdout=log, stderr=subprocess.STDOUT, env=env)
        time.sleep(args.settle)
        # ip netns exec execs the engine in place: the child's pid is the engine's.
        pid = engine.pid
        before_threads = thread_sample(pid)
        started = time.monotonic()
        time.sleep(args.seconds)
        after_threads = thread_sample(pid)
        wall = time.monotonic() - started
    finally:
        if engine is not None:
            engine.terminate()
            try:
                engine.wait(10)
            except subprocess.TimeoutExpired:
                engine.kill()
        subprocess.run(["ip", "netns", "del", namespace], check=False)
        shutil.rmtree(home, ignore_errors=True)

    per_thread = []
    for tid, (name, seconds, switches) in after_threads.items():
        old = before_threads.get(tid, (name, 0.0, 0))
        per_thread.append((switches - old[2], seconds - old[1], name, tid))
    cpu = sum(entry[1] for entry in per_thread)
    wakes = sum(entry[0] for entry in per_thread)
    print(f"idle console engine over {wall:.0f} s, {len(after_threads)} threads")
    print(f"  CPU:        {100.0 * cpu / wall:6.3f} % of one core   (target at most 0.1 %)")
    print(f"  wake-ups:   {wakes / wall:6.1f} per second (voluntary context switches, all threads)")
    for switches, seconds, name, tid in sorted(per_thread, reverse=True)[:8]:
        print(f"    {name:<16} tid {tid:>7}: {switches / wall:6.1f}/s, {100.0 * seconds / wall:6.4f} %")


if __name__ == "__main__":
    main()
