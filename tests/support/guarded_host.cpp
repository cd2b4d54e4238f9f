/*
 * Supplies the tests with the library under test, loaded once on first use, and with hosts whose
 * buffers end right at an inaccessible page, so that an access just past the end faults at once.
 * Writes just below a buffer land in patterned bytes instead, which a snapshot records and
 * unexpected_changes compares. The callbacks put into the gv block log their calls per thread, and
 * the work areas they hand out live until reset_alloc_log or the end of the thread. make_ready has
 * to run before the element counter is used, because gv.work starts out null.
 */
#include "guarded_host.hpp"

#include "entry_points.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace simtest {

std::string library_path() {
    // An empty SIM_LIBRARY counts as unset.
    if (const char *env = std::getenv("SIM_LIBRARY"); env != nullptr && *env != '\0') return env;
    return SIM_LIBRARY_DEFAULT;
}

namespace {
[[noreturn]] void fail_load(const std::string &what) {
    std::fprintf(stderr, "cannot use the library %s: %s\n", library_path().c_str(), what.c_str());
    std::abort();
}

sim_api load() {
    // RTLD_NOW makes an unresolved function fail here instead of in the middle of a test. The
    // handle is never closed, so the resolved pointers stay valid.
    void *handle = dlopen(library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) fail_load(dlerror());
    return simfacts::resolve_entry_points([handle](const char *name) { return dlsym(handle, name); },
                                          [](const char *name) { fail_load(std::string("missing entry point ") + name); });
}

struct alloc_state {
    std::vector<alloc_call> calls;
    std::vector<std::unique_ptr<guarded_region>> areas;
};
alloc_state &allocs() {
    thread_local alloc_state state;
    return state;
}
}  // namespace

const sim_api &api() {
    static const sim_api loaded = load();
    return loaded;
}

std::vector<alloc_call> &alloc_log() { return allocs().calls; }

// Unmaps the areas as well as clearing the log, so a gv.work that still points into one must not
// be used afterwards.
void reset_alloc_log() {
    allocs().calls.clear();
    allocs().areas.clear();
}

// A size of 0 or less still gets a one-byte area, while the log keeps the size as asked. ptr is
// only logged: nothing is copied from it or released.
void *recording_alloc(void *ptr, int64_t flags, int64_t size) {
    auto area = std::make_unique<guarded_region>(static_cast<size_t>(size > 0 ? size : 1));
    std::memset(area->data(), work_pattern, area->size());
    void *result = area->data();
    allocs().areas.push_back(std::move(area));
    allocs().calls.push_back({ptr, flags, size, result});
    return result;
}

// Finds an area by its exact start address, among those handed out on the calling thread and not
// yet reset.
const guarded_region *fixture_area(const void *p) {
    if (p == nullptr) return nullptr;
    for (const auto &area : allocs().areas)
        if (area->data() == p) return area.get();
    return nullptr;
}

bool is_fixture_area(const void *p) { return fixture_area(p) != nullptr; }

lookup_recorder &lookups() {
    thread_local lookup_recorder recorder;
    return recorder;
}

double recording_lookup(sim_lookup_record *record, double x) {
    lookup_recorder &r = lookups();
    lookup_call call{record, x, 0, 0};
    // Copies the slot and the counter as they stand during the call, before later writes hide
    // them. With a gv set, gv->work must be set too; without one, both stay 0.
    if (r.gv != nullptr) {
        call.cur_slot = r.gv->cur_slot;
        std::memcpy(&call.elem_counter,
                    static_cast<unsigned char *>(r.gv->work) + SIM_ELEM_COUNTER_OFFSET, 4);
    }
    r.calls.push_back(call);
    return r.behaviour ? r.behaviour(record, x) : x;
}

