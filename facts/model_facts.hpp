// The model's facts, stated once for everything outside the library: the
// slot map of the variable store (every block with its first slot, element
// count and role), the equations of each pass in the order the pass writes
// them with the slots each one reads, and the default scenario (its run, its
// inputs and its lookup table).
//
// The host (validation, `simrun info`, the default scenario), the tests, the
// fuzz target and the benchmarks read these tables; none of them lists a
// block, a write order or a default input of its own. The library does not
// read them: it states its equations over the slot names of src/model, and
// the suites hold it to this table (the pass suites through the reference
// model in tests/support, the fuzz target through the read sets, the golden
// result through the default scenario).
//
// Header-only and constexpr, so that every program builds it in, whatever its
// compiler or platform (the Windows build and the fuzz target among them), and
// so that the table can check itself at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>

#include "sim.h"

namespace simfacts {

// ---- The slot map ------------------------------------------------------------

enum class slot_role {
    clock,         // V[0], the simulation time
    level,         // a block that the host advances from its rates
    auxiliary,     // a block that the library computes
    input,         // a block or scalar that the host fills
    initial_time,  // V[290], filled from the run's start
    untouched,     // no pass reads or writes it
};

// What the model does with an input block, by kind (kind_notes below says
// what each means). The explorer groups its controls by it.
enum class input_kind { none, factor, divisor, time_constant, pulse_time, switch_kind, alternative };

// Which infinite values an input takes: none, +inf, or both signs (-inf
// then means the same as +inf).
enum class infinity_use { refused, positive, both };

// A stretch of slots of the variable store: a block of eight, a scalar, or an
// untouched stretch of any width.
struct slot_stretch {
    int first;
    int width;
    slot_role role;
    const char *use;  // what the model does with the block, in brief
    input_kind kind = input_kind::none;
    infinity_use infinity = infinity_use::refused;
    const char *infinite_meaning = "";  // what an infinite value does, where one is taken
};

// What each role means, for listings of the slot map.
struct role_note {
    slot_role role;
    const char *title;  // "levels", ...
    const char *note;
};
inline constexpr role_note role_notes[] = {
    {slot_role::clock, "clock", "the time; the host sets it at every evaluation point"},
    {slot_role::level, "levels", "blocks of 8 that the host advances from their rates"},
    {slot_role::auxiliary, "auxiliaries", "blocks of 8 that the library computes"},
    {slot_role::input, "inputs", "blocks of 8 and the scalar 508, filled by the host from the scenario"},
    {slot_role::initial_time, "initial time", "filled from [run] start"},
    {slot_role::untouched, "untouched", "never read or written"},
};

// What each kind of input means, for listings and the explorer: its key as
// data spell it, its name for people, and what the model does with such an
// input.
struct kind_note {
    input_kind kind;
    const char *key;   // "time_constant", ...
    const char *name;  // "time constant", ...
    const char *note;
};
inline constexpr kind_note kind_notes[] = {
    {input_kind::factor, "factor", "factor", "multiplies a quantity or the exponent of one"},
    {input_kind::divisor, "divisor", "divisor", "divides a quantity"},
    {input_kind::time_constant, "time_constant", "time constant", "the time over which a level moves toward its goal"},
    {input_kind::pulse_time, "pulse_time", "pulse time", "the time at which the pulse fires"},
    {input_kind::switch_kind, "switch", "switch", "zero selects one computation, anything else another"},
    {input_kind::alternative, "alternative", "alternative", "the value that a switch selects when it is not zero"},
};

// The note of kind k, or null for none.
constexpr const kind_note *note_of(input_kind k) {
    for (const kind_note &n : kind_notes)
        if (n.kind == k) return &n;
    return nullptr;
}

namespace detail {
inline constexpr slot_role L = slot_role::level;
inline constexpr slot_role A = slot_role::auxiliary;
inline constexpr slot_role U = slot_role::untouched;

constexpr slot_stretch level(int first, const char *use) { return {first, 8, L, use}; }
constexpr slot_stretch aux(int first, const char *use) { return {first, 8, A, use}; }
constexpr slot_stretch untouched(int first, int width) { return {first, width, U, ""}; }
// An input whose infinite values mean nothing.
constexpr slot_stretch input(int first, input_kind kind, const char *use, int width = 8) {
    return {first, width, slot_role::input, use, kind};
}
// An input that takes +inf (or both infinities) with the meaning given.
constexpr slot_stretch input(int first, input_kind kind, const char *use, infinity_use inf, const char *meaning,
                             int width = 8) {
    return {first, width, slot_role::input, use, kind, inf, meaning};
}
inline constexpr input_kind factor = input_kind::factor;
inline constexpr input_kind divisor = input_kind::divisor;
inline constexpr input_kind time_constant = input_kind::time_constant;
inline constexpr input_kind pulse_time = input_kind::pulse_time;
inline constexpr input_kind switch_kind = input_kind::switch_kind;
inline constexpr input_kind alternative = input_kind::alternative;
inline constexpr infinity_use plus_inf = infinity_use::positive;
inline constexpr infinity_use both_inf = infinity_use::both;
}  // namespace detail

// Every slot from 0 to SIM_VAR_SLOTS - 1, in order. The rate store mirrors
// the clock and the levels: R[s] is the rate of V[s] for s = 0 to 88.
inline constexpr slot_stretch variable_store[] = {
    {0, 1, slot_role::clock, "the time"},
    detail::level(1, "follows level 17 with the time constant 89 (the last of three stages)"),
    detail::level(9, "moves toward max(0, 1 - V307) x V217 with the time constant 89 (the first stage)"),
    detail::level(17, "follows level 9 with the time constant 89 (the middle stage)"),
    detail::level(25, "gathers the flow 121 out of level 49"),
    detail::level(33, "gets the pulse 339 and the flow 193 from level 81; the flow 274 leaves it"),
    detail::level(41, "follows 129, with the time constant 484 rising and 492 falling"),
    detail::level(49, "gets the flow 274 from level 33; the flows 121 and 387 leave it"),
    detail::level(57, "follows 129 with the time constant 500"),
    detail::level(65, "gathers the flow 387 out of level 49"),
    detail::level(73, "sums up 129 / V266"),
    detail::level(81, "starts at V363 less 1; the flow 193 leaves it"),
    detail::aux(89, "time constant of levels 1, 9 and 17: V509 / 3"),
    detail::input(97, detail::factor, "in 177 = exp(-V97 x V420)"),
    detail::aux(105, "max(0, 185 x 177 x 153), a factor of the flow 193 and of 299"),
    detail::input(113, detail::factor, "factor in 347"),
    detail::aux(121, "flow from level 49 to level 25: 403 x V266"),
    detail::aux(129, "121, or V137 when switch 436 is not zero; the goal of levels 41 and 57"),
    detail::input(137, detail::alternative, "129 when switch 436 is not zero"),
    detail::untouched(145, 8),
    detail::aux(153, "exp(V379 x V201)"),
    detail::aux(161, "exp(-V250 x V201)"),
    detail::aux(169, "1 - exp(-V242 x level 41)"),
    detail::aux(177, "exp(-V97 x V420)"),
    detail::aux(185, "exp(-V371 x level 57)"),
    detail::aux(193, "flow from level 81 to level 33: max(0, level 81 x V282 x level 49 / V363 x 105 x 525)"),
    detail::aux(201, "level 1 (331), or V209 when switch 444 is not zero"),
    detail::input(209, detail::alternative, "201 when switch 444 is not zero"),
    detail::input(217, detail::factor, "factor of the target of level 9"),
    detail::untouched(225, 9),
    detail::input(234, detail::factor, "factor of the lookup argument (291)"),
    detail::input(242, detail::factor, "in 169 = 1 - exp(-V242 x level 41)"),
    detail::input(250, detail::factor, "in 161 = exp(-V250 x V201)"),
    detail::input(258, detail::divisor, "divisor of the flow 274 out of level 33", detail::plus_inf,
                  "no flow 274 leaves level 33"),
    detail::input(266, detail::factor, "fraction in 121, 387 and the rate of level 73"),
    detail::aux(274, "flow from level 33 to level 49: level 33 / V258"),
    detail::input(282, detail::factor, "factor of the flow 193 from level 81 to level 33"),
    {290, 1, slot_role::initial_time, "initial time, the run's start"},
    detail::aux(291, "the host's lookup of level 73 x V234"),
    detail::aux(299, "(1 - 291) x 105 + 291"),
    detail::aux(307, "299, or V315 when switch 452 is not zero; steers the target of level 9"),
    detail::input(315, detail::alternative, "307 when switch 452 is not zero"),
    detail::untouched(323, 8),
    detail::aux(331, "a copy of level 1"),
    detail::aux(339, "the pulse into level 33: 1 / V508 when the clock equals V476"),
    detail::aux(347, "161 x 169 x V113"),
    detail::untouched(355, 8),
    detail::input(363, detail::divisor, "level 81 starts at it less 1; divisor in 193"),
    detail::input(371, detail::factor, "in 185 = exp(-V371 x level 57)"),
    detail::input(379, detail::factor, "in 153 = exp(V379 x V201)"),
    detail::aux(387, "flow from level 49 to level 65: (1 - V266) x 403"),
    detail::aux(395, "level 65 + level 25, for the host alone"),
    detail::aux(403, "level 49 / V517"),
    detail::input(411, detail::factor, "base of the power 525"),
    detail::untouched(419, 1),
    detail::aux(420, "347, or V428 when switch 460 is not zero"),
    detail::input(428, detail::alternative, "420 when switch 460 is not zero"),
    detail::input(436, detail::switch_kind, "switch: 129 is 121 when zero, else 137"),
    detail::input(444, detail::switch_kind, "switch: 201 is level 1 when zero, else 209"),
    detail::input(452, detail::switch_kind, "switch: 307 is 299 when zero, else 315"),
    detail::input(460, detail::switch_kind, "switch: 420 is 347 when zero, else 428"),
    detail::input(468, detail::switch_kind, "switch: 525 is 1 when zero, else the power"),
    detail::input(476, detail::pulse_time, "pulse times: 339 = 1 / V508 when the clock equals it", detail::both_inf,
                  "the pulse never fires"),
    detail::input(484, detail::time_constant, "time constant of level 41 rising", detail::plus_inf,
                  "level 41 never rises"),
    detail::input(492, detail::time_constant, "time constant of level 41 falling", detail::plus_inf,
                  "level 41 never falls"),
    detail::input(500, detail::time_constant, "time constant of level 57", detail::plus_inf,
                  "level 57 holds its value"),
    detail::input(508, detail::divisor, "pulse divisor, by default the time step", detail::plus_inf,
                  "the pulse moves nothing", 1),
    detail::input(509, detail::time_constant, "three times the time constant of levels 1, 9 and 17", detail::plus_inf,
                  "levels 1, 9 and 17 hold their values"),
    detail::input(517, detail::divisor, "divisor of level 49 in 403", detail::plus_inf,
                  "403 is zero, and with it 121 and 387"),
    detail::aux(525, "the power V411 ^ 2.64, or 1 when switch 468 is zero"),
};

// The first slot of the one input stretch of kind k, or -1 (none, or more
// than one).
constexpr int only_input_of_kind(input_kind k) {
    int found = -1;
    for (const slot_stretch &s : variable_store)
        if (s.role == slot_role::input && s.kind == k) {
            if (found != -1) return -1;
            found = s.first;
        }
    return found;
}

// Scalars with a role of their own.
inline constexpr int clock_slot = 0;
inline constexpr int initial_time_slot = 290;
// The input that divides the pulse; a host fills it with its time step unless
// the scenario sets it.
inline constexpr int pulse_divisor_slot = 508;
// The input block of the pulse times.
inline constexpr int pulse_time_block = only_input_of_kind(input_kind::pulse_time);

// The stretch that holds `slot`, or null outside the store.
constexpr const slot_stretch *stretch_of(int slot) {
    for (const slot_stretch &s : variable_store)
        if (slot >= s.first && slot < s.first + s.width) return &s;
    return nullptr;
}

// How many blocks of eight have role r.
constexpr std::size_t block_count(slot_role r) {
    std::size_t n = 0;
    for (const slot_stretch &s : variable_store) n += (s.role == r && s.width == SIM_ELEMENTS) ? 1 : 0;
    return n;
}

// The first slots of the blocks of eight with role r, in slot order.
template <slot_role R>
constexpr std::array<int, block_count(R)> blocks_with_role() {
    std::array<int, block_count(R)> out{};
    std::size_t i = 0;
    for (const slot_stretch &s : variable_store)
        if (s.role == R && s.width == SIM_ELEMENTS) out[i++] = s.first;
    return out;
}

inline constexpr auto level_blocks = blocks_with_role<slot_role::level>();          // 1, 9, ..., 81
inline constexpr auto auxiliary_blocks = blocks_with_role<slot_role::auxiliary>();  // 89, 105, ..., 525
inline constexpr auto input_blocks = blocks_with_role<slot_role::input>();          // 97, 113, ..., 517

// Slots the host advances from their rates: the clock and the level slots,
// R[0] to R[88].
inline constexpr int advanced_slots = SIM_RATE_SLOTS;

// ---- The passes ---------------------------------------------------------------

enum class pass { init, aux, rate };
inline constexpr pass passes[] = {pass::init, pass::aux, pass::rate};

// The entry point that runs a pass.
constexpr const char *entry_point(pass p) {
    return p == pass::init ? "comp_init" : p == pass::aux ? "comp_aux" : "comp_rate";
}

enum class store { vars, rates };

// What an equation calls besides arithmetic.
enum calls : unsigned { no_calls = 0, calls_exp = 1, calls_log = 2, calls_lookup = 4 };

// One equation of a pass: it writes `width` slots from `block` of the target
// store (element e at block + e) and reads, for element e, element e of each
// operand block and the whole of each operand scalar. Operands are named by
// their first slot, in the order the equation states them.
struct equation {
    int block;
    store target;
    int width;
    std::array<int, 6> operand_list;
    int operand_count;
    unsigned extra;  // calls

