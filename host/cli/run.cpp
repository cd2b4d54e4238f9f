// simrun run (the default command): one run of a scenario, written as CSV
// and, if asked, a plot.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "command.hpp"
#include "fp_trap.hpp"
#include "library.hpp"
#include "output_file.hpp"
#include "outputs.hpp"
#include "plot.hpp"
#include "run.hpp"

namespace simhost::cli {

namespace {

struct run_options {
    model_options model;
    std::optional<int64_t> every;
    std::string output;
    std::string plot;
    bool trace_calls = false;
    bool trap_fp = false;
};

int do_run(const run_options &o) {
    scenario s = scenario_of(o.model);
    if (o.every) {
        check_every(*o.every, "--every");
        s.run.every = *o.every;
    }
    check_scenario(s);
    const time_grid grid = make_grid(s.run);
    const std::vector<int> blocks = csv_blocks_of(o.model);
    const std::vector<int> plot_blocks = o.model.columns.empty() ? default_plot_blocks() : blocks;
    std::optional<plot_format> format;
    if (!o.plot.empty()) format = plot_format_of(o.plot);
    check_output_files({{"--output", o.output}, {"--plot", o.plot}}, inputs_of(o.model));
    for (const std::string &w : run_warnings(s, grid)) warn(w);

    const sim_library library(library_of(o.model.library), o.trace_calls ? stderr : nullptr);
    output_file csv_file(o.output);
    std::optional<output_file> plot_file;
    if (format) plot_file.emplace(o.plot);

    model_run run(library, s);
    csv_writer csv(csv_file.stream(), expand_columns(s, blocks), s.run.every, grid.steps);
    run.add_observer(csv);
    std::vector<int> plot_slots;
    for (const column &c : expand_columns(s, plot_blocks)) plot_slots.push_back(c.slot);
    // The plot needs no more than a few thousand points per line.
    series_recorder series(plot_slots, grid.steps, std::max<int64_t>(1, grid.steps / 4000));
    if (format) run.add_observer(series);
    nonfinite_watch nonfinite;
    run.add_observer(nonfinite);
    call_trace trace(stderr);
    if (o.trace_calls) run.add_hook(trace);
    fp_trap trap;
    if (o.trap_fp) {
        run.add_hook(trap);  // the last hook: the others run untrapped
        if (const std::optional<fp_fault> fault = trap.execute(run)) {
            // Nothing is written: the results files stay as they were.
            std::fprintf(stderr, "simrun: floating-point fault: %s; the run stopped there\n", describe(*fault).c_str());
            return exit_fp_fault;
        }
    } else {
        run.execute();
    }
    csv.finish();
    if (nonfinite.found())
        warn(nonfinite.describe() + ", the first level to turn NaN or infinite; the run went on as the model "
                                    "gives it, and its results from there on are not numbers to use");

    if (format) draw_plot(plot_file->stream(), *format, figure_of(s, plot_blocks, series));
    csv_file.commit();
    if (!csv_file.is_standard_output())
        tell("wrote " + counted(csv.rows(), "row") + " to " + o.output);
    if (plot_file) {
        plot_file->commit();
        tell("wrote the plot to " + o.plot);
    }
    return exit_done;
}

}  // namespace

command add_run_command(CLI::App &root) {
    // run's options belong to the root, so that 'simrun [OPTIONS]' runs; the
    // subcommand 'run' passes them through.
    auto o = std::make_shared<run_options>();
    add_model_options(root, o->model);
    root.add_option("--every", o->every, "Output every K-th step (and the last); default 1")
        ->transform(decimal_integer());
    root.add_option("--output", o->output, "CSV file to write (default, or -: standard output)");
    root.add_option("--plot", o->plot, "Plot file to write, .svg or .png");
    root.add_flag("--trace-calls", o->trace_calls,
                  "Log every entry point call (name, gv block, clock) to standard error");
    root.add_flag("--trap-fp", o->trap_fp,
                  "Trap division by zero and invalid operations in the library's passes: report the time, the pass "
                  "and the slot of the first one and stop the run (exit status 3)");
    root.add_subcommand("run", "Run the model (the default command; takes the options above)")->fallthrough();
    return {nullptr, [o] { return do_run(*o); }};
}

}  // namespace simhost::cli
