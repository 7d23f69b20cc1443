// Deleting records through the C interface: results, and trees that shrink.
// Small pages and long keys make trees of several levels from a few hundred
// records, so that deletes empty leaves, then branches, then the root; every
// session ends with a full verify, which also checks that each page given up
// is listed free exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "testing/test_util.h"
#include "vbis4032.h"

namespace vbis::test {
namespace {

using Records = std::map<std::string, Record>;

int16_t Delete(int32_t handle, const std::string &key) {
    const char *k = key.c_str();
    return VmxDelete(&handle, &k);
}

// Keys of `length` bytes that sort as `i` does; long keys fill branches fast
// (40, the most the registry's layout takes, makes about twenty to a branch).
std::string LongKey(int i, size_t length = 40) {
    std::string n = std::to_string(i);
    std::string key = std::string(5 - n.size(), '0') + n;
    return key + std::string(length - key.size(), static_cast<char>('a' + i % 26));
}

Record ValueOf(int i) {
    return Record("record " + std::to_string(i), static_cast<int16_t>(i), 1,
                  std::string(static_cast<size_t>(60 + i % 90), 'x'));
}

VmxStoreStats StatOf(const std::string &base) {
    VmxStoreStats stats{};
    int32_t h = 0;
    EXPECT_EQ(OpenStore(base, VMX_ACCESS_READ, &h), VMX_OK);
    EXPECT_EQ(VmxStat(&h, &stats), VMX_OK);
    EXPECT_EQ(VmxClose(&h), VMX_OK);
    return stats;
}

// Verifies the store and compares it with `expected`.
void ExpectHolds(const std::string &base, const Records &expected) {
    int32_t n = -1;
    std::string message;
    ASSERT_EQ(Verify(base, &n, &message), VMX_OK) << message;
    EXPECT_EQ(n, static_cast<int32_t>(expected.size()));
    int16_t r;
    EXPECT_EQ(ReadAll(base, &r), expected);
    EXPECT_EQ(r, VMX_OK);
}

TEST(Delete, Results) {
    TempDir dir;
    const std::string base = dir / "s";
    MakeStore(base, {{"AD", {"AD", 1, 1}}, {"YY", {"Azienda di prova", 1, 1}}});

    int32_t reader = 0;
    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READ, &reader), VMX_OK);
    EXPECT_EQ(Delete(reader, "AD"), VMX_READ_ONLY);
    ASSERT_EQ(VmxClose(&reader), VMX_OK);

    int32_t h = 0;
    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h), VMX_OK);
    const struct {
        const char *what;
        std::string key;
        int16_t result;
    } cases[] = {
        {"absent", "ZZ", VMX_NOT_FOUND},
        {"another case", "ad", VMX_NOT_FOUND},
        {"a prefix", "A", VMX_NOT_FOUND},
        {"empty key", "", VMX_BAD_ARGUMENT},
        {"longer than the layout allows", std::string(41, 'A'), VMX_BAD_ARGUMENT},
        {"present", "AD", VMX_OK},
        {"deleted already", "AD", VMX_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Delete(h, c.key), c.result);
    }
    const char *key = "YY";
    const char *null_key = nullptr;
    const int32_t closed = 12345;
    EXPECT_EQ(VmxDelete(&h, nullptr), VMX_BAD_ARGUMENT);
    EXPECT_EQ(VmxDelete(&h, &null_key), VMX_BAD_ARGUMENT);
    EXPECT_EQ(VmxDelete(nullptr, &key), VMX_BAD_HANDLE);
    EXPECT_EQ(VmxDelete(&closed, &key), VMX_BAD_HANDLE);
    int32_t count = 0;
    EXPECT_EQ(VmxCount(&h, &count), VMX_OK);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(VmxClose(&h), VMX_OK);
    ExpectHolds(base, {{"YY", {"Azienda di prova", 1, 1}}});
}

