// The pager on its own, over two files of an in-memory env: copy-on-write,
// the order in which pages are reused, what a page read must be to be
// handed out, and eviction that writes dirty pages and keeps their errors.
#include "cache/pager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "format/format.h"
#include "format/node.h"
#include "format/page_frame.h"
#include "testing/crash_env.h"
#include "testing/test_util.h"
#include "vbis4032.h"

namespace vbis::test {
namespace {

constexpr uint32_t kPage = 1024;
constexpr uint32_t kSeed = 0xC0FFEE;
constexpr size_t kKeyMax = 40;

// A leaf entry whose record is a single text.
std::string Entry(const std::string &key, const std::string &text) {
    std::string record;
    record.push_back(static_cast<char>(text.size()));
    record.push_back(0);
    record += text;
    std::string entry;
    Node::LeafEntry(key, record, &entry);
    return entry;
}

class PagerTest : public ::testing::Test {
  protected:
    PagerTest() {
        for (StoreFile f : {kIsd, kIsl}) {
            EXPECT_TRUE(env_.OpenFile(paths_[f], OpenMode::kCreateNew, &files_[f]).ok());
            // Page 0, the file header, is no concern of the pager's.
            EXPECT_TRUE(files_[f]->Write(0, std::string(kPage, '\0').data(), kPage).ok());
        }
        pager_ = MakePager(0);
    }

    std::unique_ptr<Pager> MakePager(size_t cache_pages) {
        Pager::Params params{{files_[kIsd].get(), files_[kIsl].get()},
                             {paths_[kIsd], paths_[kIsl]},
                             kPage,
                             kSeed,
                             kKeyMax,
                             kFormatVersion,
                             nullptr,
                             cache_pages};
        return std::make_unique<Pager>(params);
    }

    // A fresh leaf holding one entry under `key`.
    Page *NewLeaf(const std::string &key) {
        Page *page = nullptr;
        EXPECT_TRUE(pager_->Allocate(kIsd, &page).ok());
        EXPECT_TRUE(Node(page->data(), kPage, NodeKind::kLeaf).Insert(0, Entry(key, "v")));
        return page;
    }

    // Flushes and starts the next session on what was written, as a commit
    // would: every page written so far is committed.
    void Commit(uint64_t generation) {
        ASSERT_TRUE(pager_->Flush().ok());
        std::vector<uint32_t> free[2] = {pager_->FreeAfterCommit(kIsd),
                                         pager_->FreeAfterCommit(kIsl)};
        pager_->Reset(pager_->page_count(kIsd), pager_->page_count(kIsl), free[0], free[1],
                      generation, generation + 1);
    }

    std::string OnDisk(StoreFile f, uint32_t n) {
        std::string bytes(kPage, '\0');
        size_t got = 0;
        EXPECT_TRUE(files_[f]->Read(uint64_t{n} * kPage, bytes.data(), kPage, &got).ok());
        return bytes.substr(0, got);
    }
    void SetOnDisk(StoreFile f, uint32_t n, const std::string &bytes) {
        ASSERT_TRUE(files_[f]->Write(uint64_t{n} * kPage, bytes.data(), bytes.size()).ok());
    }

