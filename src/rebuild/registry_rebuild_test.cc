// The rebuild after discovery, with the recording fake of the store library
// loaded the way the program loads the real one, and the platform's fakes:
// the exact store calls of a build, what a failing call leads to, and the
// creation message.
#include "rebuild/registry_rebuild.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rebuild/fake_platform.h"
#include "rebuild/known_codes.h"
#include "rebuild/platform_error.h"
#include "rebuild/registry_build.h"
#include "rebuild/registry_installation.h"
#include "ui/posix_store_library.h"
#include "ui/temp_dir.h"

namespace rebuild {
namespace {

namespace fs = std::filesystem;

// The record text the fake logs for a placeholder: every text empty and both flags 0.
constexpr char kEmptyRecord[] = R"({Name="" Text2="" Text3="" Text4="" Flag5=0 Flag6=0 Text7=""})";

// The record text logged for a company: `name` as the first text, both flags 1, and the other
// texts empty.
std::string CompanyRecordText(const std::string &name) {
    return "{Name=\"" + name + R"(" Text2="" Text3="" Text4="" Flag5=1 Flag6=1 Text7=""})";
}

class RegistryRebuildTest : public ::testing::Test {
  protected:
    // Points the fake library's log into this test's own temporary directory, and clears any
    // results, so every store call returns 0 unless a test sets FAKE_VBIS_RESULTS.
    void SetUp() override {
        log = log_dir + "/calls.log";
        // The fake reads the environment afresh on every call, so setting it here reaches the
        // library even after it is loaded.
        setenv("FAKE_VBIS_LOG", log.c_str(), 1);
        unsetenv("FAKE_VBIS_RESULTS");
        // The fake stores nothing, so the files it would have written are
        // given to the fake file system.
        for (const char *ext : kStoreExtensions) fake.file_system.files[dir + "/temp" + ext] = ext;
    }
    // Unsets both variables so that a later test in the same process does not inherit this test's
    // log or failing results.
    void TearDown() override {
        unsetenv("FAKE_VBIS_LOG");
        unsetenv("FAKE_VBIS_RESULTS");
    }

    // Runs the stages with `codes` found in `library_dir`'s stand-in of the
    // program directory; true if the program ended.
    bool Run(const std::vector<std::string> &codes,
             const std::string &library_dir = FAKE_STORE_DIR) {
        // FoundCount is incremented before it is used as an index, so codes fill slots from 1: for
        // {"AD", "YY"}, "AD" lands at 1, "YY" at 2, and FoundCount ends at 2.
        FoundCompanies found;
        for (const auto &code : codes)
            found.FoundCodes[static_cast<std::size_t>(++found.FoundCount)] = code;
        // Each Run makes a fresh rebuilder, so the library is loaded again for every run, even
        // within one test.
        RegistryRebuilder rebuilder(fake.platform,
                                    [] { return std::make_unique<posix::PosixStoreLibrary>(); });
        // The library is looked for in the program's directory: here, the
        // fake's own directory stands in for it.
        found.ProgramDir = library_dir;
        dir_used = library_dir;
        // A run that completes ends by throwing ProgramEnded, so true means the program ended; a
        // PlatformError is not caught here and reaches the test.
        try {
            rebuilder.Run(found);
        } catch (const ProgramEnded &) {
            return true;
        }
        return false;
    }

