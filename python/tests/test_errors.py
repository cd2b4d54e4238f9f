"""Bad input raises ScenarioError (a ValueError) with simrun's message, and a
library that cannot be used raises OSError with simrun's message and its
path."""
from __future__ import annotations

import math
import os
import pathlib

import numpy as np
import pandas as pd
import pytest

import simrun
from conftest import simrun_error, simrun_program

# name, files, simrun's arguments, the Python call
FILE_ERRORS = [
    ("unknown key", {"bad.toml": "[run]\nstop = 30\nstp = 3\n"}, ["--scenario", "bad.toml"],
     lambda: simrun.run("bad.toml")),
    ("a level as input", {"bad.toml": "[inputs]\n49 = 1\n"}, ["--scenario", "bad.toml"],
     lambda: simrun.run(pathlib.Path("bad.toml"))),
    ("TOML syntax", {"bad.toml": "[run\nstop = 3\n"}, ["--scenario", "bad.toml"],
     lambda: simrun.run(["bad.toml"])),
    ("no such file", {}, ["--scenario", "missing.toml"], lambda: simrun.run("missing.toml")),
    ("stop before start", {"bad.toml": "[run]\nstart = 10\nstop = 5\n"}, ["--scenario", "bad.toml"],
     lambda: simrun.run("bad.toml")),
    ("a bad second layer", {"ok.toml": "[run]\nstop = 5\n", "bad.toml": "[lookups]\nx = [0, 1]\n"},
     ["--scenario", "bad.toml"], lambda: simrun.run(["ok.toml", "bad.toml"])),
    ("a sweep over a bad file", {"bad.toml": "[inputs]\n97 = \"high\"\n"},
     ["sweep", "--scenario", "bad.toml", "--vary", "282=1,2"],
     lambda: simrun.sweep({282: [1, 2]}, scenario="bad.toml")),
]


@pytest.mark.parametrize("name,files,args,call", FILE_ERRORS, ids=[c[0] for c in FILE_ERRORS])
def test_scenario_errors_have_simruns_message(folder, name, files, args, call):
    for file, text in files.items():
        (folder / file).write_text(text)
    message = simrun_error(args, folder)
    with pytest.raises(simrun.ScenarioError) as raised:
        call()
    assert str(raised.value) == message
    assert isinstance(raised.value, ValueError)


# name, simrun's option, the Python call, what the Python message starts with
OPTION_ERRORS = [
    ("outside the store", ["--set", "999=1"], lambda: simrun.run(inputs={999: 1}), "inputs[999]: [inputs] "),
    ("no such element", ["--set", "282[9]=1"], lambda: simrun.run(inputs={"282[9]": 1}),
     "inputs['282[9]']: [inputs] "),
    ("an auxiliary", ["--set", "193=1"], lambda: simrun.run(inputs={193: 1.0}), "inputs[193]: [inputs] "),
    ("the initial time", ["--set", "290=1"], lambda: simrun.run(inputs={"290": 1}), "inputs['290']: [inputs] "),
    ("unknown method", ["--method", "midpoint"], lambda: simrun.run(method="midpoint"), "method: "),
    ("every zero", ["--every", "0"], lambda: simrun.run(every=0), "every: "),
    ("untouched column", ["--columns", "150"], lambda: simrun.run(columns=[150]), "columns: "),
    ("not a block", ["--columns", "81,x"], lambda: simrun.run(columns="81,x"), "columns: "),
    ("varied twice", ["sweep", "--vary", "282=1,2", "--vary", "282[3]=1"],
     lambda: simrun.sweep({282: [1, 2], "282[3]": [1, 1]}), "cases 282[3]: "),
    # Values go through the host library's rule, as --vary and --cases do;
    # a DataFrame's gap is NaN.
    ("a gap in a DataFrame of cases", ["sweep", "--vary", "282=0.3,nan"],
     lambda: simrun.sweep(pd.DataFrame({282: [0.3, np.nan], 97: [1.0, 2.0]})), "cases row 2, 282: "),
    ("an infinite case", ["sweep", "--vary", "282=0.1,inf"],
     lambda: simrun.sweep({282: [0.1, np.inf]}), "cases row 2, 282: "),
    ("a NaN case of an element", ["sweep", "--vary", "282[3]=0.1,nan"],
     lambda: simrun.sweep({"282[3]": [0.1, math.nan]}), "cases row 2, 282[3]: "),
    ("bands over a NaN case", ["sweep", "--vary", "282=nan,0.1", "--bands", "49"],
     lambda: simrun.bands({282: [np.nan, 0.1]}, bands=49), "cases row 1, 282: "),
    ("a NaN input of a run", ["--set", "282=nan"], lambda: simrun.run(inputs={282: math.nan}), "inputs[282]: "),
    ("an infinity that means nothing", ["--set", "97=inf"], lambda: simrun.run(inputs={97: math.inf}),
     "inputs[97]: "),
    ("a NaN input of a comparison", ["--set", "97=nan"],
     lambda: simrun.compare({"a": None, "b": None}, inputs={97: math.nan}), "inputs[97]: "),
    ("a NaN input of a sensitivity study", ["--set", "97=nan"],
     lambda: simrun.sensitivity({282: "uniform(0.1,0.5)"}, 4, "peak:49", inputs={97: math.nan}), "inputs[97]: "),
    ("every below any whole number of 64 bits", ["--every", "-9223372036854775809"],
     lambda: simrun.run(every=-2**63 - 1), "every: "),
]


