// The one walk of the whole tree, seen through its three users on the
// in-memory env: with a branch that does not read, verify and stat stop at
// it, while salvage notes it with the range of keys below it, goes on with
// the rest of the tree, and finds the leaves below it by elimination.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "engine/store.h"
#include "testing/crash_env.h"
#include "vbis4032.h"

namespace vbis::test {
namespace {

constexpr const char *kBase = "/d/s";
constexpr int kRecords = 3000;

std::string KeyOf(int i) {
    return "key" + std::to_string(100000 + i);
}

// A store of kRecords records on the smallest pages (a tree of three
// levels), written in one session, as a disk image.
Image MakeStore() {
    CrashEnv env;
    CreateOptions options;
    options.page_size = 1024;
    EXPECT_TRUE(Store::Create(&env, kBase, "x40$", options).ok());
    std::unique_ptr<Store> store;
    EXPECT_TRUE(Store::Open(&env, kBase, Access::kReadWrite, Unclosed::kRefuse, &store).ok());
    for (int i = 0; i < kRecords; ++i) {
        const std::string text = std::to_string(i);
        const char *block[1] = {text.c_str()};
        EXPECT_TRUE(store->Put(KeyOf(i), block, VMX_PUT_UPSERT).ok());
    }
    StoreStats stats;
    EXPECT_TRUE(store->Stat(&stats).ok());
    EXPECT_EQ(stats.height, 3u);
    EXPECT_TRUE(store->Close().ok());
    return env.TakeImage(CutModel());
}

TEST(TreeWalk, ABranchThatDoesNotReadStopsVerifyAndStatButNotSalvage) {
    Image image = MakeStore();
    // Page 1 of .isl, the first branch a session of puts in key order makes,
    // is the leftmost branch above the leaves: the keys below the root's
    // first separator.
    std::string &index = image.at(std::string(kBase) + ".isl");
    index[1024 + 700] ^= 0x20;
    CrashEnv env(image);

    uint64_t records = 0;
    Status verified = Store::Verify(&env, kBase, &records);
    EXPECT_EQ(verified.code(), VMX_CORRUPT);
    EXPECT_EQ(verified.message(), std::string(kBase) + ".isl: page 1: checksum mismatch");

    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Open(&env, kBase, Access::kRead, Unclosed::kRefuse, &store).ok());
    StoreStats stats;
    EXPECT_EQ(store->Stat(&stats).code(), VMX_CORRUPT);
    store.reset();

    SalvageReport report;
    Status salvaged = Store::Salvage(&env, kBase, "/d/copy", &report);
    ASSERT_TRUE(salvaged.ok()) << salvaged.message();
    EXPECT_EQ(report.records_claimed, uint64_t{kRecords});
    EXPECT_EQ(report.pages_skipped, 1u);
    ASSERT_EQ(report.skipped.size(), 1u);
    EXPECT_EQ(report.skipped[0].rfind(
                  std::string(kBase) + ".isl: page 1: checksum mismatch (keys below \"key1", 0),
              0u)
        << report.skipped[0];
    // Every leaf below the branch is found, and every record is copied.
    EXPECT_GT(report.pages_found, 1u);
    EXPECT_EQ(report.records_skipped, 0u);
    EXPECT_EQ(report.records_copied, uint64_t{kRecords});
    ASSERT_TRUE(Store::Verify(&env, "/d/copy", &records).ok());
    EXPECT_EQ(records, uint64_t{kRecords});
}

}  // namespace
}  // namespace vbis::test
