// The platform's Env on the real file system: the promises of env.h that the
// engine builds on, checked the same way on every system.
#include "env/env.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace vbis::test {
namespace {

Env *env() {
    return Env::Default();
}

std::string ReadAt(File *file, uint64_t offset, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    EXPECT_TRUE(file->Read(offset, out.data(), n, &got).ok());
    out.resize(got);
    return out;
}

TEST(Env, DirOfTellsPathsOfOneDirectoryFromPathsOfTwo) {
    struct Case {
        const char *a, *b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"d/x.isd", "d/y.isd", true}, {"x.isd", "y.isd", true}, {"d/e/x", "d/e/y", true},
        {"d/x", "e/x", false},        {"d/e/x", "d/x", false},  {"x", "d/x", false},
        {"/x", "/d/x", false},        {"/d/x", "/d/y", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(env()->DirOf(c.a) == env()->DirOf(c.b), c.same)
            << env()->DirOf(c.a) << " / " << env()->DirOf(c.b);
    }
}

TEST(Env, ReadsAndWritesAtOffsets) {
    TempDir dir;
    const std::string path = dir / "f";
    std::unique_ptr<File> f;
    ASSERT_TRUE(env()->OpenFile(path, OpenMode::kCreateNew, &f).ok());
    ASSERT_TRUE(f->Write(0, "hello", 5).ok());
    ASSERT_TRUE(f->Write(10, "world", 5).ok());  // leaves a hole of zeros
    ASSERT_TRUE(f->Write(1, "E", 1).ok());
    ASSERT_TRUE(f->Sync().ok());
    uint64_t size = 0;
    ASSERT_TRUE(f->Size(&size).ok());
    EXPECT_EQ(size, 15u);

    EXPECT_EQ(ReadAt(f.get(), 0, 15), std::string("hEllo\0\0\0\0\0world", 15));
    EXPECT_EQ(ReadAt(f.get(), 12, 100), "rld");  // short only at the end
    EXPECT_EQ(ReadAt(f.get(), 15, 4), "");       // at the end
    EXPECT_EQ(ReadAt(f.get(), 1000, 4), "");     // past it
    f.reset();

    ASSERT_TRUE(env()->OpenFile(path, OpenMode::kRead, &f).ok());
    EXPECT_EQ(ReadAt(f.get(), 6, 6), std::string("\0\0\0\0wo", 6));
    EXPECT_TRUE(f->Sync().ok());
}

TEST(Env, WritesRunsOfPagesInOneCall) {
    TempDir dir;
    std::unique_ptr<File> f;
    ASSERT_TRUE(env()->OpenFile(dir / "f", OpenMode::kCreateNew, &f).ok());
    // More pages than one system call takes, each of its own bytes, past
    // the end of the file and over what is there.
    constexpr size_t kPage = 1024, kCount = 300;
    std::vector<std::vector<uint8_t>> pages(kCount, std::vector<uint8_t>(kPage));
    std::vector<const uint8_t *> buffers;
    for (size_t i = 0; i < kCount; ++i) {
        for (size_t b = 0; b < kPage; ++b) pages[i][b] = static_cast<uint8_t>(i * 7 + b);
        buffers.push_back(pages[i].data());
    }
    ASSERT_TRUE(f->Write(0, std::string(5 * kPage, 'x').data(), 5 * kPage).ok());
    ASSERT_TRUE(f->WritePages(3 * kPage, buffers.data(), kCount, kPage).ok());
    EXPECT_EQ(ReadAt(f.get(), 0, 3 * kPage), std::string(3 * kPage, 'x'));
    for (size_t i : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, kCount - 1}) {
        EXPECT_EQ(ReadAt(f.get(), (3 + i) * kPage, kPage),
                  std::string(pages[i].begin(), pages[i].end()))
            << "page " << i;
    }
    uint64_t size = 0;
    ASSERT_TRUE(f->Size(&size).ok());
    EXPECT_EQ(size, (3 + kCount) * kPage);
}

