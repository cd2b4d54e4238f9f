/*
 * Drives the model through the entry points it is handed and snapshots both stores as bit patterns
 * after every stage. The constant tables feed scenario_inputs, which fills the variable store; a
 * compile-time check holds those tables against the model's facts. run_scenario lends the stores
 * to the library through one block and calls set_gv, init_time and comp_init in that order, then
 * comp_aux, comp_rate and its own Euler step at each point. write_records and read_records carry
 * the snapshots through text, and the reader relies on the line order and digit width the writer
 * produces.
 */
#include "scenario.hpp"

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "model_facts.hpp"
#include "table_lookup.hpp"

namespace simwin {

namespace {

// Element e of the block goes to slot first + e with the value base + per_element * e: for {97,
// 0.30, 0.05}, element 3 sets V[100] to 0.45.
struct input_block {
    int first;
    double base, per_element;
};

// Inputs other than the switches and the pulse times: a base value and a
// step per element, so that no two elements compute the same numbers.
constexpr input_block inputs[] = {
    {97, 0.30, 0.05},  {113, 1.50, 0.10}, {137, 2.00, 0.25}, {209, 0.80, 0.10}, {217, 10.0, 1.00},
    {234, 0.50, 0.10}, {242, 0.70, 0.05}, {250, 0.40, 0.03}, {258, 3.00, 0.50}, {266, 0.20, 0.05},
    {282, 1.10, 0.00}, {315, 0.60, 0.02}, {363, 4.00, 1.00}, {371, 0.90, -0.05}, {379, 0.35, 0.01},
    {428, 1.70, 0.10}, {484, 2.00, 1.00}, {492, 5.00, 0.00}, {500, 3.50, 0.25}, {509, 6.00, 1.00},
    {517, 2.50, 0.50},
};

// Base of the power in block 525: +0 for element 0 (no logarithm taken), a
// negative number for element 1 (the logarithm's NaN), positive otherwise.
constexpr int power_base_block = 411;
constexpr double power_base[SIM_ELEMENTS] = {0.0, -2.0, 0.5, 1.2, 1.9, 2.6, 3.3, 4.0};

// The switches (if V[s] = 0 ...), in slot order as the model's facts give
// them: each has its own pattern over the elements, so that both branches of
// every switch meet both branches of the others.
constexpr std::size_t switch_count = [] {
    std::size_t n = 0;
    for (const simfacts::slot_stretch &s : simfacts::variable_store) n += s.kind == simfacts::input_kind::switch_kind ? 1 : 0;
    return n;
}();
// Filled by a second walk with the same test that gave switch_count, because the array's size has
// to be a constant before it can be filled; n therefore ends exactly at the array's size.
constexpr std::array<int, switch_count> switch_blocks = [] {
    std::array<int, switch_count> out{};
    std::size_t n = 0;
    for (const simfacts::slot_stretch &s : simfacts::variable_store)
        if (s.kind == simfacts::input_kind::switch_kind) out[n++] = s.first;
    return out;
}();
// Row i belongs to switch_blocks[i], so the rows follow the order of the switches in
// variable_store, not their slot numbers written out here.
constexpr bool switch_off[][SIM_ELEMENTS] = {  // true: the input is 0
    {true, false, true, false, true, false, true, false},
    {true, true, false, false, true, true, false, false},
    {true, false, false, true, false, false, true, false},
    {true, true, true, true, false, false, false, false},
    {false, false, true, false, false, false, false, false},
};
// scenario_inputs indexes the rows by switch number, so a missing row would be read past the end
// of the table.
static_assert(std::size(switch_off) == switch_count, "a pattern for each switch");

// The tables above give every input block of the model's facts a value, once:
// the switches and the pulse times by kind, the others by block.
constexpr bool inputs_are_the_facts() {
    for (const simfacts::slot_stretch &s : simfacts::variable_store) {
        if (s.role != simfacts::slot_role::input || s.width != SIM_ELEMENTS) continue;
        // Counts how many sources claim this block. Zero means the block would stay at +0
        // unnoticed; two means that one source would overwrite the other.
        int n = 0;
        for (const input_block &b : inputs) n += b.first == s.first ? 1 : 0;
        n += s.first == power_base_block ? 1 : 0;
        n += s.kind == simfacts::input_kind::switch_kind ? 1 : 0;
        n += s.kind == simfacts::input_kind::pulse_time ? 1 : 0;
        if (n != 1) return false;
    }
    // The loop can't see a table entry whose block is no input of the model; the total can. The 2
    // stands for the power base and pulse time blocks: 21 + 2 + 5 switches = 28.
    return std::size(inputs) + 2 + switch_count == simfacts::input_blocks.size();
}
static_assert(inputs_are_the_facts(), "the scenario gives every input block of the model one value per element");

// Pulse times: element e fires at evaluation point e (on the clock exactly),
// elements past the run never.
double pulse_time(int e) { return scenario_start_time + scenario_time_step * e; }

// Zeroed memory gives the work area the same starting contents in every run. A failed allocation
// returns null.
void *scenario_alloc(void *, int64_t, int64_t size) {
    // Freed with the scenario's block (see run_scenario).
    return std::calloc(static_cast<size_t>(size), 1);
}

// Copies the bytes rather than the values, so that the sign of a zero and the payload of a NaN
// survive. The store must hold at least n doubles.
std::vector<uint64_t> patterns(const double *store, int n) {
    std::vector<uint64_t> out(static_cast<size_t>(n));
    std::memcpy(out.data(), store, out.size() * sizeof(double));
    return out;
}

}  // namespace

std::vector<double> scenario_inputs() {
    std::vector<double> v(SIM_VAR_SLOTS, 0.0);
    v[simfacts::initial_time_slot] = scenario_start_time;
    v[simfacts::pulse_divisor_slot] = scenario_time_step;
    for (const input_block &b : inputs)
        for (int e = 0; e < SIM_ELEMENTS; ++e) v[static_cast<size_t>(b.first + e)] = b.base + b.per_element * e;
    // A switch that is on gets 1.0 + e, which is nonzero even for element 0 and differs between
    // elements: row 0 gives 0, 2, 0, 4 and so on.
    for (size_t i = 0; i < switch_blocks.size(); ++i)
        for (int e = 0; e < SIM_ELEMENTS; ++e)
            v[static_cast<size_t>(switch_blocks[i] + e)] = switch_off[i][e] ? 0.0 : 1.0 + e;
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        v[static_cast<size_t>(power_base_block + e)] = power_base[e];
        v[static_cast<size_t>(simfacts::pulse_time_block + e)] = pulse_time(e);
    }
    return v;
}

