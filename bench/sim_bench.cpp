// Benchmarks of the library on the default scenario, with its floors beside
// it in the same run:
//   library/...            comp_init, comp_aux, comp_rate and one evaluation
//                          point (comp_aux, comp_rate, Euler update) of the
//                          built SIM.so, loaded as a host loads it, with every
//                          floating-point trap masked (the unordered path);
//   library+traps/...      the same with the traps of division by zero and
//                          invalid operation unmasked (the ordered path; the
//                          default scenario raises neither);
//   floor/exp              the 40 exp calls of one auxiliary pass, with the
//                          same arguments, in a plain loop;
//   floor/plain_point      the same equations as a plain kernel, without the
//                          element protocol, and the same Euler update;
//   fence/<variant>/...    the passes and the evaluation point of the library
//                          built to take the ordered path in every pass, with
//                          another ordering construct in its element loop
//                          (bench/fence_variants.cmake); always_ordered, with
//                          the shipped construct, is the library before passes
//                          chose their path;
//   paired                 the floors and every build's evaluation point in
//                          turns of a fraction of a millisecond: the ratios;
//   host/concurrent_runs/N N runs held at once and stepped in turn, with the
//                          resident memory each one costs.
// The per-point benchmarks start from the run's state at mid-run. Before
// anything is timed, every build and the plain kernel must give the shipped
// library's bits over the whole run. At the end a summary gives the medians
// over the repetitions and the paired ratios.
#include <benchmark/benchmark.h>
#include <fenv.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_host.hpp"
#include "plain_kernel.hpp"

