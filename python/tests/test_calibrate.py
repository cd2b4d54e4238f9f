"""simrun.calibrate against simrun calibrate: the same fit, summary, report and
fitted scenario bit for bit, from a file or a DataFrame; bad options refused
with simrun's messages; and the posterior (method="mcmc"): fixed by its seed
on any number of threads, its 95% credible intervals covering the truth over
many noise draws, an input the data cannot see keeping its prior, and its
draws run forward by bands as simrun sweep runs them from the draws file."""
from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest

import simrun
from conftest import same_bits, simrun_program

TRUTH = {282: 0.37, 97: 1.3}


def total_49(noise: float, seed: int, stop: float = 100, dt: float = 0.5) -> pd.DataFrame:
    """The total of level 49 every 5 days from day 40 of a run with the true
    inputs, with normal errors of spread `noise` drawn from `seed`."""
    run = simrun.run(inputs=TRUTH, stop=stop, dt=dt, columns=[49]).sum(axis=1)
    times = [t for t in run.index if t >= 40 and t % 5 == 0]
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"V49[*]": [run[t] + noise * rng.standard_normal() for t in times]},
                        index=pd.Index(times, name="time"))


def write_data(path, frame: pd.DataFrame) -> None:
    lines = ["time," + ",".join(frame.columns)]
    lines += [",".join([repr(float(t))] + ["" if np.isnan(v) else repr(float(v)) for v in row])
              for t, row in zip(frame.index, frame.to_numpy())]
    path.write_text("\n".join(lines) + "\n")


# The command's options and the same fit as simrun.calibrate's arguments.
FITS = [
    ("two inputs, curvature", ["--fit", "282=0.1:0.9", "--fit", "97=0.5:3"],
     dict(fit=["282=0.1:0.9", "97=0.5:3"])),
    ("profile intervals, a mapping of bounds", ["--fit", "282=0.1:0.9", "--fit", "97=0.5:3:1", "--intervals",
                                                "profile", "--seed", "4", "--starts", "2"],
     dict(fit={282: (0.1, 0.9), 97: (0.5, 3, 1)}, intervals="profile", seed=4, starts=2)),
    ("a fit on its bound, weighted by variance", ["--fit", "282=0.1:0.9", "--fit", "97=1.5:3", "--objective",
                                                  "weighted", "--tolerance", "1e-8"],
     dict(fit=["282=0.1:0.9", "97=1.5:3"], objective="weighted", tolerance=1e-8)),
]


@pytest.mark.parametrize("name,args,call", FITS, ids=[f[0] for f in FITS])
def test_calibrate_is_simrun_calibrates_fit_bit_for_bit(folder, name, args, call):
    write_data(folder / "observed.csv", total_49(50.0, 1))
    r = simrun_program(["calibrate", "--stop", "100", "--dt", "0.5", "--data", "observed.csv", "--output",
                        "fitted.toml", "--report", "report.csv", "--plot", "fit.png", *args], folder)
    assert r.status == 0, r.err
    for threads in (1, 3):
        fit = simrun.calibrate("observed.csv", stop=100, dt=0.5, threads=threads, plot="mine.png", **call)
        assert fit.summary == r.out
        assert fit.report == (folder / "report.csv").read_text()
        assert fit.scenario == (folder / "fitted.toml").read_text()
        assert (folder / "mine.png").read_bytes() == (folder / "fit.png").read_bytes()
    report = pd.read_csv(folder / "report.csv", float_precision="round_trip", keep_default_na=False)
    assert same_bits(fit.fitted["value"].to_numpy(), report["value"].to_numpy())
    assert list(fit.fitted["bound"]) == list(report["bound"])
    assert fit.intervals == call.get("intervals", "curvature")
    # The fitted scenario runs as it is, to the reported objective.
    assert simrun.run(fit.scenario).index[-1] == 100


def test_a_dataframe_fits_as_its_file_does(folder):
    data = total_49(50.0, 2)
    data.loc[50.0, "V49[*]"] = np.nan  # not observed
    write_data(folder / "observed.csv", data)
    from_file = simrun.calibrate("observed.csv", ["282=0.1:0.9", "97=0.5:3"], stop=100, dt=0.5)
    from_frame = simrun.calibrate(data, ["282=0.1:0.9", "97=0.5:3"], stop=100, dt=0.5)
    assert from_frame.summary == from_file.summary
    assert from_frame.observations == len(data) - 1
    assert same_bits(from_frame.correlation.to_numpy(), from_file.correlation.to_numpy())
    assert "Fitted by simrun calibrate to data (" in from_frame.scenario


