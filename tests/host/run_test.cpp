// A run as the host makes it: the call order, the default scenario's flows
// and pulse, the integrators against an exact solution, the time grid and
// its warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "system/errors.hpp"
#include "system/number_text.hpp"
#include "run/slot_map.hpp"
#include "support.hpp"

using namespace simhost;
using hosttest::record;
using hosttest::scenario_with;

namespace {

struct pass_log : pass_hook {
    std::vector<pass_id> before, after;
    std::vector<run_position> positions;
    void before_pass(const model_run &run) override {
        before.push_back(run.position().pass);
        positions.push_back(run.position());
    }
    void after_pass(const model_run &run) override { after.push_back(run.position().pass); }
};

std::vector<int> block_slots(std::initializer_list<int> blocks) {
    std::vector<int> slots;
    for (const int b : blocks)
        for (int e = 0; e < SIM_ELEMENTS; ++e) slots.push_back(b + e);
    return slots;
}

TEST(CallOrder, SetGvInitTimeCompInitThenAuxAndRateAtEveryEvaluationPoint) {
    for (const auto method : {integration_method::euler, integration_method::rk4}) {
        scenario s = scenario_with("[run]\nstop = 2\n");
        s.run.method = method;
        model_run run(hosttest::library(), s);
        pass_log log;
        run.add_hook(log);
        run.execute();
        const int64_t steps = run.grid().steps;
        const int64_t points = method == integration_method::euler ? steps + 1 : 4 * steps + 1;
        ASSERT_EQ(log.before.size(), static_cast<size_t>(3 + 2 * points));
        EXPECT_EQ(log.before[0], pass_id::set_gv);
        EXPECT_EQ(log.before[1], pass_id::init_time);
        EXPECT_EQ(log.before[2], pass_id::comp_init);
        for (size_t i = 3; i < log.before.size(); i += 2) {
            EXPECT_EQ(log.before[i], pass_id::comp_aux) << i;
            EXPECT_EQ(log.before[i + 1], pass_id::comp_rate) << i;
            // Both passes of a point see the same clock.
            EXPECT_EQ(log.positions[i].clock, log.positions[i + 1].clock) << i;
        }
        EXPECT_EQ(log.after, log.before);
        EXPECT_NE(run.gv().work, nullptr);
    }
}

TEST(CallOrder, EulerEvaluatesAtTheGridTimesWithoutDrift) {
    // dt = 0.1 is not exact in binary; the clock is start + k*dt, not a sum.
    scenario s = scenario_with("[run]\nstart = 3\nstop = 13\ndt = 0.1\n[inputs]\n476 = -1\n");
    model_run run(hosttest::library(), s);
    pass_log log;
    run.add_hook(log);
    run.execute();
    ASSERT_EQ(run.grid().steps, 100);
    int64_t k = 0;
    for (size_t i = 3; i < log.positions.size(); i += 2, ++k) {
        EXPECT_EQ(log.positions[i].clock, 3.0 + static_cast<double>(k) * 0.1) << k;
        EXPECT_EQ(log.positions[i].step, k);
    }
    EXPECT_EQ(k, 101);
}

// An observer that reads the last grid point alone is called there only,
// in the order the observers were added, under either method and in a run
// resumed part way.
TEST(CallOrder, AnObserverOfTheLastGridPointAloneIsCalledThereInItsTurn) {
    struct logged : step_observer {
        std::vector<std::pair<char, int64_t>> &log;
        char name;
        bool every;
        logged(std::vector<std::pair<char, int64_t>> &l, char n, bool e) : log(l), name(n), every(e) {}
        void at_step(const model_run &run, int64_t step, double time) override {
            EXPECT_EQ(run.vars()[SIM_CLOCK], time);
            log.emplace_back(name, step);
        }
        bool every_step() const override { return every; }
    };
    for (const auto method : {integration_method::euler, integration_method::rk4})
        for (const int64_t resumed : {int64_t{-1}, int64_t{3}}) {
            SCOPED_TRACE(std::string(method == integration_method::euler ? "euler" : "rk4") +
                         (resumed < 0 ? "" : ", resumed"));
            scenario s = scenario_with("[run]\nstop = 2\n");
            s.run.method = method;
            model_run run(hosttest::library(), s);
            if (resumed >= 0) {
                const std::vector<double> levels(level_slot_count, 1.0);
                run.resume_at(resumed, std::span<const double, level_slot_count>(levels.data(), level_slot_count));
            }
            std::vector<std::pair<char, int64_t>> log;
            logged a(log, 'a', true), b(log, 'b', false), c(log, 'c', true);
            run.add_observer(a);
            run.add_observer(b);
            run.add_observer(c);
            run.execute();
            std::vector<std::pair<char, int64_t>> expected;
            for (int64_t k = std::max<int64_t>(resumed, 0); k < run.grid().steps; ++k)
                expected.insert(expected.end(), {{'a', k}, {'c', k}});
            expected.insert(expected.end(), {{'a', run.grid().steps}, {'b', run.grid().steps}, {'c', run.grid().steps}});
            EXPECT_EQ(log, expected);
        }
}

// The sum of levels 81, 33, 49, 25 and 65 changes only by the pulse, which
// enters level 33: over a step it gains dt * V[339+e].
TEST(DefaultScenario, FlowsKeepTheSumOfTheConnectedLevelsAndThePulseMovesOneUnit) {
    const scenario s = scenario_with();
    const std::vector<int> slots = block_slots({81, 33, 49, 25, 65, 339});
    const auto r = record(s, slots);
    ASSERT_EQ(r.time.size(), 1461u);
    EXPECT_EQ(r.time.back(), 365.0);
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        auto sum_at = [&](size_t k) {
            double sum = 0;
            for (int b = 0; b < 5; ++b) sum += r.values[k][static_cast<size_t>(8 * b + e)];
            return sum;
        };
        const double start = sum_at(0);
        double pulses = 0, worst = 0;
        for (size_t k = 0; k < r.time.size(); ++k) {
            worst = std::max(worst, std::fabs(sum_at(k) - (start + pulses)));
            pulses += s.run.dt * r.values[k][static_cast<size_t>(40 + e)];
        }
        EXPECT_LE(worst, 1e-8) << "element " << e;
        EXPECT_EQ(start, s.inputs[static_cast<size_t>(363 + e)] - 1.0);  // level 81 starts at V[363] - 1
        EXPECT_EQ(pulses, 1.0) << "element " << e;                        // V[508] is dt: one unit
        // The unit arrives in level 33 over the step from time 10.
        EXPECT_EQ(r.time[40], 10.0);
        EXPECT_EQ(r.values[40][static_cast<size_t>(8 + e)], 0.0);
        EXPECT_EQ(r.values[41][static_cast<size_t>(8 + e)], 1.0);
    }
}

