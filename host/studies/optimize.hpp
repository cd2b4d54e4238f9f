// Decisions: the inputs of a scenario (constants, or policies that step to
// a new value from a time) chosen within bounds to minimise or maximise a
// weighted sum of the measures that sweeps know, subject to constraints on
// such sums; robust over uncertain inputs when the objective is a
// statistic over samples of them.
//
// The search, deterministic for a seed whatever the number of threads:
//   1. screening: a Latin hypercube of decisions over the bounds (drawn
//      from the seed) and the starting decision, evaluated in parallel;
//   2. the global stage: ISRES (an evolution strategy that takes the
//      constraints) from each of the best few screened decisions, each
//      with a seed of its own, run in parallel;
//   3. the polish: COBYLA (BOBYQA without constraints) from the best
//      decision found, until the objective changes by less than the
//      relative tolerance.
// All three are NLopt's. A decision that meets every constraint beats one
// that does not; between two that meet them the lower objective wins,
// between two that do not the smaller violation.
//
// With samples, every decision is run on the same draws of the uncertain
// inputs (common random numbers), as a sweep of those draws over the
// decided scenario; the objective and each constraint are then one
// statistic over the samples, taken of the side that is bad: the values
// of the objective to minimise, the negated values of one to maximise,
// the values of a constraint EXPR <= B and the negated values of one
// EXPR >= B (so with p90, `final:25[*] >= 5e5` holds when the 10th
// percentile of final:25[*] is at least 5e5).
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/plot.hpp"
#include "run/library.hpp"
#include "run/scenario.hpp"
#include "studies/defaults.hpp"
#include "studies/measures.hpp"
#include "studies/sampling.hpp"
#include "studies/sweep.hpp"

