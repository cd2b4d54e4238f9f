// The guarded host of the tests: loads the built library through the dynamic
// loader, as any host does, and provides gv blocks whose every region ends on
// an inaccessible page and whose every byte can be checked afterwards.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim.h"

namespace simtest {

// The thirteen entry points, resolved by name from the loaded library.
using sim_api = sim_entry_points;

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

// Bytes [begin, end) of a gv block field, for allowed_changes.
#define SIM_GV_FIELD_BYTES(field)                                 \
    std::pair<size_t, size_t> {                                   \
        offsetof(sim_gv_block, field),                            \
            offsetof(sim_gv_block, field) + sizeof(sim_gv_block{}.field) \
    }

class guarded_region;  // below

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
// The guarded region of such a work area, or null.
const guarded_region *fixture_area(const void *p);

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

// ---- Guarded host memory -------------------------------------------------------
// A stretch of host memory that ends exactly where an inaccessible page
// begins, with another inaccessible page before its first page: a read or
// write one byte past its end faults at once. The bytes between the start of
// its first page and the stretch itself (its "lead") hold lead_pattern, so a
// write just below the stretch shows in a snapshot. The stretch starts
// size-aligned up to the page size (8-byte aligned for any multiple of 8).
inline constexpr unsigned char lead_pattern = 0xE7;

class guarded_region {
public:
    explicit guarded_region(size_t size);
    ~guarded_region();
    guarded_region(const guarded_region &) = delete;
    guarded_region &operator=(const guarded_region &) = delete;

    unsigned char *data() const { return data_; }
    size_t size() const { return size_; }
    const unsigned char *lead() const { return data_ - lead_size_; }
    size_t lead_size() const { return lead_size_; }
    template <typename T>
    std::span<T> as() const { return {reinterpret_cast<T *>(data_), size_ / sizeof(T)}; }

private:
    void *mapping_;
    size_t mapping_size_;
    unsigned char *data_;
    size_t size_;
    size_t lead_size_;
};

// ---- A gv block with its stores ------------------------------------------------
// The gv block (832 bytes), the variable store (533 slots), the rate store
// (89 slots), the eight lookup records and every work area the fixture hands
// out each lie in guarded memory: byte 832 of the block, slot 533, rate slot
// 89, the byte past the records and byte 1128 of the work area are on
// inaccessible pages. Every host-owned byte of the block carries a pattern; the
// stores start filled with distinct finite values so that any stray write
// shows.
inline constexpr unsigned char block_pattern = 0x5C;

struct host {
private:
    guarded_region gv_region_, vars_region_, rates_region_, records_region_;

public:
    // Views of the guarded memory; const so that they cannot be pointed
    // elsewhere (the elements are writable, and copying stores is
    // std::copy(a.vars.begin(), a.vars.end(), b.vars.begin())).
    sim_gv_block &gv;
    const std::span<double> vars;
    const std::span<double> rates;
    const std::span<sim_lookup_record> records;

    host();
    host(const host &) = delete;
    host &operator=(const host &) = delete;

    double &V(int s) { return vars[checked(s, vars.size(), "variable store")]; }
    double &R(int s) { return rates[checked(s, rates.size(), "rate store")]; }
    // The element counter in the current work area.
    int32_t counter() const;
    void set_counter(int32_t value);
    // set_gv, then init_time: a ready block.
    void make_ready();
    // The guarded regions of the block, the two stores and the records, in
    // that order (for checks of the bytes below them).
    std::array<const guarded_region *, 4> regions() const;

private:
    static size_t checked(int s, size_t n, const char *store);
};

// A byte-for-byte picture of everything the library can reach through a host
// (the work area only when the fixture handed it out), and of the lead bytes
// below each guarded region.
struct snapshot {
    std::vector<unsigned char> gv, vars, rates, records, work;
    std::vector<std::vector<unsigned char>> leads;  // gv, vars, rates, records, work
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
