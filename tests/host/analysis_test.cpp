// Sweeps for analysis: every case's trajectory as a long CSV, measures over
// the run, Monte Carlo plans drawn from distributions and percentile bands
// over the cases. Each result is set against single runs of simrun with the
// same inputs, bit for bit where the arithmetic is the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "studies/analysis.hpp"
#include "studies/sampling.hpp"
#include "support.hpp"

using namespace hosttest;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Splits at newlines. A newline at the end adds no empty line, so the size of the result is the
// header plus the data rows, which the row counts below rely on. Empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The text of field `k` of a CSV line.
std::string field(const std::string &line, size_t k) {
    std::stringstream fs(line);
    std::string f;
    // Each read overwrites f, so after k + 1 reads it holds field k, counted from 0: k = 1 on
    // "0,0.3,1.2" gives "0.3". Quotes get no special treatment, so this suits only plain fields
    // without commas inside them.
    for (size_t i = 0; i <= k; ++i) std::getline(fs, f, ',');
    return f;
}

// Runs one sweep on one thread and again on three, and compares the two trajectory files as text.
// Then it runs the cases singly, with the inputs read back from the sweep's table, and walks
// through the long CSV next to their output.
TEST(Trajectories, EachCaseIsTheCsvOfItsOwnRunAndThreadsChangeNothing) {
    const temp_folder dir;
    write_file(dir / "short.toml", "[run]\nstop = 60\n");
    // Two years at every step: each case's values and text are hundreds of
    // KiB, and more cases than the sweep keeps under way, so that later
    // cases run in the buffers of earlier ones.
    write_file(dir / "long.toml", "[run]\nstop = 730\n");
    // `cases` must be the product of the two ranges' sizes: two values by two give 4, and
    // 0.3:0.45:5 by 1.2:1.8:4 gives 5 × 4 = 20. Change it together with the ranges.
    struct plan {
        const char *scenario, *every, *first_range, *second_range;
        size_t cases;
    };
    for (const plan &p : {plan{"short.toml", "3", "282[2]=0.3,0.45", "97=1.2,1.8", 4},
                          plan{"long.toml", "1", "282[2]=0.3:0.45:5", "97=1.2:1.8:4", 20}}) {
        SCOPED_TRACE(p.scenario);
        // The table's name is derived from the trajectory file's, so the second sweep does not
        // overwrite what the first one wrote.
        auto sweep = [&](const char *threads, const char *file) {
            return simrun({"sweep", "--scenario", p.scenario, "--vary", p.first_range, "--vary", p.second_range,
                           "--columns", "49,33", "--every", p.every, "--threads", threads, "--trajectories", file,
                           "--output", std::string(file) + ".table"},
                          dir.path);
        };
        const auto one = sweep("1", "one.csv"), many = sweep("3", "many.csv");
        ASSERT_EQ(one.status, 0) << one.err;
        ASSERT_EQ(many.status, 0) << many.err;
        const std::string text = read_file(dir / "one.csv");
        // Compared inside EXPECT_TRUE, so a mismatch does not print both long texts.
        EXPECT_TRUE(text == read_file(dir / "many.csv"));
        const std::vector<std::string> table = lines_of(read_file(dir / "one.csv.table"));
        ASSERT_EQ(table.size(), p.cases + 1);
        const std::vector<std::string> lines = lines_of(text);
        // Index of the next unread line of the long CSV, starting past its header. It is not reset
        // between cases, so the cases must stand in the file in order and without gaps.
        size_t at = 1;
        for (size_t k = 0; k < p.cases; ++k) {
            // Field 0 of a table row is the case number, 1 and 2 are the varied values. They go to
            // the single run as the table's own text, so the rows below agree only if that text
            // reads back as the values the sweep used.
            const auto run = simrun({"--scenario", p.scenario, "--set", "282[2]=" + field(table[k + 1], 1), "--set",
                                     "97=" + field(table[k + 1], 2), "--columns", "49,33", "--every", p.every},
                                    dir.path);
            ASSERT_EQ(run.status, 0) << run.err;
            const std::vector<std::string> rows = lines_of(run.out);
            EXPECT_EQ(lines[0], "case," + rows[0]);
            for (size_t r = 1; r < rows.size(); ++r, ++at) {
                // Must stop the test: with too few lines in the sweep's file the next check would
                // index past the end.
                ASSERT_LT(at, lines.size());
                ASSERT_EQ(lines[at], std::to_string(k) + "," + rows[r]) << "case " << k << ", row " << r;
            }
        }
        // The loop shows that the expected rows are there; this shows that nothing follows them.
        EXPECT_EQ(at, lines.size());
    }
}

