/*
 * Holds a constant table that gives each slot of the variable store a role, and answers questions
 * from it. A check at compile time proves that the table runs without gaps, so a lookup by slot
 * finds exactly one stretch or, outside the store, none. The two refusal functions look up the
 * stretch, test its role and the position of the slot within it, and return a sentence for the
 * user. An empty string from them means that the slot is accepted. Nothing here changes at run
 * time.
 */
#include "slot_map.hpp"

namespace simhost {

namespace {
constexpr slot_role L = slot_role::level;
constexpr slot_role A = slot_role::auxiliary;
constexpr slot_role I = slot_role::input;
constexpr slot_role U = slot_role::untouched;

// A row gives first slot, width, role and use, and must start where the row before it ends: {97,
// 8, ...} covers 97 to 104, so the next starts at 105. Changing a width therefore shifts all rows
// after it.
constexpr slot_stretch map[] = {
    {0, 1, slot_role::clock, ""},
    {1, 8, L, ""}, {9, 8, L, ""}, {17, 8, L, ""}, {25, 8, L, ""}, {33, 8, L, ""}, {41, 8, L, ""},
    {49, 8, L, ""}, {57, 8, L, ""}, {65, 8, L, ""}, {73, 8, L, ""}, {81, 8, L, ""},
    {89, 8, A, ""},
    {97, 8, I, "in 177 = exp(-V97 x V420)"},
    {105, 8, A, ""},
    {113, 8, I, "factor in 347"},
    {121, 8, A, ""}, {129, 8, A, ""},
    {137, 8, I, "129 when switch 436 is not zero"},
    {145, 8, U, ""},
    {153, 8, A, ""}, {161, 8, A, ""}, {169, 8, A, ""}, {177, 8, A, ""}, {185, 8, A, ""}, {193, 8, A, ""},
    {201, 8, A, ""},
    {209, 8, I, "201 when switch 444 is not zero"},
    {217, 8, I, "factor of the target of level 9"},
    {225, 9, U, ""},
    {234, 8, I, "factor of the lookup argument (291)"},
    {242, 8, I, "in 169 = 1 - exp(-V242 x level 41)"}, {250, 8, I, "in 161 = exp(-V250 x V201)"},
    {258, 8, I, "divisor of the flow 274 out of level 33"},
    {266, 8, I, "fraction in 121, 387 and the rate of level 73"},
    {274, 8, A, ""},
    {282, 8, I, "factor of the flow 193 from level 81 to level 33"},
    {290, 1, slot_role::initial_time, "initial time, the run's start"},
    {291, 8, A, ""}, {299, 8, A, ""}, {307, 8, A, ""},
    {315, 8, I, "307 when switch 452 is not zero"},
    {323, 8, U, ""},
    {331, 8, A, ""}, {339, 8, A, ""}, {347, 8, A, ""},
    {355, 8, U, ""},
    {363, 8, I, "level 81 starts at it less 1; divisor in 193"},
    {371, 8, I, "in 185 = exp(-V371 x level 57)"}, {379, 8, I, "in 153 = exp(V379 x V201)"},
    {387, 8, A, ""}, {395, 8, A, ""}, {403, 8, A, ""},
    {411, 8, I, "base of the power 525"},
    {419, 1, U, ""},
    {420, 8, A, ""},
    {428, 8, I, "420 when switch 460 is not zero"},
    {436, 8, I, "switch: 129 is 121 when zero, else 137"}, {444, 8, I, "switch: 201 is level 1 when zero, else 209"}, {452, 8, I, "switch: 307 is 299 when zero, else 315"}, {460, 8, I, "switch: 420 is 347 when zero, else 428"},
    {468, 8, I, "switch: 525 is 1 when zero, else the power"},
    {476, 8, I, "pulse times: 339 = 1 / V508 when the clock equals it"},
    {484, 8, I, "time constant of level 41 rising"},
    {492, 8, I, "time constant of level 41 falling"},
    {500, 8, I, "time constant of level 57"},
    {508, 1, I, "pulse divisor, by default the time step"},
    {509, 8, I, "three times the time constant of levels 1, 9 and 17"},
    {517, 8, I, "divisor of level 49 in 403"},
    {525, 8, A, ""},
};

// Walks the rows with next as the slot that the coming row must start at; a gap, an overlap or an
// empty row ends it with false. The counts per role then catch a row whose role was mistyped
// although its slots fit.
constexpr bool map_is_whole() {
    int next = 0;
    // Indexed by the role's enum value, one place for each of the six roles; a seventh role needs
    // a larger array.
    int counts[6] = {};
    for (const slot_stretch &s : map) {
        if (s.first != next || s.width < 1) return false;
        next += s.width;
        if (s.width == SIM_ELEMENTS || s.role != slot_role::untouched) ++counts[static_cast<int>(s.role)];
    }
    return next == SIM_VAR_SLOTS && counts[static_cast<int>(L)] == 11 && counts[static_cast<int>(A)] == 23 &&
           counts[static_cast<int>(I)] == 29;  // 28 input blocks and the scalar 508
}
static_assert(map_is_whole(), "the slot map covers slots 0 to 532 without gap or overlap");
}  // namespace

// The span views the constant table, so it stays valid for the whole run of the program.
std::span<const slot_stretch> slot_stretches() { return map; }

// The end of a stretch is exclusive: slot 104 belongs to block 97, slot 105 to the next. A
// negative slot or one past the table gives null, which callers must test before use.
const slot_stretch *stretch_of(int slot) {
    for (const slot_stretch &s : map)
        if (slot >= s.first && slot < s.first + s.width) return &s;
    return nullptr;
}

const char *role_name(slot_role role) {
    // The switch has no default, so a compiler can warn when a new role lacks a name.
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

namespace {
// "a level", "an auxiliary", "untouched by the model", ...
std::string role_phrase(const slot_stretch &s, int slot) {
    // Slot 97 gives "slot 97 is an input block", slot 99 gives "slot 99 is element 2 of input
    // block 97", and slot 230 names its whole untouched stretch, 225 to 233.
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
    if (slot == s.first) return "slot " + n + " is " + article + role_name(s.role) + " block";
    return "slot " + n + " is element " + std::to_string(slot - s.first) + " of " + role_name(s.role) + " block " +
           first;
}
}  // namespace

// The order of the tests decides which reason the user reads: outside the store first, because the
// later tests read the stretch, then the role, then the position in the block, and the element
// last.
std::string input_refusal(int slot, int element) {
    const slot_stretch *s = stretch_of(slot);
    if (s == nullptr)
        return "slot " + std::to_string(slot) + " lies outside the variable store (0 to " +
               std::to_string(SIM_VAR_SLOTS - 1) + ")";
    // Tested before the general role test, which would also refuse this slot but without saying
    // where the start is set.
    if (s->role == slot_role::initial_time) return role_phrase(*s, slot) + "; set it as start in [run]";
    if (s->role != slot_role::input) return role_phrase(*s, slot) + ", not an input";
    // An input is addressed by its block's first slot, so 99 is refused with the hint to write
    // 97[2].
    if (slot != s->first)
        return role_phrase(*s, slot) + "; write " + std::to_string(s->first) + "[" + std::to_string(slot - s->first) +
               "]";
    // For a scalar even element 0 is refused; only a negative element, meaning the whole input,
    // passes.
    if (s->width == 1 && element >= 0)
        return "slot " + std::to_string(slot) + " is a scalar input and has no elements";
    if (element >= SIM_ELEMENTS)
        return "block " + std::to_string(slot) + " has no element " + std::to_string(element) + " (elements are 0 to 7)";
    return {};
}

// Levels, auxiliaries, inputs and the initial time are all accepted, provided that the number is
// the first slot of its stretch.
std::string column_refusal(int block) {
    const slot_stretch *s = stretch_of(block);
    if (s == nullptr)
        return "slot " + std::to_string(block) + " lies outside the variable store (0 to " +
               std::to_string(SIM_VAR_SLOTS - 1) + ")";
    if (s->role == slot_role::clock) return "slot 0 is the clock, which is the time column already";
    if (s->role == slot_role::untouched) return role_phrase(*s, block) + ", so it holds no model value";
    if (block != s->first) return role_phrase(*s, block) + "; columns name whole blocks by their first slot";
    return {};
}

}  // namespace simhost
