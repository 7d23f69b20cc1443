// The file list over real temporary directories: what it leaves out by
// attribute, how it matches and orders names, and how it gives them in UTF-8
// and in the ANSI code page (1252 here: the tests run with LANG=C.UTF-8).
#include "platform/windows/windows_file_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "platform/windows/temp_dir.h"
#include "platform/windows/windows_errors.h"
#include "rebuild/discovery.h"
#include "rebuild/fake_platform.h"

namespace windows {
namespace {

using testing::ElementsAre;

std::vector<std::string> Listing(WindowsFileList &list) {
    std::vector<std::string> names;
    const std::int16_t count = list.Count();
    for (std::int16_t i = 0; i < count; ++i) {
        list.Select(i);
        names.push_back(list.SelectedName());
    }
    return names;
}

std::vector<std::string> ListArchives(const TempDir &dir) {
    WindowsFileList list;
    list.SetDirectory(dir.path());
    list.SetPattern("??????ct.ISD");
    return Listing(list);
}

TEST(WindowsFileListTest, TheCodePageOfTheseTestsIs1252) {
    ASSERT_EQ(GetACP(), 1252u) << "run the tests with LANG=C.UTF-8";
}

TEST(WindowsFileListTest, LeavesOutFoldersAndHiddenAndSystemFiles) {
    TempDir dir;
    dir.AddFile("abcdADct.ISD");
    dir.AddFile("abcdROct.ISD", FILE_ATTRIBUTE_READONLY);
    dir.AddFile("abcdARct.ISD", FILE_ATTRIBUTE_ARCHIVE);
    dir.AddFile("abcdHHct.ISD", FILE_ATTRIBUTE_HIDDEN);
    dir.AddFile("abcdSSct.ISD", FILE_ATTRIBUTE_SYSTEM);
    dir.AddFile("abcdHRct.ISD", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
    dir.AddDirectory("abcdDDct.ISD");
    dir.AddDirectory("abcdDHct.ISD", FILE_ATTRIBUTE_HIDDEN);

    EXPECT_THAT(ListArchives(dir), ElementsAre("abcdADct.ISD", "abcdARct.ISD", "abcdROct.ISD"));
}

// The listing is on "*" and every name goes through the program's matcher:
// names the system would let in by a loose match of its own (on Windows, by
// the 8.3 short name: "abcdefADct.ISD" is "ABCDEF~1.ISD") must not count. The
// file system itself ignores case, so no two names here differ by case alone.
TEST(WindowsFileListTest, MatchesByTheProgramsOwnRulesRegardlessOfCase) {
    TempDir dir;
    for (const char *name :
         {"abcdadct.isd", "AbCdBdCt.IsD", "abcdèéct.ISD", "abcdÄÖct.ISD", "abcdefADct.ISD",
          "ADct.ISD", "abcdADct.ISX", "abcdADct.ISD.bak", "abcdADct.ISDX", "abcdADct.IS"}) {
        dir.AddFile(name);
    }
    EXPECT_THAT(ListArchives(dir),
                ElementsAre("abcdadct.isd", "AbCdBdCt.IsD", "abcdÄÖct.ISD", "abcdèéct.ISD"));
}

TEST(WindowsFileListTest, SortsRegardlessOfCase) {
    TempDir dir;
    for (const char *name : {"b.txt", "A.txt", "c.TXT", "é.txt", "E.txt"}) dir.AddFile(name);
    WindowsFileList list;
    list.SetDirectory(dir.path());
    EXPECT_THAT(Listing(list), ElementsAre("A.txt", "b.txt", "c.TXT", "E.txt", "é.txt"))
        << "every file before a pattern is set";
    list.SetPattern("*.TXT");
    EXPECT_THAT(Listing(list), ElementsAre("A.txt", "b.txt", "c.TXT", "E.txt", "é.txt"));
    list.SetPattern("?.txt");
    EXPECT_EQ(list.Count(), 5);
    list.SetPattern("b*");
    EXPECT_THAT(Listing(list), ElementsAre("b.txt"));
}

TEST(WindowsFileListTest, GivesNamesInUtf8AndInTheAnsiCodePage) {
    struct Row {
        const char *name;   // UTF-8
        const char *bytes;  // Windows-1252
    };
    const Row rows[] = {
        {"abcdADct.ISD", "abcdADct.ISD"},
        {"caffè.txt", "caff\xE8.txt"},
        {"abcdÀéct.ISD",
         "abcd\xC0\xE9"
         "ct.ISD"},
        {"€uro.txt", "\x80uro.txt"},
        {"œuvre.txt", "\x9Cuvre.txt"},
    };
    TempDir dir;
    for (const Row &row : rows) dir.AddFile(row.name);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WindowsFileList list;
        list.SetDirectory(dir.path());
        list.SetPattern(row.name);
        ASSERT_EQ(list.Count(), 1);
        list.Select(0);
        EXPECT_EQ(list.SelectedName(), row.name);
        EXPECT_EQ(list.SelectedNameBytes(), row.bytes);
    }
}

// "ā" has no byte in 1252, and best fit would give "a": the company would get
// another code. The name is listed, but its bytes are refused with a reason
// the operator can act on.
TEST(WindowsFileListTest, ANameOutsideTheCodePageHasNoBytesButAReason) {
    TempDir dir;
    dir.AddFile("abcdāact.ISD");
    dir.AddFile("abcdaact.ISD");
    WindowsFileList list;
    list.SetDirectory(dir.path());
    list.SetPattern("??????ct.ISD");
    EXPECT_THAT(Listing(list), ElementsAre("abcdaact.ISD", "abcdāact.ISD"));
    list.Select(0);
    EXPECT_EQ(list.SelectedNameBytes(), "abcdaact.ISD");
    list.Select(1);
    try {
        list.SelectedNameBytes();
        ADD_FAILURE() << "bytes given";
    } catch (const rebuild::PlatformError &error) {
        EXPECT_EQ(std::string(error.what()),
                  "Il nome del file \"abcdāact.ISD\" ha caratteri che la codifica del sistema "
                  "(1252) non contiene.\nRinominare il file con lettere dell'alfabeto latino e "
                  "riprovare.");
        EXPECT_NE(error.detail().find(dir.path()), std::string::npos) << error.detail();
    }
}

// Only the characters asked for need a form in the code page: the code of
// "αβγδZZct.ISD" is plain "ZZ". Characters are counted as characters, a pair
// of UTF-16 units being one.
TEST(WindowsFileListTest, GivesCharactersOfTheNameInTheAnsiCodePageWhereTheyHaveAForm) {
    struct Row {
        const char *name;  // UTF-8
        std::size_t first;
        std::size_t count;
        std::optional<std::string> bytes;  // Windows-1252
    };
    const Row rows[] = {
        {"αβγδZZct.ISD", 4, 2, "ZZ"},         {"abcdÀéct.ISD", 4, 2, "\xC0\xE9"},
        {"abcdāact.ISD", 4, 2, std::nullopt}, {"wxyzāact.ISD", 5, 7, "act.ISD"},
        {"a😀cd€Zct.ISD", 4, 2, "\x80Z"},      {"a😀cdZZct.ISD", 1, 1, std::nullopt},
        {"abcdZZct.ISD", 10, 5, "SD"},        {"wxyzZZct.ISD", 12, 2, ""},
    };
    TempDir dir;
    for (const Row &row : rows) dir.AddFile(row.name);
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + " from " + std::to_string(row.first));
        WindowsFileList list;
        list.SetDirectory(dir.path());
        list.SetPattern(row.name);
        ASSERT_EQ(list.Count(), 1);
        EXPECT_EQ(list.SelectedCharacterBytes(0, 2), "") << "nothing selected";
        list.Select(0);
        EXPECT_EQ(list.SelectedCharacterBytes(row.first, row.count), row.bytes);
    }
}

