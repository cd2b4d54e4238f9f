/*
 * Opens the explorer's port, turns connections into sessions and shuts everything down again.
 * bind() comes before listen(), which blocks while its threads serve the io context and then waits
 * for the runs. The threads share the map of sessions under sessions_mutex; it holds weak
 * pointers, so it keeps no session alive. After stop(), the last session to leave the map ends the
 * context, or a timer does.
 */
#include "server.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "access.hpp"
#include "server_state.hpp"
#include "session.hpp"
#include "system/errors.hpp"
#include "studies/parallel.hpp"

namespace simhost::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

bool is_loopback(const std::string &host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

int default_max_runs(const server_options &o) {
    const auto cores = static_cast<int64_t>(all_cores());
    const auto largest = static_cast<int64_t>(o.limits.max_values) * 8;
    // 8 bytes per value make 32000000 bytes for an answer of 4000000 values, so 1000000000 bytes
    // hold 31 of them, and 8 cores would then bring the result to 8. The inner 1 prevents a
    // division by zero; the outer one allows a run even when memory is below one such table.
    const int64_t held = std::max<int64_t>(1, static_cast<int64_t>(o.max_memory) / std::max<int64_t>(1, largest));
    return static_cast<int>(std::min(cores, held));
}


void server_state::accept() {
    // Each socket gets a strand of its own, so that the handlers run through it do not overlap,
    // although several threads serve the context.
    acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        // Returning without another accept() ends the chain, so that the context can run out of
        // work.
        if (ec == net::error::operation_aborted || stopping) return;
        if (!ec) {
            // At the limit, the connection that has waited longest for a
            // request's header makes room (slow or idle connections cannot
            // keep a new client out); when every one is busy with a request,
            // the new one is closed as it comes.
            bool room = true;
            std::shared_ptr<session> oldest;
            {
                const std::lock_guard lock(sessions_mutex);
                if (sessions.size() >= static_cast<size_t>(options.max_connections)) {
                    int64_t since = 0;
                    // header_since gives 0 for a session that is not waiting for a header, and the
                    // smallest other value has waited longest. It reads through the raw pointer
                    // before the lock, so a session must leave the map before it is freed.
                    for (auto &[raw, weak] : sessions)
                        if (const int64_t t = header_since(*raw); t != 0 && (since == 0 || t < since))
                            if (auto s = weak.lock()) {
                                since = t;
                                oldest = std::move(s);
                            }
                    room = oldest != nullptr;
                }
            }
            // Closed after the mutex is released, because remove() takes the same mutex.
            if (oldest) close_session(*oldest);
            if (room) open_session(*this, std::move(socket));
        }
        accept();
    });
}

void server_state::add(const std::shared_ptr<session> &s) {
    const std::lock_guard lock(sessions_mutex);
    sessions.emplace(s.get(), s);
}

void server_state::remove(session *s) {
    const std::lock_guard lock(sessions_mutex);
    sessions.erase(s);
    if (stopping && sessions.empty()) io.stop();
}

void server_state::close_all() {
    // The sessions are collected under the lock and closed outside it, so that remove() can take
    // the mutex and change the map meanwhile.
    std::vector<std::shared_ptr<session>> open;
    {
        const std::lock_guard lock(sessions_mutex);
        for (auto &[raw, weak] : sessions)
            if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    for (const auto &s : open) close_session(*s);
}

explorer_server::explorer_server(const sim_library &library, scenario base, server_options options) {
    // 0 or less means that the server chooses. Both defaults are filled in before the options are
    // moved into the state.
    if (options.max_runs <= 0) options.max_runs = default_max_runs(options);
    if (options.token.empty() && !is_loopback(options.host)) options.token = random_token();
    impl_ = std::make_unique<server_state>(library, std::move(base), std::move(options));
}

explorer_server::~explorer_server() {
    stop();
    // Waits for the runs, so that none is still using the state when it is destroyed.
    impl_->runs.join();
}

int explorer_server::bind() {
    const server_options &o = impl_->options;
    if (o.port < 0 || o.port > 65535)
        throw input_error("--port " + std::to_string(o.port) + " is no port (0 to 65535; 0 picks a free one)");
    beast::error_code ec;
    tcp::resolver resolver(impl_->io);
    const auto found = resolver.resolve(o.host, std::to_string(o.port), tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) throw host_error("cannot listen on " + o.host + ": " + ec.message());
    const tcp::endpoint where = found.begin()->endpoint();
    tcp::acceptor &a = impl_->acceptor;
    // From here each step is skipped once `ec` is set, so the error reported is that of the first
    // step that failed.
    a.open(where.protocol(), ec);
    // The port is this server's alone: no SO_REUSEPORT, which would share
    // it with another; SO_REUSEADDR lets a restart take the port while the
    // last server's connections linger, never while a socket listens on it.
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(where, ec);
    if (ec == net::error::address_in_use) throw host_error("port " + std::to_string(o.port) + " is taken");
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    // Tested again because with SO_REUSEADDR two sockets may both bind a port while neither
    // listens; the second then fails only here.
    if (ec == net::error::address_in_use) throw host_error("port " + std::to_string(o.port) + " is taken");
    if (ec) throw host_error("cannot listen on " + o.host + " port " + std::to_string(o.port) + ": " + ec.message());
    // With port 0 the system picks one, and only the bound socket knows which.
    impl_->port = a.local_endpoint().port();
    return impl_->port;
}

void explorer_server::listen() {
    // The first accept comes before the threads start, as run() returns at once when the context
    // has no work.
    impl_->accept();
    std::vector<std::thread> threads;
    // Counts from 1 because the calling thread serves the context too.
    for (int i = 1; i < connection_threads; ++i) threads.emplace_back([this] { impl_->io.run(); });
    impl_->io.run();
    for (std::thread &t : threads) t.join();
    impl_->runs.join();
}

void explorer_server::stop() {
    // Only the first call goes on, so the destructor may call stop() again after an earlier one.
    if (impl_->stopping.exchange(true)) return;
    // Runs stop at their next grid point; those waiting are let go, every
    // connection is closed; the connections' threads end when nothing is
    // left, or after two seconds whatever is left.
    impl_->gate.clear();
    net::post(impl_->io, [this] {
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
        impl_->close_all();
        {
            const std::lock_guard lock(impl_->sessions_mutex);
            // With no session open, nobody would come to remove() to stop the context.
            if (impl_->sessions.empty()) impl_->io.stop();
        }
        auto last = std::make_shared<net::steady_timer>(impl_->io, std::chrono::seconds(2));
        // The handler holds the timer, since destroying it would cancel the wait.
        last->async_wait([this, last](beast::error_code) { impl_->io.stop(); });
    });
}

std::string explorer_server::address() const {
    const std::string &host = impl_->options.host;
    // An IPv6 host needs brackets in a URL, to set its colons apart from the port's: "::1" becomes
    // "[::1]".
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // A wildcard host is one to listen on, not one to connect to, so the machine's name is shown
    // instead.
    if (host == "0.0.0.0" || host == "::") {
        char name[256] = {};
        shown = gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "127.0.0.1";
    }
    std::string out = "http://" + shown + ":" + std::to_string(impl_->port) + "/";
    if (!impl_->options.token.empty()) out += "?token=" + impl_->options.token;
    return out;
}

const server_options &explorer_server::options() const { return impl_->options; }

}  // namespace simhost::web
