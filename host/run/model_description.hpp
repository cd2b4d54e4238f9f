// The model described for readers and programs, from the facts table: as
// JSON (`simrun info --json`, the Python package) and as a stock-and-flow
// diagram (`simrun diagram`).
#pragma once

#include <ostream>
#include <string>

#include "run/scenario.hpp"

namespace simhost {

// The library that a description names; empty fields are left out.
struct library_identity {
    std::string path;
    std::string description;
    int version = 0;
};

// A block's heading for people, as the plots give it: its role and first
// slot, and its label from the scenario's [labels] ("level 49: stock").
std::string block_heading(const scenario &s, int block);
// What the model does with the block that holds `slot`, from the model's
// facts ("gets the flow 274 from level 33; the flows 121 and 387 leave it");
// empty for an untouched stretch or a slot outside the store.
std::string block_role_text(int slot);

// The model's facts as one JSON document (schema in docs/simrun.md):
// the library, the store sizes, every stretch of the variable store with its
// role, width, use and label, which pass writes each block and what
// its equation reads, the flows between levels, and the default scenario.
std::string model_description_json(const library_identity &library, const scenario &s);

// The stock-and-flow diagram as Graphviz DOT text: levels as boxes, the
// flows between them as thick arrows through their valves (the flow's
// auxiliary), auxiliaries as circles, inputs as small labels, the lookup
// marked, and thin arrows for what each equation reads. Labels come from
// the scenario's [labels] where given.
std::string diagram_dot(const scenario &s);

enum class diagram_format { svg, png, dot };
// The format that the file name asks for (.svg, .png, .dot); throws
// input_error for another.
diagram_format diagram_format_of(const std::string &path);
// Lays out `dot` with Graphviz and writes it in `format`; throws host_error
// when Graphviz fails.
void render_diagram(std::ostream &out, const std::string &dot, diagram_format format);

}  // namespace simhost