// Every record deleted, in several orders, from a tree of several levels:
// the tree shrinks to nothing, every page is free, and the store takes new
// records afterwards.
TEST(Delete, EveryRecordInEveryOrderLeavesAnEmptyStoreThatCarriesOn) {
    constexpr int kRecords = 300;
    std::vector<int> ascending(kRecords);
    for (int i = 0; i < kRecords; ++i) ascending[i] = i;
    std::vector<int> descending(ascending.rbegin(), ascending.rend());
    std::vector<int> shuffled = ascending;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    std::vector<int> odd_then_even;
    for (int i = 1; i < kRecords; i += 2) odd_then_even.push_back(i);
    for (int i = 0; i < kRecords; i += 2) odd_then_even.push_back(i);
    std::vector<int> middle_out;
    for (int d = 0; d < kRecords; ++d) {
        int i = kRecords / 2 + (d % 2 == 0 ? d / 2 : -(d / 2 + 1));
        middle_out.push_back(i);
    }
    const struct {
        const char *name;
        std::vector<int> order;
        int sessions;  // the deletes spread over this many sessions
    } cases[] = {
        {"ascending", ascending, 1},
        {"descending", descending, 1},
        {"shuffled", shuffled, 1},
        {"odd then even", odd_then_even, 1},
        {"middle out", middle_out, 1},
        {"shuffled, 5 sessions", shuffled, 5},
        {"ascending, 3 sessions", ascending, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string base = dir / "s";
        Records expected;
        for (int i = 0; i < kRecords; ++i) expected[LongKey(i)] = ValueOf(i);
        MakeStore(base, expected, 1024);
        ASSERT_GE(StatOf(base).depth, 3);

        size_t next = 0;
        for (int session = 0; session < c.sessions; ++session) {
            int32_t h = 0;
            ASSERT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h), VMX_OK);
            const size_t end = c.order.size() * (session + 1) / c.sessions;
            for (; next < end; ++next) {
                const std::string key = LongKey(c.order[next]);
                ASSERT_EQ(Delete(h, key), VMX_OK) << "delete " << next;
                expected.erase(key);
            }
            ASSERT_EQ(VmxClose(&h), VMX_OK);
            ExpectHolds(base, expected);
        }
        VmxStoreStats stats = StatOf(base);
        EXPECT_EQ(stats.depth, 0);
        EXPECT_EQ(stats.leaf_pages, 0);
        EXPECT_EQ(stats.free_pages[0], stats.pages[0] - 1);
        EXPECT_EQ(stats.free_pages[1], stats.pages[1] - 1);

        // Empty, it takes records again, reusing the pages freed.
        const int32_t data_pages = stats.pages[0];
        int32_t h = 0;
        ASSERT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h), VMX_OK);
        for (int i = 0; i < kRecords; i += 3) {
            ASSERT_EQ(Put(h, LongKey(i), ValueOf(i)), VMX_OK);
            expected[LongKey(i)] = ValueOf(i);
        }
        ASSERT_EQ(VmxClose(&h), VMX_OK);
        ExpectHolds(base, expected);
        EXPECT_EQ(StatOf(base).pages[0], data_pages);
    }
}

TEST(Delete, DeletedThenPutAgainInTheSameSessionAndTheNext) {
    TempDir dir;
    const std::string base = dir / "s";
    Records expected;
    for (int i = 0; i < 40; ++i) expected[LongKey(i)] = ValueOf(i);
    MakeStore(base, expected, 1024);

    int32_t h = 0;
    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h), VMX_OK);
    for (int i = 0; i < 40; i += 2) {
        ASSERT_EQ(Delete(h, LongKey(i)), VMX_OK);
        ASSERT_EQ(Put(h, LongKey(i), ValueOf(i + 1000)), VMX_OK);
        expected[LongKey(i)] = ValueOf(i + 1000);
    }
    ASSERT_EQ(Delete(h, LongKey(1)), VMX_OK);
    ASSERT_EQ(Delete(h, LongKey(1)), VMX_NOT_FOUND);
    expected.erase(LongKey(1));
    ASSERT_EQ(VmxClose(&h), VMX_OK);
    ExpectHolds(base, expected);

    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h), VMX_OK);
    ASSERT_EQ(Put(h, LongKey(1), ValueOf(1)), VMX_OK);
    expected[LongKey(1)] = ValueOf(1);
    ASSERT_EQ(VmxClose(&h), VMX_OK);
    ExpectHolds(base, expected);
}

