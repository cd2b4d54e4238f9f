"""simrun.optimize: the decision that ``simrun optimize`` finds, as Python values."""

from __future__ import annotations

import numbers
import os
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Optional, Sequence, Union

from . import _prepare, _simrun
from ._lazy import LazyModule
from ._prepare import InputName, Inputs, ScenarioError, ScenarioLike

if TYPE_CHECKING:
    import numpy as np
    import pandas as pd
else:
    np = LazyModule("numpy")  # imported by the first call that needs them
    pd = LazyModule("pandas")

#: Decisions: simrun's --decide texts ("282=0.2:0.6", "282@T=40:120"), or
#: {input: (low, high)} / {input: (low, high, start)}.
Decisions = Union[str, Sequence[str], Mapping[Any, Sequence[float]]]


def _bounded(values: Any, what: str) -> List[str]:
    """Decisions as simrun's SLOT=LOW:HIGH[:START] texts, in order."""
    if values is None:
        return []
    if isinstance(values, str):
        return [values]
    if isinstance(values, Mapping):
        out = []
        for key, bounds in values.items():
            name = key if isinstance(key, str) else _prepare.input_name(key)
            if isinstance(bounds, str) or not isinstance(bounds, Sequence) or len(bounds) not in (2, 3):
                raise ScenarioError(f"{what} {name}: give (low, high) or (low, high, start), not {bounds!r}")
            numbers_ = [repr(_prepare.number(b, f"{what} {name}")) for b in bounds]
            out.append(f"{name}={':'.join(numbers_)}")
        return out
    texts = list(values)
    for t in texts:
        if not isinstance(t, str):
            raise ScenarioError(f"{what}: {t!r} is not a decision (as '282=0.2:0.6')")
    return texts


_DEFAULTS = _simrun.defaults  # the studies' defaults, named once in the host library


def _float_of(value: Any, what: str, default: float) -> float:
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ScenarioError(f"{what}: {value!r} is not a number")
    return float(value)


def _search(command: str, starts: Any, tolerance: Any, max_runs: Any) -> Dict[str, Any]:
    """The bounded search's options of ``simrun <command>`` (starts,
    tolerance, max_runs), checked as the command checks them; a tolerance of
    None is the command's default."""
    search = _DEFAULTS[command]
    return dict(starts=_prepare.whole(starts, "starts", 1, _DEFAULTS["most_starts"]),
                tolerance=_float_of(tolerance, "tolerance", search["tolerance"]),
                max_runs=_prepare.whole(max_runs, "max_runs", search["fewest_runs"], _DEFAULTS["most_runs"]))


class Optimum:
    """The decision found, what it gives, and how the search went.

    ``decision`` (DataFrame by variable name: value, low, high, bound: "at
    low", "at high" or "inside"), ``objective``, ``constraints`` (DataFrame
    by constraint text: value, bound, slack, met), ``runs`` (total, screening,
    global, polish), ``stop_reason``, ``history`` (DataFrame of every decision
    tried: objective, feasible, best so far), ``draws`` (the samples' draws,
    for :func:`simrun.sweep` to run again; None without samples), and as
    texts with the bytes that simrun optimize writes: ``summary`` (what it
    prints), ``report`` (--report), ``history_csv`` (--history) and
    ``scenario`` (--output, the decided scenario: :func:`simrun.run` takes it
    as it is).
    """

    def __init__(self, result: Dict[str, Any]):
        self.decision = pd.DataFrame({"value": result["values"], "low": result["low"], "high": result["high"],
                                      "bound": result["bound"]},
                                     index=pd.Index(result["names"], name="variable"))
        self.objective: float = result["objective"]
        self.sense: str = result["sense"]
        slacks = list(result["slacks"])
        self.constraints = pd.DataFrame({"value": result["constraint_values"], "bound": result["constraint_bounds"],
                                         "slack": slacks, "met": np.asarray(result["met"], dtype=bool)},
                                        index=pd.Index(result["constraints"], name="constraint"))
        total, screening, global_, polish = result["runs"]
        self.runs = {"total": total, "screening": screening, "global": global_, "polish": polish}
        self.stop_reason: str = result["stop_reason"]
        self.history = pd.DataFrame({"objective": np.asarray(result["history"]),
                                     "feasible": np.asarray(result["feasible"], dtype=bool),
                                     "best": np.asarray(result["best"])},
                                    index=pd.RangeIndex(1, len(result["feasible"]) + 1, name="decision"))
        names = list(result["draw_inputs"])
        self.draws: Optional[pd.DataFrame] = (pd.DataFrame(np.asarray(result["draws"]), columns=names)
                                              if names else None)
        self.summary: str = result["summary"]
        self.report: str = result["report"]
        self.history_csv: str = result["history_csv"]
        self.scenario: str = result["scenario"]

    @property
    def values(self) -> Dict[str, float]:
        """The decision as {variable: value}."""
        return dict(zip(self.decision.index, self.decision["value"]))

    def __repr__(self) -> str:
        return self.summary