TEST(WindowsFileListTest, SelectsByIndex) {
    TempDir dir;
    dir.AddFile("abcdADct.ISD");
    WindowsFileList list;
    list.SetDirectory(dir.path());
    EXPECT_EQ(list.SelectedName(), "") << "nothing selected after listing";
    EXPECT_EQ(list.SelectedNameBytes(), "");
    list.Select(0);
    EXPECT_EQ(list.SelectedName(), "abcdADct.ISD");
    list.Select(-1);
    EXPECT_EQ(list.SelectedName(), "");
    EXPECT_THROW(list.Select(1), rebuild::PlatformError);
    EXPECT_THROW(list.Select(-2), rebuild::PlatformError);
}

TEST(WindowsFileListTest, ADirectoryWithATrailingBackslashListsTheSame) {
    TempDir dir;
    dir.AddFile("abcdADct.ISD");
    WindowsFileList list;
    list.SetDirectory(dir.path() + "\\");
    EXPECT_THAT(Listing(list), ElementsAre("abcdADct.ISD"));
    list.SetDirectory(dir.path() + "/");
    EXPECT_THAT(Listing(list), ElementsAre("abcdADct.ISD"));
}

TEST(WindowsFileListTest, ADirectoryThatCannotBeListedIsAnItalianPlatformError) {
    TempDir dir;
    dir.AddFile("file");
    dir.AddFile("abcdADct.ISD");
    struct Row {
        const char *what;
        std::string path;
    };
    const Row rows[] = {
        {"missing", dir / "missing"},
        {"missing parent", dir / "missing\\sub"},
        {"a file", dir / "file"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        WindowsFileList list;
        list.SetDirectory(dir.path());
        list.SetPattern("??????ct.ISD");
        try {
            list.SetDirectory(row.path);
            ADD_FAILURE() << "listed";
        } catch (const rebuild::PlatformError &error) {
            const std::string text = error.what();
            EXPECT_EQ(text.rfind("Impossibile leggere la cartella \"" + row.path + "\": ", 0), 0u)
                << text;
            EXPECT_NE(text.find(".\n" + AdviceText(rebuild::FailureCause::kOther)),
                      std::string::npos)
                << text;
            EXPECT_EQ(error.cause(), rebuild::FailureCause::kOther);
            EXPECT_EQ(error.detail().rfind(row.path + ": ", 0), 0u) << error.detail();
        }
        EXPECT_EQ(list.Count(), 1) << "keeps the listing it had";
    }
}

// Discovery wired to the real listing: the codes are the ANSI bytes of the
// names the listing keeps.
TEST(WindowsFileListTest, DiscoveryFindsTheCompaniesOfARealDirectory) {
    TempDir dir;
    for (const char *name :
         {"abcdADct.ISD", "wxyzADct.ISD", "efghadct.isd", "abcd12ct.ISD", "ADct.ISD",
          "abcdefADct.ISD", "abcdXXct.ISX", "abcdÀéct.ISD", "abcdÃ©ct.ISD"}) {
        dir.AddFile(name);
    }
    dir.AddFile("abcdHHct.ISD", FILE_ATTRIBUTE_HIDDEN);
    dir.AddDirectory("abcdDDct.ISD");
    rebuild::FakePlatform fake;
    WindowsFileList file1;
    rebuild::Platform platform{fake.ui, fake.file_system, file1};
    fake.file_system.executable_directory = dir.path();

    const rebuild::FoundCompanies found = rebuild::DiscoverCompanies(platform);

    const std::vector<std::string> codes(found.FoundCodes.begin() + 1,
                                         found.FoundCodes.begin() + 1 + found.FoundCount);
    // Sorted ignoring case: "abcd12", "abcdAD", "abcdÀé", "abcdÃ©", "efghad",
    // "wxyzAD". The bytes of "Ã©" in 1252 read as UTF-8 "é": still two bytes.
    EXPECT_THAT(codes, ElementsAre("12", "AD", "\xC0\xE9", "\xC3\xA9", "ad"));
}

}  // namespace
}  // namespace windows
