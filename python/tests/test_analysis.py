"""The analyses (compare, measures, Monte Carlo plans, trajectories, bands,
sensitivity indices) against the simrun command's own CSV files: the same
doubles bit for bit, on any number of threads, and bad plans refused with
simrun's messages."""
from __future__ import annotations

import concurrent.futures
import multiprocessing
import os
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import simrun
from conftest import read_csv, same_bits, simrun_error, simrun_program


def simrun_files(folder, args, *files):
    """Runs simrun with `args` in `folder` and reads back `files` as DataFrames of exact doubles."""
    r = simrun_program(args, folder)
    assert r.status == 0, r.err
    return r, [pd.read_csv(folder / f, float_precision="round_trip") for f in files]


def assert_frame_bits(frame, expected):
    """The same column names (a whole input block's as its number, 282 for the
    CSV's "282"), the same texts and the same doubles bit for bit."""
    assert list(frame.columns) == [int(c) if c.isdigit() else c for c in expected.columns]
    assert len(frame) == len(expected)
    for key, name in zip(frame.columns, expected.columns):
        if expected[name].dtype == object:
            assert list(frame[key]) == list(expected[name]), name
        else:
            assert same_bits(frame[key].to_numpy(dtype=np.float64), expected[name].to_numpy(dtype=np.float64)), name


# The scenarios compared (files in the folder), simrun compare's options,
# and the same comparison as simrun.compare's arguments.
COMPARISONS = [
    ("the five levels",
     {"a.toml": "[run]\nstop = 60\n", "b.toml": "[run]\nstop = 60\n[inputs]\n282 = 0.5\n"},
     ["a.toml", "b.toml", "a.toml"],
     dict(scenarios=["a.toml", "b.toml", "a.toml"])),
    ("columns, elements and settings over every one",
     {"base.toml": "[inputs]\n97 = 1.5\n", "p.toml": '[inputs]\n282 = 0.45\n"282[3]" = 0.2\n',
      "q.toml": "[inputs]\n113 = 2\n"},
     ["p.toml", "q.toml", "--scenario", "base.toml", "--set", "379=0.25", "--stop", "90", "--dt", "0.5",
      "--method", "rk4", "--columns", "49,33[2]", "--elements", "0,3,7"],
     dict(scenarios=["p.toml", "q.toml"], scenario="base.toml", inputs={379: 0.25}, stop=90, dt=0.5,
          method="rk4", columns="49,33[2]", elements=[0, 3, 7])),
]


@pytest.mark.parametrize("name,files,args,call", COMPARISONS, ids=[c[0] for c in COMPARISONS])
def test_compare_gives_simrun_compares_rows(folder, name, files, args, call):
    for file, text in files.items():
        (folder / file).write_text(text)
    r, (expected,) = simrun_files(folder, ["compare", *args, "--output", "diff.csv", "--plot", "diff.svg"],
                                  "diff.csv")
    told = [line.split("simrun: warning: ", 1)[1] for line in r.err.splitlines() if "warning: " in line]
    for threads in (1, 3):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            frame = simrun.compare(**call, threads=threads, plot=f"mine{threads}.svg")
        assert [str(w.message) for w in caught if w.category is simrun.SimrunWarning] == told
        assert_frame_bits(frame, expected)
        assert (folder / f"mine{threads}.svg").read_bytes() == (folder / "diff.svg").read_bytes()


