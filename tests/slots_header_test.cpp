// include/sim_slots.h against the model's facts table: the same stretches
// in the same order, with the same widths and roles, and the named scalars
// where the table has them. The header is what a host compiles against;
// the table is what every suite holds the library to.
#include <gtest/gtest.h>

#include <array>

#include "model_facts.hpp"
#include "sim_slots.h"

namespace {

struct header_row {
    const char *name;
    int first, width, role;
};

#define SIM_SLOTS_ROW(name, first, width, role) {#name, first, width, SIM_ROLE_##role},
constexpr header_row header_map[] = {SIM_BLOCKS(SIM_SLOTS_ROW)};
#undef SIM_SLOTS_ROW

constexpr int role_code(simfacts::slot_role r) {
    switch (r) {
        case simfacts::slot_role::clock: return SIM_ROLE_CLOCK;
        case simfacts::slot_role::level: return SIM_ROLE_LEVEL;
        case simfacts::slot_role::auxiliary: return SIM_ROLE_AUX;
        case simfacts::slot_role::input: return SIM_ROLE_INPUT;
        case simfacts::slot_role::initial_time: return SIM_ROLE_INITIAL_TIME;
        case simfacts::slot_role::untouched: return SIM_ROLE_UNTOUCHED;
    }
    return -1;
}

constexpr bool header_matches_facts() {
    if (std::size(header_map) != std::size(simfacts::variable_store)) return false;
    for (std::size_t i = 0; i < std::size(header_map); ++i) {
        const auto &f = simfacts::variable_store[i];
        if (header_map[i].first != f.first || header_map[i].width != f.width || header_map[i].role != role_code(f.role))
            return false;
    }
    return true;
}
static_assert(header_matches_facts(), "sim_slots.h lists the facts table's stretches");
static_assert(SIM_CLOCK == simfacts::clock_slot && SIM_INITIAL_TIME == simfacts::initial_time_slot &&
              SIM_PULSE_DIVISOR == simfacts::pulse_divisor_slot && SIM_PULSE_TIMES == simfacts::pulse_time_block);
static_assert(SIM_LEVEL_BLOCKS == simfacts::level_blocks.size() && SIM_AUX_BLOCKS == simfacts::auxiliary_blocks.size() &&
              SIM_INPUT_BLOCKS == simfacts::input_blocks.size());

// The same at run time, so that a difference names its row.
TEST(SlotsHeader, EveryStretchIsTheFactsTables) {
    ASSERT_EQ(std::size(header_map), std::size(simfacts::variable_store));
    for (std::size_t i = 0; i < std::size(header_map); ++i) {
        const auto &f = simfacts::variable_store[i];
        EXPECT_EQ(header_map[i].first, f.first) << header_map[i].name;
        EXPECT_EQ(header_map[i].width, f.width) << header_map[i].name;
        EXPECT_EQ(header_map[i].role, role_code(f.role)) << header_map[i].name;
    }
    // Names follow the role and the first slot, as hosts spell them.
    EXPECT_EQ(SIM_LEVEL_49, 49);
    EXPECT_EQ(SIM_AUX_193, 193);
    EXPECT_EQ(SIM_INPUT_282, 282);
    EXPECT_STREQ(header_map[7].name, "LEVEL_49");
}

}  // namespace
