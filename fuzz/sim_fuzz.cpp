// Fuzz target for the library as a host sees it.
//
// The input is a program for a host: a sequence of operations that fill the
// variable and rate stores (any bit pattern, with the special values easy to
// reach), set switch patterns, preset the element counter, choose what the
// lookup function returns (and have one lookup call move the element
// counter, or leave the block without what the pass needs: set_gv on it, or
// a null work area, store or lookup function), corrupt or restore the
// signature words, change the allocation function, and call any of the
// thirteen entry points in any order. It runs
// on the guarded fixture host, whose gv block, stores, lookup records and
// work area end on inaccessible pages. After each call it checks
// that no byte changed that the call may not change (the gv block's host-owned
// bytes, input and untouched slots, rate slots outside a rate pass, the work
// area apart from its counter, the lead bytes below each region) and that the
// call's documented traces hold: results of set_gv, version_info and
// mdl_desc, the clock copy, the one allocation per acceptance, cur_slot and the
// counter after each pass, and the eight lookup calls of the auxiliary pass.
// Each pass is then run again on a twin block whose slots that the pass may
// not read (and whose rate store, counter and cur_slot) hold other values:
// what the pass writes must come out the same, bit for bit.
// Any breach prints what differs and aborts, which libFuzzer reports.
//
// Input format (bytes, read in order; past the end every byte reads 0): an
// operation byte, then its arguments. A value is one byte: below 224 it picks
// an entry of `special_values`, otherwise the next 8 bytes are its bit pattern.
// Slot numbers are 16-bit little-endian and taken modulo the store size.
#include <cfloat>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <concepts>
#include <cstring>
#include <string>
#include <vector>

#include "model_facts.hpp"
#include "sim.h"
#include "support/guarded_host.hpp"
#include "support/reference_model.hpp"

using namespace simtest;

