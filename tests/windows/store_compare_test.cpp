// The comparison rule of sim_store_compare, on the scenario's real records
// (from SIM.so) with single values changed as another platform might change
// them, or as a fault would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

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

uint64_t bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}
double number(uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

store_record &find(std::vector<store_record> &records, stage s, int point) {
    for (store_record &r : records)
        if (r.after == s && r.point == point) return r;
    throw std::runtime_error("no such record");
}

// Moves a number `ulps` representable doubles up (towards +infinity for positive values).
uint64_t moved(uint64_t b, int ulps) { return b + static_cast<uint64_t>(ulps); }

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

TEST(StoreCompare, IdenticalRunsAgreeAndTheScenarioReachesEveryRule) {
    const comparison c = compare_records(reference(), reference(), default_max_ulps);
    EXPECT_EQ(c.violations, std::vector<std::string>{});
    auto slot = [&](bool vars, int s) { return c.slots.at(static_cast<size_t>(vars ? s : SIM_VAR_SLOTS + s)); };
    // Exact throughout: inputs, block 89, the pulse 339, the clock and its rate.
    for (int s : {0, 89, 96, 290, 339, 346, 411, 508}) EXPECT_FALSE(slot(true, s).depends_on_exp_log) << "V[" << s << "]";
    EXPECT_FALSE(slot(false, 0).depends_on_exp_log);
    // On exp or log at some point: the exp blocks themselves, and a level
    // that integrates one of them.
    for (int s : {169, 161, 177, 185, 153, 105, 193, 33}) EXPECT_TRUE(slot(true, s).depends_on_exp_log) << "V[" << s << "]";
}

struct change {
    const char *what;
    stage after;
    int point;
    bool vars;
    int slot;
    // New bits from the reference bits.
    uint64_t (*to)(uint64_t);
    const char *violation;  // expected text of the one violation, or null
};

const change changes[] = {
    {"input slot, 1 ulp", stage::aux, 0, true, 97, [](uint64_t b) { return moved(b, 1); }, "V[97]"},
    {"block 89 (a true division), 1 ulp", stage::aux, 0, true, 92, [](uint64_t b) { return moved(b, 1); },
     "depends on no exp or log"},
    {"exp block 169, 3 ulps", stage::aux, 0, true, 170, [](uint64_t b) { return moved(b, 3); }, nullptr},
    {"exp block 169, 9 ulps", stage::aux, 0, true, 170, [](uint64_t b) { return moved(b, 9); }, "by 9 units"},
    // Block 420 element 0 switches to block 347 (exp), element 4 to input 428.
    {"420 on the exp branch", stage::aux, 0, true, 420, [](uint64_t b) { return moved(b, 2); }, nullptr},
    {"420 on the input branch", stage::aux, 0, true, 424, [](uint64_t b) { return moved(b, 1); }, "V[424]"},
    // Level 33 is exact after comp_init; after one Euler step it carries 193 (exp).
    {"level 33 after comp_init", stage::init, 0, true, 33, [](uint64_t b) { return b ^ 0x8000000000000000u; }, "V[33]"},
    {"level 33 after a step", stage::step, 0, true, 33, [](uint64_t b) { return moved(b, 1); }, nullptr},
    {"rate of level 33", stage::rate, 0, false, 33, [](uint64_t b) { return moved(b, 1); }, nullptr},
    {"rate of level 41 (exact)", stage::rate, 0, false, 41, [](uint64_t b) { return moved(b, 1); }, "R[41]"},
    // Element 1 of block 525 is the logarithm's NaN: any NaN agrees, a number does not.
    {"another NaN from log", stage::aux, 0, true, 526, [](uint64_t) { return uint64_t{0x7FF8000000000000u}; }, nullptr},
    {"a number for the NaN", stage::aux, 0, true, 526, [](uint64_t) { return bits(1.0); }, "a NaN against a number"},
    {"a NaN in an exact slot", stage::aux, 0, true, 290, [](uint64_t) { return uint64_t{0x7FF8000000000001u}; }, "V[290]"},
};

TEST(StoreCompare, ChangedValuesAreJudgedByTheirDependence) {
    for (const change &ch : changes) {
        std::vector<store_record> other = reference();
        store_record &r = find(other, ch.after, ch.point);
        uint64_t &b = ch.vars ? r.vars.at(static_cast<size_t>(ch.slot)) : r.rates.at(static_cast<size_t>(ch.slot));
        if (ch.slot == 526) ASSERT_TRUE(std::isnan(number(b))) << "the scenario's log of a negative base";
        b = ch.to(b);
        const comparison c = compare_records(reference(), other, default_max_ulps);
        if (ch.violation == nullptr) {
            EXPECT_EQ(c.violations, std::vector<std::string>{}) << ch.what;
        } else {
            ASSERT_EQ(c.violations.size(), 1u) << ch.what << ": " << testing::PrintToString(c.violations);
            EXPECT_NE(c.violations[0].find(ch.violation), std::string::npos) << ch.what << ": " << c.violations[0];
        }
    }
}

TEST(StoreCompare, RunsOfDifferentShapeDisagree) {
    std::vector<store_record> shorter = reference();
    shorter.pop_back();
    EXPECT_FALSE(compare_records(reference(), shorter, default_max_ulps).violations.empty());
    std::vector<store_record> swapped = reference();
    std::swap(swapped[1], swapped[2]);
    EXPECT_FALSE(compare_records(reference(), swapped, default_max_ulps).violations.empty());
}

TEST(StoreRecords, TextFormRoundTripsAndNamesBadLines) {
    std::stringstream text;
    write_records(text, reference());
    const auto back = read_records(text, "records.txt");
    ASSERT_EQ(back.size(), reference().size());
    EXPECT_EQ(compare_records(reference(), back, 0).violations, std::vector<std::string>{});
    for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].vars, reference()[i].vars);

    std::stringstream bad("init 0 vars 3ff0000000000000 xyz\n");
    try {
        read_records(bad, "bad.txt");
        ADD_FAILURE() << "accepted a bad line";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("bad.txt:1: slot 1: 'xyz'"), std::string::npos) << e.what();
    }
}

}  // namespace
