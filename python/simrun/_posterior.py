"""The posterior of calibrated inputs, drawn by emcee's ensemble sampler over the host library's runs."""

from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Optional

from . import _prepare, _simrun
from ._calibrate import Calibration
from ._lazy import LazyModule
from ._prepare import InputName, ScenarioError

if TYPE_CHECKING:
    import numpy as np
    import pandas as pd
    import xarray
else:
    np = LazyModule("numpy")  # imported by the first call that needs them
    pd = LazyModule("pandas")

#: A chain shorter than this many autocorrelation times gives rough
#: estimates of them, of the effective sample size and of the intervals.
LONG_ENOUGH = 50


def _prior_texts(priors: Optional[Mapping[InputName, str]]) -> List[str]:
    if priors is None:
        return []
    if not isinstance(priors, Mapping):
        raise ScenarioError(f"priors: give {{input: distribution}}, as {{97: 'normal(1.5,0.2)'}}, not {priors!r}")
    out = []
    for key, dist in priors.items():
        name = key if isinstance(key, str) else _prepare.input_name(key)
        if not isinstance(dist, str):
            raise ScenarioError(f"priors {name}: {dist!r} is not a distribution (as 'normal(1.5,0.2)')")
        out.append(f"{name}={dist}")
    return out


class Posterior:
    """Draws from the posterior of calibrated inputs given the data.

    ``chain`` (xarray Dataset over ``draw`` x ``walker``: a variable per
    fitted input and ``log_posterior``, the burn-in left out),
    ``acceptance`` (Series by walker: the share of its proposals taken),
    ``autocorrelation`` (Series by input: the integrated autocorrelation
    time, in draws), ``ess`` (Series by input: the effective sample size,
    draws x walkers / autocorrelation time), ``summary`` (DataFrame by input:
    mean, sd, the 95% credible interval ci95_low and ci95_high (the 2.5th
    and 97.5th percentiles), the prior), ``draws`` (every draw as a row, the
    cases that :func:`simrun.bands` runs forward), ``fit`` (the
    :class:`simrun.Calibration` the walkers started around) and
    ``short_chain`` (True when the chain is shorter than 50 autocorrelation
    times, which a warning says too).
    """

    def __init__(self, chain: np.ndarray, log_posterior: np.ndarray, acceptance: np.ndarray, names: List[str],
                 priors: List[str], fit: Calibration, base: Dict[str, Any], burn: int):
        import emcee
        import xarray

        draws, walkers, k = chain.shape
        self.names = names
        self.fit = fit
        self.burn = burn
        self._base = base
        coords = {"draw": np.arange(burn, burn + draws), "walker": np.arange(walkers)}
        variables = {name: (("draw", "walker"), chain[:, :, j]) for j, name in enumerate(names)}
        variables["log_posterior"] = (("draw", "walker"), log_posterior)
        self.chain: "xarray.Dataset" = xarray.Dataset(variables, coords=coords)
        self.acceptance = pd.Series(acceptance, index=pd.Index(np.arange(walkers), name="walker"), name="acceptance")
        # tol=0: the length is judged here, with simrun's words.
        tau = emcee.autocorr.integrated_time(chain, tol=0, quiet=True)
        index = pd.Index(names, name="input")
        self.autocorrelation = pd.Series(tau, index=index, name="autocorrelation")
        self.ess = pd.Series(draws * walkers / tau, index=index, name="ess")
        flat = chain.reshape(draws * walkers, k)
        low, high = np.percentile(flat, [2.5, 97.5], axis=0)
        self.summary = pd.DataFrame({"mean": flat.mean(axis=0), "sd": flat.std(axis=0, ddof=1), "ci95_low": low,
                                     "ci95_high": high, "prior": [p or "uniform within the bounds" for p in priors]},
                                    index=index)
        self.draws = pd.DataFrame(flat, columns=names)
        longest = float(np.max(tau)) if len(tau) else 0.0
        self.short_chain = bool(not np.all(np.isfinite(tau)) or draws < LONG_ENOUGH * longest)
        if self.short_chain:
            worst = names[int(np.nanargmax(np.where(np.isfinite(tau), tau, np.inf)))]
            warnings.warn(f"the chain of {draws} draws per walker is shorter than {LONG_ENOUGH} autocorrelation "
                          f"times of {worst} ({LONG_ENOUGH} x {self.autocorrelation[worst]:.3g}): its "
                          f"autocorrelation times, effective sample sizes and intervals are rough; draw more samples",
                          _simrun_warning(), stacklevel=4)

    def write_draws(self, path: "os.PathLike[str] | str") -> None:
        """Writes the draws as a cases file (a header of the inputs, a row per draw) that
        ``simrun sweep --cases`` runs: the same doubles, bit for bit."""
        lines = [",".join(self.names)] + [",".join(repr(float(v)) for v in row) for row in self.draws.to_numpy()]
        text = "\n".join(lines) + "\n"
        tmp = f"{os.fspath(path)}.partial-{os.getpid()}"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, path)

    def __repr__(self) -> str:
        draws, walkers = self.chain.sizes["draw"], self.chain.sizes["walker"]
        return (f"Posterior of {', '.join(self.names)}: {draws} draws x {walkers} walkers after {self.burn}, "
                f"acceptance {self.acceptance.mean():.2f}\n{self.summary.to_string()}")


