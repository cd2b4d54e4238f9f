/*
 * Turns command-line text into a scenario, a library path and lists of input files and columns,
 * and failures into words and an exit status. The functions that add options bind them to the
 * caller's variables, which must therefore outlive the parse; the validators screen an argument's
 * text before CLI11 converts it. Once the parse has filled a model_options, scenario_of builds the
 * scenario, which the column functions and the longer inputs_of then take along with the same
 * options. No state is kept here between calls.
 */
#include "front/options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <new>
#include <thread>

#include "system/csv_fields.hpp"
#include "run/library.hpp"
#include "files/outputs.hpp"
#include "run/slot_map.hpp"

namespace simhost::cli {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Length of the run of digits that starts at `at`; 0 when there is none or `at` is the end of the
// text, so callers need no bounds check first.
size_t digits_at(const std::string &text, size_t at) {
    size_t end = at;
    while (end < text.size() && is_digit(text[end])) ++end;
    return end - at;
}
}  // namespace

// Walks the text once, part by part, and leaves it unchanged. "1e-6" has one whole digit, then an
// exponent of one digit, and ends at 4, its size.
CLI::Validator decimal_number() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            size_t at = 0;
            if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
            const size_t whole = digits_at(text, at);
            at += whole;
            size_t fraction = 0;
            // The comma keeps both steps under the `if`: `at` moves past the point before the
            // digits are counted, then past them.
            if (at < text.size() && text[at] == '.') fraction = digits_at(text, ++at), at += fraction;
            bool exponent_ok = true;
            if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
                ++at;
                if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
                const size_t digits = digits_at(text, at);
                exponent_ok = digits > 0;
                at += digits;
            }
            // One digit on either side of the point is enough, so ".5" and "5." pass while "." and
            // "1e" do not. Text left over, as in "0x10" or "1.5s", stops `at` short of the end.
            if (whole + fraction == 0 || !exponent_ok || at != text.size())
                return "'" + text + "' is not a decimal number (write it as 0.25, 10 or 1e-6)";
            return {};
        },
        "NUMBER");
}

CLI::Validator decimal_integer() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            size_t at = text.size() > 0 && (text[0] == '+' || text[0] == '-') ? 1 : 0;
            // The first test refuses an empty text and a lone sign, for which the digit count
            // would match at zero.
            if (at == text.size() || digits_at(text, at) != text.size() - at)
                return "'" + text + "' is not a whole number in decimal digits";
            // Leading zeros are dropped, so that no parser reads "010" as octal.
            const size_t sign = at;
            while (at + 1 < text.size() && text[at] == '0') ++at;
            // "-010" becomes "-10" and "+007" becomes "7"; the loop above stops at the last digit,
            // so "000" keeps one zero.
            text = (sign == 1 && text[0] == '-' ? "-" : "") + text.substr(at);
            return {};
        },
        "N");
}

CLI::Validator whole_number(uint64_t lowest, uint64_t highest) {
    // Only the wording leaves out these two limits; the check below still enforces `highest`.
    const std::string range = highest == UINT64_MAX || highest == INT64_MAX
                                  ? std::to_string(lowest) + " or more"
                                  : "from " + std::to_string(lowest) + " to " + std::to_string(highest);
    return CLI::Validator(
        [lowest, highest, range](std::string &text) -> std::string {
            // Made from the text as typed, before the zeros are dropped. A minus sign is not
            // skipped below, so "-1" gets this message too.
            const std::string refused = "must be a whole number " + range + ", not " + text;
            size_t at = text.size() > 0 && text[0] == '+' ? 1 : 0;
            if (digits_at(text, at) != text.size() - at || at == text.size()) return refused;
            // Leading zeros are dropped, so that no parser reads "010" as octal.
            while (at + 1 < text.size() && text[at] == '0') ++at;
            const std::string digits = text.substr(at);
            uint64_t value = 0;
            const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // from_chars reports a value beyond 64 bits as an error instead of wrapping it, so
            // such a number is refused like one out of range.
            if (r.ec != std::errc() || value < lowest || value > highest) return refused;
            text = digits;
            return {};
        },
        "N");
}

// The commit comes first: if it throws, nothing claims that the file was written.
void commit_and_tell(output_file &file, const std::string &told, const voice &say) {
    file.commit();
    if (!file.is_standard_output()) say.tell(told);
}

