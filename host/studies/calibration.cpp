// Calibration's parameters: the --fit options read and checked, their
// names, and the scenario that fitted values make.
#include "studies/calibration.hpp"

#include <algorithm>
#include <cmath>

#include "run/slot_map.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"

namespace simhost {

// Option texts become fit_parameter values here, are checked against each other and then against
// the base scenario, and later turn a vector of numbers into a scenario to run.
// calibration_problem_of drives the reading and checking in that order, and fitted_scenario relies
// on its result: it pairs values with parameters by index and checks nothing again. Each parameter
// carries its own option text, so that an error found long after parsing can still quote what was
// typed.
fit_parameter parse_fit_option(std::string_view text) {
    fit_parameter p;
    p.text = "--fit " + std::string(text);
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos)
        throw input_error(p.text + ": write SLOT=LOW:HIGH or SLOT=LOW:HIGH:START, as 282=0.1:0.9 (or SLOT@T=LOW:HIGH "
                                   "for a policy from time T)");
    std::string_view name = text.substr(0, eq);
    // The @ is looked for only left of the equals sign, and the time is cut off before the input
    // is parsed: 282@60=0.1:0.9 gives from = 60 and the name 282.
    if (const size_t at = name.find('@'); at != std::string_view::npos) {
        p.from = parse_number(name.substr(at + 1), p.text + ": the time after @");
        if (!std::isfinite(*p.from)) throw input_error(p.text + ": the time after @ must be a finite number");
        name = name.substr(0, at);
    }
    try {
        p.ref = parse_input_ref(name);
    } catch (const input_error &e) {
        throw input_error(p.text + ": " + e.what());
    }
    std::vector<std::string_view> parts;
    std::string_view rest = text.substr(eq + 1);
    // Empty pieces are kept, so 0.1: gives two parts, the second empty, and reaches parse_number
    // instead of failing the count of parts.
    for (size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1))
        parts.push_back(rest.substr(0, colon));
    parts.push_back(rest);
    if (parts.size() < 2 || parts.size() > 3)
        throw input_error(p.text + ": write the bounds as LOW:HIGH or LOW:HIGH:START, as 0.1:0.9");
    p.low = parse_number(parts[0], p.text + ": LOW");
    p.high = parse_number(parts[1], p.text + ": HIGH");
    if (!std::isfinite(p.low) || !std::isfinite(p.high))
        throw input_error(p.text + ": the bounds must be finite numbers");
    if (!(p.low < p.high)) throw input_error(p.text + ": LOW must be below HIGH");
    if (parts.size() == 3) {
        p.start = parse_number(parts[2], p.text + ": START");
        // Written as a negation so that a NaN start, for which both comparisons are false, is
        // refused too. A start equal to a bound is accepted.
        if (!(*p.start >= p.low && *p.start <= p.high))
            throw input_error(p.text + ": the starting value " + std::string(parts[2]) + " lies outside the bounds " +
                              std::string(parts[0]) + " to " + std::string(parts[1]));
    }
    return p;
}

void check_fit_parameters(const std::vector<fit_parameter> &parameters) {
    if (parameters.empty()) throw input_error("calibrate needs at least one --fit SLOT=LOW:HIGH");
    for (size_t a = 0; a < parameters.size(); ++a)
        for (size_t b = 0; b < a; ++b) {
            const input_ref &x = parameters[a].ref, &y = parameters[b].ref;
            // A negative element means the whole block, so 282 clashes with 282[3], while 282[3]
            // and 282[4] may both be fitted. The policy time plays no part: 282 and 282@60 clash
            // as well.
            if (x.slot == y.slot && (x.element == y.element || x.element < 0 || y.element < 0))
                throw input_error(parameters[a].text + ": input " + ref_name(x) + " is fitted twice (also by " +
                                  parameters[b].text + ")");
        }
}

std::string fit_name(const fit_parameter &p) {
    std::string name = ref_name(p.ref);
    if (p.from) name.append("@").append(number_text(*p.from));
    return name;
}

