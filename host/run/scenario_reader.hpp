// The scenario's grammar, read once for every document that holds a
// scenario (a scenario file, a state file, a request to the explorer, the
// inputs and [run] settings of a Python call) over its values as
// scenario_nodes: each rule and its message live here.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "run/scenario.hpp"
#include "run/scenario_node.hpp"

namespace simhost {

// What a document may hold. A file: every part, a [series] file read
// relative to `folder`. A request from afar: the title, [run] and [inputs]
// alone (it reads no file of the machine that serves it); a Python call's
// values too ([run] and [inputs]: its files come as scenario files).
struct scenario_grammar {
    bool whole = true;
    std::filesystem::path folder;
    // Top-level keys that belong to the caller and are skipped.
    std::initializer_list<std::string_view> others = {};
};

// Lays the scenario parts of `doc` over `s`. Every part is checked before
// `s` changes: a bad document leaves it as it was.
void read_scenario(scenario &s, const scenario_node &doc, const scenario_grammar &grammar);

// The node's value, or the document's error at its place naming `what`.
double number_of(const scenario_node &node, const std::string &what);
std::string text_of(const scenario_node &node, const std::string &what);
void expect_table(const scenario_node &node, const std::string &what);
[[noreturn]] void unknown_key(const scenario_node &table, std::string_view key, const std::string &where_in,
                              const char *known);

}  // namespace simhost
