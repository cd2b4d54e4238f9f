"""A sweep on a Dask cluster of two worker processes, bound to loopback with
the dashboard off, equals the same sweep on threads."""
from __future__ import annotations

import os

import numpy as np
import psutil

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
