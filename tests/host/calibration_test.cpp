// Calibration: fitted values recovered from data that the model itself made
// (exactly without noise, inside the reported intervals with it, and the
// profile intervals covering the truth as often as they claim over many
// noise draws), an input that the data cannot see reported as such, fits
// that end on a bound or cannot tell two inputs apart reported as such, the
// fitted scenario giving back the reported objective, the same result on
// any number of threads, and each bad input refused before anything runs.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "studies/calibration.hpp"
#include "studies/calibration_report.hpp"
#include "system/number_text.hpp"
#include "support.hpp"

using namespace hosttest;
using namespace simhost;

namespace {

constexpr double true_282 = 0.37;
constexpr double true_97 = 1.3;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Deterministic standard normal draws for a seed (an LCG, then Box-Muller).
struct normal_draws {
    uint64_t state;
    double uniform() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(state >> 11) + 0.5) * 0x1.0p-53;
    }
    double operator()() {
        const double r = std::sqrt(-2.0 * std::log(uniform()));
        return r * std::cos(2.0 * M_PI * uniform());
    }
};

// Level 49, all eight elements, every 5 days to day 200 of the run with the
// true inputs; `noise` adds a deterministic normal error of that spread.
std::string level_49_data(double noise) {
    const scenario truth = scenario_with("[inputs]\n282 = 0.37\n97 = 1.3\n");
    std::vector<int> slots;
    for (int e = 0; e < 8; ++e) slots.push_back(49 + e);
    const recorded_run run = record(truth, slots);
    std::ostringstream out;
    out.precision(17);
    out << "time";
    for (int e = 0; e < 8; ++e) out << ",V49[" << e << "]";
    out << "\n";
    normal_draws normal{12345};
    for (size_t i = 0; i < run.time.size(); ++i) {
        const double t = run.time[i];
        if (t > 200.0 || std::fmod(t, 5.0) != 0.0) continue;
        out << t;
        for (size_t e = 0; e < 8; ++e) {
            out << "," << run.values[i][e] + noise * normal();
        }
        out << "\n";
    }
    return out.str();
}

// The total of level 49 every 5 days from day 40 to 100 of a run that
// stops at 100, with the true inputs and a normal error of spread `noise`
// drawn from `seed`: few points on a short run, so that many fits are cheap.
const char *const short_run = "[run]\nstop = 100\n";

std::string total_49_data(uint64_t seed, double noise) {
    std::vector<int> slots;
    for (int e = 0; e < 8; ++e) slots.push_back(49 + e);
    static const recorded_run run = record(scenario_with(std::string(short_run) + "[inputs]\n282 = 0.37\n97 = 1.3\n"), slots);
    normal_draws normal{seed};
    std::string out = "time,V49[*]\n";
    for (size_t i = 0; i < run.time.size(); ++i) {
        const double t = run.time[i];
        if (t < 40.0 || std::fmod(t, 5.0) != 0.0) continue;
        double total = 0.0;
        for (const double v : run.values[i]) total += v;
        out += number_text(t) + "," + number_text(total + noise * normal()) + "\n";
    }
    return out;
}

struct fit_case {
    std::string data;
    std::vector<std::string> fits;
    unsigned threads;
};

calibration_result fit(const fit_case &c, const temp_folder &dir) {
    write_file(dir / "data.csv", c.data);
    const scenario base = default_scenario();
    const observed_data data = read_observed(dir / "data.csv", base, make_grid(base.run));
    std::vector<fit_parameter> parameters;
    for (const std::string &f : c.fits) parameters.push_back(parse_fit_option(f));
    calibration_settings settings;
    settings.threads = c.threads;
    return calibrate(library(), base, data, parameters, settings);
}

