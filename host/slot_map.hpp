// The variable store's slot map, encoded once for the host: every stretch of
// slots with its role. Validation of inputs, `simrun info` and the column
// names all read it.
#pragma once

#include <array>
#include <span>
#include <string>

#include "sim.h"

namespace simhost {

enum class slot_role {
    clock,         // V[0], the simulation time
    level,         // a block that the host advances from its rates
    auxiliary,     // a block that the library computes
    input,         // a block or scalar that the host fills
    initial_time,  // V[290], filled from the run's start
    untouched,     // no pass reads or writes it
};

// A stretch of slots: a block of eight, a scalar, or an untouched stretch.
struct slot_stretch {
    int first;
    int width;
    slot_role role;
    const char *use;  // what the model does with an input, in brief
};

// Every slot from 0 to SIM_VAR_SLOTS - 1, in order.
std::span<const slot_stretch> slot_stretches();

// The stretch that holds `slot` (0 to SIM_VAR_SLOTS - 1), or null.
const slot_stretch *stretch_of(int slot);

// "level", "auxiliary", ...
const char *role_name(slot_role role);

// The eleven level blocks, in slot order.
inline constexpr std::array<int, 11> level_blocks{1, 9, 17, 25, 33, 41, 49, 57, 65, 73, 81};

// The scalar input that divides the pulse; the host fills it with the time
// step unless the scenario sets it.
inline constexpr int pulse_divisor_slot = 508;
// The initial time.
inline constexpr int initial_time_slot = 290;
// The input block of the pulse times.
inline constexpr int pulse_time_block = 476;

// Why `slot` (with element `element`, or -1 for all elements) cannot be set
// as an input; empty when it can. The text names the slot's role.
std::string input_refusal(int slot, int element);

// Why `block` cannot be an output column; empty when it can.
std::string column_refusal(int block);

}  // namespace simhost