// Facts of an independent computation of the default run.
TEST(DefaultScenario, AgreesWithAnIndependentComputation) {
    const auto r = record(scenario_with(), block_slots({81, 49}));
    for (int e = 0; e < SIM_ELEMENTS; ++e) EXPECT_EQ(r.values[0][static_cast<size_t>(e)], 999999.0);
    struct peak {
        int element;
        double value, time;
    };
    for (const peak expected : {peak{0, 9200, 279}, peak{7, 73500, 125}}) {
        double best = -1, when = 0;
        for (size_t k = 0; k < r.time.size(); ++k)
            if (r.values[k][static_cast<size_t>(8 + expected.element)] > best)
                best = r.values[k][static_cast<size_t>(8 + expected.element)], when = r.time[k];
        EXPECT_NEAR(best, expected.value, expected.value * 0.01) << "element " << expected.element;
        EXPECT_NEAR(when, expected.time, 2.0) << "element " << expected.element;
    }
}

// With switch 452 on and V[315] = 0, V[307] is 0: level 9 moves toward
// V[217] = 1, level 17 toward level 9 and level 1 toward level 17, all with
// the time constant V[509] / 3 = 7 — a chain whose exact solution is known.
double chain_error(integration_method method, double dt) {
    scenario s = scenario_with("[run]\nstop = 30\n[inputs]\n452 = 1\n476 = -1\n");
    s.run.method = method;
    s.run.dt = dt;
    const auto r = record(s, {9, 17, 1});
    const double u = r.time.back() / 7.0, decay = std::exp(-u);
    const double exact[] = {1 - decay, 1 - decay * (1 + u), 1 - decay * (1 + u + u * u / 2)};
    double worst = 0;
    for (int i = 0; i < 3; ++i) worst = std::max(worst, std::fabs(r.values.back()[static_cast<size_t>(i)] - exact[i]));
    return worst;
}

TEST(Integration, EulerIsFirstAndRk4FourthOrderOnAChainOfStages) {
    const double euler = chain_error(integration_method::euler, 0.25);
    const double euler_half = chain_error(integration_method::euler, 0.125);
    const double rk4 = chain_error(integration_method::rk4, 0.25);
    const double rk4_half = chain_error(integration_method::rk4, 0.125);
    EXPECT_NEAR(euler / euler_half, 2.0, 0.1);
    EXPECT_NEAR(rk4 / rk4_half, 16.0, 1.5);
    EXPECT_LT(rk4, 1e-6);
}

TEST(TimeGrid, WholeStepsThatReachTheStop) {
    struct row {
        double start, stop, dt;
        int64_t steps;
    };
    for (const row r : {row{0, 365, 0.25, 1460}, row{0, 1, 0.1, 10}, row{0, 0.3, 0.1, 3}, row{2, 2, 0.5, 0},
                        row{0, 1, 0.3, 3}, row{-1, 1, 0.5, 4}}) {
        run_settings settings;
        settings.start = r.start, settings.stop = r.stop, settings.dt = r.dt;
        EXPECT_EQ(make_grid(settings).steps, r.steps) << r.start << " " << r.stop << " " << r.dt;
    }
}

