"""What the user gives, turned into the plain values that the host library
takes: scenario overlays, columns, cases and the studies' options.

Only the shapes are checked here; every rule about slots, values and
settings is the host library's, so that its messages are simrun's. The
inputs and the [run] settings go to the host library as they are given,
and the scenario's own reader reads them, as it reads a scenario file.
"""
from __future__ import annotations

import numbers
import os
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union

from . import _simrun
from ._lazy import LazyModule
from ._location import LIBRARY as _LIBRARY

if TYPE_CHECKING:
    import numpy as np
else:
    np = LazyModule("numpy")  # imported by the first call that needs it

ScenarioError = _simrun.ScenarioError

#: A scenario: a TOML file (a path) or TOML text, or a list of them laid
#: over the default scenario in order, as repeated files on the command line.
ScenarioLike = Union[None, str, "os.PathLike[str]", Sequence[Union[str, "os.PathLike[str]"]]]
#: An input's name: a slot (282, "282"), or one element of it ("282[3]").
InputName = Union[int, str]
#: Inputs: a name and one value for the input (all elements of a block), or
#: a list of one value per element.
Inputs = Mapping[InputName, Any]

Sources = List[Tuple[str, str, str]]


def library_path(library: Optional[Union[str, "os.PathLike[str]"]]) -> str:
    """The model library to load: `library`, or the one this package was built with."""
    if library is None:
        here = os.path.dirname(os.path.abspath(__file__))
        return os.path.normpath(os.path.join(here, _LIBRARY))
    return os.fspath(library)


def _is_toml_text(text: str) -> bool:
    # A path holds no line break and, in practice, no '='; TOML text that
    # sets anything holds one of them.
    return "\n" in text or "=" in text or text.lstrip().startswith("[")


def sources(scenario: ScenarioLike) -> Sources:
    """The overlays of `scenario`, in order: ("file", path, "") or ("text", text, name)."""
    if scenario is None:
        return []
    items = [scenario] if isinstance(scenario, (str, os.PathLike)) else list(scenario)
    out: Sources = []
    for number, item in enumerate(items, 1):
        if isinstance(item, os.PathLike):
            out.append(("file", os.fspath(item), ""))
        elif isinstance(item, str):
            if _is_toml_text(item):
                name = "scenario text" if len(items) == 1 else f"scenario text {number}"
                out.append(("text", item, name))
            else:
                out.append(("file", item, ""))
        else:
            raise TypeError(f"scenario: {item!r} is neither a TOML file's path nor TOML text")
    return out


def portable_sources(overlays: Sources) -> Sources:
    """`overlays` with every file read here, for a process that may not see the files."""
    return [("file_text", _simrun.read_scenario_file(a), a) if kind == "file" else (kind, a, b)
            for kind, a, b in overlays]


def input_name(key: InputName) -> str:
    if isinstance(key, numbers.Integral) and not isinstance(key, bool):
        return str(int(key))
    if isinstance(key, str):
        return key.strip()
    raise TypeError(f"inputs: {key!r} is no input name (write a slot as 282 or an element as '282[3]')")


def number(value: Any, what: str) -> float:
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return float(value)
    raise ScenarioError(f"{what}: {value!r} is not a number")


def columns(value: Any) -> Optional[str]:
    """Blocks as the list text that simrun's --columns takes."""
    if value is None:
        return None
    if isinstance(value, str):
        return value
    if isinstance(value, numbers.Integral):
        return str(int(value))
    return ",".join(str(int(b)) if isinstance(b, numbers.Integral) else str(b) for b in value)


def threads(value: Any) -> int:
    """Threads to run on; 0 means all cores."""
    if value is None:
        return 0
    if isinstance(value, numbers.Integral) and not isinstance(value, bool) and value >= 1:
        return int(value)
    raise ScenarioError(f"threads: {value!r} is not a number of threads, 1 or more")


def column_parts(name: str) -> Tuple[str, Union[None, int, str]]:
    """A column's block and element as simrun names them: "V49[3]" is V49's
    element 3, "infected[young]" the element named young, "V508" no element."""
    if name.endswith("]") and "[" in name:
        block, element = name[:-1].split("[", 1)
        return block, int(element) if element.isdigit() else element
    return name, None


