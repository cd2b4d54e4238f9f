// What simrun-mpi's ranks say to each other, over MPI: a few collective
// steps (a status that every rank learns, texts that rank 0 gathers) and
// framed messages between rank 0 and each other rank. Every MPI call is made
// from a rank's main thread (MPI_THREAD_FUNNELED); the threads that run the
// cases never call MPI.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simhost::mpi {

// MPI_Init_thread and MPI_Finalize around the program's life.
class session {
public:
    session(int &argc, char **&argv);
    ~session();
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    int rank() const { return rank_; }
    int size() const { return size_; }
    bool root() const { return rank_ == 0; }
    // The name of the machine the rank runs on.
    const std::string &host() const { return host_; }

private:
    int rank_ = 0;
    int size_ = 1;
    std::string host_;
};

// Ends every rank of the job at once (MPI_Abort): for a failure that left
// the ranks out of step, where no orderly stop is possible.
[[noreturn]] void abort_job(int status);

// The other ranks on rank 0's host, when the launcher ends the job (SIGTERM,
// SIGINT or SIGHUP to every rank), end only once rank 0 has, so that rank 0
// removes its temporary files and says which ranks ran where: Open MPI's
// launcher follows its SIGTERM with SIGKILL as soon as one of the processes
// it started has ended (the end wakes it from the second it waits), which
// cut rank 0 short while it was still to run its handler. They wait for it
// at most `rank0_grace`. Every rank calls this, once, at the start (rank 0
// tells the others its process and host); the ranks on other hosts, started
// by another daemon, end at once as before.
constexpr std::chrono::seconds rank0_grace{10};
void end_after_rank0_on_interrupt(const session &ranks);

// A rank that rank 0 no longer hears from (its host went down or was cut
// off): no orderly stop can reach it, so the job is ended at once, after
// what unwinds to the program's entry has removed rank 0's temporary
// files. `text` names the rank and its host.
struct lost_rank {
    std::string text;
    int status;
};
// How long rank 0 leaves the launcher to end a job with a lost rank before
// it ends the job itself.
constexpr std::chrono::seconds launcher_grace{30};

// Every other rank's link to rank 0, opened while the job starts up: a
// link between hosts is made at its first message (TCP's handshake, then
// MPI's own), which otherwise held back by round trips the first chunk of
// a rank that had not yet spoken to rank 0 directly (the collective steps
// go along a tree). The destructor waits for the links, without holding a
// core.
class early_links {
public:
    explicit early_links(const session &ranks);
    ~early_links();
    early_links(const early_links &) = delete;
    early_links &operator=(const early_links &) = delete;

private:
    struct pending;
    std::unique_ptr<pending> pending_;
};

// Rank 0's `status` on every rank.
int share_status(int status);

// Rank 0's `values` on every rank (the other ranks' arguments are replaced).
void share_ints(std::vector<int32_t> &values);

// Every rank's `text`, on rank 0 in rank order (empty elsewhere).
std::vector<std::string> gather_texts(const std::string &text);

// A message between rank 0 and another rank.
enum class kind : int32_t {
    // to rank 0
    request = 1,   // count: the cases wanted
    results = 2,   // first, count; numbers: the cases' values
    failure = 3,   // code: the exit status it calls for; text: what failed
    bye = 4,       // the rank has stopped and sends nothing more
    alive = 5,     // nothing else sent for a while: the rank is still there
    // from rank 0
    chunk = 11,    // first, count; numbers: the cases' parameter values
    none_left = 12,// no more cases to hand out
    stop = 13,     // code: the exit status of the job
};

struct message {
    kind what = kind::request;
    int32_t code = 0;
    uint64_t first = 0;
    uint64_t count = 0;
    std::vector<double> numbers;
    std::string text;
};

// A message with no numbers and no text.
inline message note(kind what, int32_t code = 0, uint64_t count = 0) {
    message m;
    m.what = what;
    m.code = code;
    m.count = count;
    return m;
}

constexpr int any_rank = -1;

void send(int to, const message &m);
// The next message from `from` (or any_rank), waiting for it; `sender` is
// set to the rank that sent it.
message receive(int from, int &sender);
// The next message if one has arrived, without waiting.
std::optional<message> try_receive(int from, int &sender);

// Messages taken in without waiting for their bytes, from any rank. A
// large message (a chunk's rows) takes round trips to arrive over a slow
// link: received in one call, it held rank 0 from every other rank's
// requests meanwhile, and the ranks' threads ran dry. Each sender's
// messages come out in the order it sent them; the senders take turns.
class inbox {
public:
    inbox();
    // The bytes of a message still arriving stay allocated: MPI may yet
    // write them.
    ~inbox();
    inbox(const inbox &) = delete;
    inbox &operator=(const inbox &) = delete;

    // The next message whose bytes are all in, if any; `sender` is set to
    // the rank that sent it.
    std::optional<message> next(int &sender);

private:
    struct pending;
    std::unique_ptr<pending> pending_;
};

// Messages sent without waiting for the receiver. Rank 0 never blocks in a
// send, so a rank that sends it results while it sends that rank a chunk
// cannot deadlock the pair; the other ranks send their results so, since a
// large message waits in MPI_Send, polling, until rank 0 takes it. Each
// message's bytes live until its send completes; flush() waits without
// holding a core.
class outbox {
public:
    outbox();
    ~outbox();  // waits for every send
    outbox(const outbox &) = delete;
    outbox &operator=(const outbox &) = delete;

    void post(int to, const message &m);
    // Lets go of the sends that have completed.
    void progress();
    // Sends not known to have completed.
    bool in_flight() const;
    // Waits for every send.
    void flush();

private:
    struct pending;
    std::unique_ptr<pending> pending_;
};

}  // namespace simhost::mpi
