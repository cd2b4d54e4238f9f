// simrun._simrun: the host library simhost for the package's Python layer.
// Every scenario rule, run, sweep and message is simhost's; this file only
// converts between Python values and simhost's structures, and lets go of
// the interpreter lock while the model runs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "studies/analysis.hpp"
#include "studies/compare.hpp"
#include "studies/defaults.hpp"
#include "system/errors.hpp"
#include "run/library.hpp"
#include "studies/measures.hpp"
#ifdef SIMRUN_WITH_OPTIMIZE
#include "studies/calibration.hpp"
#include "studies/calibration_posterior.hpp"
#include "studies/calibration_report.hpp"
#include "system/number_text.hpp"
#include "studies/optimize.hpp"
#endif
#include "run/model_description.hpp"
#include "files/output_file.hpp"
#include "files/outputs.hpp"
#include "files/plot.hpp"
#include "run/run.hpp"
#include "studies/sampling.hpp"
#include "run/scenario.hpp"
#include "studies/sensitivity.hpp"
#include "run/slot_map.hpp"
#include "studies/sweep.hpp"

namespace py = pybind11;
using namespace simhost;

namespace {

// The libraries loaded so far, by absolute path: each is loaded and its
// identification checked once, then shared by every run on every thread
// (a sim_library is not changed after it is made).
std::shared_ptr<const sim_library> library_at(const std::filesystem::path &path) {
    static std::mutex lock;
    static std::map<std::filesystem::path, std::shared_ptr<const sim_library>> loaded;
    std::error_code ec;
    const std::filesystem::path key = std::filesystem::absolute(path, ec).lexically_normal();
    const std::lock_guard<std::mutex> hold(lock);
    if (const auto found = loaded.find(key); found != loaded.end()) return found->second;
    auto library = std::make_shared<const sim_library>(path);
    loaded.emplace(key, library);
    return library;
}

// A scenario as the Python layer describes it: the layers in order, each
// ("file", path, "") read here, ("file_text", text, path) read elsewhere
// from that file, or ("text", text, source name); then the inputs in order,
// each a name, its values and, for an input over time, its times and
// interpolation (a constant has one row of one value or one per element);
// then the [run] settings given.
using source_list = std::vector<std::tuple<std::string, std::string, std::string>>;
using input_list = std::vector<
    std::tuple<std::string, std::vector<std::vector<double>>, std::optional<std::vector<double>>, std::string>>;

// The [run] settings as (start, stop, dt, method, every), each None where
// the scenario's own stands.
using run_tuple = std::tuple<std::optional<double>, std::optional<double>, std::optional<double>,
                                std::optional<std::string>, std::optional<int64_t>>;
run_overrides overrides_of(const run_tuple &r) {
    return {std::get<0>(r), std::get<1>(r), std::get<2>(r), std::get<3>(r), std::get<4>(r)};
}

scenario scenario_of(const source_list &sources, const input_list &inputs, const run_overrides &run) {
    scenario s = default_scenario();
    std::vector<scenario_layer> layers;
    for (const auto &[kind, text, name] : sources) {
        if (kind == "file") layers.push_back({read_scenario_file(text), text});
        else if (kind == "file_text") layers.push_back({text, name});
        else if (kind == "text") layers.push_back({text, name});
        else throw std::invalid_argument("unknown scenario source kind " + kind);
    }
    overlay_layers(s, layers);
    for (const auto &[name, values, times, mode] : inputs) {
        if (times) apply_input_series(s, name, *times, values, mode, "inputs " + name);
        else apply_input(s, name, values.empty() ? std::vector<double>{} : values.front(), "inputs " + name);
    }
    apply_run_overrides(s, run, "");
    check_scenario(s);
    return s;
}

// The columns chosen (blocks, labels, single elements), as simrun's
// --columns reads them, or the eleven levels.
std::vector<column_pick> picks_of(const std::optional<std::string> &columns, const scenario &s) {
    return columns_or_levels(s, columns, "columns");
}

std::vector<std::string> names_of(const std::vector<column> &columns) {
    std::vector<std::string> names;
    for (const column &c : columns) names.push_back(c.name);
    return names;
}

// A NumPy array that owns `values` without copying them.
py::array_t<double> array_of(std::vector<double> &&values, std::vector<py::ssize_t> shape) {
    auto owned = std::make_unique<std::vector<double>>(std::move(values));
    // The capsule owns the values once it is made; until then (should
    // making it throw) the unique_ptr does.
    const py::capsule owner(owned.get(), [](void *p) { delete static_cast<std::vector<double> *>(p); });
    const double *data = owned.release()->data();
    return py::array_t<double>(std::move(shape), data, owner);
}

// Lets Ctrl-C stop a long run, sweep or comparison. Made with the
// interpreter lock held; on the interpreter's main thread (where signals
// are handled) it takes the lock for a moment at most every 100 ms and lets
// Python handle pending signals: the KeyboardInterrupt that a handler
// raises stops the work.
class signal_poll {
public:
    signal_poll() {
        const py::module_ threading = py::module_::import("threading");
        on_main_thread_ = threading.attr("current_thread")().is(threading.attr("main_thread")());
    }
    void operator()() {
        if (!on_main_thread_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        const py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }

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

// How simrun's plot shows `blocks`: the title, a panel per block with its
// heading, axis label and columns, and the legend of the elements.
py::dict plot_layout(const scenario &s, const std::vector<int> &blocks) {
    std::vector<int> slots;
    for (const column &c : expand_columns(s, blocks)) slots.push_back(c.slot);
    const series_recorder no_values(slots, 0, 1);
    const plot_figure figure = figure_of(s, blocks, no_values);
    py::list panels;
    for (size_t i = 0; i < blocks.size(); ++i) {
        py::dict panel;
        panel["block"] = blocks[i];
        panel["heading"] = figure.panels[i].heading;
        panel["axis_label"] = figure.panels[i].axis_label;
        panel["columns"] = names_of(expand_columns(s, {blocks[i]}));
        panels.append(std::move(panel));
    }
    py::dict out;
    out["title"] = figure.title;
    out["time_label"] = figure.time_label;
    out["panels"] = std::move(panels);
    out["legend"] = figure.legend;
    out["legend_title"] = figure.legend_title;
    return out;
}

py::dict run_model(const source_list &sources, const input_list &inputs, const run_overrides &overrides,
                   const std::optional<std::string> &columns, const std::filesystem::path &library_path) {
    const scenario s = scenario_of(sources, inputs, overrides);
    const time_grid grid = make_grid(s.run);
    const std::vector<column_pick> picks = picks_of(columns, s);
    const std::vector<int> blocks = picked_blocks(picks);
    std::vector<column> chosen = expand_picks(s, picks);
    const std::vector<std::string> warnings = run_warnings(s, grid);
    const std::shared_ptr<const sim_library> library = library_at(library_path);
    run_table table;
    signal_poll poll;
    polling_observer polling(poll);
    nonfinite_watch nonfinite;
    {
        const py::gil_scoped_release unlocked;
        table = record_run(*library, s, std::move(chosen), {&polling, &nonfinite});
    }
    py::dict out;
    const auto rows = static_cast<py::ssize_t>(table.time.size());
    const auto width = static_cast<py::ssize_t>(table.columns.size());
    out["columns"] = names_of(table.columns);
    out["time"] = array_of(std::move(table.time), {rows});
    out["values"] = array_of(std::move(table.values), {rows, width});
    out["warnings"] = warnings;
    out["warnings_after"] = nonfinite.found() ? std::vector<std::string>{nonfinite.warning()} : std::vector<std::string>{};
    out["plot"] = plot_layout(s, blocks);
    out["plot_blocks"] = columns ? blocks : default_plot_blocks();
    return out;
}

using case_table = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The plan of a table of cases, a column per parameter (named as a cases
// file's header names them).
sweep_plan plan_of(const std::vector<std::string> &parameters, const case_table &cases) {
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

// A plan's cases as a NumPy table, a row per case.
py::array_t<double> cases_array(const sweep_plan &plan) {
    std::vector<double> values;
    values.reserve(plan.cases.size() * plan.parameters.size());
    for (const std::vector<double> &c : plan.cases) values.insert(values.end(), c.begin(), c.end());
    return array_of(std::move(values),
                    {static_cast<py::ssize_t>(plan.cases.size()), static_cast<py::ssize_t>(plan.parameters.size())});
}

// The files that an output must not replace: the scenario files of
// `sources`, the series files that the scenarios read, and the library.
std::vector<named_file> files_read(const std::vector<const source_list *> &sources,
                                   const std::vector<const scenario *> &scenarios,
                                   const std::filesystem::path &library) {
    std::vector<named_file> out;
    for (const source_list *list : sources)
        for (const auto &[kind, text, name] : *list) {
            if (kind == "file") out.push_back({"scenario", text});
            if (kind == "file_text") out.push_back({"scenario", name});
        }
    for (const scenario *s : scenarios)
        for (const std::filesystem::path &file : s->series_files) out.push_back({"the [series] file", file});
    out.push_back({"library", library});
    return out;
}

// Checks, before anything runs, a plot file that simrun's --plot would
// take (none when empty).
void check_plot(const std::string &plot, const std::vector<named_file> &inputs) {
    if (plot.empty()) return;
    plot_format_of(plot);
    check_output_files({{"plot", plot}}, inputs);
}

// Writes the plot file with `draw(stream, format)` and puts it in place.
template <class Draw>
void write_plot(const std::string &plot, Draw draw) {
    if (plot.empty()) return;
    output_file file(plot);
    draw(file.stream(), plot_format_of(plot));
    file.commit();
}

// How many cases turned NaN or infinite, the first of them and where.
py::tuple nonfinite_of(const nonfinite_cases &n) { return py::make_tuple(n.count, n.first_case, n.where); }

// What a sweep of `total` cases warns once its cases have run.
std::vector<std::string> after_sweep(const nonfinite_cases &nonfinite, size_t total) {
    if (nonfinite.count == 0) return {};
    return {nonfinite_warning(nonfinite, total)};
}

unsigned threads_of(unsigned threads) { return threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency()); }

py::dict sweep_model(const source_list &sources, const input_list &inputs, const run_overrides &overrides,
                     const std::optional<std::string> &columns, const std::vector<std::string> &measure_texts,
                     const std::vector<std::string> &parameters, const case_table &cases, bool trajectories,
                     unsigned threads, bool execute, const std::filesystem::path &library_path) {
    const scenario base = scenario_of(sources, inputs, overrides);
    const time_grid grid = make_grid(base.run);
    const sweep_plan plan = plan_of(parameters, cases);
    sweep_settings settings;
    settings.columns = expand_picks(base, picks_of(columns, base));
    settings.threads = threads_of(threads);
    const std::vector<column_measure> measures = measures_of(base, measure_texts);

    py::dict out;
    out["parameters"] = parameter_names(plan);
    out["columns"] = names_of(settings.columns);
    out["measures"] = measure_names(measures);
    std::vector<double> times = output_times(grid, base.run.every);
    const auto points = static_cast<py::ssize_t>(times.size());
    out["time"] = array_of(std::move(times), {points});
    if (!execute) {
        out["warnings"] = sweep_warnings(base, plan);
        return out;
    }
    const std::shared_ptr<const sim_library> library = library_at(library_path);
    const auto total = static_cast<py::ssize_t>(plan.cases.size());
    const auto width = static_cast<py::ssize_t>(settings.columns.size());
    std::vector<double> values;
    settings.poll = signal_poll();
    nonfinite_cases nonfinite;
    settings.nonfinite = &nonfinite;
    {
        const py::gil_scoped_release unlocked;
        if (trajectories) values = sweep_trajectories(*library, base, plan, settings);
        else if (!measures.empty()) values = sweep_values(*library, base, plan, settings, case_measures(measures));
        else values = sweep_summaries(*library, base, plan, settings);
    }
    out["nonfinite"] = nonfinite_of(nonfinite);
    if (trajectories) out["values"] = array_of(std::move(values), {total, points, width});
    else if (!measures.empty()) out["values"] = array_of(std::move(values), {total, static_cast<py::ssize_t>(measures.size())});
    else out["values"] = array_of(std::move(values), {total, 3 * width});
    return out;
}

// A Monte Carlo plan: the inputs of simrun's --sample texts drawn by the
// design from the seed.
py::dict sample_cases(const std::vector<std::string> &samples, size_t count, const std::string &design,
                      uint64_t seed) {
    const std::vector<sampled_input> sampled = parse_samples(samples);
    const sample_design chosen = parse_design(design, "--design");
    const sweep_plan plan = sample_plan(sampled, count, chosen, seed);
    py::dict out;
    out["parameters"] = parameter_names(plan);
    out["cases"] = cases_array(plan);
    return out;
}

// A plan's values gathered from chunks that ran elsewhere: `count` cases
// of `width` values each, case after case.
std::vector<double> gathered(const std::optional<case_table> &values, size_t count, size_t width) {
    if (!values || values->size() != static_cast<py::ssize_t>(count * width))
        throw std::invalid_argument("the gathered values do not fit the plan");
    return std::vector<double>(values->data(), values->data() + values->size());
}

// Percentile bands over the cases of a plan at every output time, as
// simrun sweep --bands gives them. `stage` is "all" (run the cases and
// take the percentiles), or for cases run in chunks elsewhere "check"
// (check everything, run nothing), "values" (run these cases: each one's
// band values) and "bands" (the percentiles of the chunks' `values`).
py::dict band_model(const source_list &sources, const input_list &inputs, const run_overrides &overrides,
                    const std::string &bands, const std::string &elements, const std::string &percentiles,
                    const std::string &memory, const std::vector<std::string> &parameters, const case_table &cases,
                    unsigned threads, const std::string &stage, const std::optional<case_table> &values,
                    const std::string &plot, const std::filesystem::path &library_path) {
    const scenario base = scenario_of(sources, inputs, overrides);
    sweep_outputs outputs;
    const std::vector<int> blocks = parse_blocks(bands, "--bands");
    outputs.band_columns = only_elements(expand_columns(base, blocks), elements_of(elements, base));
    outputs.percentiles = parse_percentiles(percentiles, "--percentiles");
    const uint64_t limit = parse_memory(memory, "--memory");
    const sweep_plan plan = plan_of(parameters, cases);
    if (plan.cases.empty() && stage != "values") throw input_error("cases: no cases to take the percentiles over");
    check_band_memory(plan.cases.size(), base, outputs.band_columns.size(), limit, memory);
    check_plot(plot, files_read({&sources}, {&base}, library_path));
    py::dict out;
    if (stage == "check") {
        out["warnings"] = sweep_warnings(base, plan);
        return out;
    }
    sweep_settings settings;
    settings.threads = threads_of(threads);
    settings.poll = signal_poll();
    nonfinite_cases nonfinite;
    settings.nonfinite = &nonfinite;
    band_table table;
    if (stage == "values") {
        const std::shared_ptr<const sim_library> library = library_at(library_path);
        const analysis_measure band_values(base, {}, {}, false, outputs.band_columns);
        std::vector<double> v;
        {
            const py::gil_scoped_release unlocked;
            v = sweep_values(*library, base, plan, settings, band_values);
        }
        out["values"] = array_of(std::move(v), {static_cast<py::ssize_t>(plan.cases.size()),
                                                static_cast<py::ssize_t>(band_values.width())});
        out["nonfinite"] = nonfinite_of(nonfinite);
        return out;
    }
    if (stage == "bands") {
        analysis_writer writer(base, plan, {}, outputs);
        writer.add({0, plan.cases.size(), gathered(values, plan.cases.size(), writer.measure().width()), {}});
        table = writer.finish(settings.threads);
    } else if (stage == "all") {
        out["warnings"] = sweep_warnings(base, plan);
        const std::shared_ptr<const sim_library> library = library_at(library_path);
        const py::gil_scoped_release unlocked;
        table = run_analysis_sweep(*library, base, plan, settings, outputs);
    } else {
        throw std::invalid_argument("unknown stage " + stage);
    }
    write_plot(plot, [&](std::ostream &file, plot_format format) {
        draw_plot(file, format, band_figure(table, base, blocks, plan.cases.size()).figure);
    });
    const auto rows = static_cast<py::ssize_t>(table.time.size());
    const std::vector<std::string> names = band_names(table);
    out["names"] = names;
    out["time"] = array_of(std::move(table.time), {rows});
    out["values"] = array_of(std::move(table.values), {rows, static_cast<py::ssize_t>(names.size())});
    out["warnings_after"] = after_sweep(nonfinite, plan.cases.size());
    return out;
}

// Scenarios run on the same settings and each set against the first, as
// simrun compare does: `scenarios` are (name, overlays) laid over the
// common `sources`, then `inputs` and the [run] overrides.
py::dict compare_model(const std::vector<std::pair<std::string, source_list>> &scenarios, const source_list &sources,
                       const input_list &inputs, const run_overrides &overrides,
                       const std::optional<std::string> &columns, const std::string &elements, unsigned threads,
                       const std::string &plot, const std::filesystem::path &library_path) {
    if (scenarios.empty()) throw input_error("compare needs scenario files, the baseline first");
    std::vector<scenario> all;
    std::vector<std::string> names, labels, warnings;
    std::vector<const source_list *> read{&sources};
    for (const auto &[name, own] : scenarios) {
        source_list layers = sources;
        layers.insert(layers.end(), own.begin(), own.end());
        all.push_back(scenario_of(layers, inputs, overrides));
        names.push_back(name);
        labels.push_back(all.back().title.empty() ? name : all.back().title);
        read.push_back(&own);
    }
    const std::vector<int> blocks =
        columns ? picked_blocks(parse_columns(all[0], *columns, "columns")) : default_plot_blocks();
    const std::vector<column> chosen = only_elements(expand_columns(all[0], blocks), elements_of(elements, all[0]));
    std::vector<const scenario *> each;
    for (const scenario &s : all) each.push_back(&s);
    check_plot(plot, files_read(read, each, library_path));
    for (size_t i = 0; i < all.size(); ++i)
        for (const std::string &w : run_warnings(all[i], make_grid(all[i].run))) warnings.push_back(names[i] + ": " + w);
    const std::shared_ptr<const sim_library> library = library_at(library_path);
    comparison c;
    signal_poll poll;
    {
        const py::gil_scoped_release unlocked;
        c = compare_scenarios(*library, all, names, chosen, threads_of(threads), poll);
    }
    write_plot(plot, [&](std::ostream &file, plot_format format) {
        draw_plot(file, format, comparison_figure(c, all, blocks, labels));
    });
    std::vector<double> values;
    for (const std::vector<column_difference> &per_scenario : c.differences)
        for (const column_difference &d : per_scenario)
            values.insert(values.end(), {d.max_abs_diff, d.time_of_max_abs_diff, d.max_rel_diff, d.final, d.peak,
                                         d.peak_time});
    py::dict out;
    out["scenarios"] = names;
    out["columns"] = names_of(c.columns);
    out["values"] = array_of(std::move(values), {static_cast<py::ssize_t>(names.size() * c.columns.size()), 6});
    out["warnings"] = warnings;
    out["warnings_after"] = c.warnings;
    return out;
}

// First-order and total Sobol indices of the sampled inputs for each
// measure, from a Saltelli plan, as simrun sensitivity gives them: each
// measure's inputs ranked by total index. `stage` is "all" (run the plan
// and estimate), or for a plan run in chunks elsewhere "check" (check
// everything and give the plan's cases) and "indices" (estimate from the
// chunks' `values` of the measures).
py::dict sensitivity_model(const source_list &sources, const input_list &inputs, const run_overrides &overrides,
                           const std::vector<std::string> &samples, size_t count, const std::optional<std::string> &design,
                           uint64_t seed, const std::vector<std::string> &measure_texts, size_t resamples,
                           double level, unsigned threads, const std::string &stage,
                           const std::optional<case_table> &gathered_values, const std::string &plot,
                           const std::filesystem::path &library_path) {
    const scenario base = scenario_of(sources, inputs, overrides);
    const std::vector<sampled_input> sampled = study_inputs(samples);
    const sample_design chosen = study_design(design.value_or(""));
    const std::vector<column_measure> measures = study_measures(base, measure_texts);
    check_level(level);
    check_plot(plot, files_read({&sources}, {&base}, library_path));
    const sweep_plan plan = saltelli_plan(sampled, count, chosen, seed);
    py::dict out;
    if (stage == "check") {
        out["warnings"] = sweep_warnings(base, plan);
        out["parameters"] = parameter_names(plan);
        out["cases"] = cases_array(plan);
        return out;
    }
    nonfinite_cases nonfinite;
    std::vector<double> values;
    if (stage == "indices") {
        values = gathered(gathered_values, plan.cases.size(), measures.size());
    } else if (stage == "all") {
        out["warnings"] = sweep_warnings(base, plan);
        const std::shared_ptr<const sim_library> library = library_at(library_path);
        sweep_settings settings;
        settings.threads = threads_of(threads);
        settings.poll = signal_poll();
        settings.nonfinite = &nonfinite;
        const py::gil_scoped_release unlocked;
        values = sweep_values(*library, base, plan, settings, case_measures(measures));
    } else {
        throw std::invalid_argument("unknown stage " + stage);
    }
    const std::vector<measure_indices> all = indices_of_measures(measures, plan, values, count, resamples, seed, level);
    write_plot(plot, [&](std::ostream &file, plot_format format) {
        draw_bar_chart(file, format, indices_chart(all, count, level));
    });
    std::vector<std::string> measure_column, input_column;
    std::vector<int64_t> ranks;
    std::vector<double> table;
    for (const measure_indices &m : all) {
        const std::vector<size_t> order = ranked(m.indices);
        for (size_t r = 0; r < order.size(); ++r) {
            const sobol_index &x = m.indices[order[r]];
            measure_column.push_back(m.measure);
            input_column.push_back(m.inputs[order[r]]);
            ranks.push_back(static_cast<int64_t>(r + 1));
            table.insert(table.end(), {x.first, x.first_low, x.first_high, x.total, x.total_low, x.total_high});
        }
    }
    out["measure"] = measure_column;
    out["input"] = input_column;
    out["rank"] = ranks;
    out["values"] = array_of(std::move(table), {static_cast<py::ssize_t>(ranks.size()), 6});
    out["text"] = indices_text(all, level);
    out["cases"] = plan.cases.size();
    out["warnings_after"] = after_sweep(nonfinite, plan.cases.size());
    return out;
}

#ifdef SIMRUN_WITH_OPTIMIZE
// The decision that simrun optimize finds for the same options, and what it
// prints and writes: the summary, the report, the history and the decided
// scenario file as texts, and the plots where asked.
py::dict optimize_model(const source_list &sources, const input_list &inputs, const run_overrides &overrides,
                        const problem_texts &texts, unsigned starts, double tolerance, size_t most_runs,
                        unsigned threads, const std::optional<std::string> &columns, const std::string &plot,
                        const std::string &compare_plot, const std::filesystem::path &library_path) {
    const scenario base = scenario_of(sources, inputs, overrides);
    const optimization_problem problem = problem_of(texts, base);
    const std::vector<int> blocks = columns ? picked_blocks(parse_columns(base, *columns, "columns"))
                                            : measured_blocks(problem);
    const std::vector<named_file> read = files_read({&sources}, {&base}, library_path);
    check_plot(plot, read);
    check_plot(compare_plot, read);
    const std::shared_ptr<const sim_library> library = library_at(library_path);
    optimization_settings settings;
    settings.seed = texts.seed;
    settings.threads = threads_of(threads);
    settings.starts = starts;
    settings.tolerance = tolerance;
    settings.most_runs = most_runs;
    signal_poll poll;
    settings.progress = [&poll](size_t, double) { poll(); };
    optimization_result r;
    {
        const py::gil_scoped_release unlocked;
        r = optimize(*library, base, problem, settings);
    }
    if (const std::string why = infeasible_result(problem, r); !why.empty()) throw input_error(why);
    const scenario decided = decided_scenario(base, problem.variables, r.values);
    write_plot(plot, [&](std::ostream &file, plot_format format) { draw_search_plot(file, format, base, problem, r); });
    if (!compare_plot.empty()) {
        const py::gil_scoped_release unlocked;
        write_plot(compare_plot, [&](std::ostream &file, plot_format format) {
            draw_optimum_plot(file, format, *library, base, decided, blocks, settings.threads);
        });
    }
    std::vector<std::string> names, bounds, constraint_texts;
    std::vector<double> lows, highs, bound_values;
    for (size_t j = 0; j < problem.variables.size(); ++j) {
        names.push_back(decision_name(problem.variables[j]));
        lows.push_back(problem.variables[j].low);
        highs.push_back(problem.variables[j].high);
        bounds.push_back(bound_text(r.active[j]));
    }
    for (const constraint_spec &c : problem.constraints) {
        constraint_texts.push_back(c.text);
        bound_values.push_back(c.bound);
    }
    std::vector<double> history = r.history;
    std::vector<double> best = best_so_far(r, problem.maximize);
    std::vector<bool> feasible = r.history_feasible;
    py::dict out;
    out["names"] = names;
    out["values"] = r.values;
    out["low"] = lows;
    out["high"] = highs;
    out["bound"] = bounds;
    out["objective"] = r.best.objective;
    out["sense"] = problem.maximize ? "maximize" : "minimize";
    out["objective_text"] = objective_heading(problem);
    out["constraints"] = constraint_texts;
    out["constraint_values"] = r.best.constraints;
    out["constraint_bounds"] = bound_values;
    out["slacks"] = r.best.slacks;
    std::vector<bool> met;
    for (size_t c = 0; c < problem.constraints.size(); ++c)
        met.push_back(constraint_met(problem.constraints[c], r.best.slacks[c]));
    out["met"] = met;
    out["runs"] = py::make_tuple(r.runs, r.screening_runs, r.global_runs, r.polish_runs);
    out["stop_reason"] = r.stop_reason;
    out["history"] = array_of(std::move(history), {static_cast<py::ssize_t>(r.history.size())});
    out["best"] = array_of(std::move(best), {static_cast<py::ssize_t>(r.history.size())});
    out["feasible"] = feasible;
    out["summary"] = optimization_summary(problem, r);
    out["report"] = optimization_report(problem, r);
    out["history_csv"] = optimization_history(problem, r);
    out["scenario"] = decided_scenario_file(base, problem, r);
    out["draws"] = cases_array(problem.samples);
    out["draw_inputs"] = parameter_names(problem.samples);
    return out;
}

// A text the Python layer hands over as ("file", path) or ("text", text,
// the name it goes by in messages).
using named_text = std::tuple<std::string, std::string, std::string>;

// The observations (and weights) of a calibration, as simrun calibrate
// reads them from files, or from the CSV text of a DataFrame.
observed_data observed_of(const named_text &data, const std::optional<named_text> &weights, objective_kind kind,
                          const scenario &base) {
    const auto &[kind_of_data, data_text, data_name] = data;
    observed_data out;
    if (kind_of_data == "file") {
        out = read_observed(std::filesystem::path(data_text), base, make_grid(base.run));
    } else {
        std::istringstream in(data_text);
        out = read_observed(in, data_name, base, make_grid(base.run));
    }
    if (kind != objective_kind::weighted) return out;
    if (!weights) {
        weights_by_variance(out);
    } else if (std::get<0>(*weights) == "file") {
        read_weights(out, std::filesystem::path(std::get<1>(*weights)));
    } else {
        std::istringstream in(std::get<1>(*weights));
        read_weights(out, in, std::get<2>(*weights));
    }
    return out;
}

// What simrun calibrate finds for the same options, and what it prints and
// writes: the summary, the report and the fitted scenario file as texts,
// and the plot where asked.
py::dict calibrate_model(const source_list &sources, const input_list &inputs, const run_overrides &overrides,
                         const named_text &data_text, const std::optional<named_text> &weights,
                         const calibration_request &request, uint64_t seed, unsigned starts, size_t most_runs,
                         unsigned threads, const std::string &plot, const std::filesystem::path &library_path) {
    const scenario base = scenario_of(sources, inputs, overrides);
    const calibration_problem problem = calibration_problem_of(request, base);
    std::vector<named_file> read = files_read({&sources}, {&base}, library_path);
    for (const std::optional<named_text> &t : {std::optional<named_text>(data_text), weights})
        if (t && std::get<0>(*t) == "file") read.push_back({"data", std::get<1>(*t)});
    check_plot(plot, read);
    const observed_data data = observed_of(data_text, weights, problem.objective, base);
    const std::shared_ptr<const sim_library> library = library_at(library_path);
    calibration_settings settings;
    settings.objective = problem.objective;
    settings.seed = seed;
    settings.threads = threads_of(threads);
    settings.starts = starts;
    settings.tolerance = request.tolerance;
    settings.most_runs = most_runs;
    settings.intervals = problem.intervals;
    signal_poll poll;
    settings.progress = [&poll](size_t, double) { poll(); };
    calibration_result r;
    {
        const py::gil_scoped_release unlocked;
        r = calibrate(*library, base, data, problem.parameters, settings);
    }
    const std::vector<fit_parameter> &parameters = problem.parameters;
    const scenario fitted = fitted_scenario(base, parameters, r.values);
    if (!plot.empty()) {
        const py::gil_scoped_release unlocked;
        write_plot(plot, [&](std::ostream &file, plot_format format) {
            draw_calibration_fit(file, format, fitted, data, *library);
        });
    }
    std::vector<std::string> names, identified, bounds, notes;
    std::vector<double> lows, highs, errors, low95, high95;
    for (size_t j = 0; j < parameters.size(); ++j) {
        const parameter_uncertainty &u = r.uncertainty[j];
        names.push_back(fit_name(parameters[j]));
        lows.push_back(parameters[j].low);
        highs.push_back(parameters[j].high);
        errors.push_back(u.std_error);
        low95.push_back(u.low95);
        high95.push_back(u.high95);
        identified.push_back(identified_text(r, j));
        bounds.push_back(bound_name(u.at_bound));
        notes.push_back(calibration_note(parameters, r, j));
    }
    py::dict out;
    out["names"] = names;
    out["values"] = r.values;
    out["low"] = lows;
    out["high"] = highs;
    out["std_error"] = errors;
    out["ci95_low"] = low95;
    out["ci95_high"] = high95;
    out["identified"] = identified;
    out["bound"] = bounds;
    out["note"] = notes;
    out["correlation"] = r.correlation;
    out["objective"] = r.objective;
    out["objective_kind"] = objective_name(problem.objective);
    out["observations"] = data.points();
    out["intervals"] = intervals_name(r.intervals);
    out["runs"] = py::make_tuple(r.runs, r.screening_runs, r.search_runs, r.polish_runs, r.uncertainty_runs);
    out["stop_reason"] = r.stop_reason;
    out["summary"] = calibration_summary(parameters, r, problem.objective, data.points());
    out["report"] = calibration_report_csv(parameters, r);
    out["scenario"] = fitted_scenario_text(fitted, data.source, parameters, r, problem.objective);
    return out;
}

// The posterior of a calibration's inputs, ready to be asked at many points:
// the scenario, the data and the library read once.
class calibration_posterior {
public:
    calibration_posterior(const source_list &sources, const input_list &inputs, const run_overrides &overrides,
                          const named_text &data, const std::optional<named_text> &weights,
                          const calibration_request &request, const std::vector<std::string> &priors,
                          std::optional<double> error, unsigned threads, const std::filesystem::path &library_path)
        : base_(scenario_of(sources, inputs, overrides)),
          problem_(calibration_problem_of(request, base_)),
          data_(observed_of(data, weights, problem_.objective, base_)),
          model_(posterior_model_of(priors, error, problem_.objective, problem_.parameters)),
          library_(library_at(library_path)),
          threads_(threads_of(threads)) {
        if (problem_.objective == objective_kind::poisson) check_counts(data_);
    }

    // The log posterior at each row of `points` (one value per fitted input).
    py::array_t<double> at(const py::array_t<double, py::array::c_style | py::array::forcecast> &points) const {
        if (points.ndim() != 2 || static_cast<size_t>(points.shape(1)) != problem_.parameters.size())
            throw input_error("the points must be rows of " + counted(problem_.parameters.size(), "value"));
        std::vector<std::vector<double>> rows(static_cast<size_t>(points.shape(0)));
        const auto view = points.unchecked<2>();
        for (size_t i = 0; i < rows.size(); ++i)
            for (py::ssize_t j = 0; j < points.shape(1); ++j) rows[i].push_back(view(static_cast<py::ssize_t>(i), j));
        signal_poll poll;
        std::vector<double> out;
        {
            const py::gil_scoped_release unlocked;
            out = log_posterior(*library_, base_, data_, problem_.parameters, problem_.objective, model_, rows,
                                threads_, [&poll] { poll(); });
        }
        const auto n = static_cast<py::ssize_t>(out.size());
        return array_of(std::move(out), {n});
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const fit_parameter &p : problem_.parameters) out.push_back(fit_name(p));
        return out;
    }
    std::vector<double> low() const {
        std::vector<double> out;
        for (const fit_parameter &p : problem_.parameters) out.push_back(p.low);
        return out;
    }
    std::vector<double> high() const {
        std::vector<double> out;
        for (const fit_parameter &p : problem_.parameters) out.push_back(p.high);
        return out;
    }
    // Each input's prior: its text, or "" for uniform within the bounds.
    std::vector<std::string> priors() const {
        std::vector<std::string> out;
        for (const std::optional<distribution> &d : model_.priors) out.push_back(d ? d->text : "");
        return out;
    }
    // `count` draws of the inputs from their priors cut at the bounds, from
    // `seed`: of up to 64 draws from the prior, the first inside the bounds
    // (else the nearest bound).
    py::array_t<double> prior_draws(size_t count, uint64_t seed) const {
        constexpr size_t tries = 64;
        const size_t k = problem_.parameters.size();
        const std::vector<std::vector<double>> points = design_points(sample_design::random, count * tries, k, seed);
        std::vector<double> out;
        out.reserve(count * k);
        for (size_t i = 0; i < count; ++i)
            for (size_t j = 0; j < k; ++j) {
                const fit_parameter &p = problem_.parameters[j];
                double v = NAN;
                for (size_t t = 0; t < tries && !(v >= p.low && v <= p.high); ++t) {
                    const double u = points[i * tries + t][j];
                    v = model_.priors[j] ? model_.priors[j]->quantile(u) : p.low + (p.high - p.low) * u;
                }
                out.push_back(std::clamp(v, p.low, p.high));
            }
        return array_of(std::move(out), {static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(k)});
    }
    size_t observations() const { return data_.points(); }
    std::string objective() const { return objective_name(problem_.objective); }

private:
    scenario base_;
    calibration_problem problem_;
    observed_data data_;
    posterior_model model_;
    std::shared_ptr<const sim_library> library_;
    unsigned threads_;
};
#endif

py::dict library_info(const std::filesystem::path &library_path) {
    const std::shared_ptr<const sim_library> library = library_at(library_path);
    py::dict out;
    std::error_code ec;
    out["library"] = std::filesystem::absolute(library->path(), ec).lexically_normal().string();
    out["description"] = library->description();
    out["version"] = library->version();
    out["var_slots"] = SIM_VAR_SLOTS;
    out["rate_slots"] = SIM_RATE_SLOTS;
    out["elements"] = SIM_ELEMENTS;
    py::list slots;
    for (const slot_stretch &s : slot_stretches()) {
        py::dict stretch;
        stretch["first"] = s.first;
        stretch["width"] = s.width;
        stretch["role"] = role_key(s.role);
        stretch["use"] = std::string(s.use);
        if (s.role == slot_role::input) stretch["kind"] = std::string(input_kind_key(s.kind));
        slots.append(std::move(stretch));
    }
    out["slots"] = std::move(slots);
    return out;
}

// The model's facts as `simrun info --json` gives them, for the scenario
// of `sources` (its labels and inputs).
std::string describe_json(const source_list &sources, const std::filesystem::path &library_path) {
    const scenario s = scenario_of(sources, {}, {});
    const std::shared_ptr<const sim_library> library = library_at(library_path);
    std::error_code ec;
    return model_description_json(
        {std::filesystem::absolute(library->path(), ec).lexically_normal().string(), library->description(),
         library->version()},
        s);
}

// The stock-and-flow diagram of the scenario of `sources` (its labels), as
// `simrun diagram` draws it: written to `path` (.svg, .png or .dot), replacing
// it only when whole, or returned as SVG text when no path is given.
std::string diagram(const source_list &sources, const std::string &path) {
    const scenario s = scenario_of(sources, {}, {});
    const std::string dot = diagram_dot(s);
    if (path.empty()) {
        std::ostringstream text;
        render_diagram(text, dot, diagram_format::svg);
        return text.str();
    }
    const diagram_format format = diagram_format_of(path);
    output_file out(path);
    render_diagram(out.stream(), dot, format);
    out.commit();
    return {};
}

}  // namespace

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

