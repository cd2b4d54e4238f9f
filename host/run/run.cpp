#include "run/run.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <map>

#include "system/errors.hpp"
#include "system/number_text.hpp"
#include "run/slot_map.hpp"

namespace simhost {

namespace {

constexpr int level_slots = static_cast<int>(level_slot_count);
constexpr double most_steps = 1e9;

// "element 3", "elements 0, 1, 2"
std::string elements_text(const std::vector<int> &elements) {
    if (elements.size() == SIM_ELEMENTS) return "all elements";
    std::string out = elements.size() == 1 ? "element " : "elements ";
    for (size_t i = 0; i < elements.size(); ++i) out += (i ? ", " : "") + std::to_string(elements[i]);
    return out;
}

// The run whose init_time is under way on this thread: alloc_fn has no
// context argument, and init_time calls it synchronously.
thread_local model_run *handing_out = nullptr;

void *host_alloc(void *, int64_t, int64_t size) {
    return handing_out != nullptr ? handing_out->hand_out(size) : nullptr;
}

struct handing_out_scope {
    model_run *previous;
    explicit handing_out_scope(model_run *run) : previous(handing_out) { handing_out = run; }
    ~handing_out_scope() { handing_out = previous; }
};

}  // namespace

time_grid make_grid(const run_settings &run) {
    if (!(run.dt > 0.0)) throw input_error("[run] dt, the time step, must be a positive number, not " + number_text(run.dt));
    if (!(run.stop >= run.start))
        throw input_error("[run] stop = " + number_text(run.stop) + " lies before start = " + number_text(run.start));
    const double q = (run.stop - run.start) / run.dt;
    if (!(q <= most_steps))
        throw input_error("[run] from start = " + number_text(run.start) + " to stop = " + number_text(run.stop) +
                          " in steps of dt = " + number_text(run.dt) + " takes more than a billion steps");
    // A tolerance for a stop that the rounding of dt puts a hair's breadth
    // short of a whole number of steps.
    const time_grid grid{run.start, run.dt, static_cast<int64_t>(std::floor(q + 1e-9))};
    check_clock_resolution(grid);
    return grid;
}

namespace {

// A double as m · 2^e with m odd (m = 0 for zero).
struct binary_parts {
    uint64_t m = 0;
    int e = 0;
};
binary_parts parts_of(double v) {
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(v), &exponent);
    binary_parts p{static_cast<uint64_t>(std::ldexp(fraction, 53)), exponent - 53};
    if (p.m == 0) return p;
    while ((p.m & 1) == 0) p.m >>= 1, ++p.e;
    return p;
}
int bits_of(uint64_t v) { return v == 0 ? 0 : 64 - std::countl_zero(v); }

// Whether every k · dt and start + k · dt is exact (no rounding at all):
// dt's odd significand times the last step fits in 53 bits, and every time
// is a multiple of the finer of dt's and start's last bit below 2^53 of them.
bool exact_grid(const time_grid &grid) {
    const binary_parts dt = parts_of(grid.dt), start = parts_of(grid.start);
    if (bits_of(dt.m) + bits_of(static_cast<uint64_t>(grid.steps)) > 53) return false;
    const int finest = start.m == 0 ? dt.e : std::min(dt.e, start.e);
    const double reach = std::fabs(grid.start) + static_cast<double>(grid.steps) * grid.dt;
    return reach * (1.0 + 1e-12) < std::ldexp(1.0, 53 + finest);
}

// The distance from |v| to the next double up.
double spacing_above(double v) {
    v = std::fabs(v);
    return std::nextafter(v, HUGE_VAL) - v;
}

}  // namespace

void check_clock_resolution(const time_grid &grid) {
    auto too_small = [&](int64_t k) {
        throw input_error("[run] dt = " + number_text(grid.dt) + " is too small for the clock at time " +
                          number_text(grid.at(k)) + ": start + k * dt gives the same time for steps " +
                          std::to_string(k) + " and " + std::to_string(k + 1) +
                          " (the run would repeat its times and fire a pulse again and again)");
    };
    if (grid.start + grid.dt == grid.start) too_small(0);
    if (exact_grid(grid)) return;
    // The times of steps k to k + n differ when dt exceeds the spacing of
    // doubles around them (their largest magnitude is at an end, and a few
    // spacings up covers a power of two just above) plus the spacing around
    // (k + n) · dt, which bounds the rounding of each j · dt. Stretches that
    // this shows apart are passed over, growing; the steps it cannot show
    // apart are compared one by one, in order, so that the first repeat is
    // the one named.
    auto shown_apart = [&](int64_t k, int64_t n) {
        const double largest = std::fmax(std::fabs(grid.at(k)), std::fabs(grid.at(k + n)));
        const double around = spacing_above(largest + 4.0 * spacing_above(largest));
        return grid.dt > around + spacing_above(static_cast<double>(k + n) * grid.dt);
    };
    int64_t n = 1;
    for (int64_t k = 0; k < grid.steps;) {
        n = std::min(n, grid.steps - k);
        if (shown_apart(k, n)) {
            k += n;
            n *= 2;
        } else if (n > 1) {
            n /= 2;
        } else {
            if (!(grid.at(k + 1) > grid.at(k))) too_small(k);
            ++k;
        }
    }
}

