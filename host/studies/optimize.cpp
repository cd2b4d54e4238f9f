// The search of an optimisation: decisions evaluated at points of the unit
// cube of their bounds (each a sweep of the samples' draws), the screening,
// the global searches and the polish, and the decisions' values.
#include "studies/optimize.hpp"

#include <nlopt.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

#include "studies/nlopt_search.hpp"
#include "studies/parallel.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"

namespace simhost {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
// What a search sees for an objective or a constraint that is not a
// number: far worse than any real value, but finite.
constexpr double refused_value = 1e300;

// A decision as the searches see it: a point of the unit cube and what it
// gave, with the loss (the objective's bad side) and the constraints'
// total violation.
struct tried {
    std::vector<double> unit;
    decision_value value;
    double loss = std::nan("");
    double violation = infinity;
};

// Whether `a` is a better decision than `b`: one that meets the
// constraints beats one that does not; then the lower loss, or the
// smaller violation. A NaN loss is the worst.
bool better(const tried &a, const tried &b) {
    if (a.value.feasible != b.value.feasible) return a.value.feasible;
    if (!a.value.feasible && a.violation != b.violation) return a.violation < b.violation;
    if (std::isnan(b.loss)) return !std::isnan(a.loss);
    return a.loss < b.loss;
}

// The measures that a problem needs, and how its sums read them.
class problem_measures {
public:
    problem_measures(const scenario &base, const optimization_problem &problem) : problem_(problem) {
        std::vector<column_measure> all;
        auto add = [&](const measure_sum &sum) {
            for (const measure_term &t : sum.terms) {
                const std::vector<column_measure> one = expand_measures(base, {t.measure});
                all.insert(all.end(), one.begin(), one.end());
            }
        };
        add(problem.objective);
        for (const constraint_spec &c : problem.constraints) add(c.sum);
        width_ = all.size();
        measures_.emplace(std::move(all));
    }

    // Once `stopping` is set, the samples under way finish and no more begin.
    decision_value evaluate(const sim_library &library, const scenario &decided, unsigned threads,
                            const std::atomic<bool> *stopping = nullptr) const {
        sweep_settings settings;
        settings.threads = std::max(1u, threads);
        if (stopping != nullptr)
            settings.poll = [stopping] {
                if (stopping->load()) throw host_error("the search was stopped");
            };
        const std::vector<double> values = sweep_values(library, decided, problem_.samples, settings, *measures_);
        const size_t n = problem_.samples.cases.size();
        size_t first = 0;
        // The statistic over the samples of one sum; `sign` −1 turns the
        // sum's bad side (low values) into high ones.
        auto statistic = [&](const measure_sum &sum, double sign) {
            std::vector<double> bad(n);
            for (size_t i = 0; i < n; ++i) {
                double e = 0.0;
                for (size_t t = 0; t < sum.terms.size(); ++t)
                    e += sum.terms[t].weight * values[i * width_ + first + t];
                bad[i] = sign * e;
            }
            first += sum.terms.size();
            return sign * statistic_of(problem_.over, bad);
        };
        decision_value out;
        out.objective = statistic(problem_.objective, problem_.maximize ? -1.0 : 1.0);
        out.feasible = !std::isnan(out.objective);
        for (const constraint_spec &c : problem_.constraints) {
            const double v = statistic(c.sum, c.at_least ? -1.0 : 1.0);
            const double slack = c.at_least ? v - c.bound : c.bound - v;
            out.constraints.push_back(v);
            out.slacks.push_back(slack);
            if (!constraint_met(c, slack)) out.feasible = false;
        }
        return out;
    }

private:
    const optimization_problem &problem_;
    size_t width_ = 0;
    std::optional<case_measures> measures_;
};

// Evaluations of decisions at points of the unit cube, counted.
class decision_runner {
public:
    decision_runner(const sim_library &library, const scenario &base, const optimization_problem &problem)
        : library_(library), base_(base), problem_(problem), measures_(base, problem) {}

    std::vector<double> values_of(const std::vector<double> &unit) const {
        std::vector<double> v(unit.size());
        for (size_t j = 0; j < unit.size(); ++j) {
            const decision_variable &d = problem_.variables[j];
            v[j] = unit[j] >= 1.0 ? d.high : unit[j] <= 0.0 ? d.low : d.low + (d.high - d.low) * unit[j];
        }
        return v;
    }
    std::vector<double> unit_of(const std::vector<double> &values) const {
        std::vector<double> u(values.size());
        for (size_t j = 0; j < values.size(); ++j) {
            const decision_variable &d = problem_.variables[j];
            u[j] = (values[j] - d.low) / (d.high - d.low);
        }
        return u;
    }

