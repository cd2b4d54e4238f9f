// Inputs over time: the value in force at a clock, series in scenario files
// and CSV files, the run writing them at every evaluation point (checked
// against a run in which the test writes the same values itself), --set and
// sweep cases replacing a series, and layered scenario files.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <sstream>

#include "system/errors.hpp"
#include "files/outputs.hpp"
#include "run/slot_map.hpp"
#include "support.hpp"
#include "studies/sweep.hpp"

using namespace simhost;
using hosttest::scenario_with;

namespace {

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

TEST(Series, TheValueInForceAtAClock) {
    const input_series step{interpolation::step, {0, 60, 120}, {0.4, 0.2, 0.3}};
    const input_series linear{interpolation::linear, {10, 20, 40}, {1.0, 3.0, 2.0}};
    const input_series one{interpolation::linear, {5}, {7.0}};
    struct row {
        const input_series *series;
        double t, expected;
    };
    const row rows[] = {
        {&step, -5, 0.4},  {&step, 0, 0.4},     {&step, 59.75, 0.4}, {&step, 60, 0.2},
        {&step, 119, 0.2}, {&step, 120, 0.3},   {&step, 1e9, 0.3},   {&linear, 0, 1.0},
        {&linear, 10, 1.0}, {&linear, 15, 2.0}, {&linear, 20, 3.0},  {&linear, 30, 2.5},
        {&linear, 40, 2.0}, {&linear, 50, 2.0}, {&one, -1, 7.0},     {&one, 9, 7.0},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.series->value_at(r.t), r.expected) << interpolation_name(r.series->mode) << " at " << r.t;
}

// Between t0 < t <= t1: v0 + (v1 - v0) * ((t - t0) / (t1 - t0)), in this
// order, and v1 itself at t1; values whose rounding tells the orders apart.
TEST(Series, LinearUsesExactlyTheLookupFormula) {
    const input_series s{interpolation::linear, {0.1, 0.7, 1.3}, {0.3, 0.1, 0.7}};
    for (const double t : {0.2, 0.25, 0.3, 0.45, 0.6999, 0.7, 0.71, 1.0, 1.2999999, 1.3}) {
        const size_t i = t <= 0.7 ? 1 : 2;
        const double t0 = s.time[i - 1], t1 = s.time[i], v0 = s.value[i - 1], v1 = s.value[i];
        const double expected = t == t1 ? v1 : v0 + (v1 - v0) * ((t - t0) / (t1 - t0));
        EXPECT_EQ(bits(s.value_at(t)), bits(expected)) << t;
    }
}

TEST(Series, ProblemsOfASeries) {
    struct row {
        input_series series;
        const char *problem;  // empty: usable
    };
    const row rows[] = {
        {{interpolation::step, {0, 1}, {1, 2}}, ""},
        {{interpolation::step, {}, {}}, "no points"},
        {{interpolation::step, {0, 1}, {1}}, "2 times but 1 value"},
        {{interpolation::step, {0, 0}, {1, 2}}, "time[1] = 0 after time[0] = 0"},
        {{interpolation::linear, {0, INFINITY}, {1, 2}}, "time[1] = inf is not a finite number"},
        {{interpolation::linear, {0, 1}, {1, NAN}}, "value[1] = nan is not a finite number"},
    };
    for (const row &r : rows) {
        const std::string problem = series_problem(r.series);
        if (*r.problem == '\0') EXPECT_EQ(problem, "");
        else EXPECT_NE(problem.find(r.problem), std::string::npos) << problem;
    }
}

TEST(Series, AScenarioGivesABlockAnElementOrTheScalarOverTime) {
    const scenario s = scenario_with(
        "[inputs]\n"
        "282 = { time = [0, 60, 120], value = [0.4, 0.2, 0.3] }\n"
        "97 = { time = [0, 100], value = [1.5, 1.0], interpolation = \"linear\" }\n"
        "113 = { time = [0, 30], value = [[1,1,1,1,1,1,1,1], [2,2,2,2,1,1,1,1]] }\n"
        "\"242[3]\" = { time = [5], value = [6e-4] }\n"
        "508 = { time = [0, 10], value = [0.25, 0.5] }\n");
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        EXPECT_EQ(s.series.at(282 + e), (input_series{interpolation::step, {0, 60, 120}, {0.4, 0.2, 0.3}}));
        EXPECT_EQ(s.series.at(97 + e).mode, interpolation::linear);
        EXPECT_EQ(s.series.at(113 + e).value, (std::vector<double>{1, e < 4 ? 2.0 : 1.0}));
        EXPECT_EQ(s.series.count(242 + e), e == 3 ? 1u : 0u);
    }
    EXPECT_EQ(s.series.at(508).value_at(10), 0.5);
    EXPECT_EQ(s.series.size(), 3u * 8 + 2);
}