namespace {

// ---- Reading the input --------------------------------------------------------

const double special_values[] = {
    0.0, -0.0, 1.0, -1.0, 2.0, 0.5, 3.0, 5.0, 2.64, 0.125, 10.0, 100.0, 1e-3, -2.5,
    1e300, -1e300, DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, 4.9406564584124654e-324,
    -4.9406564584124654e-324, 709.8, -745.2, 1.0000000000000002, 0.9999999999999999,
    inf(), -inf(), payload_nan(), from_bits(0xFFF8000000000000u | 0xBEEF), signalling_nan(),
    from_bits(0xFFF0000000000000u | 0x1), 7.0, -7.0, 0.25, 1290.25,
};
constexpr unsigned special_count = sizeof special_values / sizeof special_values[0];

struct reader {
    const uint8_t *p, *end;
    bool done() const { return p >= end; }
    uint8_t byte() { return p < end ? *p++ : 0; }
    uint64_t little_endian(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint64_t{byte()} << (8 * i);
        return v;
    }
    int slot(int store_size) { return static_cast<int>(little_endian(2) % static_cast<unsigned>(store_size)); }
    double value() {
        const uint8_t b = byte();
        if (b < 224) return special_values[b % special_count];
        return from_bits(little_endian(8));
    }
};

// ---- What each call may change ------------------------------------------------

constexpr std::pair<size_t, size_t> cur_slot_bytes = SIM_GV_FIELD_BYTES(cur_slot);
constexpr std::pair<size_t, size_t> work_field_bytes = SIM_GV_FIELD_BYTES(work);

using slot_ranges = std::vector<std::pair<int, int>>;  // [first, last]

slot_ranges operator+(slot_ranges a, const slot_ranges &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The slots of the stretches named by their first slots.
template <typename Firsts>
slot_ranges stretches(const Firsts &firsts) {
    slot_ranges out;
    for (int first : firsts) out.emplace_back(first, first + simfacts::stretch_of(first)->width - 1);
    return out;
}

// What each pass writes, and which variable slots it reads before it has
// written them (its own results it reads only after storing them), from the
// model's facts.
slot_ranges writes_of(simfacts::pass p) {
    slot_ranges out;
    for (const simfacts::equation &q : simfacts::equations(p)) out.emplace_back(q.block, q.last_slot());
    return out;
}
const slot_ranges init_writes = writes_of(simfacts::pass::init);
const slot_ranges init_reads = stretches(simfacts::outside_reads<simfacts::pass::init>());
const slot_ranges aux_writes = writes_of(simfacts::pass::aux);
const slot_ranges aux_reads = stretches(simfacts::outside_reads<simfacts::pass::aux>());
const slot_ranges rate_writes = writes_of(simfacts::pass::rate);
const slot_ranges rate_reads = stretches(simfacts::outside_reads<simfacts::pass::rate>());
constexpr int lookup_block = simfacts::lookup_block();

// The arguments the eight lookup calls get from a variable store, as the
// reference model forms them.
struct lookup_arguments : simref::double_arithmetic {
    const double *vars;
    double x[SIM_ELEMENTS] = {};
    explicit lookup_arguments(const double *v) : vars(v) {
        const std::size_t at = simref::equation_number(simfacts::pass::aux, lookup_block);
        simref::run_equations<simfacts::pass::aux>(*this, at, at + 1);
    }
    double V(int slot) const { return vars[slot]; }
    double lookup(int e, double argument) { return x[e] = argument; }
    void store(simfacts::store, int, double) {}
};

[[noreturn]] void finding(const std::string &call, const std::vector<std::string> &what) {
    std::fprintf(stderr, "sim_fuzz: %s broke the contract:\n", call.c_str());
    for (const std::string &line : what) std::fprintf(stderr, "  %s\n", line.c_str());
    std::abort();
}

void expect(bool ok, const char *call, const char *what) {
    if (!ok) finding(call, {what});
}

// The same with a message made only when the check fails.
template <std::invocable Describe>
void expect(bool ok, const char *call, Describe describe) {
    if (!ok) finding(call, {describe()});
}

void expect_unchanged_except(const std::string &call, const snapshot &before, const host &h,
                             const allowed_changes &allowed) {
    const auto diffs = unexpected_changes(before, snapshot(h), allowed);
    if (!diffs.empty()) finding(call, diffs);
}

// ---- The host program ----------------------------------------------------------

void *null_alloc(void *, int64_t, int64_t) { return nullptr; }

struct session {
    // A second ready block on which each pass is run again with every slot
    // that it may not read holding other values (constructed first, so that
    // the fixture's lookup recorder observes h).
    host twin;
    host h;
    // What the lookup function returns for each element: x itself, or a fixed value.
    bool echo[SIM_ELEMENTS] = {true, true, true, true, true, true, true, true};
    double result[SIM_ELEMENTS] = {};
    // A lookup call that moves the element counter, as a host may (the loop
    // follows it): once, at the call for element `element`, the counter
    // becomes `to`. The twin's pass gets the same move.
    struct counter_move {
        bool armed = false;
        int element = 0;
        int32_t to = 0;
    };
    counter_move pending_move, twin_move;
    bool moved = false;  // in h's last auxiliary pass
    // A lookup call that takes from the block what the pass needs to go on
    // (once, at the call for element `element`): the pass must end there.
    enum class spoil : uint8_t { set_gv, null_work, null_vars, null_lookup_fn };
    struct block_spoil {
        bool armed = false;
        int element = 0;
        spoil what = spoil::set_gv;
    };
    block_spoil pending_spoil;
    bool spoiled = false;  // in h's last auxiliary pass

    session() {
        lookups().behaviour = [this](sim_lookup_record *record, double x) {
            host *owner = &h;
            counter_move *m = &pending_move;
            long e = record - h.records.data();
            if (e < 0 || e >= SIM_ELEMENTS) e = record - twin.records.data(), owner = &twin, m = &twin_move;
            if (e < 0 || e >= SIM_ELEMENTS) return x;
            if (m->armed && m->element == e) {
                m->armed = false;
                owner->set_counter(m->to);
                moved = moved || owner == &h;
            }
            if (owner == &h && pending_spoil.armed && pending_spoil.element == e) {
                pending_spoil.armed = false;
                spoiled = true;
                switch (pending_spoil.what) {
                    // Refused (a corrupted signature) it changes nothing.
                    case spoil::set_gv: spoiled = api().set_gv(&h.gv) == 1; break;
                    case spoil::null_work: h.gv.work = nullptr; break;
                    case spoil::null_vars: h.gv.vars = nullptr; break;
                    case spoil::null_lookup_fn: h.gv.lookup_fn = nullptr; break;
                }
            }
            return echo[e] ? x : result[e];
        };
        twin.make_ready();
    }
    ~session() {
        lookups().behaviour = nullptr;
        lookups().calls.clear();
        reset_alloc_log();
    }

    bool ready() const { return h.gv.work != nullptr && h.gv.vars != nullptr; }
    bool aux_ready() const { return ready() && h.gv.lookup_fn != nullptr; }

    // A pass: only its own slots, cur_slot and the counter change, and it
    // leaves cur_slot at its last slot and the counter at 8. Its results
    // depend on the slots it reads alone.
    void pass(const char *name, void (*entry)(sim_gv_block *), bool runs, allowed_changes allowed,
              const slot_ranges &reads, int64_t last_slot) {
        lookups().calls.clear();
        moved = false;
        const size_t allocs = alloc_log().size();
        const snapshot before(h);
        entry(&h.gv);
        if (!runs) {
            expect_unchanged_except(name, before, h, {});
            expect(lookups().calls.empty(), name, "called lookup_fn on a block it cannot run on");
            return;
        }
        allowed.gv_bytes.push_back(cur_slot_bytes);
        allowed.elem_counter = true;
        expect_unchanged_except(name, before, h, allowed);
        expect(h.gv.cur_slot == last_slot, name, [&] { return "cur_slot after the pass is " + std::to_string(h.gv.cur_slot); });
        expect(h.counter() == SIM_ELEMENTS, name,
               [&] { return "element counter after the pass is " + std::to_string(h.counter()); });
        expect(alloc_log().size() == allocs, name, "called alloc_fn");
        // A lookup call that moved the counter off the elements drops results:
        // those slots of block 291 keep what they held, so the twin gets that too.
        replay_on_twin(name, entry, allowed, moved ? reads + stretches(std::array{lookup_block}) : reads, before);
    }

    void replay_on_twin(const char *name, void (*entry)(sim_gv_block *), const allowed_changes &writes,
                        const slot_ranges &reads, const snapshot &before) {
        for (int s = 0; s < SIM_VAR_SLOTS; ++s) twin.V(s) = -1234.5 - s;
        for (auto [f, l] : reads)
            std::memcpy(&twin.V(f), &before.vars[static_cast<size_t>(f) * sizeof(double)],
                        static_cast<size_t>(l - f + 1) * sizeof(double));
        for (int s = 0; s < SIM_RATE_SLOTS; ++s) twin.R(s) = 4321.5 + s;
        twin.set_counter(h.counter() ^ 0x40000005);
        twin.gv.cur_slot = ~h.gv.cur_slot;
        const size_t lookup_calls = lookups().calls.size();
        entry(&twin.gv);
        lookups().calls.resize(lookup_calls);  // the twin's calls are not h's
        auto same = [&](std::span<double> mine, std::span<double> its, const slot_ranges &ranges) {
            for (auto [f, l] : ranges)
                for (int s = f; s <= l; ++s)
                    if (bits(mine[s]) != bits(its[s]))
                        finding(name, {"slot " + std::to_string(s) + " depends on a slot the pass may not read"});
        };
        same(twin.vars, h.vars, writes.var_slots);
        same(twin.rates, h.rates, writes.rate_slots);
        expect(twin.gv.cur_slot == h.gv.cur_slot && twin.counter() == h.counter(), name,
               "cur_slot or the counter depend on what the block held before");
    }

    void comp_init() {
        pass("comp_init", api().comp_init, ready(), {.var_slots = init_writes}, init_reads,
             simfacts::last_slot(simfacts::pass::init));
        expect(lookups().calls.empty(), "comp_init", "called lookup_fn");
    }

    void comp_aux() {
        if (aux_ready() && pending_spoil.armed) {
            spoiled_aux();
            return;
        }
        twin_move = pending_move;
        pass("comp_aux", api().comp_aux, aux_ready(), {.var_slots = aux_writes}, aux_reads,
             simfacts::last_slot(simfacts::pass::aux));
        if (!aux_ready()) return;
        const auto &calls = lookups().calls;
        if (moved) {
            // The loop followed the moved counter: each call still names its element.
            for (const lookup_call &c : calls) {
                expect(c.elem_counter >= 0 && c.elem_counter < SIM_ELEMENTS, "comp_aux",
                       "a lookup call with a counter that selects no element");
                expect(c.record == h.gv.lookups + c.elem_counter && c.cur_slot == lookup_block + c.elem_counter, "comp_aux",
                       "a lookup call whose record or cur_slot is not its element's");
            }
            return;
        }
        expect(calls.size() == SIM_ELEMENTS, "comp_aux", [&] { return std::to_string(calls.size()) + " lookup calls"; });
        const lookup_arguments arguments(h.vars.data());
        for (int e = 0; e < SIM_ELEMENTS; ++e) {
            const lookup_call &c = calls[static_cast<size_t>(e)];
            auto at = [e](const char *what) {
                return [=] { return "lookup call " + std::to_string(e) + ": " + what; };
            };
            expect(c.record == h.gv.lookups + e, "comp_aux", at("wrong record address"));
            expect(c.cur_slot == lookup_block + e, "comp_aux", at("cur_slot is not 291 + e"));
            expect(c.elem_counter == e, "comp_aux", at("element counter is not e"));
            const double x = arguments.x[e];
            expect(bits(c.x) == bits(x) || (std::isnan(c.x) && std::isnan(x)), "comp_aux", at("wrong x"));
            const double stored = echo[e] ? c.x : result[e];
            expect(bits(h.V(lookup_block + e)) == bits(stored), "comp_aux", at("result not stored unchanged"));
        }
    }

    // An auxiliary pass whose lookup call for one element leaves the block
    // unusable: the pass ends after that call. The blocks before 291 may change,
    // block 291 the elements before the call; the blocks after it and the
    // rest of block 291 keep what they held, and nothing else changes but
    // cur_slot, the counter and the field the call changed.
    void spoiled_aux() {
        lookups().calls.clear();
        lookups().gv = nullptr;  // the recorder cannot read a counter through a null work area
        spoiled = false;
        const block_spoil s = pending_spoil;
        const counter_move move = pending_move;  // kept for the next pass
        pending_move.armed = false;
        void *const area = h.gv.work;
        const snapshot before(h);
        api().comp_aux(&h.gv);
        lookups().gv = &h.gv;
        pending_move = move;
        if (!spoiled) {  // set_gv refused the block: the pass ran to its end
            expect(lookups().calls.size() == SIM_ELEMENTS && h.gv.cur_slot == simfacts::last_slot(simfacts::pass::aux) &&
                       h.counter() == SIM_ELEMENTS,
                   "comp_aux", "a pass whose lookup call ran a refused set_gv did not run to its end");
            return;
        }
        allowed_changes allowed{.gv_bytes = {cur_slot_bytes}, .elem_counter = true};
        for (const simfacts::equation &q : simfacts::equations(simfacts::pass::aux)) {
            if (q.block == lookup_block) break;
            allowed.var_slots.emplace_back(q.block, q.last_slot());
        }
        allowed.var_slots.emplace_back(lookup_block, lookup_block + s.element - 1);
        allowed.gv_bytes.push_back(s.what == spoil::null_vars         ? SIM_GV_FIELD_BYTES(vars)
                                   : s.what == spoil::null_lookup_fn ? SIM_GV_FIELD_BYTES(lookup_fn)
                                                                      : work_field_bytes);
        expect_unchanged_except("comp_aux (block left unusable by a lookup call)", before, h, allowed);
        expect(h.gv.cur_slot == lookup_block + s.element, "comp_aux", [&] {
            return "cur_slot after a pass that ended in a lookup call is " + std::to_string(h.gv.cur_slot);
        });
        int32_t counter;
        std::memcpy(&counter, static_cast<unsigned char *>(area) + SIM_ELEM_COUNTER_OFFSET, 4);
        expect(counter == s.element, "comp_aux", "the counter changed after the lookup call that ended the pass");
        expect(lookups().calls.size() == static_cast<size_t>(s.element) + 1, "comp_aux",
               "lookup calls after the one that ended the pass");
    }

    void comp_rate() {
        const bool runs = ready() && h.gv.rates != nullptr;
        pass("comp_rate", api().comp_rate, runs, {.rate_slots = rate_writes}, rate_reads,
             simfacts::last_slot(simfacts::pass::rate));
        if (runs) expect(bits(h.R(0)) == bits(1.0), "comp_rate", "R[0] is not 1");
        expect(lookups().calls.empty(), "comp_rate", "called lookup_fn");
    }

    void set_gv(bool null_block) {
        const snapshot before(h);
        const bool good = h.gv.head_sig == SIM_HEAD_SIG && h.gv.tail_sig == SIM_TAIL_SIG;
        const int32_t r = api().set_gv(null_block ? nullptr : &h.gv);
        if (null_block || !good) {
            expect(r == 0, "set_gv", "accepted a null block or a wrong signature");
            expect_unchanged_except("set_gv (refused)", before, h, {});
            return;
        }
        expect(r == 1, "set_gv", "refused a block with good signatures");
        expect(h.gv.work == nullptr, "set_gv", "work not cleared");
        expect_unchanged_except("set_gv", before, h, {.gv_bytes = {work_field_bytes}});
    }

    void init_time() {
        const snapshot before(h);
        const size_t allocs = alloc_log().size();
        void *const old_work = h.gv.work;
        const bool allocates = old_work == nullptr && h.gv.alloc_fn != nullptr;
        const bool counted = h.gv.alloc_fn == recording_alloc;
        api().init_time(&h.gv);
        if (allocates && counted) {
            expect(alloc_log().size() == allocs + 1, "init_time", "not exactly one allocation");
            const alloc_call &c = alloc_log().back();
            expect(c.ptr == nullptr && c.flags == 0 && c.size == SIM_WORK_SIZE, "init_time",
                   "allocation arguments are not (null, 0, 1128)");
            expect(h.gv.work == c.result, "init_time", "work is not the allocation's result");
        } else {
            expect(alloc_log().size() == allocs, "init_time", "allocated although it may not");
            // An allocation function that gave nothing leaves work null.
            expect(h.gv.work == (allocates ? nullptr : old_work), "init_time", "work is not what it should be");
        }
        if (h.gv.vars != nullptr)
            expect(bits(h.V(0)) == bits(h.V(290)), "init_time", "clock is not a copy of V[290]");
        allowed_changes allowed{.gv_bytes = {work_field_bytes}, .var_slots = {{0, 0}}};
        expect_unchanged_except("init_time", before, h, allowed);
    }

    // The six entry points without effect, given the block, null or a pointer
    // to nothing: no byte changes.
    void no_effect(int which, uint8_t arg) {
        sim_gv_block *p = arg % 3 == 0   ? &h.gv
                          : arg % 3 == 1 ? nullptr
                                         : reinterpret_cast<sim_gv_block *>(uintptr_t{0x10});
        const snapshot before(h);
        switch (which) {
            case 0: api().comp_reinit(p); break;
            case 1: api().init_tstep(p); break;
            case 2: api().comp_delay(p); break;
            case 3: api().comp_tstep(p); break;
            case 4: expect(api().execute_curloop(p) == 0, "execute_curloop", "nonzero result"); break;
            default: expect(api().check_struct_sizes(p) == 0, "check_struct_sizes", "nonzero result"); break;
        }
        expect_unchanged_except("an entry point without effect", before, h, {});
    }

    void identify() {
        static const char *const first = api().mdl_desc();
        const snapshot before(h);
        expect(api().mdl_desc() == first, "mdl_desc", "another pointer");
        expect(std::strcmp(first, SIM_DESCRIPTION) == 0, "mdl_desc", "wrong text");
        expect(api().version_info() == SIM_VERSION, "version_info", "wrong version");
        expect_unchanged_except("mdl_desc/version_info", before, h, {});
    }

    // One of the thirteen entry points, chosen by the input.
    // A working entry point given a null block: nothing anywhere changes.
    void null_block(void (*entry)(sim_gv_block *)) {
        const snapshot before(h);
        const size_t allocs = alloc_log().size();
        lookups().calls.clear();
        entry(nullptr);
        expect_unchanged_except("an entry point given a null block", before, h, {});
        expect(alloc_log().size() == allocs && lookups().calls.empty(), "an entry point given a null block",
               "called a host function");
    }

    // One of the thirteen entry points, chosen by the input; the five working
    // ones are given a null block now and then.
    void call(reader &in) {
        const uint8_t which = in.byte() % 13;
        const uint8_t arg = in.byte();
        const bool null = arg % 16 == 0;
        switch (which) {
            case 0: null ? null_block(api().comp_rate) : comp_rate(); break;
            case 1: null ? null_block(api().comp_aux) : comp_aux(); break;
            case 2: null ? null_block(api().comp_init) : comp_init(); break;
            case 3: null ? null_block(api().init_time) : init_time(); break;
            case 4: set_gv(null); break;
            case 5: identify(); break;
            default: no_effect(which - 6, arg); break;
        }
    }

    void step(reader &in) {
        switch (in.byte() % 16) {
            case 0: call(in); break;
            case 1: {  // one slot
                const int s = in.slot(SIM_VAR_SLOTS);
                h.V(s) = in.value();
                break;
            }
            case 2: {  // a run of up to 16 slots with one value
                const int first = in.slot(SIM_VAR_SLOTS);
                const int count = in.byte() % 17;
                const double v = in.value();
                for (int s = first; s < first + count && s < SIM_VAR_SLOTS; ++s) h.V(s) = v;
                break;
            }
            case 3: {  // eight slots, each its own value
                const int first = in.slot(SIM_VAR_SLOTS);
                for (int s = first; s < first + SIM_ELEMENTS; ++s) {
                    const double v = in.value();
                    if (s < SIM_VAR_SLOTS) h.V(s) = v;
                }
                break;
            }
            case 4: {  // a switch block: zero (+0 or -0) or a value, element by element
                static const int switches[] = {436, 444, 452, 460, 468};
                const int b = switches[in.byte() % 5];
                const uint8_t zero = in.byte(), negative = in.byte();
                const double v = in.value();
                for (int e = 0; e < SIM_ELEMENTS; ++e)
                    h.V(b + e) = (zero >> e & 1) ? ((negative >> e & 1) ? neg_zero() : 0.0) : v;
                break;
            }
            case 5: {  // one rate slot (the passes never read the rate store)
                const int s = in.slot(SIM_RATE_SLOTS);
                h.R(s) = in.value();
                break;
            }
            case 6: {  // a preset element counter: any 32-bit value
                const auto c = static_cast<int32_t>(static_cast<uint32_t>(in.little_endian(4)));
                if (h.gv.work != nullptr) h.set_counter(c);
                break;
            }
            case 7: {  // the lookup result of one element
                const int e = in.byte() % SIM_ELEMENTS;
                echo[e] = in.byte() % 4 == 0;
                result[e] = in.value();
                break;
            }
            case 8: {  // a signature word: corrupted, or both restored
                const uint8_t which = in.byte();
                const auto word = static_cast<uint32_t>(in.little_endian(4));
                if (which % 3 == 0) h.gv.head_sig = word;
                else if (which % 3 == 1) h.gv.tail_sig = word;
                else h.gv.head_sig = SIM_HEAD_SIG, h.gv.tail_sig = SIM_TAIL_SIG;
                break;
            }
            case 9: {  // the allocation function
                const uint8_t which = in.byte() % 3;
                h.gv.alloc_fn = which == 0 ? recording_alloc : which == 1 ? null_alloc : nullptr;
                break;
            }
            case 10: {  // store pointers: missing, or back
                const uint8_t which = in.byte() % 4;
                if (which == 0) h.gv.vars = nullptr;
                else if (which == 1) h.gv.rates = nullptr;
                else if (which == 3 && in.byte() % 2 == 0) h.gv.lookup_fn = nullptr;
                else h.gv.vars = h.vars.data(), h.gv.rates = h.rates.data(), h.gv.lookup_fn = recording_lookup;
                break;
            }
            case 11: {  // pulse times that the clock meets exactly
                const uint8_t mask = in.byte();
                const double t = in.value();
                h.V(0) = t;
                for (int e = 0; e < SIM_ELEMENTS; ++e)
                    if (mask >> e & 1) h.V(simfacts::pulse_time_block + e) = t;
                break;
            }
            case 12: {  // one slot takes another's bit pattern
                const int from = in.slot(SIM_VAR_SLOTS), to = in.slot(SIM_VAR_SLOTS);
                h.V(to) = h.V(from);
                break;
            }
            case 14: {  // the next auxiliary pass has a lookup call move the counter
                pending_move.armed = true;
                pending_move.element = in.byte() % SIM_ELEMENTS;
                pending_move.to = static_cast<int32_t>(static_cast<uint32_t>(in.little_endian(4)));
                break;
            }
            case 15: {  // the next auxiliary pass has a lookup call leave the block unusable
                pending_spoil.armed = true;
                pending_spoil.element = in.byte() % SIM_ELEMENTS;
                pending_spoil.what = static_cast<spoil>(in.byte() % 4);
                break;
            }
            default: {  // one whole evaluation point of a host
                const uint8_t from_start = in.byte() & 1;
                if (from_start) {
                    set_gv(false);
                    init_time();
                    comp_init();
                }
                comp_aux();
                comp_rate();
                break;
            }
        }
    }
};

constexpr int max_steps = 256;

}  // namespace

// The library is loaded before fuzzing starts, so that libFuzzer counts its
// coverage from the first input on.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    (void)api();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reader in{data, data + size};
    session s;
    for (int n = 0; n < max_steps && !in.done(); ++n) s.step(in);
    return 0;
}
