"""simrun.sweep against simrun sweep: the same table bit for bit, on any
number of threads and through executors; trajectories against single runs."""
from __future__ import annotations

import concurrent.futures
import multiprocessing
import os
import pickle
import shutil
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import simrun
from conftest import empty_input, read_csv, same_bits, simrun_program


def simrun_sweep(folder, args):
    r = simrun_program(["sweep", *args, "--output", "sweep.csv"], folder)
    assert r.status == 0, r.err
    return read_csv((folder / "sweep.csv").read_text())


def cases_of(csv, count):
    """The cases of simrun's table (its columns after 'case'), as a dict of lists."""
    return {name: list(csv.rows[:, 1 + p]) for p, name in enumerate(csv.header[1:1 + count])}


def assert_table_equals(frame, csv):
    # A whole input block's column is its number (282), the CSV's "282".
    assert ["case", *frame.columns] == [int(c) if c.isdigit() else c for c in csv.header]
    assert list(frame.index) == list(range(len(csv.rows)))
    assert same_bits(frame.index.to_numpy(dtype=np.float64), csv.rows[:, 0])
    assert same_bits(frame.to_numpy(), csv.rows[:, 1:])


def test_sweep_equals_simrun_sweep_on_any_number_of_threads(folder):
    csv = simrun_sweep(folder, ["--vary", "282=0.2:0.6:5", "--vary", "97=1,1.5", "--columns", "49,33",
                                "--threads", "3"])
    cases = cases_of(csv, 2)
    for threads in (1, 4):
        assert_table_equals(simrun.sweep(cases, columns=[49, 33], threads=threads), csv)


def test_a_sweep_over_settings_and_an_input_over_time(folder):
    (folder / "s.toml").write_text("[inputs]\n97 = { time = [0, 40], value = [1.5, 1.1] }\n")
    csv = simrun_sweep(folder, ["--scenario", "s.toml", "--stop", "80", "--dt", "0.5", "--method", "rk4",
                                "--vary", "282[2]=0.3,0.5", "--vary", "97[1]=1.2,1.4", "--columns", "33"])
    frame = simrun.sweep(cases_of(csv, 2), inputs={97: {"time": [0, 40], "value": [1.5, 1.1]}},
                         stop=80, dt=0.5, method="rk4", columns=[33])
    assert_table_equals(frame, csv)


def test_a_cases_file_as_a_dataframe_over_a_scenario_file(folder):
    (folder / "cases.csv").write_text("282[3],508,379\n0.5,0.25,0.3\n0.7,0.125,0.1\n0.1,0.5,0.2\n")
    (folder / "s.toml").write_text('[run]\nstop = 120\n[labels]\n33 = "flow"\n')
    csv = simrun_sweep(folder, ["--cases", "cases.csv", "--scenario", "s.toml", "--columns", "33,137"])
    frame = simrun.sweep(pd.read_csv(folder / "cases.csv", float_precision="round_trip"), scenario="s.toml", columns=[33, 137])
    assert_table_equals(frame, csv)
    # Measures choose columns of the same table.
    peaks = simrun.sweep(pd.read_csv(folder / "cases.csv", float_precision="round_trip"), scenario="s.toml", columns=[33, 137],
                         measures=["peak_time", "final"])
    names = [c[:-len(".final")] for c in frame.columns if str(c).endswith(".final")]
    expected = ["282[3]", 508, 379] + [f"{n}.{m}" for n in names for m in ("peak_time", "final")]
    assert list(peaks.columns) == expected
    assert same_bits(peaks.to_numpy(), frame[expected].to_numpy())


def make_executor(kind):
    if kind == "threads":
        return concurrent.futures.ThreadPoolExecutor(2)
    # A fresh interpreter per worker, which imports the package as a
    # cluster's worker does.
    return concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn"))


@pytest.mark.parametrize("kind", ["threads", "processes"])
def test_an_executor_gives_the_same_table_in_case_order(folder, kind):
    (folder / "s.toml").write_text("[run]\nstop = 60\n")
    cases = {"282": list(np.linspace(0.1, 0.9, 11)), "97[2]": [1.0 + 0.1 * i for i in range(11)]}
    here = simrun.sweep(cases, scenario="s.toml", columns=[49, 65], threads=2)
    with make_executor(kind) as executor:
        there = simrun.sweep(cases, scenario="s.toml", columns=[49, 65], threads=2, executor=executor,
                             chunksize=3)
        paths = simrun.sweep(cases, scenario="s.toml", columns=[65], every=8, trajectories=True,
                             executor=executor, chunksize=4)
    pd.testing.assert_index_equal(there.index, here.index)
    assert list(there.columns) == list(here.columns)
    assert same_bits(there.to_numpy(), here.to_numpy())
    assert paths.identical(simrun.sweep(cases, scenario="s.toml", columns=[65], every=8, trajectories=True))


