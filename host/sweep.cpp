/*
 * Builds a sweep's plan from ranges, a cases file or a table, runs its cases on several threads
 * and writes their summaries as comma-separated text. A plan pairs a list of parameters with cases
 * that hold one value for each, and case_scenario lays one case over a copy of the base scenario.
 * Summaries and trajectories share run_cases and differ in the observer they attach and the number
 * of values it fills. Case i owns a fixed stretch of the result table, so the order in which cases
 * finish does not matter. After a failure no new cases are started, and the first exception caught
 * is rethrown.
 */
#include "sweep.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "csv_fields.hpp"
#include "errors.hpp"
#include "input_values.hpp"
#include "number_text.hpp"
#include "run.hpp"

namespace simhost {

namespace {

constexpr size_t most_cases = 10'000'000;

// The ends are included: 0:1:5 gives t of 1/4, 2/4 and 3/4 between the stored ends, hence 0, 0.25,
// 0.5, 0.75 and 1. A list keeps its values in the order written, repeats included.
std::vector<double> range_values(std::string_view text, const std::string &what) {
    std::vector<double> values;
    if (text.find(':') != std::string_view::npos) {
        const size_t a = text.find(':');
        const size_t b = text.find(':', a + 1);
        if (b == std::string_view::npos || text.find(':', b + 1) != std::string_view::npos)
            throw input_error(what + ": write a range as FROM:TO:COUNT, as 0.1:0.9:9");
        const double from = parse_number(text.substr(0, a), what);
        const double to = parse_number(text.substr(a + 1, b - a - 1), what);
        const double count = parse_number(text.substr(b + 1), what);
        if (!(count >= 1) || count != std::floor(count) || count > most_cases)
            throw input_error(what + ": COUNT must be a whole number of values from 1 to " + std::to_string(most_cases) +
                              ", not " + std::string(text.substr(b + 1)));
        const auto n = static_cast<size_t>(count);
        // Ends so far apart that their difference overflows take the form
        // that cannot: a weighted sum of the two.
        const double span = to - from;
        // From -1.5e308 to 1.5e308 the difference is infinite, while the weighted form gives 0 at
        // t = 0.5. The isfinite tests limit that form to real overflow, as an end that is itself
        // infinite also makes span infinite.
        const bool overflows = std::isinf(span) && std::isfinite(from) && std::isfinite(to);
        values.push_back(from);
        for (size_t i = 1; i + 1 < n; ++i) {
            const double t = static_cast<double>(i) / static_cast<double>(n - 1);
            values.push_back(overflows ? from * (1.0 - t) + to * t : from + span * t);
        }
        if (n > 1) values.push_back(to);
    } else {
        size_t begin = 0;
        while (begin <= text.size()) {
            size_t end = text.find(',', begin);
            if (end == std::string_view::npos) end = text.size();
            values.push_back(parse_number(text.substr(begin, end - begin), what));
            begin = end + 1;
        }
    }
    return values;
}

// Two references to one slot are accepted only when both name an element and the elements differ.
// This keeps one parameter from overwriting another when case_scenario applies them in turn.
void check_distinct(const std::vector<input_ref> &parameters, const input_ref &ref, const std::string &where) {
    for (const input_ref &other : parameters)
        if (other.slot == ref.slot && (other.element == ref.element || other.element < 0 || ref.element < 0))
            throw input_error(where + ": input " + ref_name(ref) + " is varied twice (also as " + ref_name(other) + ")");
}

// Final value, peak and time of the peak of each column over every grid
// point of a run.
class case_summary : public step_observer {
public:
    // out must have room for three values per column, laid out as final, peak and time of peak.
    // NaN marks a peak as not yet found, and setting it here also clears what the previous case
    // left in a reused buffer. The columns are held by reference and must outlive the observer.
    case_summary(const std::vector<column> &columns, double *out) : columns_(columns), out_(out) {
        for (size_t i = 0; i < columns_.size(); ++i) {
            out_[3 * i + 1] = std::nan("");
            out_[3 * i + 2] = std::nan("");
        }
    }
    void at_step(const model_run &run, int64_t, double time) override {
        for (size_t i = 0; i < columns_.size(); ++i) {
            const double v = run.vars()[columns_[i].slot];
            // Overwritten at each step, so what remains after the run is the value at the last
            // one.
            out_[3 * i] = v;
            // The first time of the highest value; NaN never counts as a peak.
            if (v > out_[3 * i + 1] || (std::isnan(out_[3 * i + 1]) && !std::isnan(v))) {
                out_[3 * i + 1] = v;
                out_[3 * i + 2] = time;
            }
        }
    }

private:
    const std::vector<column> &columns_;
    double *out_;
};

void draw_progress(size_t done, size_t total) {
    constexpr int bar = 40;
    // 25 of 100 cases give 25 * 40 / 100 = 10 filled places and 30 dots. An empty sweep shows a
    // full bar, which also avoids dividing by zero.
    const int filled = total == 0 ? bar : static_cast<int>(done * bar / total);
    // The carriage return redraws the bar over the previous one, so the caller has to end the line
    // when it is finished. The precision cuts each literal to length; if bar grows, both literals
    // must grow with it.
    std::fprintf(stderr, "\rsweep [%.*s%.*s] %zu/%zu cases", filled, "########################################",
                 bar - filled, "........................................", done, total);
    std::fflush(stderr);
}

}  // namespace

sweep_plan plan_from_ranges(const std::vector<std::string> &ranges) {
    sweep_plan plan;
    std::vector<std::vector<double>> axes;
    size_t total = 1;
    for (const std::string &range : ranges) {
        const std::string what = "--vary " + range;
        const size_t eq = range.find('=');
        if (eq == std::string::npos) throw input_error(what + ": write SLOT=FROM:TO:COUNT or SLOT=V1,V2,...");
        input_ref ref;
        try {
            ref = parse_input_ref(std::string_view(range).substr(0, eq));
        } catch (const input_error &e) {
            throw input_error(what + ": " + e.what());
        }
        check_distinct(plan.parameters, ref, what);
        plan.parameters.push_back(ref);
        axes.push_back(range_values(std::string_view(range).substr(eq + 1), what));
        for (const double v : axes.back())
            if (const std::string problem = input_value_problem(ref.slot, v, "input " + ref_name(ref)); !problem.empty())
                throw input_error(what + ": " + problem);
        // The axes multiply: three ranges of 100 values make 1,000,000 cases, and a fourth of 11
        // values would pass the limit.
        total *= axes.back().size();
        if (total > most_cases) throw input_error(what + ": the sweep would have more than ten million cases");
    }
    if (axes.empty()) return plan;
    for (size_t index = 0; index < total; ++index) {
        std::vector<double> values(axes.size());
        size_t rest = index;
        // Peels off one position per axis from the end, so neighbouring cases differ first in the
        // last range. For sizes 2 and 3, indices 0 to 2 keep the first value of the first axis and
        // index 3 moves to its second.
        for (size_t a = axes.size(); a-- > 0;) {
            values[a] = axes[a][rest % axes[a].size()];
            rest /= axes[a].size();
        }
        plan.cases.push_back(std::move(values));
    }
    return plan;
}

sweep_plan plan_from_csv(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw input_error("cannot read the cases file " + path.string());
    sweep_plan plan;
    std::string line;
    bool header = true;
    for (size_t number = 1; std::getline(in, line); ++number) {
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#') continue;
        // Split from the whole line and not from the trimmed view, which serves just to recognise
        // blank and comment lines.
        const std::vector<csv_field> fields = split_fields(line);
        const std::string at = path.string() + ":" + std::to_string(number);
        if (header) {
            for (const auto &[col, text] : fields) {
                const std::string where = at + ":" + std::to_string(col);
                input_ref ref;
                try {
                    ref = parse_input_ref(text);
                } catch (const input_error &e) {
                    throw input_error(where + ": " + e.what());
                }
                check_distinct(plan.parameters, ref, where);
                plan.parameters.push_back(ref);
            }
            header = false;
            continue;
        }
        if (fields.size() != plan.parameters.size())
            throw input_error(at + ": " + std::to_string(fields.size()) + " values for " +
                              std::to_string(plan.parameters.size()) + " parameters");
        std::vector<double> values;
        for (const auto &[col, text] : fields) {
            const std::string where = at + ":" + std::to_string(col);
            const double v = parse_number(text, where);
            const input_ref &ref = plan.parameters[values.size()];
            if (const std::string problem = input_value_problem(ref.slot, v, "input " + ref_name(ref)); !problem.empty())
                throw input_error(where + ": " + problem);
            values.push_back(v);
        }
        plan.cases.push_back(std::move(values));
        if (plan.cases.size() > most_cases) throw input_error(at + ": more than ten million cases");
    }
    // getline ends the loop both at the end of the file and on a read error. Testing bad() first
    // keeps a failed read from being reported as a missing header, or a partly read file from
    // passing as a complete plan.
    if (in.bad()) throw input_error("cannot read the cases file " + path.string());
    if (header) throw input_error(path.string() + ": no header line naming the inputs to vary");
    if (plan.cases.empty()) throw input_error(path.string() + ": no cases after the header line");
    return plan;
}

sweep_plan plan_from_table(const std::vector<std::string> &names, std::vector<std::vector<double>> cases,
                           const std::string &what) {
    sweep_plan plan;
    for (const std::string &name : names) {
        input_ref ref;
        try {
            ref = parse_input_ref(name);
        } catch (const input_error &e) {
            throw input_error(what + " " + name + ": " + e.what());
        }
        check_distinct(plan.parameters, ref, what + " " + name);
        plan.parameters.push_back(ref);
    }
    if (cases.size() > most_cases) throw input_error(what + ": more than ten million cases");
    // case_scenario indexes each case by parameter without a bounds check, so a row of the wrong
    // width has to be refused here.
    for (size_t i = 0; i < cases.size(); ++i)
        if (cases[i].size() != names.size())
            throw input_error(what + ": case " + std::to_string(i) + " has " + std::to_string(cases[i].size()) +
                              " values for " + std::to_string(names.size()) + " parameters");
    plan.cases = std::move(cases);
    return plan;
}

scenario case_scenario(const scenario &base, const sweep_plan &plan, size_t index) {
    scenario s = base;
    for (size_t p = 0; p < plan.parameters.size(); ++p) set_input(s, plan.parameters[p], plan.cases[index][p]);
    return s;
}

namespace {

// Runs every case of `plan` on settings.threads threads, each with host
// memory of its own, and gathers `width` values per case in case order:
// `attach` gives the observer that fills a case's values in `own`.
template <typename Attach>
std::vector<double> run_cases(const sim_library &library, const scenario &base, const sweep_plan &plan,
                              const sweep_settings &settings, size_t width, const char *advice, Attach attach) {
    const size_t total = plan.cases.size();
    // The table is kept until every case has run, to be handed out in order.
    if (width != 0 && total > (size_t{1} << 28) / width)
        throw input_error("the sweep's table of " + std::to_string(total) + " cases by " + std::to_string(width) +
                          " values is too large; " + advice);
    std::vector<double> results(total * width);
    // next hands out each case index once. done counts the cases that were tried, failed ones
    // included, and serves the progress bar.
    std::atomic<size_t> next{0}, done{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_lock;
    std::mutex nonfinite_lock;

    auto worker = [&] {
        // A case's values change at every grid point: they are kept here, on
        // the worker's own cache lines, and copied into the shared table once
        // the case is done. (Written straight into the table, neighbouring
        // cases on other threads would share cache lines at every step.)
        std::vector<double> own(width);
        // The failure flag is read before an index is taken, so after a failure the other workers
        // finish the case they are in and then stop. next may run past total by one for each
        // worker, which is harmless because such an index ends the loop.
        for (size_t i; !failed.load() && (i = next.fetch_add(1)) < total;) {
            try {
                const scenario s = case_scenario(base, plan, i);
                model_run run(library, s);
                // The observer writes through the pointer into own, and must fill width values or
                // fewer. It has to be added before execute, and it lives in this scope so that it
                // outlasts the run.
                auto observer = attach(s, run, own.data());
                run.add_observer(observer);
                nonfinite_watch watch;
                // Attached only when the caller gave a place to report to. The dereference further
                // down relies on a watch that was never attached finding nothing.
                if (settings.nonfinite != nullptr) run.add_observer(watch);
                run.execute();
                if (watch.found()) {
                    const std::lock_guard<std::mutex> hold(nonfinite_lock);
                    nonfinite_cases &n = *settings.nonfinite;
                    // Cases finish in any order, so the lowest index is kept instead of the first
                    // to arrive: if case 7 reports and then case 3, count is 2 and first_case is
                    // 3. The count is added to and not reset here.
                    if (n.count++ == 0 || i < n.first_case) {
                        n.first_case = i;
                        n.where = watch.describe();
                    }
                }
                // No lock is needed: each case writes its own range and results is not resized
                // while the workers run. With a width of 6, case 2 fills positions 12 to 17.
                std::copy(own.begin(), own.end(), results.begin() + static_cast<std::ptrdiff_t>(i * width));
            } catch (...) {
                const std::lock_guard<std::mutex> hold(failure_lock);
                if (!failure) failure = std::current_exception();
                failed = true;
            }
            ++done;
        }
    };
    // At least one thread and no more than there are cases: a setting of 0 gives 1, and 8 threads
    // for 3 cases become 3. With no cases, a single worker starts and ends at once.
    const unsigned threads = static_cast<unsigned>(std::min<size_t>(std::max(1u, settings.threads), std::max<size_t>(total, 1)));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    if (settings.progress) {
        // The failed test is needed because after a failure done may never reach total, and this
        // loop would not end.
        while (done.load() < total && !failed.load()) {
            draw_progress(done.load(), total);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // The workers use this function's locals by reference, so they must be joined before it
    // returns or throws. The join also makes their writes to results and failure visible here.
    for (std::thread &t : pool) t.join();
    if (settings.progress) {
        draw_progress(done.load(), total);
        std::fputc('\n', stderr);
    }
    if (failure) std::rethrow_exception(failure);
    return results;
}

// The columns' values at every `every`-th grid point and the last one.
class trajectory : public step_observer {
public:
    trajectory(const std::vector<column> &columns, int64_t every, int64_t last_step, double *out)
        : columns_(columns), every_(every), last_step_(last_step), out_(out) {}
    void at_step(const model_run &run, int64_t step, double) override {
        // The last step is kept even when it is no multiple of every_, and just once when it is.
        // The number of rows written must agree with the count in sweep_trajectories, since out_
        // advances without a bound.
        if (step % every_ != 0 && step != last_step_) return;
        for (const column &c : columns_) *out_++ = run.vars()[c.slot];
    }

private:
    const std::vector<column> &columns_;
    int64_t every_;
    int64_t last_step_;
    double *out_;
};

}  // namespace

std::vector<double> sweep_summaries(const sim_library &library, const scenario &base, const sweep_plan &plan,
                                    const sweep_settings &settings) {
    return run_cases(library, base, plan, settings, 3 * settings.columns.size(),
                     "choose fewer cases or --columns", [&](const scenario &, const model_run &, double *own) {
                         return case_summary(settings.columns, own);
                     });
}

std::vector<double> sweep_trajectories(const sim_library &library, const scenario &base, const sweep_plan &plan,
                                       const sweep_settings &settings) {
    const int64_t steps = make_grid(base.run).steps;
    // Counts step 0, the multiples of every, and a last step that is no multiple. With 10 steps
    // and every 3 the rows are 0, 3, 6, 9 and 10, and 10 / 3 + 2 = 5; with 9 steps they are four,
    // 9 / 3 + 1. The count comes from base, so each case must keep the same grid and interval.
    const auto rows = static_cast<size_t>(steps / base.run.every + (steps % base.run.every != 0 ? 2 : 1));
    // Bounds one case's table first, so that the product of rows and columns passed to run_cases
    // below cannot overflow.
    if (rows > (size_t{1} << 28) / std::max<size_t>(1, settings.columns.size()))
        throw input_error("a trajectory of " + std::to_string(rows) + " rows by " +
                          std::to_string(settings.columns.size()) +
                          " columns is too large; choose fewer columns or a larger every");
    return run_cases(library, base, plan, settings, rows * settings.columns.size(),
                     "choose fewer cases, fewer columns or a larger every",
                     [&](const scenario &s, const model_run &run, double *own) {
                         return trajectory(settings.columns, s.run.every, run.grid().steps, own);
                     });
}

// summaries must come from the same plan and columns, three values per column in the order
// case_summary stores them. first_case shifts the printed numbers, so part of a larger sweep can
// keep its own numbering. One parameter and two columns make 1 + 1 + 6 = 8 fields a row.
void write_sweep_table(std::ostream &out, const sweep_plan &plan, const std::vector<column> &columns,
                       const std::vector<double> &summaries, size_t first_case) {
    const size_t width = 3 * columns.size();
    std::string text = "case";
    auto field = [&text](const std::string &value) {
        text += ',';
        text += value;
    };
    for (const input_ref &p : plan.parameters) field(ref_name(p));
    for (const column &c : columns)
        for (const char *part : {".final", ".peak", ".peak_time"}) field(c.name + part);
    text += '\n';
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (size_t i = 0; i < plan.cases.size(); ++i) {
        // Assigning replaces the previous row and starts the line without a comma; field puts one
        // ahead of each later value.
        text = std::to_string(first_case + i);
        for (const double v : plan.cases[i]) field(number_text(v));
        for (size_t k = 0; k < width; ++k) field(number_text(summaries[i * width + k]));
        text += '\n';
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
}

void run_sweep(const sim_library &library, const scenario &base, const sweep_plan &plan,
               const sweep_settings &settings, std::ostream &out) {
    // The summaries are complete before the first byte is written, so a sweep that throws leaves
    // out untouched.
    write_sweep_table(out, plan, settings.columns, sweep_summaries(library, base, plan, settings));
}

// Builds each case's scenario without running it and gathers distinct warnings in order of first
// appearance. It stops at `most` of them, so later cases may go unexamined, and a limit of 0 gives
// an empty list.
std::vector<std::string> sweep_warnings(const scenario &base, const sweep_plan &plan, size_t most) {
    std::vector<std::string> told;
    for (size_t i = 0; i < plan.cases.size() && told.size() < most; ++i) {
        const scenario s = case_scenario(base, plan, i);
        // The limit is tested again here because one case can bring several warnings.
        for (const std::string &w : run_warnings(s, make_grid(s.run)))
            if (std::find(told.begin(), told.end(), w) == told.end() && told.size() < most) told.push_back(w);
    }
    return told;
}

}  // namespace simhost