def test_the_cautions_stand_in_the_frame():
    data = total_49(50.0, 1)
    stuck = simrun.calibrate(data, ["282=0.1:0.9", "97=1.5:3"], stop=100, dt=0.5)
    assert stuck.fitted.loc["97", "bound"] == "lower"
    assert stuck.fitted.loc["97", "note"].startswith("at the lower bound 1.5: the best fit may lie outside")
    confounded = simrun.calibrate(data, ["97=0.5:3", "242=0:5"], stop=100, dt=0.5)
    assert list(confounded.fitted["identified"]) == ["not separately", "not separately"]
    assert abs(confounded.correlation.loc["97", "242"]) > 0.99


BAD = [
    ("negative counts", dict(data=pd.DataFrame({"V49[0]": [1.0, -5.0]}, index=pd.Index([10.0, 20.0], name="time")),
                             fit=["282=0.1:0.9"], objective="poisson"),
     "data:3:6: the poisson objective fits counts, and -5 in V49[0] at time 20 is below 0"),
    ("unknown intervals", dict(fit=["282=0.1:0.9"], intervals="bootstrap"),
     "--intervals: the intervals 'bootstrap' are not known (curvature or profile)"),
    ("bad bounds", dict(fit={282: (0.9, 0.1)}), "--fit 282=0.9:0.1: LOW must be below HIGH"),
    ("weights without weighted", dict(fit=["282=0.1:0.9"], weights="observed.csv"),
     "--weights goes with --objective weighted"),
    ("an integration method for the calibration's", dict(fit=["282=0.1:0.9"], method="rk4"),
     "method: 'rk4' is not a calibration method (fit or mcmc); give the integration method as integrator='rk4'"),
    ("draws without mcmc", dict(fit=["282=0.1:0.9"], samples=100), "samples goes with method='mcmc'"),
    ("mcmc without samples", dict(fit=["282=0.1:0.9"], method="mcmc"), "method='mcmc' needs samples=N"),
    ("too few walkers", dict(fit=["282=0.1:0.9", "97=0.5:3"], method="mcmc", samples=10, walkers=3),
     "walkers: 3 walkers for 2 fitted inputs; give an even number, at least 4"),
    ("a prior of no fitted input", dict(fit=["282=0.1:0.9"], method="mcmc", samples=10, priors={97: "normal(1,1)"}),
     "priors 97=normal(1,1): 97 is not one of the fitted inputs"),
    ("a discrete prior", dict(fit=["282=0.1:0.9"], method="mcmc", samples=10, priors={282: "discrete(0.2,0.3)"}),
     "a discrete distribution has none"),
    ("a prior outside the bounds", dict(fit=["282=0.1:0.9"], method="mcmc", samples=10,
                                        priors={282: "uniform(2,3)"}),
     "the prior has no weight within the bounds 0.1 to 0.9"),
    ("an error for counts", dict(fit=["282=0.1:0.9"], method="mcmc", samples=10, objective="poisson", error=2.0),
     "error: the poisson likelihood has no spread to give"),
    ("an error of zero", dict(fit=["282=0.1:0.9"], method="mcmc", samples=10, error=0.0),
     "error: the spread of the errors must be a finite number above 0, not 0"),
]


@pytest.mark.parametrize("name,call,message", BAD, ids=[b[0] for b in BAD])
def test_bad_calibrations_are_refused_with_simruns_message(folder, name, call, message):
    write_data(folder / "observed.csv", total_49(50.0, 1))
    call = dict(call)
    call.setdefault("data", "observed.csv")
    with pytest.raises(simrun.ScenarioError) as caught:
        simrun.calibrate(stop=100, dt=0.5, **call)
    assert message in str(caught.value)


