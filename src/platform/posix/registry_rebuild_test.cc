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

constexpr char kEmptyRecord[] = R"({Name="" Text2="" Text3="" Text4="" Flag5=0 Flag6=0 Text7=""})";

std::string CompanyRecordText(const std::string &name) {
    return "{Name=\"" + name + R"(" Text2="" Text3="" Text4="" Flag5=1 Flag6=1 Text7=""})";
}

class RegistryRebuildTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log = log_dir + "/calls.log";
        setenv("FAKE_VBIS_LOG", log.c_str(), 1);
        unsetenv("FAKE_VBIS_RESULTS");
        LayOut();
    }
    // The fake stores nothing, so the files it would have written are given
    // to the fake file system: temp, and a registry.
    void LayOut() {
        fake.file_system.files.clear();
        for (const char *ext : kStoreExtensions) {
            fake.file_system.files[dir + "/temp" + ext] = ext;
            fake.file_system.files[dir + "/velko" + ext] = ext;
        }
    }
    void TearDown() override {
        unsetenv("FAKE_VBIS_LOG");
        unsetenv("FAKE_VBIS_RESULTS");
    }

    // Runs the stages with `codes` found in `library_dir`'s stand-in of the
    // program directory; true if the program ended.
    bool Run(const std::vector<std::string> &codes,
             const std::string &library_dir = FAKE_STORE_DIR) {
        FoundCompanies found;
        for (const auto &code : codes)
            found.FoundCodes[static_cast<std::size_t>(++found.FoundCount)] = code;
        RegistryRebuilder rebuilder(fake.platform,
                                    [] { return std::make_unique<posix::PosixStoreLibrary>(); });
        // The library is looked for in the program's directory: here, the
        // fake's own directory stands in for it.
        found.ProgramDir = library_dir;
        dir_used = library_dir;
        try {
            rebuilder.Run(found);
        } catch (const ProgramEnded &) {
            return true;
        }
        return false;
    }

    std::vector<std::string> Calls() const {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string Store(const char *name) const { return "\"" + dir_used + "/" + name + "\""; }

    FakePlatform fake;
    std::string dir = FAKE_STORE_DIR;
    std::string dir_used;
    posix::TempDir temp;
    std::string log_dir = temp.path().string(), log;
};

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
    expected.push_back("VmxVerify store=" + Store("ricostruisci-velko.nuovo") +
                       " message_size=512");
    expected.push_back("VmxVerify store=" + Store("velko") + " message_size=512");
    expected.push_back("VmxRename from=" + Store("velko") +
                       " to=" + Store("ricostruisci-velko.vecchio"));
    expected.push_back("VmxRename from=" + Store("ricostruisci-velko.nuovo") +
                       " to=" + Store("velko"));
    expected.push_back("VmxKill store=" + Store("ricostruisci-velko.vecchio"));
    EXPECT_EQ(Calls(), expected);
    EXPECT_EQ(Calls().size(), 3u + 381u + 1u + 5u);

    // The four files staged in their order, given the registry's
    // attributes, and one box: the completion.
    std::vector<std::string> copies;
    for (const auto &entry : fake.log) {
        if (entry.rfind("Copy", 0) == 0) copies.push_back(entry);
    }
    const std::string staged = dir + "/ricostruisci-velko.nuovo";
    std::vector<std::string> expected_copies;
    for (const char *ext : kStoreExtensions) {
        expected_copies.push_back("CopyFile " + dir + "/temp" + ext + " " + staged + ext);
    }
    for (const char *ext : kStoreExtensions) {
        expected_copies.push_back("CopyAttributes " + dir + "/velko" + ext + " " + staged + ext);
    }
    EXPECT_EQ(copies, expected_copies);
    EXPECT_EQ(
        fake.ui.messages,
        (std::vector<ShownMessage>{{kDoneMessage, MessageStyle::kInformation, std::string()}}));
    EXPECT_EQ(fake.log.back(), "EndProgram");
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kDone);
}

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
    setenv("FAKE_VBIS_RESULTS", "VmxCreate:5", 1);
    ASSERT_TRUE(Run({"AD"}));
    std::vector<std::string> calls = Calls();
    ASSERT_EQ(calls.size(), 3u + 380u + 1u);  // open, every put and the close still made
    EXPECT_EQ(calls.back(), "VmxClose handle=4032");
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

TEST_F(RegistryRebuildTest, AnyFailedCallOfTheBuildKeepsTheRegistryAndSaysWhy) {
    struct Row {
        const char *results;
        std::string reason;
        std::string reported;  // the call that goes to standard error first
    } rows[] = {
        {"VmxOpen:7", ReasonLine(FailureCause::kOther), "VmxOpen"},
        {"VmxPut#1:7", ReasonLine(FailureCause::kOther), "VmxPut"},
        {"VmxPut#380:9", ReasonLine(FailureCause::kOther), "VmxPut"},
        {"VmxClose:8", ReasonLine(FailureCause::kNoSpace), "VmxClose"},
        {"VmxOpen:13", ReasonLine(FailureCause::kPermissionDenied), "VmxOpen"},
        // Another program holds temp: the kill is refused, so is the rest.
        {"VmxKill#1:3,VmxCreate:2,VmxOpen:3", kTempInUseLine, "VmxKill"},
        {"VmxKill#1:13,VmxCreate:13", ReasonLine(FailureCause::kPermissionDenied), "VmxKill"},
        // Files of temp that may hold records, which create leaves alone.
        {"VmxCreate:2", kTempNotReplaceableLine, "VmxCreate"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.results);
        setenv("FAKE_VBIS_RESULTS", row.results, 1);
        fs::remove(log);
        fake.ui.messages.clear();
        fake.ui.reports.clear();
        ASSERT_TRUE(Run({"AD"}));
        // Every call is still made (a failed open leaves the handle 0 for the
        // rest), and none of the installation's.
        EXPECT_EQ(Calls().size(), 3u + 380u + 1u);
        EXPECT_EQ(Calls().back().rfind("VmxClose handle=", 0), 0u);
        ASSERT_FALSE(fake.ui.messages.empty());
        EXPECT_EQ(fake.ui.messages.back(),
                  (ShownMessage{std::string(kNotModifiedMessage) + "\n" + row.reason,
                                MessageStyle::kWarning, std::nullopt}));
        EXPECT_EQ(fake.ui.ended_with, ExitStatus::kNotRebuilt);
        ASSERT_FALSE(fake.ui.reports.empty());
        EXPECT_EQ(fake.ui.reports[0].rfind(row.reported + " " + dir + "/temp: risultato ", 0), 0u)
            << fake.ui.reports[0];
    }
}

