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
frame as simrun's plot does (needs matplotlib). The analyses of the command
are here too: ``compare`` (simrun compare), ``sweep`` with ``measures``,
``sample`` (Monte Carlo plans, whose cases ``draws`` gives) and
``trajectories``, ``bands`` (percentiles over the cases at every time),
``sensitivity`` (Sobol indices), ``optimize`` (the best decision, robust
over uncertain inputs on request) and ``calibrate`` (inputs fitted to data,
or with ``method="mcmc"`` their posterior, whose draws ``bands`` runs
forward), each giving the command's numbers.

Bad input raises :class:`ScenarioError` (a ``ValueError``) with the message
simrun prints, a scenario file that is not there :class:`MissingFileError`
(a ScenarioError and a ``FileNotFoundError``); a library that cannot be
loaded raises ``OSError``. ``__version__`` is simrun's version. The model
runs without the interpreter lock, so Python threads run it in parallel.
"""
from __future__ import annotations

import json
import os
import warnings
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

from . import _location
from ._lazy import LazyModule

try:
    # numpy and pandas are imported by the first call that needs them (an
    # import costs more than most runs); that they are there is checked now.
    import importlib.util

    for _needed in ("numpy", "pandas"):
        if importlib.util.find_spec(_needed) is None:
            raise ImportError(f"No module named '{_needed}'")
    from . import _simrun
except ImportError as e:  # most often another interpreter than the one the module was built for
    import sys

    this = f"{sys.executable} (Python {sys.version_info[0]}.{sys.version_info[1]})"
    if os.path.realpath(sys.executable) == os.path.realpath(_location.INTERPRETER):
        raise ImportError(f"simrun cannot load what it needs into {this}: {e} "
                          "(scripts/install-deps.sh python installs it)") from e
    raise ImportError(
        f"simrun was built for {_location.INTERPRETER} (Python {_location.PYTHON_VERSION}), "
        f"and this interpreter, {this}, cannot load it ({e}); run it with "
        f"{_location.INTERPRETER} (scripts/python.sh in the repository does)"
    ) from e

if TYPE_CHECKING:
    import concurrent.futures

    import numpy as np
    import pandas as pd
    import xarray
else:
    # Imported by the first call that needs them: `import simrun` loads
    # neither numpy nor pandas (nor xarray and matplotlib, imported where
    # they are used).
    np = LazyModule("numpy")
    pd = LazyModule("pandas")

from . import _prepare

# The drawing module (plots, the diagram's layout), which the host loads at
# the first drawing, lies beside the model library.
_simrun.draw_module_folder(os.path.dirname(_prepare.library_path(None)))

from ._executor import _band_chunk, _on_executor, _sweep_chunk
from ._calibrate import Calibration, calibrate
from ._optimize import Optimum, optimize
from ._posterior import Posterior
from ._plot import plot
from ._prepare import InputName, Inputs, ScenarioError, ScenarioLike

__all__ = [
    "run",
    "sweep",
    "draws",
    "bands",
    "compare",
    "sensitivity",
    "optimize",
    "Optimum",
    "calibrate",
    "Calibration",
    "Posterior",
    "info",
    "describe",
    "default_scenario",
    "plot",
    "by_block",
    "diagram",
    "ScenarioError",
    "MissingFileError",
    "SimrunWarning",
]

ScenarioError.__module__ = __name__
#: An input file (a scenario, a series file) that is not there: both a
#: ScenarioError and a FileNotFoundError, whose ``filename`` names it.
MissingFileError = _simrun.MissingFileError
MissingFileError.__module__ = __name__

#: The host library's version, which ``simrun --version`` prints.
__version__: str = _simrun.host_version()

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
    result = _simrun.run(_prepare.sources(scenario), inputs, start, stop, dt, method, every,
                         _prepare.columns(columns), _prepare.library_path(library))
    _warn(result["warnings"])
    _warn(result["warnings_after"])
    frame = pd.DataFrame(result["values"], index=pd.Index(result["time"], name="time"),
                         columns=list(result["columns"]), copy=False)
    frame.attrs["simrun_plot"] = dict(result["plot"], default_blocks=list(result["plot_blocks"]))
    return frame


def _measures(measures: Union[None, str, Sequence[str]]) -> Tuple[List[str], List[str]]:
    """The summaries chosen (final, peak, peak_time per column), or simrun's --measure texts."""
    if measures is None:
        return list(MEASURES), []
    chosen = _prepare.measure_texts(measures)
    if not chosen:
        raise ScenarioError("measures: choose at least one of final, peak, peak_time, or measures as 'peak:49'")
    specs = [m for m in chosen if ":" in m]
    if specs and len(specs) != len(chosen):
        raise ScenarioError("measures: give either summaries of the columns (final, peak, peak_time) or "
                            "measures of blocks as simrun sweep --measure takes them ('peak:49'), not both")
    if specs:
        return [], specs
    for m in chosen:
        if m not in MEASURES:
            raise ScenarioError(f"measures: {m!r} is not a measure (final, peak, peak_time, or KIND:BLOCK as "
                                "'peak:49', 'at=100:49[3]', 'crossing=5000:49', 'integral:25')")
    return chosen, []


