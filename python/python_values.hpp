// The inputs and [run] settings of a call of the package, read by the
// scenario's one reader (the reader of scenario files and of the explorer's
// requests) over the Python values as they were given: dicts, lists,
// tuples, numbers, strings, NumPy arrays and scalars, and pandas Series for
// an input over time. Every rule and its words are the reader's; only the
// places are Python's: a value is named as Python reaches it
// (inputs[282], inputs['282[3]']['time'][2], inputs[97].index[1]), a
// keyword argument by its name (stop).
#pragma once

#include <pybind11/pybind11.h>

#include "run/scenario.hpp"

namespace simrun_python {

namespace py = pybind11;

// The [run] settings given as keyword arguments, each None where the
// scenario's own stands: (start, stop, dt, method, every).
struct run_arguments {
    py::object start = py::none(), stop = py::none(), dt = py::none(), method = py::none(), every = py::none();
};
// From the tuple of five that the package passes.
run_arguments run_arguments_of(const py::tuple &run);

// Lays `inputs` (a mapping of input names to values, or None) and then the
// [run] settings over `s`. Bad values raise ScenarioError naming their
// place; `s` changes only when everything is right. Needs the interpreter
// lock.
void read_python_values(simhost::scenario &s, const py::handle &inputs, const run_arguments &run);

}  // namespace simrun_python
