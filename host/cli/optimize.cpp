// simrun optimize: the decision (inputs, or policies from a time) that
// minimises or maximises a sum of measures within bounds and constraints,
// robust over uncertain inputs on request; writes the decided scenario.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "command.hpp"
#include "front/search_options.hpp"
#include "studies/optimize.hpp"
#include "studies/sampling.hpp"
#include "front/sweep_options.hpp"
#include "system/dynamic_library.hpp"
#include "system/number_text.hpp"
#include "files/output_file.hpp"
#include "files/plot.hpp"
#include "run/library.hpp"

namespace simhost::cli {

namespace {

// Holds the parsed options. An empty path in any of the six outputs means that file is not
// written.
struct optimize_options {
    model_options model;
    // Also receives the sampling options and the seed, since the draws are part of the problem and
    // not of the search.
    problem_texts problem;
    search_options search{optimization_search_defaults};
    std::string output, report, history, draws, plot, compare_plot;
};

// Settles the problem and the output paths first, then loads the library, sets up the outputs and
// searches. Results are written only for a feasible decision, and the commits come after all the
// writing.
int do_optimize(const optimize_options &o) {
    const scenario base = scenario_of(o.model);
    check_scenario(base);
    const optimization_problem problem = problem_of(o.problem, base);
    // Tests the resolved problem and not the option's text, and does so before the library is
    // loaded, so the mistake costs no search.
    if (!o.draws.empty() && problem.samples.parameters.empty())
        throw input_error("--draws goes with --sample: it writes the samples' draws");
    // Each format has a value exactly when its path was given. The two decide below which plot
    // files are made, which is what makes dereferencing them valid there.
    std::optional<plot_format> format, compare_format;
    if (!o.plot.empty()) format = plot_format_of(o.plot);
    if (!o.compare_plot.empty()) compare_format = plot_format_of(o.compare_plot);
    // All six outputs go in one call, so they are checked as a group along with the files the
    // model options and the scenario read.
    check_output_files({{"--output", o.output},
                        {"--report", o.report},
                        {"--history", o.history},
                        {"--draws", o.draws},
                        {"--plot", o.plot},
                        {"--compare-plot", o.compare_plot}},
                       inputs_of(o.model, base));
    // Given before the search starts, so the user can interrupt instead of waiting for a result
    // with a known caveat.
    for (const std::string &w : run_warnings(base, make_grid(base.run))) warn(w);

    const sim_library library(library_of(o.model.library));
    // Set up before the search, so an exception from any of them comes before the long part of the
    // work. Those not asked for stay empty.
    std::optional<output_file> scenario_file, report_file, history_file, draws_file, plot_file, compare_file;
    if (!o.output.empty()) scenario_file.emplace(o.output);
    if (!o.report.empty()) report_file.emplace(o.report);
    if (!o.history.empty()) history_file.emplace(o.history);
    if (!o.draws.empty()) draws_file.emplace(o.draws);
    if (format) plot_file.emplace(o.plot);
    if (compare_format) compare_file.emplace(o.compare_plot);

    optimization_settings settings;
    // The same seed that problem_of received for the samples also drives the search, so a single
    // --seed fixes both.
    settings.seed = o.problem.seed;
    set_search(settings, o.search, "optimize");
    const optimization_result r = optimize(library, base, problem, settings);
    // Closes the progress line on standard error before the file messages; without progress
    // nothing was begun there.
    if (settings.progress) std::fputc('\n', stderr);

    // The summary is printed and flushed before the feasibility check, so it can still be read
    // when that check throws.
    std::fputs(optimization_summary(problem, r).c_str(), stdout);
    std::fflush(stdout);
    // An empty text means the result can be used. Otherwise the throw skips the writes and commits
    // below, and the text becomes the error message.
    if (const std::string why = infeasible_result(problem, r); !why.empty()) throw input_error(why);

    // Used for the comparison plot alone; the scenario file is composed from the base, the problem
    // and the result instead.
    const scenario decided = decided_scenario(base, problem.variables, r.values);
    if (scenario_file) scenario_file->write(decided_scenario_file(base, problem, r));
    if (report_file) report_file->write(optimization_report(problem, r));
    if (history_file) history_file->write(optimization_history(problem, r));
    if (draws_file) write_cases(draws_file->stream(), problem.samples);
    if (plot_file) draw_search_plot(plot_file->stream(), *format, base, problem, r);
    // Draws the --columns if given, else the blocks that the problem measures. The runs use the
    // thread count of the search, taken from settings after set_search has filled it in.
    if (compare_file)
        draw_optimum_plot(compare_file->stream(), *compare_format, library, base, decided,
                          o.model.columns.empty() ? measured_blocks(problem) : csv_blocks_of(o.model, base),
                          settings.threads);
    // The entries point to the optionals above, so the loop commits those very objects and makes
    // no copies. The texts are built for files that were not asked for as well.
    const std::vector<std::pair<std::optional<output_file> *, std::string>> files{
        {&scenario_file, "the decided scenario to " + o.output}, {&report_file, "the report to " + o.report},
        {&history_file, "the search to " + o.history},          {&draws_file, "the samples' draws to " + o.draws},
        {&plot_file, "the search's plot to " + o.plot},         {&compare_file, "the comparison's plot to " + o.compare_plot}};
    // Starts only when all the contents are written: an exception while drawing the last plot
    // leaves none of the six committed.
    for (const auto &[file, what] : files) commit_and_tell(*file, "wrote " + what, simrun_voice);
    return exit_done;
}

}  // namespace

// The options live in a shared struct because CLI11 fills its fields during the parse, after this
// function has returned, and the action reads them later still.
command add_optimize_command(CLI::App &root) {
    auto o = std::make_shared<optimize_options>();
    CLI::App *app = root.add_subcommand(
        "optimize", "Find the decision (inputs, or policies from a time) that minimises or maximises a sum of "
                    "measures within bounds and constraints, robust over uncertain inputs on request: a seeded "
                    "global search, then a local polish; writes the decided scenario");
    // --columns is kept here, unlike in calibrate, because the comparison plot can use it.
    add_model_options(*app, o->model);
    app->add_option("--decide", o->problem.decide,
                    std::string("A decision within bounds: ") + bounded_input_help +
                        "; SLOT@T0=LOW:HIGH, the value of a policy from time T0; SLOT@T=LOW:HIGH, the time a "
                        "policy starts (its value by --decide-value); repeated, decided jointly")
        ->required();
    app->add_option("--decide-value", o->problem.decide_value,
                    "The value that a SLOT@T policy steps to: SLOT=LOW:HIGH or SLOT=LOW:HIGH:START");
    // Neither this option nor --maximize is marked required, and CLI11 is not told that they
    // exclude each other, so both texts reach problem_of as typed.
    app->add_option("--minimize", o->problem.minimize,
                    "The objective: a measure or a weighted sum of them, as 'peak:49[*] + 1000*final:65[2]' "
                    "(KIND:BLOCK[E] or KIND:BLOCK[*], the block's total; KIND as for sweep --measure)");
    app->add_option("--maximize", o->problem.maximize, "The objective to maximise, written as for --minimize");
    app->add_option("--subject-to", o->problem.subject_to,
                    "A constraint: SUM >= BOUND or SUM <= BOUND, as 'final:25[*] >= 5e5'; repeated");
    // Binds the sampling options straight into the problem's fields and brings --seed with it, so
    // this command adds no seed option of its own.
    add_sample_options(*app, {&o->problem.sample, &o->problem.samples, &o->problem.seed, &o->problem.design},
                       default_sweep_design);
    // Rewords the help, since the seed drives the search here as well as the draws. It has to
    // follow add_sample_options: get_option throws when the option does not exist yet.
    app->get_option("--seed")->description("Seed of the draws and of the search (default " +
                                           std::to_string(default_seed) + "): the same seed gives the same decision");
    app->add_option("--over", o->problem.over,
                    "With --sample: the statistic over the samples, of the bad side: mean (default), p90, cvar90 "
                    "(the mean of the worst tenth) or worst; the same draws for every decision");
    // The two texts fit the shared search options' help to this command, where the work grows with
    // decisions times samples.
    add_search_options(*app, o->search,
                       {"Global searches from the best screened decisions", ", decisions times samples"});
    app->add_option("--output", o->output, "Scenario file (TOML) of the decision, which simrun --scenario runs");
    app->add_option("--report", o->report, "CSV of the decision, the objective and each constraint with its slack");
    app->add_option("--history", o->history, "CSV of every decision tried: its objective and the best so far");
    app->add_option("--draws", o->draws, "CSV of the samples' draws, which sweep --cases runs again");
    app->add_option("--plot", o->plot, "Plot of the search, .svg, .png or .pdf: the objective of each decision tried "
                                       "and the best so far");
    app->add_option("--compare-plot", o->compare_plot,
                    "Plot of the optimum's run against the baseline, .svg, .png or .pdf, as compare draws it (the "
                    "--columns, or the measured blocks)");
    app->footer("Examples:\n"
                "  simrun optimize --decide 282=0.2:0.6 --minimize 'peak:49[*]' --subject-to 'final:25[*] >= 5e5' "
                "--output best.toml\n"
                "  simrun optimize --decide 282@T=40:120 --decide-value 282=0.1:0.6 --minimize 'peak:49[*]' \\\n"
                "      --sample '97=uniform(1,2)' --sample '242=lognormal(-7.6,0.3)' --samples 50 --over p90 "
                "--plot search.png");
    return {app, [o] { return do_optimize(*o); }};
}

}  // namespace simhost::cli
