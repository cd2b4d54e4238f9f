// simrun-mpi sweep. Rank 0 checks the input as simrun sweep does and holds
// the plan; every rank loads the library and builds the base scenario from
// the same options. Then each rank asks rank 0 for chunks of cases (their
// parameter values travel with them), runs them on its own threads through
// a chunk_runner and sends the summaries back; rank 0 runs chunks of its own
// in between and writes the rows in case order as they complete (simhost's
// sweep_table), holding only the rows that wait for an earlier case.
//
// Work is handed out on request, so a rank that is slower, or whose cases
// cost more, simply asks less often; near the end the chunks shrink so that
// the ranks finish together. Rank 0 hands out no case more than a window
// ahead of the table, which bounds what it holds.
//
// Stopping: when every row is written (or something failed), rank 0 sends
// every rank `stop` with the job's status; each rank abandons what it has
// not run, answers `bye` and returns that status. Rank 0 commits the table
// only when every case has been written, so a failed job leaves no partial
// file and an earlier file as it was.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include "command.hpp"
#include "errors.hpp"
#include "front.hpp"
#include "output_file.hpp"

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

std::string inputs_digest(const scenario &base, const std::vector<column> &columns) {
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
    for (const column &c : columns) {
        d.add(static_cast<int64_t>(c.slot));
        d.add(c.name);
    }
    return "inputs " + d.text();
}

struct failure_note {
    int rank = -1;  // -1: none
    int status = 0;
    std::string text;
};

// Rank 0: hands out chunks, runs its own, writes the table.
class coordinator {
public:
    coordinator(const session &ranks, const cli::sweep_job &job, const sim_library &library,
                const std::vector<rank_identity> &identities, unsigned threads, size_t want, output_file &out,
                std::string output_name)
        : ranks_(ranks), job_(job), identities_(identities), output_name_(std::move(output_name)), total_(job.plan.cases.size()), want_(want),
          measure_(job.columns), table_(out.stream(), job.plan, job.columns),
          runner_(library, job.base, job.plan.parameters, measure_, threads), out_(out) {
        // The window: what four rounds of requests from every rank take, and
        // at least what 64 MiB of held rows come to (some 25 bytes of text
        // a value).
        const size_t row_bytes = 25 * (measure_.width() + job.plan.parameters.size()) + 16;
        window_ = std::max<size_t>(4 * static_cast<size_t>(ranks.size()) * want, (size_t{64} << 20) / row_bytes);
    }

    int run();

private:
    std::optional<case_chunk> hand_out(size_t wanted);
    void serve(int rank, size_t wanted);
    void take(int sender, message &m);
    void stop_every_rank(int status);
    void fail(int rank, int status, const std::string &text) {
        if (failed_.rank < 0) failed_ = {rank, status, text};
    }

    const session &ranks_;
    const cli::sweep_job &job_;
    const std::vector<rank_identity> &identities_;
    const std::string output_name_;
    const size_t total_;
    const size_t want_;
    const case_summaries measure_;
    sweep_table table_;
    chunk_runner runner_;
    output_file &out_;
    outbox outbox_;
    size_t window_ = 0;
    size_t next_ = 0;  // the first case not handed out
    std::deque<std::pair<int, size_t>> deferred_;
    failure_note failed_;
    nonfinite_cases nonfinite_;
};

std::optional<case_chunk> coordinator::hand_out(size_t wanted) {
    const size_t remaining = total_ - next_;
    const size_t ahead = next_ - table_.written();
    if (remaining == 0 || ahead >= window_) return std::nullopt;
    // Guided: never more than a share of what is left, so that the last
    // chunks are small and the ranks finish together.
    const size_t share = std::max<size_t>(1, remaining / (2 * static_cast<size_t>(ranks_.size())));
    const size_t count = std::min({std::max<size_t>(1, wanted), remaining, share, window_ - ahead});
    case_chunk chunk = chunk_of(job_.plan, next_, count);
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
                table_.add_rows(m.first, m.count, std::move(m.text));
            } catch (const std::exception &e) {
                fail(sender, cli::exit_host_failure, e.what());
            }
            return;
        case kind::failure:
            fail(sender, m.code, m.text);
            return;
        default:
            fail(sender, cli::exit_host_failure, "sent a message out of turn");
    }
}

