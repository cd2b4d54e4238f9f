"""The package around the runs: its plot, its life without matplotlib, and
the tree that cmake --install makes."""
from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import simrun
from conftest import empty_input


def test_plot_draws_simruns_panels(folder):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    frame = simrun.run('title = "Labelled"\n[labels]\n33 = "stock"\n', stop=40)
    figure = simrun.plot(frame, file=folder / "run.png")
    # simrun's default plot: levels 81, 33, 49, 25 and 65, a line per element.
    assert [ax.get_title(loc="left") for ax in figure.axes] == [
        "level 81", "level 33: stock", "level 49", "level 25", "level 65"]
    assert [ax.get_ylabel() for ax in figure.axes][:2] == ["V81", "stock"]
    assert all(len(ax.get_lines()) == 8 for ax in figure.axes)
    line = figure.axes[1].get_lines()[3]
    assert list(line.get_ydata()) == list(frame["stock[3]"])
    assert figure._suptitle.get_text() == "Labelled (euler, dt = 0.25)"
    legend = figure.legends[0]
    assert legend.get_title().get_text() == "elements"
    assert [t.get_text() for t in legend.get_texts()] == [f"element {e}" for e in range(8)]
    assert (folder / "run.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    chosen = simrun.plot(simrun.run(columns=[137, 49], stop=12))
    assert [ax.get_title(loc="left") for ax in chosen.axes] == ["input 137", "level 49"]
    with pytest.raises(ValueError, match="no block 81"):
        simrun.plot(simrun.run(columns=[49], stop=12), blocks=[81])


def python_with(code: str, env: dict, cwd: pathlib.Path) -> subprocess.CompletedProcess:
    with empty_input() as nothing:
        return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True, text=True,
                              timeout=120, stdin=nothing)


def test_the_package_works_without_matplotlib(folder):
    code = ("import sys; sys.modules['matplotlib'] = None\n"
            "import simrun\n"
            "print(simrun.run(stop=12).shape)\n"
            "try:\n    simrun.plot(simrun.run(stop=12))\n"
            "except ImportError as e:\n    print(e)\n")
    r = python_with(code, dict(os.environ), folder)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["(49, 88)", "simrun.plot needs matplotlib (Debian: python3-matplotlib)"]


def test_import_leaves_the_heavy_packages_to_the_first_call_that_needs_them(folder):
    # `import simrun` stays quick: numpy, pandas, xarray and matplotlib come
    # in with the first call that uses them, and that call's result is the
    # usual one.
    heavy = ["concurrent.futures", "matplotlib", "numpy", "pandas", "xarray"]
    code = ("import sys\n"
            "import simrun\n"
            f"print(sorted(m for m in {heavy!r} if m in sys.modules))\n"
            "frame = simrun.run(stop=12, columns=[81])\n"
            "import pandas\n"
            "print(type(frame) is pandas.DataFrame, frame.index.name, frame.shape)\n"
            "print(type(simrun.sweep({282: [0.3, 0.4]}, columns=[49])) is pandas.DataFrame)\n")
    r = python_with(code, dict(os.environ), folder)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["[]", "True time (49, 8)", "True"]


@pytest.mark.parametrize("missing", ["numpy", "pandas"])
@pytest.mark.parametrize("through_another_interpreter", [False, True])
def test_an_interpreter_that_cannot_load_the_package_is_told_why(folder, tmp_path, missing,
                                                                 through_another_interpreter):
    # The interpreter the module was built for, lacking a package, is told to
    # install it; another interpreter (a python3 earlier on PATH) is told which
    # one the module needs.
    python = sys.executable
    if through_another_interpreter:
        python = str(tmp_path / "python3")
        shutil.copy(os.path.realpath(sys.executable), python)  # another interpreter's file, as pyenv's
    code = f"import sys; sys.modules[{missing!r}] = None\nimport simrun\n"
    with empty_input() as nothing:
        r = subprocess.run([python, "-c", code], cwd=folder, capture_output=True, text=True, timeout=120,
                           stdin=nothing)
    assert r.returncode != 0
    last = r.stderr.strip().splitlines()[-1]
    assert missing in last, last
    if through_another_interpreter:
        assert last.startswith("ImportError: simrun was built for "), r.stderr
        assert "scripts/python.sh" in last, last
    else:
        assert last.startswith("ImportError: simrun cannot load what it needs into "), r.stderr
        assert "scripts/install-deps.sh python" in last, last


