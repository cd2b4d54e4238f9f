// Optimisation as a user runs it: an interior optimum against a fine grid of
// sweep cases over the same decision, the decided scenario run again by
// simrun giving the reported objective, the same result on any number of
// threads, robust objectives against the statistic of a sweep of the same
// draws, and each bad option refused before anything runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "studies/optimize.hpp"
#include "support.hpp"

using namespace hosttest;

namespace {

// Takes its first list by value, so the shared lists passed to it (interior, decide, peak) stay as
// they are, and calls can be nested to append several groups of options in order.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The fields of a line of the optimisation report (names may be quoted).
std::vector<std::string> report_fields(const std::string &line) {
    // Starts with one empty field, so out.back() is valid from the first character, and an empty
    // line still gives one field for report_rows to look at.
    std::vector<std::string> out(1);
    bool quoted = false;
    for (const char c : line) {
        // A quote only switches the state and is dropped, so a comma between quotes stays in its
        // field: "a,b",c gives the two fields a,b and c.
        if (c == '"') quoted = !quoted;
        else if (c == ',' && !quoted) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// The report's rows of one item (decision, minimize or maximize, constraint).
std::vector<std::vector<std::string>> report_rows(const std::string &text, const std::string &item) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f = report_fields(line);
        // Comparing the whole first field skips a heading line and rows of other items. The row is
        // moved out only after the comparison has read it.
        if (f[0] == item) rows.push_back(std::move(f));
    }
    return rows;
}

// std::stod throws when the text does not start with a number, which fails the test that asked for
// it. Several callers compare the result exactly, so the report must print enough digits to give
// back the same double.
double number(const std::string &text) { return std::stod(text); }

// The total of block `block` at each row of a run's CSV, its elements added
// in order from element 0.
std::vector<double> totals(const csv_table &t, int block) {
    std::vector<double> out;
    for (const std::vector<double> &row : t.rows) {
        double sum = 0.0;
        // The order of the additions matters: floating-point sums depend on it, and the rerun of
        // the decided scenario is compared with the reported objective bit for bit.
        for (int e = 0; e < 8; ++e) sum += row[t.column("V" + std::to_string(block) + "[" + std::to_string(e) + "]")];
        out.push_back(sum);
    }
    return out;
}

// final:25[*] − 10 × peak:49[*] has its highest value inside 0.2 to 0.6 of
// block 282 (near 0.357): more of level 25 at the end against a higher
// peak of level 49.
const std::vector<std::string> interior = {"optimize", "--decide", "282=0.2:0.6", "--maximize",
                                           "final:25[*] - 10*peak:49[*]"};

TEST(Optimize, AnInteriorOptimumLiesWithinTheToleranceOfAFineSweepGrid) {
    const temp_folder dir;
    // The two runs differ only in their thread count and in the names of their files, which lets
    // both write to one folder and be compared byte for byte afterwards.
    const auto one = simrun(with(interior, {"--threads", "1", "--report", "one.csv", "--output", "one.toml"}), dir.path);
    const auto many = simrun(with(interior, {"--threads", "5", "--report", "many.csv", "--output", "many.toml"}), dir.path);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(one.out, many.out);
    EXPECT_EQ(read_file(dir / "one.csv"), read_file(dir / "many.csv"));
    EXPECT_EQ(read_file(dir / "one.toml"), read_file(dir / "many.toml"));

    const std::string report = read_file(dir / "one.csv");
    const auto decision = report_rows(report, "decision");
    const auto objective = report_rows(report, "maximize");
    ASSERT_EQ(decision.size(), 1u);
    ASSERT_EQ(objective.size(), 1u);
    // Fields are read by position: 1 is the decision's name, 2 its value and 5 where it lies
    // relative to its bounds. A change in the report's column order has to be followed here and in
    // the robust test below.
    EXPECT_EQ(decision[0][1], "282");
    EXPECT_EQ(decision[0][5], "inside");
    const double x = number(decision[0][2]), best = number(objective[0][2]);

    // The grid: 0.3 to 0.42 in steps of 0.0005.
    const double step = 0.0005;
    // 241 cases include both ends, so they are (0.42 - 0.3) / 240 = 0.0005 apart, the step that
    // the last check on x allows.
    const auto grid = simrun({"sweep", "--vary", "282=0.3:0.42:241", "--measure", "final:25[*]", "--measure",
                              "peak:49[*]", "--output", "grid.csv"},
                             dir.path);
    ASSERT_EQ(grid.status, 0) << grid.err;
    const csv_table g = parse_csv(read_file(dir / "grid.csv"));
    size_t top = 0;
    std::vector<double> values;
    for (const std::vector<double> &row : g.rows) {
        // Pushed before the comparison so that values[top] exists for the first row too. That row
        // is compared with itself and leaves top at 0; on a tie the earlier row stays.
        values.push_back(1.0 * row[g.column("V25[*].final")] + -10.0 * row[g.column("V49[*].peak")]);
        if (values.back() > values[top]) top = values.size() - 1;
    }
    // A best case at either end of the grid could mean that the objective still rises beyond it,
    // and then the grid would say nothing about an interior optimum. An empty grid also stops
    // here, before the size minus one below can wrap round.
    ASSERT_GT(top, 0u);
    ASSERT_LT(top, g.rows.size() - 1);  // inside the grid, so inside the bounds
    // One-sided, because the optimiser is not tied to grid points and may do better than the best
    // of them; it may fall short only by a relative 1e-8.
    EXPECT_GE(best, values[top] - 1e-8 * std::fabs(values[top]));
    // With a single peak, the true optimum lies less than one step from the best grid point, on
    // one side or the other.
    EXPECT_LE(std::fabs(x - g.rows[top][g.column("282")]), step);

    // The decided scenario, run by simrun: the same objective, bit for bit.
    const auto rerun = simrun({"--scenario", "one.toml", "--columns", "25,49"}, dir.path);
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    const csv_table run = parse_csv(rerun.out);
    const std::vector<double> level_25 = totals(run, 25), level_49 = totals(run, 49);
    // The final value is the last row's total and the peak is the highest total over the rows, not
    // the sum of each element's own peak. Exact equality also needs the decided value to survive
    // being written to one.toml and read back.
    EXPECT_EQ(1.0 * level_25.back() + -10.0 * *std::max_element(level_49.begin(), level_49.end()), best);
}

// The statistic of `values` as the report describes it.
double statistic(const std::string &over, std::vector<double> values) {
    // Expects at least one value, and larger must mean worse: after the ascending sort the bad
    // tail is at the end. Callers negate their values where smaller is worse.
    const size_t n = values.size();
    std::sort(values.begin(), values.end());
    if (over == "mean") {
        // Added after the sort, from lowest to highest. The result is compared exactly, so another
        // order could differ in the last bits.
        double sum = 0.0;
        for (const double v : values) sum += v;
        return sum / static_cast<double>(n);
    }
    if (over == "p90") {
        // Interpolates between the two values around the rank. With 11 values the rank is 10 * 0.9
        // = 9, so the result is values[9], the second largest. Reading values[low + 1] needs at
        // least two values.
        const double rank = static_cast<double>(n - 1) * 0.9;
        const size_t low = static_cast<size_t>(rank);
        return values[low] + (values[low + 1] - values[low]) * (rank - static_cast<double>(low));
    }
    if (over == "cvar90") {
        // A tenth of the values, rounded up: 11 values give (11 + 9) / 10 = 2, so the result is
        // the mean of the two largest, and 10 values give 1.
        const size_t tail = (n + 9) / 10;
        double sum = 0.0;
        for (size_t i = n - tail; i < n; ++i) sum += values[i];
        return sum / static_cast<double>(tail);
    }
    return values.back();  // worst
}

TEST(Optimize, TheRobustObjectiveIsTheStatisticOfASweepOfTheSameDraws) {
    struct robust_case {
        std::string over;
        std::string sense;       // --minimize or --maximize
        std::string constraint;  // on final:25[*], or empty
    };
    // Between them the cases reach each branch of statistic, both senses, and a constraint in each
    // direction.
    const robust_case cases[] = {
        {"mean", "--minimize", ""},
        {"p90", "--minimize", "final:25[*] >= 2e4"},
        {"cvar90", "--maximize", "final:25[*] <= 2e5"},
        {"worst", "--minimize", ""},
    };
    for (const robust_case &c : cases) {
        SCOPED_TRACE(c.over + " " + c.sense);
        // A new folder for each case, since the cases reuse the same file names and a report left
        // from the one before could otherwise be read.
        const temp_folder dir;
        // The stop at 150 shortens the runs and still lies after the latest policy time that may
        // be decided, 100.
        write_file(dir / "short.toml", "[run]\nstop = 150\n");
        // Two decisions, the time of the step and the value stepped to. Each decision tried costs
        // one run per draw, so 1100 runs at 11 samples allow 100 decisions.
        std::vector<std::string> args{"optimize", "--scenario", "short.toml", "--decide", "282@T=40:100",
                                      "--decide-value", "282=0.1:0.6", c.sense, "peak:49[*]", "--sample",
                                      "97=uniform(1,2)", "--sample", "242=uniform(0.5,1)", "--samples", "11",
                                      "--over", c.over, "--max-runs", "1100", "--threads", "3", "--draws",
                                      "draws.csv", "--report", "report.csv", "--output", "best.toml"};
        if (!c.constraint.empty()) args = with(args, {"--subject-to", c.constraint});
        const auto r = simrun(args, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        // Runs the decided scenario on the draws that optimize wrote, so both sides see the same
        // values of 97 and 242 and the statistics can be compared exactly rather than within a
        // sampling error.
        const auto sweep = simrun({"sweep", "--scenario", "best.toml", "--cases", "draws.csv", "--measure",
                                   "peak:49[*]", "--measure", "final:25[*]", "--output", "sweep.csv"},
                                  dir.path);
        ASSERT_EQ(sweep.status, 0) << sweep.err;
        const csv_table t = parse_csv(read_file(dir / "sweep.csv"));
        ASSERT_EQ(t.rows.size(), 11u);

        // Of the side that is bad: the values to minimise or the negated
        // values to maximise; a constraint's values for <=, negated for >=.
        auto robust = [&](const std::string &column, double sign) {
            // The sign turns the bad side upwards for statistic and is undone on return. For the
            // worst of 5 and 9 when maximising, the negated values sort to -9, -5; the last is -5,
            // and the result is 5, the smaller one.
            std::vector<double> bad;
            for (const std::vector<double> &row : t.rows) bad.push_back(sign * row[t.column(column)]);
            return sign * statistic(c.over, bad);
        };
        const std::string report = read_file(dir / "report.csv");
        // Dropping the two dashes turns the option into the item name of its report row, so
        // --minimize looks for minimize.
        const auto objective = report_rows(report, c.sense.substr(2));
        ASSERT_EQ(objective.size(), 1u);
        EXPECT_EQ(number(objective[0][2]), robust("V49[*].peak", c.sense == "--maximize" ? -1.0 : 1.0));
        const auto constraints = report_rows(report, "constraint");
        ASSERT_EQ(constraints.size(), c.constraint.empty() ? 0u : 1u);
        if (!c.constraint.empty()) {
            // For >= the low values are the bad ones, so they are negated like an objective to
            // maximise; for <= they are used as they are.
            const bool at_least = c.constraint.find(">=") != std::string::npos;
            const double value = number(constraints[0][2]);
            EXPECT_EQ(value, robust("V25[*].final", at_least ? -1.0 : 1.0));
            // Field 6 is read as the margin by which the constraint holds. It may fall below zero
            // by 2e-4, which is 1e-9 of the larger of the two bounds used in the cases.
            EXPECT_GE(number(constraints[0][6]), -1e-9 * 2e5) << "the decision meets its constraint";
        }
    }
}

// Each kind of decision, set in the scenario: a constant of a block or of
// one element, a policy from a fixed time and one whose time is decided
// (a step from the scenario's own values; the other elements untouched).
TEST(Optimize, EachKindOfDecisionSetsItsInputsAndNothingElse) {
    using namespace simhost;
    // Gives element 1 of block 113, slot 114, a series of its own while its neighbours stay
    // constant, so the cases can tell a step added to a series from one added to a constant.
    const scenario base = scenario_with("[inputs]\n\"113[1]\" = { time = [0, 30], value = [1, 2] }\n");
    struct decision_case {
        std::vector<std::string> decide, decide_value;
        // One value per variable, in the order that parse_decisions returns them; for a decided
        // policy the time comes before the value.
        std::vector<double> values;
        std::vector<std::string> names;
        // slot, then its constant, or its series as time, value pairs
        std::vector<std::pair<int, std::vector<double>>> expected;
    };
    // A block has 8 consecutive slots, so 97 covers 97 to 104 and 282[3] is slot 285. A policy
    // keeps the scenario's points before its time and replaces what follows: slot 114 has points
    // at 0 and 30, so a step at 50 is added after both, while a step at 25 removes the point at
    // 30. A constant input gains a first point at 0 holding its old value, as 0.4 does in slot
    // 285.
    const decision_case cases[] = {
        {{"97=1:2"}, {}, {1.25}, {"97"}, {{97, {1.25}}, {104, {1.25}}}},
        {{"282[3]=0.1:0.9:0.5"}, {}, {0.75}, {"282[3]"}, {{285, {0.75}}, {284, {0.35}}}},
        {{"282[3]@60=0.1:0.9"}, {}, {0.2}, {"282[3]@60"}, {{285, {0, 0.4, 60, 0.2}}, {284, {0.35}}}},
        {{"113@T=40:100"}, {"113=0.5:3"}, {50, 2.5}, {"113@T", "113 from T"},
         {{113, {0, 1, 50, 2.5}}, {114, {0, 1, 30, 2, 50, 2.5}}, {120, {0, 1, 50, 2.5}}}},
        {{"113[1]@T=20:100"}, {"113[1]=0.5:3"}, {25, 0.5}, {"113[1]@T", "113[1] from T"},
         {{114, {0, 1, 25, 0.5}}, {113, {1}}}},
    };
    for (const decision_case &c : cases) {
        SCOPED_TRACE(c.decide[0]);
        const std::vector<decision_variable> variables = parse_decisions(c.decide, c.decide_value, base);
        // Must stop the case on a mismatch, because the loop below indexes the expected names by
        // variable.
        ASSERT_EQ(variables.size(), c.names.size());
        for (size_t j = 0; j < variables.size(); ++j) EXPECT_EQ(decision_name(variables[j]), c.names[j]);
        const scenario decided = decided_scenario(base, variables, c.values);
        for (const auto &[slot, want] : c.expected) {
            SCOPED_TRACE(slot);
            const auto series = decided.series.find(slot);
            // A single expected number means a constant: the slot must have no series, and its
            // value is in inputs. This also covers neighbours that should be untouched, such as
            // slot 284.
            if (want.size() == 1) {
                EXPECT_EQ(series, decided.series.end());
                EXPECT_EQ(decided.inputs[static_cast<size_t>(slot)], want[0]);
                continue;
            }
            // Has to come before the iterator is dereferenced; a missing series ends the test
            // here.
            ASSERT_NE(series, decided.series.end());
            EXPECT_EQ(series->second.mode, interpolation::step);
            std::vector<double> pairs;
            for (size_t i = 0; i < series->second.time.size(); ++i)
                pairs.insert(pairs.end(), {series->second.time[i], series->second.value[i]});
            EXPECT_EQ(pairs, want);
        }
        // Every other input as it was.
        for (int slot = 0; slot < 533; ++slot) {
            bool named = false;
            for (const auto &[s, want] : c.expected) named = named || s == slot;
            // The first variable is enough, because the time and the value of a policy refer to
            // the same input. A negative element stands for the whole block.
            const input_ref ref = variables[0].ref;
            const bool decided_slot = slot >= ref.slot && slot < ref.slot + 8 && (ref.element < 0 || slot == ref.slot + ref.element);
            // Skips decided slots that the case does not list, such as 98 to 103 for block 97,
            // which differ from the base on purpose.
            if (named || decided_slot) continue;
            EXPECT_EQ(decided.inputs[static_cast<size_t>(slot)], base.inputs[static_cast<size_t>(slot)]) << slot;
            EXPECT_EQ(decided.series.count(slot), base.series.count(slot)) << slot;
        }
    }
}

TEST(Optimize, BadOptionsAreRefusedBeforeAnythingRuns) {
    // Valid pieces that the rows combine, so that a row built from them has one thing wrong and
    // its message can be tied to that.
    const std::vector<std::string> peak{"--minimize", "peak:49[*]"};
    const std::vector<std::string> decide{"optimize", "--decide", "282=0.2:0.6"};
    const std::vector<std::string> sample{"--sample", "97=uniform(1,2)", "--samples", "10"};
    // Each row pairs a command line with words from the message it should end in. The --max-runs
    // row follows from the shared sample options: 100 runs at 10 samples each leave 10 decisions.
    const std::vector<refusal> rows = {
        {with({"optimize"}, peak), "--decide is required"},
        {with({"optimize", "--decide", "282=0.6:0.2"}, peak), "--decide 282=0.6:0.2: LOW must be below HIGH"},
        {with({"optimize", "--decide", "282=0.2:0.6:0.9"}, peak), "the starting value 0.9 lies outside the bounds"},
        {with({"optimize", "--decide", "49=0:1"}, peak), "--decide 49=0:1: "},
        {with({"optimize", "--decide", "282=0.2"}, peak), "--decide 282=0.2: write the bounds as LOW:HIGH"},
        {with(with(decide, {"--decide", "282[3]=0.1:0.9"}), peak), "--decide 282[3]=0.1:0.9: input 282[3] is decided "
                                                                    "twice (also by --decide 282=0.2:0.6)"},
        {with({"optimize", "--decide", "282@400=0.1:0.6"}, peak), "the policy time 400 must lie after the start"},
        {with({"optimize", "--decide", "282@T=120:40", "--decide-value", "282=0.1:0.6"}, peak),
         "--decide 282@T=120:40: LOW must be below HIGH"},
        {with({"optimize", "--decide", "282@T=0:120", "--decide-value", "282=0.1:0.6"}, peak),
         "--decide 282@T=0:120: the policy time 0 must lie after the start"},
        {with({"optimize", "--decide", "282@T=40:120"}, peak), "needs the value it steps to: --decide-value 282=LOW:HIGH"},
        {with(with(decide, {"--decide-value", "97=1:2"}), peak), "--decide-value 97=1:2: no --decide 97@T=LOW:HIGH"},
        {decide, "optimize needs an objective: --minimize SUM or --maximize SUM"},
        {with(with(decide, peak), {"--maximize", "final:25[*]"}), "one objective: --minimize or --maximize, not both"},
        {with(decide, {"--minimize", "peak:49"}), "peak:49 has a value per element; name one element"},
        {with(decide, {"--minimize", "peak:49[*] +"}), "term 2: a term is missing"},
        {with(decide, {"--minimize", "x*peak:49[*]"}), "term 1: the weight"},
        {with(decide, {"--minimize", "highest:49[*]"}), "highest"},
        {with(decide, {"--minimize", "peak:49[9]"}), "E from 0 to 7, or the total of the elements as BLOCK[*]"},
        {with(decide, {"--minimize", "at=500:49[*]"}), "500"},
        {with(with(decide, peak), {"--subject-to", "final:25[*] > 5"}), "write a constraint as SUM >= BOUND"},
        {with(with(decide, peak), {"--subject-to", "final:25[*] >= 5 <= 6"}), "one comparison only"},
        {with(with(decide, peak), {"--subject-to", "final:25[*] >= inf"}), "the bound must be a finite number"},
        {with(with(decide, peak), {"--sample", "282[2]=uniform(0.3,0.4)", "--samples", "10"}),
         "input 282[2] is decided (--decide 282=0.2:0.6); an uncertain input cannot be a decision too"},
        {with(with(decide, peak), {"--over", "p90"}), "--samples and --over go with --sample"},
        {with(with(decide, peak), {"--sample", "97=uniform(1,2)"}), "--sample needs --samples N"},
        {with(with(with(decide, peak), sample), {"--over", "p95"}), "--over p95: unknown statistic"},
        {with(with(with(decide, peak), sample), {"--max-runs", "100"}), "--max-runs 100 leaves 10 decisions"},
        {with(with(decide, peak), {"--tolerance", "2"}), "--tolerance must lie between 0 and 1"},
        {with(with(decide, peak), {"--draws", "draws.csv"}), "--draws goes with --sample"},
        // No decision within the bounds reaches so much of level 25: the
        // search ends without a decision, and nothing is written.
        {with(with(decide, peak), {"--stop", "60", "--max-runs", "200", "--subject-to", "final:25[*] >= 1e12"}),
         "no decision tried meets every constraint (closest: 'final:25[*] >= 1e12' not met); nothing was written"},
    };
    const temp_folder dir;
    expect_refused(rows, dir.path);
}

}  // namespace