// The measures of a case against the values of the same run at every grid
// point.
TEST(Measures, ValuesAtATimeCrossingsAndIntegralsOfTheRun) {
    const temp_folder dir;
    const auto r = simrun({"sweep", "--vary", "282=0.41", "--measure", "at=100:49[3]", "--measure", "at=100.1:49[3]",
                           "--measure", "crossing=5000:49[7]", "--measure", "crossing=0:49[0]", "--measure",
                           "crossing=1e9:49[0]", "--measure", "integral:65[5]", "--measure", "peak_time:49[1]",
                           "--measure", "final:25"},
                          dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const csv_table t = parse_csv(r.out);
    ASSERT_EQ(t.rows.size(), 1u);
    // The case number and the varied input make 2 columns, the measures of a single element 7, and
    // final:25, which names a whole block, one for each of its 8 elements.
    EXPECT_EQ(t.header.size(), 2u + 7 + 8);
    const std::vector<double> &row = t.rows[0];

    simhost::scenario s = scenario_with();
    simhost::apply_set_option(s, "282=0.41");
    // Block plus element for the measured columns: 52 is 49[3], 56 is 49[7], 70 is 65[5] and 50 is
    // 49[1]. The second argument of `value` is the position in this list, not the slot.
    const recorded_run run = record(s, {52, 56, 49, 70, 50, 25});
    const auto value = [&](size_t k, size_t c) { return run.values[k][c]; };
    // at=100 lies on the grid (step 400); at=100.1 between steps 400 and 401.
    EXPECT_EQ(run.time[400], 100.0);
    EXPECT_EQ(row[t.column("V49[3].at_100")], value(400, 0));
    // Linear interpolation, 0.1 / 0.25 = 0.4 of the way from step 400 to 401. The comparison is
    // exact, so the operations must keep this order; an algebraically equal form may round
    // differently.
    EXPECT_EQ(row[t.column("V49[3].at_100.1")],
              value(400, 0) + (value(401, 0) - value(400, 0)) * ((100.1 - 100.0) / (100.25 - 100.0)));
    // Finds the first grid point at or above 5000. The level has to start below 5000 and reach it
    // within the run, since the next check reads point k - 1 and the loop has no other end.
    size_t k = 0;
    while (value(k, 1) < 5000) ++k;
    // The crossing is placed on the straight line between the two grid points around it: with 4990
    // before and 5010 after, it would be half a step past the earlier one.
    EXPECT_EQ(row[t.column("V49[7].crossing_5000")],
              run.time[k - 1] + (run.time[k] - run.time[k - 1]) * ((5000 - value(k - 1, 1)) / (value(k, 1) - value(k - 1, 1))));
    EXPECT_EQ(row[t.column("V49[0].crossing_0")], 0.0);  // it starts there
    // A threshold that is not reached gives NaN rather than a time. NaN compares unequal even to
    // itself, so this needs isnan and not EXPECT_EQ.
    EXPECT_TRUE(std::isnan(row[t.column("V49[0].crossing_1e+09")]));
    // Trapezoidal rule over the grid: values 2 and 4 at the ends of a 0.25 step add 0.25 × 3 =
    // 0.75. The terms are summed from the start of the run, as the order affects the last bits.
    double integral = 0;
    for (size_t i = 1; i < run.time.size(); ++i)
        integral += (run.time[i] - run.time[i - 1]) * ((value(i - 1, 3) + value(i, 3)) * 0.5);
    EXPECT_EQ(row[t.column("V65[5].integral")], integral);
    // The strict comparison keeps the earliest time when the peak value occurs more than once.
    // Starting at -1 lets a run that stays at zero report time 0.
    double peak = -1, when = 0;
    for (size_t i = 0; i < run.time.size(); ++i)
        if (value(i, 4) > peak) peak = value(i, 4), when = run.time[i];
    EXPECT_EQ(row[t.column("V49[1].peak_time")], when);
    EXPECT_EQ(row[t.column("V25[0].final")], run.values.back()[5]);
}

// A block's total: its elements added in order from element 0 at each grid
// point, then measured as one column.
TEST(Measures, ABlocksTotalIsMeasuredAsOneColumn) {
    const temp_folder dir;
    const auto r = simrun({"sweep", "--vary", "282=0.41", "--measure", "final:25[*]", "--measure", "peak:49[*]",
                           "--measure", "at=100.1:49[*]", "--measure", "integral:49[*]"},
                          dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const csv_table t = parse_csv(r.out);
    ASSERT_EQ(t.rows.size(), 1u);
    // With [*] a block takes one column, whose name keeps the star, where a bare block number
    // would give eight.
    EXPECT_EQ(t.header, (std::vector<std::string>{"case", "282", "V25[*].final", "V49[*].peak", "V49[*].at_100.1",
                                                  "V49[*].integral"}));
    const std::vector<double> &row = t.rows[0];

    simhost::scenario s = scenario_with();
    simhost::apply_set_option(s, "282=0.41");
    // Columns 0 to 7 of the recorded run become block 25 and columns 8 to 15 block 49; the `first`
    // argument of `total` picks between them.
    std::vector<int> slots;
    for (const int block : {25, 49})
        for (int e = 0; e < 8; ++e) slots.push_back(block + e);
    const recorded_run run = record(s, slots);
    // Floating-point addition depends on order, so the sum must start at element 0 for the exact
    // comparisons below to hold.
    auto total = [&](size_t k, size_t first) {
        double sum = 0.0;
        for (size_t e = 0; e < 8; ++e) sum += run.values[k][first + e];
        return sum;
    };
    EXPECT_EQ(row[t.column("V25[*].final")], total(run.time.size() - 1, 0));
    double peak = -1, integral = 0;
    for (size_t k = 0; k < run.time.size(); ++k) {
        peak = std::max(peak, total(k, 8));
        // Point 0 counts for the peak but closes no interval, and k - 1 would wrap around there.
        if (k > 0) integral += (run.time[k] - run.time[k - 1]) * ((total(k - 1, 8) + total(k, 8)) * 0.5);
    }
    EXPECT_EQ(row[t.column("V49[*].peak")], peak);
    EXPECT_EQ(row[t.column("V49[*].integral")], integral);
    // The total is formed at both grid points first and then interpolated; interpolating the
    // elements and adding them afterwards could differ in the last bits.
    EXPECT_EQ(row[t.column("V49[*].at_100.1")],
              total(400, 8) + (total(401, 8) - total(400, 8)) * ((100.1 - 100.0) / (100.25 - 100.0)));
}

// Draws must depend on the seed and not on the thread count: a and b share seed 7 on 1 and 6
// threads, while c has seed 8.
TEST(MonteCarlo, TheSameSeedGivesTheSameDrawsOnAnyThreadsAndTheDrawsRunAgain) {
    const temp_folder dir;
    write_file(dir / "short.toml", "[run]\nstop = 40\n");
    auto sweep = [&](const char *threads, const char *seed, const std::string &out) {
        return simrun({"sweep", "--scenario", "short.toml", "--sample", "282=normal(0.4,0.05)", "--sample",
                       "97[2]=triangular(1,1.2,2)", "--sample", "242=lognormal(-7.6,0.3)", "--samples", "150",
                       "--seed", seed, "--design", "lhs", "--columns", "49", "--threads", threads, "--output", out},
                      dir.path);
    };
    // The three sweeps finish while the list is built, so all their files exist before the
    // comparisons start.
    for (const auto &r : {sweep("1", "7", "a.csv"), sweep("6", "7", "b.csv"), sweep("3", "8", "c.csv")})
        ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "a.draws.csv"), read_file(dir / "b.draws.csv"));
    EXPECT_EQ(read_file(dir / "a.csv"), read_file(dir / "b.csv"));
    EXPECT_NE(read_file(dir / "a.draws.csv"), read_file(dir / "c.draws.csv"));
    // The header names the inputs as --sample did, which lets the draws file serve as a --cases
    // file below.
    EXPECT_EQ(lines_of(read_file(dir / "a.draws.csv")).front(), "282,97[2],242");
    EXPECT_EQ(lines_of(read_file(dir / "a.draws.csv")).size(), 151u);
    // The drawn cases, run again as a cases file: the same table.
    const auto again = simrun({"sweep", "--scenario", "short.toml", "--cases", "a.draws.csv", "--columns", "49",
                               "--output", "again.csv"},
                              dir.path);
    ASSERT_EQ(again.status, 0) << again.err;
    // Equal tables also show that the draws are written with enough digits to read back as the
    // same numbers.
    EXPECT_EQ(read_file(dir / "again.csv"), read_file(dir / "a.csv"));
}

