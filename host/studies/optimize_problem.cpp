// The problem of an optimisation as a front end's options give it: the
// decisions (values, and policies from a time) within bounds, the sums of
// measures, the constraints and the statistics over samples, each checked,
// and the scenario that a decision makes.
#include "studies/optimize.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "studies/analysis.hpp"
#include "studies/calibration.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"
#include "run/slot_map.hpp"

namespace simhost {

namespace {

// Turns option texts into a checked optimization_problem, and a vector of numbers back into a
// scenario. problem_of drives the parsing: the decisions come first, then the objective and
// constraints as measure sums, then the samples, and bad text leaves as an input_error that names
// its option. Bounds are read by calibrate's fit parser, so a decision_variable is a fit_parameter
// with a role, and decided_scenario turns it back into one for fitted_scenario. The order of the
// variables is the contract between the two directions: values[j] belongs to variables[j], and a
// decided policy time is directly followed by the value it steps to.
std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// An input within bounds as calibrate's --fit reads it from `text`, named
// in messages as `option` and `shown` (the option's text as given, when
// `text` is read from a part of it).
fit_parameter bounded_input(const std::string &text, const std::string &option, const std::string &shown) {
    // parse_fit_option's messages begin with "--fit " and the text it was handed. That prefix is
    // swapped for the option the user typed, so for 282@T=40:120, read as 282=40:120, the message
    // still shows 282@T=40:120. A message with another beginning passes through unchanged.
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
    // `from` is an argument and not taken from v, because the partner of a decided time has no
    // fixed time of its own; the time comes from the decision's values.
    fit_parameter p;
    p.ref = v.ref;
    p.from = from;
    p.low = v.low;
    p.high = v.high;
    p.text = v.text;
    return p;
}

}  // namespace

std::vector<decision_variable> parse_decisions(const std::vector<std::string> &decide,
                                               const std::vector<std::string> &decide_value, const scenario &base) {
    if (decide.empty())
        throw input_error("optimize needs at least one --decide SLOT=LOW:HIGH (as 282=0.2:0.6, or 282@60=0.1:0.6 "
                          "for a policy from day 60)");
    // `values` and `used` run parallel to decide_value. Each entry must be claimed by an @T
    // decision in the loop below, or the last loop refuses it.
    std::vector<fit_parameter> values;
    std::vector<bool> used(decide_value.size(), false);
    for (const std::string &text : decide_value) values.push_back(bounded_input(text, "--decide-value"));
    for (const fit_parameter &p : values)
        if (p.from)
            throw input_error(p.text + ": --decide-value gives the value of a policy whose time is decided "
                                       "(--decide SLOT@T=LOW:HIGH); write SLOT=LOW:HIGH");
    std::vector<decision_variable> out;
    std::vector<std::pair<input_ref, std::string>> decided;
    // Two references clash when they share a slot and either name the same element or one of them
    // has a negative element, which stands for the whole input: 282 clashes with 282[3], while
    // 282[2] and 282[3] can both be decided. Times are not compared, so a constant and a policy on
    // the same input, or two policies on it, clash as well.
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
        // The name is trimmed first, so a space before the = does not hide the @T. A text without
        // = is never taken for a policy time; it goes to bounded_input, which reads it as an
        // ordinary decision.
        const bool decided_time =
            eq != std::string::npos && name.size() > 2 && name.compare(name.size() - 2, 2, "@T") == 0;
        if (!decided_time) {
            const fit_parameter p = bounded_input(text, "--decide");
            check_apart(p.ref, p.text);
            check_fit_parameters({p}, base);
            // A fixed time in the text (282@60=...) makes the variable a policy's value, and
            // without one it is the input's constant.
            out.push_back(variable(p, p.from ? decision_role::policy_value : decision_role::value));
            continue;
        }
        // SLOT@T=LOW:HIGH: the bounds of the policy's time.
        const fit_parameter time = bounded_input(name.substr(0, name.size() - 2) + text.substr(eq), "--decide", text);
        check_apart(time.ref, what);
        // The bounds here are times, so each end is checked as if it were a policy's fixed start.
        // The allowed times form an interval, so when both ends lie inside the run, each time the
        // search can pick between them does too.
        for (const double t : {time.low, time.high}) {
            fit_parameter at = time;
            at.from = t;
            check_fit_parameters({at}, base);
        }
        // values.size() means no partner was found. The element must match exactly here, so
        // 282[3]@T does not pair with a --decide-value for the whole of 282. If two values name
        // the same input the last one is taken, and the earlier one stays unused and is refused
        // below.
        size_t partner = values.size();
        for (size_t i = 0; i < values.size(); ++i)
            if (values[i].ref.slot == time.ref.slot && values[i].ref.element == time.ref.element) partner = i;
        if (partner == values.size())
            throw input_error(what + ": a policy whose time is decided needs the value it steps to: --decide-value " +
                              ref_name(time.ref) + "=LOW:HIGH");
        used[partner] = true;
        // The time and its value are pushed as neighbours, in this order. decided_scenario reads
        // variables[j + 1] after a policy_time without looking at its role, so nothing may come
        // between them. The partner needs no check_apart, since it has the reference already
        // registered for the time.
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
        // A policy value without a fixed time is the partner of an @T variable, hence "282 from
        // T", while a time of 60 gives "282@60".
        case decision_role::policy_value: return v.from ? name + "@" + number_text(*v.from) : name + " from T";
    }
    return name;
}

