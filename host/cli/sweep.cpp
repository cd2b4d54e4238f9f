// simrun sweep: many cases of one scenario that vary some inputs (in ranges,
// from a cases file or drawn from distributions), run in parallel; one row
// per case, and on request every case's trajectory and percentile bands over
// the cases.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "studies/analysis.hpp"
#include "command.hpp"
#include "system/dynamic_library.hpp"
#include "run/library.hpp"
#include "system/number_text.hpp"
#include "files/output_file.hpp"
#include "files/outputs.hpp"
#include "files/plot.hpp"
#include "run/run.hpp"
#include "studies/sampling.hpp"
#include "studies/sweep.hpp"
#include "front/sweep_options.hpp"
#include "files/trajectory_file.hpp"
#include "studies/parallel.hpp"

namespace simhost::cli {
namespace {

int do_sweep(const sweep_options &o) {
    const sweep_job job = prepare_sweep(o);
    for (const std::string &w : job.warnings) warn(w);
    const sim_library library(library_of(o.model.library));
    sweep_files files(o, job);
    sweep_settings settings;
    settings.columns = job.columns;
    settings.threads = threads_or_cores(o.threads);
    settings.progress = stderr_is_terminal();
    nonfinite_cases nonfinite;
    settings.nonfinite = &nonfinite;
    files.finish(run_analysis_sweep(library, job.base, job.plan, settings, files.outputs()));
    files.commit(nonfinite, simrun_voice);
    return exit_done;
}

}  // namespace

command add_sweep_command(CLI::App &root) {
    auto o = std::make_shared<sweep_options>();
    CLI::App *app = root.add_subcommand(
        "sweep", "Run many cases that vary some inputs, in parallel; one row per case with the final value, "
                 "peak and time of the peak of each column (or the --measure's), and on request every case's "
                 "trajectory and percentile bands over the cases");
    add_sweep_options(*app, *o, "all cores");
    add_analysis_options(*app, *o);
    app->footer("Examples:\n  simrun sweep --vary 282=0.2:0.6:9 --vary 97=1,1.5,2 --columns 49 --output sweep.csv\n"
                "  simrun sweep --sample '282=normal(0.4,0.05)' --sample '97=uniform(1,2)' --samples 1000 --seed 7 \\\n"
                "      --bands 49 --plot bands.png --measure peak:49 --output mc.csv");
    return {app, [o] { return do_sweep(*o); }};
}

}  // namespace simhost::cli
