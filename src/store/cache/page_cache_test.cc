// The page cache that every open store shares: its budget across stores, and what becomes of a
// write error while one store's pages are evicted on behalf of another.
#include "cache/page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "engine/store.h"
#include "testing/fault_env.h"
#include "testing/test_util.h"

namespace vbis::test {
namespace {

std::string KeyOf(int i) {
    return "key" + std::to_string(i * 7919 % 100003);
}

Status PutRange(Store *store, int from, int to, const std::string &prefix) {
    for (int i = from; i < to; ++i) {
        const Record record(prefix + std::to_string(i));
        auto block = record.Block();  // refers to the record's texts
        VBIS_RETURN_IF_ERROR(store->Put(KeyOf(i), block.data(), VMX_PUT_UPSERT));
    }
    return Status();
}

TEST(PageCache, TwoStoresOpenAtOnceStayWithinOneBudget) {
    TempDir dir;
    const std::string a = dir / "a", b = dir / "b";
    ASSERT_EQ(CreateStore(a, kRegistryLayout, 1024), VMX_OK);
    ASSERT_EQ(CreateStore(b, kRegistryLayout, 1024), VMX_OK);
    constexpr size_t kBudget = 64 * 1024;
    BudgetForTest budget(kBudget);
    std::unique_ptr<Store> sa, sb;
    ASSERT_TRUE(Store::Open(Env::Default(), a, Access::kReadWrite, Unclosed::kRefuse, &sa).ok());
    ASSERT_TRUE(Store::Open(Env::Default(), b, Access::kReadWrite, Unclosed::kRefuse, &sb).ok());
    // Each store alone outgrows the budget many times over; whatever one
    // call holds beyond it (its path and a split) is gone at the next.
    size_t most = 0;
    for (int i = 0; i < 3000; i += 100) {
        ASSERT_TRUE(PutRange(sa.get(), i, i + 100, "a").ok());
        ASSERT_TRUE(PutRange(sb.get(), i, i + 100, "b").ok());
        most = std::max(most, PageCache::Instance().resident_bytes());
    }
    EXPECT_LE(most, kBudget + 16 * 1024);
    ASSERT_TRUE(sa->Close().ok());
    ASSERT_TRUE(sb->Close().ok());

    // The pages each store lost to the other's calls were written whole.
    for (const auto &[base, prefix] : {std::pair{a, "a"}, std::pair{b, "b"}}) {
        int16_t result;
        auto records = ReadAll(base, &result);
        ASSERT_EQ(result, VMX_OK);
        ASSERT_EQ(records.size(), 3000u);
        for (int i = 0; i < 3000; ++i) {
            ASSERT_EQ(records[KeyOf(i)].name, prefix + std::to_string(i));
        }
        EXPECT_EQ(Verify(base), VMX_OK);
    }
}

TEST(PageCache, TheBudgetFollowsTheStoresOpenWithinItsBounds) {
    TempDir dir;
    const std::string base = dir / "grows";
    ASSERT_EQ(CreateStore(base, kRegistryLayout, 1024), VMX_OK);
    PageCache &cache = PageCache::Instance();
    constexpr size_t kFloor = 16 * 1024, kCeiling = 128 * 1024;
    BudgetForTest bounds(PageCache::Bounds{kFloor, kCeiling});
    const size_t before = cache.store_bytes();
    {
        std::unique_ptr<Store> store;
        ASSERT_TRUE(
            Store::Open(Env::Default(), base, Access::kReadWrite, Unclosed::kRefuse, &store).ok());
        EXPECT_EQ(cache.budget(), kFloor);
        size_t grown = cache.store_bytes();
        for (int i = 0; i < 4000; i += 200) {
            ASSERT_TRUE(PutRange(store.get(), i, i + 200, "r").ok());
            // The pages the session adds count at once, long before the
            // files grow at the close.
            EXPECT_GE(cache.store_bytes(), grown);
            grown = cache.store_bytes();
            EXPECT_EQ(cache.budget(), std::clamp(grown - before, kFloor, kCeiling));
            EXPECT_LE(cache.resident_bytes(), cache.budget() + 16 * 1024);
        }
        EXPECT_EQ(cache.budget(), kCeiling);
        ASSERT_TRUE(store->Close().ok());
    }
    EXPECT_EQ(cache.store_bytes(), before);

    // A store within the ceiling is read from its files once: a second
    // pass of gets finds every page in memory.
    cache.SetBounds({kFloor, 64 << 20});
    FaultEnv counting(0, Fault::kIo);
    std::unique_ptr<Store> reader;
    ASSERT_TRUE(Store::Open(&counting, base, Access::kRead, Unclosed::kRefuse, &reader).ok());
    std::vector<uint8_t> block(reader->layout().block_size());
    for (int pass = 0; pass < 2; ++pass) {
        const long calls = counting.calls();
        for (int i = 0; i < 4000; ++i) {
            ASSERT_TRUE(reader->Get(KeyOf(i), block.data()).ok());
        }
        if (pass == 1) {
            EXPECT_EQ(counting.calls(), calls);
        }
    }
}

TEST(PageCache, TheDefaultCeilingIsAShareOfTheMachinesMemory) {
    constexpr uint64_t kMiB = 1 << 20;
    const bool narrow = sizeof(void *) < 8;
    struct Case {
        uint64_t memory;
        uint64_t ceiling;
    };
    for (const Case &c :
         {Case{0, 48 * kMiB}, Case{128 * kMiB, 48 * kMiB}, Case{1024 * kMiB, 256 * kMiB},
          Case{24 * 1024 * kMiB, narrow ? 512 * kMiB : 6 * 1024 * kMiB}}) {
        EXPECT_EQ(PageCache::DefaultCeiling(c.memory), c.ceiling) << c.memory;
    }
}

TEST(PageCache, FramesOfSeveralSlabsAndSizesNeverOverlapAndComeBackAfterUse) {
    PageCache &cache = PageCache::Instance();
    std::lock_guard<Mutex> lock(cache.mutex());
    std::mt19937 random(5);
    // More frames than a few slabs hold, of two sizes, each filled with a
    // byte of its own: a frame given out twice, or two that overlap, show
    // as a byte changed.
    struct Held {
        Page *page;
        uint8_t fill;
    };
    std::vector<Held> held;
    auto take = [&](uint32_t size) {
        Page *page = cache.Take(size);
        ASSERT_EQ(page->size, size);
        const auto fill = static_cast<uint8_t>(random());
        std::memset(page->data(), fill, size);
        held.push_back({page, fill});
    };
    auto intact = [&] {
        for (const Held &h : held) {
            for (uint32_t i = 0; i < h.page->size; i += 511) {
                if (h.page->data()[i] != h.fill) return false;
            }
        }
        return true;
    };
    for (int i = 0; i < 1500; ++i) take(i % 10 == 0 ? 32 * 1024 : 4 * 1024);
    ASSERT_TRUE(intact());
    for (int round = 0; round < 3; ++round) {
        std::shuffle(held.begin(), held.end(), random);
        for (size_t i = held.size() / 2; i < held.size(); ++i) cache.Give(held[i].page);
        held.resize(held.size() / 2);
        ASSERT_TRUE(intact());
        for (int i = 0; i < 700; ++i) take(i % 10 == 0 ? 32 * 1024 : 4 * 1024);
        ASSERT_TRUE(intact());
    }
    for (const Held &h : held) cache.Give(h.page);
}

TEST(PageCache, AWriteErrorEvictingAStoresPageEndsThatStoresSessionOnly) {
    TempDir dir;
    const std::string a = dir / "a", b = dir / "b", twin = dir / "twin";
    MakeStore(a, {{"kept", Record("committed")}}, 1024);
    MakeStore(twin, {{"kept", Record("committed")}}, 1024);
    MakeStore(b, {{"other", Record("b")}}, 1024);
    BudgetForTest budget(PageCache::kDefaultBudget);

    // The file-system calls a session of A makes before anything is
    // evicted, counted on its twin with nothing failing; the next call is
    // the first write of an evicted page.
    long calls_before_eviction = 0;
    {
        FaultEnv counting(0, Fault::kIo);
        std::unique_ptr<Store> st;
        ASSERT_TRUE(Store::Open(&counting, twin, Access::kReadWrite, Unclosed::kRefuse, &st).ok());
        ASSERT_TRUE(PutRange(st.get(), 0, 200, "a").ok());
        calls_before_eviction = counting.calls();
    }

    FaultEnv failing(calls_before_eviction + 1, Fault::kIo);
    std::unique_ptr<Store> sa, sb;
    ASSERT_TRUE(Store::Open(&failing, a, Access::kReadWrite, Unclosed::kRefuse, &sa).ok());
    ASSERT_TRUE(Store::Open(Env::Default(), b, Access::kReadWrite, Unclosed::kRefuse, &sb).ok());
    ASSERT_TRUE(PutRange(sa.get(), 0, 200, "a").ok());
    ASSERT_FALSE(failing.fired());

    // B's next call makes room by evicting A's dirty pages: the write
    // fails, and B goes on.
    PageCache::Instance().SetBudget(4 * 1024);
    const Record b2("b2");
    auto block = b2.Block();
    ASSERT_TRUE(sb->Put("other2", block.data(), VMX_PUT_UPSERT).ok());
    EXPECT_TRUE(failing.fired());
    ASSERT_TRUE(sb->Close().ok());

    // A's session reports the error at its next call and at Close, and
    // its store keeps the last commit.
    EXPECT_EQ(sa->Put("more", block.data(), VMX_PUT_UPSERT).code(), VMX_IO_ERROR);
    EXPECT_EQ(sa->Close().code(), VMX_IO_ERROR);
    int16_t result;
    auto records = ReadAll(a, &result, VMX_OPEN_RECOVER);
    ASSERT_EQ(result, VMX_OK);
    EXPECT_EQ(records, (std::map<std::string, Record>{{"kept", Record("committed")}}));
    EXPECT_EQ(ReadAll(b, &result).size(), 2u);
}

}  // namespace
}  // namespace vbis::test