double scenario_lookup(sim_lookup_record *record, double x) {
    // The hosts' lookup rule over a curve of the record's element.
    const double slope = 1.0 + 0.125 * record->bytes[0];
    const double xs[4] = {0.0, 0.5, 1.5, 3.0};
    const double ys[4] = {0.0, 0.3 * slope, 0.6 * slope, 0.9};
    return simfacts::interpolate(xs, ys, 4, x);
}

std::vector<store_record> run_scenario(const run_api &api) {
    std::vector<double> vars = scenario_inputs();
    std::vector<double> rates(SIM_RATE_SLOTS, 0.0);
    sim_lookup_record records[SIM_ELEMENTS] = {};
    for (int e = 0; e < SIM_ELEMENTS; ++e) records[e].bytes[0] = static_cast<uint8_t>(e);

    // Value-initialized, so work starts null and the test after init_time means something.
    sim_gv_block gv{};
    gv.head_sig = SIM_HEAD_SIG;
    gv.tail_sig = SIM_TAIL_SIG;
    // The block only borrows these arrays: vars and rates must not be resized while the library
    // uses them.
    gv.vars = vars.data();
    gv.rates = rates.data();
    gv.lookups = records;
    gv.lookup_fn = scenario_lookup;
    gv.alloc_fn = scenario_alloc;

    std::vector<store_record> out;
    // Copies both stores in full each time, so an aux record still carries the rates of the point
    // before. A run gives 1 + 3 * 48 = 145 records.
    auto record = [&](stage s, int point) {
        out.push_back({s, point, patterns(vars.data(), SIM_VAR_SLOTS), patterns(rates.data(), SIM_RATE_SLOTS)});
    };

    if (api.set_gv(&gv) != 1) throw std::runtime_error("set_gv refused the scenario's block");
    api.init_time(&gv);
    // Takes ownership only now, since gv.work is still null before init_time. std::free matches
    // the calloc in scenario_alloc, and the area is released on a throw as well.
    std::unique_ptr<void, void (*)(void *)> work(gv.work, std::free);
    if (gv.work == nullptr) throw std::runtime_error("init_time left the block without a work area");
    api.comp_init(&gv);
    record(stage::init, 0);
    for (int point = 0; point < scenario_points; ++point) {
        api.comp_aux(&gv);
        record(stage::aux, point);
        api.comp_rate(&gv);
        record(stage::rate, point);
        // Euler step of the clock (slot 0) and the 88 level slots.
        for (int s = 0; s < SIM_RATE_SLOTS; ++s) vars[static_cast<size_t>(s)] += scenario_time_step * rates[static_cast<size_t>(s)];
        // The step leaves the rates alone, so this record repeats those of the rate record before
        // it. exp_log_bounds depends on that order: it takes the step's operands from the previous
        // record.
        record(stage::step, point);
    }
    return out;
}

