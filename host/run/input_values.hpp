// Which values an input may take. NaN never: the model would only carry it
// into every level. An infinity only where the model's use of the input gives
// it a meaning: as a time constant or divisor (the flow or the change stops)
// and as a pulse time (the pulse never fires). The model's facts say which
// inputs these are and what an infinity does in each (the infinity and
// infinite_meaning of facts/model_facts.hpp); docs/simrun.md lists them.
#pragma once

#include <string>

namespace simhost {

// Why `value` cannot be the value of input slot `slot` (any element of an
// input block, or 508), naming it as `name` ("input 282[3]"); empty when it
// can.
std::string input_value_problem(int slot, double value, const std::string &name);

}  // namespace simhost
