#include "chunks.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <thread>

#include "front/options.hpp"
#include "system/errors.hpp"

namespace simhost::mpi {

void table_sink::add(chunk_results r) {
    table_.add(std::move(r));
    table_.check();
}

void table_sink::add(message &m) {
    table_.add_rows(m.first, m.count, std::move(m.text));
    table_.check();
}

namespace {

using std::chrono::milliseconds;
using clock = std::chrono::steady_clock;

message pack(const chunk_results &r, packing how, size_t parameters) {
    message m = note(kind::results, 0, r.count);
    m.first = r.first;
    if (how == packing::rows) append_table_rows(m.text, r, parameters);
    else m.numbers = r.values;
    return m;
}

// What a case's results cost rank 0 while they wait, in bytes (a value as
// text is some 25 bytes).
size_t case_bytes(packing how, size_t width, size_t parameters) {
    return how == packing::rows ? 25 * (width + parameters) + 16 : sizeof(double) * (width + 1);
}

// A rank that has sent nothing for `quiet_after` says it is still there
// (kind::alive); rank 0 takes one it has heard nothing from for
// `silence_limit` (its own time away from its messages not counted) as lost,
// and the job ends (main: lost_rank).
// Open MPI finds such a rank only through TCP's keepalive, by default after
// minutes, while the job neither finishes nor fails.
constexpr std::chrono::seconds quiet_after{1};
constexpr std::chrono::seconds silence_limit{10};

struct failure_note {
    int rank = -1;  // -1: none
    int status = 0;
    std::string text;
};

// Rank 0: sends every other rank `stop` with `status`, then reads what they
// sent before they saw it (dropped, so that nothing is left in flight when
// MPI finalizes) until each has said bye; `seen` gets every message,
// `idle` runs while none has come.
void stop_and_drain(const session &ranks, inbox &in, outbox &out, int status,
                    const std::function<void(int, const message &)> &seen, const std::function<void()> &idle) {
    for (int r = 1; r < ranks.size(); ++r) out.post(r, note(kind::stop, status));
    for (int byes = 0; byes < ranks.size() - 1;) {
        int sender = 0;
        if (std::optional<message> m = in.next(sender)) {
            seen(sender, *m);
            if (m->what == kind::bye) ++byes;
        } else {
            out.progress();
            idle();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    out.flush();
}

// Rank 0: hands out chunks, runs its own, hands the results to the sink.
class coordinator {
public:
    coordinator(const session &ranks, const scenario &base, const sweep_plan &plan, const case_measure &measure,
                packing how, results_sink &sink, const sim_library &library,
                const std::vector<rank_identity> &identities, unsigned threads, size_t want)
        : ranks_(ranks), plan_(plan), identities_(identities), total_(plan.cases.size()), want_(want), sink_(sink) {
        // The window: what four rounds of requests from every rank take, and
        // at least what 64 MiB of held results come to.
        window_ = std::max<size_t>(4 * static_cast<size_t>(ranks.size()) * want,
                                   (size_t{64} << 20) / case_bytes(how, measure.width(), plan.parameters.size()));
        // Threads that cannot start (a rank short of memory) stop the job as
        // any failure on rank 0 does, before a case is handed out.
        try {
            runner_.emplace(library, base, plan.parameters, measure, threads);
        } catch (const std::exception &e) {
            fail(0, cli::failure_status(e), cli::failure_words(e));
        }
    }

    // Every case run and handed on, and every rank stopped; the status (a
    // failure told, naming its rank and host).
    int run();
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
    std::optional<chunk_runner> runner_;
    inbox inbox_;
    outbox outbox_;
    size_t window_ = 0;
    size_t next_ = 0;  // the first case not handed out
    std::deque<std::pair<int, size_t>> deferred_;
    failure_note failed_;
    nonfinite_cases nonfinite_;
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
            while (runner_->waiting_cases() < want_) {
                std::optional<case_chunk> chunk = hand_out(want_);
                if (!chunk) break;
                runner_->submit(std::move(*chunk));
            }
            while (!deferred_.empty() && (next_ == total_ || next_ - sink_.written() < window_)) {
                const auto [rank, wanted] = deferred_.front();
                deferred_.pop_front();
                serve(rank, wanted);
            }
            bool busy = false;
            int sender = 0;
            while (failed_.rank < 0) {
                std::optional<message> m = inbox_.next(sender);
                if (!m) break;
                busy = true;
                heard(sender);
                take(sender, *m);
            }
            outbox_.progress();
            if (failed_.rank >= 0) break;
            if (std::optional<chunk_results> r = runner_->next_finished(milliseconds(busy ? 0 : 1)))
                sink_.add(std::move(*r));
        } catch (const std::exception &e) {
            fail(0, cli::failure_status(e), cli::failure_words(e));
        }
    }
    auto tell = [&] {
        const rank_identity &id = identities_[static_cast<size_t>(failed_.rank)];
        say_error(rank_place(id.rank, id.host) + ": " + failed_.text);
        return failed_.status;
    };
    if (failed_.rank >= 0) {
        tell();
        stop_every_rank(failed_.status);
        return failed_.status;
    }
    stop_every_rank(cli::exit_done);
    // A failure told while the ranks stopped (a rank whose threads could
    // not start, once the others had run every case) fails the job too: no
    // rank's failure goes unsaid.
    return failed_.rank >= 0 ? tell() : cli::exit_done;
}

void coordinator::stop_every_rank(int status) {
    if (runner_) nonfinite_ = runner_->nonfinite();
    stop_and_drain(
        ranks_, inbox_, outbox_, status,
        [&](int sender, const message &m) {
            heard(sender, m.what == kind::bye);
            if (m.what == kind::failure) fail(sender, m.code, m.text);
            if (m.what != kind::bye || m.count == 0) return;
            if (nonfinite_.count == 0 || m.first < nonfinite_.first_case) {
                nonfinite_.first_case = m.first;
                nonfinite_.where = m.text;
            }
            nonfinite_.count += m.count;
        },
        [&] { watch_silence(); });
}

// A rank's pace, from which it sizes its requests: the round trip to rank 0
// (from a request to its answer; the longest of late) and the cases its
// threads run a second while they have work. A rank keeps queued what its
// threads run in twice the round trip, so that the answer to a request
// comes while half of that is still queued.
class pace {
public:
    explicit pace(chunk_size size) : size_(size) {}

