// The options of a bounded search, which simrun calibrate and simrun
// optimize share (--threads, --starts, --tolerance, --max-runs), each with
// its command's defaults, and what they give the search's settings.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <functional>
#include <string>

#include "studies/defaults.hpp"
#include "studies/parallel.hpp"

namespace simhost::cli {

struct search_options {
    explicit search_options(const search_defaults &d)
        : defaults(d), starts(d.starts), tolerance(d.tolerance), most_runs(d.most_runs) {}
    search_defaults defaults;
    unsigned threads = 0;  // 0: all cores
    unsigned starts;
    double tolerance;
    size_t most_runs;
};

// How a command names its searches in the help: what --starts starts
// ("Local searches from the best screened points") and what --max-runs
// counts (" for the fit"), each followed by the default.
struct search_words {
    std::string starts;
    std::string runs;
};

// How a bounded input is written, for the help of --fit and --decide.
inline constexpr const char *bounded_input_help =
    "SLOT=LOW:HIGH or SLOT=LOW:HIGH:START (a block, as 282, one element, as 282[3], or 508)";

void add_search_options(CLI::App &app, search_options &o, const search_words &words);

// The progress line on standard error ("calibrate: 120 runs, best
// objective 3.5"), when standard error is a terminal; else none. The
// caller ends the line when the search is done.
std::function<void(size_t, double)> search_progress(const std::string &command);

// The options' settings in a search's settings (calibration_settings,
// optimization_settings).
template <class Settings>
void set_search(Settings &settings, const search_options &o, const std::string &command) {
    settings.threads = threads_or_cores(o.threads);
    settings.starts = o.starts;
    settings.tolerance = o.tolerance;
    settings.most_runs = o.most_runs;
    settings.progress = search_progress(command);
}

}  // namespace simhost::cli
