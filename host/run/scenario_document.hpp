// Inside simhost: the scenario parser's pieces for other readers of TOML
// files that hold a scenario (a run's state file). Front ends use
// scenario.hpp instead.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "run/scenario.hpp"

namespace simhost::scenario_document {

// "file:line:column" of a place in a document.
std::string where(const toml::source_region &region);
[[noreturn]] void fail_at(const toml::source_region &region, const std::string &what);
// The node's value, or an input_error at its place naming `what`.
double number_of(const toml::node &node, const std::string &what);
std::string text_of(const toml::node &node, const std::string &what);
const toml::table &table_of(const toml::node &node, const std::string &what);
[[noreturn]] void unknown_key(const toml::key &key, const std::string &table, const char *known);

// Parses `text`; a syntax error is an input_error with its place.
toml::table parse(std::string_view text, const std::string &source);

// Overlays the scenario parts of `doc` on `s` as overlay_text does; the
// top-level keys in `others` belong to the caller and are skipped.
void overlay(scenario &s, const toml::table &doc, const std::string &source,
             std::initializer_list<std::string_view> others);

}  // namespace simhost::scenario_document
