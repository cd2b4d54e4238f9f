// A small host for the tests: loads the built library through the dynamic
// loader, as any host does, and provides gv blocks whose every byte can be
// checked afterwards.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sim.h"

namespace simtest {

// The thirteen entry points, resolved by name from the loaded library.
struct sim_api {
    void (*comp_rate)(sim_gv_block *);
    void (*comp_aux)(sim_gv_block *);
    void (*comp_init)(sim_gv_block *);
    void (*comp_reinit)(sim_gv_block *);
    void (*init_time)(sim_gv_block *);
    void (*init_tstep)(sim_gv_block *);
    const char *(*mdl_desc)(void);
    void (*comp_delay)(sim_gv_block *);
    int32_t (*set_gv)(sim_gv_block *);
    int32_t (*execute_curloop)(sim_gv_block *);
    int32_t (*version_info)(void);
    void (*comp_tstep)(sim_gv_block *);
    int32_t (*check_struct_sizes)(sim_gv_block *);
};

// Path of the library under test: $SIM_LIBRARY if set, else the SIM.so of
// this build.
std::string library_path();

// The library loaded once per process; aborts the test run with a message
// if it cannot be loaded or lacks an entry point.
const sim_api &api();

// ---- Bits --------------------------------------------------------------------
inline uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }
inline double from_bits(uint64_t b) { return std::bit_cast<double>(b); }
inline constexpr uint64_t neg_zero_bits = 0x8000000000000000u;
inline double neg_zero() { return from_bits(neg_zero_bits); }
inline double inf() { return std::numeric_limits<double>::infinity(); }
// Quiet NaN with a payload, and a signalling NaN (quiet bit clear).
inline double payload_nan(uint64_t payload = 0x1234) { return from_bits(0x7FF8000000000000u | payload); }
inline double signalling_nan(uint64_t payload = 0x5A5A) { return from_bits(0x7FF0000000000000u | payload); }
// A test that takes any NaN: any pattern with all exponent bits set and a nonzero fraction.
inline bool is_nan_bits(uint64_t b) { return (b & 0x7FF0000000000000u) == 0x7FF0000000000000u && (b & 0xFFFFFFFFFFFFFu) != 0; }

// ---- Host callbacks ---------------------------------------------------------
// alloc_fn of the fixture: records every call and hands out work areas filled
// with a pattern; the areas live until reset_alloc_log().
struct alloc_call {
    void *ptr;
    int64_t flags;
    int64_t size;
    void *result;
};
inline constexpr unsigned char work_pattern = 0xA5;
std::vector<alloc_call> &alloc_log();  // of this thread
void reset_alloc_log();
void *recording_alloc(void *ptr, int64_t flags, int64_t size);
// True for a work area that recording_alloc handed out on this thread.
bool is_fixture_area(const void *p);

// lookup_fn of the fixture: records each call together with what the host
// could observe at that moment, then asks the installed behaviour for the
// result (by default x itself).
struct lookup_call {
    sim_lookup_record *record;
    double x;
    int64_t cur_slot;
    int32_t elem_counter;
};
struct lookup_recorder {
    sim_gv_block *gv = nullptr;  // the block whose cur_slot and counter are observed
    std::vector<lookup_call> calls;
    std::function<double(sim_lookup_record *, double)> behaviour;
};
lookup_recorder &lookups();  // of this thread
double recording_lookup(sim_lookup_record *record, double x);

// ---- A gv block with its stores ------------------------------------------------
// Every host-owned byte of the block carries a pattern; both stores have guard
// slots past their used ends; the stores start filled with distinct finite
// values so that any stray write shows.
inline constexpr size_t guard_slots = 16;
inline constexpr unsigned char block_pattern = 0x5C;

struct host {
    sim_gv_block gv{};
    std::vector<double> vars;
    std::vector<double> rates;
    std::array<sim_lookup_record, SIM_ELEMENTS> records{};

    host();
    host(const host &) = delete;
    host &operator=(const host &) = delete;

    double &V(int s) { return vars.at(static_cast<size_t>(s)); }
    double &R(int s) { return rates.at(static_cast<size_t>(s)); }
    // The element counter in the current work area.
    int32_t counter() const;
    void set_counter(int32_t value);
    // set_gv, then init_time: a ready block.
    void make_ready();
};

// A byte-for-byte picture of everything the library can reach through a host
// (the work area only when the fixture handed it out).
struct snapshot {
    std::vector<unsigned char> gv, vars, rates, records, work;
    explicit snapshot(const host &h);
};

// Lists the differences between two snapshots, except those in `allowed`
// (byte ranges of the gv block, slots of either store, bytes of the work
// area), as readable lines; empty when nothing else changed.
struct allowed_changes {
    std::vector<std::pair<size_t, size_t>> gv_bytes;   // [begin, end)
    std::vector<std::pair<int, int>> var_slots;        // [first, last]
    std::vector<std::pair<int, int>> rate_slots;       // [first, last]
    bool elem_counter = false;
};
std::vector<std::string> unexpected_changes(const snapshot &before, const snapshot &after,
                                            const allowed_changes &allowed);

}  // namespace simtest