void check_fit_parameters(const std::vector<fit_parameter> &parameters, const scenario &base) {
    check_fit_parameters(parameters);
    for (const fit_parameter &p : parameters) {
        if (!p.from) continue;
        // The start itself is refused because a policy needs room for an earlier value. In a run
        // from 0 to 100, 0 fails and 100 passes.
        if (!(*p.from > base.run.start && *p.from <= base.run.stop))
            throw input_error(p.text + ": the policy time " + number_text(*p.from) + " must lie after the start (" +
                              number_text(base.run.start) + ") and not after the stop (" + number_text(base.run.stop) + ")");
        const int width = stretch_of(p.ref.slot)->width;
        // Series are keyed by element, at the block's slot plus the element's index, so a
        // parameter for a whole block has to look at each of them.
        for (int e = p.ref.element >= 0 ? p.ref.element : 0; e <= (p.ref.element >= 0 ? p.ref.element : width - 1); ++e) {
            const auto series = base.series.find(p.ref.slot + e);
            if (series != base.series.end() && series->second.mode != interpolation::step)
                throw input_error(p.text + ": input " + ref_name({p.ref.slot, width > 1 ? e : -1}) +
                                  " is a linear series in the scenario; a policy from a time is a step, "
                                  "which only a constant or a step series can take");
        }
    }
}

calibration_problem calibration_problem_of(const calibration_request &request, const scenario &base) {
    calibration_problem problem;
    problem.objective = parse_objective(request.objective, "--objective");
    problem.intervals = parse_intervals(request.intervals, "--intervals");
    if (request.weights_given && problem.objective != objective_kind::weighted)
        throw input_error("--weights goes with --objective weighted");
    for (const std::string &f : request.fits) problem.parameters.push_back(parse_fit_option(f));
    check_fit_parameters(problem.parameters, base);
    // Negated so that NaN is refused along with 0 and 1.
    if (!(request.tolerance > 0.0 && request.tolerance < 1.0)) throw input_error("--tolerance must lie between 0 and 1");
    return problem;
}

// Needs one value per parameter, in the same order. Earlier values are read from the base and
// changes go into the copy, so the base stays as it was for the next evaluation.
scenario fitted_scenario(const scenario &base, const std::vector<fit_parameter> &parameters,
                         const std::vector<double> &values) {
    scenario s = base;
    for (size_t j = 0; j < parameters.size(); ++j) {
        const fit_parameter &p = parameters[j];
        if (!p.from) {
            set_input(s, p.ref, values[j]);
            continue;
        }
        // Each element keeps what it had before the policy time.
        const int width = stretch_of(p.ref.slot)->width;
        const int first = p.ref.element >= 0 ? p.ref.element : 0;
        const int last = p.ref.element >= 0 ? p.ref.element : width - 1;
        for (int e = first; e <= last; ++e) {
            const int slot = p.ref.slot + e;
            input_series policy;
            const auto had = base.series.find(slot);
            if (had != base.series.end()) {
                // Stops at the first point not before the policy time, which relies on ascending
                // times. With points at 0, 30, 60 and 90 and a policy from 60, those at 0 and 30
                // stay; the later ones are dropped, so that the fitted value holds to the end.
                for (size_t i = 0; i < had->second.time.size() && had->second.time[i] < *p.from; ++i) {
                    policy.time.push_back(had->second.time[i]);
                    policy.value.push_back(had->second.value[i]);
                }
            }
            // Reached for a constant input, or a series with no point before the policy time. A
            // point at the run's start then supplies the earlier value; as the policy time lies
            // after the start, the times still increase.
            if (policy.time.empty()) {
                policy.time.push_back(base.run.start);
                policy.value.push_back(had != base.series.end() ? had->second.value_at(base.run.start)
                                                                : base.inputs[static_cast<size_t>(slot)]);
            }
            policy.time.push_back(*p.from);
            policy.value.push_back(values[j]);
            // An input of width one is addressed as a scalar, with element -1, not as element 0.
            set_series(s, {p.ref.slot, width > 1 ? e : -1}, policy);
        }
    }
    return s;
}

}  // namespace simhost