@pytest.mark.parametrize("name,args,call,prefix", OPTION_ERRORS, ids=[c[0] for c in OPTION_ERRORS])
def test_option_errors_give_simruns_reason_for_the_argument(folder, name, args, call, prefix):
    message = simrun_error(args, folder)
    reason = message.split(": ", 1)[1]
    with pytest.raises(simrun.ScenarioError) as raised:
        call()
    assert str(raised.value) == prefix + reason


# A scenario file that is not there, in every call that reads one.
MISSING_FILES = [
    lambda: simrun.run("missing.toml"),
    lambda: simrun.run(["[run]\nstop = 5\n", pathlib.Path("missing.toml")]),
    lambda: simrun.sweep({282: [0.1, 0.2]}, scenario="missing.toml"),
    lambda: simrun.compare(["missing.toml", "[run]\nstop = 5\n"]),
    lambda: simrun.bands({282: [0.1]}, bands=49, scenario="missing.toml"),
]


@pytest.mark.parametrize("call", MISSING_FILES)
def test_a_missing_scenario_file_is_file_not_found_and_a_scenario_error(folder, call):
    with pytest.raises(FileNotFoundError) as raised:
        call()
    assert isinstance(raised.value, simrun.ScenarioError)
    assert isinstance(raised.value, simrun.MissingFileError)
    assert raised.value.filename == "missing.toml"
    assert str(raised.value) == "cannot read the scenario file missing.toml: no such file"


# Values of the wrong shape, with what the message must say: the words of
# the scenario's reader (as a scenario file's), at the place Python names.
SHAPE_ERRORS = [
    (lambda: simrun.run(inputs={282: [0.1, 0.2]}),
     "inputs[282]: input 282 takes one number for all eight elements or an array of 8, not 2 values"),
    (lambda: simrun.run(inputs={508: [0.1] * 8}), "inputs[508]: input 508 takes one number, not an array"),
    (lambda: simrun.run(inputs={"282[3]": (0.1, 0.2)}), "inputs['282[3]']: input 282[3] takes one number, not an array"),
    (lambda: simrun.run(inputs={282: "high"}), "inputs[282]: input 282 must be a number, not a str"),
    (lambda: simrun.run(inputs={282: None}), "inputs[282]: input 282 must be a number, not None"),
    (lambda: simrun.run(inputs={282: True}), "inputs[282]: input 282 must be a number, not a bool"),
    (lambda: simrun.run(inputs={113: [1.0] * 7 + ["x"]}), "inputs[113][7]: input 113[7] must be a number, not a str"),
    (lambda: simrun.run(inputs={282: 0.1, "282": 0.2}), "inputs['282']: names '282' as inputs[282] does; give it once"),
    (lambda: simrun.run(dt=-0.5), "dt: [run] dt, the time step, must be a positive number, not -0.5"),
    (lambda: simrun.run(start=float("nan")), "start: [run] start must be a finite number, not nan"),
    (lambda: simrun.run(stop=-1), "stop: [run] stop = -1 lies before start = 0"),
    (lambda: simrun.run(stop="10"), "stop: [run] stop must be a number, not a str"),
    (lambda: simrun.run(method=4), "method: [run] method must be a string, not an int"),
    (lambda: simrun.run(every=2.5), "every: [run] every must be a whole number of steps, not a float"),
    (lambda: simrun.run(every=True), "every: [run] every must be a whole number of steps, not a bool"),
    (lambda: simrun.sweep({282: [1, 2], 97: [1]}), "cases: the inputs have different numbers of values"),
    (lambda: simrun.sweep({}), "cases: no inputs to vary"),
    (lambda: simrun.sweep({282: [1]}, measures=["mean"]), "measures: 'mean' is not a measure"),
    (lambda: simrun.sweep({282: [1]}, threads=0), "threads: 0 is not a number of threads"),
    (lambda: simrun.sweep({282: [1]}, inputs={97: "x"}), "inputs[97]: input 97 must be a number, not a str"),
]


