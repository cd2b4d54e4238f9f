#include "run/input_values.hpp"

#include <cmath>

#include "run/slot_map.hpp"

namespace simhost {

namespace {

constexpr infinite_input infinite[] = {
    {258, false, "no flow 274 leaves level 33"},
    {476, true, "the pulse never fires"},
    {484, false, "level 41 never rises"},
    {492, false, "level 41 never falls"},
    {500, false, "level 57 holds its value"},
    {508, false, "the pulse moves nothing"},
    {509, false, "levels 1, 9 and 17 hold their values"},
    {517, false, "403 is zero, and with it 121 and 387"},
};

std::string listed() {
    std::string out;
    for (const infinite_input &i : infinite) out += (out.empty() ? "" : ", ") + std::to_string(i.block);
    return out;
}

}  // namespace

std::span<const infinite_input> infinite_inputs() { return infinite; }

std::string input_value_problem(int slot, double value, const std::string &name) {
    if (std::isnan(value)) return name + " cannot be NaN";
    if (!std::isinf(value)) return {};
    const slot_stretch *stretch = stretch_of(slot);
    for (const infinite_input &i : infinite)
        if (stretch != nullptr && stretch->first == i.block && (value > 0 || i.negative_too)) return {};
    return name + " cannot be " + (value > 0 ? "+inf" : "-inf") + " (an infinity means something only for inputs " +
           listed() + ", and -inf only for 476)";
}

}  // namespace simhost