namespace simhost {

// One number that the search chooses, within [low, high]:
//   value        an input's constant ("282=0.2:0.6", "282[3]=...", "508=...")
//   policy_value the value an input steps to from a time: fixed ("282@60=0.1:0.6")
//                or itself decided (the partner of a policy_time)
//   policy_time  the time a policy starts ("282@T=40:120"); the value it
//                steps to is the next variable ("--decide-value 282=0.1:0.6")
// Before its time a policy keeps the scenario's values (a step in its
// series).
enum class decision_role { value, policy_value, policy_time };

struct decision_variable {
    decision_role role = decision_role::value;
    input_ref ref;
    std::optional<double> from;  // a policy_value's fixed time
    double low = 0.0;
    double high = 0.0;
    std::optional<double> start;
    std::string text;  // the option as given, for messages
};

// The variables of "--decide" texts (SLOT=LOW:HIGH[:START], SLOT@T0=...,
// SLOT@T=...) and "--decide-value" texts (SLOT=LOW:HIGH[:START], the value
// of the SLOT@T policy), checked against `base`: an input decided twice, a
// policy time outside the run, a policy on a linear series, an @T without
// its --decide-value or a --decide-value without its @T are refused,
// naming the option.
std::vector<decision_variable> parse_decisions(const std::vector<std::string> &decide,
                                               const std::vector<std::string> &decide_value, const scenario &base);

// "282", "282[3]", "282@60"; "282@T" for a policy's time, "282 from T" for
// the value it steps to.
std::string decision_name(const decision_variable &v);

// The scenario `base` with the decision `values` (one per variable).
scenario decided_scenario(const scenario &base, const std::vector<decision_variable> &variables,
                          const std::vector<double> &values);

// A weighted sum of measures: "peak:49[*]", "peak:49[*] + 1000*final:65[2]",
// "final:25[*] - 0.5*integral:65[0]". Each measure names one value: an
// element (49[3]), a block's total (49[*]) or a scalar.
struct measure_term {
    double weight = 1.0;
    measure_spec measure;
};
struct measure_sum {
    std::vector<measure_term> terms;
    std::string text;
};
// Throws input_error starting with `what` and the text, naming the term.
measure_sum parse_measure_sum(std::string_view text, const std::string &what);

// "EXPR >= BOUND" or "EXPR <= BOUND".
struct constraint_spec {
    measure_sum sum;
    bool at_least = true;  // >=; false: <=
    double bound = 0.0;
    std::string text;
};
constraint_spec parse_constraint(std::string_view text, const std::string &what);

// The statistic of a robust objective over the samples, of the side that
// is bad (see above): mean; p90, the 90th percentile (the order
// statistics' linear interpolation at rank (n − 1) × 0.9); cvar90, the mean
// of the worst tenth (the ⌈n / 10⌉ largest, added from the smallest of
// them up); worst, the largest.
enum class sample_statistic { mean, p90, cvar90, worst };
sample_statistic parse_statistic(std::string_view name, const std::string &what);
const char *statistic_name(sample_statistic s);
// The statistic of `values` (NaN if any is NaN). Reorders `values`.
double statistic_of(sample_statistic s, std::vector<double> &values);

struct optimization_problem {
    std::vector<decision_variable> variables;
    measure_sum objective;
    bool maximize = false;
    std::vector<constraint_spec> constraints;
    // Robust decisions: the uncertain inputs' draws (no parameters: none).
    sweep_plan samples;
    sample_statistic over = sample_statistic::mean;
};

// The problem as a front end's options give it; each option checked as
// parse_decisions, parse_measure_sum and parse_constraint check them, the
// sampled inputs apart from the decided ones, and the measures' times
// inside the run. `minimize` and `maximize`: exactly one is given.
struct problem_texts {
    std::vector<std::string> decide, decide_value;
    std::string minimize, maximize;
    std::vector<std::string> subject_to;
    std::vector<std::string> sample;  // "SLOT=DIST"
    size_t samples = 0;
    std::string design = default_sweep_design;
    uint64_t seed = default_seed;
    std::string over;  // empty: mean
};
optimization_problem problem_of(const problem_texts &texts, const scenario &base);

// What one decision gives: the objective and each constraint's value (the
// statistic over the samples, in the sum's own sign), the runs it took.
struct decision_value {
    double objective = 0.0;
    std::vector<double> constraints;
    std::vector<double> slacks;  // value − bound for >=, bound − value for <=; ≥ 0 where met
    bool feasible = false;
};
// Evaluates the decision `values` on `threads` threads (the same bits on
// any number). Throws host_error when a run fails.
decision_value evaluate_decision(const sim_library &library, const scenario &base,
                                 const optimization_problem &problem, const std::vector<double> &values,
                                 unsigned threads = 1);
// The same for a scenario that already holds the decision (a decided
// scenario read back from its file).
decision_value evaluate_scenario(const sim_library &library, const scenario &decided,
                                 const optimization_problem &problem, unsigned threads = 1);

// A constraint counts as met when its slack is at least −feasibility_tolerance
// × max(1, |bound|).
inline constexpr double feasibility_tolerance = 1e-9;
bool constraint_met(const constraint_spec &c, double slack);

struct optimization_settings {
    uint64_t seed = default_seed;
    unsigned threads = 1;
    unsigned starts = optimization_search_defaults.starts;       // global searches from the best screened decisions
    double tolerance = optimization_search_defaults.tolerance;   // relative change of the objective that ends the polish
    size_t most_runs = optimization_search_defaults.most_runs;   // runs of the model (decisions × samples), all stages together
    // Called now and then on the calling thread: runs so far, best objective.
    // What it throws stops the search at the next decision of each stage
    // under way and comes out of optimize.
    std::function<void(size_t, double)> progress;
};

struct optimization_result {
    std::vector<double> values;
    decision_value best;
    std::vector<int> active;  // per variable: −1 at its lower bound, 1 at its upper, 0 inside
    size_t runs = 0;          // runs of the model
    size_t screening_runs = 0, global_runs = 0, polish_runs = 0;
    std::string stop_reason;
    // Every decision tried, in a fixed order (the screening in draw order,
    // then each global search, then the polish): its objective and whether
    // it met the constraints.
    std::vector<double> history;
    std::vector<bool> history_feasible;
};

// Searches the decision. Throws input_error when the objective is NaN at
// every decision tried or the budget is too small for the samples,
// host_error when a run fails.
optimization_result optimize(const sim_library &library, const scenario &base, const optimization_problem &problem,
                             const optimization_settings &settings);

// "at low", "at high" or "inside".
const char *bound_text(int active);

// The best objective so far at each decision of the history, counting only
// those that met the constraints (NaN before the first that did).
std::vector<double> best_so_far(const optimization_result &r, bool maximize);

// The result as CSV: a row per variable (name,value,low,high,bound), then
// the objective and a row per constraint (its value, bound and slack).
std::string optimization_report(const optimization_problem &problem, const optimization_result &r);

// Empty when the best decision meets every constraint; else why there is
// no decision to write (the constraints that came closest, unmet).
std::string infeasible_result(const optimization_problem &problem, const optimization_result &r);

// "minimize peak:49[*]", and ", p90 over 50 samples" when robust.
std::string objective_heading(const optimization_problem &problem);

// The result as simrun prints it: the decision, the objective, each
// constraint with its slack, the runs and why the search stopped.
std::string optimization_summary(const optimization_problem &problem, const optimization_result &r);

// Every decision tried as CSV: decision,objective,feasible,best (the best
// so far among those that met the constraints).
std::string optimization_history(const optimization_problem &problem, const optimization_result &r);

// The decided scenario as a scenario file, headed by the objective and the
// decision.
std::string decided_scenario_file(const scenario &base, const optimization_problem &problem,
                                  const optimization_result &r);

// The blocks that the objective and the constraints measure, each once.
std::vector<int> measured_blocks(const optimization_problem &problem);

// The search's plot: the objective of each decision tried that met the
// constraints as a point, the best so far as a line.
void draw_search_plot(std::ostream &out, plot_format format, const scenario &base,
                      const optimization_problem &problem, const optimization_result &r);

// The decided scenario's run against the baseline's, as compare draws it,
// for `blocks`.
void draw_optimum_plot(std::ostream &out, plot_format format, const sim_library &library, const scenario &base,
                       const scenario &decided, const std::vector<int> &blocks, unsigned threads);

}  // namespace simhost
