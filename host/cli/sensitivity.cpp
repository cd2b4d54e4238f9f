// simrun sensitivity: first-order and total Sobol indices of sampled inputs
// for chosen measures, from a Saltelli design run in parallel; a ranked
// table, a CSV and a bar chart.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "command.hpp"
#include "system/number_text.hpp"
#include "system/dynamic_library.hpp"
#include "run/library.hpp"
#include "studies/measures.hpp"
#include "files/output_file.hpp"
#include "files/plot.hpp"
#include "studies/sampling.hpp"
#include "studies/sensitivity.hpp"
#include "studies/sweep.hpp"
#include "front/sensitivity_options.hpp"
#include "front/sweep_options.hpp"
#include "studies/parallel.hpp"

namespace simhost::cli {
namespace {

// Runs the cases of a sampled design in parallel, gathers their measures in one flat table and
// hands it to write_sensitivity. The job from prepare_sensitivity supplies the base scenario, the
// plan and the measures; chunks of results are copied into place by case number, and non-finite
// cases are reported once the sweep has ended. add_sensitivity_command registers the options and
// returns the lambda that starts all this.
int do_sensitivity(const sensitivity_options &o) {
    const sensitivity_job job = prepare_sensitivity(o);
    for (const std::string &w : job.warnings) warn(w);

    const sim_library library(library_of(o.model.library));
    sweep_settings settings;
    settings.threads = threads_or_cores(o.threads);
    settings.progress = stderr_is_terminal();
    nonfinite_cases nonfinite;
    // The settings hold only the address, so the counter must outlive the sweep; it is read after
    // the sweep returns.
    settings.nonfinite = &nonfinite;
    const case_measures measure(job.measures);
    const size_t width = job.measures.size();
    std::vector<double> values(job.plan.cases.size() * width);
    run_in_case_order(library, job.base, job.plan, measure, settings, [&](const chunk_results &r) {
        // r.first is the chunk's first case, and each case takes width values: with 3 measures, a
        // chunk that starts at case 10 fills the table from index 30.
        std::copy(r.values.begin(), r.values.end(), values.begin() + static_cast<std::ptrdiff_t>(r.first * width));
    });
    if (nonfinite.count > 0) warn(nonfinite_warning(nonfinite, job.plan.cases.size()));
    write_sensitivity(o, job, values, simrun_voice);
    return exit_done;
}

}  // namespace

command add_sensitivity_command(CLI::App &root) {
    // Shared with the returned lambda, because parsing fills the fields after this function has
    // returned.
    auto o = std::make_shared<sensitivity_options>();
    CLI::App *app = root.add_subcommand(
        "sensitivity", "First-order and total Sobol indices of sampled inputs for chosen measures, from a Saltelli "
                       "design (N × (k + 2) runs for k inputs) run in parallel, with bootstrap intervals");
    add_sensitivity_options(*app, *o, "all cores");
    app->footer("The design is sobol where this build has it (lhs otherwise); --samples is N, the base samples.\n"
                "Example:\n  simrun sensitivity --sample '97=uniform(1,2)' --sample '242=lognormal(-7.6,0.3)' "
                "--samples 1024 \\\n      --measure peak:49[7] --measure final:65[7] --output indices.csv --plot "
                "indices.png");
    return {app, [o] { return do_sensitivity(*o); }};
}

}  // namespace simhost::cli
