/*
 * Turns the options of a sensitivity study into a checked job, and later turns the values of its
 * cases into indices, tables and a chart. prepare_sensitivity does all the checking and builds the
 * plan; the caller runs the plan's cases and hands their values to write_sensitivity together with
 * the same options and job. The base scenario and the measures have functions of their own, which
 * prepare_sensitivity calls too, so a process that needs only these gets the same checks.
 */
#include "front/sensitivity_options.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "system/number_text.hpp"
#include "system/dynamic_library.hpp"
#include "run/library.hpp"
#include "studies/measures.hpp"
#include "files/output_file.hpp"
#include "files/plot.hpp"
#include "studies/sampling.hpp"
#include "studies/sensitivity.hpp"
#include "studies/sweep.hpp"
#include "front/sweep_options.hpp"

namespace simhost::cli {

scenario sensitivity_base(const sensitivity_options &o) {
    scenario base = scenario_of(o.model);
    check_scenario(base);
    return base;
}

std::vector<column_measure> sensitivity_measures(const sensitivity_options &o, const scenario &base) {
    return study_measures(base, o.measures);
}

// The base scenario comes first because the measures, the list of input files and the warnings all
// depend on it. The plan comes after the checks of options and files, so a bad option is refused
// before any case is built.
sensitivity_job prepare_sensitivity(const sensitivity_options &o) {
    sensitivity_job job;
    job.base = sensitivity_base(o);
    const std::vector<sampled_input> inputs = study_inputs(o.samples);
    // Zero is the initial value of sample_count, so it also stands for --samples not given.
    if (o.sample_count == 0) throw input_error("sensitivity needs --samples N (base samples), 2 or more");
    const sample_design design = study_design(o.design);
    job.measures = sensitivity_measures(o, job.base);
    check_level(o.level);
    // The format stays unset without --plot, and write_sensitivity draws a chart only when it is
    // set.
    if (!o.plot.empty()) job.format = plot_format_of(o.plot);
    check_output_files({{"--output", o.output}, {"--plot", o.plot}, {"--cases-output", o.cases}},
                       inputs_of(o.model, job.base));
    job.inputs = inputs.size();
    job.plan = saltelli_plan(inputs, o.sample_count, design, o.seed);
    job.warnings = sweep_warnings(job.base, job.plan);
    return job;
}

// The sample count, the seed and the level are read from the options but the plan from the job, so
// both must belong to the same preparation.
void write_sensitivity(const sensitivity_options &o, const sensitivity_job &job, const std::vector<double> &values,
                       const voice &say) {
    const std::vector<measure_indices> all =
        indices_of_measures(job.measures, job.plan, values, o.sample_count, o.resamples, o.seed, o.level);
    std::fputs(indices_text(all, o.level).c_str(), stdout);
    // The flush brings the table out before the files are opened, so a file that fails does not
    // cost the user the printed result.
    std::fflush(stdout);
    // The files asked for are all written before the first is committed, so an error while writing
    // any of them leaves every earlier file in place.
    std::optional<output_file> out, chart, cases;
    if (!o.output.empty()) {
        out.emplace(o.output);
        write_indices(out->stream(), all, o.level);
    }
    if (job.format) {
        chart.emplace(o.plot);
        draw_bar_chart(chart->stream(), *job.format, indices_chart(all, o.sample_count, o.level));
    }
    if (!o.cases.empty()) {
        cases.emplace(o.cases);
        write_cases(cases->stream(), job.plan);
    }
    // Each base sample costs one case per input and two more: 1000 base samples of 3 inputs read
    // as 1000 × 5, for 5000 cases.
    say.tell("ran " + counted(job.plan.cases.size(), "case") + " (" + std::to_string(o.sample_count) +
             " base samples × " + std::to_string(job.inputs + 2) + ")");
    commit_and_tell(out, "wrote the indices to " + o.output, say);
    commit_and_tell(chart, "wrote the chart to " + o.plot, say);
    commit_and_tell(cases, "wrote the design's cases to " + o.cases, say);
}

void add_sensitivity_options(CLI::App &app, sensitivity_options &o, const std::string &threads_default) {
    add_model_options(app, o.model);
    add_sample_options(app, {&o.samples, &o.sample_count, &o.seed, &o.design}, default_study_design());
    app.add_option("--measure", o.measures,
                   "A measure to explain: KIND:BLOCK, KIND:BLOCK[E] or KIND:BLOCK[*] (the block's total), KIND "
                   "one of final, peak, peak_time, at=T, crossing=X, integral; repeated");
    app.add_option("--bootstrap", o.resamples, "Bootstrap resamples for the intervals (default " + std::to_string(default_resamples) + "; 0: none)")
        ->transform(whole_number(0, 100'000));
    app.add_option("--level", o.level, "Confidence level of the intervals (default " + number_text(default_level) + ")")
        ->transform(decimal_number());
    add_threads_option(app, o.threads, "the cases", threads_default);
    app.add_option("--output", o.output, "CSV file of the indices, ranked by total index");
    app.add_option("--plot", o.plot, "Bar chart of the indices, .svg, .png or .pdf");
    app.add_option("--cases-output", o.cases, "CSV file of the design's cases (a cases file for simrun sweep)");
}

}  // namespace simhost::cli
