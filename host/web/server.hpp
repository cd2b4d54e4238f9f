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
#include "server_options.hpp"
#include "run/scenario.hpp"

namespace simhost::web {

// True for the addresses that only this machine reaches.
bool is_loopback(const std::string &host);

// The runs at once that a server of this machine allows by default: one per
// core, and no more than the memory bound holds of the largest answers.
int default_max_runs(const server_options &options);

struct server_state;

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

private:
    std::unique_ptr<server_state> impl_;  // what serves (the connections reach it)
};

}  // namespace simhost::web
