"""Runs the examples of README.md, examples/README.md and docs/*.md as a reader pastes them.

Each Markdown file gets a scratch copy of the repository, with the build linked
in as build/ and put first on PATH. Its shell examples run there in the order the
file gives them (a later example may use a file an earlier one wrote), then its
Python examples, in one interpreter per file (`>>>` blocks as doctests, other
blocks as scripts). An example fails on a non-zero exit status, or when output
shown under it does not come out: each shown line must appear, in order, with
`...` standing for any text and runs of blanks for any blanks. Output shown under
`NAME.csv:` is compared with that file's first lines instead. A command whose
shown output is `simrun: error: ...` must fail with that message.

An example that must not run here says so where a reader sees it, at the end of
its line (or anywhere in a Python block):  # not run by the doc test: REASON

Usage: doc_examples.py --source ROOT --build DIR [--python PYTHON] [FILE.md...]
"""

import argparse
import doctest
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = re.compile(r"#.*\bnot run by the doc test:\s*(\S.*)$", re.M)
# The first word of a line that is a command rather than output.
COMMAND = re.compile(
    r"^(\$ |simrun\b(?!-|\s+\d)|simrun-mpi\b(?!\s+\d)|build[\w.-]*/\S+|mpirun\b|srun\b|cmake\b(?!/)|ctest\b|"
    r"scripts/\S+|bench/\S+|export\b|mkdir\b|cp\b|cd\b|rm\b|taskset\b|"
    r"[A-Z_][A-Z0-9_]*=\S*\s|python3?\b(?!/)|dask\b|pkg-config\b|ncdump\b|llvm-\S+|awk\b|cmp\s(?=\S+\.\w+\s))"
)
OUTPUT_OF_SIMRUN = re.compile(r"^simrun(-mpi)?: ")
# Commands that build, install or reach beyond the scratch copy: run only if
# marked not to be (the test refuses them unmarked rather than run them).
UNSAFE = re.compile(r"\b(sudo|apt(-get)?|install-deps\.sh|cmake\s+--(install|build|preset)|"
                    r"scripts/(run|test|explore)\.sh|ctest)\b|--prefix\s+/")
# Shown output that only a failing command prints.
FAILURE_SHOWN = re.compile(r"^simrun(-mpi)?: (error|floating-point fault|interrupted)\b")
# A synopsis shows placeholders: [--option], [run], [model options], A|B.
SYNOPSIS = re.compile(r"\[[A-Za-z-]|\s\|\s|\]\.\.\.")
FILE_SHOWN = re.compile(r"^(\S+\.(?:csv|toml|txt)):(?:\s+(\S.*))?$")
SHELL_LANGS = {"", "sh", "bash", "console", "shell"}
TIMEOUT = 600


class Block:
    def __init__(self, kind, line, lines):
        self.kind, self.line, self.lines = kind, line, lines


def code_blocks(path):
    """Fenced and indented code blocks of a Markdown file, with their first line."""
    with open(path, encoding="utf-8") as f:
        text = f.read().split("\n")
    blocks, i = [], 0
    while i < len(text):
        stripped = text[i].strip()
        if stripped.startswith("```"):
            lang, start, body = stripped[3:].strip().lower(), i + 2, []
            indent = len(text[i]) - len(text[i].lstrip())
            i += 1
            while i < len(text) and not text[i].strip().startswith("```"):
                body.append(text[i][indent:])
                i += 1
            kind = "python" if lang == "python" else "shell" if lang in SHELL_LANGS else None
            if kind:
                blocks.append(Block(kind, start, body))
            i += 1
            continue
        if text[i].startswith("    ") and (i == 0 or not text[i - 1].strip()):
            start, body = i + 1, []
            while i < len(text) and (text[i].startswith("    ") or not text[i].strip()):
                body.append(text[i][4:])
                i += 1
            while body and not body[-1].strip():
                body.pop()
            blocks.append(Block("shell", start, body))
            continue
        i += 1
    return blocks


