// What every part of the module shares: the libraries loaded, the scenario
// of a call, NumPy arrays over the host's values, the files a call reads
// and writes, and Ctrl-C while the model runs.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "files/output_file.hpp"
#include "files/outputs.hpp"
#include "files/plot.hpp"
#include "python_values.hpp"
#include "run/library.hpp"
#include "run/run.hpp"
#include "run/scenario.hpp"
#include "studies/sweep.hpp"

namespace simrun_python {

using namespace simhost;

// The library at `path`, loaded and its identification checked the first
// time, then shared by every run on every thread.
std::shared_ptr<const sim_library> library_at(const std::filesystem::path &path);

// A scenario's layers as the Python layer describes them, in order: each
// ("file", path, "") read here, ("file_text", text, path) read elsewhere
// from that file, or ("text", text, source name).
using source_list = std::vector<std::tuple<std::string, std::string, std::string>>;

// What a call gives to run: the default scenario, the layers of `sources`,
// then the `inputs` (a mapping, or None) and the [run] settings, checked
// as a whole.
scenario scenario_of(const source_list &sources, const py::handle &inputs, const run_arguments &run);

// The columns chosen (blocks, labels, single elements), as simrun's
// --columns reads them, or the eleven levels.
std::vector<column_pick> picks_of(const std::optional<std::string> &columns, const scenario &s);
std::vector<std::string> names_of(const std::vector<column> &columns);

// A NumPy array that owns `values` without copying them.
py::array_t<double> array_of(std::vector<double> &&values, std::vector<py::ssize_t> shape);

// Lets Ctrl-C stop a long run, sweep or comparison. Made with the
// interpreter lock held; on the interpreter's main thread (where signals
// are handled) it takes the lock for a moment at most every 100 ms and lets
// Python handle pending signals: the KeyboardInterrupt that a handler
// raises stops the work.
class signal_poll {
public:
    signal_poll();
    void operator()();

private:
    bool on_main_thread_ = false;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// A run's observer that polls for signals every 1024 grid points.
class polling_observer : public step_observer {
public:
    explicit polling_observer(signal_poll &poll) : poll_(poll) {}
    void at_step(const model_run &, int64_t step, double) override {
        if (step % 1024 == 0) poll_();
    }

private:
    signal_poll &poll_;
};

using case_table = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The plan of a table of cases, a column per parameter (named as a cases
// file's header names them).
sweep_plan plan_of(const std::vector<std::string> &parameters, const case_table &cases);
std::vector<std::string> parameter_names(const sweep_plan &plan);
// A plan's cases as a NumPy table, a row per case.
py::array_t<double> cases_array(const sweep_plan &plan);
// A plan's values gathered from chunks that ran elsewhere: `count` cases
// of `width` values each, case after case.
std::vector<double> gathered(const std::optional<case_table> &values, size_t count, size_t width);

// The files that an output must not replace: the scenario files of
// `sources`, the series files that the scenarios read, and the library.
std::vector<named_file> files_read(const std::vector<const source_list *> &sources,
                                   const std::vector<const scenario *> &scenarios,
                                   const std::filesystem::path &library);

// Checks, before anything runs, a plot file that simrun's --plot would
// take (none when empty).
void check_plot(const std::string &plot, const std::vector<named_file> &inputs);

// Writes the plot file with `draw(stream, format)` and puts it in place.
template <class Draw>
void write_plot(const std::string &plot, Draw draw) {
    if (plot.empty()) return;
    output_file file(plot);
    draw(file.stream(), plot_format_of(plot));
    file.commit();
}

// How many cases turned NaN or infinite, the first of them and where.
py::tuple nonfinite_of(const nonfinite_cases &n);
// What a sweep of `total` cases warns once its cases have run.
std::vector<std::string> after_sweep(const nonfinite_cases &nonfinite, size_t total);

// The threads to run on: `threads`, or with 0 every core.
unsigned threads_of(unsigned threads);

// Each part's functions, added to the module.
void bind_run(py::module_ &m);
void bind_studies(py::module_ &m);
#ifdef SIMRUN_WITH_OPTIMIZE
void bind_calibration(py::module_ &m);
#endif

}  // namespace simrun_python
