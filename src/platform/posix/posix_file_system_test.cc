// The program's directory as the kernel reports it, seen from a helper program
// started in the ways an operator might start the tool.
#include "platform/posix/posix_file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform_error.h"
#include "platform/posix/system_errors.h"
#include "platform/posix/temp_dir.h"

namespace posix {
namespace {

// What the probe prints when started as `command`.
std::string ProbeOutput(const std::string &command) {
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = pclose(pipe);
    if (status != 0) return "exit status " + std::to_string(status);
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

std::string Quoted(const std::filesystem::path &path) {
    return "'" + path.string() + "'";
}

TEST(PosixFileSystem, ExecutableDirectoryIsWhereTheExecutableReallyIs) {
    const std::filesystem::path probe = PROGRAM_DIR_PROBE;
    const std::string real_dir = std::filesystem::canonical(probe).parent_path();
    TempDir dir;
    std::filesystem::create_symlink(probe, dir / "linked probe");
    std::filesystem::copy_file(probe, dir / "copied probe");
    const std::string temp_dir = std::filesystem::canonical(dir.path());

    struct Case {
        const char *name;
        std::string command;
        std::string directory;
    };
    const Case cases[] = {
        {"started by full path", Quoted(probe), real_dir},
        {"started through a link elsewhere", Quoted(dir / "linked probe"), real_dir},
        {"a copy elsewhere", Quoted(dir / "copied probe"), temp_dir},
        {"started from another directory by relative path",
         "cd " + Quoted(dir.path()) + " && './copied probe'", temp_dir},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ProbeOutput(c.command), c.directory) << c.name;
    }
}

// Whether a file may be written: a file whose mode grants no write at all is
// write-protected for every user, root included; otherwise the user's own
// right decides (root may write a file only its owner may).
TEST(PosixFileSystem, MayWriteFollowsTheModeForEveryUserRootIncluded) {
    TempDir dir;
    struct Row {
        const char *name;
        mode_t mode;
        bool may_write;
    } rows[] = {
        {"writable", 0644, true},
        {"read-only", 0444, false},
        {"no-permission-at-all", 0000, false},
        {"owner-only", 0200, true},
    };
    PosixFileSystem file_system;
    for (const Row &row : rows) {
        dir.AddFile(row.name);
        chmod((dir / row.name).c_str(), row.mode);
        EXPECT_EQ(file_system.MayWrite(dir / row.name), row.may_write) << row.name;
    }
    EXPECT_FALSE(file_system.MayWrite(dir / "missing"));
}

// The copy takes the mode and group of its model, and its owner where the
// user may give it (root); an ordinary user gives the copy a group of theirs.
TEST(PosixFileSystem, CopyAttributesGivesModeGroupAndOwner) {
    TempDir dir;
    dir.AddFile("model");
    dir.AddFile("copy");
    uid_t owner = geteuid();
    gid_t group = getegid();
    if (geteuid() == 0) {
        owner = 4243;
        group = 4242;
    } else {
        gid_t groups[64];
        const int count = getgroups(64, groups);
        for (int i = 0; i < count; ++i) {
            if (groups[i] != getegid()) group = groups[i];
        }
    }
    ASSERT_EQ(chown((dir / "model").c_str(), owner, group), 0);
    struct Row {
        mode_t mode;
    } rows[] = {{0664}, {0640}, {0600}, {02660}};
    PosixFileSystem file_system;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mode);
        ASSERT_EQ(chmod((dir / "model").c_str(), row.mode), 0);
        file_system.CopyAttributes(dir / "model", dir / "copy");
        struct stat st;
        ASSERT_EQ(stat((dir / "copy").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.mode);
        EXPECT_EQ(st.st_gid, group);
        EXPECT_EQ(st.st_uid, owner);
    }
    EXPECT_THROW(file_system.CopyAttributes(dir / "missing", dir / "copy"), rebuild::PlatformError);
}

// A copy that cannot be made says so in Italian, with the cause for the
// rebuild, and the system's words in the detail.
TEST(PosixFileSystem, AFailedCopyIsAnItalianPlatformErrorWithItsCause) {
    TempDir dir;
    dir.AddFile("source");
    PosixFileSystem file_system;
    try {
        file_system.CopyFile(dir / "source", dir / "no-such-folder" / "copy");
        ADD_FAILURE() << "copied";
    } catch (const rebuild::PlatformError &error) {
        EXPECT_EQ(std::string(error.what()), "Impossibile copiare " + (dir / "source").string() +
                                                 " in " +
                                                 (dir / "no-such-folder" / "copy").string() +
                                                 ": il file o la cartella non esiste.\n" +
                                                 AdviceText(rebuild::FailureCause::kOther));
        EXPECT_NE(error.detail().find(std::strerror(ENOENT)), std::string::npos);
    }
}

}  // namespace
}  // namespace posix
