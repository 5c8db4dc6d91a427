#!/usr/bin/python3
"""How soon an engine the plug-in starts answers on a busy machine.

Each launch runs the VST3 test host in a network namespace of its own, pinned with taskset
to two cores (--cores) beside busy loops pinned to the same cores (--loops), and does what
tests/e2e/test_plugin_engine.py does: load a, load b, prepare a, prepare b. The plug-in's
supervisor then starts the bundle's engine 1.5 s after the first prepare. Per launch it
prints when the engine's process started (after the first prepare) and when it first
answered GET /api/v1/status with 200, counted from the prepare and from the process's start
(the boot-clock start time in /proc). The slowest first answer over all launches is the
figure; a launch without an engine process 10 s after the prepare, or without an answer
within --timeout seconds, counts as broken.

The host and the busy loops are children of this script (one session, one scheduling
autogroup); the script polls from its own, unpinned process. --snapshot S also reads, S
seconds after the first prepare, /proc/PID/{sched,schedstat,autogroup,status,stat} of the
engine's process (and of the detaching helper's, before the engine's exec), their threads,
the host and one busy loop into the JSON results (with the
scheduler's per-CPU run queues from /sys/kernel/debug/sched/debug when debugfs is mounted):
where the engine's time went. --baseline-bundle runs the same launches for another build of the
plug-in (e.g. one made from an older commit), labelled "before"; the builds take turns, so
a change of the machine's load falls on both.

Needs root (network namespaces). Nothing is reached but loopback in the namespaces:
    sudo /usr/bin/python3 bench/engine_start_bench.py [--bundle B] [--test-host H]
        [--baseline-bundle B [--baseline-test-host H]] [--launches 40] [--cores 2,3]
        [--loops 6] [--timeout 30] [--snapshot 2] [--json results.json]
"""
import argparse
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BUILD = os.path.join(ROOT, "build")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import in_namespace, offline_environment, run  # noqa: E402

DEFAULT_BUNDLE = os.path.join(BUILD, "plugin", "Corvale_artefacts", "RelWithDebInfo", "VST3", "Corvale.vst3")
DEFAULT_HOST = os.path.join(BUILD, "bin", "corvale_test_host")
ENGINE_NAME = "Corvale Engine"
DETACH_HELPER = "corvale-detach"
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
PR_SET_CHILD_SUBREAPER = 36
ENGINE_PRESENT_WITHIN_S = 10
libc = ctypes.CDLL(None, use_errno=True)


def boot_seconds():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def stat_fields(pid):
    text = read(f"/proc/{pid}/stat")
    return text.rsplit(")", 1)[1].split() if text else None


def children_of_this_process():
    found = set()
    for task in os.listdir("/proc/self/task"):
        text = read(f"/proc/self/task/{task}/children")
        if text:
            found.update(int(child) for child in text.split())
    return found


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [part.decode() for part in f.read().split(b"\0") if part]
    except OSError:
        return []


def snapshot(pid):
    """What the scheduler says about a process and each of its threads."""
    picture = {"pid": pid}
    for name in ("sched", "schedstat", "autogroup", "status"):
        picture[name] = read(f"/proc/{pid}/{name}")
    fields = stat_fields(pid)
    if fields:
        picture["session"], picture["group"] = int(fields[3]), int(fields[2])
        picture["cpuTicks"] = int(fields[11]) + int(fields[12])
    threads = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        tasks = []
    for task in tasks:
        threads[task] = {"schedstat": read(f"/proc/{pid}/task/{task}/schedstat"),
                         "comm": (read(f"/proc/{pid}/task/{task}/comm") or "").strip(),
                         "stat": " ".join((stat_fields(f"{pid}/task/{task}") or [])[:3])}
    picture["threads"] = threads
    return picture