# The studies' defaults, named once in the host library.
_DEFAULTS = _simrun.defaults

#: Distributions of inputs, by input name: {282: "uniform(0.1,0.5)", "97[2]": "normal(1.5,0.1)"}.
Sample = Mapping[InputName, str]


def draws(sample: Sample, samples: int, *, seed: int = _DEFAULTS["seed"],
          design: str = _DEFAULTS["sweep_design"]) -> pd.DataFrame:
    """The cases of a Monte Carlo plan: ``samples`` draws of the inputs of ``sample``.

    ``sample`` maps each input to a distribution as ``simrun sweep --sample``
    writes it: ``uniform(a,b)``, ``normal(mean,sd)``, ``lognormal(mu,sigma)``,
    ``triangular(low,mode,high)`` or ``discrete(v1,v2,...)``; a block gets
    one draw for all its elements, ``"282[3]"`` a draw of its own. ``design``
    is "random", "lhs" (Latin hypercube) or "sobol"; the draws depend on the
    seed alone. The frame (indexed by ``case``, a column per input) is the
    ``--draws`` file of ``simrun sweep`` with the same options, and
    ``sweep(draws(...))`` runs the same cases as ``sweep(sample=...)``.
    """
    plan = _simrun.sample_cases(_prepare.samples(sample), _prepare.whole(samples, "samples"),
                                _prepare.text(design, "design") or _DEFAULTS["sweep_design"], _prepare.whole(seed, "seed"))
    return pd.DataFrame(plan["cases"], columns=[_prepare.input_key(p) for p in plan["parameters"]],
                        index=pd.RangeIndex(len(plan["cases"]), name="case"))


def _plan(cases: Any, sample: Optional[Sample], samples: Optional[int], seed: Optional[int],
          design: Optional[str]) -> Tuple[List[str], np.ndarray]:
    """The inputs and a row of values per case: the cases given, or a Monte Carlo plan's."""
    if sample is None:
        if samples is not None or seed is not None or design is not None:
            raise ScenarioError("samples, seed and design go with sample (the distributions to draw from)")
        if cases is None:
            raise ScenarioError("cases: give the cases to run, or sample=... and samples=N to draw them")
        return _prepare.cases(cases)
    if cases is not None:
        raise ScenarioError("give the cases or sample=... to draw them, not both")
    if samples is None:
        raise ScenarioError("sample needs samples=N, 1 or more")
    plan = _simrun.sample_cases(_prepare.samples(sample), _prepare.whole(samples, "samples"),
                                _prepare.text(design, "design") or _DEFAULTS["sweep_design"],
                                _prepare.whole(_DEFAULTS["seed"] if seed is None else seed, "seed"))
    return list(plan["parameters"]), np.asarray(plan["cases"])


def _base(scenario: ScenarioLike, inputs: Optional[Inputs], start: Any, stop: Any, dt: Any, method: Any,
          every: Any) -> Dict[str, Any]:
    # The inputs and [run] settings as given: the host library reads them
    # with the rules of a scenario file.
    return dict(sources=_prepare.sources(scenario), inputs=inputs, run=(start, stop, dt, method, every))


