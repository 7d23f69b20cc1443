// The numbers that name open stores. A closed store's number must not name
// another store soon after, or a program that kept it by mistake would read
// or write the wrong one: a number comes back only after every other 32-bit
// value but 0 has been given, 2^32 - 1 opens later. The counter is spread
// over the 32 bits by an odd multiplier (a one-to-one map), so that handles
// do not look like small counts a program might make up.
#pragma once

#include <cstdint>

namespace vbis {

class HandleNumbers {
  public:
    explicit HandleNumbers(uint32_t counter = 0) : counter_(counter) {}

    // The next number that is not 0 and that `in_use` does not claim.
    template <typename InUse>
    uint32_t Next(InUse in_use) {
        for (;;) {
            const uint32_t n = ++counter_ * kSpread;
            if (n != 0 && !in_use(n)) return n;
        }
    }

  private:
    static constexpr uint32_t kSpread = 0x9E3779B1u;
    uint32_t counter_;
};

}  // namespace vbis
