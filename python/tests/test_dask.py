"""A sweep on a Dask cluster of two worker processes, bound to loopback with
the dashboard off, equals the same sweep on threads; one whose scheduler is
lost mid-sweep fails saying so."""
from __future__ import annotations

import concurrent.futures
import os
import threading

import numpy as np
import psutil
import pytest

import simrun
from conftest import same_bits


def listening_addresses(pids):
    """The addresses that the processes `pids` listen on."""
    return {c.laddr.ip for pid in pids for c in psutil.Process(pid).connections(kind="inet")
            if c.status == psutil.CONN_LISTEN}


def test_a_local_cluster_gives_the_same_sweep_as_threads(folder):
    from distributed import Client, LocalCluster

    cases = {"282": list(np.linspace(0.15, 0.85, 14)), "508": [0.25, 0.5] * 7}
    scenario = "[run]\nstop = 90\n"
    expected = simrun.sweep(cases, scenario=scenario, columns=[33, 49], threads=3)
    # Every server of the cluster on a free loopback port, no dashboard: the
    # scheduler's and the workers' HTTP servers (which serve the dashboard
    # when it is on) as well as their own.
    with LocalCluster(n_workers=0, threads_per_worker=1, processes=True, host="127.0.0.1",
                      scheduler_port=0, dashboard_address=None,
                      scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                      local_directory=str(folder), silence_logs=40) as cluster, Client(cluster) as client:
        cluster.new_spec["options"].update(dashboard=False, dashboard_address="127.0.0.1:0")
        cluster.scale(2)
        client.wait_for_workers(2)
        workers = client.run(os.getpid)
        assert len(set(workers.values())) == 2
        assert listening_addresses([os.getpid(), *workers.values()]) == {"127.0.0.1"}
        result = simrun.sweep(cases, scenario=scenario, columns=[33, 49], threads=2,
                              executor=client.get_executor(), chunksize=3)
    assert list(result.columns) == list(expected.columns)
    assert same_bits(result.to_numpy(), expected.to_numpy())


class LosesItsScheduler(concurrent.futures.Executor):
    """The client's executor, closing the cluster's scheduler once the first chunk has come back."""

    def __init__(self, client, cluster):
        self.executor, self.cluster, self.client = client.get_executor(), cluster, client
        self.closing = threading.Lock()
        self.closed = False

    def close_scheduler(self, _future):
        with self.closing:
            if not self.closed:
                self.closed = True
                self.client.loop.add_callback(self.cluster.scheduler.close)

    def submit(self, fn, /, *args, **kwargs):
        future = self.executor.submit(fn, *args, **kwargs)
        future.add_done_callback(self.close_scheduler)
        return future


def test_a_sweep_whose_scheduler_is_lost_fails_saying_so(folder):
    import dask
    from distributed import Client, LocalCluster

    cases = {"282": list(np.linspace(0.2, 0.6, 400))}
    # In-process workers over TCP, so that no worker process is left to wait
    # for; the client and the workers give up reconnecting after 2 s (30 by
    # default), once the sweep has failed. The scheduler goes once the first
    # chunk is back, often while later chunks are still being submitted: the
    # client cancels the futures it holds, and those it is given while it
    # reconnects never end (the sweep once waited for them for ever).
    with dask.config.set({"distributed.comm.timeouts.connect": "2s"}), \
            LocalCluster(n_workers=2, threads_per_worker=1, processes=False, protocol="tcp", host="127.0.0.1",
                         scheduler_port=0, dashboard_address=None, silence_logs=50) as cluster, \
            Client(cluster, timeout=2) as client:
        losing = LosesItsScheduler(client, cluster)
        with pytest.raises(RuntimeError, match=r"executor: the chunk of cases \d+ to \d+ was cancelled before it "
                                               r"gave its values: the executor was shut down or lost its scheduler"):
            simrun.sweep(cases, scenario="[run]\nstop = 90\n", columns=[49], threads=1, executor=losing,
                         chunksize=4)
        assert losing.closed