def test_cmake_install_puts_an_importable_package_into_the_prefix(folder):
    prefix = folder / "prefix"
    with empty_input() as nothing:
        done = subprocess.run([os.environ.get("SIM_CMAKE", "cmake"), "--install", os.environ["SIM_BUILD_DIR"],
                               "--prefix", str(prefix)], capture_output=True, text=True, timeout=120, stdin=nothing)
    assert done.returncode == 0, done.stderr
    site = prefix / os.environ["SIM_PYTHON_INSTALL_DIR"]
    # Moved elsewhere, the tree still finds its library.
    moved = folder / "moved"
    prefix.rename(moved)
    site = moved / os.environ["SIM_PYTHON_INSTALL_DIR"]
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(site)
    # The diagram is drawn by the drawing module, beside the library.
    r = python_with("import simrun\nprint(simrun.__file__)\nprint(simrun.info()['library'])\n"
                    "print(simrun.run(stop=12, columns=[81]).shape)\n"
                    "print(simrun.diagram()[:5])\n", env, folder)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [str(site / "simrun" / "__init__.py"), str(moved / "lib" / "SIM.so"),
                                     "(49, 8)", "<?xml"]


def test_ctrl_c_during_a_first_use_import_waits_for_the_import(folder):
    # Ctrl-C while a module the package loads at first use is being imported
    # comes once the import is whole, so the module (and the package) work
    # afterwards instead of staying half-made.
    code = ("import importlib, signal, sys\n"
            "import simrun._lazy as lazy\n"
            "real = importlib.import_module\n"
            "def interrupted(name):\n"
            "    signal.raise_signal(signal.SIGINT)\n"
            "    return real(name)\n"
            "lazy.importlib.import_module = interrupted\n"
            "module = lazy.LazyModule('csv')\n"
            "try:\n"
            "    module.reader\n"
            "    print('not interrupted')\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted after', 'csv' in sys.modules)\n"
            "lazy.importlib.import_module = real\n"
            "print(module.QUOTE_ALL == __import__('csv').QUOTE_ALL)\n")
    r = python_with(code, dict(os.environ), folder)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["interrupted after True", "True"]


@pytest.mark.parametrize("work", [
    "simrun.sweep({282: [0.2 + 1e-6 * i for i in range(200000)]}, columns=[49], threads=2)",
    "simrun.run(stop=5e7, columns=[49], every=1000)",
    "simrun.bands(sample={282: 'uniform(0.2,0.5)'}, samples=200000, bands=49, elements=[0], every=100, threads=2)",
    "simrun.sensitivity({282: 'uniform(0.2,0.5)'}, 100000, 'peak:49[0]', threads=2)",
    "simrun.compare(['[run]\\n'] * 4, stop=2.5e7, method='rk4', columns=[49], elements=[0], threads=2)",
    "simrun.optimize('282=0.2:0.6', minimize='peak:49[*]', sample={97: 'uniform(1,2)'}, samples=100000, "
    "max_runs=10**8, threads=2)",
])
def test_ctrl_c_stops_a_long_run_or_sweep(folder, work):
    # Work of several minutes; Ctrl-C (SIGINT) stops it within a moment (the
    # runs under way too), and the interpreter goes on with the package
    # usable.
    code = ("import signal, sys, simrun, threading\n"
            "timer = threading.Timer(0.5, signal.raise_signal, (signal.SIGINT,))\n"
            "timer.start()\n"
            "try:\n"
            f"    {work}\n"
            "    print('finished')\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted')\n"
            "print(simrun.run(stop=12, columns=[81]).shape)\n"
            "print(simrun.compare(['[run]\\nstop = 12\\n'] * 2, columns=[81], threads=2).shape)\n")
    r = python_with(code, dict(os.environ), folder)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["interrupted", "(49, 8)", "(16, 8)"]