def input_key(name: str) -> InputName:
    """An input's name as a column or coordinate of a result: a whole block as
    its number (282), as it is given in ``inputs``; one element as its text
    ("282[3]")."""
    return int(name) if name.isdigit() else name


def cases(table: Any) -> Tuple[List[str], np.ndarray]:
    """The inputs varied and a row of values per case, from a DataFrame or a dict of lists."""
    import pandas

    if isinstance(table, pandas.DataFrame):
        names = [input_name(c) for c in table.columns]
        columns_of = [table[c] for c in table.columns]
    elif isinstance(table, Mapping):
        names = [input_name(c) for c in table.keys()]
        columns_of = list(table.values())
    else:
        raise TypeError("cases must be a DataFrame or a dict of lists, one column of values per input")
    if not names:
        raise ScenarioError("cases: no inputs to vary")
    arrays = []
    for name, values in zip(names, columns_of):
        if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
            raise ScenarioError(f"cases {name}: give a list of values, one per case")
        try:
            array = np.asarray(values)
        except ValueError:  # rows of different lengths
            array = np.asarray([], dtype=object)
        if array.ndim == 1 and array.dtype.kind in "fiu":
            arrays.append(array.astype(np.float64))
        else:
            arrays.append(np.array([number(v, f"cases {name}") for v in values], dtype=np.float64))
    lengths = {len(a) for a in arrays}
    if len(lengths) > 1:
        told = ", ".join(f"{n} has {len(a)}" for n, a in zip(names, arrays))
        raise ScenarioError(f"cases: the inputs have different numbers of values ({told})")
    rows = lengths.pop()
    matrix = np.empty((rows, len(names)), dtype=np.float64)
    for p, a in enumerate(arrays):
        matrix[:, p] = a
    return names, matrix


def listed(value: Any, what: str) -> str:
    """Numbers or names as the comma-separated list that simrun's options take ("0,7", "5,25,50")."""
    if isinstance(value, str):
        return value
    items = [value] if isinstance(value, (numbers.Number, bytes)) else list(value)
    out = []
    for item in items:
        if isinstance(item, bool):
            raise ScenarioError(f"{what}: {item!r} is neither a number nor a name")
        if isinstance(item, numbers.Integral):
            out.append(str(int(item)))
        elif isinstance(item, numbers.Real):
            out.append(repr(float(item)))  # the shortest text of the same double
        elif isinstance(item, str):
            out.append(item)
        else:
            raise ScenarioError(f"{what}: {item!r} is neither a number nor a name")
    return ",".join(out)


def whole(value: Any, what: str, lowest: int = 0, highest: int = 2**64 - 1) -> int:
    """A whole number from `lowest` to `highest` (its range is the host's to check beyond that)."""
    if isinstance(value, numbers.Integral) and not isinstance(value, bool) and lowest <= value <= highest:
        return int(value)
    raise ScenarioError(f"{what}: {value!r} is not a whole number from {lowest} to {highest}")


def samples(sampled: Any) -> List[str]:
    """{input: distribution} as simrun's --sample texts ("282=uniform(0.1,0.5)"), in order."""
    if not isinstance(sampled, Mapping):
        raise TypeError("sample must be a dict of input names to distributions, as {282: 'uniform(0.1,0.5)'}")
    out = []
    for key, dist in sampled.items():
        if not isinstance(dist, str):
            raise ScenarioError(f"sample {input_name(key)}: {dist!r} is no distribution (as 'normal(0.4,0.05)')")
        out.append(f"{input_name(key)}={dist.strip()}")
    return out


def measure_texts(measures: Any) -> List[str]:
    """simrun's --measure texts ("peak:49", "at=100:49[3]")."""
    chosen = [measures] if isinstance(measures, str) else list(measures)
    for m in chosen:
        if not isinstance(m, str):
            raise ScenarioError(f"measures: {m!r} is not a measure (as 'peak:49' or 'at=100:49[3]')")
    return chosen


def text(value: Any, what: str) -> Optional[str]:
    """A name such as a design's ("lhs"), or None."""
    if value is None or isinstance(value, str):
        return value
    raise ScenarioError(f"{what}: {value!r} is not a name")
