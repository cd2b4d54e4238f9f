// The variable store's slot map as the host uses it: the model's table
// (facts/model_facts.hpp) and what the host makes of it, the refusals of
// inputs and columns that name a slot's role. Validation of inputs,
// `simrun info` and the column names all read it.
#pragma once

#include <span>
#include <string>

#include "model_facts.hpp"
#include "sim.h"

namespace simhost {

using simfacts::slot_role;
using simfacts::slot_stretch;

// Every slot from 0 to SIM_VAR_SLOTS - 1, in order.
inline std::span<const slot_stretch> slot_stretches() { return simfacts::variable_store; }

// The stretch that holds `slot` (0 to SIM_VAR_SLOTS - 1), or null.
inline const slot_stretch *stretch_of(int slot) { return simfacts::stretch_of(slot); }

// "level", "auxiliary", ...
const char *role_name(slot_role role);
// An input's kind as data names it ("time_constant") and for people ("time
// constant"); empty for none.
const char *input_kind_key(simfacts::input_kind kind);
const char *input_kind_name(simfacts::input_kind kind);

// The role as data names it: "clock", "level", "auxiliary", "input",
// "initial_time", "untouched".
const char *role_key(slot_role role);

using simfacts::initial_time_slot;
using simfacts::level_blocks;
using simfacts::pulse_divisor_slot;
using simfacts::pulse_time_block;

// Why `slot` (with element `element`, or -1 for all elements) cannot be set
// as an input; empty when it can. The text names the slot's role.
std::string input_refusal(int slot, int element);

// Why `block` cannot be an output column; empty when it can.
std::string column_refusal(int block);

}  // namespace simhost