    m.def(
        "run",
        [](const source_list &sources, const input_list &inputs, std::optional<double> start,
           std::optional<double> stop, std::optional<double> dt, std::optional<std::string> method,
           std::optional<int64_t> every, const std::optional<std::string> &columns,
           const std::filesystem::path &library) {
            return run_model(sources, inputs, {start, stop, dt, method, every}, columns, library);
        },
        py::arg("sources"), py::arg("inputs"), py::arg("start"), py::arg("stop"), py::arg("dt"), py::arg("method"),
        py::arg("every"), py::arg("columns"), py::arg("library"));
    m.def(
        "sweep",
        [](const source_list &sources, const input_list &inputs, std::optional<double> start,
           std::optional<double> stop, std::optional<double> dt, std::optional<std::string> method,
           std::optional<int64_t> every, const std::optional<std::string> &columns,
           const std::vector<std::string> &measures, const std::vector<std::string> &parameters,
           const case_table &cases, bool trajectories, unsigned threads, bool execute,
           const std::filesystem::path &library) {
            return sweep_model(sources, inputs, {start, stop, dt, method, every}, columns, measures, parameters,
                               cases, trajectories, threads, execute, library);
        },
        py::arg("sources"), py::arg("inputs"), py::arg("start"), py::arg("stop"), py::arg("dt"), py::arg("method"),
        py::arg("every"), py::arg("columns"), py::arg("measures"), py::arg("parameters"), py::arg("cases"),
        py::arg("trajectories"), py::arg("threads"), py::arg("execute"), py::arg("library"));
    m.def("sample_cases", &sample_cases, py::arg("samples"), py::arg("count"), py::arg("design"), py::arg("seed"));
    m.def(
        "bands",
        [](const source_list &sources, const input_list &inputs, const run_tuple &run, const std::string &bands,
           const std::string &elements, const std::string &percentiles, const std::string &memory,
           const std::vector<std::string> &parameters, const case_table &cases, unsigned threads,
           const std::string &stage, const std::optional<case_table> &values, const std::string &plot,
           const std::filesystem::path &library) {
            return band_model(sources, inputs, overrides_of(run), bands, elements, percentiles, memory, parameters,
                              cases, threads, stage, values, plot, library);
        },
        py::arg("sources"), py::arg("inputs"), py::arg("run"), py::arg("bands"), py::arg("elements"),
        py::arg("percentiles"), py::arg("memory"), py::arg("parameters"), py::arg("cases"), py::arg("threads"),
        py::arg("stage"), py::arg("values"), py::arg("plot"), py::arg("library"));
    m.def(
        "compare",
        [](const std::vector<std::pair<std::string, source_list>> &scenarios, const source_list &sources,
           const input_list &inputs, const run_tuple &run, const std::optional<std::string> &columns,
           const std::string &elements, unsigned threads, const std::string &plot,
           const std::filesystem::path &library) {
            return compare_model(scenarios, sources, inputs, overrides_of(run), columns, elements, threads, plot,
                                 library);
        },
        py::arg("scenarios"), py::arg("sources"), py::arg("inputs"), py::arg("run"), py::arg("columns"),
        py::arg("elements"), py::arg("threads"), py::arg("plot"), py::arg("library"));
    m.def(
        "sensitivity",
        [](const source_list &sources, const input_list &inputs, const run_tuple &run,
           const std::vector<std::string> &samples, size_t count, const std::optional<std::string> &design,
           uint64_t seed, const std::vector<std::string> &measures, size_t resamples, double level, unsigned threads,
           const std::string &stage, const std::optional<case_table> &values, const std::string &plot,
           const std::filesystem::path &library) {
            return sensitivity_model(sources, inputs, overrides_of(run), samples, count, design, seed, measures,
                                     resamples, level, threads, stage, values, plot, library);
        },
        py::arg("sources"), py::arg("inputs"), py::arg("run"), py::arg("samples"), py::arg("count"),
        py::arg("design"), py::arg("seed"), py::arg("measures"), py::arg("resamples"), py::arg("level"),
        py::arg("threads"), py::arg("stage"), py::arg("values"), py::arg("plot"), py::arg("library"));
#ifdef SIMRUN_WITH_OPTIMIZE
    m.def(
        "optimize",
        [](const source_list &sources, const input_list &inputs, const run_tuple &run,
           const std::vector<std::string> &decide, const std::vector<std::string> &decide_value,
           const std::string &minimize, const std::string &maximize, const std::vector<std::string> &subject_to,
           const std::vector<std::string> &samples, size_t count, const std::string &design, uint64_t seed,
           const std::string &over, unsigned starts, double tolerance, size_t max_runs, unsigned threads,
           const std::optional<std::string> &columns, const std::string &plot, const std::string &compare_plot,
           const std::filesystem::path &library) {
            const problem_texts texts{decide, decide_value, minimize, maximize, subject_to, samples,
                                      count, design, seed, over};
            return optimize_model(sources, inputs, overrides_of(run), texts, starts, tolerance, max_runs, threads,
                                  columns, plot, compare_plot, library);
        },
        py::arg("sources"), py::arg("inputs"), py::arg("run"), py::arg("decide"), py::arg("decide_value"),
        py::arg("minimize"), py::arg("maximize"), py::arg("subject_to"), py::arg("samples"), py::arg("count"),
        py::arg("design"), py::arg("seed"), py::arg("over"), py::arg("starts"), py::arg("tolerance"),
        py::arg("max_runs"), py::arg("threads"), py::arg("columns"), py::arg("plot"), py::arg("compare_plot"),
        py::arg("library"));
    m.def(
        "calibrate",
        [](const source_list &sources, const input_list &inputs, const run_tuple &run, const named_text &data,
           const std::optional<named_text> &weights, const std::vector<std::string> &fit, const std::string &objective,
           const std::string &intervals, uint64_t seed, unsigned starts, double tolerance, size_t max_runs,
           unsigned threads, const std::string &plot, const std::filesystem::path &library) {
            return calibrate_model(sources, inputs, overrides_of(run), data, weights,
                                   {fit, objective, intervals, weights.has_value(), tolerance}, seed, starts,
                                   max_runs, threads, plot, library);
        },
        py::arg("sources"), py::arg("inputs"), py::arg("run"), py::arg("data"), py::arg("weights"), py::arg("fit"),
        py::arg("objective"), py::arg("intervals"), py::arg("seed"), py::arg("starts"), py::arg("tolerance"),
        py::arg("max_runs"), py::arg("threads"), py::arg("plot"), py::arg("library"));
    py::class_<calibration_posterior>(m, "CalibrationPosterior")
        .def(py::init([](const source_list &sources, const input_list &inputs, const run_tuple &run,
                         const named_text &data, const std::optional<named_text> &weights,
                         const std::vector<std::string> &fit, const std::string &objective,
                         const std::vector<std::string> &priors, std::optional<double> error, unsigned threads,
                         const std::filesystem::path &library) {
                 const calibration_request request{fit, objective, "curvature", weights.has_value(),
                                                   calibration_search_defaults.tolerance};
                 return std::make_unique<calibration_posterior>(sources, inputs, overrides_of(run), data, weights,
                                                                request, priors, error, threads, library);
             }),
             py::arg("sources"), py::arg("inputs"), py::arg("run"), py::arg("data"), py::arg("weights"),
             py::arg("fit"), py::arg("objective"), py::arg("priors"), py::arg("error"), py::arg("threads"),
             py::arg("library"))
        .def("__call__", &calibration_posterior::at, py::arg("points"))
        .def("prior_draws", &calibration_posterior::prior_draws, py::arg("count"), py::arg("seed"))
        .def_property_readonly("names", &calibration_posterior::names)
        .def_property_readonly("low", &calibration_posterior::low)
        .def_property_readonly("high", &calibration_posterior::high)
        .def_property_readonly("priors", &calibration_posterior::priors)
        .def_property_readonly("observations", &calibration_posterior::observations)
        .def_property_readonly("objective", &calibration_posterior::objective);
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
    defaults["most_starts"] = most_search_starts;
    defaults["most_runs"] = most_search_runs;
    m.attr("defaults") = defaults;
    m.def("sobol_available", &sobol_available);
    m.def(
        "nonfinite_warning",
        [](size_t count, size_t first_case, const std::string &where, size_t total) {
            return after_sweep({count, first_case, where}, total);
        },
        py::arg("count"), py::arg("first_case"), py::arg("where"), py::arg("total"));
    m.def("info", &library_info, py::arg("library"));
    m.def("describe_json", &describe_json, py::arg("sources"), py::arg("library"));
    m.def("diagram", &diagram, py::arg("sources"), py::arg("path"));
    m.def("host_version", [] { return std::string(host_version()); });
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
    m.def("default_scenario_text", [] { return std::string(default_scenario_text()); });
    m.def("read_scenario_file", [](const std::filesystem::path &path) { return read_scenario_file(path); },
          py::arg("path"));
}