namespace vbis::test {
namespace {

// Calls on different stores run at once, sharing the cache and its budget:
// two threads write a store each, and a third verifies a third store, under
// a budget of a few pages, so that each evicts the others' pages all along.
TEST(PageCacheThreads, StoresWrittenAtOnceEvictEachOthersPagesSafely) {
    TempDir dir;
    const std::string a = dir / "a", b = dir / "b", c = dir / "c";
    std::map<std::string, Record> records;
    for (int i = 0; i < 1500; ++i) records[KeyOf(i)] = Record("c" + std::to_string(i));
    MakeStore(c, records, 1024);
    ASSERT_EQ(CreateStore(a, kRegistryLayout, 1024), VMX_OK);
    ASSERT_EQ(CreateStore(b, kRegistryLayout, 1024), VMX_OK);
    BudgetForTest budget(32 * 1024);

    auto write = [](const std::string &base, const std::string &prefix, int16_t *result) {
        int32_t h = 0;
        *result = OpenStore(base, VMX_ACCESS_READWRITE, &h);
        for (int i = 0; i < 3000 && *result == VMX_OK; ++i) {
            *result = Put(h, KeyOf(i), Record(prefix + std::to_string(i)));
        }
        const int16_t closed = VmxClose(&h);
        if (*result == VMX_OK) *result = closed;
    };
    int16_t ra = -1, rb = -1, rc = -1;
    std::thread ta(write, a, "a", &ra), tb(write, b, "b", &rb);
    std::thread tc([&] {
        for (int round = 0; round < 5; ++round) {
            int32_t count = 0;
            rc = Verify(c, &count);
            if (rc == VMX_OK && count != 1500) rc = VMX_CORRUPT;
            if (rc != VMX_OK) break;
        }
    });
    ta.join();
    tb.join();
    tc.join();
    ASSERT_EQ(ra, VMX_OK);
    ASSERT_EQ(rb, VMX_OK);
    ASSERT_EQ(rc, VMX_OK);
    for (const auto &[base, prefix] : {std::pair{a, "a"}, std::pair{b, "b"}}) {
        int16_t result;
        auto got = ReadAll(base, &result);
        ASSERT_EQ(result, VMX_OK);
        ASSERT_EQ(got.size(), 3000u);
        for (int i = 0; i < 3000; ++i) ASSERT_EQ(got[KeyOf(i)].name, prefix + std::to_string(i));
        EXPECT_EQ(Verify(base), VMX_OK);
    }
}

// A get on one store does not wait for a verify of another: while the
// verify runs in one thread, a thousand gets on a small store complete in
// another. Were the verify to hold a lock that gets need, none could finish
// between its start and its end.
TEST(PageCacheThreads, AGetOnOneStoreGoesOnDuringAVerifyOfAnother) {
    TempDir dir;
    const std::string large = dir / "large", small = dir / "small";
    std::map<std::string, Record> records;
    for (int i = 0; i < 60000; ++i) records[KeyOf(i)] = Record(std::string(60, 'r'));
    MakeStore(large, records, 1024);
    MakeStore(small, {{"k", Record("small")}}, 1024);

    int32_t h = 0;
    ASSERT_EQ(OpenStore(small, VMX_ACCESS_READ, &h), VMX_OK);
    std::vector<unsigned char> block(Record().Block().size());
    const char *key = "k";
    ASSERT_EQ(VmxGet(&h, &key, block.data()), VMX_OK);

    std::atomic<int> phase{0};  // 1: the verify is under way, 2: it returned
    int16_t verified = -1;
    std::thread verify([&] {
        phase = 1;
        verified = Verify(large);
        phase = 2;
    });
    while (phase.load() == 0) std::this_thread::yield();
    int during = 0;
    while (phase.load() == 1 && during < 1000) {
        ASSERT_EQ(VmxGet(&h, &key, block.data()), VMX_OK);
        if (phase.load() == 1) ++during;
    }
    verify.join();
    EXPECT_EQ(verified, VMX_OK);
    EXPECT_EQ(during, 1000) << "gets finished while the verify ran";
    EXPECT_EQ(VmxClose(&h), VMX_OK);
}

}  // namespace
}  // namespace vbis::test
