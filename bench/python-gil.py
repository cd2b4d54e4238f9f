#!/usr/bin/env python3
"""The Python package's runs without the interpreter lock: runs of ten years
(14,600 evaluation points, one column) on 1, 2 and 4 Python threads at once,
against one run alone. With the lock released while the model runs, N
threads finish N runs in about the time of one (on a machine with N free
cores); with it held, they would take N times as long.

Prints, per thread count N, the median wall time of REPEAT tries (default 7)
of N runs at once on N threads and of the same N runs one after another on
one thread, and the speed-up; then how far a Python loop on the main thread
gets while another thread makes a run, against the loop alone. Nothing is
judged. SCENARIO (TOML text) sets another run.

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


def one_after_another(runs: int) -> float:
    """Wall seconds for `runs` runs on this thread alone: what threads would take if the lock were held."""
    began = time.perf_counter()
    for _ in range(runs):
        one_run()
    return time.perf_counter() - began


def long_run() -> None:
    simrun.run("[run]\nstop = 36500.0\n", columns=[49], every=1000)


def lock_keeper(seconds: float):
    """The control: one C call that holds the lock throughout, of about `seconds`."""
    began = time.perf_counter()
    sum(range(1_000_000))
    n = int(1_000_000 * seconds / (time.perf_counter() - began))
    return lambda: sum(range(n))


def python_beside(call) -> tuple:
    """Iterations of a Python loop on this thread while another thread makes
    `call`, against the same loop for the same time with nothing beside it.
    With the lock held through the call this thread stands still until it ends."""
    done = threading.Event()
    def work() -> None:
        call()
        done.set()
    worker = threading.Thread(target=work)
    began = time.perf_counter()
    worker.start()
    beside = 0
    while not done.is_set():
        beside += 1
    seconds = time.perf_counter() - began
    worker.join()
    alone, until = 0, time.perf_counter() + seconds
    while time.perf_counter() < until:
        alone += 1
    return beside, alone, seconds


def main() -> None:
    most = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    one_run()  # loads the library
    counts = [n for n in (1, 2, 4, 8) if n <= most]
    print(f"simrun.run of {SCENARIO.split('=')[1].strip()} time units: N runs on N Python threads at once "
          f"and one after another (median of {REPEAT}; {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f})")
    print(f"{'runs':>5} {'at once s':>10} {'in turn s':>10} {'speed-up':>9}")
    for n in counts:
        at_once = statistics.median(runs_at_once(n) for _ in range(REPEAT))
        in_turn = statistics.median(one_after_another(n) for _ in range(REPEAT))
        print(f"{n:>5} {at_once:>10.4f} {in_turn:>10.4f} {in_turn / at_once:>8.2f}x")
    began = time.perf_counter()
    long_run()
    keeper = lock_keeper(time.perf_counter() - began)
    for name, call in (("a run of 100 years", long_run), ("a call as long that keeps the lock", keeper)):
        tries = [python_beside(call) for _ in range(REPEAT)]
        beside, alone, seconds = sorted(tries, key=lambda t: t[0] / max(1, t[1]))[len(tries) // 2]
        print(f"a Python loop on the main thread beside {name} on another ({seconds:.4f} s): "
              f"{beside / max(1, alone):.0%} of the iterations it makes alone in that time")


if __name__ == "__main__":
    main()