int coordinator::run() {
    while (failed_.rank < 0 && table_.written() < total_) {
        try {
            // Rank 0's own threads: a chunk queued behind the running cases.
            while (runner_.waiting_cases() < std::max<size_t>(runner_.threads(), want_ / 2)) {
                std::optional<case_chunk> chunk = hand_out(want_);
                if (!chunk) break;
                runner_.submit(std::move(*chunk));
            }
            while (!deferred_.empty() && (next_ == total_ || next_ - table_.written() < window_)) {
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
                take(sender, *m);
            }
            outbox_.progress();
            if (failed_.rank >= 0) break;
            if (std::optional<chunk_results> r = runner_.next_finished(milliseconds(busy ? 0 : 1)))
                table_.add(std::move(*r));
            table_.check();
        } catch (const std::exception &e) {
            fail(0, status_of(e), e.what());
        }
    }
    if (failed_.rank < 0) {
        try {
            out_.commit();
        } catch (const std::exception &e) {
            fail(0, status_of(e), e.what());
        }
    }
    if (failed_.rank >= 0) {
        const rank_identity &id = identities_[static_cast<size_t>(failed_.rank)];
        say_error(rank_place(id.rank, id.host) + ": " + failed_.text);
        stop_every_rank(failed_.status);
        return failed_.status;
    }
    stop_every_rank(cli::exit_done);
    if (nonfinite_.count > 0) say_warning(cli::nonfinite_warning(nonfinite_, total_));
    if (!out_.is_standard_output()) say("wrote " + cli::counted(total_, "case") + " to " + output_name_);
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
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    outbox_.flush();
}

// Every rank but 0: asks for chunks, runs them, sends the summaries.
int serve_rank0(const scenario &base, const std::vector<input_ref> &parameters, const std::vector<column> &columns,
                const sim_library &library, unsigned threads, size_t want) {
    const case_summaries measure(columns);
    chunk_runner runner(library, base, parameters, measure, threads);
    bool asked = false, none_left = false, failed = false;
    auto report = [&](const std::exception &e) {
        send(0, {kind::failure, status_of(e), 0, 0, {}, e.what()});
        failed = true;
    };
    for (;;) {
        // Ask while half a chunk is still queued, so that the answer is
        // there before the threads run dry.
        if (!failed && !none_left && !asked && runner.waiting_cases() < std::max<size_t>(runner.threads(), want / 2)) {
            send(0, note(kind::request, 0, want));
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
                send(0, bye);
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
            // The rows are made here, on every rank at once: rank 0 only
            // puts them in order and writes them.
            // A chunk's end wakes the wait at once; only an answer from rank 0
            // has to be looked for, so the wait is short only while one is due.
            const milliseconds patience(busy ? 0 : asked ? 1 : 20);
            if (std::optional<chunk_results> r = runner.next_finished(patience)) {
                message m = note(kind::results, 0, r->count);
                m.first = r->first;
                append_table_rows(m.text, *r, parameters.size());
                send(0, m);
            }
        } catch (const std::exception &e) {
            report(e);
        }
    }
}

}  // namespace

int run_sweep(const session &ranks, const sweep_command &command) {
    const cli::sweep_options &o = command.options;
    // Bad input is refused by rank 0 alone, with simrun's messages, before
    // any rank loads anything.
    cli::sweep_job job;
    int status = 0;
    if (ranks.root()) {
        try {
            job = cli::prepare_sweep(o);
            for (const std::string &w : job.warnings) say_warning(w);
        } catch (const std::exception &e) {
            say_error(e.what());
            status = status_of(e);
        }
    }
    if ((status = share_status(status)) != 0) return status;

    std::vector<int32_t> parameter_list = parameter_ints(job.plan.parameters);
    share_ints(parameter_list);
    scenario base;
    std::vector<column> columns;
    const checked_library checked = load_on_every_rank(ranks, o.model.library, [&] {
        if (ranks.root()) return inputs_digest(job.base, job.columns);
        base = cli::sweep_base(o);
        columns = cli::sweep_columns(o, base);
        return inputs_digest(base, columns);
    });
    if (checked.status != 0) return checked.status;

    std::unique_ptr<output_file> out;
    if (ranks.root()) {
        try {
            out = std::make_unique<output_file>(o.output);
        } catch (const std::exception &e) {
            say_error(e.what());
            status = status_of(e);
        }
    }
    if ((status = share_status(status)) != 0) return status;

    const unsigned threads = o.threads != 0 ? o.threads : bound_cores();
    const size_t want = command.chunk != 0 ? command.chunk : 8 * size_t{threads};
    if (!ranks.root()) return serve_rank0(base, parameters_of(parameter_list), columns, *checked.library, threads, want);
    coordinator c(ranks, job, *checked.library, checked.identities, threads, want, *out, o.output);
    return c.run();
}

}  // namespace simhost::mpi
