// The parts of a sweep that front ends put together: chunks of cases run on
// a thread pool (chunk_runner) and the table that takes their rows in any
// order and writes them in case order (sweep_table). However the cases are
// cut and whichever chunk finishes first, the table is run_sweep's, byte
// for byte; a failing case stops the runner and reaches its owner, and the
// cases whose levels turn NaN or infinite are told as a run's watch tells
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <sstream>

#include "files/outputs.hpp"
#include "run/run.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"
#include "support.hpp"
#include "studies/sweep.hpp"

using namespace simhost;
using hosttest::scenario_with;

namespace {

struct small_sweep {
    scenario base = scenario_with("[run]\nstop = 30\n");
    sweep_plan plan = plan_from_ranges({"282=0.2:0.7:6", "97=1,1.5,2,2.5"});  // 24 cases
    std::vector<column> columns = expand_columns(base, {49, 33});

    std::string whole(unsigned threads) const {
        sweep_settings settings;
        settings.columns = columns;
        settings.threads = threads;
        std::ostringstream out;
        run_sweep(hosttest::library(), base, plan, settings, out);
        return out.str();
    }
};

// Runs `chunks` (first, count) through a runner and gives the table.
// With `as_rows`, the rows are made from the runner's results alone (as a
// process that holds no plan makes them) and handed to the table as text.
std::string through_chunks(const small_sweep &sw, unsigned threads, const std::vector<std::pair<size_t, size_t>> &chunks,
                           bool results_reversed, bool as_rows) {
    const case_summaries measure(sw.columns);
    chunk_runner runner(hosttest::library(), sw.base, sw.plan.parameters, measure, threads);
    EXPECT_EQ(runner.threads(), threads);
    size_t cases = 0;
    for (const auto &[first, count] : chunks) {
        runner.submit(chunk_of(sw.plan, first, count));
        cases += count;
    }
    EXPECT_EQ(runner.unfinished_cases(), cases);
    std::vector<chunk_results> finished;
    for (size_t got = 0; got < cases;) {
        if (std::optional<chunk_results> r = runner.next_finished(std::chrono::milliseconds(50))) {
            got += r->count;
            finished.push_back(std::move(*r));
        }
    }
    EXPECT_EQ(runner.unfinished_cases(), 0u);
    EXPECT_EQ(runner.waiting_cases(), 0u);
    if (results_reversed) std::reverse(finished.begin(), finished.end());
    std::ostringstream out;
    sweep_table table(out, sw.plan, sw.columns);
    for (chunk_results &r : finished) {
        if (!as_rows) {
            table.add(std::move(r));
            continue;
        }
        std::string rows;
        append_table_rows(rows, r, sw.plan.parameters.size());
        table.add_rows(r.first, r.count, std::move(rows));
    }
    EXPECT_EQ(table.written(), sw.plan.cases.size());
    EXPECT_EQ(table.held(), 0u);
    return out.str();
}

// A measure that fails in the run of one case.
class failing_at : public case_measure {
public:
    failing_at(const std::vector<column> &columns, double value) : inner_(columns), value_(value) {}
    size_t width() const override { return inner_.width(); }
    std::unique_ptr<step_observer> observe(const scenario &s, const model_run &run, double *out) const override {
        if (s.inputs[97] == value_) throw host_error("the case with 97 = " + std::to_string(value_) + " failed");
        return inner_.observe(s, run, out);
    }

private:
    case_summaries inner_;
    double value_;
};

}  // namespace

TEST(Sweep, ChunksInAnyCutAndOrderGiveRunSweepsTable) {
    const small_sweep sw;
    const std::string expected = sw.whole(1);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 25);
    EXPECT_EQ(sw.whole(5), expected);
    struct row {
        unsigned threads;
        std::vector<std::pair<size_t, size_t>> chunks;
        bool reversed;
        bool as_rows;
    };
    const row rows[] = {
        {1, {{0, 24}}, false, false},
        {4, {{0, 1}, {1, 1}, {2, 22}}, false, true},
        {3, {{0, 5}, {5, 5}, {10, 5}, {15, 5}, {20, 4}}, true, false},
        {3, {{0, 5}, {5, 5}, {10, 5}, {15, 5}, {20, 4}}, true, true},
        {8, {{20, 4}, {0, 7}, {12, 8}, {7, 5}}, false, false},   // submitted out of case order
        {2, {{23, 1}, {22, 1}, {0, 22}}, true, true},
    };
    for (const row &r : rows)
        EXPECT_EQ(through_chunks(sw, r.threads, r.chunks, r.reversed, r.as_rows), expected)
            << r.threads << " threads, " << r.chunks.size() << " chunks" << (r.as_rows ? ", as rows" : "");
}

