// simrun serve: the model explorer, a page with sliders and charts and its
// JSON API, served over HTTP until Ctrl-C or SIGTERM.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
    size_t max_memory_mib = web::server_options{}.max_memory >> 20;
};

const char *signal_name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
}

int do_serve(serve_options o) {
    scenario base = default_scenario();
    overlay_files(base, {o.scenario_files.begin(), o.scenario_files.end()});
    check_scenario(base);
    if (o.server.max_runs < 0) throw input_error("--max-runs must be 1 or more, not " + std::to_string(o.server.max_runs));
    if (o.server.limits.max_steps < 1)
        throw input_error("--max-steps must be 1 or more, not " + std::to_string(o.server.limits.max_steps));
    o.server.max_memory = o.max_memory_mib << 20;
    const size_t largest = static_cast<size_t>(o.server.limits.max_values) * sizeof(double);
    if (o.server.max_memory < largest)
        throw input_error("--max-memory " + std::to_string(o.max_memory_mib) + " holds no answer of " +
                          std::to_string(o.server.limits.max_values) + " values; give " +
                          std::to_string((largest >> 20) + 1) + " or more");
    const sim_library library(library_of(o.library));
    // Answers' tables come from the system and go back to it when freed,
    // so that the server returns to its size once their readers are gone.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);

    // SIGINT, SIGTERM and SIGHUP go to the watcher below, not to a handler:
    // every thread that the server starts inherits the blocked set.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    web::explorer_server server(library, base, o.server);
    server.bind();
    if (!web::is_loopback(o.server.host))
        warn("serving on " + o.server.host + ": whoever reaches this machine there and has the token in the address "
             "below can run the model");
    std::printf("simrun serve: open %s (Ctrl-C stops the server)\n", server.address().c_str());
    std::fflush(stdout);

    std::atomic<bool> done{false};
    std::atomic<int> stopped_by{0};
    std::thread watcher([&] {
        const timespec wait{0, 50'000'000};
        while (!done.load()) {
            const int signal = sigtimedwait(&stop_signals, nullptr, &wait);
            if (signal <= 0) continue;
            if (stopped_by.exchange(signal) == 0) {
                // The first signal stops the server; the runs end at their
                // next grid point.
                server.stop();
                continue;
            }
            // A second one ends the program at once.
            std::fprintf(stderr, "simrun: stopped at once (a second %s)\n", signal_name(signal));
            std::_Exit(128 + signal);
        }
    });
    server.listen();
    done = true;
    watcher.join();
    // The signals stay blocked: a second one that came as the server
    // stopped does not end the program with a signal's status.
    if (stopped_by.load() != 0) tell("stopped the server (" + std::string(signal_name(stopped_by.load())) + ")");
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
                      "Address to listen on (default " + defaults.host +
                          ", this machine only; on any other address every request needs the token)");
    serve->add_option("--max-steps", o->server.limits.max_steps,
                      "Most time steps of one run (default " + std::to_string(defaults.limits.max_steps) + ")");
    serve->add_option("--max-runs", o->server.max_runs,
                      "Most runs at once (default: one per core, as many as --max-memory holds of the largest answers); "
                      "a request beyond them waits up to " + std::to_string(defaults.queue_wait.count()) +
                          " ms, then is answered 429");
    serve->add_option("--max-memory", o->max_memory_mib,
                      "MiB that the tables of the runs in progress and of the answers being sent hold between them "
                      "(default " + std::to_string(defaults.max_memory >> 20) + "); a run beyond it waits as for a run");
    serve->add_option("--token", o->server.token,
                      "The token that every request must carry (default: none on loopback, a random one on any other "
                      "address); the printed address holds it");
    add_library_option(*serve, o->library);
    return {serve, [o] { return do_serve(*o); }};
}

}  // namespace simhost::cli
