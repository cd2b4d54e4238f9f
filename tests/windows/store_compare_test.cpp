// The comparison rule of sim_store_compare, on the scenario's real records
// (from SIM.so) with single values changed as another platform might change
// them, or as a fault would.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "scenario.hpp"
#include "sim_library.hpp"
#include "store_compare.hpp"

using namespace simwin;

namespace {

const std::vector<store_record> &reference() {
    static const std::vector<store_record> records = [] {
        sim_library lib(SIM_LIBRARY_PATH);
        return run_scenario(lib.run_entry_points());
    }();
    return records;
}

const bounds_result &reference_bounds() {
    static const bounds_result b = exp_log_bounds(reference());
    return b;
}

uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }
double number(uint64_t b) { return std::bit_cast<double>(b); }

size_t record_index(stage s, int point) {
    for (size_t i = 0; i < reference().size(); ++i)
        if (reference()[i].after == s && reference()[i].point == point) return i;
    throw std::runtime_error("no such record");
}

TEST(UlpDistance, CountsRepresentableSteps) {
    struct row {
        double a, b;
        uint64_t distance;
    };
    const double tiny = std::numeric_limits<double>::denorm_min();
    const row rows[] = {
        {1.0, 1.0, 0},
        {1.0, std::nextafter(1.0, 2.0), 1},
        {1.0, std::nextafter(1.0, 0.0), 1},
        {0.0, -0.0, 0},
        {-tiny, tiny, 2},
        {-1.0, 1.0, 2 * bits(1.0)},
        {2.0, std::nextafter(std::nextafter(2.0, 0.0), 0.0), 2},
    };
    for (const row &r : rows) {
        EXPECT_EQ(ulp_distance(bits(r.a), bits(r.b)), r.distance) << r.a << " " << r.b;
        EXPECT_EQ(ulp_distance(bits(r.b), bits(r.a)), r.distance) << r.b << " " << r.a;
    }
}

TEST(ExpLogBounds, EquationsHereGiveTheLibrarysValues) {
    EXPECT_EQ(reference_bounds().violations, std::vector<std::string>{});
    // A reference whose block 89 is off by one unit is not what the equations give.
    std::vector<store_record> wrong = reference();
    wrong[record_index(stage::aux, 3)].vars[92] += 1;
    const auto found = exp_log_bounds(wrong).violations;
    ASSERT_EQ(found.size(), 1u) << testing::PrintToString(found);
    EXPECT_NE(found[0].find("aux 3: V[92]: the equations give"), std::string::npos) << found[0];
}

TEST(ExpLogBounds, FollowTheDependenceOnExpAndLog) {
    const auto &b = reference_bounds().records;
    const size_t init = record_index(stage::init, 0), aux0 = record_index(stage::aux, 0);
    const size_t rate0 = record_index(stage::rate, 0), step0 = record_index(stage::step, 0);
    const size_t rate6 = record_index(stage::rate, 6), step6 = record_index(stage::step, 6);
    // Never on exp or log: inputs, block 89, the pulse, the clock and its rate.
    for (size_t i = 0; i < b.size(); ++i) {
        for (int s : {0, 89, 96, 97, 290, 339, 346, 411, 508}) EXPECT_EQ(b[i].vars[static_cast<size_t>(s)], 0.0) << "V[" << s << "] record " << i;
        EXPECT_EQ(b[i].rates[0], 0.0);
    }
    // Each exp result, from the first auxiliary pass on.
    for (int s : {161, 169, 177, 185, 153, 105, 525 + 3}) EXPECT_GT(b[aux0].vars[static_cast<size_t>(s)], 0.0) << "V[" << s << "]";
    // A switch carries it only on the branch its element takes: block 420
    // takes block 347 (exp) for elements 0 to 3, input 428 for 4 to 7.
    EXPECT_GT(b[aux0].vars[420], 0.0);
    EXPECT_EQ(b[aux0].vars[424], 0.0);
    // Element 3 of level 33 starts exact; its rate stays exact while level 49
    // is 0 (block 193 is a product with it), and the level takes on the
    // rate's dependence with the step after that.
    EXPECT_EQ(b[init].vars[36], 0.0);
    EXPECT_EQ(b[rate0].rates[36], 0.0);
    EXPECT_EQ(b[step0].vars[36], 0.0);
    EXPECT_GT(b[rate6].rates[36], 0.0);
    EXPECT_GT(b[step6].vars[36], 0.0);
    // 1 - exp(-x) with x small (level 41 starts at 0 in elements 0, 2, 4, 6):
    // one unit of the exp result is many units of block 169.
    double most_ulps = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        const double v = number(reference()[i].vars[171]);
        if (v != 0.0) most_ulps = std::max(most_ulps, b[i].vars[171] / (std::nextafter(v, 2.0) - v));
    }
    EXPECT_GT(most_ulps, 16.0) << "block 169 element 2 is never ill-conditioned in this scenario";
}

