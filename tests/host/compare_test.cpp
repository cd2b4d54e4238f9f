// simrun compare: a scenario against itself differs by exactly zero; against
// a changed input by what two separate runs of simrun give; plans that cannot
// be compared are refused before anything runs.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "studies/compare.hpp"
#include "support.hpp"

using namespace hosttest;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The rows of a comparison CSV: scenario, column and the six numbers.
struct compared_row {
    std::string scenario, column;
    std::vector<double> numbers;
};
std::vector<compared_row> parse_comparison(const std::string &text) {
    std::vector<compared_row> rows;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "scenario,column,max_abs_diff,time_of_max_abs_diff,max_rel_diff,final,peak,peak_time");
    while (std::getline(in, line)) {
        std::stringstream fs(line);
        compared_row r;
        std::getline(fs, r.scenario, ',');
        std::getline(fs, r.column, ',');
        for (std::string f; std::getline(fs, f, ',');) r.numbers.push_back(std::strtod(f.c_str(), nullptr));
        rows.push_back(std::move(r));
    }
    return rows;
}

TEST(Compare, AgainstItselfZerosAgainstAChangeTheDifferencesOfTwoRuns) {
    const temp_folder dir;
    write_file(dir / "base.toml", "title = \"Base\"\n[run]\nstop = 150\n");
    write_file(dir / "policy.toml", "title = \"Policy\"\n[run]\nstop = 150\n[inputs]\n\"282[2]\" = 0.47\n97 = 1.3\n");
    const auto r = simrun({"compare", "base.toml", "base.toml", "policy.toml", "--columns", "49,81", "--elements",
                           "2,6", "--threads", "3", "--output", "diff.csv", "--plot", "compare.png"},
                          dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "compare.png").substr(1, 3), "PNG");
    const std::vector<compared_row> rows = parse_comparison(read_file(dir / "diff.csv"));
    ASSERT_EQ(rows.size(), 12u);

    // The two runs, each alone, at every step.
    const auto base_run = simrun({"--scenario", "base.toml", "--columns", "49,81", "--output", "base.csv"}, dir.path);
    const auto policy_run = simrun({"--scenario", "policy.toml", "--columns", "49,81", "--output", "policy.csv"}, dir.path);
    ASSERT_EQ(base_run.status, 0) << base_run.err;
    ASSERT_EQ(policy_run.status, 0) << policy_run.err;
    const csv_table base = parse_csv(read_file(dir / "base.csv"));
    const csv_table policy = parse_csv(read_file(dir / "policy.csv"));
    const std::string names[] = {"V49[2]", "V49[6]", "V81[2]", "V81[6]"};
    for (size_t s = 0; s < 3; ++s)
        for (size_t k = 0; k < 4; ++k) {
            const compared_row &row = rows[s * 4 + k];
            SCOPED_TRACE(row.scenario + " " + row.column);
            EXPECT_EQ(row.scenario, s == 2 ? "policy.toml" : "base.toml");
            EXPECT_EQ(row.column, names[k]);
            const csv_table &own = s == 2 ? policy : base;
            const size_t c = base.column(names[k]);
            double most = 0, when = 0, rel = 0, peak = -INFINITY, peak_time = 0;
            for (size_t i = 0; i < base.rows.size(); ++i) {
                const double d = std::fabs(own.rows[i][c] - base.rows[i][c]);
                if (d > most) most = d, when = base.rows[i][0];
                if (d > 0) rel = std::max(rel, d / std::fabs(base.rows[i][c]));
                if (own.rows[i][c] > peak) peak = own.rows[i][c], peak_time = own.rows[i][0];
            }
            if (s < 2) {
                // A scenario against itself: zero, exactly.
                EXPECT_EQ(row.numbers[0], 0.0);
                EXPECT_EQ(row.numbers[2], 0.0);
            } else {
                EXPECT_GT(row.numbers[0], 0.0);
            }
            EXPECT_EQ(row.numbers[0], most);
            EXPECT_EQ(row.numbers[1], when);
            EXPECT_EQ(row.numbers[2], rel);
            EXPECT_EQ(row.numbers[3], own.rows.back()[c]);
            EXPECT_EQ(row.numbers[4], peak);
            EXPECT_EQ(row.numbers[5], peak_time);
        }
}

