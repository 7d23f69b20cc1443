// The file list over real temporary directories.
#include "platform/posix/posix_file_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "platform/posix/system_errors.h"
#include "platform/posix/temp_dir.h"
#include "rebuild/fake_platform.h"
#include "rebuild/ok_handler.h"

namespace posix {
namespace {

using testing::HasSubstr;

std::vector<std::string> Listing(PosixFileList &list) {
    std::vector<std::string> names;
    const std::int16_t count = list.Count();
    for (std::int16_t i = 0; i < count; ++i) {
        list.Select(i);
        names.push_back(list.SelectedName());
    }
    return names;
}

std::vector<std::string> ListArchives(const TempDir &dir) {
    PosixFileList list;
    list.SetDirectory(dir.path());
    list.SetPattern("??????ct.ISD");
    return Listing(list);
}

TEST(PosixFileList, ListsOnlyRegularFilesAndLinksToThem) {
    TempDir dir;
    dir.AddFile("abcdADct.ISD");
    dir.AddFile("target.dat");
    dir.AddLink("abcdLFct.ISD", "target.dat");
    dir.AddFile("abcdROct.ISD");
    chmod((dir / "abcdROct.ISD").c_str(), 0444);  // read-only
    dir.AddFile("abcdNPct.ISD");
    chmod((dir / "abcdNPct.ISD").c_str(), 0);  // only its name is needed
    dir.AddFile(".bcdHHct.ISD");               // hidden
    dir.AddDirectory("abcdDDct.ISD");
    dir.AddDirectory("sub");
    dir.AddLink("abcdLDct.ISD", "sub");
    dir.AddLink("abcdBLct.ISD", "missing");
    dir.AddLink("abcdL2ct.ISD", "abcdLFct.ISD");  // a link to a link to a file
    dir.AddLink("abcdLLct.ISD", "abcdLLct.ISD");  // a loop
    dir.AddPipe("abcdPPct.ISD");
    dir.AddLink("abcdLPct.ISD", "abcdPPct.ISD");
    dir.AddSocket("abcdSSct.ISD");

    EXPECT_THAT(ListArchives(dir),
                testing::ElementsAre("abcdADct.ISD", "abcdL2ct.ISD", "abcdLFct.ISD", "abcdNPct.ISD",
                                     "abcdROct.ISD"));
}

// The listing's own type decides where it tells; where it does not (a file
// system that records no types gives DT_UNKNOWN for every entry) the entry
// itself is looked at, and the answer must be the same.
TEST(PosixFileList, EntryTypeUnknownToTheListingIsLookedAt) {
    TempDir dir;
    dir.AddFile("file");
    dir.AddFile("closed");
    chmod((dir / "closed").c_str(), 0);
    dir.AddDirectory("sub");
    dir.AddLink("link-to-file", "file");
    dir.AddLink("link-to-sub", "sub");
    dir.AddLink("broken-link", "missing");
    dir.AddPipe("pipe");
    dir.AddSocket("socket");
    const struct {
        const char *name;
        unsigned char listed_as;  // what readdir says on this system's file systems
        bool listable;
    } rows[] = {
        {"file", DT_REG, true},          {"closed", DT_REG, true},
        {"sub", DT_DIR, false},          {"link-to-file", DT_LNK, true},
        {"link-to-sub", DT_LNK, false},  {"broken-link", DT_LNK, false},
        {"pipe", DT_FIFO, false},        {"socket", DT_SOCK, false},
        {"vanished", DT_UNKNOWN, false},
    };
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsListable(fd, row.name, row.listed_as), row.listable);
        EXPECT_EQ(IsListable(fd, row.name, DT_UNKNOWN), row.listable);
    }
    close(fd);
}

