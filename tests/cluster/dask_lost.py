"""A sweep on a Dask cluster across test hosts (scheduler on this host,
one single-threaded worker on each of two others) that loses a process 1 s
in, while the sweep runs:

- worker: the second worker is killed; its chunks run again on the other,
  and the table equals the sweep on threads bit for bit;
- scheduler: the scheduler is killed; the sweep fails at once with a
  RuntimeError that says the executor lost its scheduler, and gives nothing.

    dask_lost.py worker|scheduler SCHEDULER_FILE PID
"""
import os
import signal
import sys
import threading

import dask
import numpy as np
import simrun
from distributed import Client

lost, scheduler_file, victim = sys.argv[1], sys.argv[2], int(sys.argv[3])
cases = {"282": list(np.linspace(0.2, 0.6, 8000))}
scenario = "[run]\nstop = 360\n"
expected = simrun.sweep(cases, scenario=scenario, columns=[49], threads=2)
# Without its scheduler the client tries to reconnect for this long (30 s
# by default) before it closes.
with dask.config.set({"distributed.comm.timeouts.connect": "3s"}), \
        Client(scheduler_file=scheduler_file, timeout=30) as client:
    client.wait_for_workers(2, timeout=30)
    finished = threading.Event()
    killed_while_running = []

    def lose():
        # The sweep takes some 5 s on the two workers.
        if not finished.wait(1.0):
            killed_while_running.append(True)
            os.kill(victim, signal.SIGKILL)

    threading.Thread(target=lose, daemon=True).start()
    try:
        result = simrun.sweep(cases, scenario=scenario, columns=[49], threads=1,
                              executor=client.get_executor(), chunksize=10)
        failure = None
    except RuntimeError as e:
        result, failure = None, e
    finished.set()
if not killed_while_running:
    sys.exit(f"the sweep ended before the {lost} was lost: nothing was tested")
if lost == "scheduler":
    if failure is None or "lost its scheduler" not in str(failure):
        sys.exit(f"the sweep that lost its scheduler did not say so: {failure!r}")
    print(f"lost scheduler: {failure}")
    sys.exit(0)
if failure is not None:
    sys.exit(f"the sweep that lost a worker failed: {failure}")
if list(result.columns) != list(expected.columns) or not np.array_equal(
        result.to_numpy(), expected.to_numpy(), equal_nan=True):
    sys.exit("the sweep that lost a worker differs from the sweep on threads")
print("lost worker: the sweep equals the sweep on threads")
