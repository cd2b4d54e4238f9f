// The names that hosts and the library use for the stores, held to the
// model's facts table at compile time: this file only compiles when they
// agree, and there is nothing left to check when it runs.
//
// - include/sim_slots.h (what a host compiles against): the same stretches in
//   the same order, with the same widths and roles; each input's kind, the
//   infinities it takes and its use text; the named scalars and the counts.
// - src/model/slots.hpp (what the library's equations are written in): every
//   block it names, with its role, in slot order, and its scalars.
#include <cstddef>
#include <iterator>
#include <string_view>

#include "model/slots.hpp"
#include "model_facts.hpp"
#include "sim_slots.h"

namespace {

using simfacts::input_kind;
using simfacts::infinity_use;
using simfacts::slot_role;

// ---- include/sim_slots.h ---------------------------------------------------

struct header_row {
    int first, width, role;
};
#define SIM_SLOTS_ROW(name, first, width, role) {first, width, SIM_ROLE_##role},
constexpr header_row header_map[] = {SIM_BLOCKS(SIM_SLOTS_ROW)};
#undef SIM_SLOTS_ROW

struct header_input {
    int first, kind, infinity;
    std::string_view use;
};
#define SIM_INPUTS_ROW(first, kind, infinity, use) {first, SIM_KIND_##kind, SIM_INFINITY_##infinity, use},
constexpr header_input header_inputs[] = {SIM_INPUTS(SIM_INPUTS_ROW)};
#undef SIM_INPUTS_ROW

constexpr int role_code(slot_role r) {
    switch (r) {
        case slot_role::clock: return SIM_ROLE_CLOCK;
        case slot_role::level: return SIM_ROLE_LEVEL;
        case slot_role::auxiliary: return SIM_ROLE_AUX;
        case slot_role::input: return SIM_ROLE_INPUT;
        case slot_role::initial_time: return SIM_ROLE_INITIAL_TIME;
        case slot_role::untouched: return SIM_ROLE_UNTOUCHED;
    }
    return -1;
}

constexpr int kind_code(input_kind k) {
    switch (k) {
        case input_kind::none: return 0;
        case input_kind::factor: return SIM_KIND_FACTOR;
        case input_kind::divisor: return SIM_KIND_DIVISOR;
        case input_kind::time_constant: return SIM_KIND_TIME_CONSTANT;
        case input_kind::pulse_time: return SIM_KIND_PULSE_TIME;
        case input_kind::switch_kind: return SIM_KIND_SWITCH;
        case input_kind::alternative: return SIM_KIND_ALTERNATIVE;
    }
    return -1;
}

constexpr int infinity_code(infinity_use i) {
    switch (i) {
        case infinity_use::refused: return SIM_INFINITY_REFUSED;
        case infinity_use::positive: return SIM_INFINITY_POSITIVE;
        case infinity_use::both: return SIM_INFINITY_BOTH;
    }
    return -1;
}

constexpr bool header_map_is_the_facts() {
    if (std::size(header_map) != std::size(simfacts::variable_store)) return false;
    for (std::size_t i = 0; i < std::size(header_map); ++i) {
        const auto &f = simfacts::variable_store[i];
        if (header_map[i].first != f.first || header_map[i].width != f.width || header_map[i].role != role_code(f.role))
            return false;
    }
    return true;
}

constexpr bool header_inputs_are_the_facts() {
    std::size_t i = 0;
    for (const auto &f : simfacts::variable_store) {
        if (f.role != slot_role::input) continue;
        if (i == std::size(header_inputs)) return false;
        const header_input &h = header_inputs[i++];
        if (h.first != f.first || h.kind != kind_code(f.kind) || h.infinity != infinity_code(f.infinity) ||
            h.use != std::string_view(f.use))
            return false;
    }
    return i == std::size(header_inputs);
}

static_assert(header_map_is_the_facts(), "sim_slots.h lists the facts table's stretches");
static_assert(header_inputs_are_the_facts(), "sim_slots.h gives each input the facts table's kind, infinities and use");
static_assert(SIM_CLOCK == simfacts::clock_slot && SIM_INITIAL_TIME == simfacts::initial_time_slot &&
              SIM_PULSE_DIVISOR == simfacts::pulse_divisor_slot && SIM_PULSE_TIMES == simfacts::pulse_time_block);
static_assert(SIM_LEVEL_BLOCKS == simfacts::level_blocks.size() && SIM_AUX_BLOCKS == simfacts::auxiliary_blocks.size() &&
              SIM_INPUT_BLOCKS == simfacts::input_blocks.size());

// ---- src/model/slots.hpp ---------------------------------------------------

struct model_row {
    std::string_view role;
    int first;
};
#define SIM_MODEL_ROW(role, first) {#role, first},
constexpr model_row model_blocks[] = {SIM_MODEL_BLOCKS(SIM_MODEL_ROW)};
#undef SIM_MODEL_ROW

constexpr std::string_view model_role(slot_role r) {
    switch (r) {
        case slot_role::level: return "level";
        case slot_role::auxiliary: return "aux";
        case slot_role::input: return "input";
        default: return "";
    }
}

// Every block of eight in the facts, in slot order, and no other.
constexpr bool model_blocks_are_the_facts() {
    std::size_t i = 0;
    for (const auto &f : simfacts::variable_store) {
        if (f.width != SIM_ELEMENTS || model_role(f.role).empty()) continue;
        if (i == std::size(model_blocks)) return false;
        const model_row &m = model_blocks[i++];
        if (m.first != f.first || m.role != model_role(f.role)) return false;
    }
    return i == std::size(model_blocks);
}

static_assert(model_blocks_are_the_facts(), "src/model/slots.hpp names the facts table's blocks with their roles");
static_assert(sim::model::clock_0.slot == simfacts::clock_slot && sim::model::input_290.slot == simfacts::initial_time_slot &&
                  sim::model::input_508.slot == simfacts::pulse_divisor_slot,
              "src/model/slots.hpp's scalars are the facts table's");
static_assert(sim::model::input_282.first == 282 && sim::model::level_49.first == 49 && sim::model::aux_193.first == 193,
              "a name says its block's role and first slot");

}  // namespace
