// libFuzzer target host_fuzz: everything that simrun parses from outside,
// through the host library's own parsers: scenario files (TOML), cases and
// series files (CSV), --set and --vary texts and state files. The first byte
// chooses the parser, the rest is its text.
//
// A parser may refuse its text only with input_error (or host_error for a
// state of another library); any other exception, a crash, a sanitizer
// report, a leak or a hang is a finding. A scenario that a parser accepts
// must also pass or be refused by check_scenario in the same way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "system/errors.hpp"
#include "run/library.hpp"
#include "run/scenario.hpp"
#include "run/series.hpp"
#include "run/state.hpp"
#include "studies/sweep.hpp"

namespace {

enum parser : uint8_t { scenario_file, cases_file, series_step, series_linear, set_options, vary_options, state_file, parsers };

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin <= text.size() && lines.size() < 16) {
        size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

// At most this many cases from --vary texts: a plan of millions is valid
// input, but only slows the search down.
bool small_plan(const std::vector<std::string> &ranges) {
    double cases = 1;
    for (const std::string &r : ranges) {
        const size_t colon = r.rfind(':');
        double n = 1;
        if (colon != std::string::npos) n = std::strtod(r.c_str() + colon + 1, nullptr);
        else
            for (const char c : r) n += c == ',';
        if (!(n >= 0 && n <= 1000)) return false;
        cases *= n;
    }
    return cases <= 10000;
}

const simhost::sim_library *model = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const simhost::sim_library loaded(HOST_FUZZ_LIBRARY);
    model = &loaded;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    try {
        switch (static_cast<parser>(data[0] % parsers)) {
            case scenario_file: {
                simhost::scenario s = simhost::default_scenario();
                simhost::overlay_text(s, text, "fuzz.toml");
                simhost::check_scenario(s);
                break;
            }
            case cases_file: simhost::plan_from_csv_text(text, "cases.csv"); break;
            case series_step: simhost::read_series_text(text, "series.csv", simhost::interpolation::step); break;
            case series_linear: simhost::read_series_text(text, "series.csv", simhost::interpolation::linear); break;
            case set_options: {
                simhost::scenario s = simhost::default_scenario();
                for (const std::string &option : lines_of(text)) simhost::apply_set_option(s, option);
                simhost::check_scenario(s);
                break;
            }
            case vary_options: {
                const std::vector<std::string> ranges = lines_of(text);
                if (small_plan(ranges)) simhost::plan_from_ranges(ranges);
                break;
            }
            case state_file: simhost::parse_state(text, "fuzz.state", *model); break;
            case parsers: break;
        }
    } catch (const simhost::input_error &) {
    } catch (const simhost::host_error &) {
    }
    return 0;
}