def sweep(cases: Union[None, pd.DataFrame, Mapping[InputName, Sequence[float]]] = None, *,
          scenario: ScenarioLike = None, inputs: Optional[Inputs] = None,
          start: Optional[float] = None, stop: Optional[float] = None, dt: Optional[float] = None,
          method: Optional[str] = None, every: Optional[int] = None,
          columns: Union[None, str, int, Sequence[int]] = None,
          measures: Union[None, str, Sequence[str]] = None, trajectories: Union[bool, str] = False,
          sample: Optional[Sample] = None, samples: Optional[int] = None, seed: Optional[int] = None,
          design: Optional[str] = None,
          threads: Optional[int] = None, executor: Optional[concurrent.futures.Executor] = None,
          chunksize: Optional[int] = None, library: Library = None) -> Union[pd.DataFrame, "xarray.Dataset"]:
    """Runs many cases of one scenario that differ in some inputs.

    Parameters
    ----------
    cases:
        A DataFrame, or a dict of lists, with a column per input varied
        (named as in ``inputs``: 282, "282[3]", 508) and a row per case.
    sample, samples, seed, design:
        Instead of ``cases``, a Monte Carlo plan (``simrun sweep --sample``):
        ``samples`` draws of the inputs of ``sample``, a dict of input names
        to distributions (see :func:`draws`), by the design "random" (the
        default), "lhs" or "sobol", fixed by the seed (default 1).
    scenario, inputs, start, stop, dt, method:
        The base scenario of every case, as for :func:`run`. A case's value
        for an input replaces the base's value or series of that input.
    every:
        With ``trajectories``, every k-th step (and the last) is kept;
        the summaries always see every step, as ``simrun sweep``'s do.
    columns:
        Blocks to summarise (default: the eleven levels).
    measures:
        Which of "final", "peak" and "peak_time" to return per column
        (default: all three, as ``simrun sweep`` writes them); or measures
        of blocks as ``simrun sweep --measure`` takes them: "KIND:BLOCK",
        "KIND:BLOCK[E]" or "KIND:BLOCK[*]" (the block's total), KIND one of final, peak, peak_time, at=T (the value
        at time T), crossing=X (the first time the value reaches X) and
        integral (trapezoidal over the run), as ``["peak:49", "at=100:33[2]"]``.
    trajectories:
        Return every case's output over time instead of the summaries:
        ``True`` for an xarray Dataset, ``"long"`` for the long table of
        ``simrun sweep --trajectories`` (columns case, time and one per
        column), which needs no xarray.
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
        time of the highest value), or the measures' columns (``V49[0].peak``,
        ``V33[2].at_100``), equal to ``simrun sweep``'s table. With
        ``trajectories=True`` an ``xarray.Dataset`` with a variable per block
        over (case, time, element) and the inputs varied as coordinates over
        case (see :func:`by_block`). A whole input block's column or
        coordinate is its number (282), one element's its text ("282[3]").
        Results come in case order and are the same bytes whatever ran them.

    Raises
    ------
    ScenarioError, OSError
        As for :func:`run`; everything is checked before any case runs, and
        nothing is returned when a case fails. The analyses' messages are
        simrun's and name its options (``--sample``, ``--measure``).
    """
    names, matrix = _plan(cases, sample, samples, seed, design)
    chosen, specs = _measures(measures)
    if trajectories not in (False, True, "long"):
        raise ScenarioError(f"trajectories: {trajectories!r} is neither True, False nor 'long'")
    if trajectories and measures is not None:
        raise ScenarioError("measures: trajectories give every value over time, not measures")
    base = _base(scenario, inputs, start, stop, dt, method, every)
    start_, stop_, dt_, method_, every_ = base.pop("run")
    job = dict(base, start=start_, stop=stop_, dt=dt_, method=method_, every=every_,
               columns=_prepare.columns(columns), measures=specs, parameters=names,
               trajectories=bool(trajectories), threads=_prepare.threads(threads),
               library=_prepare.library_path(library))
    plan = _simrun.sweep(cases=matrix, execute=False, **job)
    _warn(plan["warnings"])

    width = len(plan["columns"])
    if trajectories:
        empty = (0, len(plan["time"]), width)
    else:
        empty = (0, len(plan["measures"]) if specs else 3 * width)
    if executor is None:
        done = _simrun.sweep(cases=matrix, execute=True, **job)
        values = done["values"]
        _warn(_simrun.nonfinite_warning(*done["nonfinite"], total=len(matrix)))
    else:
        values, told = _on_executor(executor, _sweep_chunk, job, matrix, chunksize, empty)
        _warn(told)

    parameters = list(plan["parameters"])
    times = np.asarray(plan["time"])
    if trajectories == "long":
        long: Dict[str, np.ndarray] = {
            "case": np.repeat(np.arange(len(matrix)), len(times)),
            "time": np.tile(times, len(matrix))}
        for i, name in enumerate(plan["columns"]):
            long[name] = values[:, :, i].reshape(-1)
        return pd.DataFrame(long)
    if trajectories:
        try:
            import xarray
        except ImportError as missing:
            raise ImportError("trajectories=True gives an xarray.Dataset and needs xarray (Debian's "
                              "python3-xarray); trajectories='long' gives a DataFrame without it") from missing

        coords = {"case": np.arange(len(matrix)), "time": times}
        coords.update({p: ("case", matrix[:, i]) for i, p in enumerate(parameters)})
        return by_block(xarray.Dataset(
            {name: (("case", "time"), values[:, :, i]) for i, name in enumerate(plan["columns"])},
            coords=coords))

    data: Dict[Any, np.ndarray] = {_prepare.input_key(p): matrix[:, i] for i, p in enumerate(parameters)}
    if specs:
        for i, name in enumerate(plan["measures"]):
            data[name] = values[:, i]
    else:
        for i, name in enumerate(plan["columns"]):
            for m in chosen:
                data[f"{name}.{m}"] = values[:, 3 * i + MEASURES.index(m)]
    return pd.DataFrame(data, index=pd.RangeIndex(len(matrix), name="case"))


