// Salvage of intact stores much larger than the page cache: every record is
// copied, and nothing is reported, however the puts into the new store evict
// pages. A leaf of the source must stay in the cache while its records are
// put into the copy; were its frame reused by the copy's pages, salvage would
// read the copy's bytes as the source's.
//
// And of stores damaged outside their tree: a file header, the free list, a
// file cut short, a commit slot that claims more pages than the files hold.
// Salvage copies what the tree still gives, and its report stays bounded.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cache/page_cache.h"
#include "engine/store.h"
#include "format/crc32c.h"
#include "format/meta.h"
#include "testing/crash_env.h"
#include "testing/test_util.h"
#include "vbis4032.h"

namespace vbis::test {
namespace {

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

constexpr int kPage = 1024;
constexpr int kRecords = 3000;

// Two sessions on 1 KiB pages: the second replaces every third record, so
// that the committed free list holds the pages it copied.
Image TwoSessions() {
    CrashEnv env;
    CreateOptions options;
    options.page_size = kPage;
    EXPECT_TRUE(Store::Create(&env, "/d/s", "x255$", options).ok());
    for (int session = 0; session < 2; ++session) {
        std::unique_ptr<Store> store;
        EXPECT_TRUE(Store::Open(&env, "/d/s", Access::kReadWrite, Unclosed::kRefuse, &store).ok());
        for (int i = session; i < kRecords; i += session == 0 ? 1 : 3) {
            const std::string text =
                "value " + std::to_string(i) + " of " + std::to_string(session);
            const char *block[1] = {text.c_str()};
            EXPECT_TRUE(store->Put(KeyOf(i, 20), block, VMX_PUT_UPSERT).ok());
        }
        EXPECT_TRUE(store->Close().ok());
    }
    return env.TakeImage(CutModel());
}

// Rewrites the commit slot in force of `meta` through `change`, with a
// valid checksum.
void RewriteSlot(std::string *meta, const std::function<void(CommitSlot &)> &change) {
    FileHeader header;
    ASSERT_TRUE(FileHeader::DecodeFrom(reinterpret_cast<const uint8_t *>(meta->data()),
                                       meta->size(), "/d/s.ism", &header)
                    .ok());
    const uint32_t seed = crc32c::Value(header.store_id, kStoreIdBytes);
    CommitSlot best;
    for (uint32_t n = 1; n <= 2; ++n) {
        CommitSlot slot;
        bool torn = false;
        auto *page = reinterpret_cast<uint8_t *>(&(*meta)[n * kPage]);
        CommitSlot::DecodeFrom(page, kPage, seed, n, &slot, &torn);
        if (!torn && slot.generation > best.generation) best = slot;
    }
    ASSERT_GT(best.generation, 0u);
    change(best);
    auto *page = reinterpret_cast<uint8_t *>(&(*meta)[best.number() * kPage]);
    std::fill(page, page + kPage, 0);
    best.EncodeTo(page, kPage, seed);
}

TEST(Salvage, DamageOutsideTheTreeDoesNotStopTheCopy) {
    struct Case {
        const char *what;
        std::function<void(Image &)> damage;
        bool whole;         // every record is copied
        const char *noted;  // a line of the report says this
    } cases[] = {
        {".isd header", [](Image &i) { i.at("/d/s.isd")[30] ^= 1; }, true, "s.isd: "},
        {".isl header", [](Image &i) { i.at("/d/s.isl")[30] ^= 1; }, true, "s.isl: "},
        {".isf header", [](Image &i) { i.at("/d/s.isf")[30] ^= 1; }, true, "s.isf: "},
        {"free list page", [](Image &i) { i.at("/d/s.isf")[kPage + 40] ^= 1; }, true,
         "the free list is passed over"},
        {".isd one byte short", [](Image &i) { i.at("/d/s.isd").pop_back(); }, false,
         "file is cut short"},
        {".isf cut to its header", [](Image &i) { i.at("/d/s.isf").resize(kPage); }, true,
         "file is cut short"},
        // Each commit slot read from its copy.
        {"both slots' first pages",
         [](Image &i) {
             i.at("/d/s.ism")[kPage + 100] ^= 1;
             i.at("/d/s.ism")[2 * kPage + 100] ^= 1;
         },
         true, "commit slot 2 on page 2 does not read"},
    };
    const Image intact = TwoSessions();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Image image = intact;
        c.damage(image);
        CrashEnv env(image);
        SalvageReport report;
        Status s = Store::Salvage(&env, "/d/s", "/d/copy", &report);
        ASSERT_TRUE(s.ok()) << s.message();
        EXPECT_EQ(report.records_claimed, uint64_t{kRecords});
        if (c.whole) {
            EXPECT_EQ(report.records_copied, uint64_t{kRecords});
        } else {
            // The last page of .isd, and no other, is lost.
            EXPECT_LT(report.records_copied, uint64_t{kRecords});
            EXPECT_GT(report.records_copied, uint64_t{kRecords} - 40);
            EXPECT_EQ(report.pages_skipped, 1u);
        }
        bool noted = false;
        for (const auto &line : report.skipped) noted = noted || line.find(c.noted) != line.npos;
        EXPECT_TRUE(noted) << c.noted;

        // Every record copied is the newest of its key.
        std::unique_ptr<Store> copy;
        ASSERT_TRUE(Store::Open(&env, "/d/copy", Access::kRead, Unclosed::kRefuse, &copy).ok());
        const char *key = nullptr;
        const char *block[1] = {nullptr};
        uint64_t seen = 0;
        for (Status r = copy->First(&key, block); r.ok(); r = copy->Next(&key, block)) {
            ++seen;
            const std::string text(block[0]);
            EXPECT_EQ(text.back(),
                      text.find("value ") == 0 && std::stoi(text.substr(6)) % 3 == 1 ? '1' : '0')
                << text;
        }
        EXPECT_EQ(seen, report.records_copied);
    }
}

// A commit slot with a sound checksum that claims every page a file could
// have, over files of a few pages, with the root's first child lost:
// salvage searches the pages the file holds, not those claimed, and its
// report keeps a bounded number of lines.
TEST(Salvage, ASlotClaimingHugeFilesGivesABoundedReport) {
    Image image = TwoSessions();
    RewriteSlot(&image.at("/d/s.ism"), [](CommitSlot &slot) {
        slot.pages[kIsd] = UINT32_MAX;
        slot.pages[kIsl] = UINT32_MAX;
    });
    // Every branch but the root gone: the leaves are found by elimination.
    std::string &index = image.at("/d/s.isl");
    for (size_t at = kPage; at + kPage <= index.size(); at += kPage) index[at + 100] ^= 1;
    CrashEnv env(image);
    SalvageReport report;
    Status s = Store::Salvage(&env, "/d/s", "/d/copy", &report);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_LE(report.skipped.size(), SalvageReport::kMaxLines);
    EXPECT_GT(report.pages_skipped, 0u);
}

TEST(Salvage, TheReportKeepsAtMostItsLinesAndCountsTheRest) {
    SalvageReport report;
    for (size_t i = 0; i < SalvageReport::kMaxLines + 5; ++i) report.Note("line");
    EXPECT_EQ(report.skipped.size(), SalvageReport::kMaxLines);
    EXPECT_EQ(report.lines_left_out, 5u);
}

// Through the C interface, a report larger than the caller's room keeps
// whole lines and ends saying how many it left out.
TEST(Salvage, AReportCutShortSaysHowManyLinesItLeftOut) {
    TempDir dir;
    const std::string from = dir / "s", to = dir / "copy";
    std::map<std::string, Record> records;
    for (int i = 0; i < 2000; ++i) records[KeyOf(i, 30)] = Record("name " + std::to_string(i));
    MakeStore(from, records, kPage);
    // Every leaf damaged: one line each, and no records.
    std::string data = ReadFile(from + ".isd");
    for (size_t at = kPage; at + kPage <= data.size(); at += kPage) data[at + 600] ^= 1;
    WriteFile(from + ".isd", data);

    const char *a = from.c_str(), *b = to.c_str();
    VmxSalvageCounts counts{};
    std::vector<char> report(600);
    const auto size = static_cast<int32_t>(report.size());
    ASSERT_EQ(VmxSalvage(&a, &b, &counts, report.data(), &size), VMX_OK);
    const std::string text(report.data());
    ASSERT_GT(counts.pages_skipped, 10);
    EXPECT_LT(text.size(), report.size());
    // Whole lines, then the count of the rest.
    size_t lines = 0;
    for (char ch : text) lines += ch == '\n';
    const size_t last = text.rfind('\n', text.size() - 2);
    ASSERT_NE(last, std::string::npos);
    const std::string tail = text.substr(last + 1);
    EXPECT_EQ(tail, "... and " + std::to_string(counts.pages_skipped - int64_t(lines - 1)) +
                        " more lines left out\n");
    EXPECT_NE(text.substr(0, text.find('\n')).find("s.isd: page "), std::string::npos) << text;
}

}  // namespace
}  // namespace vbis::test