    // The cases to ask for now.
    size_t want() const {
        if (!size_.adapt || round_trip_ <= 0 || busy_ <= 0 || ran_ == 0) return size_.want;
        const double rate = static_cast<double>(ran_) / busy_;
        const double cover = std::ceil(2 * round_trip_ * rate);
        return std::clamp(cover < static_cast<double>(size_.limit) ? static_cast<size_t>(cover) : size_.limit,
                          size_.want, size_.limit);
    }
    // Requests to keep on their way: one for a fixed size; while adapting,
    // a second may go before the first is answered when the first would
    // leave too little queued (as it finds its pace, a rank wants more than
    // it asked for before).
    size_t requests_at_once() const { return size_.adapt ? 2 : 1; }

    void asked(size_t count) { asked_.push_back({clock::now(), count}); }
    // The answer to the oldest request.
    void answered() {
        if (asked_.empty()) return;
        const double took = std::chrono::duration<double>(clock::now() - asked_.front().at).count();
        asked_.pop_front();
        // The longest of late: jitter makes some answers quicker.
        round_trip_ = std::max(took, round_trip_ * 0.9);
    }
    // Cases asked for and not answered, and the requests that ask.
    size_t asking() const {
        size_t n = 0;
        for (const request &r : asked_) n += r.count;
        return n;
    }
    size_t requests() const { return asked_.size(); }
    // `busy`: the runner held cases over the time since the last call.
    void tick(bool busy) {
        const clock::time_point now = clock::now();
        if (busy) busy_ += std::chrono::duration<double>(now - ticked_).count();
        ticked_ = now;
    }
    void ran(size_t cases) { ran_ += cases; }

private:
    struct request {
        clock::time_point at;
        size_t count;
    };
    chunk_size size_;
    std::deque<request> asked_;
    double round_trip_ = 0;  // seconds
    double busy_ = 0;        // seconds with cases to run
    size_t ran_ = 0;
    clock::time_point ticked_ = clock::now();
};

}  // namespace

chunk_size chunk_size_of(size_t chunk_option, unsigned threads, packing how, size_t width, size_t parameters) {
    // A chunk's results stay under 16 MiB (trajectories), one case at least.
    const size_t limit = std::max<size_t>(1, (size_t{16} << 20) / case_bytes(how, width, parameters));
    const size_t want = chunk_option != 0 ? chunk_option : 8 * size_t{threads};
    return {std::min(want, limit), limit, chunk_option == 0};
}

coordinated coordinate(const session &ranks, const scenario &base, const sweep_plan &plan,
                       const case_measure &measure, packing how, results_sink &sink, const sim_library &library,
                       const std::vector<rank_identity> &identities, unsigned threads, size_t want) {
    coordinator c(ranks, base, plan, measure, how, sink, library, identities, threads, want);
    const int status = c.run();
    return {status, c.nonfinite()};
}

void stop_ranks(const session &ranks, int status) {
    inbox in;
    outbox out;
    const clock::time_point since = clock::now();
    stop_and_drain(
        ranks, in, out, status, [](int, const message &) {},
        [&] {
            if (clock::now() - since > silence_limit)
                throw lost_rank{"a rank did not answer rank 0's stop within " +
                                    std::to_string(silence_limit.count()) + " s; the job ends",
                                status};
        });
}

int serve_rank0(const scenario &base, const std::vector<input_ref> &parameters, const case_measure &measure,
                packing how, const sim_library &library, unsigned threads, chunk_size size) {
    outbox results;
    bool none_left = false, failed = false;
    pace pace(size);
    clock::time_point said = clock::now();  // when this rank last sent rank 0 anything
    auto report = [&](const std::exception &e) {
        send(0, {kind::failure, cli::failure_status(e), 0, 0, {}, cli::failure_words(e)});
        said = clock::now();
        failed = true;
    };
    // Threads that cannot start (a rank short of memory) are this rank's
    // failure, told to rank 0, which stops the job.
    std::optional<chunk_runner> runner;
    try {
        runner.emplace(library, base, parameters, measure, threads);
    } catch (const std::exception &e) {
        report(e);
    }
    // Ask as soon as less than a whole chunk is queued (at once when a chunk
    // arrives, the next is asked for): the answer is there long before the
    // threads run dry, however late this thread looks.
    auto ask_when_due = [&] {
        if (failed || none_left || pace.requests() >= pace.requests_at_once() ||
            runner->waiting_cases() + pace.asking() >= pace.want())
            return;
        const size_t want = pace.want();
        send(0, note(kind::request, 0, want));
        pace.asked(want);
        said = clock::now();
    };
    for (;;) {
        if (clock::now() - said >= quiet_after) {
            results.post(0, note(kind::alive));
            said = clock::now();
        }
        ask_when_due();
        bool busy = false;
        int sender = 0;
        while (std::optional<message> m = try_receive(0, sender)) {
            busy = true;
            if (m->what == kind::stop) {
                // With the cases whose levels turned NaN or infinite.
                const nonfinite_cases nonfinite = runner ? runner->nonfinite() : nonfinite_cases{};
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
                pace.answered();
            } else if (m->what == kind::chunk) {
                pace.answered();
                if (!failed) try {
                        runner->submit({m->first, m->count, std::move(m->numbers)});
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
            const bool had_work = runner->unfinished_cases() > 0;
            const milliseconds patience(busy ? 0 : pace.requests() > 0 || results.in_flight() ? 1 : 20);
            std::optional<chunk_results> r = runner->next_finished(patience);
            pace.tick(had_work);
            if (r) {
                pace.ran(r->count);
                // The request before the results, which may take round trips
                // to arrive over a slow link: the answer is not held up
                // behind them.
                ask_when_due();
                results.post(0, pack(*r, how, parameters.size()));
                said = clock::now();
            }
        } catch (const std::exception &e) {
            report(e);
        }
    }
}

}  // namespace simhost::mpi