guarded_region::guarded_region(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages so that the data can sit at their end. With 4096-byte pages, 533
    // doubles take 4264 bytes: the body is 8192, the lead 3928, and the last double touches the
    // page behind. The start is only as aligned as the size allows; a multiple of 8 suits doubles.
    const size_t body = (size + page - 1) / page * page;
    mapping_size_ = body + 2 * page;
    // Everything starts inaccessible and only the body is opened below, which leaves a guard page
    // on each side.
    mapping_ = mmap(nullptr, mapping_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED) {
        std::perror("guarded_region: mmap");
        std::abort();
    }
    unsigned char *first = static_cast<unsigned char *>(mapping_) + page;
    if (mprotect(first, body, PROT_READ | PROT_WRITE) != 0) {
        std::perror("guarded_region: mprotect");
        std::abort();
    }
    lead_size_ = body - size;
    data_ = first + lead_size_;
    std::memset(first, lead_pattern, lead_size_);
}

guarded_region::~guarded_region() { munmap(mapping_, mapping_size_); }

size_t host::checked(int s, size_t n, const char *store) {
    if (s < 0 || static_cast<size_t>(s) >= n)
        throw std::out_of_range(std::string("slot ") + std::to_string(s) + " is outside the " + store);
    return static_cast<size_t>(s);
}

host::host()
    : gv_region_(sizeof(sim_gv_block)),
      vars_region_(SIM_VAR_SLOTS * sizeof(double)),
      rates_region_(SIM_RATE_SLOTS * sizeof(double)),
      records_region_(SIM_ELEMENTS * sizeof(sim_lookup_record)),
      gv(*reinterpret_cast<sim_gv_block *>(gv_region_.data())),
      vars(vars_region_.as<double>()),
      rates(rates_region_.as<double>()),
      records(records_region_.as<sim_lookup_record>()) {
    // Must come before the assignments below; fields they don't set keep the pattern.
    std::memset(&gv, block_pattern, sizeof gv);
    gv.head_sig = SIM_HEAD_SIG;
    gv.tail_sig = SIM_TAIL_SIG;
    gv.cur_slot = -12345;
    gv.vars = vars.data();
    gv.rates = rates.data();
    gv.lookups = records.data();
    gv.lookup_fn = recording_lookup;
    gv.alloc_fn = recording_alloc;
    gv.work = nullptr;
    // Slot s gets 1000.25 + s here and -2000.75 - s in the rate store, so a value tells its slot
    // and store, and is exact in binary.
    for (size_t s = 0; s < vars.size(); ++s) vars[s] = 1000.0 + static_cast<double>(s) + 0.25;
    for (size_t s = 0; s < rates.size(); ++s) rates[s] = -2000.0 - static_cast<double>(s) - 0.75;
    for (size_t e = 0; e < records.size(); ++e) std::memset(records[e].bytes, 0x30 + static_cast<int>(e), SIM_LOOKUP_RECORD_SIZE);
    lookups().gv = &gv;
}

int32_t host::counter() const {
    // Copied as bytes because the work area is untyped; gv.work must not be null.
    int32_t value;
    std::memcpy(&value, static_cast<const unsigned char *>(gv.work) + SIM_ELEM_COUNTER_OFFSET, 4);
    return value;
}

void host::set_counter(int32_t value) {
    std::memcpy(static_cast<unsigned char *>(gv.work) + SIM_ELEM_COUNTER_OFFSET, &value, 4);
}

std::array<const guarded_region *, 4> host::regions() const {
    return {&gv_region_, &vars_region_, &rates_region_, &records_region_};
}

void host::make_ready() {
    if (api().set_gv(&gv) != 1) {
        std::fprintf(stderr, "set_gv refused the fixture's block\n");
        std::abort();
    }
    api().init_time(&gv);
}

namespace {
template <typename T>
std::vector<unsigned char> bytes_of(const T *p, size_t n) {
    std::vector<unsigned char> out(n * sizeof(T));
    if (n != 0) std::memcpy(out.data(), p, out.size());
    return out;
}
}  // namespace

