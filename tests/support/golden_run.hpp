// The golden run: a short run of the default scenario (facts/model_facts.hpp)
// from stores that hold +0 wherever the scenario puts nothing, recorded at a
// few evaluation points in the store-dump text form of tests/windows
// (scenario.hpp). The committed result, tests/golden/default-run.txt, was
// written by the reference model (sim_golden_write); golden_test holds both
// the library and the reference model to it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <vector>

#include "model_facts.hpp"
#include "scenario.hpp"
#include "table_lookup.hpp"

namespace simtest {

// Evaluation points of the run (the pulse at time 10 is point 40), and the
// points whose stores are recorded: after comp_aux, after comp_rate and after
// the host's Euler step.
inline constexpr int golden_points = 41;
inline constexpr int golden_recorded[] = {0, 40};

// The default scenario's lookup table.
inline double golden_lookup(double x) {
    const auto &t = simfacts::default_table;
    return simfacts::interpolate(t.x.data(), t.y.data(), t.x.size(), x);
}

// Runs the golden run through `passes`, which provides
//   start(V, R)  set_gv and init_time on the stores (the clock set from V[290])
//   init(), aux(), rate()   the three passes
// over the stores it was started on, and records them.
template <typename Passes>
std::vector<simwin::store_record> golden_run(Passes &passes) {
    std::vector<double> vars(SIM_VAR_SLOTS, 0.0), rates(SIM_RATE_SLOTS, 0.0);
    simfacts::fill_default_inputs(vars);
    std::vector<simwin::store_record> out;
    auto record = [&](simwin::stage s, int point) {
        std::vector<uint64_t> v(vars.size()), r(rates.size());
        for (size_t i = 0; i < vars.size(); ++i) v[i] = std::bit_cast<uint64_t>(vars[i]);
        for (size_t i = 0; i < rates.size(); ++i) r[i] = std::bit_cast<uint64_t>(rates[i]);
        out.push_back({s, point, std::move(v), std::move(r)});
    };
    passes.start(vars.data(), rates.data());
    passes.init();
    record(simwin::stage::init, 0);
    for (int point = 0; point < golden_points; ++point) {
        const bool kept = std::find(std::begin(golden_recorded), std::end(golden_recorded), point) !=
                          std::end(golden_recorded);
        passes.aux();
        if (kept) record(simwin::stage::aux, point);
        passes.rate();
        if (kept) record(simwin::stage::rate, point);
        for (int s = 0; s < simfacts::advanced_slots; ++s)
            vars[static_cast<size_t>(s)] += simfacts::default_run.dt * rates[static_cast<size_t>(s)];
        if (kept) record(simwin::stage::step, point);
    }
    return out;
}

}  // namespace simtest
