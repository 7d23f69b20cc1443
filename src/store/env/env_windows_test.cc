// What the Windows Env adds to env_test.cc: Windows' own path rules, and
// paths of the ANSI code page that are not ASCII.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "env/env.h"
#include "testing/test_util.h"

namespace vbis::test {
namespace {

TEST(WindowsEnv, DirOfFollowsWindowsPathRules) {
    struct Case {
        const char *path, *dir;
    };
    const std::vector<Case> cases = {
        {"d\\x.isd", "d"},
        {"d/x.isd", "d"},
        {"C:\\data\\velko", "C:\\data"},
        {"C:\\data/sub\\velko", "C:\\data/sub"},
        {"C:\\data\\\\velko", "C:\\data"},  // a doubled separator
        {"C:\\velko", "C:\\"},
        {"C:/velko", "C:/"},
        {"C:velko", "C:"},  // the current directory of drive C
        {"\\velko", "\\"},
        {"velko", "."},
        {"\\\\server\\share\\velko", "\\\\server\\share"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Env::Default()->DirOf(c.path), c.dir);
    }
}

// A store name with letters of code page 1252 beyond ASCII (the tests run
// under it) is the same file for the library and for the C++ library.
TEST(WindowsEnv, PathsAreTextOfTheAnsiCodePage) {
    TempDir dir;
    const std::string path = dir / "societ\xe0-\xe8\xe9";
    std::unique_ptr<File> f;
    ASSERT_TRUE(Env::Default()->OpenFile(path, OpenMode::kCreateNew, &f).ok());
    ASSERT_TRUE(f->Write(0, "x", 1).ok());
    f.reset();
    EXPECT_TRUE(Env::Default()->FileExists(path));
    EXPECT_EQ(ReadFile(path), "x");
    ASSERT_TRUE(Env::Default()->RenameFile(path, path + "\xfc").ok());
    EXPECT_TRUE(Exists(path + "\xfc"));
    ASSERT_TRUE(Env::Default()->RemoveFile(path + "\xfc").ok());
    EXPECT_FALSE(Exists(path + "\xfc"));
}

}  // namespace
}  // namespace vbis::test
