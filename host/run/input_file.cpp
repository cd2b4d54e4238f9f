#include "run/input_file.hpp"

#include <fstream>
#include <sstream>
#include <vector>

#include "system/errors.hpp"

namespace simhost {

void check_toml_limits(std::string_view text, const std::string &source) {
    if (text.size() > most_input_bytes)
        throw input_error(source + ": " + std::to_string(text.size()) + " bytes is more than a scenario may hold (" +
                          std::to_string(most_input_bytes >> 20) + " MiB)");
    // The parser descends once per part of a dotted key ("a.b.c = 1",
    // "[a.b.c]"): a key of tens of thousands of parts would exhaust the
    // stack. Parts are counted outside strings and comments, along runs of
    // keys (bare or quoted) joined by dots. The same scan refuses what the
    // parser itself would misread (characters beyond ASCII where TOML has
    // none).
    size_t line = 1, column = 1, chain_line = 1, chain_column = 1;
    int dots = 0;
    bool after_part = false;  // the chain's last token was a key, not a dot
    // Whether a key or a value is being read: the line (or inline table)
    // before and after its '=', and arrays, innermost last.
    enum reading { in_key, in_key_value, in_array };
    std::vector<reading> context{in_key};
    auto in_value = [&] { return context.back() != in_key; };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        auto advance = [&](size_t to) {
            for (; i < to && i < text.size(); ++i) {
                if (text[i] == '\n') ++line, column = 1;
                else ++column;
            }
            --i;
        };
        const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-' || c == '+';
        // A quote opens a string only where one may begin; right after a
        // bare value ("1.", "true") the parser reads it, and what follows,
        // as part of that value.
        const char before = i > 0 ? text[i - 1] : '\n';
        const bool string_may_begin = before == ' ' || before == '\t' || before == '\n' || before == '\r' ||
                                      before == '=' || before == '[' || before == ',' || before == '{' ||
                                      (before == '.' && !in_value());
        if (c == '=') context.back() = in_key_value;
        else if (c == '\n' && context.size() == 1) context.back() = in_key;
        else if (c == '[' && in_value()) context.push_back(in_array);
        else if (c == '{' && in_value()) context.push_back(in_key);
        else if ((c == ']' || c == '}') && context.size() > 1) context.pop_back();
        else if (c == ',' && context.size() > 1 && context.back() != in_array) context.back() = in_key;
        if (in_value() && string_may_begin && ((c >= '0' && c <= '9') || c == '+' || c == '-')) {
            // A number, date or time: the parser reads it up to the next
            // space, line end, ']', '}', ',' or '#', whatever lies between
            // (quotes and braces too), testing each character for white
            // space. No value holds a character beyond ASCII; one there is
            // refused before the parser misreads it.
            size_t end = i;
            while (end < text.size() && std::string_view(" \t\n\v\f\r]},#").find(text[end]) == std::string_view::npos) ++end;
            for (size_t at = i; at < end; ++at)
                if (static_cast<unsigned char>(text[at]) >= 0x80) {
                    advance(at);
                    throw input_error(source + ":" + std::to_string(line) + ":" + std::to_string(column) +
                                      ": a character beyond ASCII in a value (quote it)");
                }
            if (!after_part && dots == 0) chain_line = line, chain_column = column;
            advance(end);
            dots = 0, after_part = false;
        } else if ((c == '"' || c == '\'') && string_may_begin) {
            // A string, single or triple quoted, as one part of a key.
            const bool triple = text.substr(i, 3) == std::string(3, c);
            const std::string_view end = triple ? std::string_view(c == '"' ? "\"\"\"" : "'''") : std::string_view(&text[i], 1);
            size_t at = i + (triple ? 3 : 1);
            while (at < text.size() && text.substr(at, end.size()) != end) {
                if (c == '"' && text[at] == '\\') {
                    // The parser misreads a character beyond ASCII that
                    // follows a backslash (after a line-ending one's white
                    // space): refused here, where it is plainly an error.
                    size_t next = at + 1;
                    while (triple && next < text.size() && (text[next] == ' ' || text[next] == '\t' ||
                                                            text[next] == '\r' || text[next] == '\n'))
                        ++next;
                    if (next < text.size() && static_cast<unsigned char>(text[next]) >= 0x80) {
                        advance(next);
                        throw input_error(source + ":" + std::to_string(line) + ":" + std::to_string(column) +
                                          ": a backslash escapes a character beyond ASCII (write it as \\uXXXX)");
                    }
                    at += 2;
                } else {
                    ++at;
                }
            }
            if (!after_part && dots == 0) chain_line = line, chain_column = column;
            advance(std::min(text.size(), at + end.size()));
            after_part = true;
        } else if (c == '#') {
            size_t at = text.find('\n', i);
            advance(at == std::string_view::npos ? text.size() : at);
            dots = 0, after_part = false;
        } else if (bare) {
            if (!after_part && dots == 0) chain_line = line, chain_column = column;
            after_part = true;
            ++column;
        } else if (c == '.' && after_part) {
            if (++dots > most_key_parts - 1)
                throw input_error(source + ":" + std::to_string(chain_line) + ":" + std::to_string(chain_column) +
                                  ": a dotted key of more than " + std::to_string(most_key_parts) +
                                  " parts (no scenario needs more than a few)");
            after_part = false;
            ++column;
        } else if (c == ' ' || c == '\t') {
            ++column;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            // TOML takes characters beyond ASCII only in strings and
            // comments, and its parser misreads some of them elsewhere.
            throw input_error(source + ":" + std::to_string(line) + ":" + std::to_string(column) +
                              ": a character beyond ASCII outside a string or a comment (quote it)");
        } else {
            dots = 0, after_part = false;
            if (c == '\n') ++line, column = 1;
            else ++column;
        }
    }
}

std::string read_input_file(const std::filesystem::path &path, const std::string &kind) {
    check_input_file(path, kind);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw input_error("cannot read the " + kind + " " + path.string() + ": it cannot be opened");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw input_error("cannot read the " + kind + " " + path.string());
    return text.str();
}

void check_input_file(const std::filesystem::path &path, const std::string &kind) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        const std::string what = "cannot read the " + kind + " " + path.string();
        if (!std::filesystem::exists(path, ec)) throw missing_input_file(what + ": no such file", path.string());
        throw input_error(what + ": it is not a file");
    }
    if (const uintmax_t size = std::filesystem::file_size(path, ec); !ec && size > most_input_bytes)
        throw input_error("cannot read the " + kind + " " + path.string() + ": its " + std::to_string(size) +
                          " bytes are more than an input file may hold (" + std::to_string(most_input_bytes >> 20) +
                          " MiB)");
}

}  // namespace simhost
