#include "studies/optimize.hpp"

#include <nlopt.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

#include "studies/analysis.hpp"
#include "studies/calibration.hpp"
#include "studies/compare.hpp"
#include "studies/nlopt_search.hpp"
#include "studies/parallel.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"
#include "run/scenario_toml.hpp"
#include "run/slot_map.hpp"

namespace simhost {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
// What a search sees for an objective or a constraint that is not a
// number: far worse than any real value, but finite.
constexpr double refused_value = 1e300;

std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// An input within bounds as calibrate's --fit reads it from `text`, named
// in messages as `option` and `shown` (the option's text as given, when
// `text` is read from a part of it).
fit_parameter bounded_input(const std::string &text, const std::string &option, const std::string &shown) {
    const std::string as_read = "--fit " + text, as_given = option + " " + shown;
    try {
        fit_parameter p = parse_fit_option(text);
        p.text = as_given;
        return p;
    } catch (const input_error &e) {
        const std::string why = e.what();
        throw input_error(why.compare(0, as_read.size(), as_read) == 0 ? as_given + why.substr(as_read.size()) : why);
    }
}
fit_parameter bounded_input(const std::string &text, const std::string &option) {
    return bounded_input(text, option, text);
}

// The fit_parameter that sets variable `v` to a value (with its policy time).
fit_parameter setting_of(const decision_variable &v, std::optional<double> from) {
    fit_parameter p;
    p.ref = v.ref;
    p.from = from;
    p.low = v.low;
    p.high = v.high;
    p.text = v.text;
    return p;
}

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

}  // namespace

std::vector<decision_variable> parse_decisions(const std::vector<std::string> &decide,
                                               const std::vector<std::string> &decide_value, const scenario &base) {
    if (decide.empty())
        throw input_error("optimize needs at least one --decide SLOT=LOW:HIGH (as 282=0.2:0.6, or 282@60=0.1:0.6 "
                          "for a policy from day 60)");
    std::vector<fit_parameter> values;
    std::vector<bool> used(decide_value.size(), false);
    for (const std::string &text : decide_value) values.push_back(bounded_input(text, "--decide-value"));
    for (const fit_parameter &p : values)
        if (p.from)
            throw input_error(p.text + ": --decide-value gives the value of a policy whose time is decided "
                                       "(--decide SLOT@T=LOW:HIGH); write SLOT=LOW:HIGH");
    std::vector<decision_variable> out;
    std::vector<std::pair<input_ref, std::string>> decided;
    auto check_apart = [&](const input_ref &ref, const std::string &text) {
        for (const auto &[other, where] : decided)
            if (other.slot == ref.slot && (other.element == ref.element || other.element < 0 || ref.element < 0))
                throw input_error(text + ": input " + ref_name(ref) + " is decided twice (also by " + where + ")");
        decided.emplace_back(ref, text);
    };
    auto variable = [](const fit_parameter &p, decision_role role) {
        decision_variable v;
        v.role = role;
        v.ref = p.ref;
        v.from = p.from;
        v.low = p.low;
        v.high = p.high;
        v.start = p.start;
        v.text = p.text;
        return v;
    };
    for (const std::string &text : decide) {
        const std::string what = "--decide " + text;
        const size_t eq = text.find('=');
        const std::string name = trimmed(std::string_view(text).substr(0, eq == std::string::npos ? text.size() : eq));
        const bool decided_time =
            eq != std::string::npos && name.size() > 2 && name.compare(name.size() - 2, 2, "@T") == 0;
        if (!decided_time) {
            const fit_parameter p = bounded_input(text, "--decide");
            check_apart(p.ref, p.text);
            check_fit_parameters({p}, base);
            out.push_back(variable(p, p.from ? decision_role::policy_value : decision_role::value));
            continue;
        }
        // SLOT@T=LOW:HIGH: the bounds of the policy's time.
        const fit_parameter time = bounded_input(name.substr(0, name.size() - 2) + text.substr(eq), "--decide", text);
        check_apart(time.ref, what);
        for (const double t : {time.low, time.high}) {
            fit_parameter at = time;
            at.from = t;
            check_fit_parameters({at}, base);
        }
        size_t partner = values.size();
        for (size_t i = 0; i < values.size(); ++i)
            if (values[i].ref.slot == time.ref.slot && values[i].ref.element == time.ref.element) partner = i;
        if (partner == values.size())
            throw input_error(what + ": a policy whose time is decided needs the value it steps to: --decide-value " +
                              ref_name(time.ref) + "=LOW:HIGH");
        used[partner] = true;
        out.push_back(variable(time, decision_role::policy_time));
        out.push_back(variable(values[partner], decision_role::policy_value));
    }
    for (size_t i = 0; i < values.size(); ++i)
        if (!used[i])
            throw input_error(values[i].text + ": no --decide " + ref_name(values[i].ref) +
                              "@T=LOW:HIGH decides when this policy starts");
    return out;
}

