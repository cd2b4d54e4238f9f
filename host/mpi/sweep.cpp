// simrun-mpi sweep and sensitivity. Rank 0 checks the input as simrun does
// and holds the plan; every rank loads the library and builds the base
// scenario and what it keeps of a case from the same options. Then each
// rank asks rank 0 for chunks of cases (their parameter values travel with
// them), runs them on its own threads through a chunk_runner and sends the
// results back; rank 0 runs chunks of its own in between and hands the
// results on in case order as they complete, holding only what waits for an
// earlier case.
//
// What travels back: for a plain sweep the table's rows, made on the rank
// that ran the cases (rank 0 only puts them in order and writes them:
// simhost's sweep_table); for a sweep with an analysis (--measure,
// --trajectories, --bands) and for a sensitivity study, the cases' values,
// which rank 0 hands to simhost's own writers (analysis_writer, the
// indices), so that the files are simrun's bytes.
//
// Work is handed out on request, so a rank that is slower, or whose cases
// cost more, simply asks less often; near the end the chunks shrink so that
// the ranks finish together. Rank 0 hands out no case more than a window
// ahead of what it has handed on, which bounds what it holds.
//
// Stopping: when every case is in (or something failed), rank 0 sends
// every rank `stop` with the job's status; each rank abandons what it has
// not run, answers `bye` and returns that status. Rank 0 commits its files
// only when every case has been written, so a failed job leaves no partial
// file and an earlier file as it was.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include "front/options.hpp"
#include "system/errors.hpp"
#include "front.hpp"
#include "files/output_file.hpp"
#include "front/sensitivity_options.hpp"

namespace simhost::mpi {

namespace {

using std::chrono::milliseconds;

std::vector<int32_t> parameter_ints(const std::vector<input_ref> &parameters) {
    std::vector<int32_t> ints;
    for (const input_ref &p : parameters) ints.insert(ints.end(), {p.slot, p.element});
    return ints;
}

std::vector<input_ref> parameters_of(const std::vector<int32_t> &ints) {
    std::vector<input_ref> parameters;
    for (size_t i = 0; i + 1 < ints.size(); i += 2) parameters.push_back({ints[i], ints[i + 1]});
    return parameters;
}

// A digest of what a rank made of its inputs (the base scenario and the
// columns), which every rank's must match: ranks that read different files
// under the same names would otherwise give a table that no single run
// gives.
class digest {
public:
    void add(const void *data, size_t size) {
        const auto *bytes = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < size; ++i) value_ = (value_ ^ bytes[i]) * 0x100000001b3ull;
    }
    void add(double v) { add(&v, sizeof v); }
    void add(int64_t v) { add(&v, sizeof v); }
    void add(const std::vector<double> &v) {
        add(static_cast<int64_t>(v.size()));
        if (!v.empty()) add(v.data(), v.size() * sizeof(double));
    }
    void add(const std::string &s) {
        add(static_cast<int64_t>(s.size()));
        add(s.data(), s.size());
    }
    std::string text() const {
        char buffer[17];
        std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value_));
        return buffer;
    }

private:
    uint64_t value_ = 0xcbf29ce484222325ull;
};

// What every rank keeps of a case besides the columns: the measures and
// the band columns.
struct kept {
    std::vector<column> columns;
    std::vector<column_measure> measures;
    bool trajectories = false;
    std::vector<column> band_columns;
};

std::string inputs_digest(const scenario &base, const kept &k) {
    digest d;
    d.add(base.run.start);
    d.add(base.run.stop);
    d.add(base.run.dt);
    d.add(static_cast<int64_t>(base.run.method));
    d.add(base.run.every);
    d.add(base.inputs.data(), base.inputs.size() * sizeof(double));
    d.add(base.given.to_string());
    for (const auto &[slot, series] : base.series) {
        d.add(static_cast<int64_t>(slot));
        d.add(static_cast<int64_t>(series.mode));
        d.add(series.time);
        d.add(series.value);
    }
    for (const lookup_table &t : base.lookups) {
        d.add(t.x);
        d.add(t.y);
    }
    for (const std::vector<column> *list : {&k.columns, &k.band_columns}) {
        d.add(static_cast<int64_t>(list->size()));
        for (const column &c : *list) {
            d.add(static_cast<int64_t>(c.slot));
            d.add(c.name);
        }
    }
    for (const column_measure &m : k.measures) {
        d.add(static_cast<int64_t>(m.kind));
        d.add(m.parameter);
        d.add(static_cast<int64_t>(m.col.slot));
        d.add(static_cast<int64_t>(m.width));
        d.add(m.name);
    }
    d.add(static_cast<int64_t>(k.trajectories));
    return "inputs " + d.text();
}