def test_a_scenario_against_itself_differs_by_zero_and_texts_compare_as_files_do(folder):
    policy = "[run]\nstop = 60\n[inputs]\n282 = 0.5\n"
    (folder / "policy.toml").write_text(policy)
    frame = simrun.compare({"base": "[run]\nstop = 60\n", "policy": policy, "again": "[run]\nstop = 60\n"},
                           columns=[49, 65])
    assert list(frame["scenario"].unique()) == ["base", "policy", "again"]
    same = frame[frame["scenario"] != "policy"]
    assert (same[["max_abs_diff", "max_rel_diff"]].to_numpy() == 0).all()
    assert (frame[frame["scenario"] == "policy"]["max_abs_diff"] > 0).any()
    # Each scenario's own values are those of its separate run.
    for key, text in (("base", "[run]\nstop = 60\n"), ("policy", policy)):
        run = simrun.run(text, columns=[49, 65])
        mine = frame[frame["scenario"] == key]
        assert same_bits(mine["final"].to_numpy(), run.iloc[-1].to_numpy())
        assert same_bits(mine["peak"].to_numpy(), run.max().to_numpy())
    # A difference is |value - baseline| of the two runs at its time.
    base, other = simrun.run("[run]\nstop = 60\n", columns=[49]), simrun.run(policy, columns=[49])
    row = frame[(frame["scenario"] == "policy") & (frame["column"] == "V49[3]")].iloc[0]
    diff = (other["V49[3]"] - base["V49[3]"]).abs()
    assert row["max_abs_diff"] == diff.max()
    assert row["time_of_max_abs_diff"] == diff.idxmax()


def test_measures_are_simrun_sweeps_measure_table(folder):
    measures = ["peak:49", "at=100.1:33[2]", "crossing=5000:49[7]", "integral:25[0]", "final:525"]
    args = ["sweep", "--vary", "282=0.2:0.6:4", "--vary", "97[1]=1,2", "--stop", "200", "--output", "m.csv"]
    for m in measures:
        args += ["--measure", m]
    _, (expected,) = simrun_files(folder, args, "m.csv")
    cases = {"282": list(expected["282"]), "97[1]": list(expected["97[1]"])}
    for threads in (1, 4):
        frame = simrun.sweep(cases, stop=200, measures=measures, threads=threads)
        assert_frame_bits(frame.reset_index(), expected)


SAMPLES = {"282": "uniform(0.2,0.5)", "97[2]": "normal(1.5,0.1)", "113": "triangular(0.5,1,2)",
           "379": "discrete(0.1,0.2,0.4)", "242": "lognormal(-7.6,0.3)"}


@pytest.mark.parametrize("design", ["random", "lhs", "sobol"])
def test_a_monte_carlo_sweep_draws_and_runs_as_simrun_sweep(folder, design):
    if design == "sobol" and not simrun._simrun.sobol_available():
        pytest.skip("this build has no Sobol generator")
    args = ["sweep", "--stop", "60", "--samples", "40", "--seed", "11", "--design", design, "--columns", "49[7]",
            "--every", "24", "--measure", "peak:49[7]", "--measure", "integral:33[0]", "--output", "mc.csv",
            "--trajectories", "traj.csv"]
    for slot, dist in SAMPLES.items():
        args += ["--sample", f"{slot}={dist}"]
    _, (table, drawn, traj) = simrun_files(folder, args, "mc.csv", "mc.draws.csv", "traj.csv")
    plan = dict(sample=SAMPLES, samples=40, seed=11, design=design, stop=60)
    assert_frame_bits(simrun.draws(SAMPLES, 40, seed=11, design=design), drawn)
    for threads in (1, 3):
        frame = simrun.sweep(**plan, measures=["peak:49[7]", "integral:33[0]"], threads=threads)
        assert_frame_bits(frame.reset_index(), table)
        long = simrun.sweep(**plan, columns="49[7]", every=24, trajectories="long", threads=threads)
        assert_frame_bits(long, traj)
    # The Dataset holds the same values, the drawn inputs over case.
    data = simrun.sweep(**plan, columns="49[7]", every=24, trajectories=True)
    assert same_bits(data["V49"].sel(element=7).values.reshape(-1), traj["V49[7]"].to_numpy())
    assert same_bits(data.coords["97[2]"].values, drawn["97[2]"].to_numpy())


