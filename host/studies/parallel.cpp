/*
 * Runs one function over a range of indices on a pool of threads, and draws stratified random
 * points from a seeded generator. The workers share one index counter and one failed flag, which a
 * worker, the poll or a thread that cannot start may set to end the work early. The mutex guards
 * the count of working threads and the first stored exception, which the calling thread reads only
 * after joining the pool.
 */
#include "studies/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>

#include "system/errors.hpp"

namespace simhost {

unsigned all_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

unsigned threads_or_cores(unsigned threads) { return threads != 0 ? threads : all_cores(); }

void parallel_for(size_t n, unsigned threads, const std::function<void(size_t)> &fn,
                  const std::function<void()> &poll) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    // The threads still working, and the calling thread's wake-up when the
    // last of them stops (or one fails): it polls between waits, not on a
    // fixed sleep after the work has ended.
    std::mutex lock;
    std::condition_variable stopped_working;
    unsigned working = 0;
    auto worker = [&] {
        for (size_t i; !failed.load() && (i = next.fetch_add(1)) < n;) {
            try {
                fn(i);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(lock);
                if (!failure) failure = std::current_exception();
                failed = true;
            }
        }
        // Counting down under the lock keeps the calling thread from testing the count and then
        // missing this notification before it sleeps.
        const std::lock_guard<std::mutex> hold(lock);
        if (--working == 0 || failed.load()) stopped_working.notify_all();
    };
    // At least one thread, and no more than there are indices: 8 threads for n = 3 make 3. Zero
    // threads means one here; only threads_or_cores turns 0 into the core count.
    const unsigned count = static_cast<unsigned>(std::clamp<size_t>(threads, 1, std::max<size_t>(n, 1)));
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 0; t < count; ++t) {
            {
                const std::lock_guard<std::mutex> hold(lock);
                // Counted before the thread starts, so a quick worker cannot take the count below
                // zero.
                ++working;
            }
            try {
                pool.emplace_back(worker);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(lock);
                --working;
                throw;
            }
        }
    } catch (const std::system_error &e) {
        // Set before the joins, so threads already running begin no further index.
        failed = true;
        for (std::thread &t : pool) t.join();
        throw host_error("cannot start thread " + std::to_string(pool.size() + 1) + " of " + std::to_string(count) + ": " +
                         e.what());
    }
    // What the poll throws stops the work as a failure would, and comes out
    // before any failure of the work that it stopped.
    std::exception_ptr stopped;
    if (poll) {
        std::unique_lock<std::mutex> hold(lock);
        while (working > 0 && !failed.load()) {
            // The poll runs unlocked, since a worker needs the lock to record a failure or to
            // stop.
            hold.unlock();
            try {
                poll();
            } catch (...) {
                stopped = std::current_exception();
                failed = true;
                break;
            }
            hold.lock();
            stopped_working.wait_for(hold, std::chrono::milliseconds(100),
                                     [&] { return working == 0 || failed.load(); });
        }
    }
    for (std::thread &t : pool) t.join();
    if (stopped) std::rethrow_exception(stopped);
    if (failure) std::rethrow_exception(failure);
}

std::vector<std::vector<double>> latin_hypercube(size_t points, size_t dims, uint64_t seed) {
    splitmix64 random{seed};
    std::vector<std::vector<double>> out(points, std::vector<double>(dims));
    std::vector<size_t> strata(points);
    for (size_t d = 0; d < dims; ++d) {
        std::iota(strata.begin(), strata.end(), size_t{0});
        // A Fisher–Yates shuffle, afresh for each dimension. With 4 points, stratum 2 and a draw
        // of 0.5 give the coordinate 2.5 / 4 = 0.625.
        for (size_t i = points; i > 1; --i) std::swap(strata[i - 1], strata[random.below(i)]);
        for (size_t i = 0; i < points; ++i)
            out[i][d] = (static_cast<double>(strata[i]) + random.uniform()) / static_cast<double>(points);
    }
    return out;
}

}  // namespace simhost
