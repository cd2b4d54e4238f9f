"""simrun: the SIM system-dynamics model from Python.

Runs, sweeps and the model's description through the same host library as
the ``simrun`` command, so that both give the same numbers bit for bit:

>>> import simrun
>>> frame = simrun.run(inputs={282: 0.4}, columns=[49, 33])       # doctest: +SKIP
>>> table = simrun.sweep({282: [0.2, 0.4, 0.6]}, columns=[49])     # doctest: +SKIP

``run`` returns a pandas DataFrame indexed by time with simrun's CSV
columns; ``sweep`` one row per case (or, with ``trajectories=True``, an
xarray Dataset of case x time); ``info`` the library and its slot map;
``default_scenario`` the built-in scenario's TOML text; ``plot`` draws a
frame as simrun's plot does (needs matplotlib).

Bad input raises :class:`ScenarioError` (a ``ValueError``) with the message
simrun prints; a library that cannot be loaded raises ``OSError``. The model
runs without the interpreter lock, so Python threads run it in parallel.
"""
from __future__ import annotations

import json
import concurrent.futures
import math
import os
import warnings
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Optional, Sequence, Union

import numpy as np
import pandas as pd

if TYPE_CHECKING:
    import xarray

from . import _prepare, _simrun
from ._plot import plot
from ._prepare import InputName, Inputs, ScenarioError, ScenarioLike

__all__ = [
    "run",
    "sweep",
    "info",
    "describe",
    "default_scenario",
    "plot",
    "ScenarioError",
    "SimrunWarning",
]

ScenarioError.__module__ = __name__

#: The measures of a sweep's summary, per column.
MEASURES = ("final", "peak", "peak_time")

Library = Union[None, str, "os.PathLike[str]"]


class SimrunWarning(UserWarning):
    """A scenario that runs but may not do what is meant (as simrun's warnings)."""


def _warn(messages: Sequence[str]) -> None:
    for message in messages:
        warnings.warn(message, SimrunWarning, stacklevel=3)


def run(scenario: ScenarioLike = None, inputs: Optional[Inputs] = None, *,
        start: Optional[float] = None, stop: Optional[float] = None, dt: Optional[float] = None,
        method: Optional[str] = None, columns: Union[None, str, int, Sequence[int]] = None,
        every: Optional[int] = None, library: Library = None) -> pd.DataFrame:
    """Runs the model once and returns its output as a DataFrame.

    Parameters
    ----------
    scenario:
        A scenario file (a path) or TOML text, or a list of them laid over the
        built-in default scenario in order, as repeated ``--scenario`` files
        (what a later layer states wins). A string with a line break, '=' or
        a leading '[' is TOML text; pass a ``pathlib.Path`` for a file whose
        name holds an '='. A text's ``[series]`` file is read relative to the
        current folder.
    inputs:
        Inputs to set after the scenario, as ``{282: 0.4, "282[3]": 0.5}``:
        a number for an input (every element of a block), or a list of eight
        numbers, one per element. An input over time is a pandas Series
        indexed by time (a step series), or ``{"time": [...], "value": [...],
        "interpolation": "step" | "linear"}`` whose values may be lists of
        eight (one per element), as a scenario file's series.
    start, stop, dt, method, every:
        Override the scenario's ``[run]`` settings (method "euler" or "rk4";
        every: output every k-th step and the last).
    columns:
        Blocks to output by their first slot, as ``[49, 33]`` or ``"49,33"``;
        by default the eleven levels.
    library:
        The model library to load; by default the one built with this package.

    Returns
    -------
    pandas.DataFrame
        Indexed by ``time``, one column per element named as simrun's CSV
        names it (``V49[0]``, or the scenario's label for the block). The
        values are the doubles of simrun's CSV, bit for bit. ``frame.attrs``
        holds how simrun would plot it (used by :func:`plot`).

    Raises
    ------
    ScenarioError
        Bad input, with simrun's message (file:line:column for a file).
    OSError
        The library cannot be loaded or used, or a file cannot be read.
    """
    result = _simrun.run(
        _prepare.sources(scenario), _prepare.inputs(inputs),
        _prepare.optional_number(start, "start"), _prepare.optional_number(stop, "stop"),
        _prepare.optional_number(dt, "dt"), _prepare.method(method), _prepare.every(every),
        _prepare.columns(columns), _prepare.library_path(library))
    _warn(result["warnings"])
    frame = pd.DataFrame(result["values"], index=pd.Index(result["time"], name="time"),
                         columns=list(result["columns"]), copy=False)
    frame.attrs["simrun_plot"] = dict(result["plot"], default_blocks=list(result["plot_blocks"]))
    return frame


