// Resolving the library's thirteen entry points by name, for every host in
// this tree (simrun's loader, the guarded host of the tests, the benchmarks'
// host, the Windows programs): one template over the platform's symbol lookup.
#pragma once

#include "sim.h"

namespace simfacts {

// Every entry point of SIM_ENTRY_POINTS, looked up through `find(name)`
// (a void * or null); `missing(name)` is called for each one that is absent
// and is expected to throw or end the program.
template <typename Find, typename Missing>
sim_entry_points resolve_entry_points(Find &&find, Missing &&missing) {
    sim_entry_points entry{};
#define SIM_RESOLVE_ONE_(name, result, params, ordinal)                          \
    if (void *address = find(#name); address != nullptr)                         \
        entry.name = reinterpret_cast<decltype(entry.name)>(address);            \
    else                                                                          \
        missing(#name);
    SIM_ENTRY_POINTS(SIM_RESOLVE_ONE_)
#undef SIM_RESOLVE_ONE_
    return entry;
}

}  // namespace simfacts
