// The search inside a page: with the key prefixes of version 2 in the slots
// it must find exactly what the plain binary search of version 1 finds, for
// keys of any length and any byte, and keep finding it when entries move.
// And the children's generations of a version 3 branch.
#include "format/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "format/format.h"

namespace vbis {
namespace {

constexpr uint32_t kPage = 4096;

// Keys around the four bytes a slot keeps: shorter, equal up to the fourth
// byte, differing only after it, and bytes from 0x80 up that a signed
// comparison would put first.
const std::vector<std::string> kKeys = {
    "\x01",
    "a",
    "ab",
    "abc",
    "abcd",
    "abcd\x01",
    "abcde",
    "abcdf",
    "abce",
    "abd",
    "b",
    "b\x7f",
    "b\x80",
    "b\x80\x01",
    "b\xff",
    "\x7f\xff",
    "\x80",
    "\x80\x80\x80\x80",
    "\x80\x80\x80\x80\x80",
    "\xfe",
    "\xff\xff\xff",
    "\xff\xff\xff\xff",
    "\xff\xff\xff\xff\x01",
};

// What to search for: every key, and beside each one the keys just before
// and just after it.
std::vector<std::string> Probes() {
    std::vector<std::string> probes = {"\x01\x01", "\xff\xff\xff\xff\xff"};
    for (const auto &k : kKeys) {
        probes.push_back(k);
        probes.push_back(k + "\x01");
        probes.push_back(k.substr(0, k.size() - 1));
        std::string below = k;
        below.back() = static_cast<char>(static_cast<uint8_t>(below.back()) - 1);
        probes.push_back(below);
    }
    std::erase(probes, std::string());
    return probes;
}

struct PageOf {
    PageOf(uint32_t version, bool leaf) : bytes(kPage, 0) {
        Store16(bytes.data() + 4, leaf ? LeafKind(version) : BranchKind(version));
        Store32(bytes.data() + 12, kPage);
        Store64(bytes.data() + page_header::kGeneration, 9);
        if (!leaf) {
            Store32(bytes.data() + 24, 1);  // a branch over leaves
            node(false).SetChild(0, 3, 4);
        }
    }
    Node node(bool leaf) {
        return Node(bytes.data(), kPage, leaf ? NodeKind::kLeaf : NodeKind::kBranch);
    }
    std::vector<uint8_t> bytes;
};

// A branch entry's child is 7, of generation 5 where the version names it.
std::string EntryOf(const std::string &key, bool leaf, uint32_t version) {
    std::string entry;
    if (leaf) {
        Node::LeafEntry(key, "record", &entry);
    } else {
        Node::BranchEntry(key, 7, 5, version, &entry);
    }
    return entry;
}

TEST(Node, SearchesOfBothVersionsFindWhatASortedListFinds) {
    std::vector<std::string> sorted = kKeys;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (uint32_t version : {1u, 2u, 3u}) {
        for (bool leaf : {true, false}) {
            SCOPED_TRACE("version " + std::to_string(version) + (leaf ? ", leaf" : ", branch"));
            PageOf page(version, leaf);
            Node node = page.node(leaf);
            // Inserted out of order, then removed and put back until the
            // page has compacted its entries more than once, so that slots
            // and entries have moved by the time of the search.
            std::vector<std::string> order = sorted;
            std::reverse(order.begin(), order.end());
            for (const auto &k : order) ASSERT_TRUE(node.Insert(0, EntryOf(k, leaf, version)));
            for (int round = 0; round < 200; ++round) {
                for (int i = 0; i < 5; ++i) node.Remove(3);
                for (int i = 0; i < 5; ++i) {
                    ASSERT_TRUE(node.Insert(3 + i, EntryOf(sorted[3 + i], leaf, version)));
                }
            }
            ASSERT_EQ(node.Check(255, nullptr), "");
            if (!leaf) {
                // The children and their generations came through the moves.
                const uint64_t named = version >= 3 ? 5 : 0;
                EXPECT_EQ(node.Child(0), 3u);
                EXPECT_EQ(node.ChildGeneration(0), version >= 3 ? 4u : 0u);
                for (int i = 1; i <= node.count(); ++i) {
                    EXPECT_EQ(node.Child(i), 7u);
                    EXPECT_EQ(node.ChildGeneration(i), named);
                    EXPECT_EQ(Node::GenerationOfEntry(node.Entry(i - 1)), named);
                }
            }

            for (const auto &probe : Probes()) {
                auto lower = std::lower_bound(sorted.begin(), sorted.end(), probe);
                auto upper = std::upper_bound(sorted.begin(), sorted.end(), probe);
                bool found;
                EXPECT_EQ(node.LowerBound(probe, &found), lower - sorted.begin()) << probe;
                EXPECT_EQ(found, lower != sorted.end() && *lower == probe) << probe;
                EXPECT_EQ(node.ChildIndex(probe), upper - sorted.begin()) << probe;
            }
        }
    }
}

// A child is never newer than the branch that names it, and no reference
// names generation 0: a version 3 branch that says otherwise is damage.
TEST(Node, AVersion3BranchNamesItsChildrenFromGeneration1UpToItsOwn) {
    struct Case {
        int child;  // whose generation is set
        uint64_t generation;
        const char *why;
    } cases[] = {
        {0, 9, ""},
        {2, 1, ""},
        {0, 0, "bad child generation"},
        {0, 10, "bad child generation"},
        {1, 0, "bad child generation"},
        {2, 10, "bad child generation"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.child) + " at " + std::to_string(c.generation));
        PageOf page(3, false);  // a branch of generation 9
        Node node = page.node(false);
        ASSERT_TRUE(node.Insert(0, EntryOf("a", false, 3)));
        ASSERT_TRUE(node.Insert(1, EntryOf("b", false, 3)));
        node.SetChild(c.child, 11, c.generation);
        EXPECT_EQ(node.Child(c.child), 11u);
        EXPECT_EQ(node.ChildGeneration(c.child), c.generation);
        EXPECT_EQ(node.Check(255, nullptr), c.why);
    }
}

}  // namespace
}  // namespace vbis