def shell_examples(block):
    """(line, command, shown output lines) for each command of a shell block."""
    examples, i, lines = [], 0, block.lines
    while i < len(lines):
        line = lines[i]
        if not COMMAND.match(line) or OUTPUT_OF_SIMRUN.match(line):
            i += 1
            continue
        start = block.line + i
        command = line[2:] if line.startswith("$ ") else line
        while i + 1 < len(lines):
            if command.rstrip().endswith("\\"):
                command = command.rstrip()[:-1] + " " + lines[i + 1].strip()
            elif shell_code(command)[1]:  # a quoted text goes on
                command += "\n" + lines[i + 1]
            else:
                break
            i += 1
        i += 1
        shown = []
        while i < len(lines) and not (COMMAND.match(lines[i]) and not OUTPUT_OF_SIMRUN.match(lines[i])):
            shown.append(lines[i])
            i += 1
        examples.append((start, command, shown))
    return examples


def shell_code(command):
    """The command without its comments, and whether a quoted text is still open."""
    code, quote, i = [], None, 0
    while i < len(command):
        c = command[i]
        if quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or command[i - 1].isspace()):
            while i < len(command) and command[i] != "\n":
                i += 1
            continue
        elif c == "\\" and i + 1 < len(command):
            code.append(c)
            i += 1
            c = command[i]
        code.append(c)
        i += 1
    return "".join(code), quote is not None


def unquoted(command):
    return re.sub(r"'[^']*'|\"[^\"]*\"", "''", shell_code(command)[0])


def pattern(line):
    """A shown line as a pattern: `...` is any text, a run of blanks any blanks."""
    words = [".*".join(re.escape(part) for part in word.split("...")) for word in line.split()]
    return re.compile(r"\s+".join(words))


def find_in_order(shown, actual):
    """The first shown line that does not appear in `actual` after the ones before it."""
    at = 0
    for line in shown:
        if not line.strip() or line.strip() == "...":
            continue
        want = pattern(line)
        while at < len(actual) and not want.fullmatch(actual[at].strip()):
            at += 1
        if at == len(actual):
            return line.strip()
        at += 1
    return None


def check_shown(shown, output, cwd):
    """What of the shown output did not come out, or None."""
    groups, current = [("", [])], None
    for line in shown:
        m = FILE_SHOWN.match(line.strip())
        if m:
            groups.append((m.group(1), [m.group(2)] if m.group(2) else []))
        else:
            groups[-1][1].append(line)
    for name, lines in groups:
        if name:
            path = os.path.join(cwd, name)
            if not os.path.exists(path):
                return f"{name} was not written"
            with open(path, encoding="utf-8", errors="replace") as f:
                actual = f.read().split("\n")
            missing = find_in_order(lines, actual)
            where = name
        else:
            missing = find_in_order(lines, output.split("\n"))
            where = "the output"
        if missing:
            return f"{where} lacks the line shown as: {missing}"
    return None


def run_shell(doc, blocks, cwd, env, failures, listing=False):
    for block in blocks:
        if block.kind != "shell":
            continue
        for line, command, shown in shell_examples(block):
            where = f"{doc}:{line}"
            if SKIP.search(command):
                print(f"{where}: not run ({SKIP.search(command).group(1).strip()})")
                continue
            if SYNOPSIS.search(unquoted(command)):
                continue
            if UNSAFE.search(shell_code(command)[0]):
                failures.append(f"{where}: {command}\n  builds, installs or reaches beyond the scratch "
                                "copy: say on its line that it is not run (# not run by the doc test: REASON)")
                continue
            if listing:
                print(f"{where}: would run: {command}")
                continue
            expect_error = any(FAILURE_SHOWN.match(s.strip()) for s in shown)
            began = time.monotonic()
            try:
                done = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, timeout=TIMEOUT,
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      errors="replace")
            except subprocess.TimeoutExpired:
                failures.append(f"{where}: {command}\n  did not end within {TIMEOUT} s")
                continue
            output = done.stdout + done.stderr
            if (done.returncode != 0) != expect_error:
                said = "succeeded, though its shown output is an error" if expect_error else \
                    f"exited with status {done.returncode}"
                failures.append(f"{where}: {command}\n  {said}\n  " + output[-2000:].replace("\n", "\n  "))
                continue
            fault = check_shown(shown, output, cwd)
            if fault:
                failures.append(f"{where}: {command}\n  {fault}\n  got:\n  " +
                                output[-2000:].replace("\n", "\n  "))
            else:
                print(f"{where}: ok ({time.monotonic() - began:.1f} s): {command[:100]}")