namespace simbench {
namespace {

// The per-point benchmarks step forward from mid-run and return to the saved
// state every `points_per_restore` points, so that every measured point lies
// within a few days of mid-run (the copy back costs one 712-byte copy per
// 64 points).
constexpr int points_per_restore = 64;

// Number of exp calls in one auxiliary pass of the default scenario: blocks
// 169, 161, 177, 185 and 153. Block 525 calls neither exp nor log, because
// its switch block 468 is zero.
constexpr int exp_calls = 40;

struct loaded {
    std::string name;  // "library", "library+traps", or a variant's name
    library lib;
    bool traps = false;  // run with division by zero and invalid operation unmasked
};

// The traps of division by zero and invalid operation unmasked while the
// object lives (when `on`), masked again and the flags cleared afterwards.
class traps_unmasked {
public:
    explicit traps_unmasked(bool on) : on_(on) {
        if (on_) feenableexcept(FE_DIVBYZERO | FE_INVALID);
    }
    ~traps_unmasked() {
        if (on_) fedisableexcept(FE_DIVBYZERO | FE_INVALID);
        feclearexcept(FE_ALL_EXCEPT);
    }
    traps_unmasked(const traps_unmasked &) = delete;
    traps_unmasked &operator=(const traps_unmasked &) = delete;

private:
    bool on_;
};

// A run at mid-run, with its state saved. Its place in memory is fixed
// relative to a page boundary ($SIM_BENCH_RUN_OFFSET bytes past one, default
// 0), so that the benchmarks see the same address aliasing in every process.
struct mid_run_state {
    run r;
    run::levels saved;
    explicit mid_run_state(const library &lib) : r(lib) {
        r.advance_to(mid_run_time);
        saved = r.save();
    }
};

size_t run_offset() {
    const char *env = std::getenv("SIM_BENCH_RUN_OFFSET");
    return env != nullptr ? static_cast<size_t>(std::strtoul(env, nullptr, 0)) & 4095u & ~size_t{63} : 0;
}

class mid_run {
public:
    explicit mid_run(const library &lib)
        : area_(page_aligned()), state_(new (area_.get() + run_offset()) mid_run_state(lib)), r(state_->r),
          saved(state_->saved) {}
    ~mid_run() { state_->~mid_run_state(); }
    mid_run(const mid_run &) = delete;
    mid_run &operator=(const mid_run &) = delete;

private:
    static constexpr size_t area_size = (sizeof(mid_run_state) + 2 * 4096) & ~size_t{4095};
    struct release {
        void operator()(unsigned char *p) const { std::free(p); }
    };
    static std::unique_ptr<unsigned char, release> page_aligned() {
        auto *p = static_cast<unsigned char *>(std::aligned_alloc(4096, area_size));
        if (p == nullptr) throw std::bad_alloc();
        return std::unique_ptr<unsigned char, release>(p);
    }
    std::unique_ptr<unsigned char, release> area_;
    mid_run_state *state_;

public:
    run &r;
    const run::levels &saved;
};

void count_points(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// One pass, called over and over on the mid-run state (after one comp_aux,
// so that the rate pass reads the auxiliaries of that state).
using pass_entry = void (*sim_entry_points::*)(sim_gv_block *);

void bm_pass(benchmark::State &state, const loaded *l, pass_entry pass) {
    const library *lib = &l->lib;
    mid_run m(*lib);
    lib->comp_aux(&m.r.gv());
    const traps_unmasked traps(l->traps);
    for (auto _ : state) {
        (lib->*pass)(&m.r.gv());
        benchmark::ClobberMemory();
    }
    count_points(state);
}

// Evaluation points going forward from mid-run, back at the saved state every
// `points_per_restore` points. Point is one evaluation point on a run.
template <void (*Point)(run &)>
class points_from_mid_run {
public:
    explicit points_from_mid_run(const library &lib) : m_(lib) {}
    void operator()() {
        Point(m_.r);
        if (++since_restore_ == points_per_restore) {
            m_.r.restore(m_.saved);
            since_restore_ = 0;
        }
    }

private:
    mid_run m_;
    int since_restore_ = 0;
};

void library_step(run &r) { r.step(); }

// The library's points: comp_aux, comp_rate, Euler update.
using library_point = points_from_mid_run<library_step>;
// The plain kernel's points: the same equations without the element
// protocol, then the same Euler update, on a run's own stores.
using plain_point = points_from_mid_run<plain_step>;

// The arguments of the auxiliary pass's exp calls at mid-run.
std::vector<double> mid_run_exp_arguments(const library &lib) {
    mid_run m(lib);
    lib.comp_aux(&m.r.gv());
    return aux_exp_arguments(m.r.vars().data());
}

// The exp floor of one point: the pass's 40 exp calls, same arguments, in a
// plain loop.
class exp_floor {
public:
    explicit exp_floor(const library &lib) : args_(mid_run_exp_arguments(lib)) {}
    void operator()() {
        const double *a = args_.data();
        benchmark::DoNotOptimize(a);
        for (int i = 0; i < exp_calls; ++i) out_[i] = std::exp(a[i]);
        benchmark::DoNotOptimize(out_);
    }

private:
    std::vector<double> args_;
    double out_[exp_calls];
};

template <typename Workload>
void bm_points(benchmark::State &state, const loaded *l) {
    Workload point(l->lib);
    const traps_unmasked traps(l->traps);
    for (auto _ : state) {
        point();
        benchmark::ClobberMemory();
    }
    count_points(state);
}

// The ratios, measured side by side: the exp floor, the plain kernel and the
// points of every loaded library take turns in short bouts
// (`points_per_bout` points each, a fraction of a millisecond), so that all
// of them see the same machine, whatever else runs on it. Counters: the time
// per point of each ("<name>_ns") and each library's ratios to the two floors
// ("<name>/exp", "<name>/plain").
constexpr int points_per_bout = 256;

void bm_paired(benchmark::State &state, const std::vector<loaded> *libs) {
    exp_floor floor_point(libs->front().lib);
    plain_point kernel_point(libs->front().lib);
    std::vector<std::unique_ptr<library_point>> lib_points;
    for (const loaded &l : *libs) lib_points.push_back(std::make_unique<library_point>(l.lib));
    double exp_ns = 0, plain_ns = 0;
    std::vector<double> lib_ns(libs->size(), 0.0);
    auto bout = [](auto &work, double &total) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < points_per_bout; ++i) {
            work();
            benchmark::ClobberMemory();
        }
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        bout(floor_point, exp_ns);
        bout(kernel_point, plain_ns);
        for (size_t i = 0; i < lib_points.size(); ++i) {
            const traps_unmasked traps((*libs)[i].traps);
            bout(*lib_points[i], lib_ns[i]);
        }
    }
    const double points = static_cast<double>(state.iterations()) * points_per_bout;
    state.counters["exp_ns"] = exp_ns / points;
    state.counters["plain_ns"] = plain_ns / points;
    for (size_t i = 0; i < libs->size(); ++i) {
        const std::string &name = (*libs)[i].name;
        state.counters[name + "_ns"] = lib_ns[i] / points;
        state.counters[name + "/exp"] = lib_ns[i] / exp_ns;
        state.counters[name + "/plain"] = lib_ns[i] / plain_ns;
    }
}

// N runs held at once, each stepped once per iteration: the time per point
// when many runs share the caches, and the resident memory each run adds.
// The runs live in fresh pages of their own, so the growth of the resident
// set is what N runs cost, the library's work areas included.
void bm_concurrent_runs(benchmark::State &state, const library *lib) {
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t bytes = n * sizeof(run);
    void *area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        state.SkipWithError("no memory for the runs");
        return;
    }
    run *runs = static_cast<run *>(area);
    const std::int64_t before = resident_bytes();
    for (size_t i = 0; i < n; ++i) new (&runs[i]) run(*lib);
    const std::int64_t after = resident_bytes();
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) {
            runs[i].step();
            if (runs[i].clock() >= stop_time) runs[i].start();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["resident_bytes_per_run"] = static_cast<double>(after - before) / static_cast<double>(n);
    state.counters["run_object_bytes"] = static_cast<double>(sizeof(run));
    for (size_t i = 0; i < n; ++i) runs[i].~run();
    munmap(area, bytes);
}

