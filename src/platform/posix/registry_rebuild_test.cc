// The rebuild after discovery, with the recording fake of the store library
// loaded the way the program loads the real one, and the platform's fakes:
// the exact store calls of a build, what a failing call leads to, and the
// creation message.
#include "rebuild/registry_rebuild.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "platform/posix/posix_store_library.h"
#include "platform/posix/temp_dir.h"
#include "rebuild/fake_platform.h"
#include "rebuild/known_codes.h"
#include "rebuild/messages.h"
#include "rebuild/registry_build.h"
#include "rebuild/registry_installation.h"

namespace rebuild {
namespace {

namespace fs = std::filesystem;

// The record text the fake logs for a placeholder: every text field empty and both flags 0,
// against 1 and 1 for a found company.
constexpr char kEmptyRecord[] = R"({Name="" Text2="" Text3="" Text4="" Flag5=0 Flag6=0 Text7=""})";

// A found company's record as the fake logs it. The tests pass the code itself as the name, except
// for YY, whose expected name is "Azienda di prova".
std::string CompanyRecordText(const std::string &name) {
    return "{Name=\"" + name + R"(" Text2="" Text3="" Text4="" Flag5=1 Flag6=1 Text7=""})";
}

// Points the fake library at a log file through FAKE_VBIS_LOG; each store call it receives comes
// back as one line of Calls(). The fixture is set up once per test, so the table-driven tests
// reset the log and the recorded messages themselves, row by row.
class RegistryRebuildTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log = log_dir + "/calls.log";
        setenv("FAKE_VBIS_LOG", log.c_str(), 1);
        // No failure is injected unless a test sets FAKE_VBIS_RESULTS itself; setenv with
        // overwrite 1 replaces any value left by an earlier row.
        unsetenv("FAKE_VBIS_RESULTS");
        LayOut();
    }
    // The fake stores nothing, so the files it would have written are given
    // to the fake file system: temp, and a registry.
    void LayOut() {
        // Cleared first because the installation rows run LayOut again after an earlier row may
        // have changed the files.
        fake.file_system.files.clear();
        for (const char *ext : kStoreExtensions) {
            // Keys are full paths under FAKE_STORE_DIR, the same directory Run hands over as
            // ProgramDir by default, so the rebuild finds temp and velko where it looks for them.
            fake.file_system.files[dir + "/temp" + ext] = ext;
            fake.file_system.files[dir + "/velko" + ext] = ext;
        }
    }
    // Unsets both variables so that later tests in the same process reach the fake without this
    // test's log or injected results.
    void TearDown() override {
        unsetenv("FAKE_VBIS_LOG");
        unsetenv("FAKE_VBIS_RESULTS");
    }

    // Runs the stages with `codes` found in `library_dir`'s stand-in of the
    // program directory; true if the program ended.
    bool Run(const std::vector<std::string> &codes,
             const std::string &library_dir = FAKE_STORE_DIR) {
        // FoundCount is incremented before it is used as the index, so codes land at 1..n and
        // index 0 stays unused. For {"AD", "YY"}: FoundCodes[1] = "AD", FoundCodes[2] = "YY",
        // FoundCount = 2.
        FoundCompanies found;
        for (const auto &code : codes)
            found.FoundCodes[static_cast<std::size_t>(++found.FoundCount)] = code;
        // Each call of the factory makes a fresh PosixStoreLibrary, so the fake is loaded through
        // dlopen and dlsym exactly as the real library is.
        RegistryRebuilder rebuilder(fake.platform,
                                    [] { return std::make_unique<posix::PosixStoreLibrary>(); });
        // The library is looked for in the program's directory: here, the
        // fake's own directory stands in for it.
        found.ProgramDir = library_dir;
        // Store() quotes paths from this directory, so the expected log lines follow whichever
        // directory the run used.
        dir_used = library_dir;
        // Only ProgramEnded is caught. A PlatformError, such as one from a library that does not
        // load, reaches the test, which the last two tests rely on.
        try {
            rebuilder.Run(found);
        } catch (const ProgramEnded &) {
            return true;
        }
        return false;
    }

    // The log is read afresh on each call. When no store call was made, the file does not exist,
    // the stream fails and the list is empty.
    std::vector<std::string> Calls() const {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The path as the fake writes it into the log, in double quotes.
    std::string Store(const char *name) const { return "\"" + dir_used + "/" + name + "\""; }

    FakePlatform fake;
    std::string dir = FAKE_STORE_DIR;
    std::string dir_used;
    // temp is declared before log_dir because members are built in declaration order; log_dir
    // reads temp.path() and would otherwise read an unbuilt TempDir.
    posix::TempDir temp;
    std::string log_dir = temp.path().string(), log;
};

