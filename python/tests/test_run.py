"""simrun.run against the simrun command: the same header and the same
doubles bit for bit, for the default scenario and scenarios that set inputs,
settings, labels and layers."""
from __future__ import annotations

import json
import pathlib
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import simrun
from conftest import read_csv, same_bits, simrun_program

PER_ELEMENT = [1.0, 0.5, 2.0, 1.25, 0.75, 1.5, 0.25, 3.0]

# name, files to write, simrun's arguments, run()'s arguments
CASES = [
    ("default", {}, [], {}),
    ("every beyond 64 bits keeps the first and the last row", {}, ["--every", "9223372036854775808", "--stop", "2"],
     {"every": 2**63, "stop": 2}),
    ("inputs set", {}, ["--set", "282=0.4", "--set", "282[3]=0.5", "--set", "508=0.125"],
     {"inputs": {282: 0.4, "282[3]": 0.5, "508": 0.125}}),
    ("file, labels, columns, every",
     {"a.toml": '[inputs]\n97 = 1.75\n[labels]\n49 = "stock"\n'},
     ["--scenario", "a.toml", "--columns", "49,33,137", "--every", "7"],
     {"scenario": "a.toml", "columns": [49, 33, 137], "every": 7}),
    ("rk4, settings as arguments",
     {"run.toml": "[run]\ndt = 0.5\nstop = 100\n"},
     ["--scenario", "run.toml", "--method", "rk4", "--columns", "81"],
     {"dt": 0.5, "stop": 100, "method": "rk4", "columns": "81"}),
    ("an element list and TOML text",
     {"b.toml": "[run]\nstop = 20\n[inputs]\n113 = [" + ", ".join(map(str, PER_ELEMENT)) + "]\n"},
     ["--scenario", "b.toml"],
     {"scenario": "[run]\nstop = 20\n", "inputs": {113: PER_ELEMENT}}),
    ("layers in order",
     {"a.toml": "[run]\nstop = 50\n[inputs]\n97 = 2\n379 = 0.2\n",
      "b.toml": "[inputs]\n97 = 1.2\n\"282[1]\" = 0.9\n"},
     ["--scenario", "a.toml", "--scenario", "b.toml"],
     {"scenario": [pathlib.Path("a.toml"), "b.toml"]}),
    ("inputs over time",
     {"series.toml": "[run]\nstop = 150\n[inputs]\n"
                     "282 = { time = [0, 60, 120], value = [0.4, 0.2, 0.3] }\n"
                     "97 = { time = [0, 100], value = [1.5, 1.0], interpolation = \"linear\" }\n"
                     "113 = { time = [0, 30], value = [[1,1,1,1,1,1,1,1], [2,2,2,2,1,1,1,1]] }\n"
                     "\"242[3]\" = { time = [50.5], value = [6e-4] }\n"},
     ["--scenario", "series.toml", "--columns", "33,49"],
     {"stop": 150, "columns": [33, 49], "inputs": {
         282: pd.Series([0.4, 0.2, 0.3], index=[0.0, 60.0, 120.0]),
         "97": {"time": [0, 100], "value": [1.5, 1.0], "interpolation": "linear"},
         113: {"time": [0, 30], "value": [[1] * 8, [2, 2, 2, 2, 1, 1, 1, 1]]},
         "242[3]": {"time": [50.5], "value": [6e-4]}}}),
    ("NumPy arrays and scalars (of no dimensions too), tuples and a DataFrame's column",
     {"np.toml": "[run]\nstop = 40\n[inputs]\n113 = [" + ", ".join(map(str, PER_ELEMENT)) + "]\n"
                 "282 = { time = [0, 20], value = [0.25, 0.5] }\n97 = 1.5\n\"242[2]\" = 6e-4\n"
                 "379 = { time = [0, 10], value = [[1,2,3,4,5,6,7,8], [8,7,6,5,4,3,2,1]] }\n"},
     ["--scenario", "np.toml", "--columns", "33,49", "--every", "3"],
     {"stop": np.float64(40), "every": np.int64(3), "columns": [33, 49], "inputs": {
         np.int64(113): np.array(PER_ELEMENT),
         282: pd.DataFrame({"v": [0.25, 0.5]}, index=[0.0, 20.0])["v"],
         97: np.float32(1.5),
         "242[2]": np.array(6e-4),
         379: {"time": np.array([0, 10]), "value": (tuple(range(1, 9)), np.arange(8.0, 0.0, -1.0))}}}),
    ("a number replaces a file's series, as --set does",
     {"series.toml": "[run]\nstop = 80\n[inputs]\n282 = { time = [0, 30], value = [0.4, 0.2] }\n"},
     ["--scenario", "series.toml", "--set", "282=0.3", "--columns", "49"],
     {"scenario": "series.toml", "inputs": {282: 0.3}, "columns": [49]}),
]


