/*
 * Loads a simulation library with the dynamic loader and drives it over arrays that a run object
 * owns. The constructor puts pointers to those arrays and two callbacks into the gv block, fills
 * in the default scenario and starts the library. Each step then lets the library compute
 * auxiliaries and rates before the host itself advances the clock and levels.
 */
#include "bench_host.hpp"

#include "entry_points.hpp"
#include "support/reference_model.hpp"
#include "table_lookup.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace simbench {

namespace {

// init_time asks for the work area through alloc_fn, which carries no
// context: the run that calls init_time leaves its own area here first.
thread_local unsigned char *pending_work_area = nullptr;

void *hand_out_work_area(void *, int64_t, int64_t size) {
    if (size > SIM_WORK_SIZE) return nullptr;
    unsigned char *area = pending_work_area;
    // Clearing the pointer means an area is given out once: a second request before the next start
    // gets null.
    pending_work_area = nullptr;
    return area;
}

// A lookup record holds the default scenario's table by value.
using table = simfacts::table_facts;
static_assert(sizeof(table) == SIM_LOOKUP_RECORD_SIZE, "a table fills one lookup record");

}  // namespace

library library::load(const std::string &path) {
    // RTLD_NOW reports unresolved functions here instead of in a later call, and RTLD_LOCAL keeps
    // this build's symbols from resolving those of libraries loaded after it.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(std::string("cannot load ") + dlerror());
    library lib{};
    lib.path = path;
    static_cast<sim_entry_points &>(lib) = simfacts::resolve_entry_points(
        [handle](const char *name) { return dlsym(handle, name); },
        [&path](const char *name) { throw std::runtime_error(path + ": missing entry point " + name); });
    return lib;
}

std::string shipped_library_path() {
    // An empty variable counts as unset.
    if (const char *env = std::getenv("SIM_LIBRARY"); env != nullptr && *env != '\0') return env;
    return SIM_LIBRARY_DEFAULT;
}

double table_lookup(sim_lookup_record *record, double x) {
    table t;
    std::memcpy(&t, record->bytes, sizeof t);
    return simfacts::interpolate(t.x.data(), t.y.data(), t.x.size(), x);
}

void fill_default_scenario(double *vars, sim_lookup_record *records) {
    simfacts::fill_default_inputs(vars);
    for (int e = 0; e < SIM_ELEMENTS; ++e)
        std::memcpy(records[e].bytes, &simfacts::default_table, sizeof simfacts::default_table);
}

// Keeps the address of lib, which must therefore outlive the run.
run::run(const library &lib) : lib_(&lib) {
    gv_.head_sig = SIM_HEAD_SIG;
    gv_.tail_sig = SIM_TAIL_SIG;
    gv_.vars = vars_.data();
    gv_.rates = rates_.data();
    gv_.lookups = records_.data();
    gv_.lookup_fn = table_lookup;
    gv_.alloc_fn = hand_out_work_area;
    fill_default_scenario(vars_.data(), records_.data());
    start();
}

void run::start() {
    if (lib_->set_gv(&gv_) != 1) throw std::runtime_error(lib_->path + ": set_gv refused the block");
    // The pointer is thread-local, so init_time must ask for the area on this same thread.
    pending_work_area = work_.data();
    lib_->init_time(&gv_);
    if (gv_.work != work_.data()) throw std::runtime_error(lib_->path + ": init_time did not take the work area");
    lib_->comp_init(&gv_);
}

void euler_update(double *vars, const double *rates) {
    // The clock in slot 0 goes through the same formula, so it moves by time_step only if rates[0]
    // is 1.
    for (int s = 0; s < advanced_slots; ++s) vars[s] = vars[s] + time_step * rates[s];
}

void run::step() {
    lib_->comp_aux(&gv_);
    lib_->comp_rate(&gv_);
    euler_update(vars_.data(), rates_.data());
}

// The test comes before the step, so a clock at 200 asked for 180 stays where it is.
void run::advance_to(double time) {
    while (vars_[0] < time) step();
}

run::levels run::save() const {
    levels saved;
    // Copies 89 doubles, 712 bytes.
    std::memcpy(saved.data(), vars_.data(), sizeof saved);
    return saved;
}

void run::restore(const levels &saved) {
    // Auxiliaries and rates keep their later values until the next passes compute them again.
    std::memcpy(vars_.data(), saved.data(), sizeof saved);
}

namespace {
// The reference model on a copy of the store, noting the argument of every
// exp call instead of computing it; results are not kept.
struct exp_recorder : simref::double_arithmetic {
    std::vector<double> vars;
    std::vector<double> arguments;
    double V(int slot) const { return vars[static_cast<size_t>(slot)]; }
    double lookup(int, double x) { return x; }
    double exp(double x) {
        arguments.push_back(x);
        return std::exp(x);
    }
    // Dropping the results leaves the copy as comp_aux left it, so later equations read those
    // values.
    void store(simfacts::store, int, double) {}
};
}  // namespace

std::vector<double> aux_exp_arguments(const double *V) {
    exp_recorder m;
    m.vars.assign(V, V + SIM_VAR_SLOTS);
    // The exp calls of the blocks before 525 (the power, whose exp the default
    // scenario does not reach).
    simref::run_equations<simfacts::pass::aux>(m, 0, simref::equation_number(simfacts::pass::aux, 525));
    return m.arguments;
}

std::int64_t resident_bytes() {
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long size = 0, resident = 0;
    const int got = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    if (got != 2) return -1;
    // statm counts pages: 1000 resident pages of 4096 bytes give 4096000.
    return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

}  // namespace simbench
