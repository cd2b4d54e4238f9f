// Many runs: sweeps of cases, Monte Carlo plans, percentile bands,
// comparisons of scenarios and Sobol sensitivity, as simrun's commands
// give them, each optionally in chunks that run elsewhere.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "common.hpp"
#include "studies/analysis.hpp"
#include "studies/compare.hpp"
#include "studies/measures.hpp"
#include "studies/sampling.hpp"
#include "studies/sensitivity.hpp"
#include "system/errors.hpp"

namespace simrun_python {

namespace {

// Runs each case of a plan over one base scenario and returns the results as arrays. The names,
// the output times and the parsed plan are settled first, whether or not anything runs, so a call
// with `execute` false checks the same arguments and returns the same leading keys as a call that
// runs.
py::dict sweep_model(const source_list &sources, const py::handle &inputs, const run_arguments &run,
                     const std::optional<std::string> &columns, const std::vector<std::string> &measure_texts,
                     const std::vector<std::string> &parameters, const case_table &cases, bool trajectories,
                     unsigned threads, bool execute, const std::filesystem::path &library_path) {
    const scenario base = scenario_of(sources, inputs, run);
    const time_grid grid = make_grid(base.run);
    // The cases become a plan of C++ values here, which is what the sweep reads later, while the
    // interpreter lock is released.
    const sweep_plan plan = plan_of(parameters, cases);
    sweep_settings settings;
    settings.columns = expand_picks(base, picks_of(columns, base));
    settings.threads = threads_of(threads);
    // Parsed ahead of the `execute` test, so a bad measure text already fails in the call that
    // runs nothing.
    const std::vector<column_measure> measures = measures_of(base, measure_texts);

    py::dict out;
    out["parameters"] = parameter_names(plan);
    out["columns"] = names_of(settings.columns);
    out["measures"] = measure_names(measures);
    std::vector<double> times = output_times(grid, base.run.every);
    // The size is taken before the move on the next line, which leaves `times` unspecified. It
    // also serves below as the middle dimension of the trajectories.
    const auto points = static_cast<py::ssize_t>(times.size());
    out["time"] = array_of(std::move(times), {points});
    // Warnings are returned only by this branch. A call that runs cases gives `nonfinite` and
    // `values` instead, so a caller that wants both has to make both calls.
    if (!execute) {
        out["warnings"] = sweep_warnings(base, plan);
        return out;
    }
    // The library is opened only after the arguments have passed, and the shared pointer keeps it
    // loaded until the function returns.
    const std::shared_ptr<const sim_library> library = library_at(library_path);
    const auto total = static_cast<py::ssize_t>(plan.cases.size());
    const auto width = static_cast<py::ssize_t>(settings.columns.size());
    std::vector<double> values;
    settings.poll = signal_poll();
    nonfinite_cases nonfinite;
    // The settings hold a plain pointer to this local, so it has to outlive the sweep. It is
    // declared outside the unlocked block and read only after it.
    settings.nonfinite = &nonfinite;
    {
        // Other Python threads can run during the sweep. No Python object may be touched inside
        // this block: `out` is left alone until the lock is taken back at the closing brace, which
        // also happens when the sweep throws.
        const py::gil_scoped_release unlocked;
        // Trajectories win over measures: when both are asked for, the measures are still named in
        // `out` but not computed. With neither, each case is reduced to a summary.
        if (trajectories) values = sweep_trajectories(*library, base, plan, settings);
        else if (!measures.empty()) values = sweep_values(*library, base, plan, settings, case_measures(measures));
        else values = sweep_summaries(*library, base, plan, settings);
    }
    out["nonfinite"] = nonfinite_of(nonfinite);
    // These tests must follow the same order as the ones that chose the sweep, or the shape would
    // not fit the data. With 10 cases, 101 output times and 2 columns, trajectories are 10 x 101 x
    // 2, three measures give 10 x 3, and summaries give 10 x 6, three numbers for each column.
    if (trajectories) out["values"] = array_of(std::move(values), {total, points, width});
    else if (!measures.empty()) out["values"] = array_of(std::move(values), {total, static_cast<py::ssize_t>(measures.size())});
    else out["values"] = array_of(std::move(values), {total, 3 * width});
    return out;
}

// A Monte Carlo plan: the inputs of simrun's --sample texts drawn by the
// design from the seed.
py::dict sample_cases(const std::vector<std::string> &samples, size_t count, const std::string &design,
                      uint64_t seed) {
    // No scenario is read here: the plan follows from the sample texts, the count, the design and
    // the seed alone.
    const std::vector<sampled_input> sampled = parse_samples(samples);
    const sample_design chosen = parse_design(design, "--design");
    const sweep_plan plan = sample_plan(sampled, count, chosen, seed);
    py::dict out;
    // The two keys bear the names of the arguments that the sweep and bands calls take, one for
    // the inputs that vary and one for their values in each case.
    out["parameters"] = parameter_names(plan);
    out["cases"] = cases_array(plan);
    return out;
}

// Percentile bands over the cases of a plan at every output time, as
// simrun sweep --bands gives them. `stage` is "all" (run the cases and
// take the percentiles), or for cases run in chunks elsewhere "check"
// (check everything, run nothing), "values" (run these cases: each one's
// band values) and "bands" (the percentiles of the chunks' `values`).
py::dict band_model(const source_list &sources, const py::handle &inputs, const run_arguments &run,
                    const std::string &bands, const std::string &elements, const std::string &percentiles,
                    const std::string &memory, const std::vector<std::string> &parameters, const case_table &cases,
                    unsigned threads, const std::string &stage, const std::optional<case_table> &values,
                    const std::string &plot, const std::filesystem::path &library_path) {
    // Everything from here to the "check" return is done in every stage, so a chunk or a final
    // gathering is checked by the same rules as a whole run.
    const scenario base = scenario_of(sources, inputs, run);
    sweep_outputs outputs;
    const std::vector<int> blocks = parse_blocks(bands, "--bands");
    // The blocks are widened to their columns first and then cut down to the chosen elements.
    // `blocks` itself is kept for the plot.
    outputs.band_columns = only_elements(expand_columns(base, blocks), elements_of(elements, base));
    outputs.percentiles = parse_percentiles(percentiles, "--percentiles");
    const uint64_t limit = parse_memory(memory, "--memory");
    const sweep_plan plan = plan_of(parameters, cases);
    // Percentiles over no cases have no meaning, so an empty plan is refused. The "values" stage
    // takes no percentiles and may be given an empty chunk.
    if (plan.cases.empty() && stage != "values") throw input_error("cases: no cases to take the percentiles over");
    // The need is judged from the number of cases and band columns before any case runs, so a plan
    // that is too large fails at once and not after long work.
    check_band_memory(plan.cases.size(), base, outputs.band_columns.size(), limit, memory);
    // The plot's path is checked against the files this call reads, before the runs, so that a bad
    // path does not cost a finished sweep.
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
        // Built from the same base and band columns as the writer of the "bands" stage. The chunks
        // and the gathering call must therefore be given the same `bands` and `elements`, or the
        // widths of a case's row would differ.
        const analysis_measure band_values(base, {}, {}, false, outputs.band_columns);
        std::vector<double> v;
        {
            const py::gil_scoped_release unlocked;
            v = sweep_values(*library, base, plan, settings, band_values);
        }
        out["values"] = array_of(std::move(v), {static_cast<py::ssize_t>(plan.cases.size()),
                                                static_cast<py::ssize_t>(band_values.width())});
        // A chunk hands back its raw record of nonfinite cases, not a worded warning, since it
        // knows only its own part of the plan.
        out["nonfinite"] = nonfinite_of(nonfinite);
        return out;
    }
    if (stage == "bands") {
        analysis_writer writer(base, plan, {}, outputs);
        // The gathered rows go in as one batch that starts at case 0 and covers the whole plan.
        // `gathered` is told the expected shape, cases by values per case, and nothing is run in
        // this stage.
        writer.add({0, plan.cases.size(), gathered(values, plan.cases.size(), writer.measure().width()), {}, {}});
        table = writer.finish(settings.threads);
    } else if (stage == "all") {
        // Filled in before the lock is released, because writing to the dict needs it.
        out["warnings"] = sweep_warnings(base, plan);
        const std::shared_ptr<const sim_library> library = library_at(library_path);
        // The lock stays released to the end of this branch, so no Python work may be added after
        // this line inside it. The plot and the arrays below come after it is held again.
        const py::gil_scoped_release unlocked;
        table = run_analysis_sweep(*library, base, plan, settings, outputs);
    } else {
        // pybind11 turns this into a ValueError.
        throw std::invalid_argument("unknown stage " + stage);
    }
    // The figure reads `table`, so it must be drawn before the table's vectors are moved into the
    // arrays below.
    write_plot(plot, [&](std::ostream &file, plot_format format) {
        draw_plot(file, format, band_figure(table, base, blocks, plan.cases.size()).figure);
    });
    // The row count and the names are taken while the table is still whole. The number of names is
    // used as the width of the values, so there must be one name for each column of values.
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
// common `sources`, then `inputs` and the [run] settings.
py::dict compare_model(const std::vector<std::pair<std::string, source_list>> &scenarios, const source_list &sources,
                       const py::handle &inputs, const run_arguments &run,
                       const std::optional<std::string> &columns, const std::string &elements, unsigned threads,
                       const std::string &plot, const std::filesystem::path &library_path) {
    // The first scenario is the baseline and `all[0]` is read below without a further test, so an
    // empty list has to stop here.
    if (scenarios.empty()) throw input_error("compare needs scenario files, the baseline first");
    std::vector<scenario> all;
    std::vector<std::string> names, labels, warnings;
    std::vector<const source_list *> read{&sources};
    for (const auto &[name, own] : scenarios) {
        // A fresh copy for each scenario, so one scenario's overlays never reach the next. Its own
        // layers follow the common ones.
        source_list layers = sources;
        layers.insert(layers.end(), own.begin(), own.end());
        all.push_back(scenario_of(layers, inputs, run));
        names.push_back(name);
        // Labels are for the plot and prefer the scenario's title. The results and the warnings
        // keep the given name.
        labels.push_back(all.back().title.empty() ? name : all.back().title);
        // This points into the caller's `scenarios`, which outlives the call's work; `layers` is
        // gone at the end of each pass.
        read.push_back(&own);
    }
    // Picked columns are reduced to their blocks, and the next step widens these to columns again.
    // Narrowing within a block is therefore done by `elements`.
    const std::vector<int> blocks =
        columns ? picked_blocks(parse_columns(all[0], *columns, "columns")) : default_plot_blocks();
    const std::vector<column> chosen = only_elements(expand_columns(all[0], blocks), elements_of(elements, all[0]));
    std::vector<const scenario *> each;
    // Addresses are taken only now that `all` is complete, since a push_back could move the
    // scenarios and leave earlier pointers dangling.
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
    // Rows run through the columns of the first scenario, then those of the next. With 4 columns,
    // column 2 of scenario 1, both counted from 0, is row 1 * 4 + 2 = 6.
    for (const std::vector<column_difference> &per_scenario : c.differences)
        for (const column_difference &d : per_scenario)
            values.insert(values.end(), {d.max_abs_diff, d.time_of_max_abs_diff, d.max_rel_diff, d.final, d.peak,
                                         d.peak_time});
    py::dict out;
    out["scenarios"] = names;
    out["columns"] = names_of(c.columns);
    // The shape counts every name, so the baseline needs its own rows in `differences` too. The 6
    // is the number of values inserted for each row above.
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
py::dict sensitivity_model(const source_list &sources, const py::handle &inputs, const run_arguments &run,
                           const std::vector<std::string> &samples, size_t count, const std::optional<std::string> &design,
                           uint64_t seed, const std::vector<std::string> &measure_texts, size_t resamples,
                           double level, unsigned threads, const std::string &stage,
                           const std::optional<case_table> &gathered_values, const std::string &plot,
                           const std::filesystem::path &library_path) {
    const scenario base = scenario_of(sources, inputs, run);
    const std::vector<sampled_input> sampled = study_inputs(samples);
    const sample_design chosen = study_design(design.value_or(""));
    const std::vector<column_measure> measures = study_measures(base, measure_texts);
    check_level(level);
    check_plot(plot, files_read({&sources}, {&base}, library_path));
    // The plan is rebuilt in each stage and never passed back in. The "indices" call must
    // therefore repeat the samples, count, design and seed of the "check" call, or the values
    // would be matched to other cases.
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
        // One row for each case of the plan, in its order, and one value for each measure.
        // `nonfinite` stays empty in this stage, as no case is run.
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
    // The same seed that drew the plan is passed on for the resampling.
    const std::vector<measure_indices> all = indices_of_measures(measures, plan, values, count, resamples, seed, level);
    write_plot(plot, [&](std::ostream &file, plot_format format) {
        draw_bar_chart(file, format, indices_chart(all, count, level));
    });
    std::vector<std::string> measure_column, input_column;
    std::vector<int64_t> ranks;
    std::vector<double> table;
    for (const measure_indices &m : all) {
        // `order` holds positions, not ranks: if it is {2, 0, 1}, the input at position 2 gets
        // rank 1. The indices and the input names are read at the same position, so they must stay
        // parallel.
        const std::vector<size_t> order = ranked(m.indices);
        for (size_t r = 0; r < order.size(); ++r) {
            const sobol_index &x = m.indices[order[r]];
            measure_column.push_back(m.measure);
            input_column.push_back(m.inputs[order[r]]);
            ranks.push_back(static_cast<int64_t>(r + 1));
            // Six numbers a row, matching the width given to the array below. The four containers
            // grow together, so two measures of three inputs give six rows in each.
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

}  // namespace

// Registers the calls with no default values, so the Python side passes every argument. Names are
// tied to the lambdas' parameters by position: two swapped names of the same type would still
// compile and would exchange their values.
void bind_studies(py::module_ &m) {
    m.def(
        "sweep",
        [](const source_list &sources, const py::object &inputs, const py::object &start, const py::object &stop,
           const py::object &dt, const py::object &method, const py::object &every,
           const std::optional<std::string> &columns,
           const std::vector<std::string> &measures, const std::vector<std::string> &parameters,
           const case_table &cases, bool trajectories, unsigned threads, bool execute,
           const std::filesystem::path &library) {
            // The braces fill `run_arguments` in the order of its fields, so these five must keep
            // that order. The calls below take the same five as one tuple.
            return sweep_model(sources, inputs, {start, stop, dt, method, every}, columns, measures, parameters,
                               cases, trajectories, threads, execute, library);
        },
        py::arg("sources"), py::arg("inputs"), py::arg("start"), py::arg("stop"), py::arg("dt"), py::arg("method"),
        py::arg("every"), py::arg("columns"), py::arg("measures"), py::arg("parameters"), py::arg("cases"),
        py::arg("trajectories"), py::arg("threads"), py::arg("execute"), py::arg("library"));
    m.def("sample_cases", &sample_cases, py::arg("samples"), py::arg("count"), py::arg("design"), py::arg("seed"));
    m.def(
        "bands",
        [](const source_list &sources, const py::object &inputs, const py::tuple &run, const std::string &bands,
           const std::string &elements, const std::string &percentiles, const std::string &memory,
           const std::vector<std::string> &parameters, const case_table &cases, unsigned threads,
           const std::string &stage, const std::optional<case_table> &values, const std::string &plot,
           const std::filesystem::path &library) {
            return band_model(sources, inputs, run_arguments_of(run), bands, elements, percentiles, memory, parameters,
                              cases, threads, stage, values, plot, library);
        },
        py::arg("sources"), py::arg("inputs"), py::arg("run"), py::arg("bands"), py::arg("elements"),
        py::arg("percentiles"), py::arg("memory"), py::arg("parameters"), py::arg("cases"), py::arg("threads"),
        py::arg("stage"), py::arg("values"), py::arg("plot"), py::arg("library"));
    m.def(
        "compare",
        [](const std::vector<std::pair<std::string, source_list>> &scenarios, const source_list &sources,
           const py::object &inputs, const py::tuple &run, const std::optional<std::string> &columns,
           const std::string &elements, unsigned threads, const std::string &plot,
           const std::filesystem::path &library) {
            return compare_model(scenarios, sources, inputs, run_arguments_of(run), columns, elements, threads, plot,
                                 library);
        },
        py::arg("scenarios"), py::arg("sources"), py::arg("inputs"), py::arg("run"), py::arg("columns"),
        py::arg("elements"), py::arg("threads"), py::arg("plot"), py::arg("library"));
    m.def(
        "sensitivity",
        [](const source_list &sources, const py::object &inputs, const py::tuple &run,
           const std::vector<std::string> &samples, size_t count, const std::optional<std::string> &design,
           uint64_t seed, const std::vector<std::string> &measures, size_t resamples, double level, unsigned threads,
           const std::string &stage, const std::optional<case_table> &values, const std::string &plot,
           const std::filesystem::path &library) {
            return sensitivity_model(sources, inputs, run_arguments_of(run), samples, count, design, seed, measures,
                                     resamples, level, threads, stage, values, plot, library);
        },
        py::arg("sources"), py::arg("inputs"), py::arg("run"), py::arg("samples"), py::arg("count"),
        py::arg("design"), py::arg("seed"), py::arg("measures"), py::arg("resamples"), py::arg("level"),
        py::arg("threads"), py::arg("stage"), py::arg("values"), py::arg("plot"), py::arg("library"));
    m.def("sobol_available", &sobol_available);
    m.def(
        "nonfinite_warning",
        [](size_t count, size_t first_case, const std::string &where, size_t total) {
            // Rebuilds the record from plain numbers and words it as a whole sweep would, for a
            // caller that has put together the records of several chunks. `total` is the number of
            // cases in the full plan.
            return after_sweep({count, first_case, where}, total);
        },
        py::arg("count"), py::arg("first_case"), py::arg("where"), py::arg("total"));
}

}  // namespace simrun_python
