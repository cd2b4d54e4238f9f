// What an optimisation gives, as text and pictures: the summary that
// simrun optimize prints, the report, the history of the search, the
// decided scenario's file, and the plots of the search and of the optimum
// against the baseline.
#include "studies/optimize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "studies/compare.hpp"
#include "system/number_text.hpp"
#include "run/scenario_toml.hpp"

namespace simhost {

// Formats a finished search as CSV, console text, a scenario file and plots, without changing the
// result. The functions walk the problem and the result side by side: r.values and r.active follow
// problem.variables, and r.best.constraints and r.best.slacks follow problem.constraints, so both
// must come from the same search. best_so_far feeds the history table and the search plot, and
// objective_heading gives the summary, the file comment and the plot the same wording. A caller
// asks infeasible_result first, since the other functions format an unmet decision just as
// readily.
const char *bound_text(int active) { return active < 0 ? "at low" : active > 0 ? "at high" : "inside"; }

std::vector<double> best_so_far(const optimization_result &r, bool maximize) {
    std::vector<double> out;
    // NaN marks that no decision has qualified yet, so the first feasible one is taken whatever
    // its value. Minimising over 5, 3 (infeasible), 4 gives 5, 5, 4. One entry is pushed per
    // decision, qualifying or not, which keeps the indices equal to those of the history.
    double best = std::nan("");
    for (size_t i = 0; i < r.history.size(); ++i) {
        const double v = r.history[i];
        if (r.history_feasible[i] && !std::isnan(v) && (std::isnan(best) || (maximize ? v > best : v < best))) best = v;
        out.push_back(best);
    }
    return out;
}

std::string optimization_report(const optimization_problem &problem, const optimization_result &r) {
    // Rows of all three kinds carry seven fields, so the runs of commas matter: a decision leaves
    // the slack empty, the objective everything after its value, and a constraint low and high.
    // For a decision the bound column says where the value lies, for a constraint it holds the
    // comparison and its number.
    std::string out = "item,name,value,low,high,bound,slack\n";
    for (size_t j = 0; j < problem.variables.size(); ++j) {
        const decision_variable &v = problem.variables[j];
        out += "decision," + csv_quoted(decision_name(v)) + "," + number_text(r.values[j]) + "," + number_text(v.low) +
               "," + number_text(v.high) + "," + bound_text(r.active[j]) + ",\n";
    }
    out += std::string(problem.maximize ? "maximize," : "minimize,") + csv_quoted(problem.objective.text) + "," +
           number_text(r.best.objective) + ",,,,\n";
    for (size_t c = 0; c < problem.constraints.size(); ++c) {
        const constraint_spec &s = problem.constraints[c];
        // The comparison is written with the bound, as in ">= 500000", because the sign of the
        // slack is already turned so that positive means met for both directions.
        out += "constraint," + csv_quoted(s.text) + "," + number_text(r.best.constraints[c]) + ",,," +
               (s.at_least ? ">= " : "<= ") + number_text(s.bound) + "," + number_text(r.best.slacks[c]) + "\n";
    }
    return out;
}

std::string infeasible_result(const optimization_problem &problem, const optimization_result &r) {
    // The empty string is the go-ahead to write the decision, so this must be tested before a file
    // is made.
    if (r.best.feasible) return "";
    std::string unmet;
    for (size_t c = 0; c < problem.constraints.size(); ++c)
        if (!constraint_met(problem.constraints[c], r.best.slacks[c]))
            unmet += (unmet.empty() ? "'" : ", '") + problem.constraints[c].text + "'";
    // If the decision is not feasible and yet no constraint is listed, what is left to blame is
    // the objective itself. A constraint whose slack is NaN is listed as unmet.
    return "no decision tried meets every constraint (" +
           (unmet.empty() ? std::string("the objective is NaN") : "closest: " + unmet + " not met") +
           "); nothing was written";
}

std::string objective_heading(const optimization_problem &problem) {
    std::string text = std::string(problem.maximize ? "maximize " : "minimize ") + problem.objective.text;
    // Tested on the parameters, because a problem without samples still holds one empty case and
    // would otherwise read as a statistic over 1 sample.
    if (!problem.samples.parameters.empty())
        text += ", " + std::string(statistic_name(problem.over)) + " over " +
                counted(problem.samples.cases.size(), "sample");
    return text;
}

std::string optimization_summary(const optimization_problem &problem, const optimization_result &r) {
    std::string out = "decision (" + objective_heading(problem) + "):\n";
    char line[512];
    for (size_t j = 0; j < problem.variables.size(); ++j) {
        const decision_variable &v = problem.variables[j];
        // snprintf cuts a row at the buffer's size instead of writing past it. The widths only
        // pad, so a longer name shifts its row but stays whole. The objective and constraint lines
        // hold user text of any length and are built as strings.
        std::snprintf(line, sizeof line, "  %-12s = %-24s %s (%s to %s)\n", decision_name(v).c_str(),
                      number_text(r.values[j]).c_str(), bound_text(r.active[j]), number_text(v.low).c_str(),
                      number_text(v.high).c_str());
        out += line;
    }
    out += "objective    " + number_text(r.best.objective) + "\n";
    for (size_t c = 0; c < problem.constraints.size(); ++c)
        out += "constraint   " + problem.constraints[c].text + ": " + number_text(r.best.constraints[c]) + " (slack " +
               number_text(r.best.slacks[c]) +
               (constraint_met(problem.constraints[c], r.best.slacks[c]) ? ")" : ", not met)") + "\n";
    // The three stage counts are printed as the search recorded them; the total is r.runs and is
    // not summed here.
    out += "runs         " + std::to_string(r.runs) + " (screening " + std::to_string(r.screening_runs) + ", global " +
           std::to_string(r.global_runs) + ", polish " + std::to_string(r.polish_runs) + ")\n";
    out += "stopped      " + r.stop_reason + "\n";
    return out;
}

std::string optimization_history(const optimization_problem &problem, const optimization_result &r) {
    const std::vector<double> best = best_so_far(r, problem.maximize);
    std::string out = "decision,objective,feasible,best\n";
    for (size_t i = 0; i < r.history.size(); ++i)
        out += std::to_string(i + 1) + "," + number_text(r.history[i]) + "," + (r.history_feasible[i] ? "yes" : "no") +
               "," + number_text(best[i]) + "\n";
    return out;
}

std::string decided_scenario_file(const scenario &base, const optimization_problem &problem,
                                  const optimization_result &r) {
    // The comment has one line for the objective and one per variable, split by newlines. The
    // numbers in it are for the reader; the scenario itself is rebuilt from base and r.values by
    // decided_scenario, the same step that turns any decision into a scenario.
    std::string comment = "Decided by simrun optimize: " + objective_heading(problem) + " = " +
                          number_text(r.best.objective);
    for (size_t j = 0; j < problem.variables.size(); ++j)
        comment += "\n" + decision_name(problem.variables[j]) + " = " + number_text(r.values[j]) + " (" +
                   bound_text(r.active[j]) + ")";
    return scenario_toml(decided_scenario(base, problem.variables, r.values), comment);
}

std::vector<int> measured_blocks(const optimization_problem &problem) {
    std::vector<int> blocks;
    // Blocks keep the order in which they are first mentioned, the objective's before the
    // constraints'. "peak:49[*] - final:49[3]" yields 49 once, as elements of a block are not told
    // apart.
    auto add = [&](const measure_sum &sum) {
        for (const measure_term &t : sum.terms)
            if (std::find(blocks.begin(), blocks.end(), t.measure.block) == blocks.end())
                blocks.push_back(t.measure.block);
    };
    add(problem.objective);
    for (const constraint_spec &c : problem.constraints) add(c.sum);
    return blocks;
}

namespace {

std::string study_title(const scenario &base) { return base.title.empty() ? "the default scenario" : base.title; }

}  // namespace

void draw_search_plot(std::ostream &out, plot_format format, const scenario &base,
                      const optimization_problem &problem, const optimization_result &r) {
    // The figure keeps the addresses of tried and best, so both have to stay alive and unresized
    // until draw_plot returns. Numbering starts at 1, as in the history CSV, so a point can be
    // looked up there.
    std::vector<double> tried;
    for (size_t i = 0; i < r.history.size(); ++i) tried.push_back(static_cast<double>(i + 1));
    const std::vector<double> best = best_so_far(r, problem.maximize);
    plot_figure figure;
    figure.title = "Search: " + study_title(base);
    figure.time_label = "decisions tried";
    figure.time = &tried;
    plot_panel panel;
    panel.heading = objective_heading(problem);
    panel.axis_label = "objective";
    panel.lines.push_back(&best);
    // Skipped decisions leave a gap and do not shift the later points, since each point carries
    // its own number. Leaving out non-finite objectives also keeps them from the plotted points.
    for (size_t i = 0; i < r.history.size(); ++i)
        if (r.history_feasible[i] && std::isfinite(r.history[i])) {
            panel.point_times.push_back(tried[i]);
            panel.point_values.push_back(r.history[i]);
        }
    figure.panels.push_back(std::move(panel));
    figure.legend_title = "";
    figure.legend = {"best so far"};
    // Short enough for the legend's column, which the line names size.
    figure.points_legend = problem.constraints.empty() ? "decision" : "feasible";
    figure.palette = plot_palette::categorical;
    draw_plot(out, format, figure);
}

void draw_optimum_plot(std::ostream &out, plot_format format, const sim_library &library, const scenario &base,
                       const scenario &decided, const std::vector<int> &blocks, unsigned threads) {
    // The names go by position with the scenarios passed below, baseline first. The columns are
    // expanded from base and used for both runs, so the curves show the same quantities.
    const std::vector<std::string> names{"baseline", "optimum"};
    const comparison c = compare_scenarios(library, {base, decided}, names, expand_columns(base, blocks), threads);
    plot_figure figure = comparison_figure(c, base, blocks, names);
    // Replaces the title that comparison_figure made, so it has to come after that call and before
    // drawing.
    figure.title = "The optimum against the baseline: " + study_title(base);
    draw_plot(out, format, figure);
}

}  // namespace simhost
