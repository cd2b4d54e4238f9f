"""simrun sweep --trajectories FILE.nc opened with xarray: the same values as
the CSV trajectories bit for bit, the cases' inputs as the sweep's table and
draws give them, the run's settings as attributes, and the same dataset as
simrun.sweep(..., trajectories=True)."""
from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import simrun
from conftest import read_csv, same_bits, simrun_program

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")


def sweep(folder, args, trajectories, output="sweep.csv"):
    r = simrun_program(["sweep", *args, "--trajectories", trajectories, "--output", output], folder)
    assert r.status == 0, r.err
    return r


def assert_equals_csv(ds, csv_path, columns):
    """Each (case, time) value of the dataset against the long CSV's row."""
    csv = read_csv(csv_path.read_text())
    assert csv.header == ["case", "time", *columns]
    cases, times = ds.sizes["case"], ds.sizes["time"]
    assert csv.rows.shape == (cases * times, 2 + len(columns))
    assert same_bits(np.repeat(ds["case"].values, times).astype(np.float64), csv.rows[:, 0])
    assert same_bits(np.tile(ds["time"].values, cases), csv.rows[:, 1])
    for k, name in enumerate(columns):
        assert ds[name].dims == ("case", "time")
        assert same_bits(ds[name].values.ravel(), csv.rows[:, 2 + k]), name


def test_a_ranges_sweep_equals_its_csv_and_keeps_its_inputs_and_settings(folder):
    (folder / "s.toml").write_text('title = "short year"\n[run]\nstop = 40\ndt = 0.5\nmethod = "rk4"\n'
                                   '[labels]\n33 = "flow"\n[units]\n33 = "items/day"\n')
    args = ["--scenario", "s.toml", "--vary", "282[3]=0.2:0.6:4", "--vary", "97=1,1.5,2", "--columns", "49[2],33",
            "--every", "3", "--threads", "3"]
    sweep(folder, args, "t.nc")
    sweep(folder, args, "t.csv", "again.csv")
    with xr.open_dataset(folder / "t.nc") as ds:
        columns = ["V49[2]", *[f"flow[{e}]" for e in range(8)]]
        assert sorted(ds.data_vars) == sorted(columns)
        assert_equals_csv(ds, folder / "t.csv", columns)
        # The inputs of each case are coordinates over case, as the table gives them.
        table = read_csv((folder / "sweep.csv").read_text())
        assert table.header[:3] == ["case", "282[3]", "97"]
        assert list(ds["case"].values) == list(range(12))
        for k, name in enumerate(["282[3]", "97"]):
            assert name in ds.coords and ds[name].dims == ("case",)
            assert same_bits(ds[name].values, table.rows[:, 1 + k]), name
        assert (ds["282[3]"].attrs["block"], ds["282[3]"].attrs["element"]) == (282, 3)
        assert "element" not in ds["97"].attrs
        assert ds.attrs["title"] == "short year"
        assert (ds.attrs["start"], ds.attrs["stop"], ds.attrs["dt"], ds.attrs["method"], ds.attrs["every"]) == \
            (0.0, 40.0, 0.5, "rk4", 3)
        assert "seed" not in ds.attrs
        flow = ds["flow[5]"].attrs
        assert (flow["block"], flow["element"], flow["label"], flow["units"]) == (33, 5, "flow", "items/day")
        assert "label" not in ds["V49[2]"].attrs and ds["V49[2]"].attrs["element"] == 2


def test_a_monte_carlo_sweep_keeps_its_draws_seed_and_design(folder):
    args = ["--stop", "30", "--sample", "282=normal(0.4,0.05)", "--sample", "97[1]=uniform(1,2)", "--samples", "25",
            "--seed", "11", "--design", "lhs", "--columns", "65"]
    sweep(folder, args, "mc.nc")
    sweep(folder, args, "mc.csv", "again.csv")
    draws = pd.read_csv(folder / "sweep.draws.csv", float_precision="round_trip")
    with xr.open_dataset(folder / "mc.nc") as ds:
        assert_equals_csv(ds, folder / "mc.csv", [f"V65[{e}]" for e in range(8)])
        for name in ["282", "97[1]"]:
            assert same_bits(ds[name].values, draws[name].to_numpy()), name
        assert ds["282"].attrs["distribution"] == "normal(0.4,0.05)"
        assert ds["97[1]"].attrs["distribution"] == "uniform(1,2)"
        assert (int(ds.attrs["seed"]), ds.attrs["design"]) == (11, "lhs")


def test_the_file_opens_as_the_dataset_that_simrun_sweep_returns(folder):
    sweep(folder, ["--vary", "282=0.3,0.5", "--vary", "508=0.25,0.5", "--columns", "49", "--every", "4"], "t.nc")
    expected = simrun.sweep({282: [0.3, 0.3, 0.5, 0.5], 508: [0.25, 0.5, 0.25, 0.5]}, columns=[49], every=4,
                            trajectories=True)
    with xr.open_dataset(folder / "t.nc") as ds:
        xr.testing.assert_equal(simrun.by_block(ds), expected)