// Compares the sample mean and spread of a large plan with the mean and variance the distribution
// itself reports, for each input and design.
TEST(MonteCarlo, DrawsFollowTheirDistributionsInEveryDesign) {
    using namespace simhost;
    const char *dists[] = {"uniform(1,3)", "normal(0.4,0.05)", "lognormal(-1,0.5)", "triangular(0,1,4)",
                           "discrete(1,2,7)"};
    std::vector<sampled_input> inputs;
    // Paired with `dists` by index. The slots only have to be distinct valid inputs, as no model
    // runs here.
    const char *slots[] = {"282", "97", "242", "113", "258"};
    for (size_t j = 0; j < 5; ++j) inputs.push_back(parse_sample(std::string(slots[j]) + "=" + dists[j]));
    const size_t n = 20000;
    for (const sample_design design : {sample_design::random, sample_design::lhs, sample_design::sobol}) {
        // A case holds its values in the order of `inputs`, so c[j] is a draw from dists[j]. The
        // fixed seed makes the checks repeatable.
        const sweep_plan plan = sample_plan(inputs, n, design, 11);
        ASSERT_EQ(plan.cases.size(), n);
        for (size_t j = 0; j < inputs.size(); ++j) {
            SCOPED_TRACE(std::string(dists[j]) + " design " + std::to_string(static_cast<int>(design)));
            double sum = 0, squares = 0;
            for (const auto &c : plan.cases) sum += c[j];
            const double mean = sum / n;
            for (const auto &c : plan.cases) squares += (c[j] - mean) * (c[j] - mean);
            const double sd = std::sqrt(squares / (n - 1));
            // For uniform(1,3) the deviation is 0.577, so with 20000 draws the mean may be off by
            // 4 × 0.577 / 141.4, about 0.016.
            const double want_sd = std::sqrt(inputs[j].dist.variance());
            // Four standard errors; the spread within a few per cent.
            EXPECT_NEAR(mean, inputs[j].dist.mean(), 4 * want_sd / std::sqrt(double(n)));
            EXPECT_NEAR(sd, want_sd, 0.03 * want_sd);
        }
        // Another seed, other draws.
        EXPECT_NE(sample_plan(inputs, 4, design, 12).cases, sample_plan(inputs, 4, design, 11).cases);
    }
    // Known quantiles.
    EXPECT_DOUBLE_EQ(parse_distribution("normal(0,1)", "t").quantile(0.975), 1.959963984540054);
    // The mode 1 splits the range 0 to 4 so that (1 - 0) / (4 - 0) = 0.25 of the probability lies
    // below it; the 0.25 quantile is therefore the mode itself.
    EXPECT_DOUBLE_EQ(parse_distribution("triangular(0,1,4)", "t").quantile(0.25), 1.0);
    // 0.7 lies above 2/3, in the last third, which belongs to the third value.
    EXPECT_EQ(parse_distribution("discrete(1,2,7)", "t").quantile(0.7), 7.0);
}

