// A scenario written back as a scenario file: laid over the built-in
// default (as every scenario file is), the text gives back exactly the same
// scenario, every number in the shortest form that reads back as the same
// double. Calibration writes its fitted scenario with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "run/scenario.hpp"

namespace simhost {

// The scenario as TOML: the title, the whole of [run], and the inputs (a
// series as an inline table, { time = [...], value = [...] }), lookup
// tables and labels that differ from `base` (by default the built-in
// default scenario; an empty scenario{} gives the whole scenario, one that
// stands alone). `comment` (lines without their '#') opens the file.
std::string scenario_toml(const scenario &s, std::string_view comment = {});
std::string scenario_toml(const scenario &s, std::string_view comment, const scenario &base);

// A number as TOML reads it back bit for bit (nan and inf as TOML writes
// them; a NaN's payload is not kept).
std::string toml_number(double v);
// A TOML basic string, quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view text);
// Numbers as a TOML array, [1, 2.5, -0.0].
std::string toml_numbers(const std::vector<double> &values);

}  // namespace simhost
