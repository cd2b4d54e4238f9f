// simrun._simrun: the host library simhost for the package's Python layer.
// Every scenario rule, run, sweep and message is simhost's; the module only
// converts between Python values and simhost's structures (the scenario's
// values through the scenario's own reader, python_values.cpp), and lets go
// of the interpreter lock while the model runs. Its parts: run.cpp (one run
// and the model's description), studies.cpp (sweeps, bands, comparisons,
// sensitivity), calibration.cpp (optimisation and calibration), common.cpp
// (what they share); here, the errors, the defaults and the notices.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <string>
#include <utility>

#include "common.hpp"
#include "run/draw_module.hpp"
#include "studies/defaults.hpp"
#include "system/errors.hpp"

namespace py = pybind11;
using namespace simrun_python;

PYBIND11_MODULE(_simrun, m) {
    m.doc() = "The simhost library under the simrun package; use the functions of simrun itself.";

    static py::exception<input_error> scenario_error(m, "ScenarioError", PyExc_ValueError);
    scenario_error.doc() = "A scenario, an input or a setting that cannot be used; nothing was run.";
    // A file that is not there is both: callers that catch either see it.
    // Its str() is simrun's message alone (an OSError's would add the file
    // name again after an errno).
    static PyObject *missing_file = [&] {
        PyObject *bases = PyTuple_Pack(2, scenario_error.ptr(), PyExc_FileNotFoundError);
        const py::dict members;
        members["__str__"] = py::module_::import("builtins").attr("BaseException").attr("__str__");
        PyObject *type = PyErr_NewExceptionWithDoc("simrun._simrun.MissingFileError",
                                                   "An input file that is not there; nothing was run.", bases,
                                                   members.ptr());
        Py_DECREF(bases);
        return type;
    }();
    if (missing_file == nullptr) throw py::error_already_set();
    m.attr("MissingFileError") = py::handle(missing_file);
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const missing_input_file &e) {
            // str() is simrun's message; .filename names the file.
            const py::object error = py::reinterpret_borrow<py::object>(missing_file)(e.what());
            error.attr("filename") = e.path;
            PyErr_SetObject(missing_file, error.ptr());
        } catch (const input_error &e) {
            PyErr_SetString(scenario_error.ptr(), e.what());
        } catch (const host_error &e) {
            PyErr_SetString(PyExc_OSError, e.what());
        }
    });

    bind_run(m);
    bind_studies(m);
#ifdef SIMRUN_WITH_OPTIMIZE
    bind_calibration(m);
#endif

    // The studies' defaults, which the package's signatures name.
    py::dict defaults;
    defaults["seed"] = default_seed;
    defaults["sweep_design"] = default_sweep_design;
    defaults["percentiles"] = default_percentiles;
    defaults["memory"] = default_band_memory;
    defaults["bootstrap"] = default_resamples;
    defaults["level"] = default_level;
    for (const auto &[command, search] : {std::pair{"calibrate", calibration_search_defaults},
                                          std::pair{"optimize", optimization_search_defaults}}) {
        py::dict d;
        d["starts"] = search.starts;
        d["tolerance"] = search.tolerance;
        d["max_runs"] = search.most_runs;
        d["fewest_runs"] = search.fewest_runs;
        defaults[command] = d;
    }
    defaults["calibrate"]["objective"] = default_calibration_objective;
    defaults["calibrate"]["intervals"] = default_calibration_intervals;
    defaults["most_starts"] = most_search_starts;
    defaults["most_runs"] = most_search_runs;
    m.attr("defaults") = defaults;
    m.def("host_version", [] { return std::string(host_version()); });
    // The interpreter is the program here: the package names the folder of
    // the drawing module (plots, the diagram's layout).
    m.def("draw_module_folder", [](const std::filesystem::path &folder) { draw_module_folder(folder); });
    // A leftover temporary file removed before a plot is written is told
    // as a warning of the package's.
    set_output_notice([](const std::string &text) {
        const py::gil_scoped_acquire locked;
        try {
            const py::object category = py::module_::import("simrun").attr("SimrunWarning");
            PyErr_WarnEx(category.ptr(), text.c_str(), 1);
        } catch (const py::error_already_set &) {
            PyErr_Clear();
        }
    });
}
