#!/usr/bin/env python3
"""What the Python package costs around its runs: `import simrun` in a fresh
interpreter (against the interpreter alone and against importing numpy and
pandas, which the package leaves to its first call that needs them), the
first run() that returns a DataFrame, and simrun.compare of two short
scenarios against the same two runs made one after another with run().

Prints the median wall time of REPEAT tries (default 7) of each (and for
compare the fastest too: on a machine without a free core, each wake-up of
a thread waits for the scheduler) and the ratios; nothing is judged. DAYS (default 10) sets the compared scenarios'
stop time.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/python-waits.py
"""
from __future__ import annotations

import os
import statistics
import subprocess
import sys
import time

REPEAT = int(os.environ.get("REPEAT", "7"))
DAYS = float(os.environ.get("DAYS", "10"))


def fresh(code: str) -> float:
    """Median seconds that a fresh interpreter takes to run `code`, timed
    inside it (the interpreter's own start-up left out)."""
    timed = ("import time\nstart = time.perf_counter()\n" + code +
             "\nprint(time.perf_counter() - start)\n")
    times = []
    for _ in range(REPEAT):
        out = subprocess.run([sys.executable, "-c", timed], capture_output=True, text=True, check=True)
        times.append(float(out.stdout.split()[-1]))
    return statistics.median(times)


def median_of(work) -> tuple:
    """The median and the fastest of REPEAT tries of `work`, in seconds."""
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times)


def main() -> None:
    print(f"machine: {os.cpu_count()} cores, load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
    print(f"Start-up (median of {REPEAT} fresh interpreters, seconds)")
    rows = [
        ("import simrun", "import simrun"),
        ("import numpy, pandas", "import numpy, pandas"),
        ("import simrun; first run()", "import simrun\nframe = simrun.run()"),
        ("... with numpy and pandas first", "import numpy, pandas, simrun\nframe = simrun.run()"),
    ]
    for label, code in rows:
        print(f"  {label:34s} {fresh(code):8.4f}")

    import simrun

    scenario = f"[run]\nstop = {DAYS}\n"
    simrun.compare([scenario, scenario])  # warmed up: the libraries loaded
    both = median_of(lambda: simrun.compare([scenario, scenario]))
    runs = median_of(lambda: (simrun.run(scenario), simrun.run(scenario)))
    print(f"compare of two {DAYS:g}-day scenarios (median and fastest of {REPEAT}, seconds)")
    print(f"  compare {both[0]:.5f} {both[1]:.5f}   the two runs with run() {runs[0]:.5f} {runs[1]:.5f}   "
          f"ratios {both[0] / runs[0]:.2f} {both[1] / runs[1]:.2f}")


if __name__ == "__main__":
    main()