struct change {
    const char *what;
    stage after;
    int point;
    bool vars;
    int slot;
    double bounds;          // new value: reference + this many times the bound (for a bound of 0: one ulp up)
    const char *violation;  // expected text of the one violation, or null
};

const change changes[] = {
    {"an input", stage::aux, 0, true, 97, 0, "depends on no exp or log"},
    {"block 89, a true division", stage::aux, 0, true, 92, 0, "V[92]"},
    {"exp block 169 within the bound", stage::aux, 5, true, 170, 1.5, nullptr},
    {"exp block 169 past it", stage::aux, 5, true, 170, 3, "times the bound"},
    {"block 420 on the exp branch", stage::aux, 0, true, 420, 1.5, nullptr},
    {"block 420 on the input branch", stage::aux, 0, true, 424, 0, "V[424]"},
    {"level 33 after comp_init", stage::init, 0, true, 33, 0, "V[33]"},
    {"level 33 after a step", stage::step, 6, true, 36, 1.5, nullptr},
    {"rate of level 33", stage::rate, 6, false, 36, 1.9, nullptr},
    {"rate of level 41, exact at first", stage::rate, 0, false, 41, 0, "R[41]"},
};

uint64_t changed(uint64_t b, double bound, double times) {
    if (bound == 0.0) return b + 1;
    return bits(number(b) + times * bound);
}

TEST(StoreCompare, IdenticalRunsAgree) {
    EXPECT_EQ(compare_records(reference(), reference()).violations, std::vector<std::string>{});
}

TEST(StoreCompare, ChangedValuesAreJudgedByTheirBound) {
    for (const change &ch : changes) {
        std::vector<store_record> other = reference();
        const size_t i = record_index(ch.after, ch.point);
        const auto k = static_cast<size_t>(ch.slot);
        uint64_t &b = ch.vars ? other[i].vars.at(k) : other[i].rates.at(k);
        const double bound = ch.vars ? reference_bounds().records[i].vars[k] : reference_bounds().records[i].rates[k];
        ASSERT_EQ(bound == 0.0, ch.bounds == 0) << ch.what << ": bound " << bound;
        b = changed(b, bound, ch.bounds);
        ASSERT_NE(b, ch.vars ? reference()[i].vars[k] : reference()[i].rates[k]) << ch.what;
        const comparison c = compare_records(reference(), other);
        if (ch.violation == nullptr) {
            EXPECT_EQ(c.violations, std::vector<std::string>{}) << ch.what;
        } else {
            ASSERT_EQ(c.violations.size(), 1u) << ch.what << ": " << testing::PrintToString(c.violations);
            EXPECT_NE(c.violations[0].find(ch.violation), std::string::npos) << ch.what << ": " << c.violations[0];
        }
    }
}

TEST(StoreCompare, NaNsAgreeOnlyWhereALogOrExpMadeThem) {
    struct row {
        const char *what;
        int slot;
        uint64_t to;
        const char *violation;
    };
    // Element 1 of block 525 is the logarithm of a negative base: a NaN.
    const row rows[] = {
        {"another NaN from log", 526, 0x7FF8000000000000u, nullptr},
        {"a number for the NaN", 526, bits(1.0), "a NaN against a number"},
        {"a NaN in an input", 290, 0x7FF8000000000001u, "depends on no exp or log"},
    };
    const size_t i = record_index(stage::aux, 0);
    ASSERT_TRUE(std::isnan(number(reference()[i].vars[526])));
    for (const row &r : rows) {
        std::vector<store_record> other = reference();
        other[i].vars[static_cast<size_t>(r.slot)] = r.to;
        const auto found = compare_records(reference(), other).violations;
        if (r.violation == nullptr) {
            EXPECT_EQ(found, std::vector<std::string>{}) << r.what;
        } else {
            ASSERT_EQ(found.size(), 1u) << r.what << ": " << testing::PrintToString(found);
            EXPECT_NE(found[0].find(r.violation), std::string::npos) << r.what << ": " << found[0];
        }
    }
}

TEST(StoreCompare, RunsOfDifferentShapeDisagree) {
    std::vector<store_record> shorter = reference();
    shorter.pop_back();
    EXPECT_FALSE(compare_records(reference(), shorter).violations.empty());
    std::vector<store_record> swapped = reference();
    std::swap(swapped[1], swapped[2]);
    EXPECT_FALSE(compare_records(reference(), swapped).violations.empty());
}

TEST(StoreRecords, TextFormRoundTripsAndNamesBadLines) {
    std::stringstream text;
    write_records(text, reference());
    const auto back = read_records(text, "records.txt");
    ASSERT_EQ(back.size(), reference().size());
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].vars, reference()[i].vars);
        EXPECT_EQ(back[i].rates, reference()[i].rates);
    }
    std::stringstream bad("init 0 vars 3ff0000000000000 xyz\n");
    try {
        read_records(bad, "bad.txt");
        ADD_FAILURE() << "accepted a bad line";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("bad.txt:1: slot 1: 'xyz'"), std::string::npos) << e.what();
    }
}

}  // namespace