def answers(timeout=0.5):
    """One GET /api/v1/status on the namespace's loopback; True for a 200."""
    try:
        with socket.create_connection(("127.0.0.1", 8080), timeout=timeout) as connection:
            connection.sendall(b"GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            head = connection.recv(64)
            return head.startswith(b"HTTP/1.1 200") or head.startswith(b"HTTP/1.0 200")
    except OSError:
        return False


class Launch:
    """One test host in its own namespace and HOME, pinned to `cores`."""

    def __init__(self, bundle, test_host, cores):
        self.namespace = f"cv-start-{os.getpid()}-{uuid.uuid4().hex[:6]}"
        run("ip", "netns", "add", self.namespace)
        run("ip", "-n", self.namespace, "link", "set", "lo", "up")
        self.home = tempfile.mkdtemp(prefix="corvale-start-bench-")
        env = offline_environment(HOME=self.home, DISPLAY=":none")
        env.pop("XDG_CONFIG_HOME", None)
        self.namespace_inode = os.stat(f"/var/run/netns/{self.namespace}").st_ino
        self.known = children_of_this_process()
        self.host = subprocess.Popen(["ip", "netns", "exec", self.namespace, "taskset", "-c", cores, test_host, bundle],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env, text=True)
        self.known.add(self.host.pid)

    def send(self, command):
        self.host.stdin.write(command + "\n")
        self.host.stdin.flush()
        line = self.host.stdout.readline()
        if not line:
            raise RuntimeError(f"the test host ended during {command!r}")
        return json.loads(line)

    def processes(self, name):
        """Processes of the namespace whose program is `name`."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.stat(f"/proc/{entry}/ns/net").st_ino != self.namespace_inode:
                    continue
            except OSError:
                continue
            command = command_line(entry)
            if command and os.path.basename(command[0]) == name:
                found.append(int(entry))
        return found

    def engine(self):
        engines = self.processes(ENGINE_NAME)
        return engines[0] if engines else None

    def close(self):
        for command in ("unload a", "unload b"):
            try:
                self.send(command)
            except (RuntimeError, OSError, ValueError):
                break
        try:
            self.host.stdin.write("quit\n")
            self.host.stdin.close()
            self.host.wait(15)
        except (OSError, ValueError, subprocess.TimeoutExpired):
            self.host.kill()
            self.host.wait(5)
        self.host.stdout.close()
        for pid in (children_of_this_process() - self.known) | set(self.processes(ENGINE_NAME)):
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        run("ip", "netns", "del", self.namespace, check=False)
        shutil.rmtree(self.home, ignore_errors=True)


def one_launch(bundle, test_host, cores, timeout, snapshot_after, loop_pid):
    launch = Launch(bundle, test_host, cores)
    try:
        for name in ("a", "b"):
            if not launch.send(f"load {name}")["ok"]:
                raise RuntimeError("the test host could not load the plug-in")
        prepared = time.monotonic()
        prepared_boot = boot_seconds()
        launch.send("prepare a")
        launch.send("prepare b")

        result = {"engineStartS": None, "answerAfterPrepareS": None, "answerAfterStartS": None, "snapshots": {}}
        engine = None

        def poll():
            nonlocal engine
            while time.monotonic() < prepared + timeout:
                if engine is None:
                    engine = launch.engine()
                    if engine is not None:
                        fields = stat_fields(engine)
                        if fields:
                            result["engineStartS"] = int(fields[19]) / CLOCK_TICK - prepared_boot
                if snapshot_after is not None and not result["snapshots"] and time.monotonic() >= prepared + snapshot_after:
                    result["snapshots"] = {"host": snapshot(launch.host.pid), "loop": snapshot(loop_pid),
                                           "atS": time.monotonic() - prepared}
                    for name, key in ((ENGINE_NAME, "engine"), (DETACH_HELPER, "helper")):
                        for pid in launch.processes(name):
                            result["snapshots"].setdefault(key, []).append(snapshot(pid))
                    debug = read("/sys/kernel/debug/sched/debug")
                    if debug:
                        result["snapshots"]["schedDebug"] = debug
                if engine is not None and answers():
                    answered = time.monotonic()
                    result["answerAfterPrepareS"] = answered - prepared
                    if result["engineStartS"] is not None:
                        result["answerAfterStartS"] = boot_seconds() - prepared_boot - result["engineStartS"]
                    return
                time.sleep(0.05)

        in_namespace(launch.namespace, poll)
        result["engineWithin10s"] = result["engineStartS"] is not None and result["engineStartS"] <= ENGINE_PRESENT_WITHIN_S
        return result
    finally:
        launch.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bundle", default=DEFAULT_BUNDLE)
    parser.add_argument("--test-host", default=DEFAULT_HOST)
    parser.add_argument("--baseline-bundle", default=None)
    parser.add_argument("--baseline-test-host", default=None)
    parser.add_argument("--launches", type=int, default=40)
    parser.add_argument("--cores", default="2,3")
    parser.add_argument("--loops", type=int, default=6)
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--snapshot", type=float, default=None)
    parser.add_argument("--json", default=None)
    args = parser.parse_args()

    builds = [("after" if args.baseline_bundle else "build", os.path.realpath(args.bundle), args.test_host)]
    if args.baseline_bundle:
        builds.insert(0, ("before", os.path.realpath(args.baseline_bundle), args.baseline_test_host or args.test_host))

    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    loops = [subprocess.Popen(["taskset", "-c", args.cores, "sh", "-c", "while :; do :; done"])
             for _ in range(args.loops)]
    rows = []
    try:
        print(f"{'build':7} {'launch':>6} {'started s':>9} {'answer s':>9} {'from start s':>12}", flush=True)
        for index in range(args.launches):
            for label, bundle, test_host in builds:
                result = one_launch(bundle, test_host, args.cores, args.timeout, args.snapshot, loops[0].pid)
                result.update(build=label, launch=index + 1)
                rows.append(result)

                def shown(value):
                    return "-" if value is None else f"{value:.2f}"
                print(f"{label:7} {index + 1:>6} {shown(result['engineStartS']):>9} {shown(result['answerAfterPrepareS']):>9} "
                      f"{shown(result['answerAfterStartS']):>12}", flush=True)
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()

    print()
    print(f"{'build':7} {'launches':>8} {'broken':>6} {'>5 s or never':>13} {'slowest from start s':>20} "
          f"{'slowest from prepare s':>22}")
    for label, _, _ in builds:
        group = [r for r in rows if r["build"] == label]
        broken = sum(1 for r in group if r["answerAfterPrepareS"] is None or not r["engineWithin10s"])
        slow = sum(1 for r in group if r["answerAfterStartS"] is None or r["answerAfterStartS"] > 5)
        answered = [r for r in group if r["answerAfterStartS"] is not None]
        never = len(group) - len(answered)
        slowest = "never" if never else f"{max(r['answerAfterStartS'] for r in answered):.2f}"
        slowest_prepare = "never" if never else f"{max(r['answerAfterPrepareS'] for r in answered):.2f}"
        print(f"{label:7} {len(group):>8} {broken:>6} {slow:>13} {slowest:>20} {slowest_prepare:>22}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
