// The file header and the commit slot: each field survives the trip to disk
// and back, and each way a header or slot can be wrong gets its own answer
// (a torn slot is told apart from a sound one that names an impossible state).
#include "format/meta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "format/crc32c.h"
#include "format/format.h"
#include "format/page_frame.h"
#include "vbis4032.h"

namespace vbis {
namespace {

FileHeader AHeader(StoreFile file) {
    FileHeader h;
    h.file = file;
    h.version = kFormatVersion;
    h.page_size = 2048;
    // The id bytes follow a pattern, so a lost or moved byte would not read back equal.
    for (size_t i = 0; i < kStoreIdBytes; ++i) h.store_id[i] = static_cast<uint8_t>(i * 13 + 1);
    h.key_max = 40;
    if (file == kIsm) h.layout = "x40$,$,%";
    return h;
}

// Seals a header changed by hand, as the library would have.
void Reseal(uint8_t *h) {
    // Uses the same seed and range as EncodeTo, so a field a test changes passes the checksum and
    // reaches the later checks.
    Store32(h, crc32c::Extend(crc32c::Value(h + file_header::kStoreId, kStoreIdBytes), h + 4,
                              kHeaderBytes - 4));
}

TEST(FileHeader, EveryFieldOfEveryFileReadsBack) {
    for (StoreFile file : kAllFiles) {
        SCOPED_TRACE(kExtensions[file]);
        const FileHeader written = AHeader(file);
        std::vector<uint8_t> page(kHeaderBytes);
        written.EncodeTo(page.data());
        FileHeader read;
        ASSERT_TRUE(FileHeader::DecodeFrom(page.data(), page.size(), "f", &read).ok());
        EXPECT_EQ(read.file, file);
        EXPECT_EQ(read.version, written.version);
        EXPECT_EQ(read.page_size, written.page_size);
        EXPECT_EQ(std::memcmp(read.store_id, written.store_id, kStoreIdBytes), 0);
        EXPECT_EQ(read.key_max, written.key_max);
        EXPECT_EQ(read.layout, written.layout);  // kept in the meta file's header only
    }
}

TEST(FileHeader, EachFaultHasItsAnswer) {
    // Each case changes one thing in a sound .ism header; byte 700 of the damage case lies inside
    // the checksummed range.
    std::vector<uint8_t> sound(kHeaderBytes);
    AHeader(kIsm).EncodeTo(sound.data());
    using file_header::kLayoutSize, file_header::kPageSize, file_header::kVersion;
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> change;
        size_t got;
        int code;
        const char *message;
    } cases[] = {
        {"cut short", [](auto &) {}, kHeaderBytes - 1, VMX_CORRUPT, "f: file header cut short"},
        {"no magic", [](auto &h) { h[file_header::kMagic] = 'X'; }, kHeaderBytes, VMX_CORRUPT,
         "f: not a store file"},
        {"another kind", [](auto &h) { h[file_header::kKind] ^= 1; }, kHeaderBytes, VMX_CORRUPT,
         "f: not a store file"},
        {"a byte changed", [](auto &h) { h[700] ^= 1; }, kHeaderBytes, VMX_CORRUPT,
         "f: file header checksum mismatch"},
        // Checked after the checksum: a sound header of another version is
        // told apart from damage.
        {"a newer version",
         [](auto &h) {
             // Resealed, so the version check refuses it and the checksum does not.
             Store32(h.data() + kVersion, kFormatVersion + 1);
             Reseal(h.data());
         },
         kHeaderBytes, VMX_BAD_VERSION, nullptr},
        {"version 0",
         [](auto &h) {
             // Version 0 is below the oldest readable version.
             Store32(h.data() + kVersion, 0);
             Reseal(h.data());
         },
         kHeaderBytes, VMX_BAD_VERSION, nullptr},
        {"a page size not a power of two",
         [](auto &h) {
             // 3000 has more than one bit set, so it is not a power of two.
             Store32(h.data() + kPageSize, 3000);
             Reseal(h.data());
         },
         kHeaderBytes, VMX_CORRUPT, "f: bad page size"},
        {"a layout longer than the header",
         [](auto &h) {
             // A length of kHeaderBytes is more than the bytes after the layout's offset.
             Store16(h.data() + kLayoutSize, kHeaderBytes);
             Reseal(h.data());
         },
         kHeaderBytes, VMX_CORRUPT, "f: bad layout length"},
    };
    // got is passed per case, so only the first case offers fewer than kHeaderBytes.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> h = sound;
        c.change(h);
        FileHeader read;
        Status s = FileHeader::DecodeFrom(h.data(), c.got, "f", &read);
        EXPECT_EQ(s.code(), c.code);
        // Version messages are not compared, since they name version numbers.
        if (c.message != nullptr) {
            EXPECT_EQ(s.message(), c.message);
        }
    }
}

// A 1024-byte page holds the slot's fields, and its free-list pages take ASlot's 12 entries on one
// page.
constexpr uint32_t kPage = 1024;
constexpr uint32_t kSeed = 7;

// A consistent slot: a height-2 tree with root 3, below the 5 pages of .isl. Its 12 free entries
// sit on one list page at page 1 of the 4 in .isf, and neither generation is newer than 6.
CommitSlot ASlot() {
    CommitSlot s;
    s.generation = 6;
    s.state = kStateClean;
    s.height = 2;
    s.root = 3;
    s.pages[0] = 40;
    s.pages[1] = 5;
    s.pages[2] = 4;
    s.free_first = 1;
    s.free_pages = 1;
    s.free_count[0] = 10;
    s.free_count[1] = 2;
    s.records = 1234567890123ull;
    s.root_generation = 5;
    s.free_generation = 6;
    return s;
}