def test_the_chain_is_fixed_by_its_seed_on_any_number_of_threads():
    data = total_49(50.0, 1)
    chains = []
    for threads in (1, 4):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", simrun.SimrunWarning)
            p = simrun.calibrate(data, ["282=0.1:0.9", "97=0.5:3"], stop=100, dt=0.5, method="mcmc", samples=40,
                                 walkers=8, seed=5, threads=threads)
        chains.append(p)
    a, b = chains
    for name in ("282", "97", "log_posterior"):
        assert same_bits(a.chain[name].to_numpy(), b.chain[name].to_numpy()), name
    assert a.chain.sizes == {"draw": 40, "walker": 8}
    assert list(a.chain["draw"].to_numpy()[:2]) == [40, 41]  # after a burn-in as long
    assert ((a.acceptance > 0) & (a.acceptance <= 1)).all()
    assert (a.ess > 0).all() and (a.autocorrelation > 0).all()


def test_a_short_chain_is_told():
    with pytest.warns(simrun.SimrunWarning, match="shorter than 50 autocorrelation times"):
        p = simrun.calibrate(total_49(50.0, 1), ["97=0.5:3"], inputs={282: 0.37}, stop=100, dt=0.5,
                             method="mcmc", samples=20, seed=2)
    assert p.short_chain


# Over 50 noise draws (fixed seeds), the 95% credible interval of 97 covers
# its true value at least 45 times (47.5 expected; fewer than 45 has a
# chance of about 10% for intervals that hold, and these seeds gave 47).
def test_credible_intervals_cover_the_truth():
    covered = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", simrun.SimrunWarning)  # short chains, on purpose
        for seed in range(1, 51):
            p = simrun.calibrate(total_49(50.0, seed), ["97=0.5:3"], inputs={282: 0.37}, stop=100, dt=0.5,
                                 method="mcmc", samples=100, burn=50, walkers=8, seed=seed, threads=2)
            row = p.summary.loc["97"]
            covered += row["ci95_low"] <= TRUTH[97] <= row["ci95_high"]
    assert covered >= 45


# 137 acts only when switch 436 is not zero, and the default scenario has it
# at zero: the data say nothing of it, and its posterior is its prior.
def test_an_input_the_data_cannot_see_keeps_its_prior():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", simrun.SimrunWarning)
        p = simrun.calibrate(total_49(50.0, 1), ["282=0.1:0.9", "137=0:5"], stop=100, dt=0.5, method="mcmc",
                             samples=600, burn=100, walkers=8, seed=1, priors={137: "normal(2,0.5)"}, threads=2)
    assert p.fit.fitted.loc["137", "identified"] == "no"
    draws = p.draws["137"].to_numpy()
    tolerance = 4 * 0.5 / np.sqrt(p.ess["137"])
    assert abs(draws.mean() - 2.0) < tolerance
    assert abs(draws.std() - 0.5) < 0.15
    assert np.percentile(draws, 2.5) == pytest.approx(2 - 1.96 * 0.5, abs=0.25)
    assert np.percentile(draws, 97.5) == pytest.approx(2 + 1.96 * 0.5, abs=0.25)
    # 282 is pinned down by the data, far inside its prior.
    assert p.summary.loc["282", "sd"] < 0.01
    assert p.summary.loc["137", "prior"] == "normal(2,0.5)"


def test_bands_of_a_posterior_are_simrun_sweeps_from_its_draws_file(folder):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", simrun.SimrunWarning)
        p = simrun.calibrate(total_49(50.0, 1), ["282=0.1:0.9", "97=0.5:3"], stop=100, dt=0.5, method="mcmc",
                             samples=10, walkers=8, seed=3)
    p.write_draws(folder / "draws.csv")
    r = simrun_program(["sweep", "--cases", "draws.csv", "--stop", "150", "--dt", "0.5", "--bands", "49",
                        "--percentiles", "5,50,95", "--bands-output", "bands.csv", "--output", "cases.csv"], folder)
    assert r.status == 0, r.err
    expected = pd.read_csv(folder / "bands.csv", float_precision="round_trip")
    frame = simrun.bands(posterior=p, bands=49, percentiles=[5, 50, 95], stop=150).reset_index()
    assert list(frame.columns) == list(expected.columns)
    assert same_bits(frame.to_numpy(dtype=np.float64), expected.to_numpy(dtype=np.float64))
    with pytest.raises(simrun.ScenarioError, match="one of them"):
        simrun.bands({282: [0.3]}, posterior=p, bands=49)