std::string decision_name(const decision_variable &v) {
    std::string name = ref_name(v.ref);
    switch (v.role) {
        case decision_role::value: return name;
        case decision_role::policy_time: return name + "@T";
        case decision_role::policy_value: return v.from ? name + "@" + number_text(*v.from) : name + " from T";
    }
    return name;
}

scenario decided_scenario(const scenario &base, const std::vector<decision_variable> &variables,
                          const std::vector<double> &values) {
    std::vector<fit_parameter> settings;
    std::vector<double> set_to;
    for (size_t j = 0; j < variables.size(); ++j) {
        const decision_variable &v = variables[j];
        if (v.role == decision_role::policy_time) {
            settings.push_back(setting_of(variables[j + 1], values[j]));
            set_to.push_back(values[j + 1]);
            ++j;
            continue;
        }
        settings.push_back(setting_of(v, v.from));
        set_to.push_back(values[j]);
    }
    return fitted_scenario(base, settings, set_to);
}

measure_sum parse_measure_sum(std::string_view text, const std::string &what) {
    measure_sum sum;
    sum.text = trimmed(text);
    const std::string where = what + " '" + sum.text + "'";
    // Split at the signs that join terms: a + or - at the start, or after
    // a measure's end (its ']', or a digit of its block), not the sign of
    // an exponent or of a measure's value.
    std::vector<std::pair<double, std::string>> parts;
    std::string current;
    double sign = 1.0;
    char last = 0;  // the last character that is not a space
    for (const char c : sum.text) {
        const bool joins = (c == '+' || c == '-') &&
                           (last == 0 || last == ']' ||
                            (std::isdigit(static_cast<unsigned char>(last)) && current.find(':') != std::string::npos));
        if (joins) {
            if (last != 0) parts.emplace_back(sign, trimmed(current));
            current.clear();
            sign = c == '-' ? -1.0 : 1.0;
            last = c;
            continue;
        }
        current += c;
        if (!std::isspace(static_cast<unsigned char>(c))) last = c;
    }
    parts.emplace_back(sign, trimmed(current));
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string term_where = where + ", term " + std::to_string(i + 1);
        const std::string &t = parts[i].second;
        if (t.empty())
            throw input_error(term_where + ": a term is missing (write measures joined by + or -, as "
                                           "'peak:49[*] + 1000*final:65[2]')");
        measure_term term;
        std::string measure = t;
        if (const size_t star = t.find('*'); star != std::string::npos && t.find(':') > star) {
            term.weight = parse_number(trimmed(t.substr(0, star)), term_where + ": the weight");
            if (!std::isfinite(term.weight)) throw input_error(term_where + ": the weight must be a finite number");
            measure = trimmed(t.substr(star + 1));
        }
        term.weight *= parts[i].first;
        term.measure = parse_measure(measure, term_where + ":");
        if (term.measure.element == -1 && stretch_of(term.measure.block)->width > 1)
            throw input_error(term_where + ": " + measure + " has a value per element; name one element (" +
                              std::to_string(term.measure.block) + "[3]) or the total (" +
                              std::to_string(term.measure.block) + "[*])");
        sum.terms.push_back(std::move(term));
    }
    return sum;
}

constraint_spec parse_constraint(std::string_view text, const std::string &what) {
    constraint_spec c;
    c.text = trimmed(text);
    const std::string where = what + " '" + c.text + "'";
    const size_t ge = c.text.find(">="), le = c.text.find("<=");
    if (ge == std::string::npos && le == std::string::npos)
        throw input_error(where + ": write a constraint as SUM >= BOUND or SUM <= BOUND, as 'final:25[*] >= 5e5'");
    if (ge != std::string::npos && le != std::string::npos)
        throw input_error(where + ": one comparison only, SUM >= BOUND or SUM <= BOUND");
    const size_t at = ge != std::string::npos ? ge : le;
    c.at_least = ge != std::string::npos;
    const std::string bound = trimmed(std::string_view(c.text).substr(at + 2));
    if (bound.find_first_of("<>=") != std::string::npos)
        throw input_error(where + ": one comparison only, SUM >= BOUND or SUM <= BOUND");
    c.bound = parse_number(bound, where + ": the bound");
    if (!std::isfinite(c.bound)) throw input_error(where + ": the bound must be a finite number");
    c.sum = parse_measure_sum(std::string_view(c.text).substr(0, at), what);
    return c;
}

