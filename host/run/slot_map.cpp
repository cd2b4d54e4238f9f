/*
 * Turns slot numbers and roles into text: keys for data, names for sentences, and the reasons a
 * slot is refused as an input or an output column. Both refusal functions look the slot up with
 * stretch_of and return at the first reason that applies, most of them opened by role_phrase. An
 * empty string means that the slot is accepted, so the order of the tests decides which message a
 * user sees.
 */
#include "run/slot_map.hpp"

namespace simhost {

const char *role_key(slot_role role) {
    switch (role) {
        case slot_role::clock: return "clock";
        case slot_role::level: return "level";
        case slot_role::auxiliary: return "auxiliary";
        case slot_role::input: return "input";
        case slot_role::initial_time: return "initial_time";
        case slot_role::untouched: return "untouched";
    }
    return "?";
}

// Gives the same words as role_key except for the clock and the initial time, which carry an
// article to fit into a sentence.
const char *role_name(slot_role role) {
    switch (role) {
        case slot_role::clock: return "the clock";
        case slot_role::level: return "level";
        case slot_role::auxiliary: return "auxiliary";
        case slot_role::input: return "input";
        case slot_role::initial_time: return "the initial time";
        case slot_role::untouched: return "untouched";
    }
    return "?";
}

const char *input_kind_key(simfacts::input_kind kind) {
    const simfacts::kind_note *note = simfacts::note_of(kind);
    return note != nullptr ? note->key : "";
}

const char *input_kind_name(simfacts::input_kind kind) {
    const simfacts::kind_note *note = simfacts::note_of(kind);
    return note != nullptr ? note->name : "";
}

namespace {
// "a level", "an auxiliary", "untouched by the model", ...
std::string role_phrase(const slot_stretch &s, int slot) {
    const std::string n = std::to_string(slot);
    const std::string first = std::to_string(s.first);
    switch (s.role) {
        case slot_role::clock: return "slot 0 is the clock";
        case slot_role::initial_time: return "slot 290 is the initial time";
        case slot_role::untouched:
            return "slot " + n + " is untouched by the model (slots " + first + " to " +
                   std::to_string(s.first + s.width - 1) + ")";
        default: break;
    }
    const std::string article = s.role == slot_role::auxiliary || s.role == slot_role::input ? "an " : "a ";
    // For a block that starts at 282, slot 282 is named as the block itself and slot 285 as
    // element 285 - 282 = 3 of it.
    if (slot == s.first) return "slot " + n + " is " + article + role_name(s.role) + " block";
    return "slot " + n + " is element " + std::to_string(slot - s.first) + " of " + role_name(s.role) + " block " +
           first;
}
}  // namespace

std::string input_refusal(int slot, int element) {
    const slot_stretch *s = stretch_of(slot);
    if (s == nullptr)
        return "slot " + std::to_string(slot) + " lies outside the variable store (0 to " +
               std::to_string(SIM_VAR_SLOTS - 1) + ")";
    // Has to come before the general role test, which would refuse the slot without pointing to
    // start in [run].
    if (s->role == slot_role::initial_time) return role_phrase(*s, slot) + "; set it as start in [run]";
    if (s->role != slot_role::input) return role_phrase(*s, slot) + ", not an input";
    if (slot != s->first)
        return role_phrase(*s, slot) + "; write " + std::to_string(s->first) + "[" + std::to_string(slot - s->first) +
               "]";
    // From here on the slot is the first of an input block and just the element is in question;
    // -1, for the whole block, passes both tests.
    if (s->width == 1 && element >= 0)
        return "slot " + std::to_string(slot) + " is a scalar input and has no elements";
    if (element >= SIM_ELEMENTS)
        return "block " + std::to_string(slot) + " has no element " + std::to_string(element) + " (elements are 0 to 7)";
    return {};
}

std::string column_refusal(int block) {
    const slot_stretch *s = stretch_of(block);
    if (s == nullptr)
        return "slot " + std::to_string(block) + " lies outside the variable store (0 to " +
               std::to_string(SIM_VAR_SLOTS - 1) + ")";
    if (s->role == slot_role::clock) return "slot 0 is the clock, which is the time column already";
    // Tested before the first-slot rule, since even the first slot of an untouched stretch is no
    // column.
    if (s->role == slot_role::untouched) return role_phrase(*s, block) + ", so it holds no model value";
    if (block != s->first) return role_phrase(*s, block) + "; columns name whole blocks by their first slot";
    return {};
}

}  // namespace simhost
