// simrun sweep: many cases of one scenario that vary some inputs, run in
// parallel; one row per case.
#include <algorithm>
#include <memory>
#include <thread>

#include "command.hpp"
#include "dynamic_library.hpp"
#include "library.hpp"
#include "output_file.hpp"
#include "outputs.hpp"
#include "run.hpp"
#include "sweep.hpp"
#include "sweep_options.hpp"

namespace simhost::cli {

void add_sweep_options(CLI::App &app, sweep_options &o, const std::string &threads_default) {
    add_model_options(app, o.model);
    app.add_option("--vary", o.vary, "An input and its values: SLOT=FROM:TO:COUNT (evenly spaced) or "
                                     "SLOT=V1,V2,...; repeated, every combination runs");
    app.add_option("--cases", o.cases, "CSV file of cases: a header of inputs (282,282[3],508), a row per case");
    app.add_option("--threads", o.threads, "Threads to run the cases on (default: " + threads_default + ")")
        ->transform(whole_number(1, most_threads()));
    app.add_option("--output", o.output, "CSV file to write (default, or -: standard output)");
}

scenario sweep_base(const sweep_options &o) {
    scenario base = scenario_of(o.model);
    check_scenario(base);
    return base;
}

std::vector<column> sweep_columns(const sweep_options &o, const scenario &base) {
    return expand_picks(base, csv_picks_of(o.model, base));
}

sweep_job prepare_sweep(const sweep_options &o) {
    sweep_job job;
    job.base = sweep_base(o);
    if (o.vary.empty() == o.cases.empty())
        throw input_error(o.vary.empty() ? "sweep needs --vary or --cases" : "sweep takes --vary or --cases, not both");
    std::vector<named_file> inputs = inputs_of(o.model, job.base);
    inputs.push_back({"--cases", o.cases});
    check_output_files({{"--output", o.output}}, inputs);
    job.plan = o.cases.empty() ? plan_from_ranges(o.vary) : plan_from_csv(o.cases);
    job.columns = sweep_columns(o, job.base);
    job.warnings = sweep_warnings(job.base, job.plan);
    return job;
}

std::string nonfinite_warning(const nonfinite_cases &nonfinite, size_t total) {
    return counted(nonfinite.count, "case") + " of " + std::to_string(total) +
           " had levels that turned NaN or infinite (the first, case " + std::to_string(nonfinite.first_case) + ": " +
           nonfinite.where + ")";
}

namespace {

int do_sweep(const sweep_options &o) {
    const sweep_job job = prepare_sweep(o);
    for (const std::string &w : job.warnings) warn(w);
    const sim_library library(library_of(o.model.library));
    output_file out(o.output);
    sweep_settings settings;
    settings.columns = job.columns;
    settings.threads = o.threads != 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    settings.progress = stderr_is_terminal();
    nonfinite_cases nonfinite;
    settings.nonfinite = &nonfinite;
    run_sweep(library, job.base, job.plan, settings, out.stream());
    out.commit();
    if (nonfinite.count > 0) warn(nonfinite_warning(nonfinite, job.plan.cases.size()));
    if (!out.is_standard_output()) tell("wrote " + counted(job.plan.cases.size(), "case") + " to " + o.output);
    return exit_done;
}

}  // namespace

command add_sweep_command(CLI::App &root) {
    auto o = std::make_shared<sweep_options>();
    CLI::App *app = root.add_subcommand(
        "sweep", "Run many cases that vary some inputs, in parallel; one row per case with the final value, "
                 "peak and time of the peak of each column");
    add_sweep_options(*app, *o, "all cores");
    app->footer("Example:\n  simrun sweep --vary 282=0.2:0.6:9 --vary 97=1,1.5,2 --columns 49 --output sweep.csv");
    return {app, [o] { return do_sweep(*o); }};
}

}  // namespace simhost::cli