// The CSV columns: a block, one element of another, the scalar 508.
TEST(Series, ACsvFileGivesInputsOverTime) {
    const hosttest::temp_folder dir;
    hosttest::write_file(dir / "policy.csv", "# policy\ntime, 282, 97[2], 508\n0, 0.5, 1.5, 0.25\n60, 0.2, 1.0, 0.5\n");
    hosttest::write_file(dir / "policy.toml", "[series]\nfile = \"policy.csv\"\ninterpolation = \"linear\"\n");
    scenario s = default_scenario();
    overlay_file(s, dir / "policy.toml");
    const input_series expected{interpolation::linear, {0, 60}, {0.5, 0.2}};
    for (int e = 0; e < SIM_ELEMENTS; ++e) EXPECT_EQ(s.series.at(282 + e), expected);
    EXPECT_EQ(s.series.at(99), (input_series{interpolation::linear, {0, 60}, {1.5, 1.0}}));
    EXPECT_EQ(s.series.count(98), 0u);
    EXPECT_EQ(s.series.at(508).value, (std::vector<double>{0.25, 0.5}));
}

// --set and a sweep case give the input a constant again, for the slots they
// name; series of other inputs stay.
TEST(Series, SetAndSweepCasesReplaceASeriesByAConstant) {
    scenario s = scenario_with("[inputs]\n282 = { time = [0, 60], value = [0.5, 0.2] }\n97 = { time = [0], value = [2] }\n");
    apply_set_option(s, "282[3]=0.3");
    for (int e = 0; e < SIM_ELEMENTS; ++e) EXPECT_EQ(s.series.count(282 + e), e == 3 ? 0u : 1u) << e;
    EXPECT_EQ(s.inputs[285], 0.3);
    sweep_plan plan;
    plan.parameters = {{282, -1}};
    plan.cases = {{0.1}, {0.2}};
    const scenario c = case_scenario(s, plan, 1);
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        EXPECT_EQ(c.series.count(282 + e), 0u);
        EXPECT_EQ(c.inputs[static_cast<size_t>(282 + e)], 0.2);
        EXPECT_EQ(c.series.count(97 + e), 1u);
    }
}

// The test's own host part: before comp_init and before every comp_aux it
// writes, into the variable store, the values that the series stand for,
// computed here from their definition.
struct writes_inputs : pass_hook {
    void before_pass(const model_run &run) override {
        const pass_id pass = run.position().pass;
        if (pass != pass_id::comp_init && pass != pass_id::comp_aux) return;
        const double t = pass == pass_id::comp_init ? run.grid().start : run.position().clock;
        double *v = run.gv().vars;
        for (int e = 0; e < SIM_ELEMENTS; ++e) {
            v[282 + e] = t < 40 ? 0.45 : t < 90 ? 0.2 : 0.35;   // step at 40 and 90
            double growth = 1.5;                                 // linear from (20, 1.5) to (80, 0.9)
            if (t >= 80) growth = 0.9;
            else if (t > 20) growth = 1.5 + (0.9 - 1.5) * ((t - 20) / (80 - 20));
            v[97 + e] = growth;
        }
        v[113 + 5] = t < 30 ? 1.0 : 2.5;
    }
};

std::string csv_of(const scenario &s, pass_hook *hook) {
    std::ostringstream out;
    model_run run(hosttest::library(), s);
    std::vector<int> blocks = default_csv_blocks();
    blocks.insert(blocks.end(), {282, 97, 113, 161, 339});
    csv_writer csv(out, expand_columns(s, blocks), 1, run.grid().steps);
    run.add_observer(csv);
    if (hook != nullptr) run.add_hook(*hook);
    run.execute();
    csv.finish();
    return out.str();
}

