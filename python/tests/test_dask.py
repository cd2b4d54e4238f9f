"""A sweep on a Dask cluster of two worker processes, bound to loopback with
the dashboard off, equals the same sweep on threads, and so does one whose
worker is lost once its values have come back; one whose scheduler is lost
mid-sweep fails saying so."""
from __future__ import annotations

import asyncio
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


def test_a_worker_lost_once_its_values_came_back_is_not_a_failure():
    """The worker that ran the first chunk is lost after the client has fetched the chunk's values and
    before the sweep has taken them: the client hears that the values are lost and Dask runs the chunk
    again on the other worker, and the sweep keeps the values it has, equal to the sweep on threads.
    Distributed's executor once read the chunk's status at that moment, "lost", and took the values for
    an error's (type, value, traceback): the sweep failed with "ValueError: not enough values to unpack"."""
    from distributed import Client, LocalCluster

    cases = {"282": list(np.linspace(0.2, 0.6, 12))}
    scenario = "[run]\nstop = 60\n"
    expected = simrun.sweep(cases, scenario=scenario, columns=[49], threads=2)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=False, protocol="tcp", host="127.0.0.1",
                      scheduler_port=0, dashboard_address=None, silence_logs=50) as cluster, \
            Client(cluster) as client:
        gather, lost = client._gather, []

        async def gather_then_lose_the_worker(futures, *args, **kwargs):
            values = await gather(futures, *args, **kwargs)
            if not lost:
                future = futures[0] if isinstance(futures, list) else futures
                holders = {w.address for w in cluster.scheduler.tasks[future.key].who_has}
                worker = next(w for w in cluster.workers.values() if w.address in holders)
                lost.append(worker.address)
                # The client's word that the values are lost is caught as it comes: Dask may run the chunk
                # again and finish it before a poll of the future's status would have seen it lost.
                heard, handlers = [], client._stream_handlers
                lose = handlers["lost-data"]

                def lose_and_tell(key=None, **kwargs):
                    if key == future.key:
                        heard.append(key)
                    return lose(key=key, **kwargs)

                handlers["lost-data"] = lose_and_tell
                await worker.close()
                # Until the client has heard (generously bounded).
                for _ in range(3000):
                    if heard:
                        break
                    await asyncio.sleep(0.01)
                assert heard, "the client never heard that the chunk's values were lost"
            return values

        client._gather = gather_then_lose_the_worker
        result = simrun.sweep(cases, scenario=scenario, columns=[49], threads=1, executor=client.get_executor(),
                              chunksize=2)
        assert lost and len(client.scheduler_info()["workers"]) == 1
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


def lost_once_a_chunk_is_back(client, cluster):
    """The client's executor, whose scheduler closes once the first chunk has come back."""
    losing = LosesItsScheduler(client, cluster)
    return losing, lambda: losing.closed


def lost_while_values_are_fetched(client, cluster):
    """The client's executor, whose scheduler goes while the client fetches the first chunk's values (a
    single worker runs the chunks in order): the fetch fails at once on its own connection ("Stream is
    closed"), before the client has heard that the scheduler is gone and cancelled its tasks. Such a chunk
    once failed the sweep with that CommClosedError."""
    from distributed.comm.core import CommClosedError

    fetch, gone = client.scheduler.gather, []

    async def fetch_as_the_scheduler_goes(**kwargs):
        if not gone:
            gone.append(True)
            asyncio.ensure_future(cluster.scheduler.close())
            raise CommClosedError("in <TCP (closed) ConnectionPool.gather>: Stream is closed")
        return await fetch(**kwargs)

    client.scheduler.gather = fetch_as_the_scheduler_goes
    return client.get_executor(), lambda: bool(gone)


@pytest.mark.parametrize("losing, workers", [(lost_once_a_chunk_is_back, 2), (lost_while_values_are_fetched, 1)])
def test_a_sweep_whose_scheduler_is_lost_fails_saying_so(folder, losing, workers):
    import dask
    from distributed import Client, LocalCluster

    cases = {"282": list(np.linspace(0.2, 0.6, 400))}
    # In-process workers over TCP, so that no worker process is left to wait
    # for; the client and the workers give up reconnecting after 2 s (30 by
    # default), once the sweep has failed. The scheduler goes once the first
    # chunk is back, often while later chunks are still being submitted: the
    # client cancels the futures it holds, and those it is given while it
    # reconnects never end (the sweep once waited for them for ever). The
    # client fetches values through the scheduler, as one outside the
    # cluster does (in-process workers would be fetched from directly).
    with dask.config.set({"distributed.comm.timeouts.connect": "2s"}), \
            LocalCluster(n_workers=workers, threads_per_worker=1, processes=False, protocol="tcp", host="127.0.0.1",
                         scheduler_port=0, dashboard_address=None, silence_logs=50) as cluster, \
            Client(cluster, timeout=2, direct_to_workers=False) as client:
        executor, lost = losing(client, cluster)
        with pytest.raises(RuntimeError, match=r"executor: the chunk of cases \d+ to \d+ was cancelled before it "
                                               r"gave its values: the executor was shut down or lost its scheduler"):
            simrun.sweep(cases, scenario="[run]\nstop = 90\n", columns=[49], threads=1, executor=executor,
                         chunksize=4)
        assert lost()
