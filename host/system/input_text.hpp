// The text of an input file as people's programs save it: a UTF-8
// byte-order mark at its start (spreadsheets write one before a CSV file,
// some editors before a TOML file, which TOML allows) is no part of the
// text, and the lines of a CSV file end in LF or CR LF.
#pragma once

#include <string>
#include <string_view>

#include "system/errors.hpp"

namespace simhost {

inline constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";

// `text` without the byte-order mark at its start, if it has one.
inline std::string_view without_byte_order_mark(std::string_view text) {
    if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
    return text;
}

// The lines of a CSV file `text` (named `source` in messages), its
// byte-order mark skipped. A CR that no LF follows ends a line only for
// programs that split at CR alone; read as one line, such a file would seem
// to hold a header and nothing after it, so it is refused as what it is.
inline std::string_view csv_text(std::string_view text, const std::string &source) {
    text = without_byte_order_mark(text);
    for (size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', cr + 1)) {
        if (cr + 1 == text.size() || text[cr + 1] == '\n') continue;
        size_t line = 1;
        for (size_t i = 0; i < cr; ++i) line += text[i] == '\n';
        throw input_error(source + ":" + std::to_string(line) +
                          ": lines end in CR only; save the file with LF or CR LF line ends");
    }
    return text;
}

}  // namespace simhost