def test_the_draws_follow_their_distributions_and_a_seed_alone():
    drawn = simrun.draws({"282": "uniform(0.2,0.6)", "97": "normal(1.5,0.1)", "379": "discrete(1,2,4)"}, 4000,
                         seed=5, design="random")
    assert abs(drawn[282].mean() - 0.4) < 4 * (0.4 / np.sqrt(12)) / np.sqrt(4000)
    assert drawn[282].between(0.2, 0.6).all()
    assert abs(drawn[97].mean() - 1.5) < 4 * 0.1 / np.sqrt(4000)
    assert abs(drawn[97].std() - 0.1) < 0.01
    assert set(drawn[379]) == {1.0, 2.0, 4.0}
    again = simrun.draws({"282": "uniform(0.2,0.6)", "97": "normal(1.5,0.1)", "379": "discrete(1,2,4)"}, 4000,
                         seed=5)
    assert same_bits(again.to_numpy(), drawn.to_numpy())
    other = simrun.draws({"282": "uniform(0.2,0.6)"}, 10, seed=6)
    assert not same_bits(other[282].to_numpy(), drawn[282].to_numpy()[:10])


def test_bands_are_simrun_sweeps_bands_csv(folder):
    (folder / "s.toml").write_text("[run]\nstop = 120\n[labels]\n33 = \"infected\"\n")
    args = ["sweep", "--scenario", "s.toml", "--sample", "282=uniform(0.2,0.5)", "--sample", "97=normal(1.5,0.2)",
            "--samples", "60", "--seed", "3", "--design", "lhs", "--every", "16", "--bands", "49,33",
            "--elements", "0,7", "--percentiles", "0,10,50,92.5,100", "--bands-output", "bands.csv",
            "--output", "mc.csv", "--plot", "bands.png"]
    _, (expected,) = simrun_files(folder, args, "bands.csv")
    for threads in (1, 4):
        frame = simrun.bands(sample={282: "uniform(0.2,0.5)", 97: "normal(1.5,0.2)"}, samples=60, seed=3,
                             design="lhs", scenario="s.toml", every=16, bands=[49, 33], elements=[0, 7],
                             percentiles=[0, 10, 50, 92.5, 100], threads=threads, plot="mine.png")
        assert_frame_bits(frame.reset_index(), expected)
        assert (folder / "mine.png").read_bytes() == (folder / "bands.png").read_bytes()
    assert "infected[7].p92.5" in frame.columns


def test_the_median_band_of_one_case_is_its_run():
    frame = simrun.bands({"282": [0.4]}, bands=49, percentiles=[5, 50, 95], stop=80, every=4)
    run = simrun.run(inputs={282: 0.4}, columns=[49], stop=80, every=4)
    assert same_bits(frame.index.to_numpy(), run.index.to_numpy())
    for p in (5, 50, 95):
        assert same_bits(frame[[f"{c}.p{p}" for c in run.columns]].to_numpy(), run.to_numpy())


def test_sensitivity_gives_simrun_sensitivitys_ranked_indices(folder):
    args = ["sensitivity", "--sample", "282=uniform(0.2,0.5)", "--sample", "97=uniform(1,2)", "--sample",
            "113=uniform(0.5,1.5)", "--samples", "32", "--seed", "4", "--measure", "peak:49[0]", "--measure",
            "final:65[7]", "--stop", "120", "--bootstrap", "200", "--level", "0.9", "--output", "idx.csv",
            "--plot", "idx.svg"]
    r, (expected,) = simrun_files(folder, args, "idx.csv")
    sample = {282: "uniform(0.2,0.5)", 97: "uniform(1,2)", 113: "uniform(0.5,1.5)"}
    for threads in (1, 3):
        frame = simrun.sensitivity(sample, 32, ["peak:49[0]", "final:65[7]"], seed=4, stop=120, bootstrap=200,
                                   level=0.9, threads=threads, plot="mine.svg")
        expected["input"] = expected["input"].astype(str)
        assert_frame_bits(frame, expected)
        assert (folder / "mine.svg").read_bytes() == (folder / "idx.svg").read_bytes()
    assert frame.attrs["table"] == r.out
    assert frame.attrs["cases"] == 32 * 5


