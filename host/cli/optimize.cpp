// simrun optimize: the decision (inputs, or policies from a time) that
// minimises or maximises a sum of measures within bounds and constraints,
// robust over uncertain inputs on request; writes the decided scenario.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "command.hpp"
#include "studies/compare.hpp"
#include "studies/optimize.hpp"
#include "studies/sampling.hpp"
#include "front/sweep_options.hpp"
#include "system/dynamic_library.hpp"
#include "system/number_text.hpp"
#include "files/output_file.hpp"
#include "files/plot.hpp"
#include "run/library.hpp"
#include "run/scenario_toml.hpp"

namespace simhost::cli {

namespace {

struct optimize_options {
    model_options model;
    problem_texts problem;
    unsigned threads = 0;
    unsigned starts = 4;
    double tolerance = 1e-8;
    size_t most_runs = 20000;
    std::string output, report, history, draws, plot, compare_plot;
};

std::string bounds_text(const decision_variable &v) { return number_text(v.low) + " to " + number_text(v.high); }

std::string objective_heading(const optimization_problem &p) {
    std::string text = std::string(p.maximize ? "maximize " : "minimize ") + p.objective.text;
    if (!p.samples.parameters.empty())
        text += ", " + std::string(statistic_name(p.over)) + " over " + counted(p.samples.cases.size(), "sample");
    return text;
}

// The blocks that the objective and the constraints measure, each once.
std::vector<int> measured_blocks(const optimization_problem &p) {
    std::vector<int> blocks;
    auto add = [&](const measure_sum &sum) {
        for (const measure_term &t : sum.terms)
            if (std::find(blocks.begin(), blocks.end(), t.measure.block) == blocks.end()) blocks.push_back(t.measure.block);
    };
    add(p.objective);
    for (const constraint_spec &c : p.constraints) add(c.sum);
    return blocks;
}

// The objective of every decision tried (the constraints met) as points,
// the best so far as a line.
plot_figure search_figure(const optimization_problem &p, const optimization_result &r, const std::string &title,
                          std::vector<double> &tried, std::vector<double> &best) {
    tried.clear();
    for (size_t i = 0; i < r.history.size(); ++i) tried.push_back(static_cast<double>(i + 1));
    best = best_so_far(r, p.maximize);
    plot_figure figure;
    figure.title = "Search: " + title;
    figure.time_label = "decisions tried";
    figure.time = &tried;
    plot_panel panel;
    panel.heading = objective_heading(p);
    panel.axis_label = "objective";
    panel.lines.push_back(&best);
    for (size_t i = 0; i < r.history.size(); ++i)
        if (r.history_feasible[i] && std::isfinite(r.history[i])) {
            panel.point_times.push_back(tried[i]);
            panel.point_values.push_back(r.history[i]);
        }
    figure.panels.push_back(std::move(panel));
    figure.legend_title = "";
    figure.legend = {"best so far"};
    // Short enough for the legend's column, which the line names size.
    figure.points_legend = p.constraints.empty() ? "decision" : "feasible";
    figure.palette = plot_palette::categorical;
    return figure;
}

std::string history_csv(const optimization_problem &p, const optimization_result &r) {
    const std::vector<double> best = best_so_far(r, p.maximize);
    std::string out = "decision,objective,feasible,best\n";
    for (size_t i = 0; i < r.history.size(); ++i)
        out += std::to_string(i + 1) + "," + number_text(r.history[i]) + "," + (r.history_feasible[i] ? "yes" : "no") +
               "," + number_text(best[i]) + "\n";
    return out;
}

void write_text(output_file &file, const std::string &text) {
    file.stream().write(text.data(), static_cast<std::streamsize>(text.size()));
}

int do_optimize(const optimize_options &o) {
    const scenario base = scenario_of(o.model);
    check_scenario(base);
    const optimization_problem problem = problem_of(o.problem, base);
    if (!o.draws.empty() && problem.samples.parameters.empty())
        throw input_error("--draws goes with --sample: it writes the samples' draws");
    if (!(o.tolerance > 0.0 && o.tolerance < 1.0)) throw input_error("--tolerance must lie between 0 and 1");
    std::optional<plot_format> format, compare_format;
    if (!o.plot.empty()) format = plot_format_of(o.plot);
    if (!o.compare_plot.empty()) compare_format = plot_format_of(o.compare_plot);
    check_output_files({{"--output", o.output},
                        {"--report", o.report},
                        {"--history", o.history},
                        {"--draws", o.draws},
                        {"--plot", o.plot},
                        {"--compare-plot", o.compare_plot}},
                       inputs_of(o.model, base));
    for (const std::string &w : run_warnings(base, make_grid(base.run))) warn(w);

    const sim_library library(library_of(o.model.library));
    std::optional<output_file> scenario_file, report_file, history_file, draws_file, plot_file, compare_file;
    if (!o.output.empty()) scenario_file.emplace(o.output);
    if (!o.report.empty()) report_file.emplace(o.report);
    if (!o.history.empty()) history_file.emplace(o.history);
    if (!o.draws.empty()) draws_file.emplace(o.draws);
    if (format) plot_file.emplace(o.plot);
    if (compare_format) compare_file.emplace(o.compare_plot);

    optimization_settings settings;
    settings.seed = o.problem.seed;
    settings.threads = o.threads != 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    settings.starts = o.starts;
    settings.tolerance = o.tolerance;
    settings.most_runs = o.most_runs;
    const bool progress = stderr_is_terminal();
    if (progress)
        settings.progress = [](size_t runs, double best) {
            std::fprintf(stderr, "\roptimize: %s, best objective %s   ", counted(runs, "run").c_str(),
                         number_text(best).c_str());
            std::fflush(stderr);
        };
    const optimization_result r = optimize(library, base, problem, settings);
    if (progress) std::fputc('\n', stderr);

    std::printf("decision (%s):\n", objective_heading(problem).c_str());
    for (size_t j = 0; j < problem.variables.size(); ++j) {
        const decision_variable &v = problem.variables[j];
        std::printf("  %-12s = %-24s %s (%s)\n", decision_name(v).c_str(), number_text(r.values[j]).c_str(),
                    bound_text(r.active[j]), bounds_text(v).c_str());
    }
    std::printf("objective    %s\n", number_text(r.best.objective).c_str());
    for (size_t c = 0; c < problem.constraints.size(); ++c)
        std::printf("constraint   %s: %s (slack %s%s)\n", problem.constraints[c].text.c_str(),
                    number_text(r.best.constraints[c]).c_str(), number_text(r.best.slacks[c]).c_str(),
                    constraint_met(problem.constraints[c], r.best.slacks[c]) ? "" : ", not met");
    std::printf("runs         %zu (screening %zu, global %zu, polish %zu)\n", r.runs, r.screening_runs, r.global_runs,
                r.polish_runs);
    std::printf("stopped      %s\n", r.stop_reason.c_str());
    std::fflush(stdout);
    if (!r.best.feasible) {
        std::string unmet;
        for (size_t c = 0; c < problem.constraints.size(); ++c)
            if (!constraint_met(problem.constraints[c], r.best.slacks[c])) unmet += (unmet.empty() ? "" : ", ") + ("'" + problem.constraints[c].text + "'");
        throw input_error("no decision tried meets every constraint (" +
                          (unmet.empty() ? std::string("the objective is NaN") : "closest: " + unmet + " not met") +
                          "); nothing was written");
    }

    const scenario decided = decided_scenario(base, problem.variables, r.values);
    if (scenario_file) {
        std::string comment = "Decided by simrun optimize: " + objective_heading(problem) + " = " +
                              number_text(r.best.objective);
        for (size_t j = 0; j < problem.variables.size(); ++j)
            comment += "\n" + decision_name(problem.variables[j]) + " = " + number_text(r.values[j]) + " (" +
                       bound_text(r.active[j]) + ")";
        write_text(*scenario_file, scenario_toml(decided, comment));
    }
    if (report_file) write_text(*report_file, optimization_report(problem, r));
    if (history_file) write_text(*history_file, history_csv(problem, r));
    if (draws_file) write_cases(draws_file->stream(), problem.samples);
    const std::string title = base.title.empty() ? "the default scenario" : base.title;
    if (plot_file) {
        std::vector<double> tried, best;
        draw_plot(plot_file->stream(), *format, search_figure(problem, r, title, tried, best));
    }
    if (compare_file) {
        const std::vector<int> blocks = o.model.columns.empty() ? measured_blocks(problem) : csv_blocks_of(o.model, base);
        const std::vector<std::string> names{"baseline", "optimum"};
        const comparison c = compare_scenarios(library, {base, decided}, names, expand_columns(base, blocks),
                                               settings.threads);
        plot_figure figure = comparison_figure(c, base, blocks, names);
        figure.title = "The optimum against the baseline: " + title;
        draw_plot(compare_file->stream(), *compare_format, figure);
    }
    const std::vector<std::pair<std::optional<output_file> *, std::string>> files{
        {&scenario_file, "the decided scenario to " + o.output}, {&report_file, "the report to " + o.report},
        {&history_file, "the search to " + o.history},          {&draws_file, "the samples' draws to " + o.draws},
        {&plot_file, "the search's plot to " + o.plot},         {&compare_file, "the comparison's plot to " + o.compare_plot}};
    for (const auto &[file, what] : files)
        if (*file) {
            (*file)->commit();
            tell("wrote " + what);
        }
    return exit_done;
}

}  // namespace

command add_optimize_command(CLI::App &root) {
    auto o = std::make_shared<optimize_options>();
    CLI::App *app = root.add_subcommand(
        "optimize", "Find the decision (inputs, or policies from a time) that minimises or maximises a sum of "
                    "measures within bounds and constraints, robust over uncertain inputs on request: a seeded "
                    "global search, then a local polish; writes the decided scenario");
    add_model_options(*app, o->model);
    app->add_option("--decide", o->problem.decide,
                    "A decision within bounds: SLOT=LOW:HIGH or SLOT=LOW:HIGH:START (a block, as 282, one element, "
                    "as 282[3], or 508); SLOT@T0=LOW:HIGH, the value of a policy from time T0; SLOT@T=LOW:HIGH, "
                    "the time a policy starts (its value by --decide-value); repeated, decided jointly")
        ->required();
    app->add_option("--decide-value", o->problem.decide_value,
                    "The value that a SLOT@T policy steps to: SLOT=LOW:HIGH or SLOT=LOW:HIGH:START");
    app->add_option("--minimize", o->problem.minimize,
                    "The objective: a measure or a weighted sum of them, as 'peak:49[*] + 1000*final:65[2]' "
                    "(KIND:BLOCK[E] or KIND:BLOCK[*], the block's total; KIND as for sweep --measure)");
    app->add_option("--maximize", o->problem.maximize, "The objective to maximise, written as for --minimize");
    app->add_option("--subject-to", o->problem.subject_to,
                    "A constraint: SUM >= BOUND or SUM <= BOUND, as 'final:25[*] >= 5e5'; repeated");
    add_sample_options(*app, {&o->problem.sample, &o->problem.samples, &o->problem.seed, &o->problem.design}, "random");
    app->get_option("--seed")->description(
        "Seed of the draws and of the search (default 1): the same seed gives the same decision");
    app->add_option("--over", o->problem.over,
                    "With --sample: the statistic over the samples, of the bad side: mean (default), p90, cvar90 "
                    "(the mean of the worst tenth) or worst; the same draws for every decision");
    app->add_option("--threads", o->threads, "Threads to run the model on (default: all cores); the result does "
                                             "not depend on it")
        ->transform(whole_number(1, most_threads()));
    app->add_option("--starts", o->starts, "Global searches from the best screened decisions (default 4)")
        ->transform(whole_number(1, 256));
    app->add_option("--tolerance", o->tolerance, "Relative change of the objective that ends the polish "
                                                 "(default 1e-8)")
        ->transform(decimal_number());
    app->add_option("--max-runs", o->most_runs, "Most runs of the model, decisions times samples (default 20000)")
        ->transform(whole_number(20, 100000000));
    app->add_option("--output", o->output, "Scenario file (TOML) of the decision, which simrun --scenario runs");
    app->add_option("--report", o->report, "CSV of the decision, the objective and each constraint with its slack");
    app->add_option("--history", o->history, "CSV of every decision tried: its objective and the best so far");
    app->add_option("--draws", o->draws, "CSV of the samples' draws, which sweep --cases runs again");
    app->add_option("--plot", o->plot, "Plot of the search, .svg or .png: the objective of each decision tried "
                                       "and the best so far");
    app->add_option("--compare-plot", o->compare_plot,
                    "Plot of the optimum's run against the baseline, .svg or .png, as compare draws it (the "
                    "--columns, or the measured blocks)");
    app->footer("Examples:\n"
                "  simrun optimize --decide 282=0.2:0.6 --minimize 'peak:49[*]' --subject-to 'final:25[*] >= 5e5' "
                "--output best.toml\n"
                "  simrun optimize --decide 282@T=40:120 --decide-value 282=0.1:0.6 --minimize 'peak:49[*]' \\\n"
                "      --sample '97=uniform(1,2)' --sample '242=uniform(0.5,1)' --samples 50 --over p90 "
                "--plot search.png");
    return {app, [o] { return do_optimize(*o); }};
}

}  // namespace simhost::cli