TEST(Calibration, RecoversInputsFromTheModelsOwnDataOnAnyNumberOfThreads) {
    const temp_folder dir;
    const fit_case c{level_49_data(0.0), {"282=0.1:0.9", "97=0.5:3"}, 1};
    const calibration_result one = fit(c, dir);
    ASSERT_EQ(one.values.size(), 2u);
    EXPECT_NEAR(one.values[0], true_282, 1e-4 * true_282);
    EXPECT_NEAR(one.values[1], true_97, 1e-4 * true_97);
    EXPECT_TRUE(one.uncertainty[0].identified);
    EXPECT_TRUE(one.uncertainty[1].identified);

    fit_case many = c;
    many.threads = 6;
    const calibration_result six = fit(many, dir);
    EXPECT_EQ(six.values, one.values);
    EXPECT_EQ(six.objective, one.objective);
    EXPECT_EQ(six.runs, one.runs);
}

TEST(Calibration, WithNoiseTheTrueValuesLieInsideTheIntervals) {
    const temp_folder dir;
    const calibration_result r = fit({level_49_data(300.0), {"282=0.1:0.9", "97=0.5:3"}, 4}, dir);
    const double truth[] = {true_282, true_97};
    for (size_t j = 0; j < 2; ++j) {
        const parameter_uncertainty &u = r.uncertainty[j];
        ASSERT_TRUE(u.identified) << j;
        EXPECT_GT(u.std_error, 0.0) << j;
        EXPECT_LE(u.low95, truth[j]) << j;
        EXPECT_GE(u.high95, truth[j]) << j;
        // The noise moves the fit, but not far.
        EXPECT_LT(u.high95 - u.low95, 0.05 * truth[j]) << j;
    }
    EXPECT_LT(std::fabs(r.correlation[0][1]), 1.0);
    EXPECT_EQ(r.correlation[0][1], r.correlation[1][0]);
}

// Input 137 takes effect only when switch 436 is not zero; the default
// scenario has it at zero, so nothing in the data depends on 137.
TEST(Calibration, AnInputTheDataCannotSeeIsReportedAsNotIdentified) {
    const temp_folder dir;
    const calibration_result r = fit({level_49_data(0.0), {"282=0.1:0.9", "137=0:5"}, 4}, dir);
    EXPECT_NEAR(r.values[0], true_282, 0.05);
    EXPECT_TRUE(r.uncertainty[0].identified);
    EXPECT_FALSE(r.uncertainty[1].identified);
    EXPECT_TRUE(std::isinf(r.uncertainty[1].std_error));
    EXPECT_TRUE(std::isinf(r.uncertainty[1].low95) && std::isinf(r.uncertainty[1].high95));
}

// A policy from day 60: block 282 keeps the default's values (one per
// element) before it and takes the fitted value from it on.
TEST(Calibration, FitsAPolicyFromAGivenDay) {
    const temp_folder dir;
    const scenario truth = scenario_with(
        "[inputs]\n282 = { time = [0, 60], value = [[0.25, 0.30, 0.35, 0.40, 0.45, 0.50, 0.55, 0.60], "
        "[0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2]] }\n");
    std::vector<int> slots;
    for (int e = 0; e < 8; ++e) slots.push_back(49 + e);
    const recorded_run run = record(truth, slots);
    std::string text = "time,V49[*]\n";
    for (size_t i = 0; i < run.time.size(); i += 20) {
        double total = 0;
        for (const double v : run.values[i]) total += v;
        text += number_text(run.time[i]) + "," + number_text(total) + "\n";
    }
    write_file(dir / "data.csv", text);
    const scenario base = default_scenario();
    const observed_data data = read_observed(dir / "data.csv", base, make_grid(base.run));
    const std::vector<fit_parameter> parameters{parse_fit_option("282@60=0.05:0.5")};
    EXPECT_EQ(fit_name(parameters[0]), "282@60");
    calibration_settings settings;
    settings.threads = 4;
    const calibration_result r = calibrate(library(), base, data, parameters, settings);
    EXPECT_NEAR(r.values[0], 0.2, 1e-4 * 0.2);
    // The fitted scenario holds the policy as a step series per element.
    const scenario fitted = fitted_scenario(base, parameters, {0.2});
    ASSERT_EQ(fitted.series.count(282 + 3), 1u);
    EXPECT_EQ(fitted.series.at(282 + 3).time, (std::vector<double>{0, 60}));
    EXPECT_EQ(fitted.series.at(282 + 3).value, (std::vector<double>{0.40, 0.2}));
    EXPECT_EQ(predict(library(), fitted, data), predict(library(), truth, data));
}