sample_statistic parse_statistic(std::string_view name, const std::string &what) {
    if (name == "mean") return sample_statistic::mean;
    if (name == "p90") return sample_statistic::p90;
    if (name == "cvar90") return sample_statistic::cvar90;
    if (name == "worst") return sample_statistic::worst;
    throw input_error(what + " " + std::string(name) + ": unknown statistic (mean, p90, cvar90 or worst)");
}

const char *statistic_name(sample_statistic s) {
    switch (s) {
        case sample_statistic::mean: return "mean";
        case sample_statistic::p90: return "p90";
        case sample_statistic::cvar90: return "cvar90";
        case sample_statistic::worst: return "worst";
    }
    return "mean";
}

double statistic_of(sample_statistic s, std::vector<double> &values) {
    for (const double v : values)
        if (std::isnan(v)) return v;
    if (values.empty()) return std::nan("");
    const size_t n = values.size();
    switch (s) {
        case sample_statistic::mean: {
            double sum = 0.0;
            for (const double v : values) sum += v;
            return sum / static_cast<double>(n);
        }
        case sample_statistic::p90: return percentile(values, 90.0);
        case sample_statistic::cvar90: {
            std::sort(values.begin(), values.end());
            const size_t tail = (n + 9) / 10;
            double sum = 0.0;
            for (size_t i = n - tail; i < n; ++i) sum += values[i];
            return sum / static_cast<double>(tail);
        }
        case sample_statistic::worst: return *std::max_element(values.begin(), values.end());
    }
    return std::nan("");
}

optimization_problem problem_of(const problem_texts &texts, const scenario &base) {
    optimization_problem p;
    p.variables = parse_decisions(texts.decide, texts.decide_value, base);
    if (texts.minimize.empty() == texts.maximize.empty())
        throw input_error(texts.minimize.empty() ? "optimize needs an objective: --minimize SUM or --maximize SUM"
                                                 : "optimize takes one objective: --minimize or --maximize, not both");
    p.maximize = !texts.maximize.empty();
    p.objective = parse_measure_sum(p.maximize ? texts.maximize : texts.minimize,
                                    p.maximize ? "--maximize" : "--minimize");
    for (const std::string &c : texts.subject_to) p.constraints.push_back(parse_constraint(c, "--subject-to"));
    // Times of at= measures inside the run.
    for (const measure_sum *sum : [&] {
             std::vector<const measure_sum *> all{&p.objective};
             for (const constraint_spec &c : p.constraints) all.push_back(&c.sum);
             return all;
         }())
        for (const measure_term &t : sum->terms) expand_measures(base, {t.measure});
    if (texts.sample.empty()) {
        if (texts.samples != 0 || !texts.over.empty())
            throw input_error("--samples and --over go with --sample SLOT=DIST, the uncertain inputs");
        p.samples.cases.assign(1, {});
        return p;
    }
    if (texts.samples == 0) throw input_error("--sample needs --samples N, 1 or more");
    const std::vector<sampled_input> sampled = parse_samples(texts.sample);
    for (const sampled_input &s : sampled)
        for (const decision_variable &v : p.variables)
            if (v.ref.slot == s.ref.slot && (v.ref.element == s.ref.element || v.ref.element < 0 || s.ref.element < 0))
                throw input_error("--sample " + ref_name(s.ref) + "=" + s.dist.text + ": input " + ref_name(s.ref) +
                                  " is decided (" + v.text + "); an uncertain input cannot be a decision too");
    p.over = texts.over.empty() ? sample_statistic::mean : parse_statistic(texts.over, "--over");
    p.samples = sample_plan(sampled, texts.samples, parse_design(texts.design, "--design"), texts.seed);
    return p;
}