def test_an_input_that_does_nothing_has_indices_of_zero_and_the_other_near_one():
    # Input 137 counts only when switch 436 is set, which it is not: the
    # measure depends on 282 alone, whose indices are then 1 in truth.
    frame = simrun.sensitivity({137: "uniform(0.1,0.9)", 282: "uniform(0.2,0.5)"}, 128, "peak:49[0]", stop=150,
                               bootstrap=300)
    assert list(frame["input"]) == ["282", "137"]
    idle, active = frame.iloc[1], frame.iloc[0]
    assert (idle[["first", "first_low", "first_high", "total", "total_low", "total_high"]] == 0).all()
    assert active["first_low"] <= 1 <= active["first_high"]
    assert active["total_low"] <= 1 <= active["total_high"]
    assert abs(active["total"] - 1) < 0.2


# What simrun refuses (its arguments) and the same plan from Python: the
# same message.
BAD_PLANS = [
    ("unknown distribution", ["sweep", "--sample", "282=gamma(1,2)", "--samples", "4"],
     lambda: simrun.sweep(sample={282: "gamma(1,2)"}, samples=4)),
    ("negative sd", ["sweep", "--sample", "282=normal(0.4,-0.1)", "--samples", "4"],
     lambda: simrun.draws({"282": "normal(0.4,-0.1)"}, 4)),
    ("uniform upside down", ["sweep", "--sample", "282=uniform(0.5,0.1)", "--samples", "4"],
     lambda: simrun.bands(sample={282: "uniform(0.5,0.1)"}, samples=4, bands=49)),
    ("sampled twice", ["sweep", "--sample", "282=uniform(0.1,0.5)", "--sample", "282[3]=uniform(0.1,0.2)",
                       "--samples", "4"],
     lambda: simrun.sweep(sample={282: "uniform(0.1,0.5)", "282[3]": "uniform(0.1,0.2)"}, samples=4)),
    ("a level sampled", ["sweep", "--sample", "49=uniform(0.1,0.5)", "--samples", "4"],
     lambda: simrun.sweep(sample={49: "uniform(0.1,0.5)"}, samples=4)),
    ("unknown design", ["sweep", "--sample", "282=uniform(0.1,0.5)", "--samples", "4", "--design", "grid"],
     lambda: simrun.sweep(sample={282: "uniform(0.1,0.5)"}, samples=4, design="grid")),
    ("a measure of a non-block", ["sweep", "--vary", "282=1,2", "--measure", "peak:150"],
     lambda: simrun.sweep({282: [1, 2]}, measures=["peak:150"])),
    ("an unknown measure", ["sweep", "--vary", "282=1,2", "--measure", "mean:49"],
     lambda: simrun.sweep({282: [1, 2]}, measures="mean:49")),
    ("a time outside the run", ["sweep", "--vary", "282=1,2", "--stop", "50", "--measure", "at=60:49"],
     lambda: simrun.sweep({282: [1, 2]}, stop=50, measures=["at=60:49"])),
    ("percentiles that fall", ["sweep", "--vary", "282=1,2", "--bands", "49", "--percentiles", "50,5"],
     lambda: simrun.bands({282: [1, 2]}, bands=49, percentiles=[50, 5])),
    ("a band of an untouched slot", ["sweep", "--vary", "282=1,2", "--bands", "150"],
     lambda: simrun.bands({282: [1, 2]}, bands=150)),
    ("bands beyond the memory", ["sweep", "--sample", "282=uniform(0.1,0.5)", "--samples", "1000", "--bands",
                                 "49", "--memory", "1MiB"],
     lambda: simrun.bands(sample={282: "uniform(0.1,0.5)"}, samples=1000, bands=49, memory="1MiB")),
    ("an element that is none", ["compare", "a.toml", "a.toml", "--elements", "0,8"],
     lambda: simrun.compare(["a.toml", "a.toml"], elements=[0, 8])),
    ("a plot of no known format", ["compare", "a.toml", "a.toml", "--plot", "diff.gif"],
     lambda: simrun.compare(["a.toml", "a.toml"], plot="diff.gif")),
    ("one base sample", ["sensitivity", "--sample", "282=uniform(0.1,0.5)", "--samples", "1", "--measure",
                         "peak:49"],
     lambda: simrun.sensitivity({282: "uniform(0.1,0.5)"}, 1, ["peak:49"])),
    ("a level beyond 1", ["sensitivity", "--sample", "282=uniform(0.1,0.5)", "--samples", "8", "--measure",
                          "peak:49", "--level", "1.5"],
     lambda: simrun.sensitivity({282: "uniform(0.1,0.5)"}, 8, ["peak:49"], level=1.5)),
]