// ---- Whole-run check -----------------------------------------------------------
// Before anything is timed: every loaded library and the plain kernel give the
// shipped library's bits at every point of the whole run.
bool same_bits(const double *a, const double *b, int n, const char *store, const std::string &who,
               double time) {
    for (int s = 0; s < n; ++s) {
        if (std::memcmp(&a[s], &b[s], sizeof(double)) != 0) {
            std::fprintf(stderr, "%s differs from the shipped library at time %g, %s slot %d: %a vs %a\n",
                         who.c_str(), time, store, s, a[s], b[s]);
            return false;
        }
    }
    return true;
}

bool check_whole_run(const std::vector<loaded> &libs) {
    run reference(libs.front().lib);
    std::vector<std::unique_ptr<run>> others;
    for (size_t i = 1; i < libs.size(); ++i) others.push_back(std::make_unique<run>(libs[i].lib));
    run plain(libs.front().lib);
    while (reference.clock() < stop_time) {
        const double t = reference.clock();
        {
            const traps_unmasked traps(libs.front().traps);
            reference.step();
        }
        plain_step(plain);
        const double *rv = reference.vars().data();
        const double *rr = reference.rates().data();
        if (!same_bits(plain.vars().data(), rv, SIM_VAR_SLOTS, "variable store", "the plain kernel", t) ||
            !same_bits(plain.rates().data(), rr, SIM_RATE_SLOTS, "rate store", "the plain kernel", t))
            return false;
        for (size_t i = 0; i < others.size(); ++i) {
            {
                const traps_unmasked traps(libs[i + 1].traps);
                others[i]->step();
            }
            const std::string who = libs[i + 1].name;
            if (!same_bits(others[i]->vars().data(), rv, SIM_VAR_SLOTS, "variable store", who, t) ||
                !same_bits(others[i]->rates().data(), rr, SIM_RATE_SLOTS, "rate store", who, t))
                return false;
        }
    }
    return true;
}

