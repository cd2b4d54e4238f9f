// Doubles as text: the shortest form that reads back as the same double.
#pragma once

#include <charconv>
#include <string>

namespace simhost {

// Enough for "-2.2250738585072014e-308" and a separator.
inline constexpr size_t longest_number_text = 32;

inline std::string number_text(double v) {
    char buffer[longest_number_text];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, r.ptr);
}

}  // namespace simhost
