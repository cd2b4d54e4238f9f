// Runs at once and the bytes their tables hold, with a queue of the
// requests that wait for them (first come, first served): what keeps the
// explorer's server within its bounds of runs and memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace simhost::web {

class run_gate {
public:
    struct waiter {
        size_t bytes;
        std::function<void()> start;  // called once the run and its bytes are taken
    };

    run_gate(int max_runs, size_t max_memory, size_t max_waiting)
        : max_runs_(max_runs), max_memory_(max_memory), max_waiting_(max_waiting) {}

    enum class entry { started, waiting, refused };
    // Starts `w` now when it can, or queues it, unless the queue is full.
    entry enter(const std::shared_ptr<waiter> &w) {
        {
            const std::lock_guard lock(mutex_);
            if (!queue_.empty() || !fits(w->bytes)) {
                if (queue_.size() >= max_waiting_) return entry::refused;
                queue_.push_back(w);
                return entry::waiting;
            }
            take(w->bytes);
        }
        w->start();
        return entry::started;
    }
    // Takes `w` out of the queue; false when it has started (or was never in).
    bool withdraw(const std::shared_ptr<waiter> &w) {
        const std::lock_guard lock(mutex_);
        const auto at = std::find(queue_.begin(), queue_.end(), w);
        if (at == queue_.end()) return false;
        queue_.erase(at);
        return true;
    }
    // A run has ended; its table's bytes stay held until release().
    void run_ended() {
        {
            const std::lock_guard lock(mutex_);
            --running_;
        }
        start_waiting();
    }
    void release(size_t bytes) {
        {
            const std::lock_guard lock(mutex_);
            held_ -= bytes;
        }
        start_waiting();
    }
    // Empties the queue (the server stops); returns who was in it.
    std::deque<std::shared_ptr<waiter>> clear() {
        const std::lock_guard lock(mutex_);
        return std::exchange(queue_, {});
    }
    bool fits_at_all(size_t bytes) const { return bytes <= max_memory_; }

private:
    bool fits(size_t bytes) const { return running_ < max_runs_ && held_ + bytes <= max_memory_; }
    void take(size_t bytes) {
        ++running_;
        held_ += bytes;
    }
    void start_waiting() {
        std::vector<std::shared_ptr<waiter>> ready;
        {
            const std::lock_guard lock(mutex_);
            while (!queue_.empty() && fits(queue_.front()->bytes)) {
                take(queue_.front()->bytes);
                ready.push_back(queue_.front());
                queue_.pop_front();
            }
        }
        for (const auto &w : ready) w->start();
    }

    std::mutex mutex_;
    const int max_runs_;
    const size_t max_memory_;
    const size_t max_waiting_;
    int running_ = 0;
    size_t held_ = 0;
    std::deque<std::shared_ptr<waiter>> queue_;
};

}  // namespace simhost::web
