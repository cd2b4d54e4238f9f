// A scenario written back as a scenario file: laid over the built-in
// default (as every scenario file is), the text gives back exactly the same
// scenario, every number in the shortest form that reads back as the same
// double. Calibration writes its fitted scenario with it.
#pragma once

#include <string>
#include <string_view>

#include "scenario.hpp"

namespace simhost {

// The scenario as TOML: the title, the whole of [run], and the inputs
// (constants and series), lookup tables and labels that differ from `base`
// (by default the built-in default scenario). `comment` (lines without their
// '#') opens the file.
std::string scenario_toml(const scenario &s, std::string_view comment = {});
std::string scenario_toml(const scenario &s, std::string_view comment, const scenario &base);

}  // namespace simhost
