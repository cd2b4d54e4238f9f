// simrun calibrate: fits inputs of a scenario to observed data, reports how
// well each fitted value is determined, and writes the fitted scenario.
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "studies/calibration.hpp"
#include "studies/calibration_report.hpp"
#include "command.hpp"
#include "front/search_options.hpp"
#include "system/dynamic_library.hpp"
#include "run/library.hpp"
#include "system/number_text.hpp"
#include "files/output_file.hpp"
#include "files/outputs.hpp"
#include "files/plot.hpp"
#include "run/run.hpp"
#include "run/scenario_toml.hpp"
#include "run/slot_map.hpp"

namespace simhost::cli {

namespace {

// Holds what the command line writes, as text where the meaning depends on the scenario. The
// initialisers are the values used when an option is not given, and an empty output, report or
// plot path means that file is not written.
struct calibrate_options {
    model_options model;
    std::string data;
    std::vector<std::string> fits;
    std::string objective = default_calibration_objective;
    // Stays empty without --weights; a weighted objective then derives its weights from the
    // observations themselves.
    std::string weights;
    std::string intervals = default_calibration_intervals;
    std::string output;
    std::string report;
    std::string plot;
    uint64_t seed = default_seed;
    search_options search{calibration_search_defaults};
};

// Resolves the scenario, the fits and the observations first, then loads the library, sets up the
// outputs and runs the fit. The files are committed at the very end, so an exception on the way
// leaves before the first commit.
int do_calibrate(const calibrate_options &o) {
    const scenario base = scenario_of(o.model);
    check_scenario(base);
    const time_grid grid = make_grid(base.run);
    // The option is marked required, which makes sure that it was given; this check catches a path
    // that is empty text.
    if (o.data.empty()) throw input_error("calibrate needs --data FILE, the observations to fit");
    // Passes on whether a weights file was named, not its contents: the file itself is read
    // further down, and only for a weighted objective.
    const calibration_problem problem =
        calibration_problem_of({o.fits, o.objective, o.intervals, !o.weights.empty(), o.search.tolerance}, base);
    const std::vector<fit_parameter> &parameters = problem.parameters;
    const objective_kind kind = problem.objective;
    // Has a value exactly when --plot was given. It decides below whether plot_file is made, so
    // dereferencing it under a test of plot_file is valid.
    std::optional<plot_format> format;
    if (!o.plot.empty()) format = plot_format_of(o.plot);
    std::vector<named_file> inputs = inputs_of(o.model, base);
    // The observations and the weights are read by this command on top of the model's own files,
    // so they join the list that the output paths are checked against. The weights path may be
    // empty here.
    inputs.insert(inputs.end(), {{"--data", o.data}, {"--weights", o.weights}});
    check_output_files({{"--output", o.output}, {"--report", o.report}, {"--plot", o.plot}}, inputs);

    observed_data data = read_observed(o.data, base, grid);
    // With --objective weighted and no --weights the weights come from the data; with a file they
    // come from there. For sse or poisson neither call runs and data stays as read_observed
    // returned it.
    if (kind == objective_kind::weighted) {
        if (o.weights.empty()) weights_by_variance(data);
        else read_weights(data, o.weights);
    }

    const sim_library library(library_of(o.model.library));
    // Set up ahead of the fit, so an exception from any of them costs no search time. Each stays
    // empty when its option was not given, and the writes and commits below rely on that.
    std::optional<output_file> scenario_file, report_file, plot_file;
    if (!o.output.empty()) scenario_file.emplace(o.output);
    if (!o.report.empty()) report_file.emplace(o.report);
    if (format) plot_file.emplace(o.plot);

    calibration_settings settings;
    settings.objective = kind;
    settings.seed = o.seed;
    set_search(settings, o.search, "calibrate");
    settings.intervals = problem.intervals;
    const calibration_result r = calibrate(library, base, data, parameters, settings);
    // Ends the progress line on standard error, so the messages that follow start on a line of
    // their own. Without progress there is no line to end.
    if (settings.progress) std::fputc('\n', stderr);

    const std::string summary = calibration_summary(parameters, r, kind, data.points());
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    // Puts the summary out before the file messages on standard error even when standard output is
    // buffered, and before a write below can throw.
    std::fflush(stdout);

    // Both the scenario file and the plot are made from this one scenario, so the curves drawn
    // belong to the inputs that are saved.
    const scenario fitted = fitted_scenario(base, parameters, r.values);
    if (scenario_file) scenario_file->write(fitted_scenario_text(fitted, o.data, parameters, r, kind));
    if (report_file) report_file->write(calibration_report_csv(parameters, r));
    if (plot_file) draw_calibration_fit(plot_file->stream(), *format, fitted, data, library);
    // Commits start once all the contents are written: if drawing the plot throws, the scenario
    // and the report are not committed either. The calls are made for empty optionals too.
    commit_and_tell(scenario_file, "wrote the fitted scenario to " + o.output, simrun_voice);
    commit_and_tell(report_file, "wrote the report to " + o.report, simrun_voice);
    commit_and_tell(plot_file, "wrote the plot to " + o.plot, simrun_voice);
    return exit_done;
}

}  // namespace

// CLI11 keeps references to the bound fields until the parse, and the action reads them after it.
// The struct is therefore held by a shared pointer that the action captures, which keeps it alive
// once this function has returned.
command add_calibrate_command(CLI::App &root) {
    auto o = std::make_shared<calibrate_options>();
    CLI::App *app = root.add_subcommand(
        "calibrate", "Fit inputs to observed data: a bounded global search, then a local polish; reports the "
                     "fitted values, how well the data determine them, and writes the fitted scenario");
    add_model_options(*app, o->model);
    // The columns come from the data file's header here, so the option that add_model_options
    // brings along is taken out again. This has to follow that call, as get_option throws for a
    // name that was not added.
    app->remove_option(app->get_option("--columns"));
    app->add_option("--data", o->data, "CSV of observations: a time column, then columns named as simrun's CSV "
                                      "names them (V49[0], a label) or V49[*] for a block's total; empty cells are "
                                      "missing")
        ->required();
    app->add_option("--fit", o->fits, std::string("An input to fit within bounds: ") + bounded_input_help +
                                         "; SLOT@T=LOW:HIGH fits a policy from time T on; repeated, fitted jointly")
        ->required();
    app->add_option("--objective", o->objective, "sse (the default), weighted (by --weights, or 1/variance of "
                                                "each column) or poisson (deviance, for counts)");
    app->add_option("--intervals", o->intervals, "How the 95% intervals are found: curvature (the default, fast: "
                                                "from the objective's curvature at the fit) or profile (each input "
                                                "fixed along a grid, the others refitted; holds where the curvature "
                                                "does not)");
    app->add_option("--weights", o->weights, "CSV of weights in the data file's shape, for --objective weighted");
    app->add_option("--output", o->output, "Scenario file (TOML) of the fitted inputs, which simrun --scenario runs");
    app->add_option("--report", o->report, "CSV of each fitted value with its standard error, 95% interval, the "
                                          "bound it ends on, its cautions and correlations");
    app->add_option("--plot", o->plot, "Plot of the data over the fitted trajectories, .svg, .png or .pdf");
    // CLI11 runs a transform on the typed text before converting it, so the check sees what the
    // user wrote rather than a converted uint64_t.
    app->add_option("--seed", o->seed, "Seed of the global search's points (default " + std::to_string(default_seed) + ")")
        ->transform(whole_number(0));
    add_search_options(*app, o->search, {"Local searches from the best screened points", " for the fit"});
    app->footer("Example:\n  simrun calibrate --data examples/observed.csv --fit 282=0.1:0.9 --fit 97=0.5:3 "
                "--output fitted.toml --report report.csv --plot fit.png");
    return {app, [o] { return do_calibrate(*o); }};
}

}  // namespace simhost::cli