// ---- Summary -----------------------------------------------------------------------
// Console output as usual; afterwards one table of medians over the
// repetitions: CPU time per iteration of every benchmark, and the paired
// ratios.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            fields *f = nullptr;
            if (r.run_type == Run::RT_Iteration) f = &runs_[r.run_name.function_name];
            else if (r.aggregate_name == "median") f = &medians_[r.run_name.function_name];
            else if (r.aggregate_name == "cv") f = &cvs_[r.run_name.function_name];
            if (f == nullptr) continue;
            units_[r.run_name.function_name] = benchmark::GetTimeUnitString(r.time_unit);
            // A coefficient of variation is a fraction, not a time.
            const bool fraction = r.run_type == Run::RT_Aggregate && r.aggregate_unit == benchmark::kPercentage;
            (*f)["cpu_ns"].push_back(fraction ? r.cpu_accumulated_time : r.GetAdjustedCPUTime());
            for (const auto &[name, counter] : r.counters) (*f)[name].push_back(counter.value);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nMedians over the repetitions (and coefficient of variation), CPU time per iteration\n(one evaluation point, or one pass; host/concurrent_runs: one point of each of its runs):\n");
        for (const auto &name : names())
            if (name != "paired")
                std::printf("  %-34s %10s\n", name.c_str(),
                            stat(name, "cpu_ns", ("%.1f " + units_.at(name)).c_str()).c_str());
        if (!has("paired")) return;
        std::printf("\nPaired, medians over the repetitions: time per point and ratios to the floors\n");
        std::printf("  %-12s %20s\n  %-12s %20s\n", "floor/exp", stat("paired", "exp_ns", "%.1f ns").c_str(),
                    "plain_point", stat("paired", "plain_ns", "%.1f ns").c_str());
        std::printf("  %-12s %20s %18s %18s\n", "library", "per point", "/ floor/exp", "/ plain_point");
        for (const auto &[counter, values] : (runs_.count("paired") ? runs_ : medians_).at("paired")) {
            const size_t end = counter.rfind("_ns");
            if (end == std::string::npos || end + 3 != counter.size()) continue;
            const std::string name = counter.substr(0, end);
            if (name == "exp" || name == "plain" || name == "cpu") continue;
            std::printf("  %-12s %20s %18s %18s\n", name.c_str(), stat("paired", counter, "%.1f ns").c_str(),
                        stat("paired", name + "/exp", "%.2f").c_str(), stat("paired", name + "/plain", "%.2f").c_str());
        }
    }

private:
    using fields = std::map<std::string, std::vector<double>>;

    bool has(const std::string &name) const { return runs_.count(name) != 0 || medians_.count(name) != 0; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto &[name, f] : runs_) out.push_back(name);
        for (const auto &[name, f] : medians_)
            if (runs_.count(name) == 0) out.push_back(name);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The median of a field and its coefficient of variation: from the single
    // runs where they were reported, else from the reported aggregates.
    std::string stat(const std::string &name, const std::string &field, const char *format) const {
        double m = NAN, cv = NAN;
        if (auto it = runs_.find(name); it != runs_.end() && it->second.count(field)) {
            std::vector<double> v = it->second.at(field);
            std::sort(v.begin(), v.end());
            const size_t n = v.size();
            m = (n % 2 == 1) ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
            double mean = 0, sq = 0;
            for (double x : v) mean += x / static_cast<double>(n);
            for (double x : v) sq += (x - mean) * (x - mean);
            cv = n > 1 ? std::sqrt(sq / static_cast<double>(n - 1)) / mean : NAN;
        } else {
            auto pick = [&](const std::map<std::string, fields> &from) {
                auto i = from.find(name);
                return (i == from.end() || i->second.count(field) == 0) ? NAN : i->second.at(field).front();
            };
            m = pick(medians_);
            cv = pick(cvs_);
        }
        char text[64];
        const int used = std::snprintf(text, sizeof text, format, m);
        if (!std::isnan(cv) && used > 0) std::snprintf(text + used, sizeof text - used, " (%.0f%%)", 100 * cv);
        return text;
    }
    std::map<std::string, fields> runs_, medians_, cvs_;
    std::map<std::string, std::string> units_;
};

