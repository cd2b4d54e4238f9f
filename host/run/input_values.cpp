/*
 * Checks one value meant for an input slot and returns the complaint as text, empty when the value
 * is acceptable. Finite values pass without a look at the slot; only infinities consult the slot
 * map.
 */
#include "run/input_values.hpp"

#include <cmath>

#include "run/slot_map.hpp"

namespace simhost {

namespace {

// The inputs that take infinity `use` or more, as "258, 476, ...".
std::string taking(simfacts::infinity_use use) {
    std::string out;
    // The comparison relies on the enum placing positive below both, so an input that takes both
    // signs is listed for either use.
    for (const slot_stretch &s : slot_stretches())
        if (s.infinity != simfacts::infinity_use::refused && s.infinity >= use)
            out += (out.empty() ? "" : ", ") + std::to_string(s.first);
    return out;
}

}  // namespace

std::string input_value_problem(int slot, double value, const std::string &name) {
    if (std::isnan(value)) return name + " cannot be NaN";
    if (!std::isinf(value)) return {};
    const slot_stretch *stretch = stretch_of(slot);
    // An input marked positive therefore accepts +inf but refuses -inf, which needs both.
    const simfacts::infinity_use needed = value > 0 ? simfacts::infinity_use::positive : simfacts::infinity_use::both;
    if (stretch != nullptr && stretch->role == slot_role::input && stretch->infinity != simfacts::infinity_use::refused &&
        stretch->infinity >= needed)
        return {};
    static const std::string any = taking(simfacts::infinity_use::positive);
    static const std::string negative = taking(simfacts::infinity_use::both);
    return name + " cannot be " + (value > 0 ? "+inf" : "-inf") + " (an infinity means something only for inputs " + any +
           ", and -inf only for " + negative + ")";
}

}  // namespace simhost
