// Scenarios: a file and --set options overlay the built-in default, and a
// file that cannot be used changes nothing.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "system/errors.hpp"
#include "run/slot_map.hpp"
#include "support.hpp"

using namespace simhost;

namespace {

// Each element of each stretch is tested in both directions: an input that is not marked as given
// fails, and so does a level or auxiliary that is. The one input that must not be given is
// pulse_divisor_slot, and check_scenario has to accept its absence.
TEST(Scenario, TheDefaultGivesEveryInputAValue) {
    const scenario s = default_scenario();
    EXPECT_NO_THROW(check_scenario(s));
    for (const slot_stretch &stretch : slot_stretches())
        for (int e = 0; e < stretch.width; ++e)
            EXPECT_EQ(s.given.test(static_cast<size_t>(stretch.first + e)),
                      stretch.role == slot_role::input && stretch.first != pulse_divisor_slot)
                << stretch.first + e;
    // The pulse divisor follows the time step unless it is set.
    scenario t = s;
    overlay_text(t, "[run]\ndt = 0.5\n", "t.toml");
    EXPECT_EQ(pulse_divisor(t), 0.5);
    // Slot 508 holds the pulse divisor. Once it is set, its value 2 wins, although dt is still 0.5
    // in the same scenario.
    apply_set_option(t, "508=2");
    EXPECT_EQ(pulse_divisor(t), 2.0);
}

// The default scenario's text, as a scenario file on an empty scenario, gives
// the default scenario itself, bit for bit.
TEST(Scenario, TheDefaultTextGivesTheDefault) {
    const scenario d = default_scenario();
    // This starts empty and not from the default, so that a setting missing from the text can show
    // up as a difference.
    scenario s;
    overlay_text(s, default_scenario_text(), "default.toml");
    EXPECT_EQ(s.title, d.title);
    EXPECT_EQ(s.run.start, d.run.start);
    EXPECT_EQ(s.run.stop, d.run.stop);
    EXPECT_EQ(s.run.dt, d.run.dt);
    EXPECT_EQ(s.run.method, d.run.method);
    EXPECT_EQ(s.run.every, d.run.every);
    EXPECT_EQ(s.given, d.given);
    for (size_t slot = 0; slot < s.inputs.size(); ++slot)
        EXPECT_EQ(std::bit_cast<uint64_t>(s.inputs[slot]), std::bit_cast<uint64_t>(d.inputs[slot])) << slot;
    for (size_t e = 0; e < SIM_ELEMENTS; ++e) {
        EXPECT_EQ(s.lookups[e].x, d.lookups[e].x) << e;
        EXPECT_EQ(s.lookups[e].y, d.lookups[e].y) << e;
    }
}

TEST(Scenario, AFileStatesOnlyWhatDiffers) {
    const scenario base = default_scenario();
    scenario s = base;
    overlay_text(s,
                 "[run]\nstop = 30\n"
                 "[inputs]\n97 = 2\n113 = [1, 2, 3, 4, 5, 6, 7, 8]\n\"282[3]\" = 0.5\n"
                 "[lookups.2]\nx = [0, 1]\ny = [1, 0]\n"
                 "[labels]\n49 = \"infected\"\n",
                 "t.toml");
    EXPECT_EQ(s.run.stop, 30.0);
    EXPECT_EQ(s.run.start, base.run.start);
    EXPECT_EQ(s.run.dt, base.run.dt);
    // A single number fills its whole block, so 97 = 2 reaches slots 97 to 104. An array gives one
    // value per element: slot 116 gets 116 - 112 = 4. "282[3]" is slot 282 + 3 = 285 alone, and
    // its neighbours keep the base value.
    for (int slot = 0; slot < SIM_VAR_SLOTS; ++slot) {
        double expected = base.inputs[static_cast<size_t>(slot)];
        if (slot >= 97 && slot < 105) expected = 2;
        if (slot >= 113 && slot < 121) expected = slot - 112;
        if (slot == 285) expected = 0.5;
        EXPECT_EQ(s.inputs[static_cast<size_t>(slot)], expected) << slot;
    }
    for (size_t e = 0; e < SIM_ELEMENTS; ++e)
        EXPECT_EQ(s.lookups[e].y, e == 2 ? (std::vector<double>{1, 0}) : base.lookups[e].y) << e;
    EXPECT_EQ(column_name(s, 49, 3), "infected[3]");
    EXPECT_EQ(column_name(s, 33, 0), "V33[0]");
}

TEST(Scenario, SetOverridesAllElementsOrOne) {
    scenario s = default_scenario();
    apply_set_option(s, "282=0.4");
    // The order matters: the option for the whole block, coming second, would write over element 3
    // as well.
    apply_set_option(s, "282[3]=0.5");
    for (int e = 0; e < SIM_ELEMENTS; ++e) EXPECT_EQ(s.inputs[static_cast<size_t>(282 + e)], e == 3 ? 0.5 : 0.4);
}

TEST(Scenario, AFileThatCannotBeUsedChangesNothing) {
    scenario s = default_scenario();
    // The first table is fine; the error comes later in the file.
    EXPECT_THROW(overlay_text(s, "[run]\nstop = 30\n[inputs]\n97 = 2\n49 = 1\n", "t.toml"), input_error);
    EXPECT_EQ(s.run.stop, default_scenario().run.stop);
    EXPECT_EQ(s.inputs[97], default_scenario().inputs[97]);
}

}  // namespace
