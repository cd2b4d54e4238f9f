"""The work an executor runs for a sweep, its bands or a sensitivity analysis: the cases in
chunks, each chunk run on the threads of whichever process takes it, and what comes back checked
and put together in case order."""

from __future__ import annotations

import math
import numbers
import os
import sys
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Tuple

from . import _prepare, _simrun
from ._lazy import LazyModule
from ._prepare import ScenarioError

if TYPE_CHECKING:
    import concurrent.futures

    import numpy as np
else:
    np = LazyModule("numpy")


def _sweep_chunk(job: Dict[str, Any]) -> Tuple[np.ndarray, Tuple[int, int, str]]:
    """Runs one chunk of a sweep's cases on this process's threads (the work an executor gets):
    its values, and how many of its cases turned NaN or infinite, the first of them and where."""
    done = _simrun.sweep(execute=True, **job)
    return done["values"], tuple(done["nonfinite"])


def _band_chunk(job: Dict[str, Any]) -> Tuple[np.ndarray, Tuple[int, int, str]]:
    """Runs one chunk of a band plan's cases: each case's band values, as _sweep_chunk."""
    done = _simrun.bands(stage="values", values=None, plot="", **job)
    return done["values"], tuple(done["nonfinite"])


def _on_executor(executor: concurrent.futures.Executor, work: Any, job: Dict[str, Any], matrix: np.ndarray,
                 chunksize: Optional[int], empty: Tuple[int, ...]) -> Tuple[np.ndarray, List[str]]:
    """The cases of `matrix` run in chunks by `work(job with the chunk's cases)` on the executor: their
    values in case order, and the warning of the cases that turned NaN or infinite, numbered in the plan."""
    job = dict(job, sources=_prepare.portable_sources(job["sources"]), library=os.path.abspath(job["library"]))
    chunks = _chunks(len(matrix), chunksize)
    submit = _submitter(executor)
    futures = [submit(work, dict(job, cases=matrix[chunk.start:chunk.stop])) for chunk in chunks]
    try:
        parts = [_chunk_result(part, chunk, empty) for part, chunk in zip(_results_of(futures, chunks), chunks)]
    finally:
        for f in futures:
            f.cancel()
    values = np.concatenate([v for v, _ in parts]) if parts else np.empty(empty)
    count, first_case, where = 0, 0, ""
    for chunk, (_, (n, first, there)) in zip(chunks, parts):
        if n and not count:
            first_case, where = chunk.start + first, there
        count += n
    return values, _simrun.nonfinite_warning(count=count, first_case=first_case, where=where, total=len(matrix))


def _submitter(executor: concurrent.futures.Executor) -> Any:
    """How a chunk goes to `executor`: its submit, but for distributed's executor (`Client.get_executor()`)
    straight to its client, each chunk's future here given what the client's gather gives for its task.
    That executor's own futures take their outcome from the task's status once its values have been
    fetched: if the worker that holds them is lost meanwhile (it ran the chunk, the values came back, then
    it went), the status is "lost" and the values are taken for an error's (type, value, traceback), so a
    sweep that Dask was running to its end failed with "ValueError: not enough values to unpack". The
    options the executor was made with go with each task, and one that was shut down takes no work."""
    cfexecutor = sys.modules.get("distributed.cfexecutor")
    if cfexecutor is None or type(executor) is not cfexecutor.ClientExecutor:
        return executor.submit
    client, options = executor._client, executor._kwargs

    def submit(work: Any, job: Dict[str, Any]) -> concurrent.futures.Future:
        import concurrent.futures
        if executor._shutdown:
            raise RuntimeError("cannot schedule new futures after shutdown")
        task = client.submit(work, job, **options)
        mirror: concurrent.futures.Future = concurrent.futures.Future()
        # A chunk cancelled here (the sweep ended early) is cancelled in Dask too.
        mirror.add_done_callback(lambda done: done.cancelled() and task.status != "cancelled" and task.cancel())
        client.loop.add_callback(_mirror_task, client, task, mirror)
        return mirror

    return submit


# How long a chunk whose values could not be fetched waits for its client to cancel it (as a client that
# lost its scheduler does) before the failed fetch is the chunk's outcome.
_CANCEL_GRACE = 10.0