class OneResultExecutor(concurrent.futures.Executor):
    """An executor whose every future gives `result`, whatever it was asked to run."""

    def __init__(self, result):
        self.result = result

    def submit(self, fn, /, *args, **kwargs):
        future = concurrent.futures.Future()
        future.set_result(self.result(fn, *args) if callable(self.result) else self.result)
        return future


def fewer_rows(fn, job):
    values, told = fn(job)
    return values[:-1], told


# What an executor's futures give instead of the work's result, and what
# simrun says of it.
WRONG_RESULTS = [
    (None, "executor: the chunk of cases 0 to 1 came back as NoneType, not its values and the count of its cases"),
    ((1, 2, 3), "executor: the chunk of cases 0 to 1 came back as tuple, not its values"),
    (fewer_rows, "executor: the chunk of cases 0 to 1 came back with values of shape (1, 24), not a row for each "
                 "of its cases"),
    (lambda fn, job: (fn(job)[0], None), "executor: the chunk of cases 0 to 1 came back with None, not the count"),
]


@pytest.mark.parametrize("result,message", WRONG_RESULTS, ids=[m.split(", not")[0][-20:] for r, m in WRONG_RESULTS])
def test_an_executor_that_gives_something_else_is_a_type_error(result, message):
    with pytest.raises(TypeError) as raised:
        simrun.sweep({282: [0.2, 0.3, 0.4, 0.5]}, columns=[49], stop=5, executor=OneResultExecutor(result),
                     chunksize=2)
    assert str(raised.value).startswith(message)
    assert "as those of concurrent.futures do" in str(raised.value)


def test_an_infinity_where_the_input_takes_one_is_a_case(folder):
    # +inf as the pulse time: the pulse never fires.
    csv = simrun_sweep(folder, ["--vary", "476=10,inf", "--columns", "33", "--stop", "20"])
    assert_table_equals(simrun.sweep({476: [10, np.inf]}, columns=[33], stop=20), csv)


def test_trajectories_are_each_cases_run():
    cases = {282: [0.3, 0.5, 0.7], "113[4]": [1.0, 0.5, 2.0]}
    data = simrun.sweep(cases, stop=30, every=4, columns=[49, 525], trajectories=True)
    assert dict(data.sizes) == {"case": 3, "time": 31, "element": 8}
    assert list(data.coords[282].values) == cases[282]
    assert list(data.coords["113[4]"].values) == cases["113[4]"]
    assert list(data.data_vars) == ["V49", "V525"] and list(data["element"].values) == list(range(8))
    assert data["V49"].dims == data["V525"].dims == ("case", "time", "element")
    for i in range(3):
        run = simrun.run("[run]\nstop = 30\nevery = 4\n", {282: cases[282][i], "113[4]": cases["113[4]"][i]},
                         columns=[49, 525])
        assert same_bits(data["time"].values, run.index.to_numpy())
        per_column = [data[block].values[i, :, e] for block in ("V49", "V525") for e in range(8)]
        assert same_bits(np.stack(per_column, axis=1), run.to_numpy())


def test_a_failing_case_returns_nothing():
    refusing = os.path.join(os.environ["SIM_BUILD_DIR"], "tests", "host", "fixtures", "refusing.so")
    with pytest.raises(OSError, match="refused the gv block"):
        simrun.sweep({282: [0.2, 0.3, 0.4]}, library=refusing)


MPI_SCRIPT = """
import pickle, sys
from mpi4py.futures import MPIPoolExecutor
import simrun
cases = {"282": [0.1 * (i + 1) for i in range(9)], "97[2]": [1.0 + 0.05 * i for i in range(9)]}
with MPIPoolExecutor() as pool:
    table = simrun.sweep(cases, scenario="s.toml", columns=[49], executor=pool, chunksize=2, threads=1)
    paths = simrun.sweep(cases, scenario="s.toml", columns=[65], every=10, trajectories=True, executor=pool,
                         chunksize=4)
with open(sys.argv[1], "wb") as f:
    pickle.dump((cases, table, paths), f)
"""


