// CrashEnv itself: what a cut keeps under each model. A fault here would let
// the power-loss tests pass on an engine that loses data.
#include "testing/crash_env.h"

#include <gtest/gtest.h>

#include <string>

#include "vbis4032.h"

namespace vbis::test {
namespace {

std::string Content(const Image &image, const std::string &path) {
    auto it = image.find(path);
    return it == image.end() ? "<none>" : it->second;
}

Status WriteText(File *file, uint64_t offset, const std::string &text) {
    return file->Write(offset, text.data(), text.size());
}

TEST(CrashEnv, WhatACutKeeps) {
    using W = CutModel::Writes;
    using F = CutModel::Fate;
    const std::string a(1024, 'a'), b(1024, 'b'), c(2048, 'c');
    // /d/f: `a` synced at 0, then `b` at 0 and `c` at 1024 not synced.
    // /d/g: created, written and synced, but its name never synced.
    // /d/h: durable name, renamed to /d/i and not synced.
    CrashEnv env(Image{{"/d/f", ""}, {"/d/h", "old"}});
    std::unique_ptr<File> f, g;
    ASSERT_TRUE(env.OpenFile("/d/f", OpenMode::kReadWrite, &f).ok());
    ASSERT_TRUE(WriteText(f.get(), 0, a).ok());
    ASSERT_TRUE(f->Sync().ok());
    ASSERT_TRUE(WriteText(f.get(), 0, b).ok());
    ASSERT_TRUE(WriteText(f.get(), 1024, c).ok());
    ASSERT_TRUE(env.OpenFile("/d/g", OpenMode::kCreateNew, &g).ok());
    ASSERT_TRUE(WriteText(g.get(), 0, "synced").ok());
    ASSERT_TRUE(g->Sync().ok());
    ASSERT_TRUE(env.RenameFile("/d/h", "/d/i").ok());
    EXPECT_EQ(env.UnsyncedWrites(), 2u);
    EXPECT_EQ(env.UnsyncedNameChanges(), 2u);  // the creation and the rename

    const struct {
        const char *what;
        CutModel model;
        std::string f;
        std::vector<std::string> names;
    } cases[] = {
        {"dropped", {W::kDropped, {}, {}}, a, {"/d/f", "/d/h"}},
        {"torn", {W::kTorn, {}, {}}, b + c.substr(0, 1024), {"/d/f", "/d/h"}},
        {"garbled, no write in flight", {W::kGarbled, {}, {}}, b + c, {"/d/f", "/d/h"}},
        {"chosen: lost, whole", {W::kChosen, {F::kLost, F::kWhole}, {}}, a + c, {"/d/f", "/d/h"}},
        {"chosen: torn, lost",
         {W::kChosen, {F::kTorn, F::kLost}, {}},
         b.substr(0, 512) + a.substr(512),
         {"/d/f", "/d/h"}},
        {"creation kept", {W::kDropped, {}, {true, false}}, a, {"/d/f", "/d/g", "/d/h"}},
        {"rename kept", {W::kDropped, {}, {false, true}}, a, {"/d/f", "/d/i"}},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        Image image = env.TakeImage(t.model);
        EXPECT_EQ(Content(image, "/d/f"), t.f);
        std::vector<std::string> names;
        for (const auto &entry : image) names.push_back(entry.first);
        EXPECT_EQ(names, t.names);
        if (image.count("/d/g")) {
            EXPECT_EQ(image["/d/g"], "synced");
        }
        if (image.count("/d/i")) {
            EXPECT_EQ(image["/d/i"], "old");
        }
    }

    // After a directory sync the names are durable, and a sync of f its writes.
    ASSERT_TRUE(env.SyncDirOf("/d/x").ok());
    ASSERT_TRUE(f->Sync().ok());
    EXPECT_EQ(env.UnsyncedNameChanges(), 0u);
    Image image = env.TakeImage({});
    EXPECT_EQ(image, (Image{{"/d/f", b + c}, {"/d/g", "synced"}, {"/d/i", "old"}}));
}

TEST(CrashEnv, TheCut) {
    // Cut at the second write: the first landed, the second is in flight.
    CrashEnv env;
    env.CutAt(3);
    std::unique_ptr<File> f;
    ASSERT_TRUE(env.OpenFile("/d/f", OpenMode::kCreateNew, &f).ok());  // event 1
    ASSERT_TRUE(WriteText(f.get(), 0, std::string(600, 'x')).ok());    // event 2
    EXPECT_EQ(WriteText(f.get(), 0, std::string(600, 'y')).code(), VMX_IO_ERROR);
    EXPECT_TRUE(env.cut());
    EXPECT_EQ(env.cut_event(), "write /d/f");
    EXPECT_TRUE(env.cut_at_write());

    // Dead from then on: every call fails, nothing changes.
    size_t got = 0;
    char byte;
    uint64_t size;
    std::unique_ptr<File> other;
    std::unique_ptr<FileLock> lock;
    EXPECT_EQ(f->Read(0, &byte, 1, &got).code(), VMX_IO_ERROR);
    EXPECT_EQ(f->Sync().code(), VMX_IO_ERROR);
    EXPECT_EQ(f->Size(&size).code(), VMX_IO_ERROR);
    EXPECT_EQ(env.OpenFile("/d/f", OpenMode::kRead, &other).code(), VMX_IO_ERROR);
    EXPECT_EQ(env.RenameFile("/d/f", "/d/g").code(), VMX_IO_ERROR);
    EXPECT_EQ(env.RemoveFile("/d/f").code(), VMX_IO_ERROR);
    EXPECT_EQ(env.SyncDirOf("/d/f").code(), VMX_IO_ERROR);
    EXPECT_EQ(env.LockFile("/d/f", false, &lock).code(), VMX_IO_ERROR);
    EXPECT_FALSE(env.FileExists("/d/f"));
    EXPECT_EQ(env.events(), 3);

    // With the creation kept: the landed write, and the one in flight as
    // garbage where asked for.
    const std::string x(600, 'x');
    using W = CutModel::Writes;
    using F = CutModel::Fate;
    EXPECT_EQ(env.TakeImage({W::kChosen, {F::kWhole}, {true}}), (Image{{"/d/f", x}}));
    EXPECT_EQ(env.TakeImage({W::kTorn, {}, {true}}), (Image{{"/d/f", x.substr(0, 300)}}));
    for (const CutModel &m :
         {CutModel{W::kGarbled, {}, {true}}, CutModel{W::kChosen, {F::kWhole}, {true}, true}}) {
        std::string garbled = Content(env.TakeImage(m), "/d/f");
        ASSERT_EQ(garbled.size(), 600u);
        EXPECT_EQ(garbled.find("xxxx"), std::string::npos);
        EXPECT_EQ(garbled.find("yyyy"), std::string::npos);
    }
}

TEST(CrashEnv, NamesAndLocks) {
    CrashEnv env(Image{{"/d/a", "a"}, {"/d/b", "b"}});
    std::unique_ptr<File> f;
    EXPECT_EQ(env.OpenFile("/d/a", OpenMode::kCreateNew, &f).code(), VMX_EXISTS);
    EXPECT_EQ(env.OpenFile("/d/c", OpenMode::kRead, &f).code(), VMX_NOT_FOUND);
    EXPECT_EQ(env.RenameFile("/d/a", "/d/b").code(), VMX_EXISTS);  // never replaces
    EXPECT_EQ(env.RenameFile("/d/c", "/d/d").code(), VMX_NOT_FOUND);
    EXPECT_EQ(env.RemoveFile("/d/c").code(), VMX_NOT_FOUND);
    EXPECT_EQ(env.events(), 0);  // none of these changed anything
    ASSERT_TRUE(env.OpenFile("/d/a", OpenMode::kRead, &f).ok());
    EXPECT_EQ(f->Write(0, "x", 1).code(), VMX_IO_ERROR);

    std::unique_ptr<FileLock> r1, r2, w;
    ASSERT_TRUE(env.LockFile("/d/a", false, &r1).ok());
    ASSERT_TRUE(env.LockFile("/d/a", false, &r2).ok());
    EXPECT_EQ(env.LockFile("/d/a", true, &w).code(), VMX_IN_USE);
    ASSERT_TRUE(env.LockFile("/d/b", true, &w).ok());  // locks are per file
    r1.reset();
    EXPECT_EQ(env.LockFile("/d/a", true, &w).code(), VMX_IN_USE);
    r2.reset();
    ASSERT_TRUE(env.LockFile("/d/a", true, &w).ok());
    EXPECT_EQ(env.LockFile("/d/a", false, &r1).code(), VMX_IN_USE);
    // The lock follows the file through a rename, as one on an open file does.
    ASSERT_TRUE(env.RenameFile("/d/a", "/d/c").ok());
    EXPECT_EQ(env.LockFile("/d/c", false, &r1).code(), VMX_IN_USE);
    w.reset();
    EXPECT_TRUE(env.LockFile("/d/c", false, &r1).ok());

    // Random bytes repeat with the seed.
    CrashEnv one(7), two(7);
    uint64_t x = 0, y = 0;
    one.RandomBytes(&x, sizeof x);
    two.RandomBytes(&y, sizeof y);
    EXPECT_EQ(x, y);
}

// A lost write: the program reads it back, the sync returns, and the disk
// never made it; the writes around it land as usual, a later one to the
// same place included.
TEST(CrashEnv, ALostWriteNeverReachesTheDisk) {
    const std::string a(1024, 'a'), b(1024, 'b'), c(1024, 'c'), d(512, 'd');
    CrashEnv env(Image{{"/d/f", ""}});
    env.LoseWrite(2);
    std::unique_ptr<File> f;
    ASSERT_TRUE(env.OpenFile("/d/f", OpenMode::kReadWrite, &f).ok());
    ASSERT_TRUE(WriteText(f.get(), 0, a).ok());
    ASSERT_TRUE(WriteText(f.get(), 1024, b).ok());  // lost
    ASSERT_TRUE(WriteText(f.get(), 2048, c).ok());
    std::string back(1024, '\0');
    size_t got = 0;
    ASSERT_TRUE(f->Read(1024, back.data(), back.size(), &got).ok());
    EXPECT_EQ(back, b);
    EXPECT_EQ(env.UnsyncedWrites(), 2u);  // the lost one is not among them
    CutModel all;
    all.writes = CutModel::Writes::kGarbled;  // no write in flight: every one lands
    EXPECT_EQ(Content(env.TakeImage(all), "/d/f"), a + std::string(1024, '\0') + c);
    ASSERT_TRUE(f->Sync().ok());
    ASSERT_TRUE(WriteText(f.get(), 1536, d).ok());
    ASSERT_TRUE(f->Sync().ok());
    EXPECT_EQ(Content(env.TakeImage({}), "/d/f"), a + std::string(512, '\0') + d + c);
    ASSERT_EQ(env.writes().size(), 4u);
    EXPECT_EQ(env.writes()[1].path, "/d/f");
    EXPECT_EQ(env.writes()[1].offset, 1024u);
}

}  // namespace
}  // namespace vbis::test