bool constraint_met(const constraint_spec &c, double slack) {
    return slack >= -feasibility_tolerance * std::max(1.0, std::fabs(c.bound));
}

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
    const size_t decisions = settings.most_runs / per_decision;
    if (decisions < 20)
        throw input_error("--max-runs " + std::to_string(settings.most_runs) + " leaves " + std::to_string(decisions) +
                          " decisions of " + counted(per_decision, "run") + " each; give at least " +
                          std::to_string(20 * per_decision));
    if (!(settings.tolerance > 0.0 && settings.tolerance < 1.0))
        throw input_error("--tolerance must lie between 0 and 1");
    const unsigned threads = std::max(1u, settings.threads);
    decision_runner runner(library, base, problem);
    // What the progress throws (an interruption) ends every search at its
    // next decision and comes out once they have returned.
    const auto poll = [&] {
        if (!settings.progress) return;
        try {
            settings.progress(runner.runs(), runner.best());
        } catch (...) {
            runner.stop();
            throw;
        }
    };
    optimization_result result;

    // Stage 1: the starting decision (START where given, else the
    // scenario's value where it lies inside the bounds, else the middle),
    // then a Latin hypercube.
    std::vector<double> given(k);
    for (size_t j = 0; j < k; ++j) {
        const decision_variable &v = problem.variables[j];
        const double current = v.role == decision_role::policy_time
                                   ? std::nan("")
                                   : base.inputs[static_cast<size_t>(v.ref.slot + std::max(v.ref.element, 0))];
        given[j] = v.start ? *v.start : (current >= v.low && current <= v.high ? current : v.low + (v.high - v.low) / 2.0);
    }
    const size_t screening = std::max<size_t>(1, std::min(std::max<size_t>(40, 20 * k), decisions / 4));
    std::vector<std::vector<double>> points{runner.unit_of(given)};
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
    const size_t left = decisions - points.size();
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
        search(globals[i], NLOPT_GN_ISRES, screened[order[i]].unit, 0.1, 0.0, per_search, search_seed(settings.seed, i),
               population);
    }, poll);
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
    for (size_t j = 0; j < k; ++j) {
        const decision_variable &v = problem.variables[j];
        const double margin = 1e-6 * (v.high - v.low);
        result.active.push_back(result.values[j] <= v.low + margin ? -1 : result.values[j] >= v.high - margin ? 1 : 0);
    }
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

const char *bound_text(int active) { return active < 0 ? "at low" : active > 0 ? "at high" : "inside"; }

std::vector<double> best_so_far(const optimization_result &r, bool maximize) {
    std::vector<double> out;
    double best = std::nan("");
    for (size_t i = 0; i < r.history.size(); ++i) {
        const double v = r.history[i];
        if (r.history_feasible[i] && !std::isnan(v) && (std::isnan(best) || (maximize ? v > best : v < best))) best = v;
        out.push_back(best);
    }
    return out;
}

std::string optimization_report(const optimization_problem &problem, const optimization_result &r) {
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
        out += "constraint," + csv_quoted(s.text) + "," + number_text(r.best.constraints[c]) + ",,," +
               (s.at_least ? ">= " : "<= ") + number_text(s.bound) + "," + number_text(r.best.slacks[c]) + "\n";
    }
    return out;
}

std::string infeasible_result(const optimization_problem &problem, const optimization_result &r) {
    if (r.best.feasible) return "";
    std::string unmet;
    for (size_t c = 0; c < problem.constraints.size(); ++c)
        if (!constraint_met(problem.constraints[c], r.best.slacks[c]))
            unmet += (unmet.empty() ? "'" : ", '") + problem.constraints[c].text + "'";
    return "no decision tried meets every constraint (" +
           (unmet.empty() ? std::string("the objective is NaN") : "closest: " + unmet + " not met") +
           "); nothing was written";
}

std::string objective_heading(const optimization_problem &problem) {
    std::string text = std::string(problem.maximize ? "maximize " : "minimize ") + problem.objective.text;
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
    std::string comment = "Decided by simrun optimize: " + objective_heading(problem) + " = " +
                          number_text(r.best.objective);
    for (size_t j = 0; j < problem.variables.size(); ++j)
        comment += "\n" + decision_name(problem.variables[j]) + " = " + number_text(r.values[j]) + " (" +
                   bound_text(r.active[j]) + ")";
    return scenario_toml(decided_scenario(base, problem.variables, r.values), comment);
}

std::vector<int> measured_blocks(const optimization_problem &problem) {
    std::vector<int> blocks;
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
    const std::vector<std::string> names{"baseline", "optimum"};
    const comparison c = compare_scenarios(library, {base, decided}, names, expand_columns(base, blocks), threads);
    plot_figure figure = comparison_figure(c, base, blocks, names);
    figure.title = "The optimum against the baseline: " + study_title(base);
    draw_plot(out, format, figure);
}

}  // namespace simhost
