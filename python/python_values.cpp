/*
 * Presents Python objects to simhost's scenario reader as a tree of nodes, so that values from
 * Python pass through the same reader as other scenario sources. The inputs and the run settings
 * become tables of one document; its root node is read, and child nodes are made as the reader
 * asks for them. Each node settles its kind when it is made and carries the field text that its
 * errors begin with. The nodes share one set of looked-up Python types and call into Python
 * throughout, so the interpreter lock must be held for the whole read.
 */
#include "python_values.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "run/scenario_reader.hpp"
#include "system/errors.hpp"

namespace simrun_python {

using simhost::input_error;
using simhost::scenario_node;
using simhost::scenario_place;

namespace {

// The Python types that values are told apart by, looked up once a read.
// `ndarray` and `series` are NumPy's array and pandas.Series, or null while
// their package is not loaded (then no value can be one).
struct python_types {
    py::object mapping, iterable, integral, real, ndarray, series;
    python_types() {
        const py::module_ abc = py::module_::import("collections.abc");
        mapping = abc.attr("Mapping");
        iterable = abc.attr("Iterable");
        const py::module_ numbers = py::module_::import("numbers");
        integral = numbers.attr("Integral");
        real = numbers.attr("Real");
        const py::dict modules = py::module_::import("sys").attr("modules");
        // Looking in sys.modules finds a package that is already imported and does not import one
        // that is not.
        if (modules.contains("numpy")) ndarray = modules["numpy"].attr("ndarray");
        if (modules.contains("pandas")) series = modules["pandas"].attr("Series");
    }
};

[[noreturn]] void fail_at(const std::string &field, const std::string &what) {
    throw input_error(field.empty() ? what : field + ": " + what);
}

// A place in the inputs without a value, for errors about a key. It has its own copy of the field,
// so it does not depend on the node that made it.
class python_place : public scenario_place {
public:
    explicit python_place(std::string field) : field_(std::move(field)) {}
    std::string where() const override { return field_; }
    [[noreturn]] void fail(const std::string &what) const override { fail_at(field_, what); }

private:
    std::string field_;
};

// A key of a table and its value: a Python object, or a table made here
// (the keyword arguments).
struct entry {
    // What the reader looks the entry up by, as 282 for either the key 282 or the key '282'.
    std::string name;
    // How messages show the entry, with the key as the caller wrote it: inputs[282] or
    // inputs['282'].
    std::string field;
    py::object value;
    // Null when `value` holds the entry; get() looks here first.
    std::shared_ptr<const std::vector<entry>> table;
};

// "a str", "an int", "a Series", "None": the value's type in Python's words.
std::string python_type_name(const py::handle &value) {
    if (value.is_none()) return "None";
    const std::string name = py::str(py::type::handle_of(value).attr("__name__"));
    const bool vowel = !name.empty() && std::string("aeiouAEIOU").find(name.front()) != std::string::npos;
    return (vowel ? "an " : "a ") + name;
}

// The name that a key of a mapping gives: a string without the spaces
// around it, or a whole number's digits (282 names what "282" does).
std::string key_name(const py::handle &key, const std::string &field) {
    if (PyUnicode_Check(key.ptr())) return py::str(key).attr("strip")().cast<std::string>();
    // A bool is an int to Python and would otherwise name input 1 or 0. The index test lets NumPy
    // integers in and keeps floats out, so 282.0 is refused.
    if (!PyBool_Check(key.ptr()) && PyIndex_Check(key.ptr())) {
        PyObject *whole = PyNumber_Index(key.ptr());
        if (whole == nullptr) throw py::error_already_set();
        return py::str(py::reinterpret_steal<py::object>(whole));
    }
    throw py::type_error(field + ": " + py::repr(key).cast<std::string>() +
                         " is no key (a name or a whole number, as 282 or '282[3]')");
}

// One value as the reader sees it: a number, a text, an array or a table. Arrays fill items_ and
// tables fill entries_; which accessor may be called follows from type(), as keys() and get()
// dereference entries_ unasked.
class python_value : public scenario_node {
public:
    python_value(const py::handle &value, std::string field, const python_types &types)
        : value_(py::reinterpret_borrow<py::object>(value)), field_(std::move(field)), types_(types) {
        // A NumPy array of no dimensions is the one value that it holds.
        if (types_.ndarray && py::isinstance(value_, types_.ndarray) && value_.attr("ndim").cast<int>() == 0)
            value_ = value_.attr("item")();
        // The order of these tests matters. A bool passes the int test, so it comes first; text
        // and bytes are iterable and must be caught before the array case, and a Series too, or
        // its times would be lost. The abstract Integral and Real come after the concrete types
        // and pick up the likes of NumPy's int64 and float32, Integral first because each Integral
        // is also a Real.
        const PyObject *p = value_.ptr();
        if (PyBool_Check(p)) kind_ = kind::other;
        else if (PyLong_Check(p)) kind_ = kind::integer;
        else if (PyFloat_Check(p)) kind_ = kind::number;
        else if (PyUnicode_Check(p)) kind_ = kind::text;
        else if (types_.series && py::isinstance(value_, types_.series)) series_entries();
        else if (PyDict_Check(p) || py::isinstance(value_, types_.mapping)) mapping_entries();
        else if (py::isinstance(value_, types_.integral)) kind_ = kind::integer;
        else if (py::isinstance(value_, types_.real)) kind_ = kind::number;
        else if (PyBytes_Check(p) || PyByteArray_Check(p)) kind_ = kind::other;
        else if (py::isinstance(value_, types_.iterable)) {
            kind_ = kind::array;
            // Copied into a list at once: a generator can be walked only once, while size() and
            // item() may be called repeatedly.
            items_ = py::list(value_);
        } else {
            kind_ = kind::other;
        }
    }
    // A table made here: `entries` in order.
    python_value(std::shared_ptr<const std::vector<entry>> entries, std::string field, const python_types &types)
        : field_(std::move(field)), types_(types), kind_(kind::table), entries_(std::move(entries)) {}

