// The cases of a sweep between rank 0 and the other ranks. Each rank asks
// rank 0 for chunks of cases (their parameter values travel with them),
// runs them on its own threads through a chunk_runner and sends the results
// back; rank 0 runs chunks of its own in between and hands the results on
// in case order as they complete, holding only what waits for an earlier
// case.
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
// not run, answers `bye` and returns that status.
#pragma once

#include <functional>

#include "front.hpp"
#include "studies/sweep.hpp"

namespace simhost::mpi {

// How a chunk's results travel: as the table's rows (made by the rank that
// ran them) or as the cases' values.
enum class packing { rows, values };

// Where rank 0 puts the results of the chunks, in whatever order they
// come.
class results_sink {
public:
    virtual ~results_sink() = default;
    // Rank 0's own chunk.
    virtual void add(chunk_results r) = 0;
    // Another rank's, as it packed them.
    virtual void add(message &m) = 0;
    // Cases handed on in case order so far.
    virtual size_t written() const = 0;
};

// The rows of the table, written by sweep_table.
class table_sink : public results_sink {
public:
    explicit table_sink(sweep_table &table) : table_(table) {}
    void add(chunk_results r) override;
    void add(message &m) override;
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
    void add(message &m) override { order_.add({m.first, m.count, std::move(m.numbers), {}, {}}); }
    size_t written() const override { return order_.taken(); }

private:
    case_order order_;
};

// How many cases a rank asks for at a time.
struct chunk_size {
    size_t want = 1;   // at first, and always when fixed
    size_t limit = 1;  // at most: a chunk's results stay under 16 MiB
    bool adapt = false;
};
// `chunk_option` (--chunk; 0: not given) fixes the size; by default a rank
// starts from 8 cases a thread and asks for more at a time while the round
// trip to rank 0 is longer than the work it holds.
chunk_size chunk_size_of(size_t chunk_option, unsigned threads, packing how, size_t width, size_t parameters);

struct coordinated {
    int status = 0;
    // The cases whose levels turned NaN or infinite, on every rank.
    nonfinite_cases nonfinite;
};

// Rank 0: hands out the plan's chunks, runs its own on `threads` threads
// (`want` at a time), hands every result to `sink` and stops every rank;
// the status (a failure told, naming its rank and host; a rank that cannot
// start its threads is one). Throws lost_rank for a rank that fell silent.
coordinated coordinate(const session &ranks, const scenario &base, const sweep_plan &plan,
                       const case_measure &measure, packing how, results_sink &sink, const sim_library &library,
                       const std::vector<rank_identity> &identities, unsigned threads, size_t want);

// Every rank but 0: asks for chunks, runs them, sends the results, until
// rank 0 stops it; the job's status.
int serve_rank0(const scenario &base, const std::vector<input_ref> &parameters, const case_measure &measure,
                packing how, const sim_library &library, unsigned threads, chunk_size size);

// Rank 0, failing before coordinate() (the other ranks wait for chunks):
// stops every rank with `status`.
void stop_ranks(const session &ranks, int status);

}  // namespace simhost::mpi