def optimize(decide: Decisions, *, minimize: Optional[str] = None, maximize: Optional[str] = None,
             subject_to: Union[None, str, Sequence[str]] = None,
             decide_value: Optional[Decisions] = None,
             sample: Optional[Mapping[InputName, str]] = None, samples: Optional[int] = None,
             over: Optional[str] = None, seed: int = _DEFAULTS["seed"], design: str = _DEFAULTS["sweep_design"],
             starts: int = _DEFAULTS["optimize"]["starts"],
             tolerance: Optional[float] = _DEFAULTS["optimize"]["tolerance"],
             max_runs: int = _DEFAULTS["optimize"]["max_runs"],
             scenario: ScenarioLike = None, inputs: Optional[Inputs] = None,
             start: Optional[float] = None, stop: Optional[float] = None, dt: Optional[float] = None,
             method: Optional[str] = None, threads: Optional[int] = None,
             columns: Any = None, plot: Union[None, str, "os.PathLike[str]"] = None,
             compare_plot: Union[None, str, "os.PathLike[str]"] = None,
             library: Union[None, str, "os.PathLike[str]"] = None) -> Optimum:
    """The best decision within bounds and constraints (``simrun optimize``).

    ``decide`` gives the decision variables as simrun's --decide texts
    ("282=0.2:0.6", "282[3]=0.1:0.9:0.4", "282@60=0.1:0.6", "282@T=40:120")
    or as {input: (low, high)} and {input: (low, high, start)} ({"282@T":
    (40, 120)}); ``decide_value`` the value each "@T" policy steps to, in
    the same forms. ``minimize`` or ``maximize``: a measure or a weighted sum
    of them ("peak:49[*] + 1000*final:65[2]"); ``subject_to`` constraints
    ("final:25[*] >= 5e5"). With ``sample`` ({input: distribution}) and
    ``samples`` N, every decision runs on the same N draws and ``over`` (mean,
    p90, cvar90 or worst) takes the statistic of the bad side. ``seed``,
    ``design``, ``starts``, ``tolerance`` and ``max_runs`` are simrun's, and
    so are their defaults; the result is the same bits as the command's on
    any number of ``threads``. ``plot`` writes the search's plot,
    ``compare_plot`` the optimum against the baseline (of ``columns``, or the
    measured blocks).

    Raises ScenarioError for bad options, and when no decision tried meets
    every constraint.
    """
    from . import _base, _plot_file  # the package's own, once it is loaded

    constraints = [subject_to] if isinstance(subject_to, str) else list(subject_to or [])
    for c in constraints:
        if not isinstance(c, str):
            raise ScenarioError(f"subject_to: {c!r} is not a constraint (as 'final:25[*] >= 5e5')")
    for name, value in (("minimize", minimize), ("maximize", maximize), ("over", over), ("design", design)):
        _prepare.text(value, name)
    result = _simrun.optimize(
        decide=_bounded(decide, "decide"), decide_value=_bounded(decide_value, "decide_value"),
        minimize=minimize or "", maximize=maximize or "", subject_to=constraints,
        samples=_prepare.samples(sample) if sample is not None else [],
        count=_prepare.whole(samples, "samples") if samples is not None else 0,
        design=design, seed=_prepare.whole(seed, "seed"), over=over or "",
        **_search("optimize", starts, tolerance, max_runs), threads=_prepare.threads(threads),
        columns=_prepare.columns(columns), plot=_plot_file(plot), compare_plot=_plot_file(compare_plot),
        library=_prepare.library_path(library), **_base(scenario, inputs, start, stop, dt, method, None))
    return Optimum(result)
