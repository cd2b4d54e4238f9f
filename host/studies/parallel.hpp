// Work spread over threads, and random numbers that come out the same for a
// seed on every platform and with any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace simhost {

// Runs fn(i) for i in [0, n) on up to `threads` threads; the calling thread
// calls `poll` (if any) every 100 ms meanwhile. After a failure, or once
// `poll` throws, no new i is begun; once every thread has stopped, what
// `poll` threw is rethrown, else the first exception of fn.
void parallel_for(size_t n, unsigned threads, const std::function<void(size_t)> &fn,
                  const std::function<void()> &poll = {});

// The cores of this machine (1 when it cannot tell).
unsigned all_cores();
// The threads that a study asked for `threads` runs on: `threads`, or one
// per core for 0.
unsigned threads_or_cores(unsigned threads);

// A 64-bit generator with a fixed sequence for a seed on every platform.
struct splitmix64 {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

// A Latin hypercube of `points` points in the unit cube of `dims` dimensions:
// in each dimension one point in each of the `points` equal strata, the
// strata shuffled and the point placed uniformly within its stratum.
std::vector<std::vector<double>> latin_hypercube(size_t points, size_t dims, uint64_t seed);

}  // namespace simhost
