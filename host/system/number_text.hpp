// Doubles as text and back: the shortest form that reads back as the same
// double, and the numbers that a user writes.
#pragma once

#include <charconv>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "system/errors.hpp"

namespace simhost {

// Enough for "-2.2250738585072014e-308" and a separator.
inline constexpr size_t longest_number_text = 32;

inline std::string number_text(double v) {
    char buffer[longest_number_text];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, r.ptr);
}

// A number in the form the command line and parameter files use: what
// from_chars reads, with an optional '+'. Throws input_error naming `what`.
inline double parse_number(std::string_view text, const std::string &what) {
    std::string_view t = text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    double v = 0.0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size())
        throw input_error(what + ": '" + std::string(text) + "' is not a number");
    return v;
}

// The same text appended to `text`, without a string of its own.
inline void append_number_text(std::string &text, double v) {
    char buffer[longest_number_text];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    text.append(buffer, r.ptr);
}

// "1 row", "9 rows": a count and its thing, in the plural unless one.
inline std::string counted(size_t n, const std::string &thing) {
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// Text made up in pieces and written in blocks: writes `text` to `out` and
// empties it once it holds 64 KiB or more, or at the `last` piece.
inline void spill(std::ostream &out, std::string &text, bool last = false) {
    if (!last && text.size() < (size_t{1} << 16)) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    text.clear();
}

}  // namespace simhost