def _simrun_warning() -> type:
    from . import SimrunWarning

    return SimrunWarning


def posterior(options: Dict[str, Any], *, samples: Optional[int], walkers: Optional[int], burn: Optional[int],
              priors: Optional[Mapping[InputName, str]], error: Optional[float]) -> Posterior:
    """Runs the fit, then emcee's sampler from around it (see :func:`simrun.calibrate`)."""
    try:
        import emcee
    except ImportError as e:  # pragma: no cover - the package lists it
        raise ImportError("calibrate(method='mcmc') needs emcee (Debian: python3-emcee)") from e

    if samples is None:
        raise ScenarioError("method='mcmc' needs samples=N, the draws per walker")
    samples = _prepare.whole(samples, "samples", 1, 10_000_000)
    burn = samples if burn is None else _prepare.whole(burn, "burn", 0, 10_000_000)
    if error is not None:
        error = _prepare.number(error, "error")
    model = _simrun.CalibrationPosterior(
        sources=options["sources"], inputs=options["inputs"], run=options["run"], data=options["data"],
        weights=options["weights"], fit=options["fit"], objective=options["objective"],
        priors=_prior_texts(priors), error=error, threads=options["threads"], library=options["library"])
    names = list(model.names)
    k = len(names)
    walkers = max(8, 4 * k) if walkers is None else _prepare.whole(walkers, "walkers", 1, 100_000)
    if walkers < 2 * k or walkers % 2:
        raise ScenarioError(f"walkers: {walkers} walkers for {k} fitted inputs; give an even number, "
                            f"at least {max(2 * k, 2)}")
    fit = Calibration(_simrun.calibrate(plot="", **options))

    # The walkers start around the fit, a standard error away; an input the
    # data do not determine starts from its prior.
    rng = np.random.RandomState(options["seed"])
    low, high = np.asarray(model.low), np.asarray(model.high)
    from_prior = np.asarray(model.prior_draws(walkers, options["seed"]))
    start = from_prior.copy()
    for j in range(k):
        row = fit.fitted.iloc[j]
        if row["identified"] != "no" and np.isfinite(row["std_error"]):
            spread = min(row["std_error"], (high[j] - low[j]) / 4)
            start[:, j] = np.clip(row["value"] + spread * rng.standard_normal(walkers), low[j], high[j])

    sampler = emcee.EnsembleSampler(walkers, k, lambda points: np.asarray(model(points)), vectorize=True)
    sampler.random_state = np.random.RandomState(options["seed"] + 1).get_state()
    sampler.run_mcmc(start, burn + samples, progress=False)
    chain = sampler.get_chain(discard=burn)
    log_posterior = sampler.get_log_prob(discard=burn)
    return Posterior(chain, log_posterior, np.asarray(sampler.acceptance_fraction), names, list(model.priors), fit,
                     {key: options[key] for key in ("sources", "inputs", "run")}, burn)
