#!/usr/bin/python3
"""CPU share and wake-ups of the engine's music cue streamer thread in steady state.

Each run measures these cases, one after another, each in its own processes:
  idle, no plug-in:       the streamer alone; its folder appears just after it starts, as in the engine
  idle, feed off:         a plug-in processor runs in real time with its cue tap file, feed switched off;
                          a feed switched on is taken within 250 ms and only a look at the file shows
                          it, so the streamer wakes four times a second here by design
  feed on, host stalled:  the feed is on but the host stopped calling the processor
  streaming:              the feed on, a 440 Hz tone at the host's rate (44.1 kHz unless --rate says
                          otherwise) in 512-frame blocks
  streaming, CPU busy:    the same, with a busy loop at idle priority on the streamer's CPU: it
                          takes no time from the streamer but keeps the CPU from going idle
                          between wakes. On these virtual machines a CPU that idles between
                          20 ms frames runs the codec about twice as slowly as a warm one, for
                          the codec-only loop as much as for the streamer; a CPU kept busy (as
                          in a DAW playing audio) shows the codec's own cost.
While streaming, a codec-only loop in the streamer's process (the same libsamplerate and libopus
calls at the streamer's settings, the same input at the same pace) is measured over the same
window: its share is the floor the streamer is compared with.

The streamer's process is held to one CPU (another per run) and the feeder to another: the
streamer and the codec-only loop then share a CPU's speed and neighbours, which on a shared
machine differ between CPUs by a third or more. Beside the paced floor, the same codec work
done back to back with warm caches (CPU per second of audio) is printed for reference.

Only the streamer's own thread counts, read from /proc/<pid>/task/<tid>/schedstat (CPU time) and
status (voluntary context switches = wake-ups) at the start and end of a fixed window that begins
after --settle seconds, so start-up is left out. The load average is printed with every run:
absolute figures on a shared machine move with it, the ratio to the floor much less.

    /usr/bin/python3 bench/cue_streamer_bench.py [--build build] [--runs 5] [--window 10] [--rate 44100]

Where the time goes within the thread: `perf record -e cpu-clock -g -p <stream pid>` while it
streams, then `perf report --tid <tid> --sort dso,sym` (linux-perf; on these virtual machines only
the software clock event works, the hardware counters report "not supported").
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def pinned(cpu):
    return lambda: os.sched_setaffinity(0, {cpu})


def idle_priority_spinner(cpu):
    """A busy loop at SCHED_IDLE on cpu: it runs only when nothing else wants the CPU, so it
    takes no time from the program measured but keeps the (virtual) CPU from going idle
    between its wakes."""
    def setup():
        os.sched_setaffinity(0, {cpu})
        os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))
    return subprocess.Popen(["sh", "-c", "while :; do :; done"], preexec_fn=setup)


def measure(driver, env, settle, window, rate, cpus, feed, busy=False):
    """One case: the streamer process's report, beside a feeder process unless feed is None.
    cpus: the streamer's CPU and the feeder's. busy: an idle-priority spinner shares the
    streamer's CPU."""
    feeder = None
    spinner = idle_priority_spinner(cpus[0]) if busy else None
    if feed:
        feeder = subprocess.Popen([driver, "feed", str(settle + window + 3), str(rate), feed], env=env,
                                  preexec_fn=pinned(cpus[1]))
        time.sleep(0.5)  # the tap is created
    try:
        codec_rate = rate if feed == "on" else 0
        done = subprocess.run([driver, "stream", str(settle), str(window), str(codec_rate)], env=env,
                              capture_output=True, text=True, check=True, preexec_fn=pinned(cpus[0]))
    finally:
        if feeder:
            feeder.wait(settle + window + 30)
        if spinner:
            spinner.kill()
            spinner.wait()
    return json.loads(done.stdout.strip().splitlines()[-1])


# (label, the feeder's mode or None for no plug-in, CPU kept busy)
CASES = [
    ("idle, no plug-in", None, False),
    ("idle, feed off", "off", False),
    ("feed on, host stalled", "stalled", False),
    ("streaming", "on", False),
    ("streaming, CPU busy", "on", True),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=2.0, help="seconds left out at the start")
    parser.add_argument("--window", type=float, default=10.0, help="seconds measured")
    parser.add_argument("--rate", type=int, default=44100, help="the plug-in's host rate")
    args = parser.parse_args()
    driver = os.path.join(args.build, "bin", "corvale_cue_streamer_bench")

    allowed = sorted(os.sched_getaffinity(0))
    figures = {label: [] for label, _, _ in CASES}
    ratios = {label: ([], []) for label, feed, _ in CASES if feed == "on"}  # to the paced and the warm codec
    print(f"cue streamer thread, {args.window:.0f} s windows after {args.settle:.0f} s, host {args.rate} Hz stereo, "
          "CPU in % of one core, wake-ups per second")
    for run in range(1, args.runs + 1):
        cpus = (allowed[run % len(allowed)], allowed[(run + len(allowed) // 2) % len(allowed)])
        print(f"run {run} on CPU {cpus[0]}, load average {load_average()}")
        home = tempfile.mkdtemp(prefix="corvale-cue-bench-")
        try:
            env = dict(os.environ, HOME=home)
            env.pop("XDG_CONFIG_HOME", None)
            for label, feed, busy in CASES:
                report = measure(driver, env, args.settle, args.window, args.rate, cpus, feed, busy)
                streamer = report["streamer"]
                figures[label].append((streamer["cpuPercent"], streamer["wakeupsPerSecond"]))
                line = f"  {label:<22} CPU {streamer['cpuPercent']:6.3f}  wake-ups {streamer['wakeupsPerSecond']:5.1f}"
                if "codec" in report:
                    codec = report["codec"]
                    paced, warm = ratios[label]
                    paced.append(streamer["cpuPercent"] / max(codec["cpuPercent"], 1e-9))
                    warm.append(streamer["cpuPercent"] / max(report["codecWarmPercent"], 1e-9))
                    line += (f"  packets {report['packets'] / report['windowSeconds']:4.1f}/s"
                             f" | codec only: CPU {codec['cpuPercent']:5.2f}  wake-ups {codec['wakeupsPerSecond']:5.1f}"
                             f"  warm {report['codecWarmPercent']:5.2f} | ratio {paced[-1]:4.2f}, to warm {warm[-1]:4.2f}")
                print(line, flush=True)
        finally:
            shutil.rmtree(home, ignore_errors=True)
    print("medians:")
    for label, values in figures.items():
        print(f"  {label:<22} CPU {statistics.median(v[0] for v in values):6.3f}  "
              f"wake-ups {statistics.median(v[1] for v in values):5.1f}")
    for label, (paced, warm) in ratios.items():
        print(f"  {label + ' / codec only':<33} {statistics.median(paced):.2f} (target at most 1.6), "
              f"to the warm codec {statistics.median(warm):.2f}")
    print("  idle target: at most 2 wake-ups per second")
    print(f"load average at the end: {load_average()}")


if __name__ == "__main__":
    main()