// A directory that may be read but not searched gives its names but not its
// files: none of them can be opened, so none is listed, whatever type the
// listing gives. Root searches anything, so the listing runs as nobody then.
TEST(PosixFileList, DirectoryThatCannotBeSearchedListsNothing) {
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    dir.AddDirectory("unsearchable");
    const std::filesystem::path unsearchable = dir / "unsearchable";
    for (const char *name : {"abcdADct.ISD", "abcdBBct.ISD"}) {
        const int fd = open((unsearchable / name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    chmod(unsearchable.c_str(), 0444);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        int count = -1;
        try {
            PosixFileList list;
            list.SetDirectory(unsearchable);
            count = list.Count();
        } catch (...) {
        }
        _exit(count == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    chmod(unsearchable.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "could not become an ordinary user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "listed files of a directory that cannot be searched";
}

TEST(PosixFileList, MatchesRegardlessOfCaseAndSortsIgnoringIt) {
    TempDir dir;
    for (const char *name :
         {"abcdadct.isd", "ABCDADCT.ISD", "AbCdAdCt.IsD", "abcdèéct.ISD",
          "ab\xE9"
          "dADct.ISD",
          "abcd\xC4\xD6"
          "ct.ISD",
          "abcdèct.ISD", "abcdefADct.ISD", "ADct.ISD", "abcdADct.ISX", "abcdADct.ISD.bak"}) {
        dir.AddFile(name);
    }

    // Names that are not UTF-8 come back read as Windows-1252, in UTF-8.
    EXPECT_THAT(ListArchives(dir),
                testing::ElementsAre("ABCDADCT.ISD", "AbCdAdCt.IsD", "abcdadct.isd", "abcdÄÖct.ISD",
                                     "abcdèéct.ISD", "abédADct.ISD"));
}

TEST(PosixFileList, PatternFiltersTheListingOfTheDirectory) {
    TempDir dir;
    dir.AddFile("b.txt");
    dir.AddFile("A.txt");
    dir.AddFile("abcdADct.ISD");
    PosixFileList list;

    list.SetDirectory(dir.path());
    EXPECT_THAT(Listing(list), testing::ElementsAre("A.txt", "abcdADct.ISD", "b.txt"))
        << "every file before a pattern is set";

    list.SetPattern("*.TXT");
    EXPECT_THAT(Listing(list), testing::ElementsAre("A.txt", "b.txt"));
}

TEST(PosixFileList, SelectsByIndex) {
    TempDir dir;
    dir.AddFile("abcdADct.ISD");
    PosixFileList list;
    list.SetDirectory(dir.path());

    EXPECT_EQ(list.SelectedName(), "") << "nothing selected after listing";
    list.Select(0);
    EXPECT_EQ(list.SelectedName(), "abcdADct.ISD");
    list.Select(-1);
    EXPECT_EQ(list.SelectedName(), "");
    EXPECT_THROW(list.Select(1), rebuild::PlatformError);
    EXPECT_THROW(list.Select(-2), rebuild::PlatformError);
}

TEST(PosixFileList, DirectoryThatCannotBeListedIsAPlatformErrorWithItsCauseInItalian) {
    TempDir dir;
    dir.AddFile("file");
    dir.AddDirectory("closed");
    chmod((dir / "closed").c_str(), 0);
    struct Case {
        const char *name;
        std::string path;
        int error;
        std::string text;
        rebuild::FailureCause cause;
    };
    std::vector<Case> cases = {
        {"missing", dir / "missing", ENOENT, "il file o la cartella non esiste",
         rebuild::FailureCause::kOther},
        {"a file", dir / "file", ENOTDIR, "un elemento del percorso non è una cartella",
         rebuild::FailureCause::kOther},
    };
    // Root reads any folder: only an ordinary user is refused.
    if (geteuid() != 0) {
        cases.push_back({"not readable", dir / "closed", EACCES, "permesso negato",
                         rebuild::FailureCause::kPermissionDenied});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PosixFileList list;
        try {
            list.SetDirectory(c.path);
            ADD_FAILURE() << "listed";
        } catch (const rebuild::PlatformError &error) {
            EXPECT_EQ(error.what(), "Impossibile leggere la cartella \"" + c.path +
                                        "\": " + c.text + ".\n" + AdviceText(c.cause));
            EXPECT_EQ(error.cause(), c.cause);
            // The system's own words go to standard error, not to the box.
            EXPECT_EQ(error.detail(), c.path + ": " + std::strerror(c.error));
        }
    }
    chmod((dir / "closed").c_str(), 0755);
}

TEST(PosixFileList, MoreNamesThanTheCountCanHoldIsAPlatformError) {
    TempDir dir;
    for (int i = 0; i <= 32767; ++i) {
        const int fd = open((dir / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    PosixFileList list;
    list.SetDirectory(dir.path());
    EXPECT_THROW(list.Count(), rebuild::PlatformError);

    unlink((dir / "0").c_str());
    list.SetDirectory(dir.path());
    EXPECT_EQ(list.Count(), 32767);
}

// Discovery wired to the real listing: the codes are those of the names the
// listing keeps.
TEST(PosixFileList, DiscoveryFindsTheCompaniesOfARealDirectory) {
    TempDir dir;
    for (const char *name : {"abcdADct.ISD", "wxyzADct.ISD", "abcdadct.isd", "abcd12ct.ISD",
                             "ADct.ISD", "abcdefADct.ISD", "abcdXXct.ISX", ".bcdHHct.ISD",
                             // not UTF-8: listed as "abcdÀéct.ISD", the code is its bytes
                             "abcd\xC0\xE9"
                             "ct.ISD"}) {
        dir.AddFile(name);
    }
    dir.AddDirectory("abcdDDct.ISD");
    rebuild::FakePlatform fake;
    PosixFileList file1;
    rebuild::Platform platform{fake.ui, fake.file_system, file1};
    fake.file_system.executable_directory = dir.path();

    const rebuild::FoundCompanies found = rebuild::DiscoverCompanies(platform);

    // Sorted ignoring case: "abcd12", "abcdADct.ISD" then "abcdadct.isd" (tie
    // broken by bytes), "abcdÀé", "wxyzAD".
    const std::vector<std::string> codes(found.FoundCodes.begin() + 1,
                                         found.FoundCodes.begin() + 1 + found.FoundCount);
    EXPECT_THAT(codes, testing::ElementsAre("12", "AD", "ad", "\xC0\xE9"));
}

}  // namespace
}  // namespace posix
