"""A sweep on a Dask cluster of two worker processes, bound to loopback,
equals the same sweep on threads."""
from __future__ import annotations

import numpy as np

import simrun
from conftest import same_bits


def test_a_local_cluster_gives_the_same_sweep_as_threads(folder):
    from distributed import Client, LocalCluster

    cases = {"282": list(np.linspace(0.15, 0.85, 14)), "508": [0.25, 0.5] * 7}
    scenario = "[run]\nstop = 90\n"
    expected = simrun.sweep(cases, scenario=scenario, columns=[33, 49], threads=3)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      scheduler_port=0, dashboard_address=None, local_directory=str(folder),
                      silence_logs=40) as cluster, Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        assert all(address.startswith("tcp://127.0.0.1:") for address in client.scheduler_info()["workers"])
        result = simrun.sweep(cases, scenario=scenario, columns=[33, 49], threads=2,
                              executor=client.get_executor(), chunksize=3)
        # The workers are two processes of their own.
        assert len({pid for pid in client.run(lambda: __import__("os").getpid()).values()}) == 2
    assert list(result.columns) == list(expected.columns)
    assert same_bits(result.to_numpy(), expected.to_numpy())