TEST(CommitSlot, EveryFieldReadsBackInItsSlot) {
    // Generation 2^40 needs more than 32 bits and lands in slot 2.
    for (uint64_t generation : {uint64_t{1}, uint64_t{2}, uint64_t{1} << 40}) {
        CommitSlot written = ASlot();
        written.generation = generation;
        written.root_generation = generation;
        // One below the commit, except at generation 1, where it stays 1; with a free list present
        // it is never 0.
        written.free_generation = generation - (generation > 1);
        const uint32_t number = generation % 2 == 1 ? 1 : 2;  // generations alternate
        ASSERT_EQ(written.number(), number);
        std::vector<uint8_t> page(kPage);
        written.EncodeTo(page.data(), kPage, kSeed);
        CommitSlot read;
        // Starts true so that the check below shows DecodeFrom cleared it.
        bool torn = true;
        EXPECT_EQ(CommitSlot::DecodeFrom(page.data(), kPage, kSeed, number, &read, &torn), "");
        EXPECT_FALSE(torn);
        EXPECT_EQ(read.generation, generation);
        EXPECT_EQ(read.state, written.state);
        EXPECT_EQ(read.height, written.height);
        EXPECT_EQ(read.root, written.root);
        for (int f = 0; f < 3; ++f) EXPECT_EQ(read.pages[f], written.pages[f]);
        EXPECT_EQ(read.free_first, written.free_first);
        EXPECT_EQ(read.free_pages, written.free_pages);
        EXPECT_EQ(read.free_count[0], written.free_count[0]);
        EXPECT_EQ(read.free_count[1], written.free_count[1]);
        EXPECT_EQ(read.records, written.records);
        EXPECT_EQ(read.root_generation, written.root_generation);
        EXPECT_EQ(read.free_generation, written.free_generation);
    }
}

// The torn cases fail the frame: an all-zero page, a page zeroed from the root on, and slot 2's
// page read as slot 1. The rest are sealed and break one field rule each. Root 5 is not below
// .isl's 5 pages, and a free count of 5 equals .isl's size. The 12 entries need one list page, not
// 2, and a list starting at 4 ends past .isf's 4 pages. An empty tree still names root generation
// 5.
TEST(CommitSlot, ATornSlotIsToldFromAnImpossibleOne) {
    struct Case {
        const char *what;
        std::function<void(CommitSlot &)> change;            // before encoding
        std::function<void(std::vector<uint8_t> &)> damage;  // after
        uint32_t number;
        bool torn;
    } cases[] = {
        {"never written", nullptr, [](auto &p) { std::fill(p.begin(), p.end(), 0); }, 2, true},
        {"written only up to its root", nullptr,
         [](auto &p) { std::fill(p.begin() + commit_slot::kRoot, p.end(), 0); }, 2, true},
        {"in the other slot's place", nullptr, nullptr, 1, true},
        {"an unknown state", [](auto &s) { s.state = 3; }, nullptr, 2, false},
        {"a root outside its file", [](auto &s) { s.root = 5; }, nullptr, 2, false},
        {"an empty tree with a root", [](auto &s) { s.height = 0; }, nullptr, 2, false},
        {"a tree too tall", [](auto &s) { s.height = 33; }, nullptr, 2, false},
        {"more free pages than pages", [](auto &s) { s.free_count[1] = 5; }, nullptr, 2, false},
        {"a free list of the wrong length", [](auto &s) { s.free_pages = 2; }, nullptr, 2, false},
        {"a free list past its file", [](auto &s) { s.free_first = 4; }, nullptr, 2, false},
        {"no pages", [](auto &s) { s.pages[2] = 0; }, nullptr, 2, false},
        {"a root newer than the commit", [](auto &s) { s.root_generation = 7; }, nullptr, 2, false},
        {"a free list newer than the commit", [](auto &s) { s.free_generation = 7; }, nullptr, 2,
         false},
        {"an empty tree naming a root's generation",
         [](auto &s) {
             s.height = 0;
             s.root = 0;
             s.records = 0;
         },
         nullptr, 2, false},
        {"no free list but its generation",
         [](auto &s) { s.free_first = s.free_pages = s.free_count[0] = s.free_count[1] = 0; },
         nullptr, 2, false},
    };
    // Also each breaking one rule: state 3 is neither clean nor open, height 33 passes the limit
    // of 32, .isf has 0 pages, generation 7 is newer than the commit's 6, and an absent free list
    // still names a generation.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CommitSlot slot = ASlot();  // generation 6: slot 2
        if (c.change) c.change(slot);
        std::vector<uint8_t> page(kPage);
        slot.EncodeTo(page.data(), kPage, kSeed);
        if (c.damage) c.damage(page);
        CommitSlot read;
        // Starts false, so a torn result must come from DecodeFrom.
        bool torn = false;
        const std::string why =
            CommitSlot::DecodeFrom(page.data(), kPage, kSeed, c.number, &read, &torn);
        EXPECT_NE(why, "");
        EXPECT_EQ(torn, c.torn);
        if (!c.torn) {
            // Every non-torn case is decoded as slot 2, so the message names slot 2.
            EXPECT_EQ(why, "commit slot 2 is inconsistent");
        }
    }
}

}  // namespace
}  // namespace vbis