    // Reads the whole log again on each call; a log not yet written opens as a failed stream and
    // gives an empty list.
    std::vector<std::string> Calls() const {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // A store path quoted as the fake logs it, built on the directory this run used.
    std::string Store(const char *name) const { return "\"" + dir_used + "/" + name + "\""; }

    FakePlatform fake;
    std::string dir = FAKE_STORE_DIR;
    std::string dir_used;
    posix::TempDir temp;
    // Initialised from `temp` after it, which works only because `temp` is declared above: a
    // swapped order would read a TempDir not yet built.
    std::string log_dir = temp.path().string(), log;
};

// Checks the store calls in order. The build kills, creates and opens temp, puts every placeholder
// and then each company, and closes temp. The installation then verifies velko.new, swaps it in by
// two renames, and kills velko.old.
TEST_F(RegistryRebuildTest, BuildsThePlaceholdersThenTheCompaniesAndInstalls) {
    ASSERT_TRUE(Run({"AD", "YY"}));

    std::vector<std::string> expected = {
        "VmxKill store=" + Store("temp"),
        "VmxCreate store=" + Store("temp") +
            R"( key_kind=2 page_size=0 reserved1=0 reserved2=0 layout="x40$,$,$,$,%,%,$")",
        "VmxOpen store=" + Store("temp") + " flags=0 access=3 handle=0",
    };
    for (std::string_view code : KnownCodes) {
        expected.push_back("VmxPut handle=4032 key=\"" + std::string(code) +
                           "\" record=" + kEmptyRecord + " mode=0");
    }
    expected.push_back("VmxPut handle=4032 key=\"AD\" record=" + CompanyRecordText("AD") +
                       " mode=0");
    expected.push_back("VmxPut handle=4032 key=\"YY\" record=" +
                       CompanyRecordText("Azienda di prova") + " mode=0");
    expected.push_back("VmxClose handle=4032");
    expected.push_back("VmxVerify store=" + Store("velko.new") + " message_size=512");
    expected.push_back("VmxRename from=" + Store("velko") + " to=" + Store("velko.old"));
    expected.push_back("VmxRename from=" + Store("velko.new") + " to=" + Store("velko"));
    expected.push_back("VmxKill store=" + Store("velko.old"));
    EXPECT_EQ(Calls(), expected);
    // 3 for kill, create and open; 381 puts, which are 379 placeholders plus 2 companies; 1 close;
    // and 4 installation calls.
    EXPECT_EQ(Calls().size(), 3u + 381u + 1u + 4u);

    // The four files staged in their order, and one box: the completion.
    std::vector<std::string> copies;
    for (const auto &entry : fake.log) {
        // A prefix match: rfind with position 0 finds only an entry that starts with "CopyFile".
        if (entry.rfind("CopyFile", 0) == 0) copies.push_back(entry);
    }
    EXPECT_EQ(copies, (std::vector<std::string>{
                          "CopyFile " + dir + "/temp.isd " + dir + "/velko.new.isd",
                          "CopyFile " + dir + "/temp.isl " + dir + "/velko.new.isl",
                          "CopyFile " + dir + "/temp.isf " + dir + "/velko.new.isf",
                          "CopyFile " + dir + "/temp.ism " + dir + "/velko.new.ism",
                      }));
    EXPECT_EQ(
        fake.ui.messages,
        (std::vector<ShownMessage>{{kDoneMessage, MessageStyle::kInformation, std::string()}}));
    EXPECT_EQ(fake.log.back(), "EndProgram");
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kDone);
}

TEST_F(RegistryRebuildTest, CompanyWritesFollowTheOrderFoundAndKeepTheirCase) {
    // "yy" and "YY" differ only by case, so both are written as separate keys, each in the order
    // found.
    ASSERT_TRUE(Run({"yy", "A1", "YY", "ZZ"}));
    std::vector<std::string> calls = Calls();
    // After kill, create, open and the 379 placeholders.
    std::vector<std::string> companies(calls.begin() + 3 + 379, calls.begin() + 3 + 379 + 4);
    EXPECT_EQ(companies,
              (std::vector<std::string>{
                  "VmxPut handle=4032 key=\"yy\" record=" + CompanyRecordText("yy") + " mode=0",
                  "VmxPut handle=4032 key=\"A1\" record=" + CompanyRecordText("A1") + " mode=0",
                  "VmxPut handle=4032 key=\"YY\" record=" + CompanyRecordText("Azienda di prova") +
                      " mode=0",
                  "VmxPut handle=4032 key=\"ZZ\" record=" + CompanyRecordText("ZZ") + " mode=0",
              }));
}

