#include "ranks.hpp"

#include <fcntl.h>
#include <mpi.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <thread>

#include "system/errors.hpp"
#include "system/file_system.hpp"

namespace simhost::mpi {

namespace {

constexpr int message_tag = 7;

// A message on the wire: this header, then the numbers, then the text.
struct header {
    int32_t what;
    int32_t code;
    uint64_t first;
    uint64_t count;
    uint64_t numbers;
    uint64_t text;
};

int byte_count(size_t bytes) {
    if (bytes > static_cast<size_t>(std::numeric_limits<int>::max()))
        throw host_error("a message of " + std::to_string(bytes) + " bytes is too large for MPI; choose a smaller --chunk");
    return static_cast<int>(bytes);
}

message unpack(const std::vector<char> &bytes) {
    header h;
    if (bytes.size() < sizeof h) throw host_error("a message between ranks came cut short");
    std::memcpy(&h, bytes.data(), sizeof h);
    if (bytes.size() != sizeof h + h.numbers * sizeof(double) + h.text)
        throw host_error("a message between ranks came with a wrong length");
    message m;
    m.what = static_cast<kind>(h.what);
    m.code = h.code;
    m.first = h.first;
    m.count = h.count;
    m.numbers.resize(h.numbers);
    if (h.numbers != 0) std::memcpy(m.numbers.data(), bytes.data() + sizeof h, h.numbers * sizeof(double));
    m.text.assign(bytes.data() + sizeof h + h.numbers * sizeof(double), h.text);
    return m;
}

message receive_probed(const MPI_Status &probed, int &sender) {
    int bytes = 0;
    MPI_Get_count(&probed, MPI_BYTE, &bytes);
    std::vector<char> buffer(static_cast<size_t>(bytes));
    MPI_Recv(buffer.data(), bytes, MPI_BYTE, probed.MPI_SOURCE, message_tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    sender = probed.MPI_SOURCE;
    return unpack(buffer);
}

// Waits for `request` without holding a core. MPI's own waits poll without
// pause: a rank that waits for rank 0 (while it draws the plan, or writes
// the files at the end) would take a core from the threads that work, on
// its node and on rank 0's. A pause that grows to a millisecond costs a
// collective step at most that much.
void wait_idle(MPI_Request &request) {
    auto pause = std::chrono::microseconds(20);
    for (int done = 0;;) {
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
        if (done) return;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(1000));
    }
}

void broadcast(void *data, int count, MPI_Datatype type) {
    MPI_Request request;
    MPI_Ibcast(data, count, type, 0, MPI_COMM_WORLD, &request);
    wait_idle(request);
}

}  // namespace

session::session(int &argc, char **&argv) {
    // An unbound rank (--bind-to none) has hwloc survey its machine at MPI's
    // start, its PCI devices included. On a virtual machine each read of a
    // device's configuration space traps to the hypervisor: that survey was
    // 0.14 of the 0.35 s that 8 unbound ranks took to start here, most of
    // their system time. A sweep needs the cores, not the devices (Open MPI
    // uses the devices' places only to prefer the nearest of several network
    // cards), so the survey leaves them out unless the launch sets
    // HWLOC_COMPONENTS itself (to anything, empty included, which restores
    // hwloc's own choice).
    setenv("HWLOC_COMPONENTS", "-pci,-linuxio", 0);
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
    char name[MPI_MAX_PROCESSOR_NAME] = {};
    int length = 0;
    MPI_Get_processor_name(name, &length);
    host_.assign(name, static_cast<size_t>(length));
}

session::~session() {
    // Every rank meets the others here before MPI_Finalize, whose own
    // meeting polls: the ranks that are done wait idle while rank 0 still
    // writes.
    MPI_Request request;
    MPI_Ibarrier(MPI_COMM_WORLD, &request);
    wait_idle(request);
    MPI_Finalize();
}

void abort_job(int status) {
    MPI_Abort(MPI_COMM_WORLD, status);
    std::_Exit(status);
}

struct early_links::pending {
    std::vector<MPI_Request> requests;
};

early_links::early_links(const session &ranks) : pending_(std::make_unique<pending>()) {
    // An empty message, under a tag of its own, from every rank to rank 0.
    constexpr int hello_tag = 8;
    if (ranks.root()) {
        pending_->requests.resize(static_cast<size_t>(ranks.size() - 1));
        for (int r = 1; r < ranks.size(); ++r)
            MPI_Irecv(nullptr, 0, MPI_BYTE, r, hello_tag, MPI_COMM_WORLD, &pending_->requests[static_cast<size_t>(r - 1)]);
    } else {
        pending_->requests.resize(1);
        MPI_Isend(nullptr, 0, MPI_BYTE, 0, hello_tag, MPI_COMM_WORLD, &pending_->requests[0]);
    }
}

early_links::~early_links() {
    for (MPI_Request &r : pending_->requests) wait_idle(r);
}

namespace {

// Rank 0's process, for the handler of the ranks beside it.
std::atomic<pid_t> rank0_process{0};

// Whether `pid` still runs (safe in a signal handler). A process that has
// ended and that its parent has not yet collected (a zombie: the launcher
// stops collecting the processes it is ending) still answers kill(), so its
// state is read from /proc/PID/stat, after the name's closing parenthesis.
bool still_running(pid_t pid) {
    if (kill(pid, 0) != 0) return false;
    char path[40] = "/proc/";
    char digits[16];
    int n = 0;
    for (unsigned long v = static_cast<unsigned long>(pid); v != 0 && n < 15; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    size_t at = 6;
    while (n > 0) path[at++] = digits[--n];
    for (const char c : {'/', 's', 't', 'a', 't', '\0'}) path[at++] = c;
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return true;
    char text[512];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return true;
    for (ssize_t i = got - 1; i >= 0; --i)
        if (text[i] == ')') return !(i + 2 < got && text[i + 2] == 'Z');
    return true;
}

void end_after_rank0(int signal) {
    constexpr long step_ns = 10'000'000;
    const long steps = std::chrono::duration_cast<std::chrono::nanoseconds>(rank0_grace).count() / step_ns;
    for (long waited = 0; waited < steps && still_running(rank0_process.load()); ++waited) {
        timespec pause{0, step_ns};
        nanosleep(&pause, nullptr);
    }
    std::raise(signal);
}

}  // namespace

void end_after_rank0_on_interrupt(const session &ranks) {
    std::vector<int32_t> pid{static_cast<int32_t>(getpid())};
    share_ints(pid);
    std::vector<int32_t> host(ranks.host().begin(), ranks.host().end());
    share_ints(host);
    if (ranks.root() || std::string(host.begin(), host.end()) != ranks.host()) return;
    rank0_process.store(static_cast<pid_t>(pid.at(0)));
    on_interrupt_signals(end_after_rank0);
}

int share_status(int status) {
    broadcast(&status, 1, MPI_INT);
    return status;
}

void share_ints(std::vector<int32_t> &values) {
    int count = static_cast<int>(values.size());
    broadcast(&count, 1, MPI_INT);
    values.resize(static_cast<size_t>(count));
    broadcast(values.data(), count, MPI_INT32_T);
}

std::vector<std::string> gather_texts(const std::string &text) {
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const int length = byte_count(text.size());
    std::vector<int> lengths(rank == 0 ? static_cast<size_t>(size) : 0);
    MPI_Request request;
    MPI_Igather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, 0, MPI_COMM_WORLD, &request);
    wait_idle(request);
    std::vector<int> offsets(lengths.size());
    size_t total = 0;
    for (size_t r = 0; r < lengths.size(); ++r) {
        offsets[r] = byte_count(total);
        total += static_cast<size_t>(lengths[r]);
    }
    std::vector<char> all(total);
    MPI_Igatherv(text.data(), length, MPI_CHAR, all.data(), lengths.data(), offsets.data(), MPI_CHAR, 0,
                 MPI_COMM_WORLD, &request);
    wait_idle(request);
    std::vector<std::string> texts;
    for (size_t r = 0; r < lengths.size(); ++r)
        texts.emplace_back(all.data() + offsets[r], static_cast<size_t>(lengths[r]));
    return texts;
}

namespace {

std::vector<char> pack(const message &m) {
    const header h{static_cast<int32_t>(m.what), m.code, m.first, m.count, m.numbers.size(), m.text.size()};
    std::vector<char> bytes(sizeof h + m.numbers.size() * sizeof(double) + m.text.size());
    std::memcpy(bytes.data(), &h, sizeof h);
    if (!m.numbers.empty()) std::memcpy(bytes.data() + sizeof h, m.numbers.data(), m.numbers.size() * sizeof(double));
    if (!m.text.empty())
        std::memcpy(bytes.data() + sizeof h + m.numbers.size() * sizeof(double), m.text.data(), m.text.size());
    return bytes;
}

}  // namespace

void send(int to, const message &m) {
    std::vector<char> bytes = pack(m);
    MPI_Send(bytes.data(), byte_count(bytes.size()), MPI_BYTE, to, message_tag, MPI_COMM_WORLD);
}

struct outbox::pending {
    std::list<std::pair<MPI_Request, std::vector<char>>> sends;
};

outbox::outbox() : pending_(std::make_unique<pending>()) {}

outbox::~outbox() { flush(); }

void outbox::post(int to, const message &m) {
    auto &[request, bytes] = pending_->sends.emplace_back(MPI_REQUEST_NULL, pack(m));
    MPI_Isend(bytes.data(), byte_count(bytes.size()), MPI_BYTE, to, message_tag, MPI_COMM_WORLD, &request);
}

void outbox::progress() {
    for (auto it = pending_->sends.begin(); it != pending_->sends.end();) {
        int done = 0;
        MPI_Test(&it->first, &done, MPI_STATUS_IGNORE);
        it = done ? pending_->sends.erase(it) : std::next(it);
    }
}

bool outbox::in_flight() const { return !pending_->sends.empty(); }

void outbox::flush() {
    for (auto &[request, bytes] : pending_->sends) wait_idle(request);
    pending_->sends.clear();
}

struct inbox::pending {
    struct arrival {
        MPI_Request request = MPI_REQUEST_NULL;
        std::vector<char> bytes;
    };
    std::map<int, std::deque<arrival>> from;
    int served = -1;  // the sender served last
};

inbox::inbox() : pending_(std::make_unique<pending>()) {}

inbox::~inbox() {
    for (auto &[rank, arrivals] : pending_->from)
        for (pending::arrival &a : arrivals) {
            int done = 0;
            MPI_Test(&a.request, &done, MPI_STATUS_IGNORE);
            if (!done) new std::vector<char>(std::move(a.bytes));  // left to MPI
        }
}

std::optional<message> inbox::next(int &sender) {
    // Every message that has begun to arrive gets a receive of its own
    // (MPI matches a sender's messages in the order it sent them).
    for (;;) {
        int found = 0;
        MPI_Message handle;
        MPI_Status status;
        MPI_Improbe(MPI_ANY_SOURCE, message_tag, MPI_COMM_WORLD, &found, &handle, &status);
        if (!found) break;
        int bytes = 0;
        MPI_Get_count(&status, MPI_BYTE, &bytes);
        pending::arrival &a = pending_->from[status.MPI_SOURCE].emplace_back();
        a.bytes.resize(static_cast<size_t>(bytes));
        MPI_Imrecv(a.bytes.data(), bytes, MPI_BYTE, &handle, &a.request);
    }
    // The senders after the one served last first, then the others.
    auto &from = pending_->from;
    auto start = from.upper_bound(pending_->served);
    for (size_t looked = 0; looked < from.size(); ++looked, ++start) {
        if (start == from.end()) start = from.begin();
        std::deque<pending::arrival> &arrivals = start->second;
        if (arrivals.empty()) continue;
        int done = 0;
        MPI_Test(&arrivals.front().request, &done, MPI_STATUS_IGNORE);
        if (!done) continue;
        const std::vector<char> bytes = std::move(arrivals.front().bytes);
        arrivals.pop_front();
        sender = pending_->served = start->first;
        return unpack(bytes);
    }
    return std::nullopt;
}

message receive(int from, int &sender) {
    MPI_Status probed;
    MPI_Probe(from == any_rank ? MPI_ANY_SOURCE : from, message_tag, MPI_COMM_WORLD, &probed);
    return receive_probed(probed, sender);
}

std::optional<message> try_receive(int from, int &sender) {
    MPI_Status probed;
    int arrived = 0;
    MPI_Iprobe(from == any_rank ? MPI_ANY_SOURCE : from, message_tag, MPI_COMM_WORLD, &arrived, &probed);
    if (!arrived) return std::nullopt;
    return receive_probed(probed, sender);
}

}  // namespace simhost::mpi
