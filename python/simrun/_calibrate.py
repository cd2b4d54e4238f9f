"""simrun.calibrate: inputs fitted to observed data as ``simrun calibrate`` fits them, or their posterior."""

from __future__ import annotations

import math
import os
from typing import TYPE_CHECKING, Any, Dict, Mapping, Optional, Sequence, Tuple, Union

from . import _prepare, _simrun
from ._lazy import LazyModule
from ._optimize import _DEFAULTS, Decisions, _bounded, _search
from ._prepare import InputName, Inputs, ScenarioError, ScenarioLike

if TYPE_CHECKING:
    import numpy as np
    import pandas as pd
else:
    np = LazyModule("numpy")  # imported by the first call that needs them
    pd = LazyModule("pandas")

#: Observations: a CSV file as simrun calibrate reads it (a ``time`` column,
#: then columns named as simrun's CSV names them, ``V49[0]`` or ``V49[*]``),
#: or a DataFrame indexed by time with such columns (NaN: not observed).
Data = Union[str, "os.PathLike[str]", "pd.DataFrame"]


def _cell(value: Any, where: str) -> str:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ScenarioError(f"{where}: {value!r} is not a number")
    v = float(value)
    if math.isnan(v):
        return ""
    return repr(v)


def _named_text(value: Any, what: str) -> Tuple[str, str, str]:
    """A data or weights file as ("file", path, ""), a DataFrame as ("text", its CSV, `what`)."""
    if isinstance(value, (str, os.PathLike)):
        return ("file", os.fspath(value), "")
    if isinstance(value, pd.Series):
        value = value.to_frame()
    if not isinstance(value, pd.DataFrame):
        raise ScenarioError(f"{what}: give a CSV file's path or a DataFrame indexed by time, not {type(value).__name__}")
    names = [str(c) for c in value.columns]
    for name in names:
        if "," in name or "\n" in name or '"' in name:
            raise ScenarioError(f"{what}: the column name {name!r} cannot stand in a CSV header")
    lines = [",".join(["time"] + names)]
    times = value.index.to_numpy()
    cells = value.to_numpy()
    for i, t in enumerate(times):
        row = [_cell(t, f"{what} row {i + 1}, time")]
        if row[0] == "":
            raise ScenarioError(f"{what} row {i + 1}: the time is NaN")
        row += [_cell(cells[i, c], f"{what} row {i + 1}, {names[c]}") for c in range(len(names))]
        lines.append(",".join(row))
    return ("text", "\n".join(lines) + "\n", what)


class Calibration:
    """The fit that ``simrun calibrate`` makes of the same options.

    ``fitted`` (DataFrame by input name: value, low, high, std_error,
    ci95_low, ci95_high, identified ("yes", "no", "not separately"), bound
    ("lower", "upper" or "" where the value ends on none) and note (the
    cautions, "; " between them)), ``correlation`` (DataFrame of the fitted
    inputs' correlations), ``objective``, ``objective_kind``,
    ``observations``, ``intervals`` ("curvature" or "profile"), ``runs``
    (total, screening, searches, polish, uncertainty), ``stop_reason``, and
    as texts with the bytes that simrun calibrate writes: ``summary`` (what
    it prints), ``report`` (--report) and ``scenario`` (--output, the fitted
    scenario: :func:`simrun.run` takes it as it is).
    """

    def __init__(self, result: Dict[str, Any]):
        names = list(result["names"])
        index = pd.Index(names, name="input")
        self.fitted = pd.DataFrame({key: list(result[key]) for key in
                                    ("values", "low", "high", "std_error", "ci95_low", "ci95_high", "identified",
                                     "bound", "note")}, index=index).rename(columns={"values": "value"})
        self.correlation = pd.DataFrame(np.asarray(result["correlation"], dtype=np.float64).reshape(len(names),
                                                                                                   len(names)),
                                        index=index, columns=pd.Index(names, name="with"))
        self.objective: float = result["objective"]
        self.objective_kind: str = result["objective_kind"]
        self.observations: int = result["observations"]
        self.intervals: str = result["intervals"]
        total, screening, searches, polish, uncertainty = result["runs"]
        self.runs = {"total": total, "screening": screening, "searches": searches, "polish": polish,
                     "uncertainty": uncertainty}
        self.stop_reason: str = result["stop_reason"]
        self.summary: str = result["summary"]
        self.report: str = result["report"]
        self.scenario: str = result["scenario"]

    @property
    def values(self) -> Dict[str, float]:
        """The fitted values as {input: value}."""
        return dict(zip(self.fitted.index, self.fitted["value"]))

    def __repr__(self) -> str:
        return self.summary