TEST(Sweep, ChunkOfCutsAtThePlansEnd) {
    const small_sweep sw;
    const case_chunk c = chunk_of(sw.plan, 22, 10);
    EXPECT_EQ(c.first, 22u);
    ASSERT_EQ(c.count, 2u);
    ASSERT_EQ(c.values.size(), 4u);
    EXPECT_EQ(c.values[0], sw.plan.cases[22][0]);
    EXPECT_EQ(c.values[3], sw.plan.cases[23][1]);
    EXPECT_EQ(chunk_of(sw.plan, 30, 5).count, 0u);
}

TEST(Sweep, TheTableHoldsOnlyRowsThatWaitAndRefusesRowsThatDoNotFit) {
    const small_sweep sw;
    const size_t width = 3 * sw.columns.size();
    auto results = [&](size_t first, size_t count, size_t values) {
        chunk_results r{first, count, std::vector<double>(values, 1.5)};
        return r;
    };
    std::ostringstream out;
    sweep_table table(out, sw.plan, sw.columns);
    const std::string header = out.str();
    table.add(results(4, 4, 4 * width));
    EXPECT_EQ(table.written(), 0u);
    EXPECT_EQ(table.held(), 4u);
    EXPECT_EQ(out.str(), header);  // nothing before case 0
    table.add(results(0, 4, 4 * width));
    EXPECT_EQ(table.written(), 8u);
    EXPECT_EQ(table.held(), 0u);
    const std::string before = out.str();
    EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 9);
    const chunk_results bad[] = {
        results(6, 2, 2 * width),    // already written
        results(20, 6, 6 * width),   // past the plan's end
        results(8, 2, 2 * width - 1),// a value short
    };
    for (const chunk_results &b : bad) EXPECT_THROW(table.add(b), host_error) << b.first << "+" << b.count;
    table.add(results(10, 2, 2 * width));
    EXPECT_THROW(table.add(results(10, 2, 2 * width)), host_error);  // held twice
    EXPECT_THROW(table.add_rows(10, 2, "10,1\n11,1\n"), host_error);
    EXPECT_THROW(table.add_rows(23, 2, "23,1\n24,1\n"), host_error);  // past the plan's end
    EXPECT_EQ(table.held(), 2u);
    EXPECT_EQ(out.str(), before);
}

TEST(Sweep, AFailingCaseStopsTheRunnerAndReachesItsOwner) {
    const small_sweep sw;
    for (const unsigned threads : {1u, 4u}) {
        const failing_at measure(sw.columns, 2.0);
        chunk_runner runner(hosttest::library(), sw.base, sw.plan.parameters, measure, threads);
        for (size_t first = 0; first < sw.plan.cases.size(); first += 3) runner.submit(chunk_of(sw.plan, first, 3));
        std::string message;
        try {
            // Case 2 (97 = 2) fails. The chunk that holds it never
            // finishes, and chunks come out in the order submitted.
            for (int polls = 0; polls < 2000; ++polls)
                if (std::optional<chunk_results> r = runner.next_finished(std::chrono::milliseconds(10)))
                    ADD_FAILURE() << "cases from " << r->first << " came out";
        } catch (const host_error &e) {
            message = e.what();
        }
        EXPECT_NE(message.find("the case with 97 = 2"), std::string::npos) << threads << " threads: " << message;
        // And stays failed.
        EXPECT_THROW(runner.next_finished(std::chrono::milliseconds(0)), host_error);
    }
}

TEST(Sweep, AChunkWhoseValuesDoNotMatchItsParametersIsRefused) {
    const small_sweep sw;
    const case_summaries measure(sw.columns);
    chunk_runner runner(hosttest::library(), sw.base, sw.plan.parameters, measure, 2);
    case_chunk c = chunk_of(sw.plan, 0, 3);
    c.values.pop_back();
    EXPECT_THROW(runner.submit(c), host_error);
    EXPECT_EQ(runner.waiting_cases(), 0u);
}

