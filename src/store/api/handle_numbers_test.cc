#include "api/handle_numbers.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace vbis {
namespace {

TEST(HandleNumbers, NoNumberComesBackSoon) {
    // A long run from the start and one across the counter's wrap: every
    // number is new and none is 0.
    for (uint32_t start : {0u, 0xFFFFFFFFu - 150000u}) {
        HandleNumbers numbers(start);
        std::unordered_set<uint32_t> seen;
        for (int i = 0; i < 300000; ++i) {
            const uint32_t n = numbers.Next([](uint32_t) { return false; });
            ASSERT_NE(n, 0u) << i;
            ASSERT_TRUE(seen.insert(n).second) << "number " << n << " again after " << i;
        }
    }
}

TEST(HandleNumbers, NumbersInUseAreSkipped) {
    HandleNumbers probe(41), numbers(41);
    const uint32_t first = probe.Next([](uint32_t) { return false; });
    const uint32_t second = probe.Next([](uint32_t) { return false; });
    EXPECT_EQ(numbers.Next([&](uint32_t n) { return n == first; }), second);
}

}  // namespace
}  // namespace vbis
