#!/usr/bin/env python3
"""The Python package's runs without the interpreter lock: runs of ten years
(14,600 evaluation points, one column) on 1, 2 and 4 Python threads at once,
against one run alone. With the lock released while the model runs, N
threads finish N runs in about the time of one (on a machine with N free
cores); with it held, they would take N times as long.

Prints the median wall time of REPEAT tries (default 7) per thread count,
and its ratio to one run alone; nothing is judged.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/python-gil.py [MAX_THREADS]
"""
from __future__ import annotations

import os
import statistics
import sys
import threading
import time

import simrun

SCENARIO = os.environ.get("SCENARIO", "[run]\nstop = 3650.0\n")
REPEAT = int(os.environ.get("REPEAT", "7"))


def one_run() -> None:
    simrun.run(SCENARIO, columns=[49])


def runs_at_once(threads: int) -> float:
    """Wall seconds for `threads` Python threads that each make one run, started together."""
    start = threading.Barrier(threads + 1)
    def work() -> None:
        start.wait()
        one_run()
    pool = [threading.Thread(target=work) for _ in range(threads)]
    for t in pool:
        t.start()
    began = time.perf_counter()
    start.wait()
    for t in pool:
        t.join()
    return time.perf_counter() - began


def main() -> None:
    most = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    one_run()  # loads the library
    counts = [n for n in (1, 2, 4, 8) if n <= most]
    print(f"simrun.run of {SCENARIO.split('=')[1].strip()} time units on N Python threads at once "
          f"(median of {REPEAT}; {os.cpu_count()} cores)")
    print(f"{'threads':>8} {'seconds':>9} {'vs one run':>11}")
    alone = None
    for n in counts:
        seconds = statistics.median(runs_at_once(n) for _ in range(REPEAT))
        alone = alone or seconds
        print(f"{n:>8} {seconds:>9.4f} {seconds / alone:>10.2f}x")


if __name__ == "__main__":
    main()
