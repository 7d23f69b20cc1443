// Damaged structure behind sound checksums: hand-made pages, each resealed
// with the store's checksum, so that what they hold reaches the checks that
// follow the checksum. Every case is reported as corrupt by VmxVerify and by
// whichever call meets it, and no call crashes or reaches outside a page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cache/pager.h"
#include "format/crc32c.h"
#include "format/format.h"
#include "format/node.h"
#include "format/page_frame.h"
#include "testing/test_util.h"

namespace vbis::test {
namespace {

constexpr uint32_t kPage = 1024;

// A leaf entry of the layout "$": key, record length, then the record (a
// text length and the text).
std::string Entry(const std::string &key, const std::string &text) {
    std::string e;
    e.push_back(static_cast<char>(key.size()));
    e += key;
    const size_t record = 2 + text.size();
    e.push_back(static_cast<char>(record & 0xFF));
    e.push_back(static_cast<char>(record >> 8));
    e.push_back(static_cast<char>(text.size() & 0xFF));
    e.push_back(static_cast<char>(text.size() >> 8));
    return e + text;
}

class Structure : public ::testing::Test {
  protected:
    Structure() : base_(dir_ / "s") {}

    uint32_t Seed() {
        std::string meta = ReadFile(base_ + ".ism");
        return crc32c::Value(meta.data() + 28, kStoreIdBytes);
    }
    std::string GetPage(const std::string &ext, uint32_t n) {
        return ReadFile(base_ + ext).substr(size_t{n} * kPage, kPage);
    }
    // Writes page n of a file, its checksum made right.
    void SetPage(const std::string &ext, uint32_t n, std::string page) {
        ASSERT_EQ(page.size(), kPage);
        SealPage(reinterpret_cast<uint8_t *>(page.data()), kPage, Seed());
        std::string bytes = ReadFile(base_ + ext);
        bytes.replace(size_t{n} * kPage, kPage, page);
        WriteFile(base_ + ext, bytes);
    }
    // The commit slot in force: the sound one with the higher generation.
    uint32_t SlotInForce() {
        uint32_t best = 0;
        uint64_t generation = 0;
        for (uint32_t n = 1; n <= 2; ++n) {
            std::string page = GetPage(".ism", n);
            const auto *p = reinterpret_cast<const uint8_t *>(page.data());
            if (page.size() < kPage ||
                CheckPageFrame(p, kPage, Seed(), kKindSlot, n, UINT64_MAX) != "")
                continue;
            if (Load64(p + 16) > generation) {
                generation = Load64(p + 16);
                best = n;
            }
        }
        return best;
    }
    uint64_t Generation() {
        int32_t h = 0;
        EXPECT_EQ(OpenStore(base_, VMX_ACCESS_READ, &h), VMX_OK);
        VmxStoreInfo info{};
        EXPECT_EQ(VmxInfo(&h, &info), VMX_OK);
        VmxClose(&h);
        return static_cast<uint64_t>(info.generation);
    }