struct failure_note {
    int rank = -1;  // -1: none
    int status = 0;
    std::string text;
};

// Where rank 0 puts the results of the chunks, in whatever order they
// come, and how the other ranks pack them.
class results_sink {
public:
    virtual ~results_sink() = default;
    // Rank 0's own chunk.
    virtual void add(chunk_results r) = 0;
    // Another rank's, as pack() made it.
    virtual void add(message &m) = 0;
    // Cases handed on in case order so far.
    virtual size_t written() const = 0;
};

// How a chunk's results travel: as the table's rows (made by the rank that
// ran them) or as the cases' values.
enum class packing { rows, values };

message pack(const chunk_results &r, packing how, size_t parameters) {
    message m = note(kind::results, 0, r.count);
    m.first = r.first;
    if (how == packing::rows) append_table_rows(m.text, r, parameters);
    else m.numbers = r.values;
    return m;
}

// The rows of the table, written by sweep_table.
class table_sink : public results_sink {
public:
    explicit table_sink(sweep_table &table) : table_(table) {}
    void add(chunk_results r) override {
        table_.add(std::move(r));
        table_.check();
    }
    void add(message &m) override {
        table_.add_rows(m.first, m.count, std::move(m.text));
        table_.check();
    }
    size_t written() const override { return table_.written(); }

private:
    sweep_table &table_;
};

// The cases' values, handed to `take` in case order.
class values_sink : public results_sink {
public:
    values_sink(size_t total, size_t width, std::function<void(const chunk_results &)> take)
        : order_(total, width, std::move(take)) {}
    void add(chunk_results r) override { order_.add(std::move(r)); }
    void add(message &m) override { order_.add({m.first, m.count, std::move(m.numbers), {}}); }
    size_t written() const override { return order_.taken(); }

private:
    case_order order_;
};

// What a case's results cost rank 0 while they wait, in bytes (a value as
// text is some 25 bytes).
size_t case_bytes(packing how, size_t width, size_t parameters) {
    return how == packing::rows ? 25 * (width + parameters) + 16 : sizeof(double) * (width + 1);
}

// The cases that a rank asks for at a time: `want`, or fewer where a
// chunk's results would pass 16 MiB (trajectories), at least one.
size_t chunk_cases(size_t want, packing how, size_t width, size_t parameters) {
    return std::clamp<size_t>((size_t{16} << 20) / case_bytes(how, width, parameters), 1, want);
}

// A rank that has sent nothing for `quiet_after` says it is still there
// (kind::alive); rank 0 takes one it has heard nothing from for
// `silence_limit` (its own time away from its messages not counted) as lost,
// and the job ends (main: lost_rank).
// Open MPI finds such a rank only through TCP's keepalive, by default after
// minutes, while the job neither finishes nor fails.
constexpr std::chrono::seconds quiet_after{1};
constexpr std::chrono::seconds silence_limit{10};

// Rank 0: hands out chunks, runs its own, hands the results to the sink.
class coordinator {
public:
    coordinator(const session &ranks, const scenario &base, const sweep_plan &plan, const case_measure &measure,
                packing how, results_sink &sink, const sim_library &library,
                const std::vector<rank_identity> &identities, unsigned threads, size_t want)
        : ranks_(ranks), plan_(plan), identities_(identities), total_(plan.cases.size()), want_(want), sink_(sink),
          runner_(library, base, plan.parameters, measure, threads) {
        // The window: what four rounds of requests from every rank take, and
        // at least what 64 MiB of held results come to.
        window_ = std::max<size_t>(4 * static_cast<size_t>(ranks.size()) * want,
                                   (size_t{64} << 20) / case_bytes(how, measure.width(), plan.parameters.size()));
    }

