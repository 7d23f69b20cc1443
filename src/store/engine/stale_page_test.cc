// Pages of another state of the same store: a file put back from an older
// copy, beside the newer others. Each such page is sound in itself (its
// checksum, kind and number hold); only the generation its reference names
// tells it apart, from format version 3 on. On the in-memory env.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/store.h"
#include "format/crc32c.h"
#include "format/meta.h"
#include "testing/crash_env.h"
#include "vbis4032.h"

namespace vbis::test {
namespace {

constexpr const char *kBase = "/d/s";
using Records = std::map<std::string, std::string>;

std::string PathOf(StoreFile f) {
    return std::string(kBase) + kExtensions[f];
}

// Puts and deletes (an empty value), in order, in one write session.
using Changes = std::vector<std::pair<std::string, std::string>>;

void Session(Image *image, const Changes &changes) {
    CrashEnv env(*image);
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Open(&env, kBase, Access::kReadWrite, Unclosed::kRefuse, &store).ok());
    for (const auto &[key, value] : changes) {
        if (value.empty()) {
            ASSERT_TRUE(store->Delete(key).ok()) << key;
        } else {
            const char *block[1] = {value.c_str()};
            ASSERT_TRUE(store->Put(key, block, VMX_PUT_UPSERT).ok()) << key;
        }
    }
    ASSERT_TRUE(store->Close().ok());
    *image = env.TakeImage(CutModel());
}

Image Created(uint32_t page_size, uint32_t version) {
    CrashEnv env;
    CreateOptions options;
    options.page_size = static_cast<int32_t>(page_size);
    options.format_version = version;
    EXPECT_TRUE(Store::Create(&env, kBase, "x40$", options).ok());
    return env.TakeImage(CutModel());
}

// What each call made of a store: whether any failed, and whether any
// returned a record (or the absence of one) that the store it should be
// does not hold.
struct Outcome {
    bool open_failed = false;
    bool error = false;
    bool wrong = false;
    bool verified = false;       // verify said ok
    bool salvage_wrong = false;  // salvage copied a record the store does not hold
    std::string first_error;
};

Outcome Examine(const Image &image, const Records &expected, const Records &other) {
    Outcome o;
    auto failed = [&o](const Status &s) {
        if (!o.error) o.first_error = s.message();
        o.error = true;
    };
    CrashEnv env(image);
    std::unique_ptr<Store> store;
    Status s = Store::Open(&env, kBase, Access::kRead, Unclosed::kRefuse, &store);
    o.open_failed = !s.ok();
    if (!s.ok()) {
        failed(s);
    } else {
        // Every key either state holds.
        Records keys = expected;
        keys.insert(other.begin(), other.end());
        for (const auto &entry : keys) {
            const char *block[1] = {nullptr};
            s = store->Get(entry.first, block);
            auto want = expected.find(entry.first);
            if (s.ok()) {
                o.wrong |= want == expected.end() || want->second != block[0];
            } else if (s.code() == VMX_NOT_FOUND) {
                o.wrong |= want != expected.end();
            } else {
                failed(s);
            }
        }
        Records seen;
        const char *key = nullptr;
        const char *block[1] = {nullptr};
        for (s = store->First(&key, block); s.ok(); s = store->Next(&key, block)) {
            seen[key] = block[0];
        }
        if (s.code() != VMX_NOT_FOUND) {
            failed(s);
            // What came before the error must still be the store's.
            for (const auto &[k, v] : seen) {
                auto want = expected.find(k);
                o.wrong |= want == expected.end() || want->second != v;
            }
        } else {
            o.wrong |= seen != expected;
        }
        store->Close();
    }
    uint64_t records = 0;
    s = Store::Verify(&env, kBase, &records);
    o.verified = s.ok();
    if (!s.ok()) failed(s);
    // Salvage may leave records behind, never copy one the store does not
    // hold.
    SalvageReport report;
    if (Store::Salvage(&env, kBase, "/d/copy", &report).ok()) {
        std::unique_ptr<Store> copy;
        s = Store::Open(&env, "/d/copy", Access::kRead, Unclosed::kRefuse, &copy);
        o.salvage_wrong = !s.ok();  // a salvage that succeeds leaves a sound store
        const char *key = nullptr;
        const char *block[1] = {nullptr};
        for (s = s.ok() ? copy->First(&key, block) : s; s.ok(); s = copy->Next(&key, block)) {
            auto want = expected.find(key);
            o.salvage_wrong |= want == expected.end() || want->second != block[0];
        }
    }
    return o;
}

// A store of three levels at the smallest page size; the second and third
// sessions change one record, so that the third writes its path to the
// pages the second one freed.
struct Rewritten {
    Image first, second, third;
    Records records_first, records_third;
    static constexpr const char *kKey = "key101500";