@pytest.mark.parametrize("name,files,args,kwargs", CASES, ids=[c[0] for c in CASES])
def test_run_equals_simruns_csv_bit_for_bit(folder, name, files, args, kwargs):
    for file, text in files.items():
        (folder / file).write_text(text)
    r = simrun_program(["run", *args, "--output", "run.csv"], folder)
    assert r.status == 0, r.err
    csv = read_csv((folder / "run.csv").read_text())

    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        frame = simrun.run(**kwargs)
    # The same warnings as simrun's.
    prefix = "simrun: warning: "
    assert [str(w.message) for w in told if w.category is simrun.SimrunWarning] == [
        line[len(prefix):] for line in r.err.splitlines() if line.startswith(prefix)]
    assert isinstance(frame, pd.DataFrame)
    assert frame.index.name == "time"
    assert ["time", *frame.columns] == csv.header
    assert same_bits(frame.index.to_numpy(), csv.rows[:, 0])
    assert same_bits(frame.to_numpy(), csv.rows[:, 1:])


def test_the_version_is_simruns(folder):
    r = simrun_program(["--version"], folder)
    assert r.status == 0, r.err
    assert r.out.splitlines()[0] == "simrun " + simrun.__version__
    assert re.fullmatch(r"\d+\.\d+\.\d+", simrun.__version__)


def test_labels_name_the_columns_and_inputs_change_the_run():
    base = simrun.run(columns=[49], stop=40)
    labelled = simrun.run('[labels]\n49 = "stock"\n', inputs={282: 0.65}, columns=[49], stop=40)
    assert list(labelled.columns) == [f"stock[{e}]" for e in range(8)]
    assert list(base.columns) == [f"V49[{e}]" for e in range(8)]
    # Input 282 drives the flow into level 33 and on to 49: every element moves.
    assert (labelled.to_numpy()[-1] != base.to_numpy()[-1]).all()


def test_default_scenario_is_the_text_that_the_run_uses(folder):
    text = simrun.default_scenario()
    assert "[run]" in text and "[inputs]" in text
    (folder / "default.toml").write_text(text)
    from_file = simrun.run(pathlib.Path("default.toml"), columns=[33])
    assert same_bits(from_file.to_numpy(), simrun.run(columns=[33]).to_numpy())


def test_every_keeps_every_kth_step_and_the_last():
    frame = simrun.run(stop=10, every=3, columns=[1])
    assert list(frame.index) == [0.0, 0.75, 1.5, 2.25, 3.0, 3.75, 4.5, 5.25, 6.0, 6.75, 7.5, 8.25, 9.0, 9.75, 10.0]


def test_info_gives_the_library_and_the_slot_map(folder):
    i = simrun.info()
    r = simrun_program(["info"], folder)
    assert r.status == 0, r.err
    lines = dict(line.split(None, 1) for line in r.out.splitlines()[:3])
    assert i["library"] == lines["library"]
    assert i["description"] == lines["description"]
    assert i["version"] == int(lines["version"])
    # The stretches cover the store without gap or overlap, with simrun's
    # uses and input kinds.
    assert sum(s["width"] for s in i["slots"]) == i["var_slots"]
    assert [s["first"] for s in i["slots"]] == list(np.cumsum([0] + [s["width"] for s in i["slots"]])[:-1])
    uses = {s["first"]: s["use"] for s in i["slots"] if s["role"] != "untouched"}
    kinds = {s["first"]: s["kind"].replace("_", " ") for s in i["slots"] if s["role"] == "input"}
    listed = [re.match(r"^ +(\d+) +(.+?)  +(.*)$", l).groups() for l in r.out.split("what the model does with it:\n")[1].splitlines()]
    assert {int(first): use for first, _, use in listed} == uses
    assert {int(first): role.split(", ")[1] for first, role, _ in listed if role.startswith("input, ")} == kinds
    roles = {s["first"]: s["role"] for s in i["slots"]}
    assert (roles[0], roles[81], roles[89], roles[290], roles[508], roles[145]) == (
        "clock", "level", "auxiliary", "initial_time", "input", "untouched")


def test_help_shows_the_signatures_and_docs():
    for f in (simrun.run, simrun.sweep, simrun.info, simrun.default_scenario, simrun.plot):
        assert f.__doc__ and len(f.__doc__.strip()) > 40, f
        assert "return" in f.__annotations__, f
    assert "ScenarioError" in simrun.run.__doc__


def test_describe_is_simruns_info_json(folder):
    r = simrun_program(["info", "--json"], folder)
    assert r.status == 0, r.err
    assert simrun.describe() == json.loads(r.out)
    # A scenario's labels and inputs are described.
    d = simrun.describe('[labels]\n49 = "infected"\n[inputs]\n282 = 0.3\n')
    blocks = {b["first"]: b for b in d["blocks"]}
    assert blocks[49]["label"] == "infected"
    assert d["scenario"]["inputs"]["282"] == [0.3] * 8
    assert {"through": 193, "from": 81, "to": 33} in d["flows"]
