// The scenario compiled into simrun: a year's run that gives every input a
// value. Level 81 starts near 1,000,000 in every element, one unit enters
// level 33 at time 10, and block 282 grows from element to element, so the
// eight elements spread out over the year.
#include "scenario.hpp"

namespace simhost {

std::string_view default_scenario_text() {
    return R"(title = "SIM default scenario"

[run]
start = 0.0
stop = 365.0
dt = 0.25
method = "euler"
every = 1

# Input 508, the pulse divisor, is not set: the host fills it with dt, so
# that the pulse at time 476 moves exactly one unit over one Euler step.
[inputs]
97 = 1.5
113 = 1
137 = 0
209 = 0
217 = 1
234 = 1e-6
242 = 5e-4
250 = 1
258 = 5
266 = 0.99
282 = [0.25, 0.30, 0.35, 0.40, 0.45, 0.50, 0.55, 0.60]
315 = 0
363 = 1e6
371 = 2e-5
379 = 0.3
411 = 1
428 = 0
436 = 0
444 = 0
452 = 0
460 = 0
468 = 0
476 = 10
484 = 3
492 = 30
500 = 14
509 = 21
517 = 7

# The same table for all eight elements.
[lookups]
x = [0.0, 0.2, 0.5, 1.0]
y = [0.0, 0.1, 0.6, 1.0]
)";
}

}  // namespace simhost