    tried at(const std::vector<double> &unit, unsigned threads) {
        if (stopping_.load()) throw host_error("the search was stopped");
        tried t;
        t.unit = unit;
        t.value = measures_.evaluate(library_, decided_scenario(base_, problem_.variables, values_of(unit)), threads,
                                     &stopping_);
        runs_ += problem_.samples.cases.size();
        t.loss = problem_.maximize ? -t.value.objective : t.value.objective;
        t.violation = 0.0;
        for (size_t c = 0; c < problem_.constraints.size(); ++c) {
            const double slack = t.value.slacks[c];
            if (std::isnan(slack)) t.violation = infinity;
            else if (slack < 0) t.violation += -slack / std::max(1.0, std::fabs(problem_.constraints[c].bound));
        }
        if (t.value.feasible) {
            const std::lock_guard<std::mutex> hold(lock_);
            if (std::isnan(best_) || t.loss < best_) best_ = t.loss;
        }
        return t;
    }

    size_t runs() const { return runs_.load(); }
    // Ends the searches under way at their next decision.
    void stop() { stopping_ = true; }
    // The best objective met so far, in the problem's own sign.
    double best() {
        const std::lock_guard<std::mutex> hold(lock_);
        return problem_.maximize ? -best_ : best_;
    }
    const optimization_problem &problem() const { return problem_; }

private:
    const sim_library &library_;
    const scenario &base_;
    const optimization_problem &problem_;
    problem_measures measures_;
    std::atomic<size_t> runs_{0};
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    double best_ = std::nan("");
};

// One search: what it tried, in order, and the best of it. NLopt asks for
// the objective and the constraints of a point in separate calls; the
// last point tried answers both.
// A failed run stops the search (no exception crosses NLopt's frames) and
// comes out once it has returned.
struct search_context {
    decision_runner *runner = nullptr;
    unsigned threads = 1;
    std::vector<tried> history;
    size_t best = 0;
    nlopt_opt opt = nullptr;
    std::exception_ptr failure;

