// The fixture host's guard pages: the first byte past the gv block, each store,
// the lookup records and the work area is inaccessible, and a write into the
// lead bytes just below one of them shows as a change.
#include <gtest/gtest.h>

#include <functional>

#include "support/guarded_host.hpp"

using namespace simtest;

namespace {

struct edge {
    const char *what;
    std::function<unsigned char *(host &)> first_byte_past;
};

const edge edges[] = {
    {"gv block byte 832", [](host &h) { return reinterpret_cast<unsigned char *>(&h.gv) + SIM_GV_BLOCK_SIZE; }},
    {"variable store slot 533", [](host &h) { return reinterpret_cast<unsigned char *>(h.vars.data() + SIM_VAR_SLOTS); }},
    {"rate store slot 89", [](host &h) { return reinterpret_cast<unsigned char *>(h.rates.data() + SIM_RATE_SLOTS); }},
    {"byte past the lookup records",
     [](host &h) { return reinterpret_cast<unsigned char *>(h.records.data() + SIM_ELEMENTS); }},
    {"work area byte 1128", [](host &h) { return static_cast<unsigned char *>(h.gv.work) + SIM_WORK_SIZE; }},
};

TEST(GuardedFixtureDeathTest, FirstBytePastEachRegionFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const edge &x : edges) {
        host h;
        h.make_ready();
        unsigned char *past = x.first_byte_past(h);
        // The last byte inside is usable; the next one is not, for reading or writing.
        past[-1] = past[-1];
        EXPECT_DEATH({ volatile unsigned char v = *past; (void)v; }, "") << x.what;
        EXPECT_DEATH({ *static_cast<volatile unsigned char *>(past) = 0; }, "") << x.what;
    }
}

TEST(GuardedFixture, RegionsHoldTheirObjectsExactly) {
    host h;
    h.make_ready();
    EXPECT_EQ(h.vars.size(), size_t{SIM_VAR_SLOTS});
    EXPECT_EQ(h.rates.size(), size_t{SIM_RATE_SLOTS});
    EXPECT_EQ(h.records.size(), size_t{SIM_ELEMENTS});
    EXPECT_EQ(h.gv.vars, h.vars.data());
    EXPECT_EQ(h.gv.rates, h.rates.data());
    EXPECT_EQ(h.gv.lookups, h.records.data());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h.gv.work) % 8, 0u);
    EXPECT_THROW(h.V(SIM_VAR_SLOTS), std::out_of_range);
    EXPECT_THROW(h.R(SIM_RATE_SLOTS), std::out_of_range);
    EXPECT_THROW(h.V(-1), std::out_of_range);
}

TEST(GuardedFixture, WriteJustBelowARegionIsAChange) {
    const std::function<unsigned char *(host &)> first_bytes[] = {
        [](host &h) { return reinterpret_cast<unsigned char *>(&h.gv); },
        [](host &h) { return reinterpret_cast<unsigned char *>(h.vars.data()); },
        [](host &h) { return reinterpret_cast<unsigned char *>(h.rates.data()); },
        [](host &h) { return reinterpret_cast<unsigned char *>(h.records.data()); },
        [](host &h) { return static_cast<unsigned char *>(h.gv.work); },
    };
    for (const auto &first : first_bytes) {
        host h;
        h.make_ready();
        const snapshot before(h);
        first(h)[-1] ^= 1;
        const auto changes = unexpected_changes(before, snapshot(h), {});
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_NE(changes[0].find("byte 1 below"), std::string::npos) << changes[0];
    }
}

}  // namespace
