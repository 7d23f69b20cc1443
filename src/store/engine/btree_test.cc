// The tree through the engine alone, on an in-memory env: random puts and
// deletes over several sessions, with keys long enough on the smallest page
// that leaves split, share with their neighbours and empty, and branches
// split and mend, up to a tree of several levels and back. After each
// session the store must verify, hold exactly the records of a model, give
// them in key order, and account for every page of its tree files. Then
// scans: with changes between their steps, in every format version and
// cache, and meeting a leaf damaged while they are inside it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "engine/store.h"
#include "format/crc32c.h"
#include "format/node.h"
#include "format/page_frame.h"
#include "testing/crash_env.h"
#include "testing/test_util.h"
#include "vbis4032.h"

namespace vbis::test {
namespace {

constexpr const char *kBase = "/d/s";
constexpr size_t kKeyMax = 200;
constexpr uint32_t kPageSize = 1024;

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
        options.page_size = kPageSize;
        ASSERT_TRUE(Store::Create(&env_, kBase, "x200$", options).ok());
    }

    std::unique_ptr<Store> Open(Access access, const char *base = kBase) {
        std::unique_ptr<Store> store;
        Status s = Store::Open(&env_, base, access, Unclosed::kRefuse, &store);
        EXPECT_TRUE(s.ok()) << s.message();
        return store;
    }