// Keeps raw bytes, so a change of NaN payload or of a zero's sign counts too. The work area is
// read only when the fixture handed it out; for any other pointer that part stays empty.
snapshot::snapshot(const host &h)
    : gv(bytes_of(&h.gv, 1)),
      vars(bytes_of(h.vars.data(), h.vars.size())),
      rates(bytes_of(h.rates.data(), h.rates.size())),
      records(bytes_of(h.records.data(), h.records.size())),
      work(is_fixture_area(h.gv.work) ? bytes_of(static_cast<const unsigned char *>(h.gv.work), SIM_WORK_SIZE)
                     : std::vector<unsigned char>{}) {
    for (const guarded_region *r : h.regions()) leads.push_back(bytes_of(r->lead(), r->lead_size()));
    const guarded_region *area = fixture_area(h.gv.work);
    // Added even when there is no area, so that the leads keep the order of the names in
    // unexpected_changes.
    leads.push_back(area ? bytes_of(area->lead(), area->lead_size()) : std::vector<unsigned char>{});
}

std::vector<std::string> unexpected_changes(const snapshot &before, const snapshot &after,
                                            const allowed_changes &allowed) {
    std::vector<std::string> out;
    auto report = [&](const char *what, size_t i) {
        char line[96];
        std::snprintf(line, sizeof line, "%s changed at %zu", what, i);
        out.emplace_back(line);
    };
    // Each part is compared whole first: most come through unchanged.
    if (before.gv != after.gv) {
        for (size_t i = 0; i < before.gv.size(); ++i) {
            if (before.gv[i] == after.gv[i]) continue;
            bool ok = false;
            // Byte ranges exclude their end, whereas the slot ranges below include it: {0, 88}
            // admits slot 88.
            for (auto [b, e] : allowed.gv_bytes) ok = ok || (i >= b && i < e);
            if (!ok) report("gv block byte", i);
        }
    }
    auto stores = [&](const char *what, const std::vector<unsigned char> &b4,
                      const std::vector<unsigned char> &af, const std::vector<std::pair<int, int>> &ok_slots) {
        if (b4 == af) return;
        for (size_t s = 0; s * 8 < b4.size(); ++s) {
            // Compared as integers, since as doubles a NaN would differ from itself and +0 would
            // equal -0.
            uint64_t was, is;
            std::memcpy(&was, &b4[s * 8], 8);
            std::memcpy(&is, &af[s * 8], 8);
            if (was == is) continue;
            bool ok = false;
            for (auto [f, l] : ok_slots) ok = ok || (static_cast<int>(s) >= f && static_cast<int>(s) <= l);
            if (!ok) report(what, s);
        }
    };
    stores("variable store slot", before.vars, after.vars, allowed.var_slots);
    stores("rate store slot", before.rates, after.rates, allowed.rate_slots);
    if (before.records != after.records) {
        for (size_t i = 0; i < before.records.size(); ++i)
            if (before.records[i] != after.records[i]) report("lookup record byte", i);
    }
    static const char *const below[] = {"the gv block", "the variable store", "the rate store",
                                        "the lookup records", "the work area"};
    for (size_t r = 0; r < before.leads.size() && r < after.leads.size(); ++r) {
        const auto &b4 = before.leads[r], &af = after.leads[r];
        if (b4.size() != af.size() || b4 == af) continue;  // unchanged, or another work area now
        for (size_t i = 0; i < b4.size(); ++i) {
            if (b4[i] == af[i]) continue;
            char line[96];
            // Counts back from the start of the data: in a lead of 16 bytes, index 15 is byte 1
            // below.
            std::snprintf(line, sizeof line, "byte %zu below %s changed", b4.size() - i, below[r]);
            out.emplace_back(line);
        }
    }
    // Compared only if both snapshots hold a work area. When the first one appears, the change
    // shows in the gv block, as bytes of the work pointer.
    if (!before.work.empty() && !after.work.empty() && before.work != after.work) {
        for (size_t i = 0; i < before.work.size(); ++i) {
            const bool counter = i >= SIM_ELEM_COUNTER_OFFSET && i < SIM_ELEM_COUNTER_OFFSET + 4;
            if (!(counter && allowed.elem_counter) && before.work[i] != after.work[i]) report("work area byte", i);
        }
    }
    return out;
}

}  // namespace simtest
