// The golden result: tests/golden/default-run.txt holds the stores of a short
// run of the default scenario after every pass and Euler step at a few
// evaluation points (support/golden_run.hpp). It was written by the reference
// model (tests/golden/write_golden.cpp), not by the library; the library must
// give it bit for bit, and the reference model must still give it, so that a
// change to an equation in either shows here until both agree and the file is
// written again.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "golden/golden_reference.hpp"
#include "support/golden_run.hpp"
#include "support/guarded_host.hpp"

using namespace simtest;

namespace {

// The golden run's passes through the loaded library, on the guarded host's
// gv block pointed at the run's stores.
struct library_passes {
    host h;

    void start(double *vars, double *rates) {
        h.gv.vars = vars;
        h.gv.rates = rates;
        lookups().gv = &h.gv;
        lookups().behaviour = [](sim_lookup_record *, double x) { return golden_lookup(x); };
        h.make_ready();
    }
    void init() { api().comp_init(&h.gv); }
    void aux() { api().comp_aux(&h.gv); }
    void rate() { api().comp_rate(&h.gv); }
    ~library_passes() { lookups().behaviour = nullptr; }
};

std::vector<simwin::store_record> golden_file() {
    std::ifstream in(SIM_GOLDEN_FILE, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + std::string(SIM_GOLDEN_FILE));
    return simwin::read_records(in, SIM_GOLDEN_FILE);
}

// The first few slots in which two runs differ, as readable lines.
std::vector<std::string> differences(const std::vector<simwin::store_record> &got,
                                     const std::vector<simwin::store_record> &want) {
    std::vector<std::string> out;
    if (got.size() != want.size()) {
        out.push_back(std::to_string(got.size()) + " records against " + std::to_string(want.size()));
        return out;
    }
    for (size_t i = 0; i < got.size() && out.size() < 12; ++i) {
        const simwin::store_record &a = got[i], &b = want[i];
        if (a.after != b.after || a.point != b.point) {
            out.push_back("record " + std::to_string(i) + " is of another stage or point");
            continue;
        }
        for (int which = 0; which < 2; ++which) {
            const auto &x = which == 0 ? a.vars : a.rates;
            const auto &y = which == 0 ? b.vars : b.rates;
            for (size_t s = 0; s < x.size() && out.size() < 12; ++s) {
                if (x[s] == y[s]) continue;
                char line[160];
                std::snprintf(line, sizeof line, "%s %d: %s[%zu] is %.17g, the golden result %.17g",
                              simwin::stage_name(a.after), a.point, which == 0 ? "V" : "R", s,
                              std::bit_cast<double>(x[s]), std::bit_cast<double>(y[s]));
                out.emplace_back(line);
            }
        }
    }
    return out;
}

TEST(GoldenResult, TheLibraryGivesIt) {
    library_passes passes;
    const auto records = golden_run(passes);
    EXPECT_EQ(differences(records, golden_file()), std::vector<std::string>{});
}

TEST(GoldenResult, TheReferenceModelWroteIt) {
    reference_passes passes;
    const auto records = golden_run(passes);
    EXPECT_EQ(differences(records, golden_file()), std::vector<std::string>{})
        << "the reference model no longer gives the golden result: after an equation change in both, "
           "write it again with sim_golden_write tests/golden/default-run.txt";
}

// The run reaches what the result is for: the pulse enters level 33 at point
// 40, and no value is NaN.
TEST(GoldenResult, CoversThePulseAndHoldsNumbers) {
    const auto records = golden_file();
    bool pulse = false;
    for (const simwin::store_record &r : records) {
        for (uint64_t b : r.vars) ASSERT_FALSE(std::isnan(std::bit_cast<double>(b)));
        for (uint64_t b : r.rates) ASSERT_FALSE(std::isnan(std::bit_cast<double>(b)));
        if (r.after == simwin::stage::aux && std::bit_cast<double>(r.vars[339]) != 0.0) pulse = pulse || r.point == 40;
    }
    EXPECT_TRUE(pulse);
}

}  // namespace
