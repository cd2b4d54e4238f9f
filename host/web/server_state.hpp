// The explorer's server inside: what the listening server and its
// connections share (the settings, the base scenario, the gate of runs and
// memory, the open connections, the connections' context and the runs'
// pool).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "answers.hpp"
#include "run_gate.hpp"
#include "run/library.hpp"
#include "run/scenario.hpp"
#include "server_options.hpp"

namespace simhost::web {

// Threads that serve the connections (the runs have threads of their own).
inline constexpr int connection_threads = 4;

class session;

struct server_state {
    const sim_library &library;
    const scenario base;
    server_options options;
    const std::vector<int> default_blocks = default_plot_blocks();
    std::string info_text;
    int port = 0;
    // Declared before the connections' context, whose handlers hold
    // sessions: they are gone before these.
    run_gate gate;
    std::atomic<bool> stopping{false};
    std::mutex sessions_mutex;
    std::unordered_map<session *, std::weak_ptr<session>> sessions;

    boost::asio::io_context io{connection_threads};
    boost::asio::ip::tcp::acceptor acceptor{io};
    boost::asio::thread_pool runs;

    server_state(const sim_library &l, scenario b, server_options o)
        : library(l),
          base(std::move(b)),
          options(std::move(o)),
          gate(options.max_runs, options.max_memory, static_cast<size_t>(options.max_runs) * 8),
          runs(static_cast<size_t>(options.max_runs)) {
        info_text = json_text(server_info(library, base, default_blocks, options));
    }

    void accept();
    void add(const std::shared_ptr<session> &s);
    void remove(session *s);
    void close_all();
    std::string cookie_name() const { return "simrun-token-" + std::to_string(port); }
};

}  // namespace simhost::web