// For two found codes the build is 3 + 379 + 2 + 1 = 385 calls: kill, create and open; one put per
// known code; one put per found company; the close. Everything after index 385 belongs to the
// installation.
TEST_F(RegistryRebuildTest, BuildsThePlaceholdersThenTheCompaniesAndInstalls) {
    ASSERT_TRUE(Run({"AD", "YY"}));

    std::vector<std::string> expected = {
        "VmxKill store=" + Store("temp"),
        "VmxCreate store=" + Store("temp") +
            R"( key_kind=2 page_size=0 reserved1=0 reserved2=0 layout="x40$,$,$,$,%,%,$")",
        "VmxOpen store=" + Store("temp") + " flags=0 access=3 handle=0",
    };
    // Every code of KnownCodes, in table order, gets an empty placeholder before any found
    // company. AD and YY are put here empty and again later with their company records.
    for (std::string_view code : KnownCodes) {
        expected.push_back("VmxPut handle=4032 key=\"" + std::string(code) +
                           "\" record=" + kEmptyRecord + " mode=0");
    }
    expected.push_back("VmxPut handle=4032 key=\"AD\" record=" + CompanyRecordText("AD") +
                       " mode=0");
    expected.push_back("VmxPut handle=4032 key=\"YY\" record=" +
                       CompanyRecordText("Azienda di prova") + " mode=0");
    expected.push_back("VmxClose handle=4032");
    std::vector<std::string> calls = Calls();
    // Strictly greater, so that begin() + 385 stays inside the vector and at least one
    // installation call follows the build.
    ASSERT_GT(calls.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 385), expected);

    // The installation, the reading and writing of records left out: temp
    // verified and held, velko checked, held, committed and read back, temp
    // let go. No file is copied or renamed.
    std::vector<std::string> installation;
    // Drops the record traffic, whose length depends on the number of records, and keeps only the
    // calls that give the installation its shape.
    for (auto call = calls.begin() + 385; call != calls.end(); ++call) {
        if (call->rfind("VmxPut ", 0) != 0 && call->rfind("VmxFirst ", 0) != 0 &&
            call->rfind("VmxNext ", 0) != 0 && call->rfind("VmxInfo ", 0) != 0) {
            installation.push_back(*call);
        }
    }
    // In the fake's log, handle 4032 is temp's and 4033 velko's. temp is opened a second time and
    // closed only at the very end, after both of velko's opens.
    EXPECT_EQ(installation, (std::vector<std::string>{
                                "VmxVerify store=" + Store("temp") + " message_size=512",
                                "VmxOpen store=" + Store("temp") + " flags=0 access=3 handle=0",
                                "VmxVerifyEx store=" + Store("velko") + " flags=1 message_size=512",
                                "VmxOpen store=" + Store("velko") + " flags=0 access=3 handle=0",
                                "VmxClose handle=4033",
                                "VmxOpen store=" + Store("velko") + " flags=0 access=1 handle=0",
                                "VmxClose handle=4033",
                                "VmxClose handle=4032",
                            }));
    // fake.log is the fake platform's own log, kept apart from the store call log; no entry may
    // start with "Copy".
    for (const auto &entry : fake.log) EXPECT_NE(entry.rfind("Copy", 0), 0u) << entry;
    EXPECT_EQ(
        fake.ui.messages,
        (std::vector<ShownMessage>{{kDoneMessage, MessageStyle::kInformation, std::string()}}));
    EXPECT_EQ(fake.log.back(), "EndProgram");
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kDone);
}