@pytest.mark.parametrize("call,message", SHAPE_ERRORS, ids=[m.split(":")[0] + str(i) for i, (c, m) in
                                                            enumerate(SHAPE_ERRORS)])
def test_arguments_of_the_wrong_shape_are_refused(call, message):
    with pytest.raises(simrun.ScenarioError) as raised:
        call()
    assert str(raised.value).startswith(message)


# Arguments that are no mapping, or keys that name nothing, are the wrong type.
TYPE_ERRORS = [
    (lambda: simrun.run(inputs=[(282, 0.4)]), "inputs must be a dict of input names to values"),
    (lambda: simrun.run(inputs={2.5: 0.4}), "inputs: 2.5 is no key (a name or a whole number"),
    (lambda: simrun.run(inputs={282: {("time",): [0], "value": [1]}}), "inputs[282]: ('time',) is no key"),
]


@pytest.mark.parametrize("call,message", TYPE_ERRORS, ids=[m.split(" ")[0] + str(i) for i, (c, m) in
                                                          enumerate(TYPE_ERRORS)])
def test_values_of_the_wrong_type_are_a_type_error(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value).startswith(message)


SERIES_ERRORS = [
    (282, {"time": [5, 0], "value": [0.2, 0.4]},
     "inputs[282]['time'][1]: input 282 time does not increase: time[1] = 0 after time[0] = 5"),
    (282, pd.Series([0.2, 0.4], index=[5.0, 0.0]),
     "inputs[282].index[1]: input 282 time does not increase: time[1] = 0 after time[0] = 5"),
    (282, pd.Series([0.2, "x"], index=[0.0, 5.0]), "inputs[282].values[1]: input 282 value[1] must be a number"),
    (282, {"time": [0, 10], "value": [0.2]}, "inputs[282]['value']: input 282 has 2 times but 1 value"),
    (282, {"time": [0], "value": [float("inf")]},
     "inputs[282]['value'][0]: input 282 value[0] must be a finite number, not inf"),
    (282, {"time": [0], "value": [[0.1, 0.2]]},
     "inputs[282]['value'][0]: input 282 value[0] takes one number for all eight elements or an array of 8"),
    (508, {"time": [0], "value": [[0.1] * 8]}, "inputs[508]['value'][0]: input 508 value[0] must be a number"),
    (282, {"time": [0], "value": [0.1], "interpolation": "cubic"},
     "inputs[282]['interpolation']: the interpolation 'cubic' is not known (step or linear)"),
    (282, {"time": [0], "values": [0.1]},
     "inputs[282]['values']: unknown key 'values' in input 282 (known keys: time, value, interpolation)"),
    (282, {"value": [0.1]}, "inputs[282]: input 282 over time needs a time and a value array"),
    (282, {"time": [], "value": []}, "inputs[282]['time']: input 282 time has no points"),
    (282, {"time": 0, "value": [0.1]}, "inputs[282]['time']: input 282 time must be an array, not an int"),
    (49, {"time": [0], "value": [1]}, "inputs[49]: [inputs] slot 49 is a level block, not an input"),
]


@pytest.mark.parametrize("name,series,message", SERIES_ERRORS, ids=[m.split(": ", 1)[1] for n, s, m in SERIES_ERRORS])
def test_inputs_over_time_are_checked_before_anything_runs(name, series, message):
    with pytest.raises(simrun.ScenarioError) as raised:
        simrun.run(inputs={name: series})
    assert str(raised.value).startswith(message)


LIBRARY_ERRORS = [
    ("no such file", lambda build: "/nonexistent/SIM.so"),
    ("a folder", lambda build: build),
    ("an entry point missing", lambda build: os.path.join(build, "tests", "host", "fixtures",
                                                          "missing_entry_point.so")),
    ("another interface version", lambda build: os.path.join(build, "tests", "host", "fixtures",
                                                             "other_version.so")),
]


@pytest.mark.parametrize("name,path_of", LIBRARY_ERRORS, ids=[c[0] for c in LIBRARY_ERRORS])
def test_a_library_that_cannot_be_used_raises_oserror_with_its_path(folder, name, path_of):
    path = path_of(os.environ["SIM_BUILD_DIR"])
    r = simrun_program(["info", "--library", path], folder)
    assert r.status == 1
    message = r.err.strip().split("simrun: error: ", 1)[1]
    for call in (lambda: simrun.info(library=path), lambda: simrun.run(library=path, stop=1),
                 lambda: simrun.sweep({282: [1]}, library=path)):
        with pytest.raises(OSError) as raised:
            call()
        assert str(raised.value) == message
        assert path in str(raised.value)
