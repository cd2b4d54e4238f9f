// The sweep's runner: threads that take the cases of the chunks handed to
// it in order, run each with its measure and give back each chunk's values
// and texts once all its cases are done.
#include "studies/sweep.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "run/input_values.hpp"
#include "run/run.hpp"
#include "run/slot_map.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"

namespace simhost {
namespace {

// The first level of scenario `s` to turn NaN or infinite, as the watch
// finds it: the run goes as far as the grid point after that one.
nonfinite_level first_nonfinite(const sim_library &library, const scenario &s, const shared_run_data &shared) {
    struct until_found : step_observer {
        const level_pass &levels;
        explicit until_found(const level_pass &l) : levels(l) {}
        void at_step(const model_run &, int64_t, double) override {
            if (levels.nonfinite().slot >= 0) throw run_stopped{};
        }
    };
    model_run run(library, s, shared);
    level_pass levels;
    run.add_level_pass(levels);
    until_found stop(levels);
    run.add_observer(stop);
    try {
        run.execute();
    } catch (const run_stopped &) {
    }
    return levels.nonfinite();
}

}  // namespace

case_chunk chunk_of(const sweep_plan &plan, size_t first, size_t count) {
    case_chunk chunk;
    chunk.first = std::min(first, plan.cases.size());
    chunk.count = std::min(count, plan.cases.size() - chunk.first);
    chunk.values.reserve(chunk.count * plan.parameters.size());
    for (size_t i = chunk.first; i < chunk.first + chunk.count; ++i)
        chunk.values.insert(chunk.values.end(), plan.cases[i].begin(), plan.cases[i].end());
    return chunk;
}

// The buffers that chunk_runner::recycle keeps: from a quarter of a MiB,
// where a fresh allocation's page faults and its return to the system cost
// more than keeping it.
constexpr size_t recycled_bytes = size_t{1} << 18;

// What the runner's threads share, under one lock: the chunks in the order
// submitted, each with the next case to begin and the cases done.
struct chunk_runner::shared {
    struct active {
        case_chunk chunk;
        size_t begun = 0;
        size_t done = 0;
        std::vector<double> results;
        std::vector<std::string> texts;  // the formatter's, case after case
    };
    mutable std::mutex lock;
    std::condition_variable work_waiting;
    std::condition_variable chunk_finished;
    std::deque<active> chunks;   // from the oldest unfinished one
    size_t next_to_begin = 0;    // index into chunks
    std::deque<chunk_results> finished;
    // Buffers handed back by recycle, for the chunks and texts to come.
    std::vector<std::vector<double>> spare_values;
    std::vector<std::string> spare_texts;
    size_t waiting = 0;          // cases not begun
    size_t unfinished = 0;       // cases not handed out by next_finished
    bool stopping = false;
    std::exception_ptr failure;
    // Cases whose levels turned NaN or infinite, under a lock of their own.
    mutable std::mutex nonfinite_lock;
    nonfinite_cases nonfinite;
};

chunk_runner::chunk_runner(const sim_library &library, const scenario &base, std::vector<input_ref> parameters,
                           const case_measure &measure, unsigned threads, case_formatter formatter,
                           std::vector<case_chunk> first)
    : library_(library), base_(base), parameters_(std::move(parameters)), light_(without_tables(base)),
      shared_series_(base.series), measure_(measure), formatter_(std::move(formatter)),
      shared_(std::make_unique<shared>()) {
    if (!formatter_.format) formatter_.parts = 0;
    for (const input_ref &p : parameters_)
        for (int e = 0; e < stretch_of(p.slot)->width; ++e)
            if (p.element < 0 || p.element == e) shared_series_.erase(p.slot + e);
    // The first chunks wait before the threads start, so that each thread
    // begins a case as soon as it runs instead of waiting for the others to
    // start (fifteen take about a millisecond).
    for (case_chunk &c : first) submit(std::move(c));
    try {
        for (unsigned t = 0; t < std::max(1u, threads); ++t) pool_.emplace_back([this] { work(); });
    } catch (const std::system_error &e) {
        {
            const std::lock_guard<std::mutex> hold(shared_->lock);
            shared_->stopping = true;
        }
        shared_->work_waiting.notify_all();
        for (std::thread &t : pool_) t.join();
        throw host_error("cannot start thread " + std::to_string(pool_.size() + 1) + " of " +
                         std::to_string(std::max(1u, threads)) + ": " + e.what());
    }
}

chunk_runner::~chunk_runner() {
    {
        const std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->stopping = true;
    }
    shared_->work_waiting.notify_all();
    for (std::thread &t : pool_) t.join();
}

void chunk_runner::submit(case_chunk chunk) {
    if (chunk.values.size() != chunk.count * parameters_.size())
        throw host_error("a chunk of " + counted(chunk.count, "case") + " came with " +
                         counted(chunk.values.size(), "value") + " for " + counted(parameters_.size(), "parameter"));
    if (chunk.count == 0) return;
    const size_t count = chunk.count;
    {
        const std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->waiting += chunk.count;
        shared_->unfinished += chunk.count;
        shared::active a;
        a.chunk = std::move(chunk);
        shared_->chunks.push_back(std::move(a));
    }
    // A thread for each case at most: waking them all for every small chunk
    // kept the submitting thread waiting on the wake-ups themselves.
    for (size_t c = 0; c < std::min<size_t>(count, pool_.size()); ++c) shared_->work_waiting.notify_one();
}

size_t chunk_runner::waiting_cases() const {
    const std::lock_guard<std::mutex> hold(shared_->lock);
    return shared_->waiting;
}

nonfinite_cases chunk_runner::nonfinite() const {
    const std::lock_guard<std::mutex> hold(shared_->nonfinite_lock);
    return shared_->nonfinite;
}

size_t chunk_runner::unfinished_cases() const {
    const std::lock_guard<std::mutex> hold(shared_->lock);
    return shared_->unfinished;
}

std::optional<chunk_results> chunk_runner::next_finished(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> hold(shared_->lock);
    shared_->chunk_finished.wait_for(hold, patience,
                                     [&] { return shared_->failure || !shared_->finished.empty(); });
    if (shared_->failure) std::rethrow_exception(shared_->failure);
    if (shared_->finished.empty()) return std::nullopt;
    chunk_results r = std::move(shared_->finished.front());
    shared_->finished.pop_front();
    shared_->unfinished -= r.count;
    return r;
}

void chunk_runner::recycle(chunk_results &done) {
    const size_t most = 2 * pool_.size() + 2;  // beyond what the window keeps in use
    const std::lock_guard<std::mutex> hold(shared_->lock);
    if (done.values.capacity() * sizeof(double) >= recycled_bytes && shared_->spare_values.size() < most)
        shared_->spare_values.push_back(std::move(done.values));
    for (std::string &t : done.texts)
        if (t.capacity() >= recycled_bytes && shared_->spare_texts.size() < most * std::max<size_t>(1, formatter_.parts)) {
            t.clear();
            shared_->spare_texts.push_back(std::move(t));
        }
}

void chunk_runner::work() {
    shared &sh = *shared_;
    const size_t width = measure_.width();
    const size_t p = parameters_.size();
    // A case's values change at every grid point: they are kept here, on
    // the thread's own cache lines, and copied into the chunk's results once
    // the case is done. (Written straight into the results, neighbouring
    // cases on other threads would share cache lines at every step.) Cases
    // of many values (trajectories) share a cache line at their ends at
    // most, and are written straight into their places.
    const bool in_place = width * sizeof(double) >= recycled_bytes;
    std::vector<double> own(in_place ? 0 : width);
    const size_t parts = formatter_.parts;
    std::vector<std::string> texts(parts);
    // The parts whose last text was long enough to be recycled (a case's
    // trajectory rows, not its row of the table).
    std::vector<bool> long_text(parts, false);
    std::unique_lock<std::mutex> hold(sh.lock);
    for (;;) {
        sh.work_waiting.wait(hold, [&] { return sh.stopping || sh.failure || sh.next_to_begin < sh.chunks.size(); });
        if (sh.stopping || sh.failure) return;
        shared::active &a = sh.chunks[sh.next_to_begin];
        const size_t i = a.begun++;
        if (a.begun == a.chunk.count) ++sh.next_to_begin;
        // A chunk's results take memory once it begins, not while it waits.
        if (i == 0) {
            if (!sh.spare_values.empty()) {
                a.results = std::move(sh.spare_values.back());
                sh.spare_values.pop_back();
            }
            a.results.resize(a.chunk.count * width);
            a.texts.resize(a.chunk.count * parts);
        }
        for (size_t k = 0; k < parts; ++k)
            if (long_text[k] && texts[k].capacity() < recycled_bytes && !sh.spare_texts.empty()) {
                texts[k].swap(sh.spare_texts.back());
                sh.spare_texts.pop_back();
            }
        --sh.waiting;
        const double *values = a.chunk.values.data() + i * p;
        double *const out = in_place ? a.results.data() + i * width : own.data();
        hold.unlock();
        // `a` stays where it is: chunks leave the deque only once finished.
        try {
            scenario s = light_;
            for (size_t k = 0; k < p; ++k) set_input(s, parameters_[k], values[k]);
            model_run run(library_, s, {&base_.lookups, &shared_series_});
            // The peaks of the level blocks the measure reads, in one pass
            // with each step. No watch for NaN or infinite levels on the
            // way: a case whose last levels are all finite had none, and
            // the few others run again with the watch.
            level_pass levels;
            levels.summarise(measure_.level_blocks());
            levels.watch(false);
            run.add_level_pass(levels);
            const std::unique_ptr<step_observer> observer = measure_.observe(s, run, out);
            run.add_observer(*observer);
            run.execute();
            if (!level_pass::finite_levels(run.vars())) {
                const std::string where = nonfinite_description(first_nonfinite(library_, s, {&base_.lookups, &shared_series_}));
                const size_t number = a.chunk.first + i;
                const std::lock_guard<std::mutex> hold_nonfinite(sh.nonfinite_lock);
                if (sh.nonfinite.count++ == 0 || number < sh.nonfinite.first_case) {
                    sh.nonfinite.first_case = number;
                    sh.nonfinite.where = where;
                }
            }
            // The case's texts, here rather than on the thread that writes.
            if (parts > 0) {
                for (std::string &t : texts) t.clear();
                formatter_.format(a.chunk.first + i, values, out, texts.data());
                for (size_t k = 0; k < parts; ++k) long_text[k] = texts[k].size() >= recycled_bytes;
            }
        } catch (...) {
            hold.lock();
            if (!sh.failure) sh.failure = std::current_exception();
            sh.chunk_finished.notify_all();
            sh.work_waiting.notify_all();
            return;
        }
        // The case's own places in its chunk, which no other thread touches
        // and which stay put until every case of the chunk is done: filled
        // without the lock (a case's trajectories are MiBs).
        if (!in_place) std::copy(own.begin(), own.end(), a.results.begin() + static_cast<std::ptrdiff_t>(i * width));
        for (size_t k = 0; k < parts; ++k) a.texts[i * parts + k].swap(texts[k]);
        hold.lock();
        if (++a.done < a.chunk.count) continue;
        // Finished chunks leave from the front, in order, so that the
        // references of the other threads stay valid.
        bool any = false;
        while (!sh.chunks.empty() && sh.chunks.front().done == sh.chunks.front().chunk.count) {
            shared::active &f = sh.chunks.front();
            sh.finished.push_back({f.chunk.first, f.chunk.count, std::move(f.results), std::move(f.chunk.values),
                                   std::move(f.texts)});
            sh.chunks.pop_front();
            --sh.next_to_begin;
            any = true;
        }
        if (any) sh.chunk_finished.notify_all();
    }
}

}  // namespace simhost