// The found order is kept rather than sorted, and "yy" and "YY" are written as two different keys.
TEST_F(RegistryRebuildTest, CompanyWritesFollowTheOrderFoundAndKeepTheirCase) {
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
    // As the rows use it, "Name:result" makes every call of that name return the result, and
    // "Name#n:result" only its n-th call.
    setenv("FAKE_VBIS_RESULTS", "VmxCreate:5", 1);
    ASSERT_TRUE(Run({"AD"}));
    std::vector<std::string> calls = Calls();
    ASSERT_EQ(calls.size(), 3u + 380u + 1u);  // open, every put and the close still made
    EXPECT_EQ(calls.back(), "VmxClose handle=4032");
    // The creation result is shown in its own box, yet the build still runs to its close. Only
    // afterwards is the registry declared not modified, with the generic reason.
    EXPECT_EQ(fake.ui.messages,
              (std::vector<ShownMessage>{
                  {"Errore creazione file temp  5", MessageStyle::kInformation, std::nullopt},
                  {std::string(kNotModifiedMessage) + "\n" + ReasonLine(FailureCause::kOther),
                   MessageStyle::kWarning, std::nullopt},
              }));
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kNotRebuilt);
    for (const auto &entry : fake.log)
        EXPECT_EQ(entry.rfind("CopyFile", 0), std::string::npos) << entry;
}

// With one found code, every row but the last two still makes all the build's calls, and none of
// them reaches velko. The failure decides the reason, or the another-copy text that the two rows
// for a temp held elsewhere show.
TEST_F(RegistryRebuildTest, AnyFailedCallOfTheBuildKeepsTheRegistryAndSaysWhy) {
    const std::string not_modified = kNotModifiedMessage;
    const std::size_t every_call = 3u + 380u + 1u;
    struct Row {
        const char *results;
        std::string first_line;
        std::string reason;
        std::string reported;  // the call that goes to standard error first
        std::size_t calls;
    } rows[] = {
        {"VmxOpen:7", not_modified, ReasonLine(FailureCause::kOther), "VmxOpen", every_call},
        {"VmxPut#1:7", not_modified, ReasonLine(FailureCause::kOther), "VmxPut", every_call},
        {"VmxPut#380:9", not_modified, ReasonLine(FailureCause::kOther), "VmxPut", every_call},
        {"VmxClose:8", not_modified, ReasonLine(FailureCause::kNoSpace), "VmxClose", every_call},
        {"VmxOpen:13", not_modified, ReasonLine(FailureCause::kPermissionDenied), "VmxOpen",
         every_call},
        {"VmxKill#1:13,VmxCreate:13", not_modified, ReasonLine(FailureCause::kPermissionDenied),
         "VmxKill", every_call},
        // Another copy of the program holds temp: nothing more is tried.
        {"VmxKill#1:3", kAnotherCopyMessage, kAnotherCopyAdvice, "VmxKill", 1},
        // temp made anew by another as soon as it is deleted, each time:
        // eight tries (kill and create), with a look at temp between them.
        {"VmxCreate:2", kAnotherCopyMessage, kAnotherCopyAdvice, "VmxCreate", 8 * 2 + 7},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.results);
        setenv("FAKE_VBIS_RESULTS", row.results, 1);
        // Without this removal, each row's calls would be added to the previous row's log.
        fs::remove(log);
        fake.ui.messages.clear();
        fake.ui.reports.clear();
        ASSERT_TRUE(Run({"AD"}));
        // A failed open leaves the handle 0 for the rest; no call of the
        // installation's is made.
        EXPECT_EQ(Calls().size(), row.calls);
        for (const auto &call : Calls()) {
            EXPECT_EQ(call.find("velko"), std::string::npos) << call;
        }
        ASSERT_FALSE(fake.ui.messages.empty());
        EXPECT_EQ(fake.ui.messages.back(), (ShownMessage{row.first_line + "\n" + row.reason,
                                                         MessageStyle::kWarning, std::nullopt}));
        EXPECT_EQ(fake.ui.ended_with, ExitStatus::kNotRebuilt);
        ASSERT_FALSE(fake.ui.reports.empty());
        // The first line sent to standard error must start with the failing call's name and temp's
        // path, whatever follows the result.
        EXPECT_EQ(fake.ui.reports[0].rfind(row.reported + " " + dir + "/temp: risultato ", 0), 0u)
            << fake.ui.reports[0];
    }
}