void commit_and_tell(std::optional<output_file> &file, const std::string &told, const voice &say) {
    if (file) commit_and_tell(*file, told, say);
}

// bad_alloc is singled out because its own what() gives the user nothing to act on.
std::string failure_words(const std::exception &e) {
    if (dynamic_cast<const std::bad_alloc *>(&e))
        return "out of memory: the run needs more memory than this machine gave it; choose fewer cases, columns or "
               "threads, or a shorter run";
    return e.what();
}

int failure_status(const std::exception &e) {
    return dynamic_cast<const input_error *>(&e) ? exit_bad_input : exit_host_failure;
}

// hardware_concurrency may return 0 when the count is unknown; the floor then gives 16. Eight
// hardware threads give 32.
unsigned most_threads() { return std::max(16u, 4 * std::thread::hardware_concurrency()); }

void add_threads_option(CLI::App &app, unsigned &threads, const std::string &what, const std::string &by_default,
                        const std::string &more) {
    app.add_option("--threads", threads, "Threads to run " + what + " on (default: " + by_default + ")" + more)
        ->transform(whole_number(1, most_threads()));
}

void add_library_option(CLI::App &app, std::string &library) {
    app.add_option("--library", library, "The model library to load (default: the SIM library beside simrun)");
}

void add_model_options(CLI::App &app, model_options &o) {
    app.add_option("--scenario", o.scenario_files,
                   "Scenario file (TOML) laid over the built-in default scenario; repeated, each file is laid over "
                   "the one before it (a base, then a policy)");
    app.add_option("--set", o.sets, "Sets an input: SLOT=VALUE for all elements, SLOT[E]=VALUE for element E "
                                    "(as 282=0.4, 282[3]=0.5, 508=0.25); replaces a series; may be repeated");
    app.add_option("--start", o.start, "Start time, overriding [run] start")->transform(decimal_number());
    app.add_option("--stop", o.stop, "Stop time, overriding [run] stop")->transform(decimal_number());
    app.add_option("--dt", o.dt, "Time step, overriding [run] dt")->transform(decimal_number());
    // Read from a default run_settings, so the help text follows when the default method changes.
    const integration_method usual = run_settings{}.method;
    const integration_method other =
        usual == integration_method::euler ? integration_method::rk4 : integration_method::euler;
    app.add_option("--method", o.method, std::string("Integration method: ") + method_name(usual) +
                                             " (the default) or " + method_name(other));
    app.add_option("--columns", o.columns, "Blocks to output, by first slot (as 81,33,49; default: the eleven levels)");
    add_library_option(app, o.library);
}

scenario scenario_of(const model_options &o) { return scenario_of(o, default_scenario()); }

// `s` is a copy, so the caller's base stays as it was. The order matters: --set acts on what the
// files left, and the run overrides come last. An empty method means that the option was not
// given, and is passed as no override.
scenario scenario_of(const model_options &o, scenario s) {
    overlay_files(s, {o.scenario_files.begin(), o.scenario_files.end()});
    for (const std::string &set : o.sets) apply_set_option(s, set);
    apply_run_overrides(s, {o.start, o.stop, o.dt, o.method.empty() ? std::nullopt : std::optional(o.method), {}}, "--");
    return s;
}

std::filesystem::path library_of(const std::string &library_option) {
    return library_option.empty() ? default_library_path() : std::filesystem::path(library_option);
}

std::vector<named_file> inputs_of(const model_options &o) {
    std::vector<named_file> files;
    for (const std::string &file : o.scenario_files) files.push_back({"--scenario", file});
    files.push_back({o.library.empty() ? "the default library" : "--library", library_of(o.library)});
    return files;
}

// Needs the finished scenario, since the series files are known only once the scenario files have
// been read.
std::vector<named_file> inputs_of(const model_options &o, const scenario &s) {
    std::vector<named_file> files = inputs_of(o);
    for (const std::filesystem::path &file : s.series_files) files.push_back({"the [series] file", file});
    return files;
}

// An empty --columns counts as not given, which selects the levels. The string_view points into
// o.columns, so no copy is made for the call.
std::vector<column_pick> csv_picks_of(const model_options &o, const scenario &s) {
    return columns_or_levels(s, o.columns.empty() ? std::nullopt : std::optional<std::string_view>(o.columns), "--columns");
}

std::vector<int> csv_blocks_of(const model_options &o, const scenario &s) { return picked_blocks(csv_picks_of(o, s)); }

}  // namespace simhost::cli