async def _mirror_task(client: Any, task: Any, mirror: concurrent.futures.Future) -> None:
    """On the client's event loop: `mirror` gets the values of Dask's `task`, the error it raised, or is
    cancelled with it. A lost worker's tasks are run again, and the gather waits for them. A client that
    loses its scheduler cancels its tasks, but a fetch under way when the scheduler went fails first, on
    its own connection ("Stream is closed"): such a chunk waits for its client's cancellation, so that the
    sweep says it lost its scheduler, as for the others."""
    import asyncio
    import concurrent.futures

    def cancel() -> None:
        if mirror.cancel():
            mirror.set_running_or_notify_cancel()

    try:
        values = await client.gather(task, asynchronous=True)
    except concurrent.futures.CancelledError:
        cancel()
        return
    except asyncio.CancelledError:
        cancel()
        raise
    except BaseException as e:
        if task.status != "error":  # not the chunk's own error: its values were not fetched
            loop = asyncio.get_running_loop()
            until = loop.time() + _CANCEL_GRACE
            while not task.cancelled() and loop.time() < until:
                await asyncio.sleep(0.01)
            if task.cancelled():
                cancel()
                return
        outcome, given = mirror.set_exception, e
    else:
        outcome, given = mirror.set_result, values
    try:
        outcome(given)
    except concurrent.futures.InvalidStateError:
        pass  # cancelled here meanwhile: the sweep has ended


def _chunk_words(chunk: range) -> str:
    return (f"the chunk of case {chunk.start}" if len(chunk) == 1 else
            f"the chunk of cases {chunk.start} to {chunk.stop - 1}")


def _results_of(futures: List[concurrent.futures.Future], chunks: List[range]) -> Iterator[Any]:
    """What each future gives for its chunk, in chunk order. A future cancelled under the sweep (its
    executor shut down, or a Dask client that lost its scheduler, which cancels the futures it holds)
    ends the sweep at once with a RuntimeError that says so, rather than the bare CancelledError (a
    BaseException that `except Exception` lets through), and rather than a wait for ever on the
    futures that the client made while it was reconnecting, which nothing ever ends."""
    import concurrent.futures
    import threading
    lost = threading.Event()
    for f in futures:
        f.add_done_callback(lambda done: done.cancelled() and lost.set())
    for f, chunk in zip(futures, chunks):
        while True:
            try:
                if not lost.is_set():
                    yield f.result(timeout=0.25)
                    break
            except concurrent.futures.TimeoutError:
                continue
            except concurrent.futures.CancelledError:
                pass
            gone = next((c for g, c in zip(futures, chunks) if g.cancelled()), chunk)
            raise RuntimeError(f"executor: {_chunk_words(gone)} was cancelled before it gave its values: the "
                               "executor was shut down or lost its scheduler (a Dask client whose scheduler is "
                               "gone cancels its futures); nothing of the sweep was kept")


def _chunk_result(part: Any, chunk: range, empty: Tuple[int, ...]) -> Tuple[np.ndarray, Tuple[int, int, str]]:
    """What the executor gave for `chunk`, checked to be what the work returns for it: its cases' values
    (a row per case, the other dimensions those of `empty` where it gives them) and the NaN count."""
    cases = _chunk_words(chunk)
    advice = ("an executor's futures must give what the function submitted returns, as those of "
              "concurrent.futures do")
    if not (isinstance(part, tuple) and len(part) == 2):
        raise TypeError(f"executor: {cases} came back as {type(part).__name__}, not its values and the count of "
                        f"its cases that turned NaN; {advice}")
    values, told = part
    if not (isinstance(values, np.ndarray) and values.ndim == len(empty) and len(values) == len(chunk)
            and all(want in (0, got) for want, got in zip(empty[1:], values.shape[1:]))):
        shape = values.shape if isinstance(values, np.ndarray) else type(values).__name__
        raise TypeError(f"executor: {cases} came back with values of shape {shape}, not a row for each of its "
                        f"cases; {advice}")
    if not (isinstance(told, tuple) and len(told) == 3 and isinstance(told[2], str)
            and all(isinstance(n, numbers.Integral) for n in told[:2])):
        raise TypeError(f"executor: {cases} came back with {told!r}, not the count of its cases that turned NaN; "
                        f"{advice}")
    return values, told


def _chunks(total: int, chunksize: Optional[int]) -> List[range]:
    if chunksize is None:
        chunksize = max(1, math.ceil(total / 16))
    elif not isinstance(chunksize, int) or isinstance(chunksize, bool) or chunksize < 1:
        raise ScenarioError(f"chunksize: {chunksize!r} is not a number of cases, 1 or more")
    return [range(first, min(total, first + chunksize)) for first in range(0, total, chunksize)]
