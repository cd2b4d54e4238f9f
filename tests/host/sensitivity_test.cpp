// Sobol indices from a Saltelli design: the estimator on a function whose
// indices are known in closed form, and simrun sensitivity on a measure of
// the model that depends on one sampled input only.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>

#include "studies/sensitivity.hpp"
#include "support.hpp"

using namespace hosttest;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The Ishigami function, a = 7, b = 0.1, of three inputs uniform on
// (−π, π): S = (0.3139, 0.4424, 0), ST = (0.5576, 0.4424, 0.2437).
TEST(SobolIndices, TheIshigamiFunctionsKnownIndices) {
    using namespace simhost;
    const std::string range = "uniform(" + std::to_string(-std::numbers::pi) + "," + std::to_string(std::numbers::pi) + ")";
    const std::vector<sampled_input> inputs = parse_samples({"282=" + range, "97=" + range, "242=" + range});
    const double a = 7, b = 0.1, pi4 = std::pow(std::numbers::pi, 4);
    const double v1 = 0.5 * std::pow(1 + b * pi4 / 5, 2), v2 = a * a / 8, v13 = b * b * pi4 * pi4 * (1.0 / 18 - 1.0 / 50);
    const double v = v1 + v2 + v13;
    const double first[] = {v1 / v, v2 / v, 0}, total[] = {(v1 + v13) / v, v2 / v, v13 / v};
    for (const sample_design design : {sample_design::sobol, sample_design::random}) {
        const size_t n = 8192;
        const sweep_plan plan = saltelli_plan(inputs, n, design, 3);
        ASSERT_EQ(plan.cases.size(), n * 5);
        std::vector<double> f;
        for (const auto &x : plan.cases) f.push_back(std::sin(x[0]) + a * std::pow(std::sin(x[1]), 2) + b * std::pow(x[2], 4) * std::sin(x[0]));
        const std::vector<sobol_index> s = sobol_indices(f.data(), 1, n, 3, 300, 5);
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE("input " + std::to_string(i) + (design == sample_design::sobol ? " sobol" : " random"));
            EXPECT_NEAR(s[i].first, first[i], 0.03);
            EXPECT_NEAR(s[i].total, total[i], 0.03);
            EXPECT_LE(s[i].first_low, s[i].first);
            EXPECT_GE(s[i].first_high, s[i].first);
            EXPECT_LE(s[i].total_low, s[i].total);
            EXPECT_GE(s[i].total_high, s[i].total);
            // The intervals hold the true value, or miss it by little.
            EXPECT_LE(s[i].first_low - 0.01, first[i]);
            EXPECT_GE(s[i].first_high + 0.01, first[i]);
            EXPECT_LE(s[i].total_low - 0.01, total[i]);
            EXPECT_GE(s[i].total_high + 0.01, total[i]);
        }
        EXPECT_EQ(ranked(s), (std::vector<size_t>{0, 1, 2}));
    }
}

// Parses "measure,input,rank,first,..." rows.
struct index_row {
    std::string measure, input;
    std::vector<double> numbers;  // rank, first, its interval, total, its interval
};
std::vector<index_row> parse_indices(const std::string &text) {
    std::vector<index_row> rows;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "measure,input,rank,first,first_low,first_high,total,total_low,total_high");
    while (std::getline(in, line)) {
        std::stringstream fs(line);
        index_row r;
        std::getline(fs, r.measure, ',');
        std::getline(fs, r.input, ',');
        for (std::string f; std::getline(fs, f, ',');) r.numbers.push_back(std::strtod(f.c_str(), nullptr));
        rows.push_back(std::move(r));
    }
    return rows;
}

// Block 137 acts only where switch 436 is not zero, and it is zero in the
// default scenario: the peak of level 49 depends on 282 alone. Then every
// A_B rows of 137 give f_A exactly, so its indices are exactly zero, and
// 282 carries all the variance.
TEST(Sensitivity, AMeasureOfOneInputGivesItAllTheVariance) {
    const temp_folder dir;
    auto run = [&](const char *threads, const std::string &out) {
        return simrun({"sensitivity", "--stop", "200", "--sample", "137=uniform(0,1)", "--sample", "282=uniform(0.3,0.5)",
                       "--samples", "128", "--measure", "peak:49[7]", "--measure", "final:65[2]", "--threads", threads,
                       "--output", out, "--plot", "indices.png"},
                      dir.path);
    };
    const auto one = run("1", "one.csv"), many = run("6", "many.csv");
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(read_file(dir / "one.csv"), read_file(dir / "many.csv"));
    EXPECT_EQ(one.out, many.out);
    EXPECT_TRUE(has(one.out, "V49[7].peak")) << one.out;
    EXPECT_TRUE(has(one.err, "ran 512 cases (128 base samples × 4)")) << one.err;
    EXPECT_EQ(read_file(dir / "indices.png").substr(1, 3), "PNG");
    const std::vector<index_row> rows = parse_indices(read_file(dir / "one.csv"));
    ASSERT_EQ(rows.size(), 4u);
    for (size_t m = 0; m < 2; ++m) {
        const index_row &top = rows[2 * m], &none = rows[2 * m + 1];
        SCOPED_TRACE(top.measure);
        EXPECT_EQ(top.measure, m == 0 ? "V49[7].peak" : "V65[2].final");
        EXPECT_EQ(top.input, "282");
        EXPECT_EQ(none.input, "137");
        EXPECT_EQ(top.numbers[0], 1);
        EXPECT_EQ(none.numbers[0], 2);
        for (const size_t at : {1u, 4u}) {
            EXPECT_NEAR(top.numbers[at], 1.0, 0.1);                // the estimate, near 1
            EXPECT_LE(top.numbers[at + 1], 1.0 + 0.02);            // and its interval about it
            EXPECT_GE(top.numbers[at + 2], 1.0 - 0.02);
            for (size_t k = at; k < at + 3; ++k) EXPECT_EQ(none.numbers[k], 0.0);
        }
    }
}

TEST(Sensitivity, BadPlansAreRefusedBeforeAnythingRuns) {
    const temp_folder dir;
    const std::vector<std::string> ok{"sensitivity", "--sample", "282=uniform(0.3,0.5)", "--samples", "8"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = ok;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    expect_refused({
        {ok, "sensitivity needs --measure KIND:BLOCK"},
        {{"sensitivity", "--measure", "peak:49", "--samples", "8"}, "sensitivity needs --sample SLOT=DIST"},
        {{"sensitivity", "--sample", "282=uniform(0.3,0.5)", "--measure", "peak:49"}, "sensitivity needs --samples N"},
        {{"sensitivity", "--sample", "282=uniform(0.3,0.5)", "--samples", "1", "--measure", "peak:49"},
         "the Saltelli design needs at least 2 base samples"},
        {with({"--measure", "peak:150"}), "--measure peak:150: slot 150"},
        {with({"--measure", "peak:49", "--level", "1.5"}), "--level must lie between 0 and 1"},
        {{"sensitivity", "--sample", "282=normal(1,0)", "--samples", "8", "--measure", "peak:49"},
         "needs a positive sd, not 0"},
        {with({"--measure", "peak:49", "--plot", "c.bmp"}), "must end in .svg, .png or .pdf"},
    }, dir.path);
}

}  // namespace