    CrashEnv env_;
    std::string paths_[2] = {"/d/s.isd", "/d/s.isl"};
    std::unique_ptr<File> files_[2];
    std::unique_ptr<Pager> pager_;
};

TEST_F(PagerTest, ACommittedPageIsNeverWrittenAgain) {
    pager_->Reset(1, 1, {}, {}, 0, 1);
    Page *leaf = NewLeaf("a");
    ASSERT_EQ(leaf->number, 1u);
    Commit(1);
    const std::string committed = OnDisk(kIsd, 1);

    Page *read = nullptr;
    ASSERT_TRUE(pager_->Read(kIsd, 1, Pager::kAnyGeneration, &read).ok());
    EXPECT_FALSE(pager_->IsFresh(read));
    Page *copy = nullptr;
    ASSERT_TRUE(pager_->MakeWritable(read, &copy).ok());
    EXPECT_NE(copy->number, 1u);
    EXPECT_TRUE(pager_->IsFresh(copy));
    Node(copy->data(), kPage, NodeKind::kLeaf).Insert(1, Entry("b", "w"));
    pager_->MarkDirty(copy);
    // A fresh page is its own writable copy.
    Page *same = nullptr;
    ASSERT_TRUE(pager_->MakeWritable(copy, &same).ok());
    EXPECT_EQ(same, copy);
    ASSERT_TRUE(pager_->Flush().ok());

    EXPECT_EQ(OnDisk(kIsd, 1), committed);
    // The page replaced is free from the next commit on.
    EXPECT_EQ(pager_->FreeAfterCommit(kIsd), std::vector<uint32_t>{1});
    const uint32_t n = copy->number;
    Commit(2);
    ASSERT_TRUE(pager_->Read(kIsd, n, Pager::kAnyGeneration, &read).ok());
    const Node node(read->data(), kPage, NodeKind::kLeaf);
    ASSERT_EQ(node.count(), 2);
    EXPECT_EQ(node.Key(1), "b");
}

TEST_F(PagerTest, PagesAreReusedBeforeTheFileGrows) {
    // Pages 2, 4 and 6 of 8 are free in the commit.
    pager_->Reset(8, 1, {6, 2, 4}, {}, 5, 6);
    std::vector<uint32_t> got;
    for (int i = 0; i < 4; ++i) got.push_back(NewLeaf("k")->number);
    EXPECT_EQ(got, (std::vector<uint32_t>{2, 4, 6, 8}));
    EXPECT_EQ(pager_->page_count(kIsd), 9u);
    // A fresh page given up is free again at once, before anything else.
    Page *fresh = NewLeaf("k");
    const uint32_t n = fresh->number;
    pager_->Free(fresh);
    EXPECT_EQ(NewLeaf("k")->number, n);
    // The free list for the commit: nothing of the committed list is left,
    // and no page is listed that is in use.
    EXPECT_TRUE(pager_->FreeAfterCommit(kIsd).empty());
}

TEST_F(PagerTest, APageReadIsHandedOutOnlyWhenItIsTheOneAskedFor) {
    pager_->Reset(1, 1, {}, {}, 0, 1);
    NewLeaf("a");
    NewLeaf("b");
    Commit(1);  // pages 1 and 2 of .isd, generation 1
    const std::string sound = OnDisk(kIsd, 1);
    auto resealed = [](std::string page) {
        SealPage(reinterpret_cast<uint8_t *>(page.data()), kPage, kSeed);
        return page;
    };
    struct Case {
        const char *what;
        std::function<void()> damage;
        StoreFile file;
        uint32_t number;
        const char *message;
        uint64_t generation = Pager::kAnyGeneration;  // the one its reference names
    } cases[] = {
        {"the file header", [] {}, kIsd, 0, "/d/s.isd: reference to page 0 outside the file"},
        {"past the commit's pages", [] {}, kIsd, 3,
         "/d/s.isd: reference to page 3 outside the file"},
        {"a damaged byte",
         [&] {
             std::string p = sound;
             p[600] ^= 1;
             SetOnDisk(kIsd, 1, p);
         },
         kIsd, 1, "/d/s.isd: page 1: checksum mismatch"},
        {"another page's copy", [&] { SetOnDisk(kIsd, 1, OnDisk(kIsd, 2)); }, kIsd, 1,
         "/d/s.isd: page 1: wrong page number"},
        {"a page from after the commit",
         [&] {
             std::string p = sound;
             Store64(reinterpret_cast<uint8_t *>(p.data()) + page_header::kGeneration, 2);
             SetOnDisk(kIsd, 1, resealed(p));
         },
         kIsd, 1, "/d/s.isd: page 1: written after the last commit"},
        {"a sound page of another state than its reference names", [] {}, kIsd, 1,
         "/d/s.isd: page 1: from another state of the store (generation 1, its reference names "
         "3)",
         3},
        {"entries that do not hold together",
         [&] {
             std::string p = sound;
             Store16(reinterpret_cast<uint8_t *>(p.data()) + page_header::kCount, 200);
             SetOnDisk(kIsd, 1, resealed(p));
         },
         kIsd, 1, "/d/s.isd: page 1: bad entry count or heap"},
        {"cut short", [&] { ASSERT_TRUE(files_[kIsl]->Write(kPage, "x", 1).ok()); }, kIsl, 1,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new pager each time: nothing of the page is cached.
        pager_ = MakePager(0);
        pager_->Reset(3, 2, {}, {}, 1, 0);
        c.damage();
        Page *page = nullptr;
        Status s = pager_->Read(c.file, c.number, c.generation, &page);
        EXPECT_EQ(s.code(), VMX_CORRUPT);
        if (c.message != nullptr) {
            EXPECT_EQ(s.message(), c.message);
        }
        SetOnDisk(kIsd, 1, sound);
    }
    // The same page named with the generation it carries reads; named with
    // another, it does not, cached or not, and is counted as of another
    // state.
    pager_ = MakePager(0);
    pager_->Reset(3, 2, {}, {}, 1, 0);
    Page *page = nullptr;
    ASSERT_TRUE(pager_->Read(kIsd, 1, 1, &page).ok());
    EXPECT_EQ(pager_->stale_pages(kIsd), 0u);
    EXPECT_EQ(pager_->Read(kIsd, 1, 2, &page).code(), VMX_CORRUPT);
    EXPECT_EQ(pager_->stale_pages(kIsd), 1u);
    // A store of an older version names no generation: the same read goes.
    Pager::Params old{{files_[kIsd].get(), files_[kIsl].get()},
                      {paths_[kIsd], paths_[kIsl]},
                      kPage,
                      kSeed,
                      kKeyMax,
                      2,
                      nullptr,
                      0};
    Pager older(old);
    older.Reset(3, 2, {}, {}, 1, 0);
    EXPECT_TRUE(older.Read(kIsd, 1, 2, &page).ok());
}

TEST_F(PagerTest, AFreePageTheTreeStillUsesIsNeverHandedOut) {
    pager_->Reset(1, 1, {}, {}, 0, 1);
    NewLeaf("a");
    Commit(1);
    // A damaged free list names page 1, which is in use and cached.
    pager_->Reset(2, 1, {1}, {}, 1, 2);
    Page *read = nullptr;
    ASSERT_TRUE(pager_->Read(kIsd, 1, Pager::kAnyGeneration, &read).ok());
    Page *page = nullptr;
    Status s = pager_->Allocate(kIsd, &page);
    EXPECT_EQ(s.code(), VMX_CORRUPT);
    EXPECT_EQ(s.message(), "/d/s.isd: free page 1 is in use");
}

TEST_F(PagerTest, EvictedPagesAreWrittenAndReadBack) {
    pager_ = MakePager(3);  // at most three pages of this store cached
    pager_->Reset(1, 1, {}, {}, 0, 1);
    for (int i = 0; i < 20; ++i) {
        Page *leaf = NewLeaf("k" + std::to_string(i));
        pager_->MarkDirty(leaf);
        ASSERT_TRUE(pager_->Trim().ok());
    }
    // Fresh pages evicted are read back as this session's own.
    for (uint32_t n = 1; n <= 20; ++n) {
        Page *page = nullptr;
        ASSERT_TRUE(pager_->Read(kIsd, n, Pager::kAnyGeneration, &page).ok()) << n;
        EXPECT_TRUE(pager_->IsFresh(page));
        EXPECT_EQ(Node(page->data(), kPage, NodeKind::kLeaf).Key(0), "k" + std::to_string(n - 1));
        ASSERT_TRUE(pager_->Trim().ok());
    }
}

TEST_F(PagerTest, AWriteErrorOfAnEvictionStaysWithThePager) {
    pager_ = MakePager(1);
    pager_->Reset(1, 1, {}, {}, 0, 1);
    NewLeaf("a");
    NewLeaf("b");
    env_.CutAt(env_.events() + 1);  // every write from now on fails
    EXPECT_EQ(pager_->Trim().code(), VMX_IO_ERROR);
    EXPECT_EQ(pager_->Trim().code(), VMX_IO_ERROR);  // and again: the session is lost
    EXPECT_EQ(pager_->Flush().code(), VMX_IO_ERROR);
}

// Under a budget of a few pages, eviction goes on at every Trim: it never
// takes a page that another store holds, and a page used at every call stays
// while the others come and go. Each page's disk copy is damaged once it is
// read, so that reading it again succeeds only if it was still cached.
TEST_F(PagerTest, EvictionPassesOverHeldPagesAndKeepsPagesInUse) {
    constexpr uint32_t kLeaves = 12;
    pager_->Reset(1, 1, {}, {}, 0, 1);
    for (uint32_t i = 0; i < kLeaves; ++i) pager_->MarkDirty(NewLeaf("k" + std::to_string(i)));
    Commit(1);

    BudgetForTest budget(3 * kPage);
    std::unique_ptr<Pager> holder = MakePager(0), other = MakePager(0);
    holder->Reset(kLeaves + 1, 1, {}, {}, 1, 0);
    other->Reset(kLeaves + 1, 1, {}, {}, 1, 0);
    const std::string garbage(kPage, 'x');
    Page *held = nullptr;
    ASSERT_TRUE(holder->Read(kIsd, 1, 1, &held).ok());
    SetOnDisk(kIsd, 1, garbage);

    for (int round = 0; round < 3; ++round) {
        for (uint32_t n = 3; n <= kLeaves; ++n) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", page " << n);
            Page *page = nullptr;
            ASSERT_TRUE(other->Read(kIsd, 2, 1, &page).ok());  // in use at every call
            SetOnDisk(kIsd, 2, garbage);
            ASSERT_TRUE(other->Read(kIsd, n, 1, &page).ok());
            EXPECT_EQ(Node(page->data(), kPage, NodeKind::kLeaf).Key(0),
                      "k" + std::to_string(n - 1));
            ASSERT_TRUE(other->Trim().ok());
            EXPECT_LE(PageCache::Instance().resident_bytes(), 4 * kPage);
        }
    }
    // The others took turns: the first of the last round is gone, and read
    // again from its damaged copy.
    SetOnDisk(kIsd, 3, garbage);
    Page *page = nullptr;
    EXPECT_EQ(other->Read(kIsd, 3, 1, &page).code(), VMX_CORRUPT);
    // The page held all along is the one read, untouched.
    EXPECT_EQ(Node(held->data(), kPage, NodeKind::kLeaf).Key(0), "k0");
    ASSERT_TRUE(holder->Read(kIsd, 1, 1, &page).ok());
    EXPECT_EQ(page, held);
    ASSERT_TRUE(holder->Trim().ok());
}

}  // namespace
}  // namespace vbis::test