// Loads every library of a list "name=path|name=path".
void load_list(const std::string &list, std::vector<loaded> &libs) {
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find('|', pos);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(pos, end - pos);
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            pos = end + 1;
            continue;
        }
        // A name ending in "+traps" runs its library with the benchmark's traps
        // unmasked, as library+traps does: the ordered path of another build.
        const std::string name = item.substr(0, eq);
        const std::string suffix = "+traps";
        const bool traps = name.size() > suffix.size() && name.ends_with(suffix);
        libs.push_back({name, library::load(item.substr(eq + 1)), traps});
        pos = end + 1;
    }
}

// The shipped library with its traps masked and unmasked, the fence variants
// built beside the benchmark, and the builds that $SIM_BENCH_COMPARE lists
// ("name=path|name=path", for instance an earlier build of the library; a
// name ending in "+traps" runs its build with the traps unmasked).
std::vector<loaded> load_libraries() {
    std::vector<loaded> libs;
    libs.push_back({"library", library::load(shipped_library_path())});
    libs.push_back({"library+traps", libs.front().lib, true});
    load_list(SIM_FENCE_VARIANTS, libs);
    if (const char *extra = std::getenv("SIM_BENCH_COMPARE"); extra != nullptr) load_list(extra, libs);
    return libs;
}

void register_benchmarks(const std::vector<loaded> &libs) {
    const loaded *shipped = &libs.front();
    auto ns = [](benchmark::internal::Benchmark *b) { b->Unit(benchmark::kNanosecond); };
    for (const loaded *l : {&libs[0], &libs[1]}) {
        ns(benchmark::RegisterBenchmark((l->name + "/comp_init").c_str(), bm_pass, l, &library::comp_init));
        ns(benchmark::RegisterBenchmark((l->name + "/comp_aux").c_str(), bm_pass, l, &library::comp_aux));
        ns(benchmark::RegisterBenchmark((l->name + "/comp_rate").c_str(), bm_pass, l, &library::comp_rate));
        ns(benchmark::RegisterBenchmark((l->name + "/evaluation_point").c_str(), bm_points<library_point>, l));
    }
    ns(benchmark::RegisterBenchmark("floor/exp", bm_points<exp_floor>, shipped));
    ns(benchmark::RegisterBenchmark("floor/plain_point", bm_points<plain_point>, shipped));
    for (size_t i = 2; i < libs.size(); ++i) {
        const std::string prefix = "fence/" + libs[i].name;
        const loaded *variant = &libs[i];
        ns(benchmark::RegisterBenchmark((prefix + "/comp_aux").c_str(), bm_pass, variant, &library::comp_aux));
        ns(benchmark::RegisterBenchmark((prefix + "/comp_rate").c_str(), bm_pass, variant, &library::comp_rate));
        ns(benchmark::RegisterBenchmark((prefix + "/evaluation_point").c_str(), bm_points<library_point>, variant));
    }
    ns(benchmark::RegisterBenchmark("paired", bm_paired, &libs));
    benchmark::RegisterBenchmark("host/concurrent_runs", bm_concurrent_runs, &shipped->lib)
        ->Arg(1000)
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace
}  // namespace simbench

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::vector<simbench::loaded> libs;
    try {
        libs = simbench::load_libraries();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "sim_bench: %s\n", e.what());
        return 1;
    }
    if (!simbench::check_whole_run(libs)) return 1;
    simbench::register_benchmarks(libs);
    simbench::summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
