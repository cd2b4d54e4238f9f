// What the user gives as files: limits checked before anything is parsed,
// and the whole text of a file read with them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace simhost {

// Limits on what the user gives, checked before anything is parsed: the
// size of an input file (a scenario, a series, a state, a cases file) and
// the parts of a TOML dotted key.
inline constexpr uintmax_t most_input_bytes = uintmax_t{256} << 20;
inline constexpr int most_key_parts = 128;
// Throws input_error naming `kind` and the path unless `path` is a regular
// file within most_input_bytes.
void check_input_file(const std::filesystem::path &path, const std::string &kind);
// Throws input_error, naming `source`, line and column, for a TOML text
// beyond the limits above.
void check_toml_limits(std::string_view text, const std::string &source);

// The whole text of a file that the user gives (a scenario, a series, a
// state); throws input_error naming `kind` and the path when it cannot be read.
std::string read_input_file(const std::filesystem::path &path, const std::string &kind);

}  // namespace simhost