std::vector<std::string> run_warnings(const scenario &s, const time_grid &grid) {
    std::vector<std::string> out;
    const double end = grid.end();
    if (std::fabs(end - s.run.stop) > 1e-9 * std::fmax(std::fabs(s.run.stop), grid.dt))
        out.push_back("the run ends at " + number_text(end) + ", the last whole step of dt = " + number_text(grid.dt) +
                      " before stop = " + number_text(s.run.stop));

    // Pulse times, with the elements that share each.
    std::map<double, std::vector<int>> times;
    std::vector<int> nan_elements;
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        const double p = s.inputs[static_cast<size_t>(pulse_time_block + e)];
        if (std::isnan(p)) nan_elements.push_back(e);
        else times[p].push_back(e);
    }
    if (!nan_elements.empty())
        out.push_back("the pulse time (input 476) of " + elements_text(nan_elements) + " is NaN: the pulse never fires");
    const std::string run_span = "the run (" + number_text(grid.start) + " to " + number_text(end) + ")";
    for (const auto &[p, elements] : times) {
        const std::string pulse = "the pulse time " + number_text(p) + " (input 476, " + elements_text(elements) + ")";
        if (p < grid.start || p > end) {
            out.push_back(pulse + " lies outside " + run_span + ": the pulse never fires");
            continue;
        }
        const int64_t k = std::llround((p - grid.start) / grid.dt);
        bool on_grid = false;
        for (int64_t j = k - 1; j <= k + 1; ++j) on_grid = on_grid || (j >= 0 && j <= grid.steps && grid.at(j) == p);
        if (!on_grid)
            out.push_back(pulse + " does not fall on the time grid (start + k * dt with dt = " +
                          number_text(grid.dt) + "): the pulse never fires, since it needs the clock to equal it exactly");
        if (s.run.method == integration_method::rk4)
            out.push_back("with method rk4, " + pulse +
                          " is seen only at the stage points that hit it and does not move the one unit that an "
                          "Euler step gives; use method euler for runs with pulses");
    }
    return out;
}

const char *pass_name(pass_id pass) {
    switch (pass) {
        case pass_id::set_gv: return "set_gv";
        case pass_id::init_time: return "init_time";
        case pass_id::comp_init: return "comp_init";
        case pass_id::comp_aux: return "comp_aux";
        case pass_id::comp_rate: return "comp_rate";
    }
    return "?";
}

model_run::model_run(const sim_library &library, const scenario &s)
    : model_run(library, s, shared_run_data{}) {}

model_run::model_run(const sim_library &library, const scenario &s, const shared_run_data &shared)
    : entry_(library.entry()),
      grid_(make_grid(s.run)),
      method_(s.run.method),
      vars_(SIM_VAR_SLOTS, 0.0),
      rates_(SIM_RATE_SLOTS, 0.0) {
    if (shared.lookups == nullptr) own_tables_ = s.lookups;
    if (shared.series == nullptr) own_series_ = s.series;
    const auto &tables = shared.lookups != nullptr ? *shared.lookups : own_tables_;
    const auto &series = shared.series != nullptr ? *shared.series : own_series_;
    for (const slot_stretch &stretch : slot_stretches())
        if (stretch.role == slot_role::input)
            for (int e = 0; e < stretch.width; ++e) vars_[static_cast<size_t>(stretch.first + e)] = s.inputs[static_cast<size_t>(stretch.first + e)];
    vars_[initial_time_slot] = s.run.start;
    vars_[pulse_divisor_slot] = pulse_divisor(s);
    series_.reserve(series.size());
    for (const auto &[slot, values] : series) series_.emplace_back(slot, &values);
    for (size_t e = 0; e < records_.size(); ++e) fill_record(records_[e], tables[e]);

    gv_.head_sig = SIM_HEAD_SIG;
    gv_.tail_sig = SIM_TAIL_SIG;
    gv_.vars = vars_.data();
    gv_.rates = rates_.data();
    gv_.lookups = records_.data();
    gv_.lookup_fn = evaluate_record;
    gv_.alloc_fn = host_alloc;
    if (method_ == integration_method::rk4) {
        start_levels_.resize(level_slots);
        rate_sum_.resize(level_slots);
    }
    hooks_.reserve(4);
    observers_.reserve(4);
}

