// The OK handler's outcomes, and its runs inside its own pump pass.
#include "rebuild/ok_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "rebuild/fake_platform.h"

namespace rebuild {
namespace {

// Stands in for the stages after discovery. Each call is written to the shared log and its
// FoundCompanies is copied, so tests can check both order and content.
class FakeRegistryRebuild final : public RegistryRebuild {
  public:
    explicit FakeRegistryRebuild(CallLog &log) : log_(log) {}

    void Run(const FoundCompanies &found) override {
        log_.push_back("RegistryRebuild");
        runs.push_back(found);
        // Runs only after the call is logged and recorded, so a `then` that ends the program still
        // leaves the run counted.
        if (then) then();
    }

    std::vector<FoundCompanies> runs;
    std::function<void()> then;  // what the stages do once called, e.g. end the program

  private:
    CallLog &log_;
};

// One FakePlatform log is shared by the fake platform and the fake stages, so a test can check the
// order of calls across both.
class OkHandlerTest : public testing::Test {
  protected:
    FakePlatform fake;
    FakeRegistryRebuild registry_rebuild{fake.log};
    OkHandler handler{fake.platform, registry_rebuild};

    // Queues a full handler run on the fake UI's pending list. The expected log of the OK-pending
    // test shows it runs at PumpEvents, inside the first run's discovery, so the inner run
    // completes before the outer one resumes.
    void ClickOkDuringThePumpPass() {
        fake.ui.pending.push_back([this] { handler.Run(); });
    }
    void ClickAnnullaDuringThePumpPass() {
        // Queues the end of the program for the pump pass; the tests expect it to throw
        // ProgramEnded out of Run.
        fake.ui.pending.push_back([this] { fake.ui.EndProgram(ExitStatus::kDone); });
    }
    long Calls(const std::string &entry) const {
        // Counts only log entries equal to `entry` in full, so "Count" does not match longer
        // entries.
        return std::count(fake.log.begin(), fake.log.end(), entry);
    }
};

// Characters five and six carry the code: 'A' + n / 26, then 'a' + n % 26. For example, n = 27
// gives "Bb" and the name "abcdBbct.ISD". Codes stay distinct up to 676 names, more than the 101
// needed here.
std::vector<std::string> ArchivesOfDistinctCompanies(int count) {
    std::vector<std::string> names;
    for (int n = 0; n < count; ++n) {
        names.push_back(std::string("abcd") + static_cast<char>('A' + n / 26) +
                        static_cast<char>('a' + n % 26) + "ct.ISD");
    }
    return names;
}

TEST(OkHandler, OutcomeFollowsWhatWasFound) {
    struct Case {
        std::string name;
        std::vector<std::string> listing;
        std::vector<ShownMessage> messages;
        bool rebuilds;
        // Names whose code has no bytes for the library.
        std::set<std::string> code_outside_code_page = {};
    };
    const std::vector<Case> cases = {
        {"no archive", {}, {{kNoArchivesMessage, MessageStyle::kWarning, std::nullopt}}, false},
        {"one company", {"abcdADct.ISD"}, {}, true},
        {"100 companies", ArchivesOfDistinctCompanies(100), {}, true},
        {"101 companies",
         ArchivesOfDistinctCompanies(101),
         {{std::string(kTooManyCompaniesMessage) +
               "\nCartella esaminata: /srv/suite. Il programma ne gestisce al massimo 100: "
               "spostare altrove gli archivi delle aziende non più in uso.",
           MessageStyle::kWarning, std::nullopt}},
         false},
        {"a code outside the code page: that archive is named, the others are built",
         {"abcdADct.ISD", "αβγδζZct.ISD"},
         {{"Questo archivio è escluso: il codice dell'azienda (quinto e sesto carattere del "
           "nome) ha caratteri che la libreria degli archivi non può ricevere.\nαβγδζZct.ISD\n"
           "L'archivio velko non comprenderà questa azienda.",
           MessageStyle::kWarning, std::nullopt}},
         true,
         {"αβγδζZct.ISD"}},
        {"only codes outside the code page: both named, then nothing to build",
         {"abcdζZct.ISD", "abcdξXct.ISD"},
         {{"Questi archivi sono esclusi: il codice dell'azienda (quinto e sesto carattere del "
           "nome) ha caratteri che la libreria degli archivi non può ricevere.\nabcdζZct.ISD\n"
           "abcdξXct.ISD\nL'archivio velko non comprenderà queste aziende.",
           MessageStyle::kWarning, std::nullopt},
          {kNoArchivesMessage, MessageStyle::kWarning, std::nullopt}},
         false,
         {"abcdζZct.ISD", "abcdξXct.ISD"}},
    };
    // Each case builds its own fake platform, stages and handler, so no listing, message or run
    // carries over from the previous case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform fake;
        FakeRegistryRebuild registry_rebuild{fake.log};
        OkHandler handler{fake.platform, registry_rebuild};
        fake.file_list.names = c.listing;
        fake.file_list.names_with_code_outside_code_page = c.code_outside_code_page;

        handler.Run();

        EXPECT_EQ(fake.ui.messages, c.messages);
        // ASSERT rather than EXPECT, so runs[0] is never read when no run happened.
        ASSERT_EQ(registry_rebuild.runs.size(), c.rebuilds ? 1u : 0u);
        if (c.rebuilds) {
            EXPECT_EQ(registry_rebuild.runs[0].ProgramDir, fake.file_system.executable_directory);
            // Excluded names are not counted. For example, two names with one outside the code
            // page give a FoundCount of 1.
            EXPECT_EQ(
                registry_rebuild.runs[0].FoundCount,
                static_cast<std::int16_t>(c.listing.size() - c.code_outside_code_page.size()));
        }
    }
}

// The first click finds nothing and shows the one warning. The second click sees the new listing,
// so discovery reads the folder anew on each run instead of keeping the earlier result.
TEST_F(OkHandlerTest, EveryClickScansAnewAfterNothingWasFound) {
    handler.Run();
    fake.file_list.names = {"abcdADct.ISD"};
    handler.Run();

    EXPECT_EQ(Calls("SetDirectory /srv/suite"), 2);
    EXPECT_EQ(fake.ui.messages.size(), 1u);
    ASSERT_EQ(registry_rebuild.runs.size(), 1u);
    // Codes start at slot 1, matching the stages, which read slots 1 to FoundCount.
    EXPECT_EQ(registry_rebuild.runs[0].FoundCodes[1], "AD");
}

TEST_F(OkHandlerTest, PlatformErrorPassesThroughBeforeAnythingIsShownOrBuilt) {
    // The listing of the folder fails, and the PlatformError must escape Run before any warning is
    // shown or any stage is called.
    fake.file_list.directory_error = "No such file or directory";

    EXPECT_THROW(handler.Run(), PlatformError);

    EXPECT_TRUE(fake.ui.messages.empty());
    EXPECT_TRUE(registry_rebuild.runs.empty());
}

TEST_F(OkHandlerTest, AnnullaPendingAtThePumpPassEndsTheProgramBeforeAnyNameIsRead) {
    fake.file_list.names = {"abcdADct.ISD"};
    ClickAnnullaDuringThePumpPass();

    EXPECT_THROW(handler.Run(), ProgramEnded);

    EXPECT_EQ(fake.log.back(), "EndProgram");
    // A Count of zero below shows the program ended at the pump pass, before any name was read.
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kDone) << "nothing was started";
    EXPECT_EQ(Calls("Count"), 0);
    EXPECT_TRUE(registry_rebuild.runs.empty());
}