    // Page n of a file of kBase as it stands.
    std::string ReadPage(const char *extension, uint32_t n) {
        std::unique_ptr<File> file;
        EXPECT_TRUE(env_.OpenFile(kBase + std::string(extension), OpenMode::kRead, &file).ok());
        std::string page(kPageSize, '\0');
        size_t got = 0;
        EXPECT_TRUE(file->Read(uint64_t{n} * kPageSize, page.data(), kPageSize, &got).ok());
        EXPECT_EQ(got, kPageSize);
        return page;
    }
    // Writes page n of a file of kBase, its checksum made right first when
    // `seal`.
    void WritePage(const char *extension, uint32_t n, std::string page, bool seal) {
        if (seal) {
            const std::string header = ReadPage(".ism", 0);
            SealPage(reinterpret_cast<uint8_t *>(page.data()), kPageSize,
                     crc32c::Value(header.data() + file_header::kStoreId, kStoreIdBytes));
        }
        std::unique_ptr<File> file;
        ASSERT_TRUE(
            env_.OpenFile(kBase + std::string(extension), OpenMode::kReadWrite, &file).ok());
        ASSERT_TRUE(file->Write(uint64_t{n} * kPageSize, page.data(), kPageSize).ok());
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

// Puts and deletes between the steps of a scan, before, at and after its
// cursor, on the pages of the last commit and on those of the session: every
// step gives the first record after the last key given, as the records stand
// at that step, and the scan ends where they do.
TEST_F(BTree, AScanCarriesOnAfterTheLastKeyGivenWhateverChangesBetweenItsSteps) {
    std::map<std::string, std::string> model;
    std::unique_ptr<Store> store = Open(Access::kReadWrite);
    for (uint32_t i = 0; i < 900; ++i) {
        model[KeyOf(i)] = "v" + std::to_string(i);
        ASSERT_TRUE(Put(store.get(), KeyOf(i), model[KeyOf(i)]).ok());
    }
    ASSERT_TRUE(store->Close().ok());
    store = Open(Access::kReadWrite);

    auto put = [&](std::string key, std::string text) {
        ASSERT_TRUE(Put(store.get(), key, text).ok()) << key;
        model[key] = text;
    };
    auto erase = [&](std::string key) {
        const int16_t want = model.erase(key) == 1 ? VMX_OK : VMX_NOT_FOUND;
        ASSERT_EQ(store->Delete(key).code(), want) << key;
    };
    auto leaves = [&] {
        StoreStats stats;
        EXPECT_TRUE(store->Stat(&stats).ok());
        return stats.tree_pages[0];
    };
    const struct {
        const char *what;
        std::function<void(const std::string &cursor)> change;
    } changes[] = {
        {"none", [](const std::string &) {}},
        {"a put before the cursor",
         [&](const std::string &c) { put(c.substr(0, c.size() - 1), "before"); }},
        {"a put right after the cursor",
         [&](const std::string &c) {
             if (c.size() < kKeyMax) put(c + "!", "after");
         }},
        {"a delete of the cursor's key", [&](const std::string &c) { erase(c); }},
        {"a delete of the next key",
         [&](const std::string &c) {
             if (auto next = model.upper_bound(c); next != model.end()) erase(next->first);
         }},
        // Longer, up to what a leaf entry may hold.
        {"a new record under the next key",
         [&](const std::string &c) {
             if (auto next = model.upper_bound(c); next != model.end()) {
                 const size_t length = std::min(next->second.size() + 40, 230 - next->first.size());
                 put(next->first, std::string(length, '+'));
             }
         }},
        // More than the leaf and both its neighbours have room for.
        {"puts that split the cursor's leaf",
         [&](const std::string &c) {
             if (c.size() + 2 > kKeyMax) return;
             const uint32_t before = leaves();
             for (char i = 'a'; i < 'a' + 16; ++i) {
                 put(c + "!" + i, std::string(kKeyMax - c.size() - 2, i));
             }
             EXPECT_GT(leaves(), before);
         }},
        {"a put past the last key",
         [&](const std::string &c) { put("~" + c.substr(0, 20), "last"); }},
        {"a get of another key",
         [&](const std::string &) {
             const char *block[1] = {nullptr};
             ASSERT_TRUE(store->Get(model.begin()->first, block).ok());
             EXPECT_EQ(block[0], model.begin()->second);
         }},
    };
    const size_t kinds = std::size(changes);

    const char *key = nullptr;
    const char *block[1] = {nullptr};
    std::string last;
    size_t step = 0;
    Status s;
    for (s = store->First(&key, block); s.ok(); s = store->Next(&key, block), ++step) {
        auto want = step == 0 ? model.begin() : model.upper_bound(last);
        ASSERT_NE(want, model.end()) << "after " << last;
        ASSERT_EQ(key, want->first) << "step " << step;
        EXPECT_EQ(block[0], want->second) << key;
        last = key;
        // Plain steps between the changes, within a leaf as across leaves.
        if (step % 3 == 0) {
            const auto &c = changes[(step / 3) % kinds];
            SCOPED_TRACE(c.what);
            c.change(last);
        }
    }
    EXPECT_EQ(s.code(), VMX_NOT_FOUND) << s.message();
    EXPECT_EQ(model.upper_bound(last), model.end()) << "stopped after " << last;
    EXPECT_GT(step, 3 * kinds * 20);
    ASSERT_TRUE(store->Close().ok());
    ExpectHolds(model);
}

// A scan over many leaves gives the records of a model, in every format
// version (leaves of short and wide slots, references with and without
// generations) and whether the cache keeps the pages or reads each again.
TEST_F(BTree, ScansOfEveryFormatVersionAndCacheGiveTheModel) {
    std::mt19937 random(19);
    for (uint32_t version = kOldestFormatVersion; version <= kFormatVersion; ++version) {
        const std::string base = "/d/v" + std::to_string(version);
        CreateOptions options;
        options.page_size = kPageSize;
        options.format_version = version;
        ASSERT_TRUE(Store::Create(&env_, base, "x200$", options).ok());
        std::map<std::string, std::string> model;
        std::unique_ptr<Store> store = Open(Access::kReadWrite, base.c_str());
        for (int i = 0; i < 1500; ++i) {
            const std::string key = KeyOf(random() % 3000);
            model[key] = std::string(random() % 30, static_cast<char>('a' + i % 26));
            ASSERT_TRUE(Put(store.get(), key, model[key]).ok());
        }
        ASSERT_TRUE(store->Close().ok());
        for (const bool cached : {true, false}) {
            SCOPED_TRACE("version " + std::to_string(version) + (cached ? "" : ", no cache"));
            BudgetForTest budget(cached ? PageCache::Instance().budget() : 0);
            store = Open(Access::kRead, base.c_str());
            StoreStats stats;
            ASSERT_TRUE(store->Stat(&stats).ok());
            EXPECT_GE(stats.height, 3u);
            std::map<std::string, std::string> read;
            const char *key = nullptr;
            const char *block[1] = {nullptr};
            Status s;
            for (s = store->First(&key, block); s.ok(); s = store->Next(&key, block)) {
                ASSERT_TRUE(read.empty() || read.rbegin()->first < key) << key;
                read[key] = block[0];
            }
            EXPECT_EQ(s.code(), VMX_NOT_FOUND) << s.message();
            EXPECT_EQ(read, model);
            ASSERT_TRUE(store->Close().ok());
        }
    }
}

// A leaf damaged on disk while a scan is inside it, met when the scan reads
// it again (here, with no cache, at every step): the scan stops with the
// error that a search for the next key meets, and stays there.
TEST_F(BTree, ALeafDamagedMidScanGivesTheErrorASearchGives) {
    std::map<std::string, std::string> model;
    std::unique_ptr<Store> store = Open(Access::kReadWrite);
    for (int i = 0; i < 400; ++i) {
        const std::string key = "key" + std::to_string(1000 + i);
        model[key] = "text" + std::to_string(i);
        ASSERT_TRUE(Put(store.get(), key, model[key]).ok());
    }
    ASSERT_TRUE(store->Close().ok());
    // One session of puts: every page of .isd is a leaf of the tree. The
    // leaf of the 200th key, and its keys.
    const std::string middle = std::next(model.begin(), 200)->first;
    uint32_t leaf = 0;
    std::vector<std::string> keys;
    for (uint32_t n = 1; leaf == 0; ++n) {
        std::string page = ReadPage(".isd", n);
        const Node node(reinterpret_cast<uint8_t *>(page.data()), kPageSize, NodeKind::kLeaf);
        ASSERT_GT(node.count(), 0) << "page " << n;
        bool found = false;
        node.LowerBound(middle, &found);
        if (!found) continue;
        leaf = n;
        for (int i = 0; i < node.count(); ++i) keys.emplace_back(node.Key(i));
    }
    ASSERT_GE(keys.size(), 4u);
    const std::string original = ReadPage(".isd", leaf);

    const struct {
        const char *what;
        std::function<void(uint8_t *page)> damage;
        bool seal;
        const char *says;
    } cases[] = {
        {"a byte changed", [](uint8_t *page) { page[kPageSize - 3] ^= 0x20; }, false, "checksum"},
        // Sound in itself and no newer than the commit: only the generation
        // its reference names tells it apart.
        {"a page of an older state",
         [](uint8_t *page) {
             Store64(page + page_header::kGeneration, Load64(page + page_header::kGeneration) - 1);
         },
         true, "from another state of the store"},
        // The next record's text claims a byte more than it holds.
        {"a record unlike the layout",
         [](uint8_t *page) {
             const Node node(page, kPageSize, NodeKind::kLeaf);
             auto *text = reinterpret_cast<uint8_t *>(const_cast<char *>(node.Value(2).data()));
             Store16(text, static_cast<uint16_t>(Load16(text) + 1));
         },
         true, "does not match the layout"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WritePage(".isd", leaf, original, false);
        BudgetForTest no_cache(0);
        store = Open(Access::kRead);
        const char *key = nullptr;
        const char *block[1] = {nullptr};
        Status s = store->First(&key, block);
        while (s.ok() && key != keys[1]) s = store->Next(&key, block);
        ASSERT_TRUE(s.ok()) << s.message();

        std::string page = original;
        c.damage(reinterpret_cast<uint8_t *>(page.data()));
        WritePage(".isd", leaf, page, c.seal);
        std::unique_ptr<Store> searcher = Open(Access::kRead);
        const Status searched = searcher->Get(keys[2], block);
        ASSERT_EQ(searched.code(), VMX_CORRUPT);
        EXPECT_NE(searched.message().find(c.says), std::string::npos) << searched.message();
        for (int again = 0; again < 2; ++again) {
            s = store->Next(&key, block);
            EXPECT_EQ(s.code(), VMX_CORRUPT);
            EXPECT_EQ(s.message(), searched.message());
        }
        ASSERT_TRUE(searcher->Close().ok());
        ASSERT_TRUE(store->Close().ok());
    }
}

}  // namespace
}  // namespace vbis::test
