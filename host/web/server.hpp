// The explorer's HTTP server: one page (its files embedded in the program)
// and a small JSON API over simhost.
//
//   GET  /              the page, and its scripts and styles
//   GET  /api/info      the library, the base scenario, the input and output blocks, the limits
//   POST /api/run       a scenario laid over the base: the columns' values over time (JSON or CSV)
//   POST /api/scenario  the same request's scenario as a scenario file (TOML)
//
// A bad request gets a 4xx status and {"error": message, "field": place}.
// Every connection is served asynchronously (Boost.Beast) with a deadline
// on each request and on each part of an answer, so that slow or idle
// clients hold no thread; the model runs on a pool of their own, at most
// max_runs at once, and the answers waiting to be sent hold at most
// max_memory bytes between them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "run/library.hpp"
#include "request.hpp"
#include "run/scenario.hpp"

namespace simhost::web {

struct server_options {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port
    request_limits limits;
    // Runs at once; 0 takes default_max_runs(max_memory). A run that finds
    // them all busy waits up to queue_wait for one, then gets 429.
    int max_runs = 0;
    std::chrono::milliseconds queue_wait{2000};
    // Bytes that the tables of runs in progress and of answers being sent
    // may hold between them (8 bytes a value); a run that would pass it
    // waits as for a run, then gets 429.
    size_t max_memory = size_t{512} << 20;
    size_t max_body = 1 << 20;  // bytes of a request body; more get 413
    // A request's header must arrive whole within header_deadline of the
    // connection's first byte (or of the answer before it); its body at
    // min_rate bytes a second, after that; each 64 KiB of an answer must be
    // taken within answer_deadline, and the whole at min_rate on average
    // after the first answer_deadline. A connection that falls behind is
    // closed. At max_connections, the one that has waited longest for a
    // request's header is closed to make room.
    std::chrono::milliseconds header_deadline{5000};
    size_t min_rate = 64 << 10;
    std::chrono::milliseconds answer_deadline{10000};
    int max_connections = 256;
    // Required of every request when not empty: ?token=..., the header
    // "Authorization: Token ...", or the cookie that the page gets with it.
    std::string token;
};

// True for the addresses that only this machine reaches.
bool is_loopback(const std::string &host);

// The runs at once that a server of this machine allows by default: one per
// core, and no more than the memory bound holds of the largest answers.
int default_max_runs(const server_options &options);

class explorer_server {
public:
    // `base` is the scenario that requests are laid over (the default with
    // the --scenario files); the library stays loaded while the server runs.
    explorer_server(const sim_library &library, scenario base, server_options options);
    ~explorer_server();
    explorer_server(const explorer_server &) = delete;
    explorer_server &operator=(const explorer_server &) = delete;

    // Binds the listening socket, for this server alone (a port that another
    // socket holds, in any way, is refused); returns the port. Throws
    // host_error when the address cannot be bound.
    int bind();
    // Serves until stop(); returns once every connection is closed and every
    // run has ended.
    void listen();
    // Ends listen() from any thread (not from a signal handler): stops
    // accepting, ends the runs in progress at their next grid point and
    // closes every connection.
    void stop();

    // http://HOST:PORT/ for the bound port, with ?token=... when one is needed.
    std::string address() const;
    const server_options &options() const;

    // What serves (the connections reach it).
    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace simhost::web