// The data's times need not lie on the grid: the model's value there is
// the straight line between the grid points around it, exact at them.
TEST(Calibration, PredictionsInterpolateBetweenGridPoints) {
    const temp_folder dir;
    write_file(dir / "data.csv", "time,V49[2],V49[*]\n120,1,\n120.1,2,3\n");
    const scenario base = default_scenario();
    const observed_data data = read_observed(dir / "data.csv", base, make_grid(base.run));
    ASSERT_EQ(data.series.size(), 2u);
    EXPECT_EQ(data.series[0].times, (std::vector<double>{120, 120.1}));
    EXPECT_EQ(data.series[1].times, (std::vector<double>{120.1}));  // the empty cell is skipped
    std::vector<int> slots;
    for (int e = 0; e < 8; ++e) slots.push_back(49 + e);
    const recorded_run run = record(base, slots);
    const predictions p = predict(library(), base, data);
    const size_t k = 480;  // t = 120 at dt = 0.25
    ASSERT_EQ(run.time[k], 120.0);
    EXPECT_EQ(p[0][0], run.values[k][2]);
    const double f = (120.1 - 120.0) / (120.25 - 120.0);
    EXPECT_EQ(p[0][1], run.values[k][2] + (run.values[k + 1][2] - run.values[k][2]) * f);
    double total0 = 0, total1 = 0;
    for (size_t e = 0; e < 8; ++e) total0 += run.values[k][e], total1 += run.values[k + 1][e];
    EXPECT_EQ(p[1][0], total0 + (total1 - total0) * f);
}