def by_block(columns: "xarray.Dataset") -> "xarray.Dataset":
    """A dataset of a variable per column (``V49[0]`` ... ``V49[7]``, as the
    netCDF file of ``simrun sweep --trajectories FILE.nc`` holds them) as one
    variable per block with an ``element`` dimension (``V49``, or the block's
    label), the elements' numbers or names as its coordinate.

    Inputs (a coordinate over ``case`` per varied input) come out under their
    keys: a whole block as its number (282), one element as its text
    ("282[3]"). Each value is the column's own double; a block that lacks an
    element another block has is NaN there, as xarray aligns them. This is
    the layout of ``sweep(..., trajectories=True)``, so
    ``by_block(xarray.open_dataset("t.nc"))`` equals the sweep that wrote it.
    """
    import xarray

    blocks: Dict[str, List[Tuple[Any, str]]] = {}
    for name in columns.data_vars:
        block, element = _prepare.column_parts(str(name))
        blocks.setdefault(block, []).append((element, str(name)))
    variables = {}
    for block, members in blocks.items():
        if len(members) == 1 and members[0][0] is None:
            variables[block] = columns[members[0][1]].reset_coords(drop=True)
            continue
        parts = [columns[name].expand_dims(element=[element]) for element, name in members]
        joined = xarray.concat(parts, dim="element", coords="minimal", compat="override", combine_attrs="drop")
        attrs = {k: v for k, v in columns[members[0][1]].attrs.items() if k not in ("element", "long_name")}
        variables[block] = joined.transpose(*columns[members[0][1]].dims, "element").reset_coords(
            drop=True).assign_attrs(attrs)
    result = xarray.Dataset(coords={d: columns.coords[d] for d in columns.dims if d in columns.coords},
                            attrs=columns.attrs)
    result = result.assign(variables)
    return result.assign_coords({_prepare.input_key(str(name)): columns.coords[name].reset_coords(drop=True)
                                 for name in columns.coords if name not in columns.dims})


#: A plot file that simrun's --plot takes: a path ending in .png, .svg or .pdf.
PlotFile = Union[None, str, "os.PathLike[str]"]


def _plot_file(plot: PlotFile) -> str:
    return "" if plot is None else os.fspath(plot)


def _elements(elements: Any) -> str:
    """Elements as simrun's --elements list; every element for None."""
    return "" if elements is None else _prepare.listed(elements, "elements")


