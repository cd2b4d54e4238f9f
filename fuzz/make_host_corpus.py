#!/usr/bin/env python3
"""Writes the seed corpus of host_fuzz into fuzz/host_corpus/ (the files are
committed; run this again after adding a parser or a bad file to the suites).

A seed is one byte naming the parser (as host_fuzz.cpp numbers them) and the
text it parses: the default scenario, the bad files and options of the host
suites, and a state that simrun saved. Usage: make_host_corpus.py [SIMRUN]
with the Python that the build found (Python3_EXECUTABLE in build/CMakeCache.txt): given
the build's simrun, the default scenario's seed is the text that the host
library writes for it (the package beside simrun gives it) and the state
seed is made by a short run."""
import pathlib
import subprocess
import sys
import tempfile

SCENARIO, CASES, SERIES_STEP, SERIES_LINEAR, SET, VARY, STATE = range(7)

SCENARIOS = {
    "every table": "title = \"a policy\"\n[run]\nstop = 30.0\nmethod = \"rk4\"\nevery = 2\n[inputs]\n"
                   "\"282[3]\" = 0.5\n508 = 0.25\n[lookups.5]\nx = [0.0, 1.0]\ny = [0.0, 1.0]\n[labels]\n"
                   "49 = \"infected\"\n",
    "series": "[run]\nstop = 100\n[inputs]\n282 = { time = [0, 60], value = [[0.25, 0.3, 0.35, 0.4, 0.45, 0.5, "
              "0.55, 0.6], [0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2]] }\n97 = { time = [0, 4], value = [0.3, 0.1], "
              "interpolation = \"linear\" }\n",
    "labels": "[labels]\nelements = [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\", \"h\"]\n49 = \"x\"\n33 = \"y\"\n"
              "[units]\n49 = \"people\"\n",
    "unknown key": "[run]\nstop = 30\nstp = 3\n",
    "unknown table": "[input]\n97 = 1\n",
    "a level": "[inputs]\n49 = 1\n",
    "inside a block": "[inputs]\n283 = 1\n",
    "wrong count": "[inputs]\n282 = [0.1, 0.2, 0.3]\n",
    "not a number": "[inputs]\n113 = [1, 1, 1, true, 1, 1, 1, 1]\n",
    "zero time step": "[run]\ndt = 0\n",
    "stop before start": "[run]\nstart = 10\nstop = 5\n",
    "start after the default's stop": "[run]\nstart = 400\n",
    "x not increasing": "[lookups]\nx = [0, 0.5, 0.2]\ny = [0, 1, 2]\n",
    "x and y differ": "[lookups]\nx = [0, 1]\ny = [0]\n",
    "far apart": "[lookups]\nx = [-1e308, 1e308]\ny = [-1.7976931348623157e308, 1.7976931348623157e308]\n",
    "syntax": "[run\n",
    "every": "[run]\nevery = 0\n",
    "series times fall": "[inputs]\n282 = { time = [0, 60, 50], value = [1, 2, 3] }\n",
    "series value NaN": "[inputs]\n\"282[3]\" = { time = [0, 1], value = [1, nan] }\n",
    "series file": "[series]\nfile = \"policy.csv\"\ninterpolation = \"linear\"\n",
    "NaN input": "[inputs]\n97 = nan\n",
    "infinite input": "[inputs]\n476 = -inf\n500 = inf\n97 = inf\n",
    "dt too small": "[run]\nstart = 1048575.9999\nstop = 1048576.0001\ndt = 1.5e-10\n",
    "deep key": "a" + ".b" * 200 + " = 1\n",
    "deep header": "[" + ".".join(["'q'"] * 200) + "]\n",
    "dotted": "run.stop = 3\ninputs.97 = 2\n\"inputs\".\"282[1]\" = 0.3\n",
    "label collisions": "[labels]\n49 = \"x\"\n049 = \"y\"\n33 = \"time\"\n41 = \"V33\"\n",
    "nested": "x = " + "[" * 300 + "]" * 300 + "\n",
    "byte-order mark": "\ufeff[run]\nstop = 30\n",
    "two byte-order marks": "\ufeff\ufeff[run]\nstop = 30\n",
    "element names as numbers": "[labels]\nelements = [\"7\", \"6\", \"5\", \"4\", \"3\", \"2\", \"1\", \"0\"]\n",
}
CASES_FILES = {
    "cases": "282[5], 97\n0.45, 1.5\n# a comment\n0.3, 2\n",
    "a level": "282,49\n1,2\n",
    "short row": "282,97\n1,2\n3\n",
    "NaN": "282,476\n0.3,5\n0.4,nan\n",
    "twice": "282,282[1]\n1,2\n",
    "no header": "# nothing\n\n",
    "byte-order mark": "\ufeff282,97\r\n0.3,1\r\n",
    "CR only": "282,97\r0.3,1\r0.4,2\r",
}
SERIES_FILES = {
    "series": "time,282,97[2]\n0,0.3,1\n20,0.5,2\n40,0.1,3\n",
    "no time": "282,97\n0,1\n",
    "times fall": "time,282\n0,1\n5,2\n3,3\n",
    "NaN": "time,282\n0,nan\n",
    "short row": "time,282,97\n0,1\n",
    "byte-order mark": "\ufefftime,282\r\n0,0.3\r\n5,0.5\r\n",
    "CR only": "time,282\n0,0.3\r5,0.5\r",
}
SETS = {
    "sets": "282=0.4\n282[3]=0.5\n508=0.25\n476=-inf\n",
    "bad": "150=1\n41=1\n290=1\n282[8]=1\n97=fast\n282=nan\n",
    "no value": "282\n=1\n282[=1\n",
}
VARIES = {
    "ranges": "282=0.2:0.6:9\n97=1,1.5,2\n",
    "bad": "49=1:2:3\n282=1:2\n282=1:2:0\n",
    "twice": "282=1,2\n282[1]=3,4\n",
    "far apart": "282=-1e308:1e308:3\n",
    "NaN": "97=1,nan\n",
}


def main():
    out = pathlib.Path(__file__).resolve().parent / "host_corpus"
    out.mkdir(exist_ok=True)
    # What the fuzzer found (seeds named KIND_finding_...) is committed by
    # hand and kept; the seeds below are written afresh.
    for old in out.iterdir():
        if "_finding_" not in old.name:
            old.unlink()

    def seed(kind, name, text):
        safe = "".join(c if c.isalnum() else "_" for c in name)
        (out / f"{kind}_{safe}").write_bytes(bytes([kind]) + text.encode())

    for name, text in SCENARIOS.items():
        seed(SCENARIO, name, text)
    for name, text in CASES_FILES.items():
        seed(CASES, name, text)
    for name, text in SERIES_FILES.items():
        seed(SERIES_STEP, name, text)
        seed(SERIES_LINEAR, name, text)
    for name, text in SETS.items():
        seed(SET, name, text)
    for name, text in VARIES.items():
        seed(VARY, name, text)
    if len(sys.argv) > 1:
        sys.path.insert(0, str(pathlib.Path(sys.argv[1]).resolve().parent / "python"))
        import simrun
        seed(SCENARIO, "default", simrun.default_scenario())
        with tempfile.TemporaryDirectory() as folder:
            state = pathlib.Path(folder) / "run.state"
            subprocess.run([sys.argv[1], "--stop", "2", "--output", str(pathlib.Path(folder) / "run.csv"),
                            "--save-state", str(state)], check=True, capture_output=True)
            seed(STATE, "saved", state.read_text())


if __name__ == "__main__":
    main()
