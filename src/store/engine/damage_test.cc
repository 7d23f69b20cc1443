// Damaged, truncated, extended and mixed files: every case gives its
// documented result and nothing crashes, whichever way the store is read.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>

#include "format/crc32c.h"
#include "format/format.h"
#include "testing/test_util.h"

namespace vbis::test {
namespace {

constexpr uint32_t kPage = 1024;

// Copies the four files of `from` to `to`.
void CopyStore(const std::string &from, const std::string &to) {
    for (const char *ext : kExtensions) WriteFile(to + ext, ReadFile(from + ext));
}

// The stores every case damages a copy of, made once for the suite.
struct Originals {
    TempDir dir;
    const std::string two_sessions = dir / "s";
    const std::string one_session = dir / "single";
    const std::string other = dir / "other";
    bool made = false;
};

class Damage : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        originals_ = new Originals;
        Make(originals_);
    }
    static void TearDownTestSuite() {
        delete originals_;
        originals_ = nullptr;
    }

    // A fresh copy of the store of two sessions (and of another store), in a
    // directory of its own.
    void Build() {
        ASSERT_TRUE(originals_->made);
        dir_ = std::make_unique<TempDir>();
        base_ = *dir_ / "s";
        other_ = *dir_ / "other";
        CopyStore(originals_->two_sessions, base_);
        CopyStore(originals_->other, other_);
    }

    static Originals *originals_;

    static void Make(Originals *o) {
        // Two sessions at the smallest page size: a tree of three levels, and
        // a free list from the second session's copies. The second session
        // puts the greatest key, so only the rightmost path is copied and
        // page 1 of .isd and .isl stays in use.
        std::map<std::string, Record> records;
        for (int i = 0; i < 3000; ++i)
            records["key" + std::to_string(100000 + i)] = {std::to_string(i)};
        MakeStore(o->two_sessions, records, kPage);
        int32_t h = 0;
        ASSERT_EQ(OpenStore(o->two_sessions, VMX_ACCESS_READWRITE, &h), VMX_OK);
        ASSERT_EQ(Put(h, "zzz", {"last"}), VMX_OK);
        ASSERT_EQ(VmxClose(&h), VMX_OK);
        ASSERT_EQ(Verify(o->two_sessions), VMX_OK);
        ASSERT_GT(std::filesystem::file_size(o->two_sessions + ".isl"), 2 * kPage);
        ASSERT_GT(std::filesystem::file_size(o->two_sessions + ".isf"), kPage);
        // One session: no free list in .isf.
        records.clear();
        for (int i = 0; i < 3000; ++i) records["k" + std::to_string(i)] = {std::to_string(i)};
        MakeStore(o->one_session, records, kPage);
        MakeStore(o->other, {{"AD", {"AD"}}}, kPage);
        o->made = true;
    }

    void Flip(const std::string &ext, size_t offset) {
        std::string bytes = ReadFile(base_ + ext);
        ASSERT_LT(offset, bytes.size());
        bytes[offset] ^= 0x5A;
        WriteFile(base_ + ext, bytes);
    }

    std::unique_ptr<TempDir> dir_;
    std::string base_, other_;
};

Originals *Damage::originals_ = nullptr;

// Opening, verifying and reading every record: the result of the first that
// fails (VMX_OK if none does).
struct Outcome {
    int16_t open, verify, read;
};

Outcome Examine(const std::string &base) {
    Outcome o{};
    int32_t h = 0;
    o.open = OpenStore(base, VMX_ACCESS_READ, &h);
    if (o.open == VMX_OK) VmxClose(&h);
    o.verify = Verify(base);
    ReadAll(base, &o.read);
    return o;
}