// Percentiles over the same run are that run: the median band of a sweep
// whose only value is 0.4 is the CSV of the run with 0.4.
TEST(Bands, TheMedianOfASweepOverOneValueIsThatRun) {
    // A discrete distribution with one value gives five identical cases whatever the seed, and the
    // median of equal values is that value.
    const temp_folder dir;
    const auto r = simrun({"sweep", "--sample", "282=discrete(0.4)", "--samples", "5", "--bands", "49", "--percentiles",
                           "50", "--every", "2", "--bands-output", "bands.csv", "--plot", "bands.svg", "--output",
                           "mc.csv"},
                          dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto run = simrun({"--set", "282=0.4", "--columns", "49", "--every", "2"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> bands = lines_of(read_file(dir / "bands.csv")), rows = lines_of(run.out);
    ASSERT_EQ(bands.size(), rows.size());
    EXPECT_EQ(bands[0], "time,V49[0].p50,V49[1].p50,V49[2].p50,V49[3].p50,V49[4].p50,V49[5].p50,V49[6].p50,V49[7].p50");
    // One percentile gives one column per element, so the data rows have the layout of the run's
    // CSV and can be compared as text. The headers differ, hence the start at 1.
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(bands[i], rows[i]);
    EXPECT_TRUE(has(read_file(dir / "bands.svg"), "<svg"));
}

// The rank is p / 100 × (n - 1) among the sorted values that are not NaN. For 3, 1, 2, NaN at 25
// that is 0.25 × 2 = 0.5, halfway between 1 and 2; for 1 to 5 at 90 it is 3.6, giving 4.6.
TEST(Bands, PercentilesInterpolateBetweenOrderStatisticsAndLeaveOutNaN) {
    struct row {
        std::vector<double> values;
        double p, want;
    };
    const row rows[] = {
        {{3, 1, 2, NAN}, 50, 2},  {{3, 1, 2, NAN}, 25, 1.5}, {{3, 1, 2}, 0, 1}, {{3, 1, 2}, 100, 3},
        {{4, 1, 2, 3}, 50, 2.5}, {{10}, 95, 10},            {{1, 2, 3, 4, 5}, 90, 4.6},
    };
    for (const row &r : rows) {
        std::vector<double> v = r.values;
        EXPECT_DOUBLE_EQ(simhost::percentile(v, r.p), r.want) << r.p;
    }
    // With nothing left after the NaNs are dropped, the result is NaN.
    std::vector<double> none{NAN, NAN};
    EXPECT_TRUE(std::isnan(simhost::percentile(none, 50)));
}

TEST(MonteCarlo, BadPlansAreRefusedBeforeAnythingRuns) {
    const temp_folder dir;
    // A complete plan by itself, so an entry built on it through `with` is refused for the options
    // it adds.
    const std::vector<std::string> mc{"sweep", "--sample", "282=uniform(0.2,0.5)", "--samples", "10"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = mc;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // Each entry pairs the arguments with text from the expected message. Varying 282 covers the
    // whole block, so 282[2] beside it counts as twice. The memory figure is 10 × 1461 × 8 doubles
    // of 8 bytes, 935040 bytes or 0.000871 GiB; 1461 is 365 / 0.25 steps plus the starting point.
    expect_refused({
        {{"sweep", "--sample", "282=beta(1,2)", "--samples", "5"}, "--sample 282=beta(1,2): unknown distribution 'beta'"},
        {{"sweep", "--sample", "282=normal(0.4,-0.1)", "--samples", "5"}, "normal(mean,sd) needs a positive sd, not -0.1"},
        {{"sweep", "--sample", "282=uniform(2,1)", "--samples", "5"}, "uniform(a,b) needs a < b"},
        {{"sweep", "--sample", "282=triangular(0,5,4)", "--samples", "5"}, "needs low <= mode <= high"},
        {{"sweep", "--sample", "282=normal(0.4)", "--samples", "5"}, "normal takes 2 parameters, not 1"},
        {{"sweep", "--sample", "282=normal(0.4,x)", "--samples", "5"}, "--sample 282=normal(0.4,x)"},
        {{"sweep", "--sample", "49=normal(1,1)", "--samples", "5"}, "slot 49 is a level block, not an input"},
        {{"sweep", "--sample", "282=discrete(1)", "--sample", "282[2]=discrete(2)", "--samples", "5"}, "is varied twice"},
        {{"sweep", "--sample", "282=discrete(1)", "--samples", "0"}, "--sample needs --samples N, 1 or more"},
        {{"sweep", "--sample", "282=discrete(1)"}, "--sample needs --samples N"},
        {{"sweep", "--vary", "282=1,2", "--samples", "5"}, "--samples, --design and --draws go with --sample"},
        {{"sweep", "--vary", "282=1,2", "--sample", "97=discrete(1)", "--samples", "5"}, "not several"},
        {with({"--design", "halton"}), "unknown design 'halton'"},
        {with({"--measure", "peak:150"}), "--measure peak:150: slot 150"},
        {with({"--measure", "peak:282[9]"}), "write one element as BLOCK[E]"},
        {with({"--measure", "median:49"}), "unknown measure 'median'"},
        {with({"--measure", "at:49"}), "at needs a time"},
        {with({"--measure", "at=400:49"}), "time 400 lies outside the run (0 to 365)"},
        {with({"--bands", "49", "--percentiles", "50,25"}), "the percentiles must increase"},
        {with({"--bands", "49", "--percentiles", "101"}), "a percentile lies from 0 to 100"},
        {with({"--plot", "bands.png"}), "give --bands BLOCKS"},
        {with({"--bands", "49", "--plot", "bands.gif"}), "must end in .svg, .png or .pdf"},
        {with({"--bands", "49", "--memory", "512kB"}), "the bands would hold 10 cases × 1461 times × 8 columns = "
                                                      "0.000871 GiB, more than --memory 512kB"},
        {with({"--bands", "49", "--memory", "lots"}), "--memory lots"},
    }, dir.path);
}

}  // namespace
