"""A sweep on a Dask cluster across test hosts (scheduler on this host,
one single-threaded worker on each of two others) whose second worker is
killed while the sweep runs: its chunks run again on the other, and the
table equals the sweep on threads bit for bit.

    dask_lost_worker.py SCHEDULER_FILE WORKER_PID
"""
import os
import signal
import sys
import threading

import numpy as np
import simrun
from distributed import Client

scheduler_file, victim = sys.argv[1], int(sys.argv[2])
cases = {"282": list(np.linspace(0.2, 0.6, 8000))}
scenario = "[run]\nstop = 360\n"
expected = simrun.sweep(cases, scenario=scenario, columns=[49], threads=2)
with Client(scheduler_file=scheduler_file, timeout=30) as client:
    client.wait_for_workers(2, timeout=30)
    finished = threading.Event()
    killed_while_running = []

    def lose_worker():
        # The sweep takes some 5 s on the two workers.
        if not finished.wait(1.0):
            killed_while_running.append(True)
            os.kill(victim, signal.SIGKILL)

    threading.Thread(target=lose_worker, daemon=True).start()
    result = simrun.sweep(cases, scenario=scenario, columns=[49], threads=1,
                          executor=client.get_executor(), chunksize=10)
    finished.set()
if not killed_while_running:
    sys.exit("the sweep ended before the worker was lost: nothing was tested")
if list(result.columns) != list(expected.columns) or not np.array_equal(
        result.to_numpy(), expected.to_numpy(), equal_nan=True):
    sys.exit("the sweep that lost a worker differs from the sweep on threads")
print("lost worker: the sweep equals the sweep on threads")