@pytest.mark.parametrize("name,args,call", BAD_PLANS, ids=[c[0] for c in BAD_PLANS])
def test_bad_plans_are_refused_with_simruns_message(folder, name, args, call):
    (folder / "a.toml").write_text("[run]\nstop = 10\n")
    message = simrun_error(args, folder)
    with pytest.raises(simrun.ScenarioError) as raised:
        call()
    assert str(raised.value) == message


ARGUMENT_ERRORS = [
    (lambda: simrun.sweep({282: [1]}, sample={282: "uniform(0,1)"}, samples=3), "give the cases or sample"),
    (lambda: simrun.sweep(sample={282: "uniform(0,1)"}), "sample needs samples=N"),
    (lambda: simrun.sweep({282: [1]}, seed=3), "samples, seed and design go with sample"),
    (lambda: simrun.sweep(), "cases: give the cases to run"),
    (lambda: simrun.sweep({282: [1]}, measures=["peak", "peak:49"]), "measures: give either summaries"),
    (lambda: simrun.sweep({282: [1]}, trajectories="wide"), "trajectories: 'wide' is neither"),
    (lambda: simrun.draws({282: 0.5}, 3), "sample 282: 0.5 is no distribution"),
    (lambda: simrun.draws({282: "uniform(0,1)"}, -1), "samples: -1 is not a whole number"),
    (lambda: simrun.bands({282: []}, bands=49), "cases: no cases (the table has no rows)"),
    (lambda: simrun.sweep({282: []}), "cases: no cases (the table has no rows)"),
    (lambda: simrun.sweep(pd.DataFrame({282: [], 97: []})), "cases: no cases (the table has no rows)"),
]


@pytest.mark.parametrize("call,message", ARGUMENT_ERRORS, ids=[m for c, m in ARGUMENT_ERRORS])
def test_arguments_that_make_no_plan_are_refused(call, message):
    with pytest.raises(simrun.ScenarioError) as raised:
        call()
    assert str(raised.value).startswith(message)