def bands(cases: Union[None, pd.DataFrame, Mapping[InputName, Sequence[float]]] = None, *,
          bands: Union[str, int, Sequence[int]], elements: Union[None, str, Sequence[Union[int, str]]] = None,
          percentiles: Union[str, Sequence[float]] = _DEFAULTS["percentiles"],
          memory: Union[str, int] = _DEFAULTS["memory"],
          sample: Optional[Sample] = None, samples: Optional[int] = None, seed: Optional[int] = None,
          design: Optional[str] = None, scenario: ScenarioLike = None, inputs: Optional[Inputs] = None,
          start: Optional[float] = None, stop: Optional[float] = None, dt: Optional[float] = None,
          method: Optional[str] = None, every: Optional[int] = None, threads: Optional[int] = None,
          executor: Optional[concurrent.futures.Executor] = None, chunksize: Optional[int] = None,
          plot: PlotFile = None, library: Library = None, posterior: Optional[Posterior] = None) -> pd.DataFrame:
    """Percentiles over the cases of a sweep at every output time (``simrun sweep --bands``).

    The cases are ``cases``, a Monte Carlo plan (``sample``, ``samples``,
    ``seed``, ``design``, as for :func:`sweep`) or the draws of a
    ``posterior`` (:func:`calibrate` with ``method="mcmc"``): the predictive
    bands, each draw run forward on the calibration's scenario (unless
    ``scenario`` or ``inputs`` are given; ``stop`` and the other [run]
    settings apply over it). ``bands`` names the blocks
    (49, [49, 33] or "49,33"), ``elements`` some of their elements (as
    [0, 7]; default all eight), ``percentiles`` from 0 to 100, increasing.
    Every case's values of the band columns are held until the percentiles
    are taken: cases x output times x columns doubles, refused before
    anything runs when that exceeds ``memory`` ("4GiB", "512MiB"); ``every``
    keeps every k-th step (and the last). ``plot`` writes simrun's band plot
    (.png, .svg or .pdf): each element's median as a line, the other percentiles
    as shaded bands around it, a panel per block. ``executor`` and
    ``chunksize`` run the cases in chunks as for :func:`sweep`; the chunks'
    band values come back here, where the percentiles are taken.

    Returns a DataFrame indexed by ``time`` with a column per element and
    percentile named as simrun's bands CSV names them (``V49[0].p5``,
    ``V49[0].p50``, ...): the same doubles, on any number of threads. NaNs
    are left out of a percentile (NaN where every case is NaN).
    """
    base = _base(scenario, inputs, start, stop, dt, method, every)
    if posterior is not None:
        if cases is not None or sample is not None:
            raise ScenarioError("give the cases, sample=... or posterior=..., one of them")
        if not isinstance(posterior, Posterior):
            raise ScenarioError(f"posterior: {type(posterior).__name__} is not a Posterior (calibrate(method='mcmc'))")
        for name in posterior.names:
            if "@" in name:
                raise ScenarioError(f"posterior: {name} is a policy from a time, which cases cannot set; "
                                    "bands run posteriors of inputs")
        cases = posterior.draws
        if scenario is None and inputs is None:
            given = base["run"]
            base = dict(posterior._base, run=tuple(g if g is not None else p
                                                   for g, p in zip(given, posterior._base["run"])))
    names, matrix = _plan(cases, sample, samples, seed, design)
    job = dict(bands=_prepare.columns(bands), elements=_elements(elements),
               percentiles=_prepare.listed(percentiles, "percentiles"), memory=_prepare.listed(memory, "memory"),
               parameters=names, threads=_prepare.threads(threads), library=_prepare.library_path(library),
               **base)
    if executor is None:
        result = _simrun.bands(stage="all", cases=matrix, values=None, plot=_plot_file(plot), **job)
        _warn(result["warnings"])
    else:
        _warn(_simrun.bands(stage="check", cases=matrix, values=None, plot=_plot_file(plot), **job)["warnings"])
        values, told = _on_executor(executor, _band_chunk, job, matrix, chunksize, (0, 0))
        result = _simrun.bands(stage="bands", cases=matrix, values=values, plot=_plot_file(plot), **job)
        result["warnings_after"] = told
    _warn(result["warnings_after"])
    return pd.DataFrame(result["values"], index=pd.Index(result["time"], name="time"),
                        columns=list(result["names"]), copy=False)


#: The columns of a comparison, as simrun compare's CSV heads them.
COMPARISON = ("max_abs_diff", "time_of_max_abs_diff", "max_rel_diff", "final", "peak", "peak_time")


def _compared(scenarios: Any) -> List[Tuple[str, List[Tuple[str, str, str]]]]:
    """(name, overlays) of each compared scenario, the baseline first."""
    if isinstance(scenarios, Mapping):
        items = [(str(k), v) for k, v in scenarios.items()]
    elif isinstance(scenarios, (str, os.PathLike)):
        raise TypeError("scenarios: give a list of scenarios (the baseline first) or a dict of names to them")
    else:
        items = [(None, v) for v in scenarios]
    out = []
    for number, (name, item) in enumerate(items, 1):
        if name is None:
            name = os.fspath(item) if isinstance(item, (str, os.PathLike)) and not (
                isinstance(item, str) and _prepare._is_toml_text(item)) else f"scenario {number}"
        overlays = [(kind, a, name if kind == "text" else b) for kind, a, b in _prepare.sources(item)]
        out.append((name, overlays))
    return out