// These words are also the file format: read_records compares against the same four, so a new
// stage needs both places changed.
const char *stage_name(stage s) {
    switch (s) {
        case stage::init: return "init";
        case stage::aux: return "aux";
        case stage::rate: return "rate";
        case stage::step: return "step";
    }
    return "?";
}

void write_records(std::ostream &out, const std::vector<store_record> &records) {
    char hex[20];
    for (const store_record &r : records) {
        for (int which = 0; which < 2; ++which) {
            const std::vector<uint64_t> &store = which == 0 ? r.vars : r.rates;
            out << stage_name(r.after) << ' ' << r.point << (which == 0 ? " vars" : " rates");
            for (uint64_t b : store) {
                // Always 16 digits with leading zeros, as read_records demands; with the space and
                // the terminator that is 18 of the 20 bytes.
                std::snprintf(hex, sizeof hex, " %016llx", static_cast<unsigned long long>(b));
                out << hex;
            }
            out << '\n';
        }
    }
}

// A vars line opens a record with empty rates and the rates line after it completes that record.
// Empty input gives no records, while a blank line is an error.
std::vector<store_record> read_records(std::istream &in, const std::string &name) {
    std::vector<store_record> out;
    std::string line;
    int line_no = 0;
    auto fail = [&](const std::string &what) {
        throw std::runtime_error(name + ":" + std::to_string(line_no) + ": " + what);
    };
    while (std::getline(in, line)) {
        ++line_no;
        std::istringstream fields(line);
        std::string stage_text, store;
        int point = -1;
        if (!(fields >> stage_text >> point >> store)) fail("expected '<stage> <point> vars|rates <hex>...'");
        stage s{};
        if (stage_text == "init") s = stage::init;
        else if (stage_text == "aux") s = stage::aux;
        else if (stage_text == "rate") s = stage::rate;
        else if (stage_text == "step") s = stage::step;
        else fail("unknown stage '" + stage_text + "'");
        const bool is_vars = store == "vars";
        if (!is_vars && store != "rates") fail("expected 'vars' or 'rates', found '" + store + "'");
        std::vector<uint64_t> values;
        std::string word;
        while (fields >> word) {
            // Checked before std::stoull, which would also take a sign, an 0x prefix or trailing
            // text. Sixteen hex digits fit 64 bits exactly, so the conversion can't overflow.
            if (word.size() != 16 || word.find_first_not_of("0123456789abcdef") != std::string::npos)
                fail("slot " + std::to_string(values.size()) + ": '" + word + "' is not 16 hex digits");
            values.push_back(std::stoull(word, nullptr, 16));
        }
        const size_t expected = is_vars ? SIM_VAR_SLOTS : SIM_RATE_SLOTS;
        // The exact count also means that rates once read are never empty, which lets an empty
        // vector mark a record still waiting for its rates line.
        if (values.size() != expected)
            fail(store + " has " + std::to_string(values.size()) + " slots, expected " + std::to_string(expected));
        if (is_vars) {
            out.push_back({s, point, std::move(values), {}});
        } else {
            // The last condition rejects a second rates line for the same record, which would
            // otherwise replace the first.
            if (out.empty() || out.back().after != s || out.back().point != point || !out.back().rates.empty())
                fail("rates without the vars line of the same stage and point before it");
            out.back().rates = std::move(values);
        }
    }
    if (!out.empty() && out.back().rates.empty()) fail("the last vars line has no rates line after it");
    return out;
}

}  // namespace simwin
