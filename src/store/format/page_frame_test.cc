// The page header every tree, free-list and slot page starts with: what a
// new page holds, what a copy keeps, and that the check catches each way a
// page can be other than the one asked for.
#include "format/page_frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "format/format.h"

namespace vbis {
namespace {

constexpr uint32_t kPage = 1024;
constexpr uint32_t kSeed = 0x12345678;

TEST(PageFrame, ANewPageIsEmptyAndNamesItself) {
    // The page starts as 0xAB in every byte, so any byte InitPageFrame failed to zero would show
    // up below.
    std::vector<uint8_t> page(kPage, 0xAB);
    InitPageFrame(page.data(), kPage, kKindLeaf2, 7, 42);
    EXPECT_EQ(PageKindOf(page.data()), kKindLeaf2);
    EXPECT_EQ(PageNumberOf(page.data()), 7u);
    EXPECT_EQ(PageGenerationOf(page.data()), 42u);
    EXPECT_EQ(PageCountOf(page.data()), 0u);
    EXPECT_EQ(Load32(page.data() + page_header::kHeap), kPage);  // the heap starts at the end
    for (uint32_t i = page_header::kLevel; i < kPage; ++i) ASSERT_EQ(page[i], 0) << i;
    SealPage(page.data(), kPage, kSeed);
    EXPECT_EQ(CheckPageFrame(page.data(), kPage, kSeed, kKindLeaf2, 7, 42), "");
}

TEST(PageFrame, ACopyKeepsTheContentsButNotTheNumberOrGeneration) {
    std::vector<uint8_t> from(kPage), to(kPage);
    InitPageFrame(from.data(), kPage, kKindBranch2, 3, 5);
    // Scrambles the source after it is made, so its kind, count, heap and contents differ from
    // those of a freshly made page, and a byte the copy skipped would not match by chance.
    for (uint32_t i = 0; i < kPage; ++i) from[i] ^= static_cast<uint8_t>(i * 7 + 1);
    InitPageFrame(to.data(), kPage, kKindBranch2, 9, 6);
    CopyPageContents(from.data(), to.data(), kPage);
    EXPECT_EQ(PageNumberOf(to.data()), 9u);
    EXPECT_EQ(PageGenerationOf(to.data()), 6u);
    // Starts at kKind because the bytes before it hold the checksum, which a copy does not carry
    // over.
    for (uint32_t i = page_header::kKind; i < kPage; ++i) {
        if (i >= page_header::kNumber && i < page_header::kNumber + 4) continue;
        if (i >= page_header::kGeneration && i < page_header::kGeneration + 8) continue;
        ASSERT_EQ(to[i], from[i]) << "byte " << i;
    }
}

TEST(PageFrame, TheCheckNamesWhatIsWrong) {
    std::vector<uint8_t> sound(kPage);
    InitPageFrame(sound.data(), kPage, kKindFree, 4, 10);
    // A nonzero byte in the contents, so a later flip of this byte is a change to real data.
    sound[500] = 0x11;
    SealPage(sound.data(), kPage, kSeed);
    struct Case {
        const char *what;
        // kPage lies past the last byte, so such a case compares the sealed page unchanged.
        uint32_t flip_at;  // kPage: no byte changed
        uint32_t seed;
        uint16_t kind;
        uint32_t number;
        uint64_t newest;
        const char *expected;
    } cases[] = {
        {"sound", kPage, kSeed, kKindFree, 4, 10, ""},
        {"sound, an older generation is fine", kPage, kSeed, kKindFree, 4, 99, ""},
        {"a byte of the contents", 500, kSeed, kKindFree, 4, 10, "page 4: checksum mismatch"},
        {"a byte of the checksum", 0, kSeed, kKindFree, 4, 10, "page 4: checksum mismatch"},
        {"the last byte", kPage - 1, kSeed, kKindFree, 4, 10, "page 4: checksum mismatch"},
        {"another store's seed", kPage, kSeed + 1, kKindFree, 4, 10, "page 4: checksum mismatch"},
        {"another kind", kPage, kSeed, kKindLeaf2, 4, 10, "page 4: wrong page kind"},
        {"another page's place", kPage, kSeed, kKindFree, 5, 10, "page 5: wrong page number"},
        {"written after the commit", kPage, kSeed, kKindFree, 4, 9,
         "page 4: written after the last commit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> page = sound;
        // Each case flips one bit of a fresh copy of the sealed page, so no case sees a change
        // made by another.
        if (c.flip_at < kPage) page[c.flip_at] ^= 0x40;
        EXPECT_EQ(CheckPageFrame(page.data(), kPage, c.seed, c.kind, c.number, c.newest),
                  c.expected);
    }
}

}  // namespace
}  // namespace vbis
