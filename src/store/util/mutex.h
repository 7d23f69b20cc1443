// A lock for the short sections every call takes several times (the page
// cache's): taking and releasing it free is one atomic instruction each,
// inline, where the system's mutex costs a call into its library and a
// few dozen instructions. A caller that finds it taken sleeps (C++20's
// atomic wait, a futex on Linux) rather than spinning, since the holder
// may be writing an evicted page to disk.
//
// The state: 0 free, 1 taken, 2 taken with a caller (perhaps) waiting.
#pragma once

#include <atomic>

namespace vbis {

class Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() {
        int state = 0;
        if (state_.compare_exchange_strong(state, 1, std::memory_order_acquire)) return;
        // Taken: say that someone waits, and sleep until it is let go.
        if (state != 2) state = state_.exchange(2, std::memory_order_acquire);
        while (state != 0) {
            state_.wait(2, std::memory_order_relaxed);
            state = state_.exchange(2, std::memory_order_acquire);
        }
    }
    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
    }

  private:
    std::atomic<int> state_{0};
};

}  // namespace vbis
