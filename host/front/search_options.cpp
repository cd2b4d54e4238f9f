/*
 * Registers the options of a bounded search on a CLI app and makes the progress callback that the
 * search calls while it runs. The defaults in search_options supply both the help texts and the
 * starting values, so the two agree. Parsing writes into the same object, which must therefore
 * outlive the parse.
 */
#include "front/search_options.hpp"

#include <algorithm>
#include <cstdio>

#include "front/options.hpp"
#include "system/dynamic_library.hpp"
#include "system/number_text.hpp"

namespace simhost::cli {

namespace {

// A default as the help writes it: 1e-8, not 1e-08.
std::string help_number(double v) {
    std::string text = number_text(v);
    // In 1e-08 the match starts at index 1 and the zero at index 3 goes, which gives 1e-8; 1e-10
    // has no match and stays.
    if (const size_t e = text.find("e-0"); e != std::string::npos) text.erase(e + 2, 1);
    return text;
}

}  // namespace

void add_search_options(CLI::App &app, search_options &o, const search_words &words) {
    add_threads_option(app, o.threads, "the model", "all cores", "; the result does not depend on it");
    app.add_option("--starts", o.starts, words.starts + " (default " + std::to_string(o.defaults.starts) + ")")
        ->transform(whole_number(1, most_search_starts));
    app.add_option("--tolerance", o.tolerance, "Relative change of the objective that ends the polish (default " +
                                                   help_number(o.defaults.tolerance) + ")")
        ->transform(decimal_number());
    app.add_option("--max-runs", o.most_runs,
                   "Most runs of the model" + words.runs + " (default " + std::to_string(o.defaults.most_runs) + ")")
        ->transform(whole_number(o.defaults.fewest_runs, most_search_runs));
}

std::function<void(size_t, double)> search_progress(const std::string &command) {
    // An empty std::function throws when called, so the search must test it first.
    if (!stderr_is_terminal()) return {};
    // The command is captured by copy, because the callback outlives this call.
    return [command](size_t runs, double best) {
        // The carriage return rewrites the same line, and the trailing spaces cover up to three
        // characters left from a longer one.
        std::fprintf(stderr, "\r%s: %s, best objective %s   ", command.c_str(), counted(runs, "run").c_str(),
                     number_text(best).c_str());
        std::fflush(stderr);
    };
}

}  // namespace simhost::cli
