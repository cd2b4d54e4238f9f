// The explorer's HTTP server: one page (its files embedded in the program)
// and a small JSON API over simhost.
//
//   GET  /              the page, and its scripts and styles
//   GET  /api/info      the library, the base scenario, the input and output blocks, the limits
//   POST /api/run       a scenario laid over the base: the columns' values over time (JSON or CSV)
//   POST /api/scenario  the same request's scenario as a scenario file (TOML)
//
// A bad request gets a 4xx status and {"error": message, "field": place};
// runs are bounded in steps, answer size and number at once, bodies in size.
#pragma once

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
    int max_runs = 4;                // runs at once; more get 429
    size_t max_body = 1 << 20;       // bytes of a request body; more get 413
    // Connections served at once. An idle keep-alive connection holds its
    // thread for up to two seconds, so there are many more than runs.
    int threads = 32;
};

class explorer_server {
public:
    // `base` is the scenario that requests are laid over (the default with
    // the --scenario files); the library stays loaded while the server runs.
    explorer_server(const sim_library &library, scenario base, server_options options);
    ~explorer_server();
    explorer_server(const explorer_server &) = delete;
    explorer_server &operator=(const explorer_server &) = delete;

    // Binds the listening socket; returns the port. Throws host_error when
    // the address cannot be bound.
    int bind();
    // Serves until stop(); returns false when the server could not listen.
    bool listen();
    // Ends listen() from any thread (not from a signal handler).
    void stop();

    // http://HOST:PORT/ for the bound port.
    std::string address() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace simhost::web