// A case's levels are not watched at every step; a case that ends with a
// level NaN or infinite runs again with the watch. The sweep tells the same
// as the watch of each case's own run: the count, the first case, and
// where its first level turned (the grid point, the slot, the value).
TEST(Sweep, CasesWhoseLevelsTurnNaNOrInfiniteAreToldAsTheirRunsWatchTellsThem) {
    // Finite; infinite, then NaN (or infinite at the last grid point of the
    // shorter run); NaN in the first step; NaN later on.
    const sweep_plan plan = plan_from_csv_text("282,508\n0.3,0.25\n0.3,0\n1e308,0.25\n1e300,0.25\n0.4,0.25\n", "cases");
    for (const char *stop : {"10.25", "30"}) {
        SCOPED_TRACE(std::string("stop ") + stop);
        const scenario base = scenario_with(std::string("[run]\nstop = ") + stop + "\n");
        const std::vector<column> columns = expand_columns(base, default_csv_blocks());
        std::vector<std::string> told;  // each case's watch
        for (const std::vector<double> &values : plan.cases) {
            scenario s = base;
            for (size_t k = 0; k < values.size(); ++k) set_input(s, plan.parameters[k], values[k]);
            model_run run(hosttest::library(), s);
            nonfinite_watch watch;
            run.add_observer(watch);
            run.execute();
            told.push_back(watch.describe());
        }
        ASSERT_EQ(told[0], "");
        ASSERT_NE(told[1], "");
        // Each case alone, then all of them (the first case told is the lowest).
        for (size_t first = 0; first <= plan.cases.size(); ++first) {
            sweep_plan part = plan;
            if (first < plan.cases.size()) part.cases = {plan.cases[first]};
            for (const unsigned threads : {1u, 3u}) {
                nonfinite_cases found;
                sweep_settings settings;
                settings.columns = columns;
                settings.threads = threads;
                settings.nonfinite = &found;
                std::ostringstream out;
                run_sweep(hosttest::library(), base, part, settings, out);
                if (first < plan.cases.size()) {
                    EXPECT_EQ(found.count, told[first].empty() ? 0u : 1u) << "case " << first;
                    EXPECT_EQ(found.where, told[first]) << "case " << first;
                    continue;
                }
                EXPECT_EQ(found.count, static_cast<size_t>(std::count_if(told.begin(), told.end(),
                                                                          [](const std::string &t) { return !t.empty(); })));
                EXPECT_EQ(found.first_case, 1u);
                EXPECT_EQ(found.where, told[1]);
            }
        }
    }
}

// A row's text is each value's shortest text after the case's number and
// its parameter values, however the values repeat: values of the same bits
// three apart (the same measure of neighbouring elements, whose text is
// copied), and values three apart that are equal but not the same bits or
// the same bits at other distances.
TEST(Sweep, ARowsTextIsEachValuesShortestTextHoweverTheValuesRepeat) {
    const double nan_a = std::bit_cast<double>(uint64_t{0x7ff8000000000123u});
    const double nan_b = std::bit_cast<double>(uint64_t{0xfff8000000000123u});
    const double tiny = std::numeric_limits<double>::denorm_min(), low = -std::numeric_limits<double>::min();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<double>> rows = {
        {},
        {1.5},
        {365, 365, 365, 365, 365, 365},
        {0.0, 1, 2, -0.0, 1, 2, 0.0, 1, 2, 0.0},
        {nan_a, 7, 7, nan_b, 7, 7, nan_a, 7, 7, nan_a},
        {tiny, low, 0.1, tiny, low, 0.1, -tiny, low, 0.30000000000000004, -tiny, inf, -inf, -tiny, inf, inf},
        {506.9701178621932, 506.9701178621932, 365, 506.9701178621932, 506.9701178621932, 365, 506.97011786219326},
    };
    const double parameters[] = {0.2, -0.0};
    for (const std::vector<double> &values : rows) {
        std::string expected = "17,0.2,-0";
        for (const double v : values) expected += "," + number_text(v);
        expected += "\n";
        std::string text = "before\n";
        append_table_row(text, 17, parameters, 2, values.data(), values.size());
        EXPECT_EQ(text, "before\n" + expected);
    }
}
