// Salvage of intact stores much larger than the page cache: every record is
// copied, and nothing is reported, however the puts into the new store evict
// pages. A leaf of the source must stay in the cache while its records are
// put into the copy; were its frame reused by the copy's pages, salvage would
// read the copy's bytes as the source's.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cache/page_cache.h"
#include "engine/store.h"
#include "testing/crash_env.h"
#include "vbis4032.h"

namespace vbis::test {
namespace {

class BudgetForTest {
  public:
    explicit BudgetForTest(size_t bytes) : old_(PageCache::Instance().budget()) {
        PageCache::Instance().SetBudget(bytes);
    }
    ~BudgetForTest() { PageCache::Instance().SetBudget(old_); }

  private:
    size_t old_;
};

struct IntactCase {
    int page_size;
    size_t key_length;
    int records;
    size_t budget;  // bytes of the process's page cache
};

// Keys in no order, of `length` bytes, the number last so that they differ
// in their last bytes and every comparison reads them whole.
std::string KeyOf(int i, size_t length) {
    const std::string number = std::to_string(i * 7919 % 100003 + 100000);
    return std::string(length - number.size(), 'k') + number;
}

TEST(Salvage, IntactStoresLargerThanTheCacheAreCopiedWhole) {
    const IntactCase cases[] = {
        {1024, 200, 6000, 64 * 1024},    // three records a leaf, a tree of five levels
        {1024, 8, 20000, 32 * 1024},     // small keys, many records a leaf
        {4096, 200, 12000, 128 * 1024},  // default pages, long keys
        {32768, 255, 8000, 256 * 1024},  // the largest pages: the budget holds eight
    };
    for (const IntactCase &c : cases) {
        SCOPED_TRACE("page size " + std::to_string(c.page_size) + ", keys of " +
                     std::to_string(c.key_length) + " bytes");
        CrashEnv env;
        CreateOptions options;
        options.page_size = c.page_size;
        ASSERT_TRUE(Store::Create(&env, "/d/s", "x255$", options).ok());
        {
            std::unique_ptr<Store> store;
            ASSERT_TRUE(
                Store::Open(&env, "/d/s", Access::kReadWrite, Unclosed::kRefuse, &store).ok());
            for (int i = 0; i < c.records; ++i) {
                const std::string text = "value of " + std::to_string(i);
                const char *block[1] = {text.c_str()};
                ASSERT_TRUE(store->Put(KeyOf(i, c.key_length), block, VMX_PUT_UPSERT).ok());
            }
            ASSERT_TRUE(store->Close().ok());
        }

        BudgetForTest budget(c.budget);
        SalvageReport report;
        Status s = Store::Salvage(&env, "/d/s", "/d/copy", &report);
        ASSERT_TRUE(s.ok()) << s.message();
        EXPECT_EQ(report.records_claimed, uint64_t(c.records));
        EXPECT_EQ(report.records_copied, uint64_t(c.records));
        EXPECT_EQ(report.records_skipped, 0u);
        EXPECT_EQ(report.pages_skipped, 0u);
        EXPECT_TRUE(report.skipped.empty()) << report.skipped.front();

        // The copy holds each record under its own key, and no other.
        uint64_t records = 0;
        ASSERT_TRUE(Store::Verify(&env, "/d/copy", &records).ok());
        EXPECT_EQ(records, uint64_t(c.records));
        std::unique_ptr<Store> copy;
        ASSERT_TRUE(Store::Open(&env, "/d/copy", Access::kRead, Unclosed::kRefuse, &copy).ok());
        for (int i = 0; i < c.records; i += 97) {
            const char *block[1] = {nullptr};
            ASSERT_TRUE(copy->Get(KeyOf(i, c.key_length), block).ok());
            EXPECT_EQ(std::string(block[0]), "value of " + std::to_string(i));
        }
    }
}

}  // namespace
}  // namespace vbis::test