TEST_F(Damage, EachKindOfDamageGivesItsResult) {
    const size_t in_page = 500;  // inside the entries of a page
    struct Case {
        const char *what;
        std::function<void(Damage &)> damage;
        int16_t open, verify;
    } cases[] = {
        {".isd header", [](Damage &d) { d.Flip(".isd", 30); }, VMX_CORRUPT, VMX_CORRUPT},
        {".isl header", [](Damage &d) { d.Flip(".isl", 30); }, VMX_CORRUPT, VMX_CORRUPT},
        {".isf header", [](Damage &d) { d.Flip(".isf", 30); }, VMX_CORRUPT, VMX_CORRUPT},
        {".ism header", [](Damage &d) { d.Flip(".ism", 30); }, VMX_CORRUPT, VMX_CORRUPT},
        // Slot 1 holds the last commit (generation 3), slot 2 the commit before
        // it (generation 2), each on two pages (1 and 3, 2 and 4). One copy
        // that does not read refuses nothing (ACommitSlotReadsFromEitherCopy
        // below); a slot with neither may have been the newest: either loss
        // is reported as a session that did not close (ALostCommitSlot).
        {"both copies of the commit slot in force",
         [](Damage &d) {
             d.Flip(".ism", kPage + in_page);
             d.Flip(".ism", 3 * kPage + in_page);
         },
         VMX_NOT_CLOSED, VMX_NOT_CLOSED},
        {"both copies of the older commit slot",
         [](Damage &d) {
             d.Flip(".ism", 2 * kPage + in_page);
             d.Flip(".ism", 4 * kPage + in_page);
         },
         VMX_NOT_CLOSED, VMX_NOT_CLOSED},
        {"data page", [](Damage &d) { d.Flip(".isd", kPage + in_page); }, VMX_OK, VMX_CORRUPT},
        {"data page number", [](Damage &d) { d.Flip(".isd", kPage + 8); }, VMX_OK, VMX_CORRUPT},
        {"index page", [](Damage &d) { d.Flip(".isl", kPage + in_page); }, VMX_OK, VMX_CORRUPT},
        {"free list page", [](Damage &d) { d.Flip(".isf", kPage + 40); }, VMX_CORRUPT, VMX_CORRUPT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Build();
        c.damage(*this);
        Outcome o = Examine(base_);
        EXPECT_EQ(o.open, c.open);
        EXPECT_EQ(o.verify, c.verify);
        if (c.verify != VMX_OK) {
            EXPECT_NE(o.read, VMX_OK);
        }
    }
}

// Each commit slot is kept twice; one copy that does not read, whether the
// slot's first page (torn by a power cut in flight, or damaged at rest) or
// its copy, leaves the store opening plainly at its last commit. Verify
// tells which copy, and the next write open makes the copies alike again.
TEST_F(Damage, ACommitSlotReadsFromEitherCopy) {
    struct Case {
        const char *what;
        size_t page;       // of .ism, damaged
        const char *told;  // in verify's notice
    } cases[] = {
        // Damage at rest to the newest commit: its copy holds the same.
        {"the slot in force", 1, "commit slot 1 on page 1 does not read"},
        {"the copy of the slot in force", 3, "commit slot 1's copy on page 3 does not read"},
        // A commit or mark torn in flight: its copy holds the slot's older
        // commit, and the other slot stays in force.
        {"the older slot", 2, "commit slot 2 on page 2 does not read"},
        {"the copy of the older slot", 4, "commit slot 2's copy on page 4 does not read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Build();
        int16_t r;
        const auto all = ReadAll(base_, &r);
        ASSERT_EQ(r, VMX_OK);
        ASSERT_EQ(all.count("zzz"), 1u);
        Flip(".ism", c.page * kPage + 100);
        EXPECT_EQ(ReadAll(base_, &r), all);
        EXPECT_EQ(r, VMX_OK);
        std::string message;
        int32_t records = 0;
        EXPECT_EQ(Verify(base_, &records, &message), VMX_OK);
        EXPECT_EQ(records, static_cast<int32_t>(all.size()));
        EXPECT_NE(message.find(c.told), std::string::npos) << message;

        int32_t h = 0;
        ASSERT_EQ(OpenStore(base_, VMX_ACCESS_READWRITE, &h), VMX_OK);
        ASSERT_EQ(VmxClose(&h), VMX_OK);
        EXPECT_EQ(Verify(base_, nullptr, &message), VMX_OK);
        EXPECT_EQ(message, "");
        const std::string meta = ReadFile(base_ + ".ism");
        ASSERT_EQ(meta.size(), 5 * kPage);
        EXPECT_EQ(meta.compare(kPage, kPage, meta, 3 * kPage, kPage), 0);
        EXPECT_EQ(meta.compare(2 * kPage, kPage, meta, 4 * kPage, kPage), 0);
        EXPECT_EQ(ReadAll(base_, &r), all);
    }
}

// A commit slot lost to damage, both its copies, looks like a commit write
// that never made it whole: the store is never opened at the commit before
// in silence. It says it was not closed; the recover flag opens exactly the
// commit before, and a write session from there makes the store clean again.
TEST_F(Damage, ALostCommitSlotIsReportedAndRecoverOpensThePreviousCommit) {
    Build();
    int16_t r;
    auto previous = ReadAll(base_, &r);
    ASSERT_EQ(r, VMX_OK);
    previous.erase("zzz");
    Flip(".ism", kPage + 100);
    Flip(".ism", 3 * kPage + 100);
    EXPECT_TRUE(ReadAll(base_, &r).empty());
    EXPECT_EQ(r, VMX_NOT_CLOSED);
    std::string message;
    EXPECT_EQ(Verify(base_, nullptr, &message), VMX_NOT_CLOSED);
    EXPECT_NE(message.find("commit slot 1 does not read"), std::string::npos) << message;
    EXPECT_NE(message.find("nor its copy"), std::string::npos) << message;

    EXPECT_EQ(ReadAll(base_, &r, VMX_OPEN_RECOVER), previous);
    EXPECT_EQ(r, VMX_OK);
    int32_t h = 0;
    ASSERT_EQ(OpenStore(base_, VMX_ACCESS_READWRITE, &h, VMX_OPEN_RECOVER), VMX_OK);
    ASSERT_EQ(VmxClose(&h), VMX_OK);
    EXPECT_EQ(ReadAll(base_, &r), previous);
    EXPECT_EQ(r, VMX_OK);
    EXPECT_EQ(Verify(base_), VMX_OK);
}

TEST_F(Damage, TruncatedExtendedAndMixedFiles) {
    for (const char *ext : kExtensions) {
        struct Case {
            const char *what;
            std::function<void(const std::string &)> damage;
            int16_t result;
        } cases[] = {
            {"emptied", [](const std::string &f) { std::filesystem::resize_file(f, 0); },
             VMX_CORRUPT},
            {"cut to its header",
             [](const std::string &f) { std::filesystem::resize_file(f, kPage); },
             // .ism without its slots has no state; .isd and .isl lose pages in
             // use; a store written in one session has no free list in .isf.
             std::string(ext) == ".isf" ? VMX_OK : VMX_CORRUPT},
            {"cut in the middle of a page",
             [](const std::string &f) {
                 std::filesystem::resize_file(f, std::filesystem::file_size(f) - 10);
             },
             // The meta file's last page is the copy of slot 2, whose first
             // page still reads.
             std::string(ext) == ".ism" ? VMX_OK : VMX_CORRUPT},
            // Pages past the last commit are what a crash mid-session leaves.
            {"zero-extended",
             [](const std::string &f) {
                 std::filesystem::resize_file(f, std::filesystem::file_size(f) + 3 * kPage);
             },
             VMX_OK},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(ext) + " " + c.what);
            ASSERT_TRUE(originals_->made);
            TempDir dir;
            const std::string base = dir / "s";
            CopyStore(originals_->one_session, base);
            c.damage(base + ext);
            Outcome o = Examine(base);
            EXPECT_EQ(o.verify, c.result);
            if (c.result == VMX_OK) {
                EXPECT_EQ(o.read, VMX_OK);
            } else {
                EXPECT_NE(o.read, VMX_OK);
            }
        }
    }
}

TEST_F(Damage, AFileOfAnotherStoreIsDetected) {
    for (const char *ext : kExtensions) {
        SCOPED_TRACE(ext);
        Build();
        // Not copy_file with overwrite_existing: the mingw-w64 C++ library
        // refuses to overwrite with it.
        WriteFile(base_ + ext, ReadFile(other_ + ext));
        std::string message;
        EXPECT_EQ(Verify(base_, nullptr, &message), VMX_CORRUPT);
        EXPECT_NE(message.find(".is"), std::string::npos) << message;  // names a file
        int16_t r;
        ReadAll(base_, &r);
        EXPECT_EQ(r, VMX_CORRUPT);
    }
}

TEST_F(Damage, AnotherFormatVersionIsNamedAsSuch) {
    Build();
    // A header that is sound but names a version newer than this library.
    std::string bytes = ReadFile(base_ + ".ism");
    auto *h = reinterpret_cast<uint8_t *>(bytes.data());
    Store32(h + 16, kFormatVersion + 1);
    Store32(h, crc32c::Extend(crc32c::Value(h + 28, kStoreIdBytes), h + 4, kHeaderBytes - 4));
    WriteFile(base_ + ".ism", bytes);
    EXPECT_EQ(Verify(base_), VMX_BAD_VERSION);
    int16_t r;
    ReadAll(base_, &r);
    EXPECT_EQ(r, VMX_BAD_VERSION);
}

TEST_F(Damage, AMissingFileIsCorruptionAndKillStillRemovesTheRest) {
    Build();
    std::filesystem::remove(base_ + ".isl");
    EXPECT_EQ(Verify(base_), VMX_CORRUPT);
    const char *name = base_.c_str();
    EXPECT_EQ(VmxKill(&name), VMX_OK);
    EXPECT_FALSE(Exists(base_ + ".isd"));
    EXPECT_FALSE(Exists(base_ + ".ism"));
}

// Random damage of every sort, many times over: whatever the files hold, no
// call crashes, a store that verifies reads exactly as before, and a write
// session on a damaged store either fails or leaves a store that verifies.
TEST_F(Damage, RandomDamageNeverPassesForTheRecords) {
    Build();
    const auto &exts = kExtensions;
    std::string original[4];
    for (int f = 0; f < 4; ++f) original[f] = ReadFile(base_ + exts[f]);
    int16_t r;
    const auto records = ReadAll(base_, &r);
    ASSERT_EQ(r, VMX_OK);
    // Damage to the slot in force falls back to the commit before it.
    auto previous = records;
    previous.erase("zzz");

    std::mt19937 rng(20261211);
    int verified = 0;
    for (int round = 0; round < 200; ++round) {
        for (int f = 0; f < 4; ++f) WriteFile(base_ + exts[f], original[f]);
        const int f = static_cast<int>(rng() % 4);
        std::string bytes = original[f];
        switch (rng() % 3) {
            case 0:  // a few flipped bytes
                for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) {
                    bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
                }
                break;
            case 1:  // cut anywhere
                bytes.resize(rng() % bytes.size());
                break;
            default: {  // a run of garbage
                size_t at = rng() % bytes.size(),
                       n = std::min<size_t>(bytes.size() - at, 1 + rng() % 64);
                for (size_t i = 0; i < n; ++i) bytes[at + i] = static_cast<char>(rng());
            }
        }
        WriteFile(base_ + exts[f], bytes);
        SCOPED_TRACE("round " + std::to_string(round) + ", " + exts[f]);

        const int16_t v = Verify(base_);
        int16_t read;
        const auto after = ReadAll(base_, &read, VMX_OPEN_RECOVER);
        if (v == VMX_OK) {
            ++verified;
            EXPECT_EQ(read, VMX_OK);
            EXPECT_TRUE(after == records || (f == 3 && after == previous))
                << "a store that verifies reads differently";
        }
        int32_t h = 0;
        if (OpenStore(base_, VMX_ACCESS_READWRITE, &h, VMX_OPEN_RECOVER) == VMX_OK) {
            for (int i = 0; i < 50; ++i)
                Put(h, "key" + std::to_string(100000 + rng() % 4000), {"new"});
            if (VmxClose(&h) == VMX_OK && v == VMX_OK) {
                EXPECT_EQ(Verify(base_), VMX_OK);
            }
        }
    }
    // Some damage falls where nothing of the state lies (free pages, the
    // older slot), and most where it does.
    EXPECT_GT(verified, 0);
    EXPECT_LT(verified, 100);
}

}  // namespace
}  // namespace vbis::test