    constexpr std::span<const int> operands() const {
        return {operand_list.data(), static_cast<std::size_t>(operand_count)};
    }
    constexpr bool reads(int first) const {
        for (int o : operands())
            if (o == first) return true;
        return false;
    }
    // Slot of element e in the target store.
    constexpr int slot(int e) const { return block + e; }
    constexpr int last_slot() const { return block + width - 1; }
};

namespace detail {
constexpr equation make(int block, store target, int width, std::initializer_list<int> operands,
                        unsigned extra) {
    equation q{block, target, width, {}, 0, extra};
    for (int o : operands) q.operand_list[static_cast<std::size_t>(q.operand_count++)] = o;
    return q;
}
// An equation of a block of eight in the variable store.
constexpr equation vars(int block, std::initializer_list<int> operands, unsigned extra = no_calls) {
    return make(block, store::vars, SIM_ELEMENTS, operands, extra);
}
// The rates of a level block.
constexpr equation rate(int block, std::initializer_list<int> operands) {
    return make(block, store::rates, SIM_ELEMENTS, operands, no_calls);
}
}  // namespace detail

// comp_init: every level gets its initial value; 403, 121 and 129 on the way.
inline constexpr equation init_equations[] = {
    detail::vars(1, {}),          detail::vars(9, {}),           detail::vars(17, {}),
    detail::vars(25, {}),         detail::vars(33, {}),          detail::vars(49, {}),
    detail::vars(403, {49, 517}), detail::vars(121, {403, 266}), detail::vars(129, {436, 121, 137}),
    detail::vars(41, {129}),      detail::vars(57, {129}),       detail::vars(65, {}),
    detail::vars(73, {}),         detail::vars(81, {363}),
};

// comp_aux: the 23 auxiliary blocks in dependency order.
inline constexpr equation aux_equations[] = {
    detail::vars(89, {509}),
    detail::vars(169, {242, 41}, calls_exp),
    detail::vars(331, {1}),
    detail::vars(201, {444, 331, 209}),
    detail::vars(161, {250, 201}, calls_exp),
    detail::vars(347, {161, 169, 113}),
    detail::vars(420, {460, 347, 428}),
    detail::vars(177, {97, 420}, calls_exp),
    detail::vars(185, {371, 57}, calls_exp),
    detail::vars(153, {379, 201}, calls_exp),
    detail::vars(105, {185, 177, 153}),
    detail::vars(403, {49, 517}),
    detail::vars(121, {403, 266}),
    detail::vars(129, {436, 121, 137}),
    detail::vars(525, {468, 411}, calls_exp | calls_log),
    detail::vars(193, {81, 282, 49, 363, 105, 525}),
    detail::vars(274, {33, 258}),
    detail::vars(291, {73, 234}, calls_lookup),
    detail::vars(299, {291, 105}),
    detail::vars(307, {452, 299, 315}),
    detail::vars(339, {clock_slot, pulse_time_block, pulse_divisor_slot}),
    detail::vars(387, {266, 403}),
    detail::vars(395, {65, 25}),
};

// comp_rate: R[0] for the clock first, then the rates of the 11 level blocks.
inline constexpr equation rate_equations[] = {
    detail::make(clock_slot, store::rates, 1, {}, no_calls),
    detail::rate(1, {17, 1, 89}),
    detail::rate(9, {307, 217, 9, 89}),
    detail::rate(17, {9, 17, 89}),
    detail::rate(25, {121}),
    detail::rate(33, {339, 193, 274}),
    detail::rate(41, {129, 41, 484, 492}),
    detail::rate(49, {274, 121, 387}),
    detail::rate(57, {129, 57, 500}),
    detail::rate(65, {387}),
    detail::rate(73, {129, 266}),
    detail::rate(81, {193}),
};

// The equations of pass p, in the order the pass writes them.
constexpr std::span<const equation> equations(pass p) {
    switch (p) {
        case pass::init: return init_equations;
        case pass::aux: return aux_equations;
        case pass::rate: return rate_equations;
    }
    return {};
}

// The blocks of pass p in the order it writes them.
template <pass P>
constexpr auto write_order() {
    std::array<int, equations(P).size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = equations(P)[i].block;
    return out;
}

// The block whose equation calls the host's lookup: comp_aux's only call.
constexpr int lookup_block() {
    for (const equation &q : aux_equations)
        if ((q.extra & calls_lookup) != 0) return q.block;
    return -1;
}

// Where cur_slot stands after pass p: the last slot it wrote.
constexpr int last_slot(pass p) { return equations(p).back().last_slot(); }

// True when pass p writes the variable-store block `first` before its
// equation number `before`.
constexpr bool written_before(pass p, std::size_t before, int first) {
    const auto qs = equations(p);
    for (std::size_t i = 0; i < before && i < qs.size(); ++i)
        if (qs[i].target == store::vars && qs[i].block == first) return true;
    return false;
}

// The variable-store stretches (by first slot) that pass p reads before it
// has written them, in slot order: what its results depend on. An
// equation's own target is never among its operands' earlier writes, so
// what a pass wrote itself it reads only after storing it.
template <pass P>
constexpr auto outside_reads() {
    constexpr std::size_t n = [] {
        std::size_t count = 0;
        for (const slot_stretch &s : variable_store) {
            bool read = false;
            for (std::size_t i = 0; i < equations(P).size(); ++i)
                read = read || (equations(P)[i].reads(s.first) && !written_before(P, i, s.first));
            count += read ? 1 : 0;
        }
        return count;
    }();
    std::array<int, n> out{};
    std::size_t k = 0;
    for (const slot_stretch &s : variable_store) {
        bool read = false;
        for (std::size_t i = 0; i < equations(P).size(); ++i)
            read = read || (equations(P)[i].reads(s.first) && !written_before(P, i, s.first));
        if (read) out[k++] = s.first;
    }
    return out;
}

// ---- The default scenario -----------------------------------------------------
// A year's run that gives every input a value. Level 81 starts near 1,000,000
// in every element, one unit enters level 33 at time 10, and block 282 grows
// from element to element, so that the eight elements spread out over the year.

inline constexpr const char *default_title = "SIM default scenario";

struct run_facts {
    double start, stop, dt;
    const char *method;
    int every;
};
inline constexpr run_facts default_run{0.0, 365.0, 0.25, "euler", 1};

// One input block's values, element by element.
struct input_values {
    int first;
    std::array<double, SIM_ELEMENTS> values;
};

namespace detail {
constexpr input_values all(int first, double v) { return {first, {v, v, v, v, v, v, v, v}}; }
}  // namespace detail

// Every input block. The pulse divisor V[508] is not among them: a host
// fills it with the time step, so that the pulse at time V[476] moves exactly
// one unit over one Euler step.
inline constexpr input_values default_inputs[] = {
    detail::all(97, 1.5),
    detail::all(113, 1),
    detail::all(137, 0),
    detail::all(209, 0),
    detail::all(217, 1),
    detail::all(234, 1e-6),
    detail::all(242, 5e-4),
    detail::all(250, 1),
    detail::all(258, 5),
    detail::all(266, 0.99),
    {282, {0.25, 0.30, 0.35, 0.40, 0.45, 0.50, 0.55, 0.60}},
    detail::all(315, 0),
    detail::all(363, 1e6),
    detail::all(371, 2e-5),
    detail::all(379, 0.3),
    detail::all(411, 1),
    detail::all(428, 0),
    detail::all(436, 0),
    detail::all(444, 0),
    detail::all(452, 0),
    detail::all(460, 0),
    detail::all(468, 0),
    detail::all(476, 10),
    detail::all(484, 3),
    detail::all(492, 30),
    detail::all(500, 14),
    detail::all(509, 21),
    detail::all(517, 7),
};

// The lookup table of every element: four points, linear between them and
// held at the ends.
struct table_facts {
    std::array<double, 4> x, y;
};
inline constexpr table_facts default_table{{0.0, 0.2, 0.5, 1.0}, {0.0, 0.1, 0.6, 1.0}};

// Fills a variable store the way a host does for the default scenario: every
// input block, the initial time and the pulse divisor (the time step).
template <typename Store>
constexpr void fill_default_inputs(Store &&vars) {
    for (const input_values &in : default_inputs)
        for (int e = 0; e < SIM_ELEMENTS; ++e) vars[static_cast<std::size_t>(in.first + e)] = in.values[static_cast<std::size_t>(e)];
    vars[static_cast<std::size_t>(initial_time_slot)] = default_run.start;
    vars[static_cast<std::size_t>(pulse_divisor_slot)] = default_run.dt;
}

// ---- Flows between the levels --------------------------------------------------
// The conserved flows of the model: an auxiliary block whose value the rate of
// one level subtracts and the rate of another adds, element by element. 0 as
// `from` or `to` stands for outside the model (the pulse that enters level 33
// comes from nowhere). What else a level's rate reads steers it without
// moving anything between levels (a delay, a goal it adjusts to).
struct flow {
    int through;  // the auxiliary block of the flow
    int from;     // the level it leaves, or 0
    int to;       // the level it enters, or 0
};
inline constexpr flow flows[] = {
    {339, 0, 33},   // the pulse into level 33
    {193, 81, 33},  // from level 81 to level 33
    {274, 33, 49},  // from level 33 to level 49
    {121, 49, 25},  // from level 49 to level 25
    {387, 49, 65},  // from level 49 to level 65
};

// The levels that the flows connect, each after every level from which a
// flow enters it, and otherwise in the order the flows name them: the
// material chain from its source (81, 33, 49, 25, 65).
namespace detail {
constexpr std::size_t chain_size() {
    std::size_t n = 0;
    for (const slot_stretch &s : variable_store) {
        bool on_chain = false;
        for (const flow &f : flows) on_chain = on_chain || (s.role == slot_role::level && (f.from == s.first || f.to == s.first));
        n += on_chain ? 1 : 0;
    }
    return n;
}
}  // namespace detail
constexpr std::array<int, detail::chain_size()> chain_levels() {
    constexpr std::size_t n = detail::chain_size();
    std::array<int, n> named{};  // in the order the flows name them
    std::size_t k = 0;
    auto add = [&](int level) {
        if (level == 0) return;
        for (std::size_t i = 0; i < k; ++i)
            if (named[i] == level) return;
        named[k++] = level;
    };
    for (const flow &f : flows) add(f.from), add(f.to);
    std::array<int, n> out{};
    std::array<bool, n> placed{};
    for (std::size_t done = 0; done < n;) {
        const std::size_t before = done;
        for (std::size_t i = 0; i < n && done == before; ++i) {
            if (placed[i]) continue;
            bool ready = true;
            for (const flow &f : flows) {
                if (f.to != named[i] || f.from == 0) continue;
                for (std::size_t j = 0; j < n; ++j) ready = ready && !(named[j] == f.from && !placed[j]);
            }
            if (ready) placed[i] = true, out[done++] = named[i];
        }
        if (done == before) return {};  // a loop of flows: no order (the checks below refuse it)
    }
    return out;
}

// The rate equation of level block `level`, or null.
constexpr const equation *rate_of(int level) {
    for (const equation &q : rate_equations)
        if (q.block == level) return &q;
    return nullptr;
}

// The equation that pass p writes block `block` with, or null.
constexpr const equation *equation_of(pass p, int block) {
    for (const equation &q : equations(p))
        if (q.block == block) return &q;
    return nullptr;
}

// ---- The table checks itself ----------------------------------------------------

namespace detail {
constexpr bool map_is_whole() {
    int next = 0;
    for (const slot_stretch &s : variable_store) {
        if (s.first != next || s.width < 1) return false;
        if (s.role != slot_role::untouched && s.width != 1 && s.width != SIM_ELEMENTS) return false;
        next += s.width;
    }
    return next == SIM_VAR_SLOTS;
}

// These look stretches up without comparing pointers: a builtin sanitizer
// makes a pointer comparison no constant expression.
constexpr bool is_block(int first, slot_role r) {
    for (const slot_stretch &s : variable_store)
        if (s.first == first) return s.role == r;
    return false;
}

// `slot` is the first slot of a stretch that holds model values.
constexpr bool is_model_operand(int slot) {
    for (const slot_stretch &s : variable_store)
        if (slot >= s.first && slot < s.first + s.width) return s.first == slot && s.role != slot_role::untouched;
    return false;
}

// Every equation writes a block of its pass's kind and reads only slots that
// hold model values, each named by its first slot; no operand is untouched.
constexpr bool equations_are_sound() {
    for (pass p : passes)
        for (const equation &q : equations(p)) {
            if (q.target == store::rates) {
                if (!(is_block(q.block, slot_role::level) || (q.block == clock_slot && q.width == 1))) return false;
            } else if (!(is_block(q.block, slot_role::auxiliary) || (p == pass::init && is_block(q.block, slot_role::level)))) {
                return false;
            }
            for (int o : q.operands())
                if (!is_model_operand(o)) return false;
        }
    return true;
}

// The auxiliary pass writes every auxiliary block once; the initial-value
// pass every level block once; the rate pass every level's rates once.
constexpr bool writes_each_once(pass p, slot_role r) {
    for (const slot_stretch &s : variable_store) {
        if (s.role != r || s.width != SIM_ELEMENTS) continue;
        int n = 0;
        for (const equation &q : equations(p)) n += q.block == s.first ? 1 : 0;
        if (n != 1) return false;
    }
    return true;
}

// Every input block has a default, once; the initial time and the pulse
// divisor are filled by the host.
constexpr bool defaults_are_whole() {
    for (const slot_stretch &s : variable_store) {
        if (s.role != slot_role::input || s.first == pulse_divisor_slot) continue;
        int n = 0;
        for (const input_values &in : default_inputs) n += in.first == s.first ? 1 : 0;
        if (n != 1) return false;
    }
    return sizeof default_inputs / sizeof default_inputs[0] == input_blocks.size();
}
// Each flow is an auxiliary block that the rates at both of its ends read.
constexpr bool flows_are_sound() {
    for (const flow &f : flows) {
        if (!is_block(f.through, slot_role::auxiliary)) return false;
        for (int end : {f.from, f.to}) {
            if (end == 0) continue;
            bool read = false;
            for (const equation &q : rate_equations) read = read || (q.block == end && q.reads(f.through));
            if (!read) return false;
        }
    }
    return true;
}

// Whether kind_notes says what `k` means. (The checks below compare no
// addresses: a sanitizer build does not take those as constants.)
constexpr bool has_note(input_kind k) {
    for (const kind_note &n : kind_notes)
        if (n.kind == k) return true;
    return false;
}

// Every input has a kind and no other stretch has one; a use text for every
// stretch that holds model values; a meaning for each infinity taken and
// none for the others.
constexpr bool kinds_are_whole() {
    for (const slot_stretch &s : variable_store) {
        if ((s.role == slot_role::input) != (s.kind != input_kind::none)) return false;
        if (s.kind != input_kind::none && !has_note(s.kind)) return false;
        if ((s.role == slot_role::untouched) != (*s.use == '\0')) return false;
        if ((s.infinity == infinity_use::refused) != (*s.infinite_meaning == '\0')) return false;
        if (s.role != slot_role::input && s.infinity != infinity_use::refused) return false;
    }
    return true;
}

// An alternative is read by an equation that also reads a switch, and a
// switch by one that reads something else to choose from (an alternative,
// or the power that 525 chooses against 1).
constexpr bool kind_of(int first, input_kind k) {
    for (const slot_stretch &s : variable_store)
        if (s.first == first) return s.kind == k;
    return false;
}
constexpr bool choices_are_paired() {
    for (const slot_stretch &s : variable_store) {
        if (s.kind != input_kind::switch_kind && s.kind != input_kind::alternative) continue;
        bool paired = false;
        for (pass p : passes)
            for (const equation &q : equations(p)) {
                if (!q.reads(s.first)) continue;
                if (s.kind == input_kind::switch_kind) paired = paired || q.operand_count > 1;
                for (int o : q.operands()) paired = paired || (s.kind == input_kind::alternative && kind_of(o, input_kind::switch_kind));
            }
        if (!paired) return false;
    }
    return true;
}

// The pulse equation reads the one pulse-time input.
constexpr bool pulse_is_sound() {
    bool sound = false;
    for (const flow &f : flows)
        if (f.from == 0)
            for (const equation &q : equations(pass::aux))
                if (q.block == f.through) sound = pulse_time_block != -1 && q.reads(pulse_time_block);
    return sound;
}
}  // namespace detail

static_assert(detail::map_is_whole(), "the slot map covers slots 0 to 532 without gap or overlap");
static_assert(level_blocks.size() == 11 && auxiliary_blocks.size() == 23 && input_blocks.size() == 28,
              "11 level blocks, 23 auxiliary blocks, 28 input blocks");
static_assert(level_blocks.back() + SIM_ELEMENTS == SIM_RATE_SLOTS, "the rate store ends with the last level");
static_assert(detail::equations_are_sound(), "equations write blocks of their pass and read model slots");
static_assert(detail::writes_each_once(pass::aux, slot_role::auxiliary), "comp_aux writes each auxiliary once");
static_assert(detail::writes_each_once(pass::init, slot_role::level), "comp_init writes each level once");
static_assert(detail::writes_each_once(pass::rate, slot_role::level), "comp_rate writes each level's rates once");
static_assert(detail::flows_are_sound(), "every flow is an auxiliary that the rates at its ends read");
static_assert(detail::defaults_are_whole(), "the default scenario gives every input block a value");
static_assert(detail::kinds_are_whole(), "every input has a kind, every model stretch a use, every infinity a meaning");
static_assert(detail::choices_are_paired(), "every switch is read with its alternatives");
static_assert(detail::pulse_is_sound(), "the pulse from outside reads the one pulse-time input");
static_assert(chain_levels()[0] != 0, "the flows between levels run one way, from a source");

}  // namespace simfacts
