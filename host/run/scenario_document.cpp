// The scenario files: a TOML document read by the scenario's reader, each
// fault named at its file, line and column.
#include "run/scenario_document.hpp"

#include <algorithm>

#include <toml++/toml.h>

#include "run/input_file.hpp"
#include "run/scenario_reader.hpp"
#include "system/input_text.hpp"
#include "system/errors.hpp"

namespace simhost {

namespace {

std::string where(const toml::source_region &region) {
    std::string out = region.path ? *region.path : std::string("scenario");
    if (region.begin.line != 0)
        (out += ':').append(std::to_string(region.begin.line)).append(":").append(std::to_string(region.begin.column));
    return out;
}

[[noreturn]] void fail_at(const toml::source_region &region, const std::string &what) {
    throw input_error(where(region) + ": " + what);
}

const char *type_name(const toml::node &node) {
    switch (node.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a number";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        default: return "nothing";
    }
}

// A TOML value as the scenario's reader sees it; its place is its file,
// line and column.
class toml_place : public scenario_place {
public:
    // The region is held by value, so the place stays usable after the key it was taken from is
    // out of reach.
    explicit toml_place(toml::source_region region) : region_(std::move(region)) {}
    std::string where() const override { return simhost::where(region_); }
    [[noreturn]] void fail(const std::string &what) const override { fail_at(region_, what); }

private:
    toml::source_region region_;
};

// Borrows its node: item() and get() return new wrappers that point into the same tree, so the
// parsed table must outlive them all. The value accessors dereference the result of toml++'s
// as_...() casts without a test, so a caller must look at type() first.
class toml_value : public scenario_node {
public:
    explicit toml_value(const toml::node &node) : node_(node) {}
    std::string where() const override { return simhost::where(node_.source()); }
    [[noreturn]] void fail(const std::string &what) const override { fail_at(node_.source(), what); }
    kind type() const override {
        // Integers and floating-point numbers stay apart, so that the reader can insist on a whole
        // number where it needs one. Booleans, dates and times have no use in a scenario and share
        // one kind.
        switch (node_.type()) {
            case toml::node_type::table: return kind::table;
            case toml::node_type::array: return kind::array;
            case toml::node_type::string: return kind::text;
            case toml::node_type::integer: return kind::integer;
            case toml::node_type::floating_point: return kind::number;
            default: return kind::other;
        }
    }
    const char *type_name() const override { return simhost::type_name(node_); }
    double number() const override {
        // Anything that is not floating point goes on to integer(), so an integer node is
        // converted to double here and other types are not allowed.
        if (const auto *f = node_.as_floating_point()) return f->get();
        return static_cast<double>(integer());
    }
    int64_t integer() const override { return node_.as_integer()->get(); }
    std::string text() const override { return node_.as_string()->get(); }
    size_t size() const override { return node_.as_array()->size(); }
    std::unique_ptr<scenario_node> item(size_t i) const override {
        // The index must be below size(), since the array's get() returns null beyond its end and
        // the result is dereferenced.
        return std::make_unique<toml_value>(*node_.as_array()->get(i));
    }
    std::vector<std::string> keys() const override {
        std::vector<std::string> out;
        // toml::table iterates in sorted key order, so "282" is handed out before "282[3]" and the
        // single element's value lands on top of its block's.
        for (auto &&[key, value] : *node_.as_table()) out.emplace_back(key.str());
        return out;
    }
    std::unique_ptr<scenario_node> get(std::string_view key) const override {
        const toml::node *value = node_.as_table()->get(key);
        return value == nullptr ? nullptr : std::make_unique<toml_value>(*value);
    }
    std::unique_ptr<scenario_place> key_place(std::string_view key) const override {
        // The key must exist in the table, because the iterator that find() returns is used
        // untested. The place is that of the key itself and not of its value, so a message about a
        // bad name points at the name.
        const auto at = node_.as_table()->find(key);
        return std::make_unique<toml_place>(at->first.source());
    }

private:
    const toml::node &node_;
};

}  // namespace

namespace scenario_document {

// The simhost:: qualifier is needed: an unqualified call would find this function again and never
// end.
std::string where(const toml::source_region &region) { return simhost::where(region); }
void fail_at(const toml::source_region &region, const std::string &what) { simhost::fail_at(region, what); }
// The temporary toml_value puts the node through the same check as the scenario's reader, so an
// integer passes as a number here too.
double number_of(const toml::node &node, const std::string &what) { return simhost::number_of(toml_value(node), what); }
std::string text_of(const toml::node &node, const std::string &what) { return simhost::text_of(toml_value(node), what); }
const toml::table &table_of(const toml::node &node, const std::string &what) {
    // Throws unless the node is a table, which keeps as_table() below from being null. The
    // reference returned points into the caller's node and lives only as long as that does.
    expect_table(toml_value(node), what);
    return *node.as_table();
}
void unknown_key(const toml::key &key, const std::string &table, const char *known) {
    fail_at(key.source(), "unknown key '" + std::string(key.str()) + "' in " + table + " (known keys: " + known + ")");
}

toml::table parse(std::string_view text, const std::string &source) {
    // The byte order mark goes first and the limits are checked before the parser sees the text.
    // The parser is given `source` so that each node's region can name it later, and its own
    // exception is turned into an input_error with the same kind of place.
    text = without_byte_order_mark(text);
    check_toml_limits(text, source);
    try {
        return toml::parse(text, source);
    } catch (const toml::parse_error &e) {
        simhost::fail_at(e.source(), std::string(e.description()));
    }
}

void overlay(scenario &s, const toml::table &doc, const std::string &source,
             std::initializer_list<std::string_view> others) {
    // The leading true is the grammar's `whole`, which admits every section. The folder for
    // [series] comes from `source`: "cases/base.toml" gives "cases", and a bare file name gives an
    // empty folder, which leaves a series file relative to the working directory.
    read_scenario(s, toml_value(doc), {true, std::filesystem::path(source).parent_path(), others});
}

}  // namespace scenario_document

void overlay_text(scenario &s, std::string_view text, const std::string &source) {
    scenario_document::overlay(s, scenario_document::parse(text, source), source, {});
}

std::string read_scenario_file(const std::filesystem::path &path) { return read_input_file(path, "scenario file"); }

void overlay_file(scenario &s, const std::filesystem::path &path) { overlay_files(s, {path}); }

void overlay_file_text(scenario &s, std::string_view text, const std::filesystem::path &path) {
    overlay_layers(s, {{std::string(text), path}});
}

void overlay_files(scenario &s, const std::vector<std::filesystem::path> &paths) {
    std::vector<scenario_layer> layers;
    // Every file is read before the first is overlaid, so an unreadable one stops the call with
    // `s` unchanged.
    for (const std::filesystem::path &path : paths) layers.push_back({read_scenario_file(path), path});
    overlay_layers(s, layers);
}

void overlay_layers(scenario &s, const std::vector<scenario_layer> &layers) {
    // The layers go onto a copy, which replaces `s` only after the last one succeeds.
    scenario next = s;
    std::string names;
    bool titled = false;
    for (const scenario_layer &layer : layers) {
        // A file that gives no title leaves the title as it was.
        const std::string before = std::move(next.title);
        // The title must be empty before the overlay, since a title found afterwards is how the
        // loop knows that this layer gave one. Clearing is needed even after the move, which
        // leaves the string in an unspecified state.
        next.title.clear();
        overlay_text(next, layer.text, layer.path.string());
        if (next.title.empty()) next.title = before;
        else titled = true;
        names += (names.empty() ? "" : " + ") + layer.path.filename().string();
    }
    // File names serve as the title only while it is still the default's, which an empty origin
    // shows. Layers base.toml and policy.toml without titles then give "base.toml + policy.toml".
    // Setting the origin makes a later call keep this title.
    if (!titled && !layers.empty() && next.title_origin.empty()) {
        next.title = names;
        next.title_origin = layers.back().path.string();
    }
    s = std::move(next);
}

}  // namespace simhost