// In the host library: a NaN on both sides is no difference, on one side an
// infinite one; a baseline of zero makes any difference infinitely large.
TEST(Compare, NaNsAndZerosInTheBaseline) {
    using namespace simhost;
    // Level 33 holds 0 in every element until the pulse at time 10 (a pulse
    // time of NaN never fires; of 5, earlier).
    const scenario none = scenario_with("[run]\nstop = 20\n[inputs]\n476 = 1e9\n");
    const scenario early = scenario_with("[run]\nstop = 20\n[inputs]\n476 = 5\n");
    scenario nan_rate = none;
    set_input(nan_rate, parse_input_ref("282[1]"), NAN);
    const std::vector<column> columns = expand_columns(none, {33});
    const comparison c = compare_scenarios(library(), {none, early, nan_rate, nan_rate}, {"a", "b", "c", "d"}, columns, 2);
    ASSERT_EQ(c.differences.size(), 4u);
    EXPECT_GT(c.differences[1][0].max_abs_diff, 0.0);
    EXPECT_EQ(c.differences[1][0].max_rel_diff, INFINITY);
    EXPECT_GE(c.differences[1][0].time_of_max_abs_diff, 5.25);
    // Against the baseline, whose element 1 is a number: infinitely apart
    // where the NaN appears; against another run with the same NaN: zero.
    const comparison d = compare_scenarios(library(), {nan_rate, nan_rate, none}, {"c", "d", "a"}, columns, 1);
    bool any_nan = false;
    for (size_t k = 0; k < columns.size(); ++k) {
        EXPECT_EQ(d.differences[1][k].max_abs_diff, 0.0) << columns[k].name;
        any_nan = any_nan || std::isnan(d.differences[0][k].final);
    }
    EXPECT_TRUE(any_nan);
    EXPECT_EQ(d.differences[2][1].max_abs_diff, INFINITY);
    EXPECT_EQ(d.differences[2][0].max_abs_diff, 0.0);
}

// A front end's poll stops a long comparison: what it throws comes out of
// the call (not what the stopped runs throw) once the runs under way have
// ended at their next grid point and every thread has stopped; the next
// comparison is whole, the same as one that is never polled.
TEST(Compare, APollThatThrowsStopsTheRunsUnderWay) {
    using namespace simhost;
    struct stop_asked {};
    // Four runs of 8·10⁷ grid points each, on two threads: minutes of work.
    const scenario long_run = scenario_with("[run]\nstop = 2e7\n");
    const std::vector<column> one = {expand_columns(long_run, {33})[0]};
    const std::thread::id caller = std::this_thread::get_id();
    int polls = 0;
    bool on_caller = true;
    const auto stop_soon = [&] {
        on_caller = on_caller && std::this_thread::get_id() == caller;
        if (++polls == 3) throw stop_asked{};
    };
    for (const unsigned threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        polls = 0;
        EXPECT_THROW(compare_scenarios(library(), {long_run, long_run, long_run, long_run}, {"a", "b", "c", "d"}, one,
                                       threads, stop_soon),
                     stop_asked);
        EXPECT_EQ(polls, 3);
    }
    EXPECT_TRUE(on_caller);

    const scenario a = scenario_with("[run]\nstop = 400\n");
    const scenario b = scenario_with("[run]\nstop = 400\n[inputs]\n97 = 1.3\n");
    const std::vector<column> columns = expand_columns(a, {33, 49});
    const std::vector<std::string> names = {"a", "b", "a again"};
    std::ostringstream polled, plain;
    write_comparison(polled, compare_scenarios(library(), {a, b, a}, names, columns, 2, [] {}), names);
    write_comparison(plain, compare_scenarios(library(), {a, b, a}, names, columns, 2), names);
    EXPECT_EQ(polled.str(), plain.str());
    bool b_differs = false;
    for (const compared_row &row : parse_comparison(plain.str()))
        if (row.scenario == "b") b_differs = b_differs || row.numbers[0] > 0.0;
    EXPECT_TRUE(b_differs);
}

TEST(Compare, PlansThatCannotBeComparedAreRefused) {
    const temp_folder dir;
    write_file(dir / "a.toml", "[run]\nstop = 20\n");
    write_file(dir / "b.toml", "[run]\nstop = 30\n");
    write_file(dir / "bad.toml", "[inputs]\n49 = 1\n");
    write_file(dir / "earlier.csv", "kept\n");
    struct row {
        std::vector<std::string> args;
        std::string message;
    };
    const row rows[] = {
        {{"compare", "a.toml", "b.toml"}, "b.toml runs on another time grid (start 0, dt 0.25, 120 steps) than the "
                                          "baseline a.toml (start 0, dt 0.25, 80 steps)"},
        {{"compare", "a.toml", "bad.toml"}, "bad.toml:2:1: [inputs] slot 49 is a level block, not an input"},
        {{"compare", "a.toml", "missing.toml"}, "missing.toml"},
        {{"compare", "a.toml", "a.toml", "--elements", "0,8"}, "--elements 0,8: '8' is not an element (0 to 7)"},
        {{"compare", "a.toml", "a.toml", "--elements", "1,1"}, "element 1 is named twice"},
        {{"compare", "a.toml", "a.toml", "--columns", "150"}, "--columns: slot 150"},
        {{"compare", "a.toml", "a.toml", "--plot", "p.jpg"}, "must end in .svg, .png or .pdf"},
        {{"compare", "a.toml", "a.toml", "--output", "a.toml"}, "--output a.toml is the same file as a compared scenario"},
    };
    for (const row &r : rows) {
        std::vector<std::string> args = r.args;
        if (std::find(args.begin(), args.end(), "--output") == args.end())
            args.insert(args.end(), {"--output", "earlier.csv"});
        const auto result = simrun(args, dir.path);
        EXPECT_EQ(result.status, 2) << r.message;
        EXPECT_TRUE(has(result.err, r.message)) << result.err;
        EXPECT_EQ(read_file(dir / "earlier.csv"), "kept\n");
    }
}

}  // namespace
