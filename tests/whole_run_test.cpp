// A whole run as a host drives it: set_gv, init_time, comp_init, then
// comp_aux, comp_rate and a fixed-step Euler update at every step, over the
// standard scenario with its one pulse at time 10.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/cases.hpp"
#include "support/guarded_host.hpp"

using namespace simtest;

namespace {

constexpr double time_step = 0.25;
constexpr int steps = 600;  // to time 150: about 21 time constants of the level 9, 17, 1 chain

// The five levels between which quantities move: 81 -> 33 -> 49 -> 25 and
// 49 -> 65, with the pulse entering 33.
double moving_total(host &h, int e) {
    return h.V(81 + e) + h.V(33 + e) + h.V(49 + e) + h.V(25 + e) + h.V(65 + e);
}

TEST(WholeRun, StandardScenarioWithOnePulse) {
    host h;
    set_standard_inputs(h, time_step);
    // Elements 4 to 7 switch block 307 to V[315] = 0, which holds the target
    // of levels 9, 17 and 1, max(0, 1 - V[307]) x V[217], at 1.
    for (int e = 4; e < SIM_ELEMENTS; ++e) h.V(452 + e) = 1;
    reset_lookups(h, [](sim_lookup_record *, double x) { return table_lookup(x); });
    h.make_ready();
    api().comp_init(&h.gv);
    ASSERT_EQ(h.V(0), 0.0);

    double start[SIM_ELEMENTS];
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        start[e] = moving_total(h, e);
        EXPECT_EQ(start[e], 999999.0) << "level 81 starts at V[363] - 1, the others at 0";
    }

    int pulses = 0;
    for (int step = 0; step < steps; ++step) {
        api().comp_aux(&h.gv);
        api().comp_rate(&h.gv);
        for (int e = 0; e < SIM_ELEMENTS; ++e)
            if (h.V(339 + e) != 0.0) ++pulses;
        for (int s = 0; s < SIM_VAR_SLOTS; ++s) ASSERT_FALSE(std::isnan(h.V(s))) << "V[" << s << "] at step " << step;
        for (int s = 0; s < SIM_RATE_SLOTS; ++s) ASSERT_FALSE(std::isnan(h.R(s))) << "R[" << s << "] at step " << step;
        for (int s = 0; s < SIM_RATE_SLOTS; ++s) h.V(s) = h.V(s) + h.R(s) * time_step;

        // The pulse brings 1 / V[508] x dt = 1 unit into level 33 at time 10;
        // otherwise the five levels only pass quantities among themselves.
        const double brought_in = (h.V(0) > 10.0) ? 1.0 : 0.0;
        for (int e = 0; e < SIM_ELEMENTS; ++e)
            ASSERT_NEAR(moving_total(h, e), start[e] + brought_in, 1e-6) << "element " << e << ", step " << step;
    }
    EXPECT_EQ(h.V(0), steps * time_step);
    EXPECT_EQ(pulses, SIM_ELEMENTS) << "one pulse per element, at time 10 exactly";

    for (int e = 4; e < SIM_ELEMENTS; ++e) {
        SCOPED_TRACE("element " + std::to_string(e));
        EXPECT_NEAR(h.V(9 + e), 1.0, 1e-6);
        EXPECT_NEAR(h.V(17 + e), 1.0, 1e-6);
        EXPECT_NEAR(h.V(1 + e), 1.0, 1e-6);
    }
    // Elements that differ only in V[282] ran differently.
    EXPECT_NE(h.V(81), h.V(82));
}

}  // namespace