    // Every case run and handed on, and every rank stopped; the status (a
    // failure told, naming its rank and host).
    int run();
    // The cases whose levels turned NaN or infinite, on every rank.
    const nonfinite_cases &nonfinite() const { return nonfinite_; }

private:
    std::optional<case_chunk> hand_out(size_t wanted);
    void serve(int rank, size_t wanted);
    void take(int sender, message &m);
    void stop_every_rank(int status);
    // When a message from `rank` arrived; a rank that said bye is no longer
    // waited for.
    void heard(int rank, bool gone = false) {
        heard_[static_cast<size_t>(rank)] = gone ? clock::time_point::max() : clock::now();
    }
    // Throws lost_rank for a rank not heard from for silence_limit.
    void watch_silence();
    void fail(int rank, int status, const std::string &text) {
        if (failed_.rank < 0) failed_ = {rank, status, text};
    }

    const session &ranks_;
    const sweep_plan &plan_;
    const std::vector<rank_identity> &identities_;
    const size_t total_;
    const size_t want_;
    results_sink &sink_;
    chunk_runner runner_;
    outbox outbox_;
    size_t window_ = 0;
    size_t next_ = 0;  // the first case not handed out
    std::deque<std::pair<int, size_t>> deferred_;
    failure_note failed_;
    nonfinite_cases nonfinite_;
    using clock = std::chrono::steady_clock;
    std::vector<clock::time_point> heard_;
    clock::time_point looked_;  // when rank 0 last looked for silent ranks
};

void coordinator::watch_silence() {
    const clock::time_point now = clock::now();
    // Rank 0 away from its messages (writing, say) heard nothing meanwhile:
    // that time is not the ranks' silence.
    const clock::duration away = now - looked_;
    looked_ = now;
    if (away > quiet_after)
        for (clock::time_point &t : heard_)
            if (t != clock::time_point::max()) t += away;
    for (int r = 1; r < ranks_.size(); ++r) {
        if (now - heard_[static_cast<size_t>(r)] <= silence_limit) continue;
        const rank_identity &id = identities_[static_cast<size_t>(r)];
        throw lost_rank{rank_place(id.rank, id.host) + ": nothing heard from it for " +
                            std::to_string(silence_limit.count()) +
                            " s: its host is down or cut off from rank 0's; the job ends, "
                            "and earlier results files were left as they were",
                        cli::exit_host_failure};
    }
}

std::optional<case_chunk> coordinator::hand_out(size_t wanted) {
    const size_t remaining = total_ - next_;
    const size_t ahead = next_ - sink_.written();
    if (remaining == 0 || ahead >= window_) return std::nullopt;
    // Guided: never more than a share of what is left, so that the last
    // chunks are small and the ranks finish together.
    const size_t share = std::max<size_t>(1, remaining / (2 * static_cast<size_t>(ranks_.size())));
    const size_t count = std::min({std::max<size_t>(1, wanted), remaining, share, window_ - ahead});
    case_chunk chunk = chunk_of(plan_, next_, count);
    next_ += count;
    return chunk;
}

void coordinator::serve(int rank, size_t wanted) {
    if (next_ == total_) {
        outbox_.post(rank, note(kind::none_left));
        return;
    }
    std::optional<case_chunk> chunk = hand_out(wanted);
    if (!chunk) {
        deferred_.emplace_back(rank, wanted);
        return;
    }
    outbox_.post(rank, {kind::chunk, 0, chunk->first, chunk->count, std::move(chunk->values), {}});
}

void coordinator::take(int sender, message &m) {
    switch (m.what) {
        case kind::request:
            serve(sender, m.count);
            return;
        case kind::results:
            try {
                sink_.add(m);
            } catch (const std::exception &e) {
                fail(sender, cli::exit_host_failure, cli::failure_words(e));
            }
            return;
        case kind::failure:
            fail(sender, m.code, m.text);
            return;
        case kind::alive:
            return;
        default:
            fail(sender, cli::exit_host_failure, "sent a message out of turn");
    }
}