def test_an_mpi_jobs_ranks_as_executor(folder):
    """The MPI executor of the docs: the chunks run on the ranks of an mpirun job (started here, as the
    master and two workers on this machine) and the tables equal those of this process's threads."""
    pytest.importorskip("mpi4py")
    mpirun = shutil.which("mpirun")
    if mpirun is None:
        pytest.skip("mpirun is not installed (scripts/install-deps.sh mpi)")
    (folder / "s.toml").write_text("[run]\nstop = 40\n")
    (folder / "job.py").write_text(MPI_SCRIPT)
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    with empty_input() as nothing:
        done = subprocess.run([mpirun, "--oversubscribe", "-np", "3", "--mca", "btl", "self,vader",
                               "-x", "PYTHONPATH", sys.executable, "-m", "mpi4py.futures", "job.py", "out.pickle"],
                              cwd=folder, env=env, capture_output=True, text=True, timeout=240, stdin=nothing)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(folder / "out.pickle", "rb") as f:
        cases, table, paths = pickle.load(f)
    here = simrun.sweep(cases, scenario="s.toml", columns=[49], threads=3)
    assert list(table.columns) == list(here.columns)
    assert same_bits(table.to_numpy(), here.to_numpy())
    assert paths.identical(simrun.sweep(cases, scenario="s.toml", columns=[65], every=10,
                                        trajectories=True))


LABELLED = ('[labels]\n49 = "infected"\nelements = ["a", "b", "c", "d", "e", "f", "g", "h"]\n')


@pytest.mark.parametrize("make, key, absent", [
    # A whole input block comes back under the number it was given as (or
    # read from a header as), one element under its text.
    (lambda: simrun.sweep({97: [1.0, 1.5]}, columns=[49], stop=10), 97, "97"),
    (lambda: simrun.sweep(pd.DataFrame({"97": [1.0, 1.5]}), columns=[49], stop=10), 97, "97"),
    (lambda: simrun.sweep({"97[2]": [1.0, 1.5]}, columns=[49], stop=10), "97[2]", 97),
    (lambda: simrun.draws({97: "uniform(1,2)", "282[3]": "uniform(0.2,0.4)"}, 5), 97, "97"),
    (lambda: simrun.draws({97: "uniform(1,2)", "282[3]": "uniform(0.2,0.4)"}, 5), "282[3]", "282"),
    (lambda: simrun.sweep({97: [1.0, 1.5]}, columns=[49], stop=10, trajectories=True).coords, 97, "97"),
])
def test_input_keys_come_back_as_they_are_given(make, key, absent):
    result = make()
    assert key in result
    assert absent not in result


def test_trajectories_hold_a_variable_per_block_over_its_elements():
    cases = {97: [1.0, 1.5], "282[3]": [0.3, 0.5]}
    ds = simrun.sweep(cases, scenario=LABELLED, columns=[49, "33[2]", "33[5]"], stop=20, every=4,
                      trajectories=True)
    assert list(ds.data_vars) == ["infected", "V33"]
    assert list(ds["element"].values) == list("abcdefgh")
    assert ds["infected"].dims == ("case", "time", "element")
    long = simrun.sweep(cases, scenario=LABELLED, columns=[49, "33[2]", "33[5]"], stop=20, every=4,
                        trajectories="long")
    for case in range(2):
        rows = long[long["case"] == case]
        for e, name in enumerate("abcdefgh"):
            assert same_bits(ds["infected"].sel(element=name).values[case], rows[f"infected[{name}]"].to_numpy())
        # The elements a block lacks are NaN; the ones it has are its own values.
        assert same_bits(ds["V33"].sel(element="c").values[case], rows["V33[c]"].to_numpy())
        assert np.isnan(ds["V33"].sel(element="a").values).all()


def test_the_package_shows_its_api_and_refuses_to_plot_a_table_over_cases(folder):
    names = dir(simrun)
    assert {"run", "sweep", "plot", "diagram", "by_block", "__version__"} <= set(names)
    assert not {"np", "pd", "json", "os", "Any", "Dict", "Optional"} & set(names)
    table = simrun.sweep({282: [0.2, 0.3]}, columns=[49], stop=10)
    with pytest.raises(TypeError, match="row per case"):
        simrun.plot(table)


def test_diagram_writes_the_commands_diagram(folder):
    (folder / "labels.toml").write_text('[labels]\n49 = "infected"\n')
    r = simrun_program(["diagram", "--scenario", "labels.toml", "--output", "cmd.svg"], folder)
    assert r.status == 0, r.err
    assert simrun.diagram("labels.toml", file=folder / "py.svg") is None
    assert (folder / "py.svg").read_bytes() == (folder / "cmd.svg").read_bytes()
    assert simrun.diagram(folder / "labels.toml") == (folder / "cmd.svg").read_text()
    with pytest.raises(simrun.ScenarioError, match="diagram"):
        simrun.diagram(file=folder / "model.pdf")
    assert not (folder / "model.pdf").exists()
