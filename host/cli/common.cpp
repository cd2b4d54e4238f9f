/*
 * Prints simrun's warnings and notices to standard error, keeping standard output for results.
 */
#include "command.hpp"

#include <cstdio>

namespace simhost::cli {

void warn(const std::string &text) { std::fprintf(stderr, "simrun: warning: %s\n", text.c_str()); }

void tell(const std::string &text) { std::fprintf(stderr, "simrun: %s\n", text.c_str()); }

}  // namespace simhost::cli
