// The fit itself: the basin (a screened Latin hypercube, then local
// searches from its best points), then the polish, then the uncertainty.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "studies/calibration.hpp"
#include "studies/calibration_search.hpp"
#include "studies/nlopt_search.hpp"
#include "studies/parallel.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"

namespace simhost {

using namespace calibration_detail;

// The stages share one runner and work on unit values, each parameter's range scaled to 0 to 1;
// only the final point is turned back into model values. Each stage starts from what the one
// before found, and the polish gets the runs that the first stage left over.
calibration_result calibrate(const sim_library &library, const scenario &base, const observed_data &data,
                             const std::vector<fit_parameter> &parameters, const calibration_settings &settings) {
    check_fit_parameters(parameters, base);
    // Done before any model run, so unfit data fail at once.
    if (settings.objective == objective_kind::poisson) check_counts(data);
    const size_t k = parameters.size();
    objective_runner runner(library, base, data, parameters, settings.objective);
    const unit_function at_unit = [&runner](const std::vector<double> &u) { return runner.at_unit(u); };
    const auto poll = [&] {
        if (settings.progress) settings.progress(runner.runs(), runner.best());
    };
    calibration_result result;

    // Stage 1: the basin. The given starting point first (START where given,
    // else the scenario's value where it lies inside the bounds, else the
    // middle), then the screened points, best first.
    std::vector<double> given(k);
    for (size_t j = 0; j < k; ++j) {
        const fit_parameter &p = parameters[j];
        // A negative element stands for no offset and is read as 0.
        const double current = base.inputs[static_cast<size_t>(p.ref.slot + std::max(p.ref.element, 0))];
        // With bounds 2 and 10, a current value of 20 lies outside and gives way to 2 + 8 / 2 = 6.
        given[j] = p.start ? *p.start : (current >= p.low && current <= p.high ? current : p.low + (p.high - p.low) / 2.0);
    }
    // 0 asks for the default: 40 points for one or two parameters, 60 for three.
    const size_t screening = settings.screening_points != 0 ? settings.screening_points : std::max<size_t>(40, 20 * k);
    const std::vector<std::vector<double>> points = latin_hypercube(screening, k, settings.seed);
    std::vector<double> screened(points.size());
    // Each task writes only its own element, so the results need no lock and keep the draw order
    // whatever the number of threads.
    parallel_for(points.size(), settings.threads, [&](size_t i) { screened[i] = runner.at_unit(points[i]); }, poll);
    result.screening_runs = points.size();

    std::vector<size_t> order(points.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // NaN last; ties keep the draw order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const double fa = screened[a], fb = screened[b];
        // NaN is handled apart because a plain < on it would break the ordering that the sort
        // requires.
        if (std::isnan(fb)) return !std::isnan(fa);
        return !std::isnan(fa) && fa < fb;
    });
    // The given point takes the first place without being screened and counts towards
    // settings.starts: 5 starts mean this one and the 4 best screened points, or fewer where too
    // many are NaN.
    std::vector<std::vector<double>> starts{runner.unit_of(given)};
    for (size_t i = 0; i < order.size() && starts.size() < std::max(1u, settings.starts); ++i)
        if (!std::isnan(screened[order[i]])) starts.push_back(points[order[i]]);

    const size_t search_budget = 100 + 50 * k;
    std::vector<search_outcome> searches(starts.size());
    parallel_for(starts.size(), settings.threads, [&](size_t i) {
        searches[i] = local_search(at_unit, NLOPT_LN_SBPLX, starts[i], 0.1, 1e-6, search_budget);
    }, poll);
    // The size serves as "none yet". The strict comparison below keeps the earlier search on a
    // tie.
    size_t best = searches.size();
    for (size_t i = 0; i < searches.size(); ++i) {
        result.search_runs += searches[i].runs;
        if (!std::isnan(searches[i].objective) && (best == searches.size() || searches[i].objective < searches[best].objective))
            best = i;
    }
    if (best == searches.size())
        throw input_error("the objective is NaN (or infinite) at every point tried: " +
                          counted(result.screening_runs + result.search_runs, "run") +
                          ", and none gave a value to fit; check the data, the bounds and the model's output");

    // Stage 2: the polish.
    const size_t used = result.screening_runs + result.search_runs;
    // The test avoids an unsigned wrap: with most_runs 500 and 560 used, the polish gets 1 run;
    // with 300 used it gets 200.
    const size_t polish_budget = settings.most_runs > used ? settings.most_runs - used : 1;
    search_outcome polished;
    // A single task on one thread, passed through parallel_for so that `poll` goes with this stage
    // too.
    parallel_for(1, 1, [&](size_t) {
        polished = local_search(at_unit, NLOPT_LN_BOBYQA, searches[best].unit, 0.01, settings.tolerance, polish_budget);
    }, poll);
    result.polish_runs = polished.runs;
    // The polished point is taken only if it is no worse; a NaN falls back to the best search.
    const search_outcome &final_search =
        !std::isnan(polished.objective) && polished.objective <= searches[best].objective ? polished : searches[best];
    result.values = runner.values_of(final_search.unit);
    result.objective = final_search.objective;
    // Describes how the polish ended, even when the search's point was kept.
    result.stop_reason = nlopt_stop_reason(polished.result, settings.tolerance, polish_budget, "the fitted values");
    poll();

    // Needs the fitted values and objective set above, and sets uncertainty_runs, so the total can
    // only be formed afterwards.
    estimate_uncertainty(library, base, data, parameters, settings, result);
    result.runs = result.screening_runs + result.search_runs + result.polish_runs + result.uncertainty_runs;
    return result;
}

}  // namespace simhost
