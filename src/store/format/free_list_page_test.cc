// A page of the free list: what is written reads back, and a page that is
// not a sound free-list page of its place is refused with its reason.
#include "format/free_list_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "format/format.h"
#include "format/page_frame.h"

namespace vbis {
namespace {

constexpr uint32_t kSeed = 99;

TEST(FreeListPage, WhatIsWrittenReadsBack) {
    for (uint32_t page_size : {kMinPageSize, kMaxPageSize}) {
        const uint32_t per_page = FreeEntriesPerPage(page_size);
        // Zero, one and a full page of numbers are the boundaries of what a page can hold.
        for (size_t count : {size_t{0}, size_t{1}, size_t{per_page}}) {
            SCOPED_TRACE(std::to_string(page_size) + " bytes, " + std::to_string(count));
            std::vector<uint32_t> numbers(count);
            // The product is cut to 32 bits, so most numbers use all four bytes and a misplaced or
            // byte-swapped entry would not read back equal.
            for (size_t i = 0; i < count; ++i) numbers[i] = static_cast<uint32_t>(i * 2654435761u);
            // A nonzero fill makes the tail check below fail unless encoding leaves zeros after
            // the last number.
            std::vector<uint8_t> page(page_size, 0xEE);
            EncodeFreeListPage(page.data(), page_size, kSeed, 3, 8, numbers.data(), count);
            std::vector<uint32_t> read = {12345};  // appended to, not replaced
            // Decoding with newest equal to the written generation 8 is accepted: the bound is
            // inclusive.
            EXPECT_EQ(DecodeFreeListPage(page.data(), page_size, kSeed, 3, 8, &read), "");
            ASSERT_EQ(read.size(), count + 1);
            EXPECT_EQ(read[0], 12345u);
            EXPECT_TRUE(std::equal(numbers.begin(), numbers.end(), read.begin() + 1));
            // Nothing of the old bytes is left past the numbers.
            for (size_t i = kPageHeaderBytes + 4 * count; i < page_size; ++i) {
                ASSERT_EQ(page[i], 0) << i;
            }
        }
    }
}

TEST(FreeListPage, ABadPageIsRefused) {
    const uint32_t page_size = kMinPageSize;
    std::vector<uint32_t> numbers = {5, 6, 7};
    std::vector<uint8_t> sound(page_size);
    // The sound page is page 2 of generation 4; each case below either alters its bytes or asks
    // for another number or a newest generation below 4.
    EncodeFreeListPage(sound.data(), page_size, kSeed, 2, 4, numbers.data(), numbers.size());
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> change;
        uint32_t number;
        uint64_t newest;
        const char *expected;
    } cases[] = {
        {"a number changed", [](auto &p) { p[kPageHeaderBytes + 4] ^= 1; }, 2, 4,
         "page 2: checksum mismatch"},
        {"read at another place", [](auto &) {}, 3, 4, "page 3: wrong page number"},
        {"newer than the commit", [](auto &) {}, 2, 3, "page 2: written after the last commit"},
        {"a count beyond the page",
         [&](auto &p) {
             // The count is set one past capacity and the page is resealed, so only the count
             // check can refuse it.
             Store16(p.data() + page_header::kCount,
                     static_cast<uint16_t>(FreeEntriesPerPage(page_size) + 1));
             SealPage(p.data(), page_size, kSeed);
         },
         2, 4, "page 2: bad count"},
        {"a tree page",
         [&](auto &p) {
             // Reframed as a leaf page with the same number and generation and then resealed, so
             // only the kind differs.
             InitPageFrame(p.data(), page_size, kKindLeaf2, 2, 4);
             SealPage(p.data(), page_size, kSeed);
         },
         2, 4, "page 2: wrong page kind"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case works on its own copy of the sound page.
        std::vector<uint8_t> page = sound;
        c.change(page);
        std::vector<uint32_t> read;
        EXPECT_EQ(DecodeFreeListPage(page.data(), page_size, kSeed, c.number, c.newest, &read),
                  c.expected);
    }
}

}  // namespace
}  // namespace vbis