def calibrate(data: Data, fit: Decisions, *, objective: str = _DEFAULTS["calibrate"]["objective"],
              weights: Optional[Data] = None, intervals: str = _DEFAULTS["calibrate"]["intervals"], method: str = "fit",
              samples: Optional[int] = None, walkers: Optional[int] = None, burn: Optional[int] = None,
              priors: Optional[Mapping[InputName, str]] = None, error: Optional[float] = None,
              seed: int = _DEFAULTS["seed"], starts: int = _DEFAULTS["calibrate"]["starts"],
              tolerance: Optional[float] = _DEFAULTS["calibrate"]["tolerance"],
              max_runs: int = _DEFAULTS["calibrate"]["max_runs"],
              scenario: ScenarioLike = None, inputs: Optional[Inputs] = None,
              start: Optional[float] = None, stop: Optional[float] = None, dt: Optional[float] = None,
              integrator: Optional[str] = None, threads: Optional[int] = None,
              plot: Union[None, str, "os.PathLike[str]"] = None,
              library: Union[None, str, "os.PathLike[str]"] = None) -> Any:
    """Inputs fitted to observed data (``simrun calibrate``), or their posterior.

    ``data``: a CSV file as simrun calibrate reads it, or a DataFrame indexed
    by time whose columns are named as simrun's CSV names them (``V49[0]``,
    ``V49[*]`` for a block's total; NaN where nothing was observed). ``fit``:
    simrun's --fit texts ("282=0.1:0.9", "282[3]=0.1:0.9:0.4",
    "282@60=0.05:0.5") or {input: (low, high)} / {input: (low, high, start)}.
    ``objective`` (sse, weighted or poisson), ``weights`` (for weighted: a
    file or a DataFrame of the data's shape; without, 1/variance of each
    column), ``intervals`` (curvature or profile), ``seed``, ``starts``,
    ``tolerance`` and ``max_runs`` are the command's options, with its defaults;
    ``start``, ``stop``, ``dt`` and ``integrator`` (euler or rk4) override
    the scenario's [run]. The result is the same bits as the command's on any
    number of ``threads``; ``plot`` writes the command's --plot.

    ``method="mcmc"`` draws from the posterior of the fitted inputs instead
    (see :class:`simrun.Posterior`): ``samples`` draws per walker after
    ``burn`` more (default: as many as ``samples``) of ``walkers`` walkers
    (default: 4 per input, at least 8), with ``priors`` ({input:
    distribution}, as the sweeps' "normal(1.5,0.2)"; uniform within the
    bounds where none is given, and always cut at the bounds) and the
    objective's likelihood: normal with the spread ``error`` (sse; for
    weighted, the error of weight 1) or, without it, a spread unknown and
    integrated out; Poisson for poisson.

    Raises ScenarioError for bad options or data, with simrun's message.
    """
    from . import _base, _plot_file  # the package's own, once it is loaded

    if method not in ("fit", "mcmc"):
        hint = (f"; give the integration method as integrator={method!r}" if method in ("euler", "rk4") else "")
        raise ScenarioError(f"method: {method!r} is not a calibration method (fit or mcmc){hint}")
    if method == "fit":
        for name, value in (("samples", samples), ("walkers", walkers), ("burn", burn), ("priors", priors),
                            ("error", error)):
            if value is not None:
                raise ScenarioError(f"{name} goes with method='mcmc'")
    for name, value in (("objective", objective), ("intervals", intervals)):
        _prepare.text(value, name)
    fits = _bounded(fit, "fit")
    data_text = _named_text(data, "data")
    weights_text = _named_text(weights, "weights") if weights is not None else None
    options = dict(
        data=data_text, weights=weights_text, fit=fits, objective=objective, intervals=intervals,
        seed=_prepare.whole(seed, "seed"), **_search("calibrate", starts, tolerance, max_runs),
        threads=_prepare.threads(threads),
        library=_prepare.library_path(library), **_base(scenario, inputs, start, stop, dt, integrator, None))
    if method == "fit":
        return Calibration(_simrun.calibrate(plot=_plot_file(plot), **options))
    if plot is not None:
        raise ScenarioError("plot goes with method='fit' (the posterior's bands draw with simrun.bands)")
    from ._posterior import posterior  # emcee is needed only here

    return posterior(options, samples=samples, walkers=walkers, burn=burn, priors=priors, error=error)