void model_run::resume_at(int64_t step, std::span<const double, level_slot_count> levels) {
    if (step < 0 || step > grid_.steps)
        throw input_error("cannot resume at step " + std::to_string(step) + ": the run's grid has steps 0 to " +
                          std::to_string(grid_.steps));
    first_step_ = step;
    resumed_levels_.assign(levels.begin(), levels.end());
}

void *model_run::hand_out(int64_t size) {
    if (size <= 0 || size > (int64_t{1} << 24)) return nullptr;
    const size_t units = (static_cast<size_t>(size) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    work_areas_.push_back(std::make_unique<std::max_align_t[]>(units));  // value-initialised: zeroed
    return work_areas_.back().get();
}

void model_run::call(pass_id pass) {
    position_.pass = pass;
    position_.clock = vars_[SIM_CLOCK];
    for (pass_hook *hook : hooks_) hook->before_pass(*this);
    switch (pass) {
        case pass_id::set_gv: accepted_ = entry_.set_gv(&gv_); break;
        case pass_id::init_time: {
            const handing_out_scope scope(this);
            entry_.init_time(&gv_);
            break;
        }
        case pass_id::comp_init: entry_.comp_init(&gv_); break;
        case pass_id::comp_aux: entry_.comp_aux(&gv_); break;
        case pass_id::comp_rate: entry_.comp_rate(&gv_); break;
    }
    for (pass_hook *hook : hooks_) hook->after_pass(*this);
}

void model_run::write_series(double clock) {
    for (const auto &[slot, series] : series_) vars_[static_cast<size_t>(slot)] = series->value_at(clock);
}

void model_run::evaluate(int64_t step, int stage, double clock) {
    position_.step = step;
    position_.stage = stage;
    vars_[SIM_CLOCK] = clock;
    write_series(clock);
    call(pass_id::comp_aux);
    call(pass_id::comp_rate);
}

void model_run::euler_step() {
    const double dt = grid_.dt;
    for (int s = first_level_slot; s < first_level_slot + level_slots; ++s) vars_[s] = vars_[s] + dt * rates_[s];
}

void model_run::rk4_step(int64_t k) {
    const double dt = grid_.dt;
    const double half = dt / 2.0;
    double *level = vars_.data() + first_level_slot;
    const double *rate = rates_.data() + first_level_slot;
    // Stage 1 is the evaluation at the grid point that the loop has made.
    for (int i = 0; i < level_slots; ++i) {
        start_levels_[i] = level[i];
        rate_sum_[i] = rate[i];
        level[i] = start_levels_[i] + half * rate[i];
    }
    const double middle = grid_.start + (static_cast<double>(k) + 0.5) * dt;
    evaluate(k, 2, middle);
    for (int i = 0; i < level_slots; ++i) {
        rate_sum_[i] = rate_sum_[i] + 2.0 * rate[i];
        level[i] = start_levels_[i] + half * rate[i];
    }
    evaluate(k, 3, middle);
    for (int i = 0; i < level_slots; ++i) {
        rate_sum_[i] = rate_sum_[i] + 2.0 * rate[i];
        level[i] = start_levels_[i] + dt * rate[i];
    }
    evaluate(k, 4, grid_.at(k + 1));
    const double sixth = dt / 6.0;
    for (int i = 0; i < level_slots; ++i) level[i] = start_levels_[i] + sixth * (rate_sum_[i] + rate[i]);
}

void model_run::execute() {
    position_ = {};
    call(pass_id::set_gv);
    if (accepted_ != 1) throw host_error("the library refused the gv block (set_gv returned " + std::to_string(accepted_) + ")");
    call(pass_id::init_time);
    if (gv_.work == nullptr) throw host_error("the library obtained no work area in init_time");
    if (resumed_levels_.empty()) {
        write_series(grid_.start);
        call(pass_id::comp_init);
    } else {
        std::copy(resumed_levels_.begin(), resumed_levels_.end(), vars_.begin() + first_level_slot);
    }
    for (int64_t k = first_step_;; ++k) {
        const double t = grid_.at(k);
        evaluate(k, 1, t);
        for (step_observer *observer : observers_) observer->at_step(*this, k, t);
        if (k == grid_.steps) break;
        if (method_ == integration_method::rk4) rk4_step(k);
        else euler_step();
    }
}

void call_trace::before_pass(const model_run &run) {
    const run_position &p = run.position();
    std::fprintf(out_, "simrun: call %s gv=%p clock=%.17g step=%lld stage=%d\n", pass_name(p.pass),
                 static_cast<const void *>(&run.gv()), p.clock, static_cast<long long>(p.step), p.stage);
}

}  // namespace simhost
