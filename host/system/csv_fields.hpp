// The fields of one line of a hand-written CSV file (a sweep's cases, a
// scenario's series): split at commas, spaces and tabs around each field
// trimmed, each with its 1-based character column for messages.
#pragma once

#include <string_view>
#include <vector>

namespace simhost {

inline std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

struct csv_field {
    size_t column;          // where the field starts, counting from 1
    std::string_view text;  // trimmed
};

inline std::vector<csv_field> split_fields(std::string_view line) {
    std::vector<csv_field> fields;
    size_t begin = 0;
    while (begin <= line.size()) {
        size_t end = line.find(',', begin);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back({begin + 1, trimmed(line.substr(begin, end - begin))});
        begin = end + 1;
    }
    return fields;
}

}  // namespace simhost