TEST(Series, TheRunWritesSeriesAtEveryEvaluationPointAsAHostWould) {
    for (const char *method : {"euler", "rk4"}) {
        const std::string run = std::string("[run]\nstop = 150\nmethod = \"") + method + "\"\n";
        const scenario with_series = scenario_with(
            run + "[inputs]\n282 = { time = [0, 40, 90], value = [0.45, 0.2, 0.35] }\n"
                  "97 = { time = [20, 80], value = [1.5, 0.9], interpolation = \"linear\" }\n"
                  "\"113[5]\" = { time = [0, 30], value = [1, 2.5] }\n");
        const scenario constant = scenario_with(run);
        writes_inputs host;
        const std::string expected = csv_of(constant, &host);
        EXPECT_EQ(csv_of(with_series, nullptr), expected) << method;
        // The series change the run: the comparison is not between two
        // default runs.
        EXPECT_NE(csv_of(constant, nullptr), expected) << method;
    }
}

// What the plot marks (where a step series changes its value) and the run
// it compares with (every series held at its value at a time).
TEST(Series, StepChangeTimesAndInputsHeldAtATime) {
    const scenario s = scenario_with(
        "[inputs]\n"
        "282 = { time = [0, 60, 120], value = [0.4, 0.2, 0.2] }\n"
        "97 = { time = [20, 80], value = [1.5, 0.9], interpolation = \"linear\" }\n"
        "\"113[5]\" = { time = [30], value = [2] }\n"
        "508 = { time = [0, 10], value = [0.25, 0.5] }\n");
    EXPECT_EQ(step_change_times(s, 0, 365), (std::vector<double>{10, 60}));
    EXPECT_EQ(step_change_times(s, 20, 365), (std::vector<double>{60}));
    EXPECT_EQ(step_change_times(s, 0, 59.75), (std::vector<double>{10}));
    const scenario held = held_at(s, 65);
    EXPECT_TRUE(held.series.empty());
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        EXPECT_EQ(held.inputs[static_cast<size_t>(282 + e)], 0.2);
        EXPECT_EQ(held.inputs[static_cast<size_t>(97 + e)], s.series.at(97).value_at(65));
        EXPECT_EQ(held.inputs[static_cast<size_t>(113 + e)], e == 5 ? 2.0 : s.inputs[static_cast<size_t>(113 + e)]);
    }
    EXPECT_EQ(held.inputs[508], 0.5);
    EXPECT_EQ(pulse_divisor(held), 0.5);
}

TEST(Layering, ALaterFileWinsAndAnErrorNamesItsFile) {
    const hosttest::temp_folder dir;
    hosttest::write_file(dir / "base.toml", "[run]\nstop = 120\n[inputs]\n97 = 2\n282 = 0.3\n");
    hosttest::write_file(dir / "policy.toml", "[inputs]\n282 = { time = [0, 60], value = [0.3, 0.1] }\n97 = 1.25\n");
    hosttest::write_file(dir / "broken.toml", "[inputs]\n97 = 1\n49 = 2\n");
    scenario s = default_scenario();
    overlay_files(s, {dir / "base.toml", dir / "policy.toml"});
    EXPECT_EQ(s.run.stop, 120.0);
    EXPECT_EQ(s.inputs[97], 1.25);
    EXPECT_EQ(s.series.at(282).value_at(61), 0.1);
    EXPECT_EQ(s.title, "base.toml + policy.toml");

    scenario t = default_scenario();
    try {
        overlay_files(t, {dir / "base.toml", dir / "broken.toml"});
        ADD_FAILURE() << "the broken file was accepted";
    } catch (const input_error &e) {
        EXPECT_EQ(std::string(e.what()), (dir / "broken.toml").string() + ":3:1: [inputs] slot 49 is a level block, not an input");
    }
    // Nothing of the good first file was kept either.
    EXPECT_EQ(t.run.stop, default_scenario().run.stop);
    EXPECT_EQ(t.inputs[97], default_scenario().inputs[97]);
}

}  // namespace