TEST(Delete, AnIterationCarriesOnPastTheKeyItDeleted) {
    TempDir dir;
    const std::string base = dir / "s";
    Records expected;
    for (int i = 0; i < 100; ++i) expected[LongKey(i)] = ValueOf(i);
    MakeStore(base, expected, 1024);

    // Every other record deleted as the iteration reaches it.
    int32_t h = 0;
    ASSERT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h), VMX_OK);
    std::vector<unsigned char> block(Record().Block().size());
    const char *key = nullptr;
    std::vector<std::string> seen;
    for (int16_t r = VmxFirst(&h, &key, block.data()); r != VMX_NOT_FOUND;
         r = VmxNext(&h, &key, block.data())) {
        ASSERT_EQ(r, VMX_OK);
        seen.push_back(key);
        if (seen.size() % 2 == 1) {
            ASSERT_EQ(Delete(h, seen.back()), VMX_OK);
            expected.erase(seen.back());
        }
    }
    EXPECT_EQ(seen.size(), 100u);
    ASSERT_EQ(VmxClose(&h), VMX_OK);
    ExpectHolds(base, expected);
}

// Puts and deletes at random over many sessions, with keys of many lengths so
// that separators change length when branches share their children anew; the
// store must agree with a map after each session. Keys of 180 to 200 bytes in
// 1 KiB pages leave room for four to a branch, so that a branch left with one
// child often finds its sibling full.
TEST(Delete, RandomSessionsOfPutsAndDeletesAgreeWithAMap) {
    const struct {
        int32_t page_size;
        int key_min, key_spread;
        size_t text_max;
        int min_depth;
    } cases[] = {
        {1024, 5, 120, 80, 4},
        {1024, 180, 21, 0, 5},
        {4096, 5, 120, 80, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("page size " + std::to_string(c.page_size) + ", keys from " +
                     std::to_string(c.key_min));
        TempDir dir;
        const std::string base = dir / "s";
        // The registry's fields with keys of up to 255 bytes.
        ASSERT_EQ(CreateStore(base, "$,$,$,$,%,%,$", c.page_size), VMX_OK);
        std::mt19937 rng(c.page_size + c.key_min);
        Records expected;
        int max_depth = 0;
        for (int session = 0; session < 16; ++session) {
            int32_t h = 0;
            ASSERT_EQ(OpenStore(base, VMX_ACCESS_READWRITE, &h), VMX_OK);
            // Growing in the first sessions, shrinking in the last ones.
            const unsigned put_share = session < 8 ? 70 : 25;
            for (int i = 0; i < 1500; ++i) {
                const int n = static_cast<int>(rng() % 2000);
                const std::string key =
                    LongKey(n, static_cast<size_t>(c.key_min + n % c.key_spread));
                if (rng() % 100 < put_share) {
                    Record value(std::to_string(n + session), static_cast<int16_t>(n), 1);
                    value.text3 = std::string(n % (c.text_max + 1), 'x');
                    ASSERT_EQ(Put(h, key, value), VMX_OK);
                    expected[key] = value;
                } else {
                    const int16_t want = expected.erase(key) ? VMX_OK : VMX_NOT_FOUND;
                    ASSERT_EQ(Delete(h, key), want) << key;
                }
            }
            VmxStoreStats stats{};
            ASSERT_EQ(VmxStat(&h, &stats), VMX_OK);
            max_depth = std::max(max_depth, stats.depth);
            ASSERT_EQ(VmxClose(&h), VMX_OK);
            int32_t n = -1;
            std::string message;
            ASSERT_EQ(Verify(base, &n, &message), VMX_OK)
                << "session " << session << ": " << message;
            ASSERT_EQ(n, static_cast<int32_t>(expected.size()));
        }
        EXPECT_GE(max_depth, c.min_depth);
        ExpectHolds(base, expected);
    }
}

}  // namespace
}  // namespace vbis::test