TEST_F(RegistryRebuildTest, AFailedInstallationSaysWhyAndKeepsTheRegistry) {
    const std::string velko = dir + "/velko";
    struct Row {
        const char *what;
        std::function<void(FakePlatform &)> arrange;
        const char *results;
        std::vector<std::string> texts;
    } rows[] = {
        {"disk full while copying",
         [](FakePlatform &f) {
             f.file_system.failing_copies = {2};
             f.file_system.copy_failure_cause = FailureCause::kNoSpace;
         },
         "",
         {kCopyErrorMessage,
          std::string(kNotModifiedMessage) + "\n" + ReasonLine(FailureCause::kNoSpace)}},
        {"a folder the user may not write",
         [](FakePlatform &f) {
             f.file_system.failing_copies = {1, 2, 3, 4};
             f.file_system.copy_failure_cause = FailureCause::kPermissionDenied;
         },
         "",
         {kCopyErrorMessage, kCopyErrorMessage, kCopyErrorMessage, kCopyErrorMessage,
          std::string(kNotModifiedMessage) + "\n" + ReasonLine(FailureCause::kPermissionDenied)}},
        {"the registry's group cannot be given to the copy",
         [&](FakePlatform &f) {
             f.file_system.failing_attributes = {dir + "/ricostruisci-velko.nuovo.isf"};
         },
         "",
         {kCopyErrorMessage,
          std::string(kNotModifiedMessage) + "\n" + ReasonLine(FailureCause::kPermissionDenied)}},
        {"the copy does not verify",
         [](FakePlatform &) {},
         "VmxVerify#1:9",
         {kCopyErrorMessage, std::string(kNotModifiedMessage) + "\n" + kBadCopyLine}},
        {"a write-protected registry",
         [&](FakePlatform &f) { f.file_system.read_only = {velko + ".isl"}; },
         "",
         {kCopyErrorMessage, std::string(kNotModifiedMessage) + "\n" + kWriteProtectedLine}},
        {"the registry cannot be moved aside",
         [](FakePlatform &) {},
         "VmxRename#1:13",
         {kCopyErrorMessage,
          std::string(kNotModifiedMessage) + "\n" + ReasonLine(FailureCause::kPermissionDenied)}},
        {"the registry in use",
         [](FakePlatform &) {},
         "VmxVerify#2:3",
         {std::string(kInUseMessage) + "\n" + kInUseAdvice}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        setenv("FAKE_VBIS_RESULTS", row.results, 1);
        fs::remove(log);
        fake.ui.messages.clear();
        fake.ui.reports.clear();
        fake.file_system.failing_copies.clear();
        fake.file_system.copies = 0;
        fake.file_system.read_only.clear();
        fake.file_system.failing_attributes.clear();
        fake.file_system.copy_failure_cause = FailureCause::kOther;
        LayOut();
        row.arrange(fake);
        ASSERT_TRUE(Run({"AD"}));
        std::vector<std::string> texts;
        for (const auto &m : fake.ui.messages) texts.push_back(m.text);
        EXPECT_EQ(texts, row.texts);
        EXPECT_EQ(fake.ui.ended_with, ExitStatus::kNotRebuilt);
        EXPECT_FALSE(fake.ui.reports.empty()) << "the failed step goes to standard error";
        for (const auto &call : Calls()) {
            EXPECT_EQ(call.rfind("VmxRename from=\"" + dir + "/ricostruisci-velko.nuovo\"", 0),
                      std::string::npos)
                << "nothing is installed";
        }
    }
}

TEST_F(RegistryRebuildTest, AFailedKillOfTheOldTempStoreIsNoObstacle) {
    setenv("FAKE_VBIS_RESULTS", "VmxKill#1:1", 1);
    ASSERT_TRUE(Run({"AD"}));
    EXPECT_EQ(fake.ui.messages.back().text, kDoneMessage);
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kDone);
}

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

TEST_F(RegistryRebuildTest, ALibraryThatLacksAnOperationStopsTheBuildThere) {
    fake.log.clear();
    EXPECT_THROW(Run({"AD"}, FAKE_STORE_WITHOUT_PUT_DIR), PlatformError);
    std::vector<std::string> calls = Calls();
    ASSERT_EQ(calls.size(), 3u);  // kill, create, open: the first put finds no operation
    EXPECT_TRUE(fake.ui.messages.empty());
    for (const auto &entry : fake.log)
        EXPECT_EQ(entry.rfind("CopyFile", 0), std::string::npos) << entry;
}

TEST_F(RegistryRebuildTest, NoLibraryNoStoreCall) {
    EXPECT_THROW(Run({"AD"}, log_dir), PlatformError);
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(fake.ui.messages.empty());
}

}  // namespace
}  // namespace rebuild
