// A lock for the short sections every call takes several times (the page
// cache's, the handle table's): taking and releasing it free is one atomic
// instruction each, inline, where the system's mutex costs a call into its
// library and a few dozen instructions. A caller that finds it taken sleeps
// rather than spins, since the holder may be writing an evicted page to
// disk: on the system's mutex and condition variable, which only a
// contended lock ever touches.
//
// The state: 0 free, 1 taken, 2 taken with a caller (perhaps) asleep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vbis {

class Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() {
        int state = 0;
        if (state_.compare_exchange_strong(state, 1, std::memory_order_acquire)) return;
        // Taken: say that someone sleeps, then sleep until the holder lets
        // go. The holder wakes a sleeper under `sleep_`, so the wake-up
        // cannot fall between a sleeper's look at the state and its sleep.
        std::unique_lock<std::mutex> guard(sleep_);
        while (state_.exchange(2, std::memory_order_acquire) != 0) woken_.wait(guard);
    }
    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) {
            std::lock_guard<std::mutex> guard(sleep_);
            woken_.notify_one();
        }
    }

  private:
    std::atomic<int> state_{0};
    std::mutex sleep_;
    std::condition_variable woken_;
};

}  // namespace vbis