def run_python_blocks(doc, blocks_json):
    """The child interpreter's part: every Python block of one file, in order."""
    blocks = json.loads(blocks_json)
    globs = {"__name__": "__main__"}
    try:  # tables print as a wide terminal shows them: six columns, 120 characters
        import pandas
        pandas.set_option("display.max_columns", 6, "display.width", 120)
    except ImportError:
        pass
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    failed = 0
    for line, text in blocks:
        where = f"{doc}:{line}"
        if SKIP.search(text):
            print(f"{where}: not run ({SKIP.search(text).group(1).strip()})")
            continue
        if ">>>" in text:
            text = re.sub(r"\n\n(?=[^\n>])", "\n<BLANKLINE>\n", text)  # a blank line inside output
            test = parser.get_doctest(text, globs, where, doc, line - 1)
            result = runner.run(test, clear_globs=False)
            globs.update(test.globs)  # the next block goes on from this one's names
            failed += result.failed
            if not result.failed:
                print(f"{where}: ok")
        else:
            try:
                exec(compile(text, where, "exec"), globs)
                print(f"{where}: ok")
            except Exception as e:  # the example's own fault, reported with its place
                print(f"{where}: failed: {type(e).__name__}: {e}")
                failed += 1
    return 1 if failed else 0


def scratch_copy(source, build):
    root = tempfile.mkdtemp(prefix="doc-examples-")
    ignore = shutil.ignore_patterns(".git", "build", "build-*", "node_modules", "out")
    copy = os.path.join(root, "repo")
    shutil.copytree(source, copy, ignore=ignore, symlinks=True)
    os.symlink(os.path.abspath(build), os.path.join(copy, "build"))
    return root, copy


def main():
    args = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    args.add_argument("--source", required=True)
    args.add_argument("--build", required=True)
    args.add_argument("--python", default=sys.executable)
    args.add_argument("--list", action="store_true", help="list the commands, run nothing")
    args.add_argument("--python-blocks", help=argparse.SUPPRESS)
    args.add_argument("docs", nargs="*")
    a = args.parse_args()
    if a.python_blocks:
        return run_python_blocks(a.python_blocks, sys.stdin.read())

    source = os.path.abspath(a.source)
    docs = a.docs or ["README.md", os.path.join("examples", "README.md")] + sorted(
        os.path.join("docs", n) for n in os.listdir(os.path.join(source, "docs")) if n.endswith(".md"))
    failures = []
    for doc in docs:
        blocks = code_blocks(os.path.join(source, doc))
        if a.list:
            run_shell(doc, blocks, None, None, failures, listing=True)
            continue
        root, cwd = scratch_copy(source, a.build)
        try:
            env = dict(os.environ)
            build = os.path.join(cwd, "build")
            env["PATH"] = build + os.pathsep + env.get("PATH", "")
            env["PYTHONPATH"] = os.path.join(build, "python")
            env.setdefault("MPLBACKEND", "Agg")
            env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
                       OMPI_MCA_rmaps_base_oversubscribe="1")
            run_shell(doc, blocks, cwd, env, failures)
            python = [(b.line, "\n".join(b.lines)) for b in blocks if b.kind == "python"]
            if python:
                done = subprocess.run([a.python, os.path.abspath(__file__), "--source", source,
                                       "--build", a.build, "--python-blocks", doc],
                                      input=json.dumps(python), cwd=cwd, env=env, text=True,
                                      capture_output=True, timeout=TIMEOUT * 2)
                print(done.stdout, end="")
                if done.returncode != 0:
                    failures.append(f"{doc}: its Python examples failed:\n" + done.stdout[-4000:] +
                                    done.stderr[-2000:])
        finally:
            shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("\n" + "\n\n".join(failures), file=sys.stderr)
        print(f"\n{len(failures)} examples failed. An example that must not run here (a long "
              "benchmark, an install into the system) says so at the end of its line: "
              "# not run by the doc test: REASON", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(main())