TEST(Env, OpenCreateRemoveAndRenameReportWhatStoodInTheWay) {
    TempDir dir;
    const std::string a = dir / "a", b = dir / "b", missing = dir / "missing";
    std::unique_ptr<File> f;
    EXPECT_EQ(env()->OpenFile(missing, OpenMode::kRead, &f).code(), VMX_NOT_FOUND);
    EXPECT_EQ(env()->OpenFile(missing, OpenMode::kReadWrite, &f).code(), VMX_NOT_FOUND);
    EXPECT_EQ(env()->OpenFile(dir / "no-dir/x", OpenMode::kCreateNew, &f).code(), VMX_NOT_FOUND);
    ASSERT_TRUE(env()->OpenFile(a, OpenMode::kCreateNew, &f).ok());
    ASSERT_TRUE(f->Write(0, "A", 1).ok());
    f.reset();
    EXPECT_EQ(env()->OpenFile(a, OpenMode::kCreateNew, &f).code(), VMX_EXISTS);
    WriteFile(b, "B");

    // A rename never replaces: both files keep their content.
    EXPECT_EQ(env()->RenameFile(a, b).code(), VMX_EXISTS);
    EXPECT_EQ(ReadFile(a), "A");
    EXPECT_EQ(ReadFile(b), "B");
    EXPECT_EQ(env()->RenameFile(missing, dir / "c").code(), VMX_NOT_FOUND);

    ASSERT_TRUE(env()->RemoveFile(b).ok());
    EXPECT_FALSE(env()->FileExists(b));
    EXPECT_EQ(env()->RemoveFile(b).code(), VMX_NOT_FOUND);
    ASSERT_TRUE(env()->RenameFile(a, b).ok());
    EXPECT_FALSE(env()->FileExists(a));
    EXPECT_EQ(ReadFile(b), "A");
    EXPECT_TRUE(env()->SyncDirOf(b).ok());
    EXPECT_EQ(env()->SyncDirOf(dir / "no-dir/x").code(), VMX_NOT_FOUND);
}

// Readers and the writer keep a file open side by side, the lock covers no
// byte the store reads or writes, and a file held open (by the lock too) can
// still be renamed and removed, as Kill and Rename do.
TEST(Env, FilesStayUsableWhileOtherHandlesHoldThem) {
    TempDir dir;
    const std::string a = dir / "a";
    WriteFile(a, "0123456789");
    std::unique_ptr<File> writer, reader;
    ASSERT_TRUE(env()->OpenFile(a, OpenMode::kReadWrite, &writer).ok());
    ASSERT_TRUE(env()->OpenFile(a, OpenMode::kRead, &reader).ok());
    ASSERT_TRUE(writer->Write(2, "xy", 2).ok());
    EXPECT_EQ(ReadAt(reader.get(), 0, 10), "01xy456789");

    std::unique_ptr<FileLock> lock;
    ASSERT_TRUE(env()->LockFile(a, true, &lock).ok());
    ASSERT_TRUE(writer->Write(9, "!", 1).ok());  // the lock does not cover the data
    EXPECT_EQ(ReadAt(reader.get(), 9, 1), "!");
    ASSERT_TRUE(env()->RenameFile(a, dir / "b").ok());
    ASSERT_TRUE(env()->RemoveFile(dir / "b").ok());
    EXPECT_FALSE(env()->FileExists(a));
}

TEST(Env, LocksConflictAsTheStoreNeedsWithinOneProcess) {
    TempDir dir;
    const std::string a = dir / "a", b = dir / "b";
    WriteFile(a, "");
    WriteFile(b, "");
    std::unique_ptr<FileLock> r1, r2, w;
    ASSERT_TRUE(env()->LockFile(a, false, &r1).ok());
    ASSERT_TRUE(env()->LockFile(a, false, &r2).ok());  // readers share
    EXPECT_EQ(env()->LockFile(a, true, &w).code(), VMX_IN_USE);
    ASSERT_TRUE(env()->LockFile(b, true, &w).ok());  // locks are per file
    r1.reset();
    EXPECT_EQ(env()->LockFile(a, true, &w).code(), VMX_IN_USE);
    r2.reset();
    ASSERT_TRUE(env()->LockFile(a, true, &w).ok());  // released with the last reader
    std::unique_ptr<FileLock> w2;
    EXPECT_EQ(env()->LockFile(a, true, &w2).code(), VMX_IN_USE);
    EXPECT_EQ(env()->LockFile(a, false, &r1).code(), VMX_IN_USE);
    w.reset();
    EXPECT_TRUE(env()->LockFile(a, false, &r1).ok());
    EXPECT_EQ(env()->LockFile(dir / "missing", false, &r2).code(), VMX_NOT_FOUND);
}

TEST(Env, RandomBytesDiffer) {
    unsigned char a[32] = {}, b[32] = {};
    env()->RandomBytes(a, sizeof a);
    env()->RandomBytes(b, sizeof b);
    EXPECT_NE(std::string(reinterpret_cast<char *>(a), sizeof a),
              std::string(reinterpret_cast<char *>(b), sizeof b));
    EXPECT_NE(std::string(reinterpret_cast<char *>(a), sizeof a), std::string(sizeof a, '\0'));
}

}  // namespace
}  // namespace vbis::test