    explicit Rewritten(uint32_t version) {
        first = Created(1024, version);
        for (int i = 0; i < 3000; ++i) {
            records_first["key" + std::to_string(100000 + i)] = std::to_string(i);
        }
        Session(&first, Changes(records_first.begin(), records_first.end()));
        second = first;
        Session(&second, {{kKey, "second"}});
        third = second;
        Session(&third, {{kKey, "third"}});
        records_third = records_first;
        records_third[kKey] = "third";
    }
};

// An older .isd or .isl put back: the page that holds the record changed
// since, at a number the newer tree uses again, is read by every path as
// corrupt, with the usual text; salvage skips it and copies no record of
// the older state.
TEST(StalePages, EveryPathReportsAPageOfAnotherState) {
    const Rewritten stores(kFormatVersion);
    for (StoreFile file : {kIsd, kIsl}) {
        SCOPED_TRACE(kExtensions[file]);
        Image mixed = stores.third;
        mixed[PathOf(file)] = stores.second.at(PathOf(file));
        ASSERT_EQ(mixed[PathOf(file)].size(), stores.third.at(PathOf(file)).size());
        const std::string text = PathOf(file) + ": page ";
        const std::string another =
            ": from another state of the store (generation 2, "
            "its reference names 4)";
        auto is_stale = [&](const Status &s) {
            return s.code() == VMX_CORRUPT && s.message().rfind(text, 0) == 0 &&
                   s.message().find(another) != std::string::npos;
        };
        CrashEnv env(mixed);
        {
            std::unique_ptr<Store> store;
            ASSERT_TRUE(Store::Open(&env, kBase, Access::kRead, Unclosed::kRefuse, &store).ok());
            const char *block[1] = {nullptr};
            Status got = store->Get(Rewritten::kKey, block);
            EXPECT_TRUE(is_stale(got)) << got.message();
            const char *key = nullptr;
            Status s;
            for (s = store->First(&key, block); s.ok(); s = store->Next(&key, block)) {
                EXPECT_EQ(block[0], stores.records_third.at(key));
            }
            EXPECT_TRUE(is_stale(s)) << s.message();
            StoreStats stats;
            EXPECT_TRUE(is_stale(store->Stat(&stats)));
            ASSERT_TRUE(store->Close().ok());
        }
        for (const bool put : {true, false}) {
            std::unique_ptr<Store> store;
            // The session before ended without a commit.
            ASSERT_TRUE(
                Store::Open(&env, kBase, Access::kReadWrite, Unclosed::kRecover, &store).ok());
            const char *block[1] = {"new"};
            Status s = put ? store->Put(Rewritten::kKey, block, VMX_PUT_UPSERT)
                           : store->Delete(Rewritten::kKey);
            EXPECT_TRUE(is_stale(s)) << s.message();
            EXPECT_EQ(store->Close().code(), VMX_CORRUPT);  // the session ended with it
        }
        uint64_t records = 0;
        Status verified = Store::Verify(&env, kBase, &records, Unclosed::kRecover);
        EXPECT_TRUE(is_stale(verified)) << verified.message();

        SalvageReport report;
        Status salvaged = Store::Salvage(&env, kBase, "/d/copy", &report);
        ASSERT_TRUE(salvaged.ok()) << salvaged.message();
        ASSERT_FALSE(report.skipped.empty());
        EXPECT_TRUE(report.skipped[0].find(another) != std::string::npos) << report.skipped[0];
        std::unique_ptr<Store> target;
        ASSERT_TRUE(Store::Open(&env, "/d/copy", Access::kRead, Unclosed::kRefuse, &target).ok());
        const char *key = nullptr;
        const char *block[1] = {nullptr};
        uint64_t copied = 0;
        for (Status s = target->First(&key, block); s.ok(); s = target->Next(&key, block)) {
            EXPECT_EQ(block[0], stores.records_third.at(key)) << key;
            ++copied;
        }
        EXPECT_EQ(copied, report.records_copied);
        if (file == kIsd) {
            // The leaf of the older state is left out, with the records
            // beside it, and the leaves outside the tree are not searched.
            EXPECT_LT(copied, stores.records_third.size());
            EXPECT_EQ(report.pages_found, 0u);
            EXPECT_NE(report.skipped.back().find("holds pages of another state"), std::string::npos)
                << report.skipped.back();
        } else {
            // The branches of the older state are left out, and the leaves
            // below them, all of the newer state, found by elimination.
            EXPECT_EQ(copied, stores.records_third.size());
            EXPECT_GT(report.pages_found, 0u);
        }
        ASSERT_TRUE(target->Close().ok());
    }
}

// The commit names its root's generation and its free list's: a commit
// naming others is refused where the page is read, one naming none where
// it has a tree or a free list is damage at open.
TEST(StalePages, TheCommitNamesTheGenerationsOfItsRootAndFreeList) {
    const Rewritten stores(kFormatVersion);
    struct Case {
        const char *what;
        void (*change)(CommitSlot &);
        bool at_open;
        const char *message;  // the start of the first error's
    } cases[] = {
        {"an older root", [](CommitSlot &s) { --s.root_generation; }, false, "/d/s.isl: page "},
        {"no root generation", [](CommitSlot &s) { s.root_generation = 0; }, true,
         "/d/s.ism: commit slot 2 is inconsistent"},
        {"an older free list", [](CommitSlot &s) { --s.free_generation; }, true, "/d/s.isf: page "},
        {"no free list generation", [](CommitSlot &s) { s.free_generation = 0; }, true,
         "/d/s.ism: commit slot 2 is inconsistent"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Image image = stores.third;
        std::string &meta = image[PathOf(kIsm)];
        const uint32_t seed =
            crc32c::Value(reinterpret_cast<const uint8_t *>(meta.data()) + 28, kStoreIdBytes);
        auto *page = reinterpret_cast<uint8_t *>(meta.data()) + 2 * 1024;
        CommitSlot slot;
        bool torn = true;
        ASSERT_EQ(CommitSlot::DecodeFrom(page, 1024, seed, 2, &slot, &torn), "");
        ASSERT_EQ(slot.generation, 4u);
        ASSERT_EQ(slot.root_generation, 4u);
        ASSERT_EQ(slot.free_generation, 4u);
        c.change(slot);
        std::fill(page, page + 1024, 0);
        slot.EncodeTo(page, 1024, seed);
        const Outcome o = Examine(image, stores.records_third, {});
        EXPECT_FALSE(o.wrong);
        EXPECT_EQ(o.open_failed, c.at_open);
        EXPECT_EQ(o.first_error.rfind(c.message, 0), 0u) << o.first_error;
    }
}

// Six random histories of one store: puts and deletes over several
// sessions, pages split and merged, at a few page sizes, with the four
// files kept after every commit. Then each file of an older state beside
// the other three of every newer state: no call may return a record but
// the newer state's, except that an older .ism names its own older state,
// which it may read exactly, if every page it names is still the one it
// wrote. Version 2 stores are tried too, for the counts only: they check
// no generation.
TEST(StalePages, NoFileOfAnOlderStateIsReadAsANewerStateMixedWithIt) {
    struct Count {
        int tried = 0, at_open = 0, caught = 0, wrong = 0, verified_wrong = 0, salvage_wrong = 0;
    };
    for (uint32_t version : {2u, kFormatVersion}) {
        Count counts[kStoreFiles];
        for (uint32_t history = 0; history < 6; ++history) {
            // Stores of three levels down to a single leaf.
            const uint32_t page_size = 1024u << (history % 3);
            const unsigned keys[] = {700, 700, 400, 300, 40, 12};
            std::mt19937 rng(history + 1);
            struct State {
                Image image;
                Records records;
            };
            std::vector<State> states{{Created(page_size, version), {}}};
            for (int session = 0; session < 7; ++session) {
                // A load first, then sessions of fewer changes, which reuse
                // the pages freed before them, mostly puts at first, then
                // more deletes: pages split, then leaves empty out and
                // branches merge.
                State next = states.back();
                Changes changes;
                const unsigned deletes = session < 4 ? 20 : 60;
                const int ops = session == 0 ? 600 : 12 + static_cast<int>(rng() % 40);
                for (int op = 0; op < ops; ++op) {
                    char key[32];
                    std::snprintf(key, sizeof key, "record-key-%05u",
                                  unsigned(rng() % keys[history]));
                    if (rng() % 100 < deletes) {
                        if (next.records.erase(key) != 0) changes.emplace_back(key, "");
                    } else {
                        std::string value(1 + rng() % 40, static_cast<char>('a' + session));
                        value += std::to_string(op);
                        next.records[key] = value;
                        changes.emplace_back(key, value);
                    }
                }
                Session(&next.image, changes);
                states.push_back(next);
            }
            for (size_t newer = 1; newer < states.size(); ++newer) {
                for (size_t older = 0; older < newer; ++older) {
                    for (StoreFile f : kAllFiles) {
                        const std::string &old_file = states[older].image.at(PathOf(f));
                        if (old_file == states[newer].image.at(PathOf(f))) continue;
                        Image mixed = states[newer].image;
                        mixed[PathOf(f)] = old_file;
                        const size_t named = f == kIsm ? older : newer;
                        const size_t not_named = f == kIsm ? newer : older;
                        const Outcome o =
                            Examine(mixed, states[named].records, states[not_named].records);
                        Count &c = counts[f];
                        ++c.tried;
                        c.at_open += o.open_failed;
                        c.caught += o.error;
                        c.wrong += o.wrong;
                        c.verified_wrong += o.wrong && o.verified;
                        c.salvage_wrong += o.salvage_wrong;
                        if (version >= 3) {
                            EXPECT_FALSE(o.salvage_wrong)
                                << "salvage, history " << history << ": " << kExtensions[f]
                                << " of state " << older << " beside state " << newer;
                            EXPECT_FALSE(o.wrong)
                                << "history " << history << ": " << kExtensions[f] << " of state "
                                << older << " beside state " << newer << ": " << o.first_error;
                        }
                    }
                }
            }
        }
        for (StoreFile f : kAllFiles) {
            const Count &c = counts[f];
            std::printf(
                "[ stale   ] version %u, older %s: %d cases, %d caught (%d at open), %d "
                "wrong (%d of them verified), salvage wrong in %d\n",
                version, kExtensions[f], c.tried, c.caught, c.at_open, c.wrong, c.verified_wrong,
                c.salvage_wrong);
        }
        if (version >= 3) {
            // The histories do reach pages of another state.
            EXPECT_GT(counts[kIsd].caught, 0);
            EXPECT_GT(counts[kIsl].caught, 0);
        }
    }
}

}  // namespace
}  // namespace vbis::test