    const tried *at(const double *x, unsigned n) {
        if (!history.empty() && std::equal(x, x + n, history.back().unit.begin())) return &history.back();
        if (failure) return nullptr;
        try {
            history.push_back(runner->at(std::vector<double>(x, x + n), threads));
        } catch (...) {
            failure = std::current_exception();
            nlopt_force_stop(opt);
            return nullptr;
        }
        if (history.size() == 1 || better(history.back(), history[best])) best = history.size() - 1;
        return &history.back();
    }
};

double nlopt_objective(unsigned n, const double *x, double *, void *data) {
    const tried *t = static_cast<search_context *>(data)->at(x, n);
    return t != nullptr && std::isfinite(t->loss) ? t->loss : refused_value;
}

// result[c] ≤ 0 where constraint c is met: its shortfall per unit of bound.
void nlopt_constraints(unsigned m, double *result, unsigned n, const double *x, double *, void *data) {
    auto *context = static_cast<search_context *>(data);
    const tried *t = context->at(x, n);
    if (t == nullptr) {
        std::fill(result, result + m, refused_value);
        return;
    }
    for (unsigned c = 0; c < m; ++c) {
        const double shortfall =
            -t->value.slacks[c] / std::max(1.0, std::fabs(context->runner->problem().constraints[c].bound));
        result[c] = std::isfinite(shortfall) ? shortfall : refused_value;
    }
}

nlopt_result search(search_context &context, nlopt_algorithm algorithm, std::vector<double> start, double step,
                    double ftol, size_t most, uint64_t seed, unsigned population = 0) {
    const unsigned n = static_cast<unsigned>(start.size());
    const unsigned m = static_cast<unsigned>(context.runner->problem().constraints.size());
    nlopt_opt opt = nlopt_create(algorithm, n);
    if (opt == nullptr) throw host_error("the optimiser could not be set up");
    // NLopt's generator is the thread's own: seeded here, the search draws
    // the same numbers on whichever thread it runs.
    nlopt_srand(static_cast<unsigned long>(seed));
    const std::vector<double> low(n, 0.0), high(n, 1.0), steps(n, step), tolerances(m, 0.0);
    nlopt_set_lower_bounds(opt, low.data());
    nlopt_set_upper_bounds(opt, high.data());
    nlopt_set_initial_step(opt, steps.data());
    if (population > 0) nlopt_set_population(opt, population);
    nlopt_set_min_objective(opt, nlopt_objective, &context);
    if (m > 0) nlopt_add_inequality_mconstraint(opt, m, nlopt_constraints, &context, tolerances.data());
    if (ftol > 0) nlopt_set_ftol_rel(opt, ftol);
    nlopt_set_xtol_rel(opt, 1e-12);
    nlopt_set_maxeval(opt, static_cast<int>(std::min<size_t>(std::max<size_t>(most, 1), 1u << 30)));
    for (double &u : start) u = std::clamp(u, 0.0, 1.0);
    double f = infinity;
    context.opt = opt;
    const nlopt_result r = nlopt_optimize(opt, start.data(), &f);
    nlopt_destroy(opt);
    context.opt = nullptr;
    if (context.failure) std::rethrow_exception(context.failure);
    return r;
}

// The seed of global search i, from the study's seed.
uint64_t search_seed(uint64_t seed, size_t i) {
    splitmix64 g{seed ^ (0x6F7074696D697A65ull + i)};
    return g.next() & 0xFFFFFFFFull;
}


// The decisions that --max-runs allows, of `per_decision` runs each;
// throws input_error for a budget under twenty decisions or a tolerance
// outside (0, 1).
size_t decision_budget(const optimization_settings &settings, size_t per_decision) {
    const size_t decisions = settings.most_runs / per_decision;
    if (decisions < 20)
        throw input_error("--max-runs " + std::to_string(settings.most_runs) + " leaves " + std::to_string(decisions) +
                          " decisions of " + counted(per_decision, "run") + " each; give at least " +
                          std::to_string(20 * per_decision));
    if (!(settings.tolerance > 0.0 && settings.tolerance < 1.0))
        throw input_error("--tolerance must lie between 0 and 1");
    return decisions;
}

// The starting decision: START where given, else the scenario's value
// where it lies inside the bounds, else the middle.
std::vector<double> starting_decision(const scenario &base, const optimization_problem &problem) {
    std::vector<double> given(problem.variables.size());
    for (size_t j = 0; j < given.size(); ++j) {
        const decision_variable &v = problem.variables[j];
        const double current = v.role == decision_role::policy_time
                                   ? std::nan("")
                                   : base.inputs[static_cast<size_t>(v.ref.slot + std::max(v.ref.element, 0))];
        given[j] = v.start ? *v.start : (current >= v.low && current <= v.high ? current : v.low + (v.high - v.low) / 2.0);
    }
    return given;
}

// Stage 2: ISRES from each of the `starts` best screened decisions, each
// with a seed of its own, in parallel, within half of the `left` decisions
// that the screening left.
std::vector<search_context> global_searches(decision_runner &runner, const std::vector<const tried *> &from,
                                            size_t left, unsigned threads, uint64_t seed,
                                            const std::function<void()> &poll) {
    const size_t k = runner.problem().variables.size();
    const size_t starts = from.size();
    // Each global search: ten of ISRES's generations (20 (k + 1) decisions
    // each), within half of what the screening left.
    const size_t per_search = std::max<size_t>(1, std::min(200 * (k + 1), left / 2 / starts));
    // ISRES's own population, 20 (k + 1), where the budget gives it ten
    // generations; a smaller one (down to 4 (k + 1)) where it does not, so
    // that the strategy evolves at all.
    const unsigned population = static_cast<unsigned>(
        std::min<size_t>(20 * (k + 1), std::max<size_t>(4 * (k + 1), per_search / 10)));
    std::vector<search_context> globals(starts);
    const unsigned inner = std::max(1u, threads / static_cast<unsigned>(starts));
    parallel_for(starts, threads, [&](size_t i) {
        globals[i].runner = &runner;
        globals[i].threads = inner;
        search(globals[i], NLOPT_GN_ISRES, from[i]->unit, 0.1, 0.0, per_search, search_seed(seed, i), population);
    }, poll);
    return globals;
}

// Which bound each decided value ends on (-1 low, 1 high, 0 inside).
std::vector<int> active_bounds(const optimization_problem &problem, const std::vector<double> &values) {
    std::vector<int> active;
    for (size_t j = 0; j < problem.variables.size(); ++j) {
        const decision_variable &v = problem.variables[j];
        const double margin = 1e-6 * (v.high - v.low);
        active.push_back(values[j] <= v.low + margin ? -1 : values[j] >= v.high - margin ? 1 : 0);
    }
    return active;
}

}  // namespace

