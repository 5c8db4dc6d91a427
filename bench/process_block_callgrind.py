#!/usr/bin/python3
"""Audio-thread cost of the plug-in's processBlock, counted in instructions with callgrind:
the live-mic monitor playing, the cue tap writing and the host's audio passing through,
beside passthrough alone measured in the same run as the baseline. Only the processBlock
calls are collected (the driver toggles collection around them).

    /usr/bin/python3 bench/process_block_callgrind.py [--build build] [--blocks 2000] [--rate 48000]
"""
import argparse
import json
import os
import re
import subprocess
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def instructions(driver, mode, blocks, rate):
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "callgrind.out")
        done = subprocess.run(["valgrind", "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no",
                               f"--callgrind-out-file={out}", driver, mode, str(blocks), str(rate)],
                              capture_output=True, text=True, check=True)
        report = json.loads(done.stdout.strip().splitlines()[-1])
        with open(out) as f:
            totals = re.search(r"^totals:\s+(\d+)", f.read(), re.M)
        return int(totals.group(1)), report


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--blocks", type=int, default=2000)
    parser.add_argument("--rate", type=float, default=48000.0)
    args = parser.parse_args()
    driver = os.path.join(args.build, "bin", "corvale_process_block_bench")

    results = {}
    for mode in ("passthrough", "full"):
        count, report = instructions(driver, mode, args.blocks, args.rate)
        if not report["played"]:
            raise SystemExit(f"{mode}: the monitor did not play")
        results[mode] = count / report["frames"]
    print(f"processBlock, {args.blocks} blocks of 512 at {args.rate:.0f} Hz (instructions per output frame)")
    print(f"  passthrough only:                {results['passthrough']:8.1f}")
    print(f"  monitor + cue tap + passthrough: {results['full']:8.1f}   (target at most 150)")
    print(f"  ratio full / passthrough:        {results['full'] / results['passthrough']:8.2f}")


if __name__ == "__main__":
    main()