    TempDir dir_;
    std::string base_;
};

// A leaf page of the layout "$" as the cases below lay it out: `placed`
// bytes written at their offsets in order, the slot array, and the heap at
// the lowest offset placed. Each slot carries the prefix of the key at its
// offset, unless `prefixes` says otherwise.
std::string LeafPage(uint32_t number, uint64_t generation, const std::vector<uint16_t> &slots,
                     const std::vector<std::pair<uint16_t, std::string>> &placed,
                     const std::vector<uint32_t> &prefixes = {}) {
    std::string page(kPage, '\0');
    auto *p = reinterpret_cast<uint8_t *>(page.data());
    Store16(p + 4, kKindLeaf2);
    Store16(p + 6, static_cast<uint16_t>(slots.size()));
    Store32(p + 8, number);
    uint32_t heap = kPage;
    for (const auto &[at, bytes] : placed) {
        page.replace(at, bytes.size(), bytes);
        heap = std::min<uint32_t>(heap, at);
    }
    Store32(p + 12, heap);
    Store64(p + 16, generation);
    const uint32_t width = SlotBytes(kFormatVersion);
    for (size_t i = 0; i < slots.size(); ++i) {
        uint8_t *slot = p + kPageHeaderBytes + width * i;
        Store16(slot, slots[i]);
        std::string_view key(page.data() + slots[i] + 1,
                             std::min<size_t>(p[slots[i]], kPage - slots[i] - 1));
        Store32(slot + 2, i < prefixes.size() ? prefixes[i] : Node::Prefix(key));
    }
    return page;
}

TEST_F(Structure, DamagedLeavesAreCorruptForEveryCallAndEveryGeneration) {
    // Entry "b" laid inside the text of entry "a": each is well formed and
    // within the page, but they share bytes.
    const std::string inner = Entry("b", "xy");
    const std::string outer = Entry("a", inner);
    // Entry "a" whose text runs two bytes into entry "b" right after it.
    const std::string b = Entry("b", "xy");
    std::string a = Entry("a", "??" + b.substr(0, 2));
    struct Case {
        const char *what;
        std::vector<std::string> keys;  // the records the store holds
        std::vector<uint16_t> slots;
        std::vector<std::pair<uint16_t, std::string>> placed;
        std::vector<uint32_t> prefixes = {};
    } cases[] = {
        {"an entry inside another's record",
         {"a", "b"},
         {900, static_cast<uint16_t>(900 + 6)},
         {{900, outer}}},
        {"an entry running into its neighbour",
         {"a", "b"},
         {static_cast<uint16_t>(1000 - a.size() + 2), 1000},
         {{1000, b}, {static_cast<uint16_t>(1000 - a.size() + 2), a}}},
        {"two slots at one entry", {"a", "b"}, {900, 900}, {{900, Entry("a", "xy")}}},
        // A quarter of the page's room is the most a leaf entry may take; the
        // next split would put more than a page into one half.
        {"an entry longer than a page allows",
         {"a"},
         {300},
         {{300, Entry("a", std::string(600, 'z'))}}},
        // Entries in order, but the slots' copies of their keys are not: a
        // search would go astray.
        {"slots whose key prefixes do not match their keys",
         {"a", "b"},
         {900, 950},
         {{900, Entry("a", "xy")}, {950, Entry("b", "xy")}},
         {Node::Prefix("a"), Node::Prefix("0")}},
    };
    // Generations: the last commit's, and the next two (what a write session
    // gives the pages it writes), which a page from disk may claim as well.
    for (const auto &c : cases) {
        for (uint64_t ahead : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.what) + ", generation +" + std::to_string(ahead));
            if (Exists(base_ + ".ism")) {
                const char *name = base_.c_str();
                ASSERT_EQ(VmxKill(&name), VMX_OK);
            }
            ASSERT_EQ(CreateStore(base_, "$", kPage), VMX_OK);
            int32_t h = 0;
            ASSERT_EQ(OpenStore(base_, VMX_ACCESS_READWRITE, &h), VMX_OK);
            std::vector<unsigned char> block(sizeof(const char *));
            for (const auto &key : c.keys) {
                const char *text = "xy", *k = key.c_str();
                std::memcpy(block.data(), &text, sizeof text);
                int16_t mode = 0;
                ASSERT_EQ(VmxPut(&h, &k, block.data(), &mode), VMX_OK);
            }
            ASSERT_EQ(VmxClose(&h), VMX_OK);
            ASSERT_EQ(Verify(base_), VMX_OK);
            // One session of one leaf: the root is page 1 of .isd.
            SetPage(".isd", 1, LeafPage(1, Generation() + ahead, c.slots, c.placed, c.prefixes));

            std::string message;
            EXPECT_EQ(Verify(base_, nullptr, &message), VMX_CORRUPT);
            EXPECT_NE(message.find(".isd"), std::string::npos) << message;
            int16_t read;
            ReadAll(base_, &read);
            EXPECT_EQ(read, VMX_CORRUPT);

            // Puts enough to split the leaf: the first meets the damage, and
            // the session ends without a commit.
            ASSERT_EQ(OpenStore(base_, VMX_ACCESS_READWRITE, &h), VMX_OK);
            std::vector<int16_t> results;
            for (int i = 0; i < 12; ++i) {
                const std::string key = "c" + std::to_string(i), text(200, 't');
                const char *k = key.c_str(), *t = text.c_str();
                std::memcpy(block.data(), &t, sizeof t);
                int16_t mode = 0;
                results.push_back(VmxPut(&h, &k, block.data(), &mode));
            }
            EXPECT_EQ(results, std::vector<int16_t>(12, VMX_CORRUPT));
            EXPECT_EQ(VmxClose(&h), VMX_CORRUPT);
            // The session did not close; the state before it, damage and all,
            // is what the next reader finds.
            EXPECT_EQ(Verify(base_), VMX_CORRUPT);
            ReadAll(base_, &read);
            EXPECT_EQ(read, VMX_CORRUPT);
        }
    }
}

