/*
 * Turns the model's facts and a scenario into two texts, a JSON description and a Graphviz DOT
 * diagram, and writes the diagram out in the format that the file's ending asks for. Both texts
 * are built from the same equation and flow tables, with labels taken from the scenario. The
 * diagram's nodes and edges are made separately and meet only through their names, so both sides
 * must build those names alike. Rendering takes the finished DOT text and needs the drawing module
 * only for SVG and PNG.
 */
#include "run/model_description.hpp"

#include <nlohmann/json.hpp>

using json = nlohmann::ordered_json;

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "system/errors.hpp"
#include "model_facts.hpp"
#include "run/draw_module.hpp"
#include "run/slot_map.hpp"

namespace simhost {

namespace {

using simfacts::equation;
using simfacts::pass;

const char *store_name(simfacts::store s) { return s == simfacts::store::vars ? "vars" : "rates"; }

// Tests one bit per function, so the names come in a fixed order, and an equation that calls none
// gives an empty array rather than no key.
json calls_of(unsigned extra) {
    json out = json::array();
    if (extra & simfacts::calls_exp) out.push_back("exp");
    if (extra & simfacts::calls_log) out.push_back("log");
    if (extra & simfacts::calls_lookup) out.push_back("lookup_fn");
    return out;
}

// A braced list of pairs that each start with a string becomes a JSON object, and ordered_json
// keeps the keys in the order written here.
json equation_json(const equation &q) {
    json reads = json::array();
    for (const int o : q.operands()) reads.push_back(o);
    return {{"block", q.block}, {"store", store_name(q.target)}, {"width", q.width}, {"reads", reads},
            {"calls", calls_of(q.extra)}};
}

// The label of a block for people: the scenario's, or its role and slot.
std::string block_title(const scenario &s, int block) {
    // Apart from slot 0, the block must lie in a slot stretch, since its role is read from there.
    // A labelled block gives its label, a line break, then the role and slot in brackets; an
    // unlabelled one gives the role and slot alone.
    const auto label = s.labels.find(block);
    const slot_stretch *stretch = stretch_of(block);
    const std::string base = block == 0 ? "time" : std::string(role_name(stretch->role)) + " " + std::to_string(block);
    return label != s.labels.end() ? label->second + "\n(" + base + ")" : base;
}

// DOT strings: quoted, with quotes and backslashes escaped and line breaks
// as DOT's centred breaks.
std::string dot_string(const std::string &text) {
    // A backslash in the text is doubled while a real line break becomes backslash and n, so the
    // two stay distinct in DOT. A quote or backslash gets its escape first and is then added by
    // the else branch below.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

// Nodes and edges both name a slot through this function (slot 9 is "s9"). A change made in one
// place only would have Graphviz create bare, unlabelled nodes for the unmatched names.
std::string node_id(int slot) { return slot == 0 ? "clock" : "s" + std::to_string(slot); }

}  // namespace

std::string block_heading(const scenario &s, int block) {
    const slot_stretch *stretch = stretch_of(block);
    std::string heading = std::string(role_name(stretch->role)) + " " + std::to_string(block);
    if (const auto label = s.labels.find(block); label != s.labels.end()) heading += ": " + label->second;
    return heading;
}

std::string block_role_text(int block) {
    const slot_stretch *stretch = stretch_of(block);
    return stretch != nullptr ? stretch->use : "";
}

std::string model_description_json(const library_identity &library, const scenario &s) {
    json doc;
    // The version alone does not bring in this key: with path and description both empty, the
    // document has no "library" at all.
    if (!library.path.empty() || !library.description.empty())
        doc["library"] = {{"path", library.path}, {"description", library.description}, {"version", library.version}};
    doc["stores"] = {{"variable_slots", SIM_VAR_SLOTS}, {"rate_slots", SIM_RATE_SLOTS}, {"elements", SIM_ELEMENTS},
                     {"clock", simfacts::clock_slot}, {"initial_time", simfacts::initial_time_slot},
                     {"pulse_divisor", simfacts::pulse_divisor_slot}};

    json blocks = json::array();
    // Optional facts of a stretch are left out of its object when absent, not written as null, so
    // a reader must test for the key.
    for (const slot_stretch &stretch : slot_stretches()) {
        json b = {{"first", stretch.first}, {"width", stretch.width}, {"role", role_key(stretch.role)}};
        if (stretch.use != nullptr && *stretch.use != '\0') b["use"] = stretch.use;
        if (stretch.kind != simfacts::input_kind::none) b["kind"] = input_kind_key(stretch.kind);
        if (stretch.infinity != simfacts::infinity_use::refused)
            b["infinity"] = {{"negative_too", stretch.infinity == simfacts::infinity_use::both},
                             {"meaning", stretch.infinite_meaning}};
        if (const auto label = s.labels.find(stretch.first); label != s.labels.end()) b["label"] = label->second;
        if (const auto unit = s.units.find(stretch.first); unit != s.units.end()) b["units"] = unit->second;
        // Keyed by the pass's entry point. An equation is listed here only if it starts at the
        // stretch's first slot and has the stretch's width; the clock is let off the width test. A
        // second match in the same pass would replace the first.
        json written = json::object();
        for (const pass p : simfacts::passes)
            for (const equation &q : simfacts::equations(p))
                if (q.block == stretch.first && (q.width == stretch.width || stretch.role == slot_role::clock))
                    written[simfacts::entry_point(p)] = equation_json(q);
        if (!written.empty()) b["equations"] = written;
        // Readers are found by asking about the stretch's first slot, which stands for the whole
        // block.
        json read_by = json::array();
        for (const pass p : simfacts::passes)
            for (const equation &q : simfacts::equations(p))
                if (q.reads(stretch.first))
                    read_by.push_back({{"pass", simfacts::entry_point(p)}, {"block", q.block}, {"store", store_name(q.target)}});
        if (!read_by.empty()) b["read_by"] = read_by;
        blocks.push_back(std::move(b));
    }
    doc["blocks"] = std::move(blocks);

    json passes = json::array();
    for (const pass p : simfacts::passes) {
        json eqs = json::array();
        for (const equation &q : simfacts::equations(p)) eqs.push_back(equation_json(q));
        passes.push_back({{"entry_point", simfacts::entry_point(p)}, {"equations", eqs}});
    }
    doc["passes"] = std::move(passes);

    // In a flow, 0 means an end outside the model, not slot 0, the clock; it is written as null so
    // that it cannot be taken for a slot number.
    json flows = json::array();
    for (const simfacts::flow &f : simfacts::flows)
        flows.push_back({{"through", f.through},
                         {"from", f.from == 0 ? json(nullptr) : json(f.from)},
                         {"to", f.to == 0 ? json(nullptr) : json(f.to)}});
    doc["flows"] = std::move(flows);

    // The scenario the description was made with (the default unless the
    // user gave one): its run and every input's values.
    json inputs = json::object();
    for (const slot_stretch &stretch : slot_stretches()) {
        if (stretch.role != slot_role::input) continue;
        json values = json::array();
        for (int e = 0; e < stretch.width; ++e) {
            const auto slot = static_cast<size_t>(stretch.first + e);
            // The order of these tests matters: a slot that is not given is null even if a series
            // exists for it, and a series takes precedence over the constant in s.inputs.
            if (!s.given.test(slot)) values.push_back(nullptr);  // filled by the host (the pulse divisor)
            else if (const auto series = s.series.find(static_cast<int>(slot)); series != s.series.end())
                values.push_back({{"time", series->second.time}, {"value", series->second.value},
                                  {"interpolation", interpolation_name(series->second.mode)}});
            else values.push_back(s.inputs[slot]);
        }
        // An input of one slot is written bare, as 2.5 rather than [2.5]; a wider one is an array
        // with one entry per element. The key is the first slot's number as text.
        inputs[std::to_string(stretch.first)] = stretch.width == 1 ? values[0] : values;
    }
    json lookups = json::array();
    for (const lookup_table &t : s.lookups) lookups.push_back({{"x", t.x}, {"y", t.y}});
    json element_names = json::array();
    for (int e = 0; e < SIM_ELEMENTS; ++e) element_names.push_back(element_name(s, e));
    doc["scenario"] = {{"title", s.title},
                       {"element_names", element_names},
                       {"run", {{"start", s.run.start}, {"stop", s.run.stop}, {"dt", s.run.dt},
                                {"method", method_name(s.run.method)}, {"every", s.run.every}}},
                       {"inputs", inputs},
                       {"lookups", lookups}};
    // dump throws if a string, such as a title or label, is not valid UTF-8.
    return doc.dump(2) + "\n";
}

namespace {

// The blocks through which a flow runs (its valve).
std::set<int> flow_valves() {
    // A set, so a block that carries several flows counts once. The nodes use it to choose a
    // valve's style, the edges to keep valves out of the steering arrows.
    std::set<int> valves;
    for (const simfacts::flow &f : simfacts::flows) valves.insert(f.through);
    return valves;
}

// The diagram's nodes: levels, auxiliaries, the inputs that an equation
// reads and the clock, and the sources and sinks outside the model.
std::string diagram_nodes(const scenario &s) {
    std::string out;
    const std::set<int> flow_blocks = flow_valves();
    const int lookup = simfacts::lookup_block();
    // A node's tooltip in SVG: its heading and what the model does with it.
    const auto tooltip = [&s](int block) {
        // The clock is named "time" here because block_heading would give its role and the number
        // 0.
        const std::string role = block_role_text(block);
        return (block == simfacts::clock_slot ? std::string("time") : block_heading(s, block)) +
               (role.empty() ? "" : "\n" + role);
    };

    // Levels: the stocks, on the main line.
    for (const int level : simfacts::level_blocks)
        out += "  " + node_id(level) + " [shape=box, style=\"filled,rounded\", fillcolor=\"#dbe8f6\", color=\"#2c5d8f\", "
               "penwidth=1.6, fontsize=13, label=" + dot_string(block_title(s, level)) + ", tooltip=" +
               dot_string(tooltip(level)) + "];\n";
    // Auxiliaries: a flow's valve small and dark, the others as circles.
    for (const equation &q : simfacts::aux_equations) {
        std::string style = flow_blocks.count(q.block) != 0
                                ? "shape=circle, style=filled, fillcolor=\"#f3d9a4\", color=\"#8a5a00\""
                                : "shape=circle, color=\"#666666\"";
        const auto named = s.labels.find(q.block);
        std::string label = named != s.labels.end() ? named->second + "\n" + std::to_string(q.block) : std::to_string(q.block);
        // Tested after the valve style, so the lookup block is drawn as a lookup even if a flow
        // also runs through it.
        if (q.block == lookup) {
            style = "shape=doublecircle, color=\"#7a3e9d\"";
            label += "\nlookup";
        }
        out += "  " + node_id(q.block) + " [" + style + ", width=0.5, margin=0.02, fontsize=10, label=" +
               dot_string(label) + ", tooltip=" + dot_string(tooltip(q.block)) + "];\n";
    }
    // Inputs and the clock: small labels.
    std::set<int> read;
    // Only these two passes count, because the edges too are drawn from auxiliary and rate
    // equations. An input read only in another pass would otherwise stand in the diagram with
    // nothing attached.
    for (const pass p : {pass::aux, pass::rate})
        for (const equation &q : simfacts::equations(p))
            for (const int o : q.operands()) read.insert(o);
    for (const slot_stretch &stretch : slot_stretches())
        if ((stretch.role == slot_role::input || stretch.role == slot_role::clock) && read.count(stretch.first) != 0)
            out += "  " + node_id(stretch.first) + " [shape=plaintext, fontsize=9, fontcolor=\"#555555\", height=0.2, label=" +
                   dot_string(stretch.first == 0 ? std::string("time") : "in " + std::to_string(stretch.first)) +
                   ", tooltip=" + dot_string(tooltip(stretch.first)) + "];\n";
    // Sources and sinks outside the model.
    for (const simfacts::flow &f : simfacts::flows)
        for (const int end : {f.from, f.to})
            if (end == 0)
                out += "  outside" + std::to_string(f.through) +
                       " [shape=none, label=\"outside\", fontsize=9, fontcolor=\"#777777\"];\n";
    return out;
}

// The diagram's edges: the flows, what each auxiliary reads, and what
// steers a level's rate.
std::string diagram_edges() {
    std::string out;
    const std::set<int> flow_blocks = flow_valves();
    // The flows: level -> valve -> level, thick.
    for (const simfacts::flow &f : simfacts::flows) {
        // The outside node is named after the valve, so flows through different valves get
        // separate ends: a flow from outside through slot 97 starts at "outside97". This must
        // match the names that diagram_nodes gives.
        const std::string from = f.from == 0 ? "outside" + std::to_string(f.through) : node_id(f.from);
        const std::string to = f.to == 0 ? "outside" + std::to_string(f.through) : node_id(f.to);
        const std::string valve = node_id(f.through);
        // A flow is two edges meeting at its valve. The first has no arrowhead, so the pair reads
        // as one arrow into the receiving end, and the high weight makes Graphviz keep it short
        // and straight.
        out += "  " + from + " -> " + valve + " [color=\"#2c5d8f\", penwidth=3.2, arrowhead=none, weight=8];\n";
        out += "  " + valve + " -> " + to + " [color=\"#2c5d8f\", penwidth=3.2, arrowsize=1.0, weight=8];\n";
    }
    // Influences: what each auxiliary equation reads.
    for (const equation &q : simfacts::aux_equations)
        for (const int o : q.operands()) {
            // True when a valve's equation reads the level that the valve drains. For a flow from
            // 9 through 97, the thick edge already joins 9 to 97, so the influence is dashed and,
            // with constraint=false, has no say in the ranking. Reading the receiving level gives
            // a plain edge.
            const bool through_flow = [&] {
                for (const simfacts::flow &f : simfacts::flows)
                    if (f.through == q.block && f.from == o) return true;
                return false;
            }();
            out += "  " + node_id(o) + " -> " + node_id(q.block) +
                   (through_flow ? " [style=dashed, constraint=false]" : "") + ";\n";
        }
    // What a level's rate reads besides its flows and itself: it steers the
    // level without moving anything into it.
    for (const equation &q : simfacts::rate_equations) {
        // The clock has a rate equation too, but it is no level, so nothing is drawn as steering
        // it.
        if (q.block == simfacts::clock_slot) continue;
        for (const int o : q.operands()) {
            // The set holds the valves of all flows, not just those of this level. If the rate of
            // level 9 reads 9, valve 97 and auxiliary 105, only 105 -> 9 is drawn.
            if (o == q.block || flow_blocks.count(o) != 0) continue;
            out += "  " + node_id(o) + " -> " + node_id(q.block) + " [style=dashed, color=\"#b07070\"];\n";
        }
    }
    return out;
}

}  // namespace

std::string diagram_dot(const scenario &s) {
    std::string out;
    out += "digraph model {\n";
    out += "  graph [rankdir=LR, splines=true, nodesep=0.25, ranksep=0.55, fontname=\"DejaVu Sans\", "
           "label=" + dot_string(s.title + "\nlevels (boxes), flows between them (thick arrows through their valves), "
                                                 "auxiliaries (circles), inputs (in N); dashed: what steers a level's rate") +
           ", labelloc=t, fontsize=16, pad=0.3];\n";
    // DOT applies node and edge defaults only to what follows them, so these two lines must stay
    // ahead of the nodes and edges.
    out += "  node [fontname=\"DejaVu Sans\", fontsize=11];\n";
    out += "  edge [color=\"#9a9a9a\", arrowsize=0.6];\n";
    out += diagram_nodes(s);
    out += diagram_edges();
    out += "}\n";
    return out;
}

diagram_format diagram_format_of(const std::string &path) {
    // Only the last suffix counts, in either case: "model.SVG" is SVG and "model.svg.dot" is DOT.
    // A name without a suffix, or one that is just ".svg", has no extension and is refused.
    std::string ext = std::filesystem::path(path).extension().string();
    // tolower takes its argument as unsigned char because a negative char value would be undefined
    // there.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".svg") return diagram_format::svg;
    if (ext == ".png") return diagram_format::png;
    if (ext == ".dot" || ext == ".gv") return diagram_format::dot;
    throw input_error("--output " + path + ": the diagram file must end in .svg, .png or .dot");
}

void render_diagram(std::ostream &out, const std::string &dot, diagram_format format) {
    // Handled before the drawing module is touched, so DOT output works in a build without
    // Graphviz.
    if (format == diagram_format::dot) {
        out << dot;
        return;
    }
#ifdef SIMHOST_NO_DIAGRAM
    throw host_error("this simrun was built without Graphviz: write the diagram as .dot");
#else
    // Graphviz is in the drawing module, loaded now.
    const simhost_draw_entry_points &module = draw_module("a diagram in SVG or PNG needs");
    simhost_draw_failure failure{};
    if (module.diagram == nullptr)
        throw host_error("this simrun's drawing module was built without Graphviz: write the diagram as .dot");
    // The format crosses to the module as a plain int, so both sides must agree on the enum's
    // values. A non-zero result means failure, and the text left in failure becomes the
    // host_error.
    if (module.diagram(&out, dot.data(), dot.size(), static_cast<int>(format), &failure) != 0)
        throw host_error(failure.text);
#endif
}

}  // namespace simhost
