#!/usr/bin/env python3
"""Where the instructions of a default sweep go, per case: the library (its
passes and the exp and log they call) against the host's parts (the level
pass, the lookups, the run loop, the case summaries, the rows' text, and
the rest). Counted by callgrind, so the same on any load: a sweep of one
case and one of CASES cases (default 100), on one thread; the difference is
CASES - 1 cases, and the share of a sweep of SWEEP cases (default 10,000)
follows from the two.

Prints instructions per case and the shares; nothing is judged. Each
argument is a simrun to count (default build/simrun), so that builds can be
set side by side.

Usage: /usr/bin/python3 bench/sweep-shares.py [SIMRUN...]
"""
from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile

CASES = int(os.environ.get("CASES", "100"))
SWEEP = int(os.environ.get("SWEEP", "10000"))

# Function names (as callgrind_annotate prints them, with their object) to
# the part they count to; the first that matches.
PARTS = [
    ("library (passes, exp)", r"SIM\.so|libm\.so|e_exp|w_exp|math_config|__ieee754_exp|e_log|w_log"),
    ("level pass (Euler step, watch, peaks)", r"level_pass|run_blocks|step_every_block|euler_step|nonfinite_watch"),
    ("lookups", r"evaluate_prepared|evaluate_record|interpolate"),
    ("run loop (passes called, observers)", r"model_run::(execute|evaluate|call|write_series)|fan_out"),
    ("case summaries (other columns, rows)", r"case_summary"),
    ("rows' text", r"to_chars|append_number|append_table|number_text"),
]
REST = "the rest (start, plan, allocation, writer)"


def count(simrun: str, cases: int, folder: str) -> dict[str, int]:
    out = os.path.join(folder, f"cg.{cases}")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", simrun, "sweep",
                    "--vary", f"282=0.2:0.6:{cases}", "--threads", "1", "--output", os.path.join(folder, "t.csv")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    text = subprocess.run(["callgrind_annotate", "--threshold=100", out], check=True, capture_output=True,
                          text=True).stdout
    parts = {"total": 0}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \([^)]*\)\s+(.*)$", line)
        if not m:
            continue
        ir, name = int(m.group(1).replace(",", "")), m.group(2)
        if "PROGRAM TOTALS" in name:
            parts["total"] = ir
            continue
        part = next((p for p, pattern in PARTS if re.search(pattern, name)), REST)
        parts[part] = parts.get(part, 0) + ir
    return parts


def main() -> int:
    for simrun in sys.argv[1:] or ["build/simrun"]:
        with tempfile.TemporaryDirectory() as folder:
            one, many = count(simrun, 1, folder), count(simrun, CASES, folder)
        per_case = {k: (many.get(k, 0) - one.get(k, 0)) / (CASES - 1) for k in many}
        total = per_case["total"]
        print(f"{simrun}: {total:,.0f} instructions per case")
        for part, _ in PARTS + [(REST, None)]:
            v = per_case.get(part, 0)
            print(f"  {part:42s} {v:>12,.0f}  {100 * v / total:5.1f} %")
        library = PARTS[0][0]
        start = one["total"] - per_case["total"]
        sweep_share = (one.get(library, 0) + (SWEEP - 1) * per_case[library]) / (one["total"] + (SWEEP - 1) * total)
        print(f"  library share of a {SWEEP:,}-case sweep: {100 * sweep_share:.1f} % (start-up {start:,.0f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
