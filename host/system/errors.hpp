// The two kinds of failure that simrun reports: bad input from the user
// (nothing is run) and a failure of the host's surroundings (the library,
// the file system).
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace simhost {

// A scenario, a setting or an option that cannot be used. The message names
// what is wrong and where (file:line:column when it comes from a file).
struct input_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An input file (a scenario, a series, cases, a state) that is not there.
struct missing_input_file : input_error {
    missing_input_file(const std::string &what, std::string path) : input_error(what), path(std::move(path)) {}
    std::string path;
};

// The library cannot be used, or a file cannot be read or written.
struct host_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace simhost
