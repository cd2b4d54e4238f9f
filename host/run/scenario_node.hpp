// A value of a document that holds a scenario, whatever its language (a
// TOML file, a JSON request, the Python values of a call of the package):
// what the scenario's reader asks of it. Each
// value knows its place in the document, for messages, and throws its
// document's own kind of error at that place, so that one reader gives
// every document the same rules and the same words.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace simhost {

// A place in a document: a value, or a table's key.
class scenario_place {
public:
    virtual ~scenario_place() = default;
    // "file:line:column", "scenario.inputs.282", ...
    virtual std::string where() const = 0;
    // Throws the document's error "WHERE: what".
    [[noreturn]] virtual void fail(const std::string &what) const = 0;
    // Runs `step`; an input_error from it (whose words name this place
    // already, as an origin given to the scenario's functions) becomes the
    // document's error at this place.
    virtual void within(const std::function<void()> &step) const { step(); }
};

class scenario_node : public scenario_place {
public:
    enum class kind { table, array, text, integer, number, other };
    virtual kind type() const = 0;
    // "a table", "an integer", ... in the document's own words.
    virtual const char *type_name() const = 0;
    // An integer's or a number's value (only for those kinds).
    virtual double number() const = 0;
    // An integer's value (only for that kind).
    virtual int64_t integer() const = 0;
    // A text's value (only for that kind).
    virtual std::string text() const = 0;
    // An array's items (only for that kind).
    virtual size_t size() const = 0;
    virtual std::unique_ptr<scenario_node> item(size_t i) const = 0;
    // A table's keys in the document's order, the value of one (null when
    // the table has no such key) and the key's own place (only for tables).
    virtual std::vector<std::string> keys() const = 0;
    virtual std::unique_ptr<scenario_node> get(std::string_view key) const = 0;
    virtual std::unique_ptr<scenario_place> key_place(std::string_view key) const = 0;
};

}  // namespace simhost
