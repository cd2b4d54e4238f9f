#!/usr/bin/env python3
"""One chain of simrun.calibrate(method="mcmc"): the worked example of
docs/python.md (the observations of docs/simrun.md's calibration, made by
simrun itself: 282 = 0.37, 97 = 1.3, the total of level 49 every 5 days to
day 200 with 5% deterministic noise), 282 and 97 drawn by 8 walkers for
SAMPLES draws each (default 1000) after as many more, on THREADS threads
(default: all cores, and 1). Prints the median wall seconds of REPEAT chains
(default 3), the model runs per chain (the fit that the walkers start from,
then walkers x draws), the runs per second, the acceptance and the
autocorrelation times. Nothing is judged.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/posterior.py [BUILD_DIR]
"""
from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import simrun

SAMPLES = int(os.environ.get("SAMPLES", "1000"))
REPEAT = int(os.environ.get("REPEAT", "3"))


def observations(build: str, folder: str) -> str:
    truth = os.path.join(folder, "truth.csv")
    subprocess.run([os.path.join(build, "simrun"), "--set", "282=0.37", "--set", "97=1.3", "--columns", "49",
                    "--every", "20", "--output", truth], check=True, stderr=subprocess.DEVNULL)
    lines = ["time,V49[*]"]
    with open(truth, encoding="utf-8") as f:
        for number, line in enumerate(f, start=1):
            if number == 1:
                continue
            cells = line.strip().split(",")
            if float(cells[0]) > 200:
                continue
            factor = 0.95 + 0.1 * ((number * 7919) % 1000) / 1000  # as bench/calibrate.sh
            lines.append(f"{cells[0]},{sum(float(c) for c in cells[1:]) * factor:.1f}")
    path = os.path.join(folder, "observed.csv")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return path


def main() -> None:
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    with tempfile.TemporaryDirectory() as folder:
        data = observations(build, folder)
        for threads in (os.cpu_count() or 1, 1):
            times = []
            for _ in range(REPEAT):
                start = time.perf_counter()
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", simrun.SimrunWarning)
                    p = simrun.calibrate(data, ["282=0.1:0.9", "97=0.5:3"], method="mcmc", samples=SAMPLES,
                                         walkers=8, seed=1, threads=threads)
                times.append(time.perf_counter() - start)
            runs = p.fit.runs["total"] + 8 * 2 * SAMPLES
            median = statistics.median(times)
            print(f"threads {threads:<3}  median {median:.2f} s over {REPEAT} chains, {runs} runs "
                  f"({runs / median:.0f} a second), acceptance {p.acceptance.mean():.2f}, autocorrelation "
                  + ", ".join(f"{name} {tau:.1f}" for name, tau in p.autocorrelation.items()))


if __name__ == "__main__":
    main()
