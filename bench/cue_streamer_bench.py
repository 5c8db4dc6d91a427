#!/usr/bin/python3
"""CPU share of the engine's music cue streamer while it streams: a plug-in processor feeds
a tone at the host's rate (44.1 kHz unless --rate says otherwise) into its cue tap file in real time (its own process), and the streamer in
another process follows the folder, converts, encodes and hands packets to a counting
sink. The streamer's process CPU time over wall time is its share of one core; the same
streamer idle (no feed) in the same run is the baseline.

    /usr/bin/python3 bench/cue_streamer_bench.py [--build build] [--seconds 10] [--rate 44100]
"""
import argparse
import json
import os
import shutil
import subprocess
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def stream(driver, env, seconds, feed=None):
    feeder = None
    if feed:
        feeder = subprocess.Popen([driver, "feed", str(seconds + 2), str(feed)], env=env)
        time.sleep(0.5)  # the tap is created and switched on
    done = subprocess.run([driver, "stream", str(seconds)], env=env, capture_output=True, text=True, check=True)
    if feeder:
        feeder.wait(seconds + 30)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rate", type=int, default=44100, help="the plug-in's host rate")
    args = parser.parse_args()
    driver = os.path.join(args.build, "bin", "corvale_cue_streamer_bench")
    home = tempfile.mkdtemp(prefix="corvale-cue-bench-")
    try:
        env = dict(os.environ, HOME=home)
        env.pop("XDG_CONFIG_HOME", None)
        idle = stream(driver, env, args.seconds)
        busy = stream(driver, env, args.seconds, feed=args.rate)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print(f"music cue streamer over {args.seconds:.0f} s (share of one core)")
    print(f"  idle, no feed:                 {idle['cpuPercent']:6.2f} %")
    print(f"  streaming {args.rate} Hz stereo:    {busy['cpuPercent']:6.2f} %   (target at most 2 %), "
          f"{busy['packets']} packets ({busy['packets'] / args.seconds:.1f}/s)")
    print(f"  ratio streaming / idle:        {busy['cpuPercent'] / max(idle['cpuPercent'], 1e-9):6.1f}")


if __name__ == "__main__":
    main()