// The command: the fitted scenario file, run again, gives the objective
// that the fit reported, bit for bit.
TEST(Calibration, TheFittedScenarioReproducesTheReportedObjective) {
    const temp_folder dir;
    write_file(dir / "observed.csv", level_49_data(100.0));
    const auto r = simrun({"calibrate", "--data", "observed.csv", "--fit", "282=0.1:0.9", "--fit", "97=0.5:3",
                           "--output", "fitted.toml", "--report", "report.csv", "--plot", "fit.png"},
                          dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("objective    ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const double reported = std::stod(r.out.substr(at + 13));

    const scenario fitted = scenario_with(read_file(dir / "fitted.toml"));
    const observed_data data = read_observed(dir / "observed.csv", fitted, make_grid(fitted.run));
    EXPECT_EQ(objective_of(objective_kind::sse, data, predict(library(), fitted, data)), reported);

    const csv_table report = parse_csv(read_file(dir / "report.csv").substr(0, read_file(dir / "report.csv").find('\n') + 1));
    EXPECT_EQ(report.header[0], "parameter");
    EXPECT_TRUE(has(read_file(dir / "report.csv"), "282,"));
    EXPECT_EQ(read_file(dir / "fit.png").substr(0, 4), "\x89PNG");
}

// Over 50 noise draws, the 95% profile intervals of both inputs cover the
// truth at least 44 times (47.5 expected; fewer than 44 has a chance of
// about 2% for intervals that hold). A fit whose range leaves out the truth
// ends on the bound, and says so, every time.
TEST(Calibration, ProfileIntervalsCoverTheTruthAndABoundStuckFitIsFlaggedEveryTime) {
    const scenario base = scenario_with(short_run);
    const std::vector<fit_parameter> inside{parse_fit_option("282=0.1:0.9"), parse_fit_option("97=0.5:3")};
    const std::vector<fit_parameter> stuck{parse_fit_option("282=0.1:0.9"), parse_fit_option("97=1.5:3")};
    const double truth[] = {true_282, true_97};
    int covered[2] = {0, 0};
    for (uint64_t seed = 1; seed <= 50; ++seed) {
        std::istringstream text(total_49_data(seed, 50.0));
        const observed_data data = read_observed(text, "seed " + std::to_string(seed), base, make_grid(base.run));
        calibration_settings settings;
        settings.threads = 4;
        settings.intervals = interval_kind::profile;
        const calibration_result r = calibrate(library(), base, data, inside, settings);
        ASSERT_EQ(r.intervals, interval_kind::profile);
        for (size_t j = 0; j < 2; ++j) {
            const parameter_uncertainty &u = r.uncertainty[j];
            ASSERT_TRUE(u.identified) << "seed " << seed << ", input " << j;
            EXPECT_EQ(u.at_bound, bound_side::none) << "seed " << seed;
            if (u.low95 <= truth[j] && truth[j] <= u.high95) ++covered[j];
        }

        settings.intervals = interval_kind::curvature;
        const calibration_result b = calibrate(library(), base, data, stuck, settings);
        EXPECT_EQ(b.uncertainty[1].at_bound, bound_side::lower) << "seed " << seed << ": 97 = " << b.values[1];
        EXPECT_TRUE(has(calibration_summary(stuck, b, objective_kind::sse, data.points()),
                        "at the lower bound 1.5: the best fit may lie outside the range; the interval does not hold"))
            << "seed " << seed;
    }
    EXPECT_GE(covered[0], 44);
    EXPECT_GE(covered[1], 44);
}

// What the summary and the report say of a fit that cannot be trusted as
// it stands: on a bound, an interval past or cut at a bound, two inputs
// the data do not tell apart; and which intervals these are.
TEST(Calibration, TheSummaryAndTheReportSayWhenAFitCannotBeTrusted) {
    struct caution_case {
        std::string data;
        std::vector<std::string> args;
        std::vector<std::string> said;  // in the summary
        std::vector<std::string> reported;  // in the report
    };
    const std::string noisy = total_49_data(1, 50.0);
    const std::string past_bound = "the interval reaches past the lower bound 0.3697, where the model was not run";
    const std::string cut = "the interval is cut at the lower bound 0.3697: the objective stays within the 95% limit";
    const std::string stuck = "at the lower bound 1.5: the best fit may lie outside the range; the interval does not hold";
    const caution_case cases[] = {
        {noisy, {"--fit", "282=0.1:0.9", "--fit", "97=1.5:3"},
         {stuck, "intervals    curvature of the objective at the optimum"},
         {"\n97,1.5,1.5,3,", ",yes,lower,\"" + stuck}},
        // All zero: the smallest 282 comes nearest, and the curvature's
        // interval reaches below the bound.
        {"time,V49[*]\n50,0\n60,0\n70,0\n", {"--fit", "282=0.1:0.9"},
         {"282      = 0.1 ", "at the lower bound 0.1: the best fit may lie outside the range"},
         {"\n282,0.1,0.1,0.9,", ",lower,\"at the lower bound 0.1"}},
        {noisy, {"--fit", "97=0.5:3", "--fit", "242=0:5"},
         {"not separately identified: 97 and 242 (correlation -0.99",
          "the data determine a combination of them, not each"},
         {",not separately,,\"not separately identified from 242 (correlation -0.99"}},
        {noisy, {"--fit", "282=0.3697:0.9", "--fit", "97=0.5:3"}, {past_bound}, {",yes,,\"" + past_bound}},
        {noisy, {"--fit", "282=0.3697:0.9", "--fit", "97=0.5:3", "--intervals", "profile"},
         {"95%: 0.3697 to ", cut, "intervals    profile of the objective (the other inputs refitted along a grid)"},
         {",yes,,\"" + cut, "\"profile of the objective"}},
    };
    for (const caution_case &c : cases) {
        const temp_folder dir;
        write_file(dir / "data.csv", c.data);
        std::vector<std::string> args{"calibrate", "--stop", "100", "--data", "data.csv", "--report", "report.csv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = simrun(args, dir.path);
        ASSERT_EQ(r.status, 0) << c.said.front() << "\n" << r.err;
        for (const std::string &part : c.said) EXPECT_TRUE(has(r.out, part)) << "expected: " << part << "\ngot: " << r.out;
        const std::string report = read_file(dir / "report.csv");
        for (const std::string &part : c.reported)
            EXPECT_TRUE(has(report, part)) << "expected in the report: " << part << "\ngot: " << report;
    }
}

TEST(Calibration, BadInputIsRefusedBeforeAnythingRuns) {
    struct bad_case {
        std::string data;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::string good = "time,V49[0]\n10,1\n20,2\n";
    const bad_case cases[] = {
        {"time,V49[9]\n10,1\n", {"--fit", "282=0.1:0.9"}, 2, "data.csv:1:6: the column 'V49[9]' is no output"},
        {"time,nothing\n10,1\n", {"--fit", "282=0.1:0.9"}, 2, "the column 'nothing' is no output"},
        {"time,V49[0]\n10,1\n400,2\n", {"--fit", "282=0.1:0.9"}, 2, "data.csv:3:1: the time 400 lies outside the run (0 to 365)"},
        {"time,V49[0]\n20,1\n10,2\n", {"--fit", "282=0.1:0.9"}, 2, "data.csv:3:1: the times must increase"},
        {"time,V49[0]\n10,nan\n", {"--fit", "282=0.1:0.9"}, 2, "data.csv:2:4: an observation must be a finite number"},
        {"", {"--fit", "282=0.1:0.9"}, 2, "the data file is empty"},
        {"time,V49[0]\n10,\n", {"--fit", "282=0.1:0.9"}, 2, "holds no observations"},
        {"when,V49[0]\n10,1\n", {"--fit", "282=0.1:0.9"}, 2, "data.csv:1:1: the first column must be 'time'"},
        {good, {"--fit", "282=0.9:0.1"}, 2, "--fit 282=0.9:0.1: LOW must be below HIGH"},
        {good, {"--fit", "282=0.5:0.5"}, 2, "LOW must be below HIGH"},
        {good, {"--fit", "282=0.1:0.9:2"}, 2, "the starting value 2 lies outside the bounds 0.1 to 0.9"},
        {good, {"--fit", "49=0.1:0.9"}, 2, "--fit 49=0.1:0.9: "},
        {good, {"--fit", "282=0.1"}, 2, "write the bounds as LOW:HIGH"},
        {good, {"--fit", "282@400=0.1:0.9"}, 2, "the policy time 400 must lie after the start (0)"},
        {good, {"--fit", "282@x=0.1:0.9"}, 2, "--fit 282@x=0.1:0.9: the time after @: 'x' is not a number"},
        {good, {"--fit", "282=0.1:0.9", "--fit", "282[3]=0.1:0.9"}, 2, "is fitted twice"},
        {good, {"--fit", "282=0.1:0.9", "--objective", "cubic"}, 2, "the objective 'cubic' is not known"},
        {good, {"--fit", "282=0.1:0.9", "--intervals", "bootstrap"}, 2,
         "--intervals: the intervals 'bootstrap' are not known (curvature or profile)"},
        {"time,V49[0]\n10,1\n20,-5\n", {"--fit", "282=0.1:0.9", "--objective", "poisson"}, 2,
         "data.csv:3:4: the poisson objective fits counts, and -5 in V49[0] at time 20 is below 0"},
        {good, {"--fit", "282=0.1:0.9", "--weights", "data.csv"}, 2, "--weights goes with --objective weighted"},
        // Level 49 starts at zero whatever 282 is: a Poisson count above
        // zero there has an infinite deviance at every point.
        {"time,V49[0]\n0,5\n", {"--fit", "282=0.1:0.9", "--objective", "poisson"}, 2, "at every point tried"},
    };
    for (const bad_case &c : cases) {
        const temp_folder dir;
        write_file(dir / "data.csv", c.data);
        write_file(dir / "fitted.toml", "earlier");
        std::vector<std::string> args{"calibrate", "--data", "data.csv", "--output", "fitted.toml"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = simrun(args, dir.path);
        EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << "expected: " << c.message << "\ngot: " << r.err;
        EXPECT_TRUE(has(r.err, "simrun: error: ")) << r.err;
        EXPECT_EQ(read_file(dir / "fitted.toml"), "earlier") << c.message;
        EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"data.csv", "fitted.toml"})) << c.message;
    }
}

}  // namespace