def compare(scenarios: Union[Sequence[ScenarioLike], Mapping[str, ScenarioLike]], *,
            scenario: ScenarioLike = None, inputs: Optional[Inputs] = None,
            start: Optional[float] = None, stop: Optional[float] = None, dt: Optional[float] = None,
            method: Optional[str] = None, columns: Union[None, str, int, Sequence[int]] = None,
            elements: Union[None, str, Sequence[Union[int, str]]] = None, threads: Optional[int] = None,
            plot: PlotFile = None, library: Library = None) -> pd.DataFrame:
    """Runs several scenarios on the same settings and compares each with the first (``simrun compare``).

    ``scenarios`` is a list (the baseline first) of scenario files, TOML
    texts or lists of them, or a dict of names to them. ``scenario``,
    ``inputs`` and the ``[run]`` settings apply to every one: ``scenario``
    under each, the others over it, as simrun compare's --scenario, --set,
    --start, --stop, --dt and --method. ``columns`` chooses blocks (default
    levels 81, 33, 49, 25 and 65), ``elements`` some of their elements.
    ``plot`` writes simrun compare's plot (.png, .svg or .pdf): a panel per block,
    the scenarios overlaid, each labelled by its title.

    Returns the rows of simrun compare's CSV: a row per scenario and column,
    with columns ``scenario`` (its file, its key in the dict, or "scenario
    N"), ``column``, ``max_abs_diff``, ``time_of_max_abs_diff`` (the first
    time of it), ``max_rel_diff``, ``final``, ``peak`` and ``peak_time``,
    the same doubles. Identical scenarios differ by exactly 0.
    """
    base = _base(scenario, inputs, start, stop, dt, method, None)
    result = _simrun.compare(scenarios=_compared(scenarios), columns=_prepare.columns(columns),
                             elements=_elements(elements), plot=_plot_file(plot),
                             threads=_prepare.threads(threads), library=_prepare.library_path(library), **base)
    _warn(result["warnings"])
    _warn(result["warnings_after"])
    names, cols = list(result["scenarios"]), list(result["columns"])
    frame = pd.DataFrame(result["values"], columns=list(COMPARISON))
    frame.insert(0, "column", cols * len(names))
    frame.insert(0, "scenario", [n for n in names for _ in cols])
    return frame


