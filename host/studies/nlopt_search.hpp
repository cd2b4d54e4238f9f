// What the searches over NLopt share: why a search stopped, in words.
#pragma once

#include <cstddef>
#include <string>

namespace simhost {

// Why NLopt's search ended with `code` (an nlopt_result): `tolerance` is
// the relative tolerance of the objective it was given, `most_runs` its
// limit of runs, and `searched` what it moved ("the decision", "the fitted
// values").
std::string nlopt_stop_reason(int code, double tolerance, size_t most_runs, const std::string &searched);

}  // namespace simhost
