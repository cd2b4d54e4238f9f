#include "run/input_file.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "system/errors.hpp"

namespace simhost {

namespace {

bool beyond_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// A scenario's text read as the TOML parser will read it, far enough to
// refuse what the parser cannot take. The parser descends once per part of
// a dotted key ("a.b.c = 1", "[a.b.c]"): a key of tens of thousands of
// parts would exhaust the stack. Parts are counted outside strings and
// comments, along runs of keys (bare or quoted) joined by dots. The same
// scan refuses what the parser itself would misread (characters beyond
// ASCII where TOML has none).
class toml_limits_scan {
public:
    toml_limits_scan(std::string_view text, const std::string &source) : text_(text), source_(source) {}

    // Throws input_error, naming the source, line and column, at the first
    // fault.
    void run() {
        for (i_ = 0; i_ < text_.size(); ++i_) {
            const char c = text_[i_];
            const bool token_may_begin = may_begin_here();
            follow_context(c);
            if (in_value() && token_may_begin && ((c >= '0' && c <= '9') || c == '+' || c == '-')) {
                skip_bare_value();
            } else if ((c == '"' || c == '\'') && token_may_begin) {
                skip_string(c);
            } else if (c == '#') {
                skip_comment();
            } else if (is_bare(c)) {
                begin_part();
                after_part_ = true;
                ++column_;
            } else if (c == '.' && after_part_) {
                if (++dots_ > most_key_parts - 1)
                    throw error_at(chain_line_, chain_column_,
                                   "a dotted key of more than " + std::to_string(most_key_parts) +
                                       " parts (no scenario needs more than a few)");
                after_part_ = false;
                ++column_;
            } else if (c == ' ' || c == '\t') {
                ++column_;
            } else if (beyond_ascii(c)) {
                // TOML takes characters beyond ASCII only in strings and
                // comments, and its parser misreads some of them elsewhere.
                throw error_at(line_, column_, "a character beyond ASCII outside a string or a comment (quote it)");
            } else {
                end_chain();
                if (c == '\n') ++line_, column_ = 1;
                else ++column_;
            }
        }
    }

private:
    // Whether a key or a value is being read: the line (or inline table)
    // before and after its '=', and arrays, innermost last.
    enum reading { in_key, in_key_value, in_array };

    static bool is_bare(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '+';
    }
    bool in_value() const { return context_.back() != in_key; }

    void follow_context(char c) {
        if (c == '=') context_.back() = in_key_value;
        else if (c == '\n' && context_.size() == 1) context_.back() = in_key;
        else if (c == '[' && in_value()) context_.push_back(in_array);
        else if (c == '{' && in_value()) context_.push_back(in_key);
        else if ((c == ']' || c == '}') && context_.size() > 1) context_.pop_back();
        else if (c == ',' && context_.size() > 1 && context_.back() != in_array) context_.back() = in_key;
    }

    // A quote opens a string (and a digit a number) only where a token may
    // begin; right after a bare value ("1.", "true") the parser reads it,
    // and what follows, as part of that value.
    bool may_begin_here() const {
        const char before = i_ > 0 ? text_[i_ - 1] : '\n';
        return before == ' ' || before == '\t' || before == '\n' || before == '\r' || before == '=' ||
               before == '[' || before == ',' || before == '{' || (before == '.' && !in_value());
    }

    // Moves on to `to` (the text's end at most), counting lines and
    // columns; the scan's loop takes the character at `to` next.
    void advance(size_t to) {
        for (; i_ < to && i_ < text_.size(); ++i_) {
            if (text_[i_] == '\n') ++line_, column_ = 1;
            else ++column_;
        }
        --i_;
    }

    input_error error_at(size_t line, size_t column, const std::string &what) const {
        return input_error(source_ + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what);
    }

    // A key's part begins a chain unless it follows a dot.
    void begin_part() {
        if (!after_part_ && dots_ == 0) chain_line_ = line_, chain_column_ = column_;
    }
    void end_chain() { dots_ = 0, after_part_ = false; }

    // A number, date or time: the parser reads it up to the next space,
    // line end, ']', '}', ',' or '#', whatever lies between (quotes and
    // braces too), testing each character for white space. No value holds
    // a character beyond ASCII; one there is refused before the parser
    // misreads it.
    void skip_bare_value() {
        size_t end = i_;
        while (end < text_.size() && std::string_view(" \t\n\v\f\r]},#").find(text_[end]) == std::string_view::npos)
            ++end;
        for (size_t at = i_; at < end; ++at)
            if (beyond_ascii(text_[at])) {
                advance(at);
                throw error_at(line_, column_, "a character beyond ASCII in a value (quote it)");
            }
        advance(end);
        end_chain();
    }

    // A string, single or triple quoted, as one part of a key.
    void skip_string(char quote) {
        const bool triple = text_.substr(i_, 3) == std::string(3, quote);
        const std::string_view end =
            triple ? std::string_view(quote == '"' ? "\"\"\"" : "'''") : text_.substr(i_, 1);
        size_t at = i_ + (triple ? 3 : 1);
        while (at < text_.size() && text_.substr(at, end.size()) != end) {
            if (quote == '"' && text_[at] == '\\') {
                check_escape(at, triple);
                at += 2;
            } else {
                ++at;
            }
        }
        begin_part();
        advance(std::min(text_.size(), at + end.size()));
        after_part_ = true;
    }

    // The parser misreads a character beyond ASCII that follows a backslash
    // (after a line-ending one's white space): refused here, where it is
    // plainly an error.
    void check_escape(size_t backslash, bool triple) {
        size_t next = backslash + 1;
        while (triple && next < text_.size() &&
               (text_[next] == ' ' || text_[next] == '\t' || text_[next] == '\r' || text_[next] == '\n'))
            ++next;
        if (next < text_.size() && beyond_ascii(text_[next])) {
            advance(next);
            throw error_at(line_, column_, "a backslash escapes a character beyond ASCII (write it as \\uXXXX)");
        }
    }

    void skip_comment() {
        const size_t at = text_.find('\n', i_);
        advance(at == std::string_view::npos ? text_.size() : at);
        end_chain();
    }

    std::string_view text_;
    const std::string &source_;
    size_t i_ = 0, line_ = 1, column_ = 1;
    // Where the dotted key being read began, and its dots so far.
    size_t chain_line_ = 1, chain_column_ = 1;
    int dots_ = 0;
    bool after_part_ = false;  // the chain's last token was a key, not a dot
    std::vector<reading> context_{in_key};
};

}  // namespace

void check_toml_limits(std::string_view text, const std::string &source) {
    if (text.size() > most_input_bytes)
        throw input_error(source + ": " + std::to_string(text.size()) + " bytes is more than a scenario may hold (" +
                          std::to_string(most_input_bytes >> 20) + " MiB)");
    toml_limits_scan(text, source).run();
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
