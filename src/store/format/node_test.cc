// The search inside a page: with the key prefixes of version 2 in the slots
// it must find exactly what the plain binary search of version 1 finds, for
// keys of any length and any byte, and keep finding it when entries move.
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
        if (!leaf) Store32(bytes.data() + 24, 1);  // a branch over leaves
    }
    Node node(bool leaf) {
        return Node(bytes.data(), kPage, leaf ? NodeKind::kLeaf : NodeKind::kBranch);
    }
    std::vector<uint8_t> bytes;
};

std::string EntryOf(const std::string &key, bool leaf) {
    std::string entry;
    if (leaf) {
        Node::LeafEntry(key, "record", &entry);
    } else {
        Node::BranchEntry(key, 7, &entry);
    }
    return entry;
}

TEST(Node, SearchesOfBothVersionsFindWhatASortedListFinds) {
    std::vector<std::string> sorted = kKeys;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (uint32_t version : {1u, 2u}) {
        for (bool leaf : {true, false}) {
            SCOPED_TRACE("version " + std::to_string(version) + (leaf ? ", leaf" : ", branch"));
            PageOf page(version, leaf);
            Node node = page.node(leaf);
            // Inserted out of order, then removed and put back until the
            // page has compacted its entries more than once, so that slots
            // and entries have moved by the time of the search.
            std::vector<std::string> order = sorted;
            std::reverse(order.begin(), order.end());
            for (const auto &k : order) ASSERT_TRUE(node.Insert(0, EntryOf(k, leaf)));
            for (int round = 0; round < 200; ++round) {
                for (int i = 0; i < 5; ++i) node.Remove(3);
                for (int i = 0; i < 5; ++i) {
                    ASSERT_TRUE(node.Insert(3 + i, EntryOf(sorted[3 + i], leaf)));
                }
            }
            ASSERT_EQ(node.Check(255, nullptr), "");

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

}  // namespace
}  // namespace vbis