decision_value evaluate_scenario(const sim_library &library, const scenario &decided,
                                 const optimization_problem &problem, unsigned threads) {
    return problem_measures(decided, problem).evaluate(library, decided, threads);
}

decision_value evaluate_decision(const sim_library &library, const scenario &base,
                                 const optimization_problem &problem, const std::vector<double> &values,
                                 unsigned threads) {
    return evaluate_scenario(library, decided_scenario(base, problem.variables, values), problem, threads);
}

optimization_result optimize(const sim_library &library, const scenario &base, const optimization_problem &problem,
                             const optimization_settings &settings) {
    const size_t k = problem.variables.size();
    const size_t per_decision = problem.samples.cases.size();
    const size_t decisions = decision_budget(settings, per_decision);
    const unsigned threads = std::max(1u, settings.threads);
    decision_runner runner(library, base, problem);
    // What the progress throws (an interruption) ends every search at its
    // next decision and comes out once they have returned.
    const std::function<void()> poll = [&] {
        if (!settings.progress) return;
        try {
            settings.progress(runner.runs(), runner.best());
        } catch (...) {
            runner.stop();
            throw;
        }
    };
    optimization_result result;

    // Stage 1: the starting decision, then a Latin hypercube.
    const size_t screening = std::max<size_t>(1, std::min(std::max<size_t>(40, 20 * k), decisions / 4));
    std::vector<std::vector<double>> points{runner.unit_of(starting_decision(base, problem))};
    for (std::vector<double> &p : latin_hypercube(screening, k, settings.seed)) points.push_back(std::move(p));
    std::vector<tried> screened(points.size());
    parallel_for(points.size(), threads, [&](size_t i) { screened[i] = runner.at(points[i], 1); }, poll);
    result.screening_runs = points.size() * per_decision;

    std::vector<size_t> order(points.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return better(screened[a], screened[b]); });
    // Where nothing gave a number the searches could only wander.
    if (std::all_of(screened.begin(), screened.end(), [](const tried &t) { return std::isnan(t.loss); }))
        throw input_error("the objective is NaN at every one of the " + std::to_string(points.size()) +
                          " decisions screened; check the bounds and the measures");

    // Stage 2: global searches from the best screened decisions.
    const size_t starts = std::min<size_t>(std::max(1u, settings.starts), points.size());
    std::vector<const tried *> from;
    for (size_t i = 0; i < starts; ++i) from.push_back(&screened[order[i]]);
    const std::vector<search_context> globals =
        global_searches(runner, from, decisions - points.size(), threads, settings.seed, poll);
    const tried *best = &screened[order[0]];
    size_t global_decisions = 0;
    for (const search_context &g : globals) {
        global_decisions += g.history.size();
        if (!g.history.empty() && better(g.history[g.best], *best)) best = &g.history[g.best];
    }
    result.global_runs = global_decisions * per_decision;

    // Stage 3: the polish.
    const size_t used = points.size() + global_decisions;
    const size_t polish_budget = decisions > used ? decisions - used : 1;
    search_context polish;
    polish.runner = &runner;
    polish.threads = threads;
    nlopt_result stopped = NLOPT_FAILURE;
    parallel_for(1, 1, [&](size_t) {
        stopped = search(polish, problem.constraints.empty() ? NLOPT_LN_BOBYQA : NLOPT_LN_COBYLA, best->unit, 0.05,
                         settings.tolerance, polish_budget, search_seed(settings.seed, starts));
    }, poll);
    result.polish_runs = polish.history.size() * per_decision;
    if (!polish.history.empty() && better(polish.history[polish.best], *best)) best = &polish.history[polish.best];
    result.stop_reason = nlopt_stop_reason(stopped, settings.tolerance, polish_budget * per_decision, "the decision");
    poll();

    result.values = runner.values_of(best->unit);
    result.best = best->value;
    result.active = active_bounds(problem, result.values);
    auto record = [&](const std::vector<tried> &list) {
        for (const tried &t : list) {
            result.history.push_back(t.value.objective);
            result.history_feasible.push_back(t.value.feasible);
        }
    };
    record(screened);
    for (const search_context &g : globals) record(g.history);
    record(polish.history);
    result.runs = result.screening_runs + result.global_runs + result.polish_runs;
    return result;
}

}  // namespace simhost