TEST_F(OkHandlerTest, OkPendingAtThePumpPassRunsTheHandlerInsideTheFirstRun) {
    ClickOkDuringThePumpPass();

    handler.Run();

    // Each run sets up the listing and pumps events before reading Count. The inner run therefore
    // finishes with its own warning, and only then does the outer run count and warn in turn.
    const CallLog expected = {
        "ExecutableDirectory",
        "SetDirectory /srv/suite",
        "SetPattern ??????ct.ISD",
        "PumpEvents",
        // the second run, complete, inside the first one's pump pass
        "ExecutableDirectory",
        "SetDirectory /srv/suite",
        "SetPattern ??????ct.ISD",
        "PumpEvents",
        "Count",
        std::string("ShowMessage ") + kNoArchivesMessage,
        // the first run goes on
        "Count",
        std::string("ShowMessage ") + kNoArchivesMessage,
    };
    EXPECT_EQ(fake.log, expected);
}

// The inner run reaches the stages, whose `then` ends the program. The ProgramEnded unwinds
// through the outer run's pump pass, so the outer run never reads the listing.
TEST_F(OkHandlerTest, FirstRunNeverResumesWhenTheInnerRunEndsTheProgram) {
    fake.file_list.names = {"abcdADct.ISD"};
    registry_rebuild.then = [this] { fake.ui.EndProgram(ExitStatus::kNotRebuilt); };
    ClickOkDuringThePumpPass();

    EXPECT_THROW(handler.Run(), ProgramEnded);

    EXPECT_EQ(registry_rebuild.runs.size(), 1u);
    EXPECT_EQ(Calls("Count"), 1) << "only the inner run read the listing";
    EXPECT_EQ(fake.log.back(), "EndProgram");
}

}  // namespace
}  // namespace rebuild