int coordinator::run() {
    heard_.assign(static_cast<size_t>(ranks_.size()), clock::now());
    looked_ = clock::now();
    while (failed_.rank < 0 && sink_.written() < total_) {
        watch_silence();
        try {
            // Rank 0's own threads: a whole chunk queued behind the running
            // cases, as on the other ranks.
            while (runner_.waiting_cases() < want_) {
                std::optional<case_chunk> chunk = hand_out(want_);
                if (!chunk) break;
                runner_.submit(std::move(*chunk));
            }
            while (!deferred_.empty() && (next_ == total_ || next_ - sink_.written() < window_)) {
                const auto [rank, wanted] = deferred_.front();
                deferred_.pop_front();
                serve(rank, wanted);
            }
            bool busy = false;
            int sender = 0;
            while (failed_.rank < 0) {
                std::optional<message> m = try_receive(any_rank, sender);
                if (!m) break;
                busy = true;
                heard(sender);
                take(sender, *m);
            }
            outbox_.progress();
            if (failed_.rank >= 0) break;
            if (std::optional<chunk_results> r = runner_.next_finished(milliseconds(busy ? 0 : 1)))
                sink_.add(std::move(*r));
        } catch (const std::exception &e) {
            fail(0, cli::failure_status(e), cli::failure_words(e));
        }
    }
    if (failed_.rank >= 0) {
        const rank_identity &id = identities_[static_cast<size_t>(failed_.rank)];
        say_error(rank_place(id.rank, id.host) + ": " + failed_.text);
        stop_every_rank(failed_.status);
        return failed_.status;
    }
    stop_every_rank(cli::exit_done);
    return cli::exit_done;
}