// The output rows of a run: every k-th step and the last, counted and timed
// alike (a sweep sizes its trajectories by the count and labels them with
// the times).
TEST(TimeGrid, OutputRowsAreEveryKthStepAndTheLast) {
    struct row {
        double stop;
        int64_t every;
        std::vector<double> times;
    };
    for (const row &r : {row{10, 3, {0, 3, 6, 9, 10}}, row{9, 3, {0, 3, 6, 9}}, row{0, 1, {0}}, row{5, 10, {0, 5}},
                         row{4, 1, {0, 1, 2, 3, 4}}}) {
        run_settings settings;
        settings.stop = r.stop, settings.every = r.every;
        SCOPED_TRACE("stop " + number_text(r.stop) + ", every " + std::to_string(r.every));
        EXPECT_EQ(output_times(settings), r.times);
        EXPECT_EQ(output_rows(settings), r.times.size());
    }
}

// The clock check passes over stretches that it shows apart: it must still
// refuse exactly the grids whose times repeat, naming the first repeat, as
// a walk over every step finds them. Grids with dt near the spacing of
// doubles at their times, across powers of two and zero.
TEST(TimeGrid, TheClockCheckFindsTheFirstRepeatThatAWalkFinds) {
    std::vector<time_grid> grids;
    const double at_2_20 = std::ldexp(1.0, -32);  // the spacing of doubles from 2^20 up
    for (const double factor : {0.5, 0.9, 0.999, 1.0, 1.0000001, 1.25, 1.5, 2.0, 2.0000001, 3.99, 4.01, 8.5})
        for (const double start : {std::ldexp(1.0, 20) - 3000 * at_2_20, std::ldexp(1.0, 20), -std::ldexp(1.0, 20),
                                   -1000 * at_2_20, std::ldexp(1.0, 21) - 0.3 * at_2_20 * 100000})
            grids.push_back({start, factor * at_2_20, 100000});
    uint64_t state = 12345;
    auto uniform = [&] {  // splitmix64 in [0, 1)
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1p-53;
    };
    for (int i = 0; i < 300; ++i) {
        const double start = (uniform() < 0.5 ? -1 : 1) * std::ldexp(1.0 + uniform(), static_cast<int>(uniform() * 60) - 20);
        const double spacing = std::nextafter(std::fabs(start), HUGE_VAL) - std::fabs(start);
        grids.push_back({start, spacing * (0.5 + 4.5 * uniform()), 1 + static_cast<int64_t>(uniform() * 20000)});
    }
    size_t refused = 0;
    for (const time_grid &g : grids) {
        int64_t first = -1;
        if (g.start + g.dt == g.start) first = 0;
        for (int64_t k = 0; first < 0 && k < g.steps; ++k)
            if (!(g.at(k + 1) > g.at(k))) first = k;
        SCOPED_TRACE(number_text(g.start) + " + k * " + number_text(g.dt) + ", " + std::to_string(g.steps) + " steps");
        try {
            check_clock_resolution(g);
            EXPECT_EQ(first, -1);
        } catch (const input_error &e) {
            ASSERT_GE(first, 0) << e.what();
            EXPECT_TRUE(std::string(e.what()).find("for steps " + std::to_string(first) + " and ") != std::string::npos)
                << e.what();
            ++refused;
        }
    }
    // Both kinds are among the grids.
    EXPECT_GT(refused, 10u);
    EXPECT_LT(refused, grids.size() - 10);
}

TEST(Warnings, PulsesThatNeverFireOrMeetRk4AndAStopOffTheGrid) {
    struct row {
        std::string toml;
        std::string expected;  // empty: no warning
    };
    const row rows[] = {
        {"", ""},
        {"[inputs]\n476 = 10.1\n", "does not fall on the time grid"},
        {"[inputs]\n476 = [10, 10, 10, 10, 10, 10, 10, 400]\n", "element 7) lies outside the run"},
        {"[inputs]\n476 = -inf\n", "the pulse time -inf (input 476, all elements) lies outside the run"},
        {"[run]\nmethod = \"rk4\"\n", "with method rk4"},
        {"[run]\nmethod = \"rk4\"\n[inputs]\n476 = 1000\n", "lies outside the run"},
        {"[run]\nstop = 365.1\n", "the run ends at 365"},
    };
    for (const row &r : rows) {
        const scenario s = scenario_with(r.toml);
        const auto warnings = run_warnings(s, make_grid(s.run));
        if (r.expected.empty()) {
            EXPECT_TRUE(warnings.empty()) << r.toml << warnings.front();
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u) << r.toml;
        EXPECT_NE(warnings[0].find(r.expected), std::string::npos) << warnings[0];
    }
}

}  // namespace
