"""simrun.optimize against the simrun optimize command: the same decision, report,
history and decided scenario, bit for bit; the decided scenario run again by
simrun.run giving the objective; bad options refused with the command's
messages."""
from __future__ import annotations

import re

import numpy as np
import pytest

import simrun
from conftest import simrun_program

SHORT = "[run]\nstop = 150\n"

# A robust policy study: the day T from which 282 takes a value, and the
# value, for the lowest 90th-percentile peak of level 49's total over 11
# draws of 97 and 242.
ROBUST_ARGS = ["--decide", "282@T=40:100", "--decide-value", "282=0.1:0.6", "--minimize", "peak:49[*]",
               "--subject-to", "final:25[*] >= 2e4", "--sample", "97=uniform(1,2)", "--sample",
               "242=uniform(0.5,1)", "--samples", "11", "--over", "p90", "--max-runs", "1100"]


def test_the_same_decision_and_files_as_the_command(tmp_path):
    (tmp_path / "short.toml").write_text(SHORT)
    done = simrun_program(["optimize", "--scenario", "short.toml", *ROBUST_ARGS, "--threads", "1", "--report",
                           "report.csv", "--history", "history.csv", "--output", "best.toml", "--draws",
                           "draws.csv"], tmp_path)
    assert done.status == 0, done.err
    r = simrun.optimize({"282@T": (40, 100)}, decide_value={282: (0.1, 0.6)}, minimize="peak:49[*]",
                        subject_to="final:25[*] >= 2e4", sample={97: "uniform(1,2)", 242: "uniform(0.5,1)"},
                        samples=11, over="p90", max_runs=1100, threads=4, scenario=str(tmp_path / "short.toml"))
    assert r.summary == done.out
    assert r.report == (tmp_path / "report.csv").read_text()
    assert r.history_csv == (tmp_path / "history.csv").read_text()
    assert r.scenario == (tmp_path / "best.toml").read_text()
    draws = np.loadtxt(tmp_path / "draws.csv", delimiter=",", skiprows=1)
    assert list(r.draws.columns) == ["97", "242"]
    assert np.array_equal(r.draws.to_numpy(), draws)
    assert list(r.decision.index) == ["282@T", "282 from T"]
    assert r.constraints["met"].all()
    assert len(r.history) == r.runs["total"] // 11


def test_the_decided_scenario_runs_again_to_the_objective():
    r = simrun.optimize("282=0.2:0.6", maximize="final:25[*] - 10*peak:49[*]", max_runs=2000)
    assert r.decision.loc["282", "bound"] == "inside"
    frame = simrun.run(r.scenario, columns=[25, 49])
    level_25 = frame[[f"V25[{e}]" for e in range(8)]].to_numpy()
    level_49 = frame[[f"V49[{e}]" for e in range(8)]].to_numpy()

    def total(rows):
        out = np.zeros(len(rows))
        for e in range(8):
            out = out + rows[:, e]
        return out

    assert 1.0 * total(level_25)[-1] + -10.0 * total(level_49).max() == r.objective


@pytest.mark.parametrize("options, message", [
    (dict(decide="282=0.6:0.2", minimize="peak:49[*]"), "--decide 282=0.6:0.2: LOW must be below HIGH"),
    (dict(decide={282: (0.2,)}, minimize="peak:49[*]"), "decide 282: give (low, high) or (low, high, start)"),
    (dict(decide="282=0.2:0.6"), "optimize needs an objective"),
    (dict(decide="282=0.2:0.6", minimize="peak:49"), "peak:49 has a value per element"),
    (dict(decide="282=0.2:0.6", minimize="peak:49[*]", over="p90"), "--samples and --over go with --sample"),
    (dict(decide="282=0.2:0.6", minimize="peak:49[*]", subject_to=[5]), "subject_to: 5 is not a constraint"),
    (dict(decide="282=0.2:0.6", minimize="peak:49[*]", stop=60, max_runs=200,
          subject_to="final:25[*] >= 1e12"), "no decision tried meets every constraint"),
])
def test_bad_options_are_refused(options, message, tmp_path):
    plot = tmp_path / "search.png"
    with pytest.raises(simrun.ScenarioError, match=re.escape(message)):
        simrun.optimize(plot=plot, **options)
    assert not plot.exists()