def _measures(measures: Union[None, str, Sequence[str]]) -> List[str]:
    if measures is None:
        return list(MEASURES)
    chosen = [measures] if isinstance(measures, str) else list(measures)
    for m in chosen:
        if m not in MEASURES:
            raise ScenarioError(f"measures: {m!r} is not a measure (final, peak, peak_time)")
    if not chosen:
        raise ScenarioError("measures: choose at least one of final, peak, peak_time")
    return chosen


def _sweep_chunk(job: Dict[str, Any]) -> np.ndarray:
    """Runs one chunk of a sweep's cases on this process's threads (the work an executor gets)."""
    return _simrun.sweep(execute=True, **job)["values"]


def _chunks(total: int, chunksize: Optional[int]) -> List[range]:
    if chunksize is None:
        chunksize = max(1, math.ceil(total / 16))
    elif not isinstance(chunksize, int) or isinstance(chunksize, bool) or chunksize < 1:
        raise ScenarioError(f"chunksize: {chunksize!r} is not a number of cases, 1 or more")
    return [range(first, min(total, first + chunksize)) for first in range(0, total, chunksize)]


def sweep(cases: Union[pd.DataFrame, Mapping[InputName, Sequence[float]]], *,
          scenario: ScenarioLike = None, inputs: Optional[Inputs] = None,
          start: Optional[float] = None, stop: Optional[float] = None, dt: Optional[float] = None,
          method: Optional[str] = None, every: Optional[int] = None,
          columns: Union[None, str, int, Sequence[int]] = None,
          measures: Union[None, str, Sequence[str]] = None, trajectories: bool = False,
          threads: Optional[int] = None, executor: Optional[concurrent.futures.Executor] = None,
          chunksize: Optional[int] = None, library: Library = None) -> Union[pd.DataFrame, "xarray.Dataset"]:
    """Runs many cases of one scenario that differ in some inputs.

    Parameters
    ----------
    cases:
        A DataFrame, or a dict of lists, with a column per input varied
        (named as in ``inputs``: 282, "282[3]", 508) and a row per case.
    scenario, inputs, start, stop, dt, method:
        The base scenario of every case, as for :func:`run`. A case's value
        for an input replaces the base's value or series of that input.
    every:
        With ``trajectories=True``, every k-th step (and the last) is kept;
        the summaries always see every step, as ``simrun sweep``'s do.
    columns:
        Blocks to summarise (default: the eleven levels).
    measures:
        Which of "final", "peak" and "peak_time" to return per column
        (default: all three, as ``simrun sweep`` writes them).
    trajectories:
        Return every case's output over time instead of the summaries.
    threads:
        Threads to run the cases on, in this process or, with an executor,
        in each process that runs a chunk (default: all its cores).
    executor:
        Any ``concurrent.futures.Executor`` (a process pool, Dask's
        ``distributed.Client(...).get_executor()``, ``mpi4py.futures``): the
        cases go to it in chunks, each run with this package where it lands,
        so the package must be importable there and the library at the same
        path (or give ``library``). Scenario files are read here.
    chunksize:
        Cases per chunk (default: a sixteenth of them, at least one).
    library:
        The model library, as for :func:`run`.

    Returns
    -------
    pandas.DataFrame
        Indexed by ``case`` (0, 1, ...): the inputs varied, then for each
        column ``NAME.final``, ``NAME.peak`` and ``NAME.peak_time`` (the first
        time of the highest value), equal to ``simrun sweep``'s table. With
        ``trajectories=True`` an ``xarray.Dataset`` with a variable per column
        over (case, time) and the inputs varied as coordinates over case.
        Results come in case order and are the same bytes whatever ran them.

    Raises
    ------
    ScenarioError, OSError
        As for :func:`run`; everything is checked before any case runs, and
        nothing is returned when a case fails.
    """
    names, matrix = _prepare.cases(cases)
    chosen = _measures(measures)
    if trajectories and measures is not None:
        raise ScenarioError("measures: trajectories give every value over time, not measures")
    job = dict(
        sources=_prepare.sources(scenario), inputs=_prepare.inputs(inputs),
        start=_prepare.optional_number(start, "start"), stop=_prepare.optional_number(stop, "stop"),
        dt=_prepare.optional_number(dt, "dt"), method=_prepare.method(method), every=_prepare.every(every),
        columns=_prepare.columns(columns), parameters=names,
        trajectories=bool(trajectories), threads=_prepare.threads(threads),
        library=_prepare.library_path(library))
    plan = _simrun.sweep(cases=matrix, execute=False, **job)
    _warn(plan["warnings"])

    if executor is None:
        values = _simrun.sweep(cases=matrix, execute=True, **job)["values"]
    else:
        job["sources"] = _prepare.portable_sources(job["sources"])
        job["library"] = os.path.abspath(job["library"])
        futures = [executor.submit(_sweep_chunk, dict(job, cases=matrix[chunk.start:chunk.stop]))
                   for chunk in _chunks(len(matrix), chunksize)]
        try:
            parts = [f.result() for f in futures]
        finally:
            for f in futures:
                f.cancel()
        width = len(plan["columns"])
        empty = (0, len(plan["time"]), width) if trajectories else (0, 3 * width)
        values = np.concatenate(parts) if parts else np.empty(empty)

    parameters = list(plan["parameters"])
    if trajectories:
        import xarray

        coords = {"case": np.arange(len(matrix)), "time": np.asarray(plan["time"])}
        coords.update({p: ("case", matrix[:, i]) for i, p in enumerate(parameters)})
        return xarray.Dataset(
            {name: (("case", "time"), values[:, :, i]) for i, name in enumerate(plan["columns"])},
            coords=coords)

    data: Dict[str, np.ndarray] = {p: matrix[:, i] for i, p in enumerate(parameters)}
    for i, name in enumerate(plan["columns"]):
        for m in chosen:
            data[f"{name}.{m}"] = values[:, 3 * i + MEASURES.index(m)]
    return pd.DataFrame(data, index=pd.RangeIndex(len(matrix), name="case"))