void coordinator::stop_every_rank(int status) {
    for (int r = 1; r < ranks_.size(); ++r) outbox_.post(r, note(kind::stop, status));
    // Whatever the ranks sent before they saw `stop` is read and dropped,
    // so that nothing is left in flight when MPI finalizes.
    nonfinite_ = runner_.nonfinite();
    for (int byes = 0; byes < ranks_.size() - 1;) {
        int sender = 0;
        if (std::optional<message> m = try_receive(any_rank, sender)) {
            heard(sender, m->what == kind::bye);
            if (m->what != kind::bye) continue;
            ++byes;
            if (m->count == 0) continue;
            if (nonfinite_.count == 0 || m->first < nonfinite_.first_case) {
                nonfinite_.first_case = m->first;
                nonfinite_.where = m->text;
            }
            nonfinite_.count += m->count;
        } else {
            outbox_.progress();
            watch_silence();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    outbox_.flush();
}

// Every rank but 0: asks for chunks, runs them, sends the results.
int serve_rank0(const scenario &base, const std::vector<input_ref> &parameters, const case_measure &measure,
                packing how, const sim_library &library, unsigned threads, size_t want) {
    chunk_runner runner(library, base, parameters, measure, threads);
    outbox results;
    bool asked = false, none_left = false, failed = false;
    using clock = std::chrono::steady_clock;
    clock::time_point said = clock::now();  // when this rank last sent rank 0 anything
    auto report = [&](const std::exception &e) {
        send(0, {kind::failure, cli::failure_status(e), 0, 0, {}, cli::failure_words(e)});
        said = clock::now();
        failed = true;
    };
    for (;;) {
        if (clock::now() - said >= quiet_after) {
            results.post(0, note(kind::alive));
            said = clock::now();
        }
        // Ask as soon as less than a whole chunk is queued (at once when a
        // chunk arrives, the next is asked for): the answer is there long
        // before the threads run dry, however late this thread looks.
        if (!failed && !none_left && !asked && runner.waiting_cases() < want) {
            send(0, note(kind::request, 0, want));
            said = clock::now();
            asked = true;
        }
        bool busy = false;
        int sender = 0;
        while (std::optional<message> m = try_receive(0, sender)) {
            busy = true;
            if (m->what == kind::stop) {
                // With the cases whose levels turned NaN or infinite.
                const nonfinite_cases nonfinite = runner.nonfinite();
                message bye = note(kind::bye, 0, nonfinite.count);
                bye.first = nonfinite.first_case;
                bye.text = nonfinite.where;
                // After every result (MPI keeps a sender's order): rank 0
                // reads all until the bye.
                results.post(0, bye);
                results.flush();
                return m->code;
            }
            if (m->what == kind::none_left) {
                none_left = true;
                asked = false;
            } else if (m->what == kind::chunk) {
                asked = false;
                if (!failed) try {
                        runner.submit({m->first, m->count, std::move(m->numbers)});
                    } catch (const std::exception &e) {
                        report(e);
                    }
            }
        }
        if (failed) {
            std::this_thread::sleep_for(milliseconds(1));
            continue;
        }
        try {
            // A plain sweep's rows are made here, on every rank at once: rank
            // 0 only puts them in order and writes them. A chunk's end wakes
            // the wait at once; only an answer from rank 0, and results under
            // way, have to be looked after, so the wait is short only while
            // one of those is due.
            results.progress();
            const milliseconds patience(busy ? 0 : asked || results.in_flight() ? 1 : 20);
            if (std::optional<chunk_results> r = runner.next_finished(patience)) {
                results.post(0, pack(*r, how, parameters.size()));
                said = clock::now();
            }
        } catch (const std::exception &e) {
            report(e);
        }
    }
}

// What every command across ranks does first: rank 0 checks the input
// (`prepare`, with simrun's messages and warnings) before any rank loads
// anything; the plan's parameters reach every rank; every rank loads the
// library and makes what it keeps of a case (rank 0 from its checked job,
// the others from the same options: `base_of` and `keep_of`), which must
// agree.
struct started {
    int status = 0;
    std::vector<input_ref> parameters;
    checked_library checked;
    scenario base;  // on every rank but 0 (rank 0 has its job's)
    kept keep;
};

template <class Job>
started start(const session &ranks, const std::string &library_option, Job &job, const std::function<Job()> &prepare,
              const std::function<kept(const Job &)> &job_keeps, const std::function<scenario()> &base_of,
              const std::function<kept(const scenario &)> &keep_of) {
    started s;
    if (ranks.root()) {
        try {
            job = prepare();
            for (const std::string &w : job.warnings) say_warning(w);
        } catch (const std::exception &e) {
            say_error(cli::failure_words(e));
            s.status = cli::failure_status(e);
        }
    }
    if ((s.status = share_status(s.status)) != 0) return s;
    std::vector<int32_t> parameter_list;
    if (ranks.root()) parameter_list = parameter_ints(job.plan.parameters);
    share_ints(parameter_list);
    s.parameters = parameters_of(parameter_list);
    s.checked = load_on_every_rank(ranks, library_option, [&] {
        if (ranks.root()) {
            s.keep = job_keeps(job);
            return inputs_digest(job.base, s.keep);
        }
        s.base = base_of();
        s.keep = keep_of(s.base);
        return inputs_digest(s.base, s.keep);
    });
    s.status = s.checked.status;
    return s;
}

// The threads of a rank and the cases it asks for at a time.
struct rank_work {
    unsigned threads;
    size_t want;
};

rank_work work_of(unsigned threads_option, size_t chunk_option, packing how, size_t width, size_t parameters) {
    const unsigned threads = threads_option != 0 ? threads_option : bound_cores();
    const size_t want = chunk_option != 0 ? chunk_option : 8 * size_t{threads};
    return {threads, chunk_cases(want, how, width, parameters)};
}

}  // namespace

int run_sweep(const session &ranks, const sweep_command &command) {
    const cli::sweep_options &o = command.options;
    cli::sweep_job job;
    const started s = start<cli::sweep_job>(
        ranks, o.model.library, job, [&] { return cli::prepare_sweep(o); },
        [&](const cli::sweep_job &j) {
            return kept{j.columns, j.measures, !o.trajectories.empty(), j.band_columns};
        },
        [&] { return cli::sweep_base(o); },
        [&](const scenario &base) {
            return kept{cli::sweep_columns(o, base), cli::sweep_measures(o, base), !o.trajectories.empty(),
                        cli::sweep_band_columns(o, base)};
        });
    if (s.status != 0) return s.status;
    const kept &keep = s.keep;
    // A plain sweep's rows are made where the cases ran; an analysis takes
    // the values to rank 0's writers.
    const packing how = o.measures.empty() && !keep.trajectories && keep.band_columns.empty() ? packing::rows
                                                                                               : packing::values;
    const scenario &own_base = ranks.root() ? job.base : s.base;
    const analysis_measure measure(own_base, keep.columns, keep.measures, keep.trajectories, keep.band_columns);
    const case_measure &runs = how == packing::rows ? measure.table_measure() : measure;
    const rank_work work = work_of(o.threads, command.chunk, how, runs.width(), s.parameters.size());
    // Rank 0's files open before any case runs (the draws are written at
    // once); one that cannot be opened stops every rank.
    int status = 0;
    std::unique_ptr<cli::sweep_files> files;
    if (ranks.root()) {
        try {
            files = std::make_unique<cli::sweep_files>(o, job);
        } catch (const std::exception &e) {
            say_error(cli::failure_words(e));
            status = cli::failure_status(e);
        }
    }
    if ((status = share_status(status)) != 0) return status;
    if (!ranks.root())
        return serve_rank0(s.base, s.parameters, runs, how, *s.checked.library, work.threads, work.want);
    try {
        if (how == packing::rows) {
            sweep_table table(*files->outputs().table, job.plan, job.columns);
            table_sink sink(table);
            coordinator c(ranks, job.base, job.plan, runs, how, sink, *s.checked.library, s.checked.identities,
                          work.threads, work.want);
            if ((status = c.run()) != 0) return status;
            files->commit(c.nonfinite(), mpi_voice);
        } else {
            analysis_writer writer(job.base, job.plan, job.columns, files->outputs());
            values_sink sink(job.plan.cases.size(), runs.width(), [&](const chunk_results &r) { writer.add(r); });
            coordinator c(ranks, job.base, job.plan, runs, how, sink, *s.checked.library, s.checked.identities,
                          work.threads, work.want);
            if ((status = c.run()) != 0) return status;
            files->finish(writer.finish(work.threads));
            files->commit(c.nonfinite(), mpi_voice);
        }
    } catch (const std::exception &e) {
        say_error(cli::failure_words(e));
        return cli::failure_status(e);
    }
    return cli::exit_done;
}

int run_sensitivity(const session &ranks, const sensitivity_command &command) {
    const cli::sensitivity_options &o = command.options;
    cli::sensitivity_job job;
    const started s = start<cli::sensitivity_job>(
        ranks, o.model.library, job, [&] { return cli::prepare_sensitivity(o); },
        [](const cli::sensitivity_job &j) { return kept{{}, j.measures, false, {}}; },
        [&] { return cli::sensitivity_base(o); },
        [&](const scenario &base) { return kept{{}, cli::sensitivity_measures(o, base), false, {}}; });
    if (s.status != 0) return s.status;
    const case_measures measure(s.keep.measures);
    const size_t width = measure.width();
    const rank_work work = work_of(o.threads, command.chunk, packing::values, width, s.parameters.size());
    if (!ranks.root())
        return serve_rank0(s.base, s.parameters, measure, packing::values, *s.checked.library, work.threads, work.want);
    try {
        std::vector<double> values(job.plan.cases.size() * width);
        values_sink sink(job.plan.cases.size(), width, [&](const chunk_results &r) {
            std::copy(r.values.begin(), r.values.end(), values.begin() + static_cast<std::ptrdiff_t>(r.first * width));
        });
        coordinator c(ranks, job.base, job.plan, measure, packing::values, sink, *s.checked.library,
                      s.checked.identities, work.threads, work.want);
        if (const int status = c.run(); status != 0) return status;
        if (c.nonfinite().count > 0) say_warning(nonfinite_warning(c.nonfinite(), job.plan.cases.size()));
        cli::write_sensitivity(o, job, values, mpi_voice);
    } catch (const std::exception &e) {
        say_error(cli::failure_words(e));
        return cli::failure_status(e);
    }
    return cli::exit_done;
}

}  // namespace simhost::mpi
