#!/usr/bin/python3
"""Idle cost of the plug-in in a host: the built Corvale.vst3 in the test host, in a test
network's desktop namespace with HOME in a temporary folder and every service address on a
closed loopback port. The bundle's own engine is started by the plug-in as in a DAW. The
host's audio thread runs blocks of silence in real time with its transport stopped and no
editor open (take sync switched on, monitor off: nothing plays and nobody listens).

After a settling time each thread's CPU time and voluntary context switches (wake-ups) are
read from /proc over the measured window and listed per thread by name. Ours are named
Corvale*; the host's audio thread (HostAudio, about 94 blocks a second) is the host's, and
threads that still carry the host's name are JUCE's or the host's own (among them the
plug-in's JUCE message thread, which polls every millisecond while no host run loop is
attached).

Runs as root (it creates the namespaces):
    sudo /usr/bin/python3 bench/plugin_idle.py [--seconds 30] [--no-take-sync]
"""
import argparse
import os
import sys
import threading
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
os.environ.setdefault("CORVALE_BUNDLE", os.path.join(ROOT, "build", "plugin", "Corvale_artefacts", "RelWithDebInfo",
                                                     "VST3", "Corvale.vst3"))
os.environ.setdefault("CORVALE_TEST_HOST", os.path.join(ROOT, "build", "bin", "corvale_test_host"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import TestNetwork  # noqa: E402
from idle_engine import thread_sample  # noqa: E402
from plugin_host import PluginHost, engine_processes  # noqa: E402

RATE = 48000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--settle", type=float, default=5.0)
    parser.add_argument("--no-take-sync", action="store_true", help="leave take sync off (its default)")
    args = parser.parse_args()

    net = TestNetwork()
    host = None
    player = None
    try:
        host = PluginHost(net)
        pid = host.process.pid  # ip netns exec runs the host in place
        assert host.send("load p")["ok"], "the plug-in did not load"
        if not args.no_take_sync:
            assert host.send("settings p takeSyncPlayback=1")["ok"]
        # A stopped transport the plug-in reads through its play head.
        assert host.send("transport p 0 1 0")["ok"]

        seconds = args.settle + args.seconds + 2.0
        # play answers only when its blocks are done; the window is measured meanwhile.
        player = threading.Thread(target=host.send, args=(f"play p {RATE} {seconds:.0f}",))
        player.start()
        time.sleep(args.settle)
        engine_running = bool(engine_processes(net))
        before = thread_sample(pid)
        started = time.monotonic()
        time.sleep(args.seconds)
        after = thread_sample(pid)
        wall = time.monotonic() - started
        player.join()
    finally:
        if host is not None:
            host.close()
        net.close()

    rows = []
    for tid, (name, seconds, switches) in after.items():
        old = before.get(tid, (name, 0.0, 0))
        label = "(host main)" if tid == str(pid) else name
        rows.append((label, tid, (switches - old[2]) / wall, 100.0 * (seconds - old[1]) / wall))
    cpu = sum(row[3] for row in rows)
    wakes = sum(row[2] for row in rows)
    print(f"plug-in in the test host over {wall:.0f} s, transport stopped, no editor, "
          f"take sync {'off' if args.no_take_sync else 'on'}, engine {'running' if engine_running else 'not running'}")
    print(f"  whole host: {cpu:6.3f} % of one core, {wakes:6.1f} wake-ups per second, {len(rows)} threads")
    print(f"    {'thread':<16} {'tid':>7}  {'wake-ups/s':>10}  {'CPU %':>8}")
    for label, tid, rate, share in sorted(rows, key=lambda row: (-row[2], row[0])):
        print(f"    {label:<16} {tid:>7}  {rate:10.1f}  {share:8.4f}")


if __name__ == "__main__":
    main()
