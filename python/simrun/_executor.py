"""The work an executor runs for a sweep, its bands or a sensitivity analysis: the cases in
chunks, each chunk run on the threads of whichever process takes it, and what comes back checked
and put together in case order."""

from __future__ import annotations

import math
import numbers
import os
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
    futures = [executor.submit(work, dict(job, cases=matrix[chunk.start:chunk.stop])) for chunk in chunks]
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