def info(library: Library = None) -> Dict[str, Any]:
    """The library's path, description and interface version, and the slot map.

    Returns a dict: ``library`` (absolute path), ``description``, ``version``,
    ``var_slots``, ``rate_slots``, ``elements``, and ``slots``: every stretch of
    the variable store in order, each ``{"first", "width", "role", "use"}``
    with role one of clock, level, auxiliary, input, initial_time, untouched,
    and for an input what the model does with it.
    """
    return _simrun.info(_prepare.library_path(library))


def describe(scenario: ScenarioLike = None, library: Library = None) -> Dict[str, Any]:
    """The model's facts as data, the document that ``simrun info --json`` prints.

    Keys: ``library``, ``stores``, ``blocks`` (every stretch of the variable
    store with its role, use, label, the equations that write it and those
    that read it), ``passes`` (each entry point's equations in the order it
    writes them, with what each reads), ``flows`` (between levels) and
    ``scenario`` (its run, inputs and lookup tables). ``scenario`` is a path,
    TOML text or a list of them, as for :func:`run`; its labels and inputs
    are described.
    """
    return json.loads(_simrun.describe_json(_prepare.sources(scenario), _prepare.library_path(library)))


def default_scenario() -> str:
    """The built-in default scenario as TOML text (what a scenario file overlays)."""
    return _simrun.default_scenario_text()
