"""The doc test's own faults: it must fail where a reader's paste would.

A scratch repository with a README whose examples each break one way (a
command that fails, output that does not come out, a file that lacks its
shown line, an error that does not happen, a Python example that raises, an
install left unmarked) must fail the doc test with each named; the same
examples written correctly, or marked as not run, must pass.
Usage: doc_examples_check.py BUILD_DIR
"""
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1])

BROKEN = """# Broken examples

    simrun --set 282=nonsense --output run.csv

    simrun --stop 10 --columns 49 --every 40
    time,V49[0],...
    10,12345,...

    simrun --stop 10 --columns 49 --output run.csv
    run.csv:
    time,V33[0]

    simrun --stop 10 --output ok.csv
    simrun: error: this never happens

    cmake --install build --prefix /usr/local

```python
>>> 1 + 1
3
```
"""

GOOD = """# Good examples

    simrun --stop 10 --columns 49 --every 40
    time,V49[0],...
    0,0,...
    10,...

    simrun --stop 10 --columns 49 --output run.csv
    run.csv:
    time,V49[0],V49[1],...

    simrun --set 282=nonsense --output run.csv
    simrun: error: --set 282=nonsense: ...

    cmake --install build --prefix /usr/local   # not run by the doc test: installs into the system

```python
>>> 1 + 1
2
```
"""


def doc_test(text):
    with tempfile.TemporaryDirectory() as source:
        os.mkdir(os.path.join(source, "docs"))
        os.mkdir(os.path.join(source, "examples"))
        for name in ("README.md", "examples/README.md"):
            with open(os.path.join(source, name), "w") as f:
                f.write(text if name == "README.md" else "# none\n")
        return subprocess.run([sys.executable, os.path.join(here, "doc_examples.py"), "--source", source,
                               "--build", build], capture_output=True, text=True, timeout=300)


def main():
    broken = doc_test(BROKEN)
    faults = [
        "README.md:3: simrun --set 282=nonsense --output run.csv\n  exited with status 2",
        "README.md:5: simrun --stop 10 --columns 49 --every 40\n  the output lacks the line shown as: 10,12345,...",
        "README.md:9: simrun --stop 10 --columns 49 --output run.csv\n  run.csv lacks the line shown as: time,V33[0]",
        "README.md:13: simrun --stop 10 --output ok.csv\n  succeeded, though its shown output is an error",
        "README.md:16: cmake --install build --prefix /usr/local\n  builds, installs or reaches beyond",
        "README.md: its Python examples failed",
    ]
    missing = [f for f in faults if f not in broken.stderr]
    good = doc_test(GOOD)
    problems = []
    if broken.returncode != 1 or missing:
        problems.append(f"the broken examples gave status {broken.returncode}; not reported: {missing}\n"
                        f"{broken.stdout}\n{broken.stderr}")
    if good.returncode != 0:
        problems.append(f"the good examples failed:\n{good.stdout}\n{good.stderr}")
    if "not run (installs into the system)" not in good.stdout:
        problems.append(f"the marked install was not reported as not run:\n{good.stdout}")
    print("\n\n".join(problems) if problems else "the doc test fails each broken example and passes the good ones")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