    std::string where() const override { return field_; }
    [[noreturn]] void fail(const std::string &what) const override { fail_at(field_, what); }
    kind type() const override { return kind_; }
    const char *type_name() const override {
        // Kept in the node because the caller gets a bare pointer, which stays valid as long as
        // the node does.
        if (type_name_.empty()) type_name_ = value_ ? python_type_name(value_) : "a dict";
        return type_name_.c_str();
    }
    double number() const override {
        const double v = PyFloat_AsDouble(kind_ == kind::integer ? index().ptr() : value_.ptr());
        // -1 is both a proper value and Python's mark of failure, so the error state decides. An
        // int too large for a double ends up here as an OverflowError.
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }
    // Held in 64 bits: a number beyond them stands as the nearest end.
    int64_t integer() const override {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index().ptr(), &overflow);
        // Overflow is reported through the flag with no Python error set, so it is tested before
        // the -1 below: 2**70 gives INT64_MAX.
        if (overflow != 0) return overflow > 0 ? INT64_MAX : INT64_MIN;
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }
    std::string text() const override { return value_.cast<std::string>(); }
    // Zero for everything but an array, since items_ is then the empty list.
    size_t size() const override { return items_.size(); }
    std::unique_ptr<scenario_node> item(size_t i) const override {
        // The position joins the field, so the second value of inputs['x'] is reported as
        // inputs['x'][1].
        return std::make_unique<python_value>(items_[i], field_ + "[" + std::to_string(i) + "]", types_);
    }
    std::vector<std::string> keys() const override {
        std::vector<std::string> out;
        for (const entry &e : *entries_) out.push_back(e.name);
        return out;
    }
    std::unique_ptr<scenario_node> get(std::string_view key) const override {
        const entry *e = find(key);
        if (e == nullptr) return nullptr;
        // The child shares the entries rather than copying them.
        if (e->table) return std::make_unique<python_value>(e->table, e->field, types_);
        return std::make_unique<python_value>(e->value, e->field, types_);
    }
    std::unique_ptr<scenario_place> key_place(std::string_view key) const override {
        const entry *e = find(key);
        // For a key that is not in the table the place is the table's own.
        return std::make_unique<python_place>(e != nullptr ? e->field : field_);
    }

private:
    py::object index() const {
        // Gives a true Python int from whatever supports __index__, as a NumPy integer, so the
        // conversions above need to handle only that type.
        PyObject *whole = PyNumber_Index(value_.ptr());
        if (whole == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(whole);
    }
    const entry *find(std::string_view key) const {
        // The first match is the only one, as a table never holds a name twice.
        for (const entry &e : *entries_)
            if (e.name == key) return &e;
        return nullptr;
    }
    // A pandas Series is an input over time: its index the times, its
    // values the values (a step series).
    void series_entries() {
        kind_ = kind::table;
        // The reader meets an ordinary table with two arrays, while the fields still point at the
        // Series: a bad time is reported under .index, a bad value under .values.
        entries_ = std::make_shared<const std::vector<entry>>(std::vector<entry>{
            {"time", field_ + ".index", value_.attr("index"), nullptr},
            {"value", field_ + ".values", value_.attr("to_numpy")(), nullptr}});
    }
    // A mapping's keys in its order, each named once.
    void mapping_entries() {
        kind_ = kind::table;
        std::vector<entry> entries;
        for (const py::handle pair : value_.attr("items")()) {
            const py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            const std::string field = field_ + "[" + py::repr(kv[0]).cast<std::string>() + "]";
            std::string name = key_name(kv[0], field_);
            // Distinct Python keys can give the same name: {282: 0.4, '282': 0.5} fails at
            // inputs['282'], saying that inputs[282] already names it.
            for (const entry &other : entries)
                if (other.name == name)
                    fail_at(field, "names '" + name + "' as " + other.field + " does; give it once");
            entries.push_back({std::move(name), field, py::reinterpret_borrow<py::object>(kv[1]), nullptr});
        }
        entries_ = std::make_shared<const std::vector<entry>>(std::move(entries));
    }

    py::object value_;  // null for a table made here
    std::string field_;
    // Not owned: the object must outlive every node, which read_python_values ensures by keeping
    // it on its stack during the read.
    const python_types &types_;
    kind kind_ = kind::other;
    py::list items_;
    std::shared_ptr<const std::vector<entry>> entries_;
    mutable std::string type_name_;
};

}  // namespace

run_arguments run_arguments_of(const py::tuple &run) {
    // The settings are told apart by position alone, so the length is checked before any is taken.
    if (run.size() != 5) throw py::value_error("run: give (start, stop, dt, method, every)");
    return {run[0], run[1], run[2], run[3], run[4]};
}

void read_python_values(simhost::scenario &s, const py::handle &inputs, const run_arguments &run) {
    const python_types types;
    std::vector<entry> doc;
    if (!inputs.is_none()) {
        // Refused here with an example of the right form, before any node is made for it.
        if (!PyDict_Check(inputs.ptr()) && !py::isinstance(inputs, types.mapping))
            throw py::type_error("inputs must be a dict of input names to values, as {282: 0.4, '282[3]': 0.5}");
        doc.push_back({"inputs", "inputs", py::reinterpret_borrow<py::object>(inputs), nullptr});
    }
    std::vector<entry> settings;
    const std::pair<const char *, const py::object *> given[] = {
        {"start", &run.start}, {"stop", &run.stop}, {"dt", &run.dt}, {"method", &run.method}, {"every", &run.every}};
    // A setting left as None gets no entry, so the reader does not see it: (0, 10, None, None,
    // None) gives a table of start and stop only.
    for (const auto &[name, value] : given)
        if (!value->is_none()) settings.push_back({name, name, *value, nullptr});
    // The empty field keeps "run" out of messages; a bad step is reported as dt, the name in the
    // caller's tuple.
    if (!settings.empty())
        doc.push_back({"run", "", {}, std::make_shared<const std::vector<entry>>(std::move(settings))});
    // With no inputs and no settings the scenario stays as its layers left it.
    if (doc.empty()) return;
    simhost::read_scenario(s, python_value(std::make_shared<const std::vector<entry>>(std::move(doc)), "", types),
                           {false, {}, {}});
}

}  // namespace simrun_python
