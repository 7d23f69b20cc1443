// The tree through the engine alone, on an in-memory env: random puts and
// deletes over several sessions, with keys long enough on the smallest page
// that leaves split, share with their neighbours and empty, and branches
// split and mend, up to a tree of several levels and back. After each
// session the store must verify, hold exactly the records of a model, give
// them in key order, and account for every page of its tree files.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "engine/store.h"
#include "testing/crash_env.h"
#include "vbis4032.h"

namespace vbis::test {
namespace {

constexpr const char *kBase = "/d/s";
constexpr size_t kKeyMax = 200;

// Keys of every length up to the longest, many sharing long prefixes.
std::string KeyOf(uint32_t i) {
    const size_t length = 1 + (i * 37) % kKeyMax;
    std::string key = "k" + std::to_string(i % 97) + "/" + std::to_string(i);
    key.resize(std::max(length, key.size()), static_cast<char>('a' + i % 26));
    return key.substr(0, kKeyMax);
}

class BTree : public ::testing::Test {
  protected:
    void SetUp() override {
        CreateOptions options;
        options.page_size = 1024;
        ASSERT_TRUE(Store::Create(&env_, kBase, "x200$", options).ok());
    }

    Status Put(Store *store, const std::string &key, const std::string &text) {
        const char *block[1] = {text.c_str()};
        return store->Put(key, block, VMX_PUT_UPSERT);
    }

    // The store as it reads: every record in key order, and each by Get.
    void ExpectHolds(const std::map<std::string, std::string> &model) {
        uint64_t records = 0;
        Status verified = Store::Verify(&env_, kBase, &records);
        ASSERT_TRUE(verified.ok()) << verified.message();
        EXPECT_EQ(records, model.size());

        std::unique_ptr<Store> store;
        ASSERT_TRUE(Store::Open(&env_, kBase, Access::kRead, Unclosed::kRefuse, &store).ok());
        std::map<std::string, std::string> read;
        const char *key = nullptr;
        const char *block[1] = {nullptr};
        for (Status s = store->First(&key, block); s.ok(); s = store->Next(&key, block)) {
            ASSERT_TRUE(read.empty() || read.rbegin()->first < key) << "out of order: " << key;
            read[key] = block[0];
        }
        EXPECT_EQ(read, model);
        for (const auto &[k, text] : model) {
            ASSERT_TRUE(store->Get(k, block).ok()) << k;
            EXPECT_EQ(block[0], text);
        }

        // The walk of the whole tree reaches every page that is not free.
        StoreStats stats;
        ASSERT_TRUE(store->Stat(&stats).ok());
        EXPECT_EQ(stats.records, model.size());
        for (int f = 0; f < 2; ++f) {
            EXPECT_EQ(stats.tree_pages[f] + stats.free_pages[f] + 1, stats.pages[f]) << f;
        }
        max_height_ = std::max(max_height_, stats.height);
        EXPECT_TRUE(store->Close().ok());
    }

    CrashEnv env_;
    uint32_t max_height_ = 0;
};

TEST_F(BTree, RandomPutsAndDeletesOverSessionsMatchAModel) {
    std::mt19937 random(4032);
    std::map<std::string, std::string> model;
    // Sessions that grow the tree, churn it, and empty most of it again.
    const struct {
        int ops;
        int put_percent;
    } sessions[] = {{1500, 100}, {1500, 60}, {1500, 50}, {2500, 10}, {800, 70}};
    for (const auto &session : sessions) {
        SCOPED_TRACE(std::to_string(session.ops) + " ops, " + std::to_string(session.put_percent) +
                     "% puts");
        std::unique_ptr<Store> store;
        ASSERT_TRUE(Store::Open(&env_, kBase, Access::kReadWrite, Unclosed::kRefuse, &store).ok());
        for (int op = 0; op < session.ops; ++op) {
            const std::string key = KeyOf(random() % 1200);
            if (static_cast<int>(random() % 100) < session.put_percent) {
                const std::string text(random() % 24, static_cast<char>('A' + op % 26));
                ASSERT_TRUE(Put(store.get(), key, text).ok()) << key;
                model[key] = text;
            } else {
                const Status s = store->Delete(key);
                ASSERT_EQ(s.code(), model.erase(key) == 1 ? VMX_OK : VMX_NOT_FOUND) << key;
            }
        }
        EXPECT_EQ(store->records(), model.size());
        ASSERT_TRUE(store->Close().ok());
        ExpectHolds(model);
    }
    // The keys were long enough for a tree of several levels.
    EXPECT_GE(max_height_, 4u);

    // Every record deleted: an empty tree that takes records again.
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Open(&env_, kBase, Access::kReadWrite, Unclosed::kRefuse, &store).ok());
    for (const auto &[key, text] : model) ASSERT_TRUE(store->Delete(key).ok()) << key;
    model.clear();
    EXPECT_TRUE(Put(store.get(), "again", "x").ok());
    model["again"] = "x";
    ASSERT_TRUE(store->Close().ok());
    ExpectHolds(model);
}

}  // namespace
}  // namespace vbis::test
