"""What the Python suites share: the simrun program of this build, run in a
temporary folder, and its CSV output read back as doubles."""
from __future__ import annotations

import atexit
import os
import pathlib
import shutil
import subprocess
import tempfile
from typing import List, NamedTuple, Sequence

# matplotlib keeps a font cache in the user's folders; the suite's stays in
# a temporary folder of its own (the programs it starts inherit it).
os.environ["MPLCONFIGDIR"] = tempfile.mkdtemp(prefix="simrun-matplotlib-")
atexit.register(shutil.rmtree, os.environ["MPLCONFIGDIR"], True)

import numpy as np  # noqa: E402
import pytest  # noqa: E402

SIMRUN = os.environ.get("SIMRUN_PROGRAM", "")


class Program(NamedTuple):
    status: int
    out: str
    err: str


def empty_input():
    """An empty, nameless temporary file: the standard input of the programs the suites start."""
    return tempfile.TemporaryFile()


def simrun_program(args: Sequence[str], cwd: pathlib.Path) -> Program:
    """Runs the simrun command of this build with `args` in `cwd`."""
    assert SIMRUN, "SIMRUN_PROGRAM names the simrun program (the CTest run sets it)"
    with empty_input() as nothing:
        done = subprocess.run([SIMRUN, *args], cwd=cwd, capture_output=True, text=True, timeout=300, stdin=nothing)
    return Program(done.returncode, done.stdout, done.stderr)


class Csv(NamedTuple):
    header: List[str]
    rows: np.ndarray  # one row of doubles per line


def read_csv(text: str) -> Csv:
    """A CSV text of numbers, each field read back as the double it was written from."""
    lines = text.splitlines()
    rows = [[float(field) for field in line.split(",")] for line in lines[1:]]
    return Csv(lines[0].split(","), np.array(rows, dtype=np.float64))


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    """The same doubles bit for bit (every NaN counting as one, as CSV text keeps no payload)."""
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return False
    nan_a, nan_b = np.isnan(a), np.isnan(b)
    return bool(np.array_equal(nan_a, nan_b) and
                np.array_equal(a[~nan_a].view(np.uint64), b[~nan_b].view(np.uint64)))


def simrun_error(args: Sequence[str], cwd: pathlib.Path) -> str:
    """The message of a simrun command that refuses its input (exit status 2)."""
    r = simrun_program(args, cwd)
    assert r.status == 2, r
    prefix = "simrun: error: "
    line = [l for l in r.err.splitlines() if l.startswith(prefix)][-1]
    return line[len(prefix):]


@pytest.fixture
def folder(tmp_path, monkeypatch) -> pathlib.Path:
    """A temporary folder that the test also runs in."""
    monkeypatch.chdir(tmp_path)
    return tmp_path