// A tree of three levels at the smallest page size, in one session.
void MakeTree(const std::string &base) {
    std::map<std::string, Record> records;
    for (int i = 0; i < 3000; ++i) records["key" + std::to_string(100000 + i)] = {"r"};
    MakeStore(base, records, kPage);
}

TEST_F(Structure, BranchesSharingChildrenStopTheWalkAtTheFirstPageSeenTwice) {
    MakeTree(base_);
    std::string slot = GetPage(".ism", SlotInForce());
    const uint32_t root = Load32(reinterpret_cast<const uint8_t *>(slot.data()) + 40);
    ASSERT_EQ(Load32(reinterpret_cast<const uint8_t *>(slot.data()) + 36), 3u);
    // Every child of the root and of the root's children the same page: a
    // walk that followed each reference would read the subtree many times
    // over.
    std::string page = GetPage(".isl", root);
    auto *p = reinterpret_cast<uint8_t *>(page.data());
    const uint32_t first = Load32(p + 28);
    const uint16_t count = Load16(p + 6);
    ASSERT_GE(count, 1);
    for (int i = 0; i < count; ++i) {
        uint8_t *e = p + Load16(p + SlotsBegin(Load16(p + 4)) + SlotBytes(kFormatVersion) * i);
        Store32(e + 1 + e[0], first);
    }
    SetPage(".isl", root, page);

    std::string message;
    EXPECT_EQ(Verify(base_, nullptr, &message), VMX_CORRUPT);
    EXPECT_NE(message.find("used twice"), std::string::npos) << message;
    int16_t read;
    ReadAll(base_, &read);
    EXPECT_EQ(read, VMX_CORRUPT);  // keys run backwards where the subtree repeats
}

// A separator of the root that disagrees with the leaves beside it: a scan
// gives what the searches for its keys find, step after step, whether it
// reads the next entry of a leaf or searches for it.
TEST_F(Structure, ASeparatorThatDisagreesWithItsLeavesIsMetByAScanAsBySearches) {
    std::map<std::string, Record> records;
    for (int i = 0; i < 200; ++i) records["key" + std::to_string(100000 + i)] = {"r"};
    MakeStore(base_, records, kPage);
    const std::string slot = GetPage(".ism", SlotInForce());
    ASSERT_EQ(Load32(reinterpret_cast<const uint8_t *>(slot.data()) + 36), 2u);
    const uint32_t root = Load32(reinterpret_cast<const uint8_t *>(slot.data()) + 40);
    const std::string original = GetPage(".isl", root);
    // The root's first separator, and the keys of the leaves on either side.
    std::string copy = original;
    const Node branch(reinterpret_cast<uint8_t *>(copy.data()), kPage, NodeKind::kBranch);
    ASSERT_GE(branch.count(), 2);
    const std::string_view separator = branch.Key(0);
    std::vector<std::string> left, right;
    for (auto [child, keys] : {std::pair{branch.Child(0), &left}, {branch.Child(1), &right}}) {
        std::string leaf = GetPage(".isd", child);
        const Node node(reinterpret_cast<uint8_t *>(leaf.data()), kPage, NodeKind::kLeaf);
        for (int i = 0; i < node.count(); ++i) keys->emplace_back(node.Key(i));
    }
    ASSERT_GE(right.size(), 3u);
    ASSERT_EQ(separator, right[0]);

    const struct {
        const char *what;
        std::string separator;  // of the keys' length, in place of the first
        std::string last;       // the last key the scan gives
        int16_t result;
    } cases[] = {
        // The search for the right leaf's first key goes left, where the keys
        // run out, and comes back to the same key: out of order.
        {"above the right leaf's first keys", right[2], right[0], VMX_CORRUPT},
        // The search for the left leaf's last key goes right and finds the
        // key after it there: nothing is left out.
        {"at the left leaf's last key", left.back(), records.rbegin()->first, VMX_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.separator.size(), separator.size());
        std::string page = original;
        page.replace(static_cast<size_t>(separator.data() - copy.data()), c.separator.size(),
                     c.separator);
        SetPage(".isl", root, page);
        EXPECT_EQ(Verify(base_), VMX_CORRUPT);
        int16_t result;
        const auto read = ReadAll(base_, &result);
        EXPECT_EQ(result, c.result);
        ASSERT_FALSE(read.empty());
        EXPECT_EQ(read.rbegin()->first, c.last);
        EXPECT_EQ(read.size(),
                  static_cast<size_t>(std::distance(records.begin(), records.upper_bound(c.last))));
    }
}