def warnings_of(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    return [str(w.message) for w in caught if w.category is simrun.SimrunWarning]


def in_chunks(function, *args, **options):
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        return function(*args, executor=pool, chunksize=1, **options)


# simrun's arguments and the same work from Python, whose levels turn NaN
# in some cases: the same warnings, in the same order, with the first such
# case numbered in the whole plan.
NONFINITE = [
    ("a run", ["--set", "282=1e308", "--columns", "49", "--stop", "20"],
     lambda: simrun.run(inputs={282: 1e308}, columns=[49], stop=20)),
    ("a sweep", ["sweep", "--vary", "282=0.3,0.4,1e308,1e300", "--columns", "49", "--stop", "20"],
     lambda: simrun.sweep({282: [0.3, 0.4, 1e308, 1e300]}, columns=[49], stop=20, threads=2)),
    ("a sweep in chunks", ["sweep", "--vary", "282=0.3,0.4,1e308,1e300", "--columns", "49", "--stop", "20"],
     lambda: in_chunks(simrun.sweep, {282: [0.3, 0.4, 1e308, 1e300]}, columns=[49], stop=20)),
    ("bands in chunks", ["sweep", "--vary", "282=0.3,0.4,1e308", "--bands", "49", "--stop", "20"],
     lambda: in_chunks(simrun.bands, {282: [0.3, 0.4, 1e308]}, bands=49, stop=20)),
    ("bands", ["sweep", "--vary", "282=0.3,1e308", "--bands", "49", "--stop", "20"],
     lambda: simrun.bands({282: [0.3, 1e308]}, bands=49, stop=20)),
    ("a comparison names the scenario", ["compare", "base.toml", "nan.toml", "--stop", "20"],
     lambda: simrun.compare(["base.toml", "nan.toml"], stop=20)),
    ("sensitivity", ["sensitivity", "--sample", "282=uniform(1e307,1e308)", "--sample", "97=uniform(1,2)",
                     "--samples", "4", "--measure", "peak:49[0]", "--stop", "20", "--bootstrap", "10"],
     lambda: simrun.sensitivity({282: "uniform(1e307,1e308)", 97: "uniform(1,2)"}, 4, "peak:49[0]", stop=20,
                                bootstrap=10)),
]


@pytest.mark.parametrize("name,args,call", NONFINITE, ids=[c[0] for c in NONFINITE])
def test_levels_that_turn_nan_are_told_as_simrun_tells_them(folder, name, args, call):
    (folder / "base.toml").write_text("title = \"base\"\n")
    (folder / "nan.toml").write_text("[inputs]\n282 = 1e300\n")
    r = simrun_program([*args, "--output", "out.csv"], folder)
    assert r.status == 0, r.err
    told = [line.split("simrun: warning: ", 1)[1] for line in r.err.splitlines() if "warning: " in line]
    assert any("NaN" in line for line in told), told
    assert warnings_of(call) == told


def test_a_plot_never_replaces_what_the_analysis_reads(folder):
    scenario = folder / "s.png"
    scenario.write_text("[run]\nstop = 20\n")
    with pytest.raises(simrun.ScenarioError, match="s.png"):
        simrun.bands({282: [0.3, 0.4]}, bands=49, scenario=scenario, plot="s.png")
    with pytest.raises(simrun.ScenarioError, match="s.png"):
        simrun.compare([scenario, scenario], plot=scenario)
    assert scenario.read_text() == "[run]\nstop = 20\n"


def test_a_plot_removes_what_a_killed_run_left_and_says_so(folder):
    ended = subprocess.Popen([sys.executable, "-c", "pass"])
    ended.wait()
    left = folder / f"bands.svg.partial-{ended.pid}"
    running = folder / f"bands.svg.partial-{os.getpid()}-1"
    left.write_text("left")
    running.write_text("running")
    told = warnings_of(lambda: simrun.bands({282: [0.3, 0.4]}, bands=49, stop=5, plot="bands.svg"))
    assert [t for t in told if t.startswith("removed")] == [
        f"removed bands.svg.partial-{ended.pid}, left by process {ended.pid}, which has ended without finishing it"]
    assert not left.exists()
    assert running.read_text() == "running"
    assert (folder / "bands.svg").read_text().startswith("<?xml")


@pytest.mark.parametrize("kind", ["threads", "processes"])
def test_bands_and_indices_from_an_executors_chunks_are_those_of_threads(folder, kind):
    (folder / "s.toml").write_text("[run]\nstop = 90\n")
    bands = dict(sample={282: "uniform(0.2,0.5)", 97: "uniform(1,2)"}, samples=30, seed=2, bands=[49, 25],
                 elements=[3], every=8, scenario="s.toml")
    study = dict(sample={282: "uniform(0.2,0.5)", 97: "uniform(1,2)"}, samples=16, measures=["peak:49[3]"],
                 bootstrap=50, scenario="s.toml")
    here_bands = simrun.bands(**bands, plot="here.png")
    here_study = simrun.sensitivity(**study)
    if kind == "threads":
        executor = concurrent.futures.ThreadPoolExecutor(2)
    else:
        executor = concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn"))
    with executor:
        there_bands = simrun.bands(**bands, executor=executor, chunksize=7, plot="there.png")
        there_study = simrun.sensitivity(**study, executor=executor, chunksize=5)
    assert list(there_bands.columns) == list(here_bands.columns)
    assert same_bits(there_bands.reset_index().to_numpy(), here_bands.reset_index().to_numpy())
    assert (folder / "there.png").read_bytes() == (folder / "here.png").read_bytes()
    assert_frame_bits(there_study, here_study)
    assert there_study.attrs["table"] == here_study.attrs["table"]