// Failures after a successful build: temp's check, velko's protection, its lock, its commit and
// its opening for writing. In every row velko is left as it was and nothing is renamed.
TEST_F(RegistryRebuildTest, AFailedInstallationSaysWhyAndKeepsTheRegistry) {
    const std::string velko = dir + "/velko";
    const std::string not_modified = std::string(kNotModifiedMessage) + "\n";
    struct Row {
        const char *what;
        std::function<void(FakePlatform &)> arrange;
        const char *results;
        std::vector<std::string> texts;
    } rows[] = {
        {"temp does not verify",
         [](FakePlatform &) {},
         "VmxVerify#1:9",
         {not_modified + kBadCopyLine}},
        {"a write-protected registry",
         [&](FakePlatform &f) { f.file_system.read_only = {velko + ".isl"}; },
         "",
         {std::string(kWriteProtectedMessage) + "\n" + kWriteProtectedLine}},
        {"the registry in use",
         [](FakePlatform &) {},
         "VmxVerifyEx#1:3",
         {std::string(kInUseMessage) + "\n" + kInUseAdvice}},
        {"the commit fails on a full disk",
         [](FakePlatform &) {},
         "VmxClose#2:8",
         {kCopyErrorMessage, not_modified + ReasonLine(FailureCause::kNoSpace)}},
        {"velko cannot be opened for writing",
         [](FakePlatform &) {},
         "VmxOpen#3:13",  // after temp's for the build and for the lock
         {not_modified + ReasonLine(FailureCause::kPermissionDenied)}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        setenv("FAKE_VBIS_RESULTS", row.results, 1);
        fs::remove(log);
        fake.ui.messages.clear();
        fake.ui.reports.clear();
        // read_only and the files are reset before arrange runs, so each row sees only its own
        // setup.
        fake.file_system.read_only.clear();
        LayOut();
        row.arrange(fake);
        ASSERT_TRUE(Run({"AD"}));
        std::vector<std::string> texts;
        for (const auto &m : fake.ui.messages) texts.push_back(m.text);
        // The exact sequence of boxes: the full-disk commit shows a copy error box before the
        // not-modified one, while the other rows show a single box.
        EXPECT_EQ(texts, row.texts);
        EXPECT_EQ(fake.ui.ended_with, ExitStatus::kNotRebuilt);
        EXPECT_FALSE(fake.ui.reports.empty()) << "the failed step goes to standard error";
        for (const auto &call : Calls()) {
            EXPECT_EQ(call.rfind("VmxRename ", 0), std::string::npos) << "nothing is moved";
        }
    }
}

TEST_F(RegistryRebuildTest, AFailedKillOfTheOldTempStoreIsNoObstacle) {
    // Only the first kill, the one of the old temp, fails; the rebuild still finishes with the
    // done message.
    setenv("FAKE_VBIS_RESULTS", "VmxKill#1:1", 1);
    ASSERT_TRUE(Run({"AD"}));
    EXPECT_EQ(fake.ui.messages.back().text, kDoneMessage);
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kDone);
}

// The result takes a sign column: a space for zero or positive values, the minus for negative
// ones. So 5 gives "temp  5" and -1 gives "temp -1", down to the 16-bit limits.
TEST_F(RegistryRebuildTest, TheCreationMessageWritesTheResultAsItIs) {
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

// The fake in this directory lacks VmxPut, so Lookup throws while the operations are being found,
// before any store call is logged or any box is shown.
TEST_F(RegistryRebuildTest, ALibraryThatLacksAnOperationIsRefusedBeforeAnyStoreCall) {
    fake.log.clear();
    EXPECT_THROW(Run({"AD"}, FAKE_STORE_WITHOUT_PUT_DIR), PlatformError);
    EXPECT_TRUE(Calls().empty());  // refused before any store is touched
    EXPECT_TRUE(fake.ui.messages.empty());
    for (const auto &entry : fake.log)
        EXPECT_EQ(entry.rfind("CopyFile", 0), std::string::npos) << entry;
}

// log_dir holds no library file, so Load fails on the missing file and the fake never writes its
// log.
TEST_F(RegistryRebuildTest, NoLibraryNoStoreCall) {
    EXPECT_THROW(Run({"AD"}, log_dir), PlatformError);
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(fake.ui.messages.empty());
}

}  // namespace
}  // namespace rebuild