TEST_F(Structure, ACommitClaimingAHugeFileCostsNoMemoryForThePagesItClaims) {
    MakeTree(base_);
    const uint32_t n = SlotInForce();
    std::string slot = GetPage(".ism", n);
    auto *p = reinterpret_cast<uint8_t *>(slot.data());
    const uint32_t data_pages = Load32(p + 44);
    // The largest count a commit can name, the file grown to match without
    // taking any disk: one bit per page claimed would be 512 MiB.
    Store32(p + 44, UINT32_MAX);
    SetPage(".ism", n, slot);
    std::error_code ec;
    std::filesystem::resize_file(base_ + ".isd", uint64_t{UINT32_MAX} * kPage, ec);
    if (ec) GTEST_SKIP() << "no sparse file of 4 TiB here: " << ec.message();

    const long peak_before = PeakMemoryKiB();
    std::string message;
    EXPECT_EQ(Verify(base_, nullptr, &message), VMX_CORRUPT);
    EXPECT_NE(message.find("page " + std::to_string(data_pages) + " is neither in use nor free"),
              std::string::npos)
        << message;
    int16_t read;
    auto records = ReadAll(base_, &read);
    EXPECT_EQ(read, VMX_OK);
    EXPECT_EQ(records.size(), 3000u);
    EXPECT_LT(PeakMemoryKiB() - peak_before, 64 * 1024) << "KiB more at the peak";
}

TEST_F(Structure, AFreeListNamingAPageTwiceOrOutsideTheFileIsCorrupt) {
    // Two sessions: the second copies the rightmost path, and the pages it
    // replaced make a free list: .isd pages first, then .isl pages.
    MakeTree(base_);
    int32_t h = 0;
    ASSERT_EQ(OpenStore(base_, VMX_ACCESS_READWRITE, &h), VMX_OK);
    ASSERT_EQ(Put(h, "zzz", {"last"}), VMX_OK);
    ASSERT_EQ(VmxClose(&h), VMX_OK);
    const std::string slot = GetPage(".ism", SlotInForce());
    const auto *s = reinterpret_cast<const uint8_t *>(slot.data());
    const uint32_t free_page = Load32(s + 56), index_pages = Load32(s + 48);
    ASSERT_EQ(Load32(s + 60), 1u);
    ASSERT_GE(Load32(s + 68), 2u);
    const std::string original = GetPage(".isf", free_page);
    // Where the first two free .isl pages are listed, and the first of them.
    const size_t at = kPageHeaderBytes + 4 * Load32(s + 64);
    const uint32_t listed = Load32(reinterpret_cast<const uint8_t *>(original.data()) + at);

    struct Case {
        const char *what;
        uint32_t first, second;
    } cases[] = {
        {"a page listed twice", listed, listed},
        {"page 0", 0, listed},
        {"a page past the file", index_pages, listed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string page = original;
        auto *p = reinterpret_cast<uint8_t *>(page.data());
        Store32(p + at, c.first);
        Store32(p + at + 4, c.second);
        SetPage(".isf", free_page, page);
        std::string message;
        EXPECT_EQ(Verify(base_, nullptr, &message), VMX_CORRUPT);
        EXPECT_NE(message.find("bad free page"), std::string::npos) << message;
        EXPECT_EQ(OpenStore(base_, VMX_ACCESS_READ, &h), VMX_CORRUPT);
    }
}

}  // namespace
}  // namespace vbis::test
