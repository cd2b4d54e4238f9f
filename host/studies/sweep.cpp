#include "studies/sweep.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "system/dynamic_library.hpp"
#include "system/errors.hpp"
#include "run/input_values.hpp"
#include "system/number_text.hpp"
#include "run/run.hpp"
#include "run/slot_map.hpp"

namespace simhost {

namespace {

// The threads of a sweep of `total` cases: no more than there are cases.
unsigned pool_size(const sweep_settings &settings, size_t total) {
    return static_cast<unsigned>(std::min<size_t>(std::max(1u, settings.threads), std::max<size_t>(total, 1)));
}

void draw_progress(size_t done, size_t total) {
    constexpr int bar = 40;
    const int filled = total == 0 ? bar : static_cast<int>(done * bar / total);
    std::fprintf(stderr, "\rsweep [%.*s%.*s] %zu/%zu cases", filled, "########################################",
                 bar - filled, "........................................", done, total);
    std::fflush(stderr);
}

}  // namespace

void check_memory(uint64_t bytes, const std::string &what, const char *advice) {
    const uint64_t available = available_memory();
    if (bytes <= available / 4 * 3) return;
    auto mib = [](uint64_t b) { return std::to_string((b + (1u << 20) - 1) >> 20) + " MiB"; };
    throw input_error(what + " would take about " + mib(bytes) + " of memory, and this process can count on " +
                      mib(available) + "; " + advice);
}

std::string joined_texts(const chunk_results &results, size_t part, size_t parts) {
    size_t size = 0;
    for (size_t c = 0; c < results.count; ++c) size += results.texts[c * parts + part].size();
    std::string text;
    text.reserve(size);
    for (size_t c = 0; c < results.count; ++c) text += results.texts[c * parts + part];
    return text;
}

case_formatter table_formatter(size_t parameters, size_t width, size_t parts, size_t part, size_t first_number) {
    case_formatter f;
    f.parts = parts;
    f.case_bytes = (1 + parameters + width) * longest_number_text;
    f.format = [=](size_t number, const double *parameter_values, const double *values, std::string *texts) {
        append_table_row(texts[part], first_number + number, parameter_values, parameters, values, width);
    };
    return f;
}

namespace {

// Final value, peak and time of the peak of each column over every grid
// point of a run. The run's level pass keeps the peaks of the level blocks
// it summarises, in one pass with the Euler step; this keeps those of the
// other columns (auxiliaries, inputs, levels of a run without such a pass),
// in arrays of their own, two columns at a time without a branch. The row's
// three values per column are written at the run's last grid point.
class case_summary : public step_observer {
public:
    case_summary(const std::vector<column> &columns, const level_pass *levels, double *out)
        : out_(out), levels_(levels) {
        for (size_t i = 0; i < columns.size(); ++i) {
            const int slot = columns[i].slot;
            if (levels_ != nullptr && levels_->summarised(slot)) continue;
            own_.push_back(i);
            slots_.push_back(slot);
        }
        peaks_.assign(slots_.size() + 1, std::nan(""));
        peak_times_.assign(slots_.size() + 1, std::nan(""));
        columns_.reserve(columns.size());
        for (const column &c : columns) columns_.push_back(c.slot);
        for (size_t i = 0; i + 1 < slots_.size(); i += 2) side_by_side_ &= slots_[i + 1] == slots_[i] + 1;
    }
    // With the level pass keeping every column's peak, the row alone, at
    // the last grid point.
    bool every_step() const override { return !slots_.empty(); }
    void at_step(const model_run &run, int64_t step, double time) override {
        if (slots_.empty() && step != run.grid().steps) return;
        // Everything the loops use in locals: a store through a double may,
        // as far as the compiler knows, change a member.
        const double *vars = run.vars();
        const int *slots = slots_.data();
        double *peaks = peaks_.data(), *peak_times = peak_times_.data();
        const size_t n = slots_.size();
        const bool side_by_side = side_by_side_;
        const pair times = {time, time};
        for (size_t i = 0; i + 1 < n; i += 2)
            take(peaks + i, peak_times + i,
                 side_by_side ? load(vars + slots[i]) : pair{vars[slots[i]], vars[slots[i + 1]]}, times);
        // The last of an odd number beside a NaN, which never counts.
        if (n % 2 != 0) take(peaks + n - 1, peak_times + n - 1, pair{vars[slots[n - 1]], std::nan("")}, times);
        if (step != run.grid().steps) return;
        // The level pass has taken the last grid point before the observers.
        for (size_t i = 0; i < columns_.size(); ++i) {
            const int slot = columns_[i];
            out_[3 * i] = vars[slot];
            if (levels_ != nullptr && levels_->summarised(slot)) {
                out_[3 * i + 1] = levels_->peak(slot);
                out_[3 * i + 2] = levels_->peak_time(slot);
            }
        }
        for (size_t k = 0; k < n; ++k) {
            out_[3 * own_[k] + 1] = peaks[k];
            out_[3 * own_[k] + 2] = peak_times[k];
        }
    }

private:
    using pair = double __attribute__((vector_size(16)));
    using pair_mask = long long __attribute__((vector_size(16)));
    static pair load(const double *p) {
        pair v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(double *p, pair v) { std::memcpy(p, &v, sizeof v); }
    // Two columns at one grid point: the first time of the highest value;
    // NaN never counts as a peak. Higher: a number above the peak, or any
    // number after a NaN peak (the start).
    [[gnu::always_inline]] static void take(double *peaks, double *peak_times, pair v, pair times) {
        const pair peak = load(peaks);
        const pair_mask higher = (v == v) & ~(v <= peak);
        store(peaks, higher ? v : peak);
        store(peak_times, higher ? times : load(peak_times));
    }

    double *out_;
    const level_pass *levels_;
    std::vector<int> columns_;   // every column's slot
    std::vector<size_t> own_;    // the columns whose peaks this keeps
    std::vector<int> slots_;     // their slots
    bool side_by_side_ = true;
    // One more than the columns kept here, so that every one is in a whole pair.
    std::vector<double> peaks_, peak_times_;
};

}  // namespace

std::unique_ptr<step_observer> case_summaries::observe(const scenario &, const model_run &run, double *out) const {
    return std::make_unique<case_summary>(columns_, run.levels(), out);
}

uint32_t case_summaries::level_blocks() const {
    uint32_t blocks = 0;
    for (const column &c : columns_) blocks |= level_pass::block_bit(c.slot);
    return blocks;
}

void append_table_row(std::string &text, size_t number, const double *parameter_values, size_t parameters,
                      const double *values, size_t width) {
    text += std::to_string(number);
    for (size_t k = 0; k < parameters; ++k) {
        text += ',';
        append_number_text(text, parameter_values[k]);
    }
    // A row of case summaries has three values a column, and the elements
    // of a block often share theirs: a value of the same bits as the one
    // three before has the same text, copied rather than made again.
    size_t at[3] = {}, length[3] = {};
    for (size_t k = 0; k < width; ++k) {
        text += ',';
        const size_t start = text.size();
        if (k >= 3 && std::memcmp(&values[k], &values[k - 3], sizeof(double)) == 0) {
            char copy[longest_number_text];
            std::memcpy(copy, text.data() + at[k % 3], length[k % 3]);
            text.append(copy, length[k % 3]);
        } else {
            append_number_text(text, values[k]);
        }
        at[k % 3] = start;
        length[k % 3] = text.size() - start;
    }
    text += '\n';
}

void append_table_rows(std::string &text, const chunk_results &results, size_t parameters, size_t first_number) {
    const size_t width = results.count == 0 ? 0 : results.values.size() / results.count;
    for (size_t r = 0; r < results.count; ++r)
        append_table_row(text, first_number + results.first + r, results.parameter_values.data() + r * parameters,
                         parameters, results.values.data() + r * width, width);
}

void case_order::add(chunk_results results) {
    if (results.first < next_ || results.first + results.count > first_ + total_ ||
        results.values.size() != results.count * width_ || waiting_.count(results.first) != 0)
        throw host_error("results for cases " + std::to_string(results.first) + " to " +
                         std::to_string(results.first + results.count) + " do not fit the sweep's table");
    if (results.first != next_) {
        held_ += results.count;
        waiting_.emplace(results.first, std::move(results));
        return;
    }
    take_(results);
    next_ = results.first + results.count;
    for (auto n = waiting_.begin(); n != waiting_.end() && n->first == next_; n = waiting_.erase(n)) {
        held_ -= n->second.count;
        take_(n->second);
        next_ = n->first + n->second.count;
    }
}

namespace {

std::vector<std::string> summary_names(const std::vector<column> &columns) {
    std::vector<std::string> names;
    for (const column &c : columns)
        for (const char *part : {".final", ".peak", ".peak_time"}) names.push_back(c.name + part);
    return names;
}

}  // namespace

sweep_table::sweep_table(std::ostream &out, const sweep_plan &plan, const std::vector<column> &columns,
                         size_t first_number)
    : sweep_table(out, plan, summary_names(columns), first_number) {}

sweep_table::sweep_table(std::ostream &out, const sweep_plan &plan, const std::vector<std::string> &value_names,
                         size_t first_number)
    : out_(out), plan_(plan), width_(value_names.size()), first_number_(first_number) {
    std::string text = "case";
    for (const input_ref &p : plan.parameters) {
        text += ',';
        text += ref_name(p);
    }
    for (const std::string &name : value_names) {
        text += ',';
        text += name;
    }
    text += '\n';
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    bytes_ += text.size();
}

void sweep_table::check_fits(size_t first, size_t count) const {
    if (first < written_ || count > plan_.cases.size() || first > plan_.cases.size() - count ||
        waiting_.count(first) != 0)
        throw host_error("results for cases " + std::to_string(first) + " to " + std::to_string(first + count) +
                         " do not fit the sweep's table");
}

void sweep_table::add(chunk_results results) {
    check_fits(results.first, results.count);
    if (results.values.size() != results.count * width_)
        throw host_error("results for cases " + std::to_string(results.first) + " to " +
                         std::to_string(results.first + results.count) + " do not fit the sweep's table");
    // The parameter values are the plan's.
    const size_t p = plan_.parameters.size();
    results.parameter_values.resize(results.count * p);
    for (size_t r = 0; r < results.count; ++r)
        std::copy(plan_.cases[results.first + r].begin(), plan_.cases[results.first + r].end(),
                  results.parameter_values.begin() + static_cast<std::ptrdiff_t>(r * p));
    std::string rows;
    append_table_rows(rows, results, p, first_number_);
    take(results.first, results.count, std::move(rows));
}

void sweep_table::add_rows(size_t first, size_t count, std::string rows) {
    check_fits(first, count);
    take(first, count, std::move(rows));
}

void sweep_table::take(size_t first, size_t count, std::string rows) {
    if (first != written_) {
        held_ += count;
        waiting_.emplace(first, std::make_pair(count, std::move(rows)));
        return;
    }
    out_.write(rows.data(), static_cast<std::streamsize>(rows.size()));
    bytes_ += rows.size();
    written_ = first + count;
    for (auto next = waiting_.begin(); next != waiting_.end() && next->first == written_; next = waiting_.erase(next)) {
        held_ -= next->second.first;
        out_.write(next->second.second.data(), static_cast<std::streamsize>(next->second.second.size()));
        bytes_ += next->second.second.size();
        written_ = next->first + next->second.first;
    }
}

void sweep_table::check() const {
    if (!out_) throw host_error("cannot write the sweep's table");
}

namespace {

// The columns' values at every `every`-th grid point and the last one.
class trajectory : public step_observer {
public:
    trajectory(const std::vector<column> &columns, int64_t every, int64_t last_step, double *out)
        : columns_(columns), every_(every), last_step_(last_step), out_(out) {}
    void at_step(const model_run &run, int64_t step, double) override {
        if (!is_output_step(step, every_, last_step_)) return;
        for (const column &c : columns_) *out_++ = run.vars()[c.slot];
    }

private:
    const std::vector<column> &columns_;
    int64_t every_;
    int64_t last_step_;
    double *out_;
};

// A step observer that hands every step to several others.
class fan_out : public step_observer {
public:
    void at_step(const model_run &run, int64_t step, double time) override {
        for (const auto &o : observers) o->at_step(run, step, time);
    }
    std::vector<std::unique_ptr<step_observer>> observers;
};

// Every case of `plan` through a runner, the measure's values case after
// case.
std::vector<double> gather(const sim_library &library, const scenario &base, const sweep_plan &plan,
                           const sweep_settings &settings, const case_measure &measure, const char *advice) {
    const size_t total = plan.cases.size();
    const size_t width = measure.width();
    if (width != 0 && total > (size_t{1} << 28) / width)
        throw input_error("the sweep's table of " + counted(total, "case") + " by " + counted(width, "value") +
                          " is too large; " + advice);
    check_memory(uint64_t{8} * total * width, "the sweep's table of " + counted(total, "case") + " by " +
                 counted(width, "value"), advice);
    std::vector<double> values(total * width);
    const unsigned threads = pool_size(settings, total);
    const size_t chunk = std::clamp<size_t>(total / (4 * size_t{threads}), 1, 64);
    std::vector<case_chunk> chunks;
    for (size_t first = 0; first < total; first += chunk) chunks.push_back(chunk_of(plan, first, chunk));
    chunk_runner runner(library, base, plan.parameters, measure, threads, {}, std::move(chunks));
    for (size_t got = 0; got < total;) {
        if (std::optional<chunk_results> r = runner.next_finished(std::chrono::milliseconds(100))) {
            std::copy(r->values.begin(), r->values.end(), values.begin() + static_cast<std::ptrdiff_t>(r->first * width));
            got += r->count;
        }
        if (settings.poll) settings.poll();
    }
    if (settings.nonfinite != nullptr) *settings.nonfinite = runner.nonfinite();
    return values;
}

}  // namespace

std::vector<double> sweep_summaries(const sim_library &library, const scenario &base, const sweep_plan &plan,
                                    const sweep_settings &settings) {
    return gather(library, base, plan, settings, case_summaries(settings.columns), "choose fewer cases or --columns");
}

std::string nonfinite_warning(const nonfinite_cases &nonfinite, size_t total) {
    return counted(nonfinite.count, "case") + " of " + std::to_string(total) + " had levels that turned NaN or infinite (the first, case " +
           std::to_string(nonfinite.first_case) + ": " + nonfinite.where + ")";
}

std::vector<double> sweep_values(const sim_library &library, const scenario &base, const sweep_plan &plan,
                                 const sweep_settings &settings, const case_measure &measure) {
    return gather(library, base, plan, settings, measure, "choose fewer cases or measures");
}

std::vector<double> sweep_trajectories(const sim_library &library, const scenario &base, const sweep_plan &plan,
                                       const sweep_settings &settings) {
    const size_t rows = output_rows(base.run);
    if (rows > (size_t{1} << 28) / std::max<size_t>(1, settings.columns.size()))
        throw input_error("a trajectory of " + counted(rows, "row") + " by " +
                          counted(settings.columns.size(), "column") +
                          " is too large; choose fewer columns or a larger every");
    return gather(library, base, plan, settings, case_trajectories(settings.columns, rows),
                  "choose fewer cases, fewer columns or a larger every");
}

void write_sweep_table(std::ostream &out, const sweep_plan &plan, const std::vector<column> &columns,
                       const std::vector<double> &summaries, size_t first_case) {
    sweep_table table(out, plan, columns, first_case);
    table.add({0, plan.cases.size(), summaries, {}});
    table.check();
}

std::unique_ptr<step_observer> case_trajectories::observe(const scenario &s, const model_run &run, double *out) const {
    return std::make_unique<trajectory>(columns_, s.run.every, run.grid().steps, out);
}

size_t measure_list::add(const case_measure &measure) {
    parts_.emplace_back(&measure, width_);
    width_ += measure.width();
    return parts_.back().second;
}

std::unique_ptr<step_observer> measure_list::observe(const scenario &s, const model_run &run, double *out) const {
    // One measure alone needs nothing between it and the run.
    if (parts_.size() == 1) return parts_.front().first->observe(s, run, out + parts_.front().second);
    auto all = std::make_unique<fan_out>();
    for (const auto &[measure, offset] : parts_) all->observers.push_back(measure->observe(s, run, out + offset));
    return all;
}

uint32_t measure_list::level_blocks() const {
    uint32_t blocks = 0;
    for (const auto &part : parts_) blocks |= part.first->level_blocks();
    return blocks;
}

void run_in_case_order(const sim_library &library, const scenario &base, const sweep_plan &plan,
                       const case_measure &measure, const sweep_settings &settings,
                       const std::function<void(const chunk_results &)> &take, const case_formatter &formatter) {
    const size_t total = plan.cases.size();
    const unsigned threads = pool_size(settings, total);
    // Small chunks, four per thread queued ahead: the rows wait for their
    // turn only as long as the slowest case that runs. Cases with many
    // values or much text (trajectories) run fewer ahead and in smaller
    // chunks, so that what is under way and held stays within
    // case_window_bytes whatever the threads, but never fewer than one
    // case per thread.
    size_t chunk = std::clamp<size_t>(total / (8 * size_t{threads}), 1, 64);
    const size_t case_bytes = std::max<size_t>(1, measure.width()) * sizeof(double) +
                              (formatter.format ? formatter.case_bytes : 0);
    size_t ahead = 4 * size_t{threads} * chunk;
    if (ahead * case_bytes > case_window_bytes) {
        ahead = std::max<size_t>(threads, case_window_bytes / case_bytes);
        chunk = std::clamp<size_t>(ahead / (4 * size_t{threads}), 1, chunk);
    }
    size_t submitted = 0;
    std::vector<case_chunk> first;
    for (; submitted < std::min(total, ahead); submitted = std::min(total, submitted + chunk))
        first.push_back(chunk_of(plan, submitted, chunk));
    chunk_runner runner(library, base, plan.parameters, measure, threads, formatter, std::move(first));
    case_order order(total, measure.width(), [&](chunk_results &r) {
        take(r);
        runner.recycle(r);
    });
    auto last_drawn = std::chrono::steady_clock::now();
    if (settings.progress) draw_progress(0, total);
    while (order.taken() < total) {
        while (submitted < total && runner.unfinished_cases() + order.held() < ahead) {
            runner.submit(chunk_of(plan, submitted, chunk));
            submitted = std::min(total, submitted + chunk);
        }
        if (std::optional<chunk_results> r = runner.next_finished(std::chrono::milliseconds(100)))
            order.add(std::move(*r));
        if (settings.poll) settings.poll();
        if (settings.progress && std::chrono::steady_clock::now() - last_drawn > std::chrono::milliseconds(100)) {
            draw_progress(order.taken(), total);
            last_drawn = std::chrono::steady_clock::now();
        }
    }
    if (settings.progress) {
        draw_progress(total, total);
        std::fputc('\n', stderr);
    }
    if (settings.nonfinite != nullptr) *settings.nonfinite = runner.nonfinite();
}

void run_sweep(const sim_library &library, const scenario &base, const sweep_plan &plan,
               const sweep_settings &settings, std::ostream &out) {
    const case_summaries measure(settings.columns);
    sweep_table table(out, plan, settings.columns);
    run_in_case_order(
        library, base, plan, measure, settings,
        [&](const chunk_results &r) {
            table.add_rows(r.first, r.count, joined_texts(r, 0, 1));
            table.check();
        },
        table_formatter(plan.parameters.size(), measure.width(), 1));
}

std::vector<std::string> sweep_warnings(const scenario &base, const sweep_plan &plan, size_t most) {
    std::vector<std::string> told;
    // The warnings read the run and the inputs alone: no case copies the
    // base's tables. Of the inputs they read the pulse times only, and the
    // run is the base's in every case: unless a parameter is a pulse time,
    // every case warns as the first does (planning the warnings of 10,000
    // cases took a few ms before the cases could start).
    const scenario light = without_tables(base);
    const bool pulses_vary = std::any_of(plan.parameters.begin(), plan.parameters.end(), [](const input_ref &p) {
        return stretch_of(p.slot)->first == pulse_time_block;
    });
    const size_t cases = pulses_vary ? plan.cases.size() : std::min<size_t>(1, plan.cases.size());
    for (size_t i = 0; i < cases && told.size() < most; ++i) {
        const scenario s = case_scenario(light, plan, i);
        for (const std::string &w : run_warnings(s, make_grid(s.run)))
            if (std::find(told.begin(), told.end(), w) == told.end() && told.size() < most) told.push_back(w);
    }
    return told;
}

}  // namespace simhost
