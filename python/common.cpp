/*
 * Turns what a Python call gives into simhost's structures and turns results back into Python
 * values. A scenario grows in order: defaults, source layers, Python inputs and run settings, then
 * one check of the whole. Tables of doubles pass both ways, into a sweep plan and out as NumPy
 * arrays that own their memory. The map of loaded libraries is shared by the whole process and
 * guarded by a mutex.
 */
#include "common.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "run/scenario_document.hpp"
#include "studies/parallel.hpp"

namespace simrun_python {

// The libraries loaded so far, by absolute path: each is loaded and its
// identification checked once, then shared by every run on every thread
// (a sim_library is not changed after it is made).
std::shared_ptr<const sim_library> library_at(const std::filesystem::path &path) {
    static std::mutex lock;
    static std::map<std::filesystem::path, std::shared_ptr<const sim_library>> loaded;
    std::error_code ec;
    // Different spellings of a path, as lib/../a.so and a.so, meet in one key. Symbolic links are
    // not resolved, so a link and its target are two entries.
    const std::filesystem::path key = std::filesystem::absolute(path, ec).lexically_normal();
    // Held through the load as well, so two threads that ask for the same new library cannot both
    // load it; the second waits and then finds it.
    const std::lock_guard<std::mutex> hold(lock);
    if (const auto found = loaded.find(key); found != loaded.end()) return found->second;
    // If loading throws, nothing has been stored yet, and the next call for this path tries again.
    auto library = std::make_shared<const sim_library>(path);
    loaded.emplace(key, library);
    return library;
}

scenario scenario_of(const source_list &sources, const py::handle &inputs, const run_arguments &run) {
    scenario s = default_scenario();
    std::vector<scenario_layer> layers;
    for (const auto &[kind, text, name] : sources) {
        // The second element is a path for this kind alone; for the other two it is the scenario
        // text, and the third names its source.
        if (kind == "file") layers.push_back({read_scenario_file(text), text});
        else if (kind == "file_text") layers.push_back({text, name});
        else if (kind == "text") layers.push_back({text, name});
        else throw std::invalid_argument("unknown scenario source kind " + kind);
    }
    overlay_layers(s, layers);
    read_python_values(s, inputs, run);
    // Checked only after the last values are in, since an earlier layer may be completed or
    // changed by a later one.
    check_scenario(s);
    return s;
}

std::vector<column_pick> picks_of(const std::optional<std::string> &columns, const scenario &s) {
    return columns_or_levels(s, columns, "columns");
}

std::vector<std::string> names_of(const std::vector<column> &columns) {
    std::vector<std::string> names;
    for (const column &c : columns) names.push_back(c.name);
    return names;
}

py::array_t<double> array_of(std::vector<double> &&values, std::vector<py::ssize_t> shape) {
    auto owned = std::make_unique<std::vector<double>>(std::move(values));
    // The capsule owns the values once it is made; until then (should
    // making it throw) the unique_ptr does.
    const py::capsule owner(owned.get(), [](void *p) { delete static_cast<std::vector<double> *>(p); });
    // The array points at the vector's elements while the capsule points at the vector itself, so
    // the elements live until the last array over them is gone.
    const double *data = owned.release()->data();
    return py::array_t<double>(std::move(shape), data, owner);
}

signal_poll::signal_poll() {
    const py::module_ threading = py::module_::import("threading");
    // Settled once, for the thread that makes the object.
    on_main_thread_ = threading.attr("current_thread")().is(threading.attr("main_thread")());
}

void signal_poll::operator()() {
    if (!on_main_thread_) return;
    const auto now = std::chrono::steady_clock::now();
    // The clock is read before the interpreter lock is asked for, so most calls cost no lock. As
    // last_ starts at construction, work shorter than 100 ms never takes it.
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

sweep_plan plan_of(const std::vector<std::string> &parameters, const case_table &cases) {
    // The number of dimensions is tested first because shape(1) exists only for a table of two or
    // more.
    if (cases.ndim() != 2 || static_cast<size_t>(cases.shape(1)) != parameters.size())
        throw std::invalid_argument("cases must be a table of one column per parameter");
    std::vector<std::vector<double>> rows(static_cast<size_t>(cases.shape(0)));
    const auto view = cases.unchecked<2>();
    for (py::ssize_t i = 0; i < cases.shape(0); ++i)
        for (py::ssize_t p = 0; p < cases.shape(1); ++p) rows[static_cast<size_t>(i)].push_back(view(i, p));
    return plan_from_table(parameters, std::move(rows), "cases");
}

std::vector<std::string> parameter_names(const sweep_plan &plan) {
    std::vector<std::string> names;
    for (const input_ref &p : plan.parameters) names.push_back(ref_name(p));
    return names;
}

py::array_t<double> cases_array(const sweep_plan &plan) {
    std::vector<double> values;
    values.reserve(plan.cases.size() * plan.parameters.size());
    // Laid out case after case: with 3 parameters, parameter 2 of case 1 lands at 1 * 3 + 2 = 5,
    // the row order that the shape below describes.
    for (const std::vector<double> &c : plan.cases) values.insert(values.end(), c.begin(), c.end());
    return array_of(std::move(values),
                    {static_cast<py::ssize_t>(plan.cases.size()), static_cast<py::ssize_t>(plan.parameters.size())});
}

std::vector<named_file> files_read(const std::vector<const source_list *> &sources,
                                   const std::vector<const scenario *> &scenarios,
                                   const std::filesystem::path &library) {
    std::vector<named_file> out;
    for (const source_list *list : sources)
        for (const auto &[kind, text, name] : *list) {
            // A "text" source has no file behind it and adds nothing to the list.
            if (kind == "file") out.push_back({"scenario", text});
            if (kind == "file_text") out.push_back({"scenario", name});
        }
    for (const scenario *s : scenarios)
        for (const std::filesystem::path &file : s->series_files) out.push_back({"the [series] file", file});
    out.push_back({"library", library});
    return out;
}

void check_plot(const std::string &plot, const std::vector<named_file> &inputs) {
    if (plot.empty()) return;
    // The format itself is dropped here; write_plot asks for it again when it draws.
    plot_format_of(plot);
    check_output_files({{"plot", plot}}, inputs);
}


py::tuple nonfinite_of(const nonfinite_cases &n) { return py::make_tuple(n.count, n.first_case, n.where); }

std::vector<std::string> after_sweep(const nonfinite_cases &nonfinite, size_t total) {
    if (nonfinite.count == 0) return {};
    return {nonfinite_warning(nonfinite, total)};
}

unsigned threads_of(unsigned threads) { return threads_or_cores(threads); }

std::vector<double> gathered(const std::optional<case_table> &values, size_t count, size_t width) {
    // Only the total is compared, not the shape: 3 cases of width 4 need 12 values, as a 3 by 4
    // table or a flat row. None is refused too.
    if (!values || values->size() != static_cast<py::ssize_t>(count * width))
        throw std::invalid_argument("the gathered values do not fit the plan");
    return std::vector<double>(values->data(), values->data() + values->size());
}

}  // namespace simrun_python