scenario decided_scenario(const scenario &base, const std::vector<decision_variable> &variables,
                          const std::vector<double> &values) {
    // settings and set_to grow together, one entry per input set, which can be fewer than the
    // variables because a decided policy takes two of them.
    std::vector<fit_parameter> settings;
    std::vector<double> set_to;
    for (size_t j = 0; j < variables.size(); ++j) {
        const decision_variable &v = variables[j];
        // A policy time and the value after it fold into one setting. With the variables 282@T and
        // 282 from T and the values {60, 0.3}, input 282 is set to 0.3 from time 60. The extra ++j
        // steps over the partner, which would otherwise be applied a second time without a time,
        // as a constant.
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
        // In "1e-3*final:25[*]" the - follows an e, so it stays in the weight. In "final:25 -
        // final:65[2]" it follows a digit once a ':' has been seen, so it splits. Digits before
        // the ':' belong to a weight or to the measure's kind and do not end a term.
        const bool joins = (c == '+' || c == '-') &&
                           (last == 0 || last == ']' ||
                            (std::isdigit(static_cast<unsigned char>(last)) && current.find(':') != std::string::npos));
        if (joins) {
            // A sign at the very start has no term before it, so it sets the sign without storing
            // an empty part. Setting last to the sign means a second sign right after it does not
            // split again but becomes part of the next term's text, as in "+ -2*final:25[*]".
            if (last != 0) parts.emplace_back(sign, trimmed(current));
            current.clear();
            sign = c == '-' ? -1.0 : 1.0;
            last = c;
            continue;
        }
        current += c;
        if (!std::isspace(static_cast<unsigned char>(c))) last = c;
    }
    // The last term has no sign after it to close it. Pushing it unconditionally also makes an
    // empty text or a trailing + show up below as a missing term.
    parts.emplace_back(sign, trimmed(current));
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string term_where = where + ", term " + std::to_string(i + 1);
        const std::string &t = parts[i].second;
        if (t.empty())
            throw input_error(term_where + ": a term is missing (write measures joined by + or -, as "
                                           "'peak:49[*] + 1000*final:65[2]')");
        measure_term term;
        std::string measure = t;
        // A * is a weight's only when it comes before the ':'. In "1000*final:65[2]" it does,
        // while the * of "peak:49[*]" comes after it and means the block's total.
        if (const size_t star = t.find('*'); star != std::string::npos && t.find(':') > star) {
            term.weight = parse_number(trimmed(t.substr(0, star)), term_where + ": the weight");
            if (!std::isfinite(term.weight)) throw input_error(term_where + ": the weight must be a finite number");
            measure = trimmed(t.substr(star + 1));
        }
        // The joining sign is folded into the weight, so "- 0.5*integral:65[0]" is stored with
        // weight -0.5 and later code only has to add terms.
        term.weight *= parts[i].first;
        term.measure = parse_measure(measure, term_where + ":");
        // Element -1 is a measure that names no element. That is one number for a block of width
        // 1, but for a wider one it would be several, and a sum needs a single value per term.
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
    // find gives the first comparison only, so a repeated one, as in "final:25[*] >= 1 >= 2", is
    // left in the bound's text and caught here.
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
    // NaN is looked for before anything else because sorting and max_element need a consistent
    // order, which NaN breaks. It also keeps one failed sample from being hidden by the others.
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
            // Integer arithmetic for n / 10 rounded up: 50 samples give a tail of 5, 11 give 2 and
            // 1 gives 1, so the division below is never by zero. Adding in ascending order makes
            // the sum independent of the order the samples came in.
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
    // Equal emptiness covers both mistakes, neither objective given or both, and the message then
    // tells them apart.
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
        // One case with no parameters lets a plain decision go through the same sweep as a robust
        // one, as a single run. Code that asks whether the problem is robust must therefore look
        // at samples.parameters and not at the number of cases.
        p.samples.cases.assign(1, {});
        return p;
    }
    if (texts.samples == 0) throw input_error("--sample needs --samples N, 1 or more");
    const std::vector<sampled_input> sampled = parse_samples(texts.sample);
    // Same overlap rule as between decisions: a sample of the whole of 282 clashes with a decision
    // on 282[3]. Otherwise the draw and the decision would both set the same value.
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
    // The allowance is relative for large bounds and absolute for small ones: a bound of 5e5
    // accepts a slack down to -5e-4, a bound of 0 one down to -1e-9. A NaN slack compares false
    // and so counts as not met.
    return slack >= -feasibility_tolerance * std::max(1.0, std::fabs(c.bound));
}

}  // namespace simhost