def sensitivity(sample: Sample, samples: int, measures: Union[str, Sequence[str]], *,
                seed: int = _DEFAULTS["seed"], design: Optional[str] = None,
                bootstrap: int = _DEFAULTS["bootstrap"], level: float = _DEFAULTS["level"],
                scenario: ScenarioLike = None, inputs: Optional[Inputs] = None,
                start: Optional[float] = None, stop: Optional[float] = None, dt: Optional[float] = None,
                method: Optional[str] = None, threads: Optional[int] = None,
                executor: Optional[concurrent.futures.Executor] = None, chunksize: Optional[int] = None,
                plot: PlotFile = None, library: Library = None) -> pd.DataFrame:
    """First-order and total Sobol indices of sampled inputs (``simrun sensitivity``).

    ``sample`` maps each input to its distribution (as for :func:`draws`),
    ``samples`` is N, the base samples of the Saltelli design (N x (k + 2)
    runs for k inputs), ``measures`` what to explain, as simrun's --measure
    ("peak:49[7]", "final:65", "integral:25[0]"). ``design`` is "sobol" where
    this build has it (``lhs`` otherwise), or "lhs" or "random"; ``bootstrap``
    resamples (0: none) give intervals at ``level``.

    Returns simrun sensitivity's CSV as a DataFrame: a row per measure and
    input, each measure's inputs ranked by total index (the largest first),
    with columns ``measure``, ``input``, ``rank``, ``first``, ``first_low``,
    ``first_high``, ``total``, ``total_low`` and ``total_high``: the same
    doubles on any number of threads. ``frame.attrs["table"]`` is the table
    that simrun sensitivity prints, ``frame.attrs["cases"]`` the runs made.
    ``plot`` writes simrun's bar chart of the indices (.png, .svg or .pdf).
    ``executor`` and ``chunksize`` run the design's cases in chunks as for
    :func:`sweep`; the indices are estimated here from what comes back.
    """
    texts = _prepare.measure_texts(measures)
    study = dict(samples=_prepare.samples(sample), count=_prepare.whole(samples, "samples"),
                 design=_prepare.text(design, "design"), seed=_prepare.whole(seed, "seed"), measures=texts,
                 resamples=_prepare.whole(bootstrap, "bootstrap", 0, 100_000), level=_prepare.number(level, "level"),
                 threads=_prepare.threads(threads), plot=_plot_file(plot), library=_prepare.library_path(library),
                 **_base(scenario, inputs, start, stop, dt, method, None))
    if executor is None:
        result = _simrun.sensitivity(stage="all", values=None, **study)
        _warn(result["warnings"])
    else:
        plan = _simrun.sensitivity(stage="check", values=None, **study)
        _warn(plan["warnings"])
        start_, stop_, dt_, method_, every_ = study["run"]
        job = dict(sources=study["sources"], inputs=study["inputs"], start=start_, stop=stop_, dt=dt_,
                   method=method_, every=every_, columns=None, measures=texts, parameters=list(plan["parameters"]),
                   trajectories=False, threads=study["threads"], library=study["library"])
        values, told = _on_executor(executor, _sweep_chunk, job, np.asarray(plan["cases"]), chunksize,
                                    (0, len(texts)))
        result = _simrun.sensitivity(stage="indices", values=values, **study)
        result["warnings_after"] = told
    _warn(result["warnings_after"])
    frame = pd.DataFrame(result["values"], columns=["first", "first_low", "first_high", "total", "total_low",
                                                     "total_high"])
    frame.insert(0, "rank", np.asarray(result["rank"], dtype=np.int64))
    frame.insert(0, "input", list(result["input"]))
    frame.insert(0, "measure", list(result["measure"]))
    frame.attrs["table"] = result["text"]
    frame.attrs["cases"] = result["cases"]
    return frame


def info(library: Library = None) -> Dict[str, Any]:
    """The library's path, description and interface version, and the slot map.

    Returns a dict: ``library`` (absolute path), ``description``, ``version``,
    ``var_slots``, ``rate_slots``, ``elements``, and ``slots``: every stretch of
    the variable store in order, each ``{"first", "width", "role", "use"}``
    with role one of clock, level, auxiliary, input, initial_time, untouched,
    and use what the model does with the block; an input also has its
    ``"kind"`` (factor, divisor, time_constant, pulse_time, switch,
    alternative).
    """
    return _simrun.info(_prepare.library_path(library))


def describe(scenario: ScenarioLike = None, library: Library = None) -> Dict[str, Any]:
    """The model's facts as data, the document that ``simrun info --json`` prints.

    Keys: ``library``, ``stores``, ``blocks`` (every stretch of the variable
    store with its role, use, an input's kind and the infinity it takes,
    label, the equations that write it and those that read it), ``passes`` (each entry point's equations in the order it
    writes them, with what each reads), ``flows`` (between levels) and
    ``scenario`` (its run, inputs and lookup tables). ``scenario`` is a path,
    TOML text or a list of them, as for :func:`run`; its labels and inputs
    are described.
    """
    return json.loads(_simrun.describe_json(_prepare.sources(scenario), _prepare.library_path(library)))


def diagram(scenario: ScenarioLike = None, *, file: Union[None, str, "os.PathLike[str]"] = None) -> Optional[str]:
    """The model's stock-and-flow diagram, as ``simrun diagram`` draws it.

    Levels as boxes, the flows between them, auxiliaries as circles and
    inputs as labels, named from the scenario's ``[labels]`` (a path, TOML
    text or a list of them, as for :func:`run`). With ``file`` (.svg, .png or
    .dot) the diagram is written there, the file replaced only when whole, and
    None returned; without, the SVG text is returned (a notebook shows it with
    ``IPython.display.SVG``).
    """
    path = "" if file is None else os.fspath(file)
    text = _simrun.diagram(_prepare.sources(scenario), path)
    return None if file is not None else text


def default_scenario() -> str:
    """The built-in default scenario as TOML text (what a scenario file overlays)."""
    return _simrun.default_scenario_text()


def __dir__() -> List[str]:
    """The package's API, without the modules and names it uses itself."""
    return sorted([*__all__, "__version__", "MEASURES"])
