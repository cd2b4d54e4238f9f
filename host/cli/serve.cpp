// simrun serve: the model explorer, a page with sliders and charts and its
// JSON API, served over HTTP until Ctrl-C or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "command.hpp"
#include "run/library.hpp"
#include "server.hpp"

namespace simhost::cli {

namespace {

struct serve_options {
    std::vector<std::string> scenario_files;
    std::string library;
    web::server_options server;
};

bool is_loopback(const std::string &host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

int do_serve(const serve_options &o) {
    scenario base = default_scenario();
    overlay_files(base, {o.scenario_files.begin(), o.scenario_files.end()});
    check_scenario(base);
    if (o.server.max_runs < 1) throw input_error("--max-runs must be 1 or more, not " + std::to_string(o.server.max_runs));
    if (o.server.limits.max_steps < 1)
        throw input_error("--max-steps must be 1 or more, not " + std::to_string(o.server.limits.max_steps));
    const sim_library library(library_of(o.library));

    // SIGINT, SIGTERM and SIGHUP go to the watcher below, not to a handler:
    // every thread that the server starts inherits the blocked set.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stop_signals, &before);

    web::explorer_server server(library, base, o.server);
    server.bind();
    if (!is_loopback(o.server.host))
        warn("serving on " + o.server.host + ": whoever reaches this machine on that address can run the model");
    std::printf("simrun serve: open %s (Ctrl-C stops the server)\n", server.address().c_str());
    std::fflush(stdout);

    std::atomic<bool> done{false};
    std::atomic<int> stopped_by{0};
    std::thread watcher([&] {
        const timespec wait{0, 200'000'000};
        while (!done.load()) {
            const int signal = sigtimedwait(&stop_signals, nullptr, &wait);
            if (signal > 0) {
                stopped_by = signal;
                server.stop();
                return;
            }
        }
    });
    const bool listened = server.listen();
    done = true;
    watcher.join();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (stopped_by.load() != 0) {
        tell("stopped the server (" + std::string(stopped_by.load() == SIGINT ? "SIGINT" : stopped_by.load() == SIGTERM ? "SIGTERM" : "SIGHUP") + ")");
        return exit_done;
    }
    if (!listened) throw host_error("the server stopped listening on " + server.address());
    return exit_done;
}

}  // namespace

command add_serve_command(CLI::App &root) {
    auto o = std::make_shared<serve_options>();
    CLI::App *serve = root.add_subcommand(
        "serve", "Serve the model explorer: a page with a slider per input and charts of the run, and its JSON API");
    serve->add_option("--scenario", o->scenario_files,
                      "Scenario file (TOML) laid over the built-in default; repeated, each over the one before. "
                      "The page starts from it and resets to it");
    // The defaults that the help names are the server's own.
    const web::server_options defaults;
    serve->add_option("--port", o->server.port,
                      "Port to listen on (default " + std::to_string(defaults.port) + "; 0 picks a free port)");
    serve->add_option("--host", o->server.host,
                      "Address to listen on (default " + defaults.host + ", this machine only)");
    serve->add_option("--max-steps", o->server.limits.max_steps,
                      "Most time steps of one run (default " + std::to_string(defaults.limits.max_steps) + ")");
    serve->add_option("--max-runs", o->server.max_runs,
                      "Most runs at once; more are answered 429 (default " + std::to_string(defaults.max_runs) + ")");
    add_library_option(*serve, o->library);
    return {serve, [o] { return do_serve(*o); }};
}

}  // namespace simhost::cli