TEST_F(RegistryRebuildTest, AFailedCreationIsToldTheBuildGoesOnAndNothingIsInstalled) {
    // Every VmxCreate returns 5; the test expects the build still to open, put and close, then
    // show the creation box and the not-modified warning.
    setenv("FAKE_VBIS_RESULTS", "VmxCreate:5", 1);
    ASSERT_TRUE(Run({"AD"}));
    std::vector<std::string> calls = Calls();
    ASSERT_EQ(calls.size(), 3u + 380u + 1u);  // open, every put and the close still made
    EXPECT_EQ(calls.back(), "VmxClose handle=4032");
    EXPECT_EQ(fake.ui.messages,
              (std::vector<ShownMessage>{
                  {"Errore creazione file temp  5", MessageStyle::kInformation, std::nullopt},
                  {kNotModifiedMessage, MessageStyle::kWarning, std::nullopt},
              }));
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kNotRebuilt);
    for (const auto &entry : fake.log)
        EXPECT_EQ(entry.rfind("CopyFile", 0), std::string::npos) << entry;
}

TEST_F(RegistryRebuildTest, AnyFailedCallOfTheBuildKeepsTheRegistry) {
    // Each case fails one call. "#1" is the first put and "#380" the last, the company after the
    // 379 placeholders; open and close fail on their every call.
    for (const char *results : {"VmxOpen:7", "VmxPut#1:7", "VmxPut#380:9", "VmxClose:8"}) {
        SCOPED_TRACE(results);
        setenv("FAKE_VBIS_RESULTS", results, 1);
        // The fake counts an n-th call from the log, so a log left from the previous case would
        // shift which call "#n" hits.
        fs::remove(log);
        fake.ui.messages.clear();
        ASSERT_TRUE(Run({"AD"}));
        // Every call is still made (a failed open leaves the handle 0 for the
        // rest), and none of the installation's.
        EXPECT_EQ(Calls().size(), 3u + 380u + 1u);
        EXPECT_EQ(Calls().back().rfind("VmxClose handle=", 0), 0u);
        EXPECT_EQ(fake.ui.messages,
                  (std::vector<ShownMessage>{
                      {kNotModifiedMessage, MessageStyle::kWarning, std::nullopt}}));
    }
}

TEST_F(RegistryRebuildTest, AFailedKillOfTheOldTempStoreIsNoObstacle) {
    // Only the first kill fails, the one of the old temp before creation; the run still ends with
    // the completion message.
    setenv("FAKE_VBIS_RESULTS", "VmxKill#1:1", 1);
    ASSERT_TRUE(Run({"AD"}));
    EXPECT_EQ(fake.ui.messages.back().text, kDoneMessage);
}

TEST_F(RegistryRebuildTest, TheCreationMessageWritesTheResultAsItIs) {
    // A result of zero or above is written with a space where a minus sign would stand: 5 gives
    // "temp  5" with two spaces, and -1 gives "temp -1".
    struct Row {
        int16_t result;
        const char *text;
    } rows[] = {
        {5, "Errore creazione file temp  5"},          {-1, "Errore creazione file temp -1"},
        {2, "Errore creazione file temp  2"},          {32767, "Errore creazione file temp  32767"},
        {-32768, "Errore creazione file temp -32768"},
    };
    for (const auto &row : rows) EXPECT_EQ(CreateErrorText(row.result), row.text) << row.result;
}

// This directory holds the build of the fake without VmxPut.
TEST_F(RegistryRebuildTest, ALibraryThatLacksAnOperationStopsTheBuildThere) {
    fake.log.clear();
    EXPECT_THROW(Run({"AD"}, FAKE_STORE_WITHOUT_PUT_DIR), PlatformError);
    std::vector<std::string> calls = Calls();
    // Three calls are logged before the throw, and then nothing is shown and nothing is copied.
    ASSERT_EQ(calls.size(), 3u);  // kill, create, open: the first put finds no operation
    EXPECT_TRUE(fake.ui.messages.empty());
    for (const auto &entry : fake.log)
        EXPECT_EQ(entry.rfind("CopyFile", 0), std::string::npos) << entry;
}

TEST_F(RegistryRebuildTest, NoLibraryNoStoreCall) {
    // The log directory holds no library, so loading fails before any store call, and no log is
    // ever written.
    EXPECT_THROW(Run({"AD"}, log_dir), PlatformError);
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(fake.ui.messages.empty());
}

}  // namespace
}  // namespace rebuild
