/*
 * Drives the model library through one run and warns about scenarios whose pulses or stop time
 * will not work out. The constructor fills the variable store from the scenario and points the gv
 * block at the run's own stores, so those vectors must keep their size afterwards. execute then
 * calls the entry points in a fixed order and loops over the grid: evaluate, tell the observers,
 * step the levels. Passes and integration share data through vars_ and rates_, so the order of
 * writes to them decides what each pass sees.
 */
#include "run/run.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "system/errors.hpp"
#include "system/number_text.hpp"
#include "run/slot_map.hpp"

namespace simhost {

namespace {

constexpr int level_slots = static_cast<int>(level_slot_count);

// "element 3", "elements 0, 1, 2"
std::string elements_text(const std::vector<int> &elements) {
    // Taken as all by count alone, so the list must hold distinct elements. It must also not be
    // empty, or the text would end after "elements ".
    if (elements.size() == SIM_ELEMENTS) return "all elements";
    std::string out = elements.size() == 1 ? "element " : "elements ";
    for (size_t i = 0; i < elements.size(); ++i) out += (i ? ", " : "") + std::to_string(elements[i]);
    return out;
}

// The run whose init_time is under way on this thread: alloc_fn has no
// context argument, and init_time calls it synchronously.
thread_local model_run *handing_out = nullptr;

// Goes into the gv block as alloc_fn. With no run in init_time on this thread it returns null; the
// first two arguments are ignored.
void *host_alloc(void *, int64_t, int64_t size) {
    return handing_out != nullptr ? handing_out->hand_out(size) : nullptr;
}

// Restores the previous run rather than null, also when an exception leaves the scope, so a run
// started inside another's init_time hands the outer one its place back.
struct handing_out_scope {
    model_run *previous;
    explicit handing_out_scope(model_run *run) : previous(handing_out) { handing_out = run; }
    ~handing_out_scope() { handing_out = previous; }
};

}  // namespace

std::vector<std::string> run_warnings(const scenario &s, const time_grid &grid) {
    std::vector<std::string> out;
    const double end = grid.end();
    // The tolerance absorbs rounding in start + k * dt. Including dt keeps it above zero when stop
    // is 0. With start 0, stop 10 and dt 3 the end is 9, which is off by 1 and reported.
    if (std::fabs(end - s.run.stop) > 1e-9 * std::fmax(std::fabs(s.run.stop), grid.dt))
        out.push_back("the run ends at " + number_text(end) + ", the last whole step of dt = " + number_text(grid.dt) +
                      " before stop = " + number_text(s.run.stop));

    // Pulse times, with the elements that share each.
    std::map<double, std::vector<int>> times;
    // NaN is kept out of the map because it has no order against other keys, which std::map needs.
    std::vector<int> nan_elements;
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        const double p = s.inputs[static_cast<size_t>(pulse_time_block + e)];
        if (std::isnan(p)) nan_elements.push_back(e);
        else times[p].push_back(e);
    }
    const std::string input = "input " + std::to_string(pulse_time_block);
    if (!nan_elements.empty())
        out.push_back("the pulse time (" + input + ") of " + elements_text(nan_elements) + " is NaN: the pulse never fires");
    const std::string run_span = "the run (" + number_text(grid.start) + " to " + number_text(end) + ")";
    for (const auto &[p, elements] : times) {
        const std::string pulse = "the pulse time " + number_text(p) + " (" + input + ", " + elements_text(elements) + ")";
        if (p < grid.start || p > end) {
            out.push_back(pulse + " lies outside " + run_span + ": the pulse never fires");
            continue;
        }
        // The division can round to a neighbouring index, so k - 1 and k + 1 are tried too, with
        // exact comparison. For start 0, dt 0.25 and p = 1.1 the quotient is 4.4, so 0.75, 1.0 and
        // 1.25 are compared and none matches.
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

// The null pointers of an empty shared_run_data make the other constructor copy the tables and
// series.
model_run::model_run(const sim_library &library, const scenario &s)
    : model_run(library, s, shared_run_data{}) {}

model_run::model_run(const sim_library &library, const scenario &s, const shared_run_data &shared)
    : entry_(library.entry()),
      grid_(make_grid(s.run)),
      method_(s.run.method),
      vars_(SIM_VAR_SLOTS, 0.0),
      rates_(SIM_RATE_SLOTS, 0.0) {
    // Tables and series are decided separately, so a caller may share one and have the other
    // copied. The references below then point to either the shared data or this run's members,
    // both of which stay in place for the run.
    if (shared.lookups == nullptr) own_tables_ = s.lookups;
    if (shared.series == nullptr) own_series_ = s.series;
    const auto &tables = shared.lookups != nullptr ? *shared.lookups : own_tables_;
    const auto &series = shared.series != nullptr ? *shared.series : own_series_;
    // Only input stretches are copied; the other slots start at the 0.0 the store was built with.
    for (const slot_stretch &stretch : slot_stretches())
        if (stretch.role == slot_role::input)
            for (int e = 0; e < stretch.width; ++e) vars_[static_cast<size_t>(stretch.first + e)] = s.inputs[static_cast<size_t>(stretch.first + e)];
    vars_[initial_time_slot] = s.run.start;
    // Must follow the input loop, which has already copied the scenario's slot, whether or not a
    // value was given for it.
    vars_[pulse_divisor_slot] = pulse_divisor(s);
    series_.reserve(series.size());
    // Keeps pointers into the map, whose nodes do not move, so no series is copied here.
    for (const auto &[slot, values] : series) series_.emplace_back(slot, &values);
    // Tables of a few points are prepared for the lookups of every pass;
    // when all are, and of one size, the lookup knows that size.
    bool prepared = true;
    // One table that cannot be prepared, or differs in size from the first, sends the whole run to
    // evaluate_record. With sizes 5, 5 and 7 the third is not ready, though the first two records
    // still carry their prepared tables.
    for (size_t e = 0; e < records_.size(); ++e) {
        const bool ready = prepare_lookup(prepared_[e], tables[e]) && tables[e].x.size() == tables[0].x.size();
        prepared = prepared && ready;
        fill_record(records_[e], tables[e], ready ? &prepared_[e] : nullptr);
    }

    gv_.head_sig = SIM_HEAD_SIG;
    gv_.tail_sig = SIM_TAIL_SIG;
    gv_.vars = vars_.data();
    gv_.rates = rates_.data();
    gv_.lookups = records_.data();
    gv_.lookup_fn = prepared ? prepared_lookup_fn(static_cast<uint32_t>(tables[0].x.size())) : evaluate_record;
    gv_.alloc_fn = host_alloc;
    // Sized once here so that the RK4 steps need no allocation; an Euler run leaves both empty.
    if (method_ == integration_method::rk4) {
        start_levels_.resize(level_slots);
        rate_sum_.resize(level_slots);
    }
    hooks_.reserve(4);
    observers_.reserve(4);
    stepping_observers_.reserve(4);
}

// Has its effect at the next execute, which takes non-empty resumed_levels_ as the sign to skip
// comp_init. The last grid point is allowed: the run then evaluates and observes that point and
// makes no step.
void model_run::resume_at(int64_t step, std::span<const double, level_slot_count> levels) {
    if (step < 0 || step > grid_.steps)
        throw input_error("cannot resume at step " + std::to_string(step) + ": the run's grid has steps 0 to " +
                          std::to_string(grid_.steps));
    first_step_ = step;
    resumed_levels_.assign(levels.begin(), levels.end());
}

void *model_run::hand_out(int64_t size) {
    // The upper limit is 2^24 bytes, 16 MiB; a null return is how the library learns of the
    // refusal.
    if (size <= 0 || size > (int64_t{1} << 24)) return nullptr;
    // Rounds up to whole units: if a unit has 32 bytes, a size of 40 gives (40 + 31) / 32 = 2
    // units. Each area is its own allocation, so earlier pointers hold when work_areas_ grows.
    const size_t units = (static_cast<size_t>(size) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    work_areas_.push_back(std::make_unique<std::max_align_t[]>(units));  // value-initialised: zeroed
    return work_areas_.back().get();
}

// The position is set before the hooks run, since they read it from the run. If a pass or hook
// throws, the remaining hooks are not told.
void model_run::call(pass_id pass) {
    position_.pass = pass;
    position_.clock = vars_[SIM_CLOCK];
    for (pass_hook *hook : hooks_) hook->before_pass(*this);
    switch (pass) {
        // The answer is stored and judged in execute, so the after_pass hooks still see a refused
        // call.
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

// The clock and the series values must be in the store before comp_aux reads it, and comp_rate
// follows comp_aux at the same point. Stage rates overwrite the earlier ones in rates_.
void model_run::evaluate(int64_t step, int stage, double clock) {
    position_.step = step;
    position_.stage = stage;
    vars_[SIM_CLOCK] = clock;
    if (!series_.empty()) write_series(clock);
    if (!hooks_.empty()) {
        call(pass_id::comp_aux);
        call(pass_id::comp_rate);
        return;
    }
    // What call does, without hooks to tell: this runs at every evaluation
    // point.
    position_.clock = clock;
    // Kept up to date even without hooks, because observers can ask for position().
    position_.pass = pass_id::comp_aux;
    entry_.comp_aux(&gv_);
    position_.pass = pass_id::comp_rate;
    entry_.comp_rate(&gv_);
}

void model_run::euler_step() {
    const double dt = grid_.dt;
    // Levels and their rates share slot numbers. A level of 100 with rate -4 and dt 0.25 becomes
    // 99.
    for (int s = first_level_slot; s < first_level_slot + level_slots; ++s) vars_[s] = vars_[s] + dt * rates_[s];
}

// Needs the rates of grid point k in rates_ on entry. On return the levels belong to k + 1, while
// auxiliaries and rates are still those of stage 4 until the loop evaluates again.
void model_run::rk4_step(int64_t k) {
    const double dt = grid_.dt;
    const double half = dt / 2.0;
    double *level = vars_.data() + first_level_slot;
    const double *rate = rates_.data() + first_level_slot;
    // Stage 1 is the evaluation at the grid point that the loop has made.
    for (int i = 0; i < level_slots; ++i) {
        // The level must be saved before it is overwritten, as every later stage starts from the
        // saved value and not from the previous stage's.
        start_levels_[i] = level[i];
        rate_sum_[i] = rate[i];
        level[i] = start_levels_[i] + half * rate[i];
    }
    // Computed from the grid's start, not by adding to a running clock, so rounding does not build
    // up. Start 0, dt 0.5 and k = 3 give 1.75.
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
    // The fourth rate is added here straight from the store. Rates 1, 2, 2 and 3 with dt 0.6 sum
    // to 1 + 4 + 4 + 3 = 12 and move the level by 1.2.
    for (int i = 0; i < level_slots; ++i) level[i] = start_levels_[i] + sixth * (rate_sum_[i] + rate[i]);
}

void model_run::execute() {
    position_ = {};
    call(pass_id::set_gv);
    if (accepted_ != 1) throw host_error("the library refused the gv block (set_gv returned " + std::to_string(accepted_) + ")");
    call(pass_id::init_time);
    if (gv_.work == nullptr) throw host_error("the library obtained no work area in init_time");
    if (resumed_levels_.empty()) {
        // comp_init may use series inputs, so they need their start values first. A resumed run
        // skips this because evaluate writes them at its first point.
        write_series(grid_.start);
        call(pass_id::comp_init);
    } else {
        std::copy(resumed_levels_.begin(), resumed_levels_.end(), vars_.begin() + first_level_slot);
    }
    // The exit sits after the observers, so the last point is evaluated and observed but not
    // stepped from: 4 steps mean 5 grid points.
    for (int64_t k = first_step_;; ++k) {
        const double t = grid_.at(k);
        evaluate(k, 1, t);
        // Fusing needs a following Euler step. Otherwise the level pass takes the point on its
        // own, ahead of the observers.
        const bool fused = level_pass_ != nullptr && k < grid_.steps && method_ == integration_method::euler;
        if (level_pass_ != nullptr && !fused) level_pass_->take(vars_.data(), k, t);
        // An observer may throw to end the run, which leaves the levels at this grid point.
        for (step_observer *observer : k == grid_.steps ? observers_ : stepping_observers_)
            observer->at_step(*this, k, t);
        if (k == grid_.steps) break;
        if (method_ == integration_method::rk4) rk4_step(k);
        else if (fused) level_pass_->take_and_step(vars_.data(), rates_.data(), grid_.dt, k, t);
        else euler_step();
    }
}

void call_trace::before_pass(const model_run &run) {
    const run_position &p = run.position();
    // Printed ahead of the call, with 17 significant digits so that the clock reads back as the
    // same double.
    std::fprintf(out_, "simrun: call %s gv=%p clock=%.17g step=%lld stage=%d\n", pass_name(p.pass),
                 static_cast<const void *>(&run.gv()), p.clock, static_cast<long long>(p.step), p.stage);
}

}  // namespace simhost
