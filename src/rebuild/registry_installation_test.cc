// Every way a rebuild can end, on the fake file system and the fake store:
// what the operator is told (the outcome's boxes and exit status) and what
// the folder holds afterwards.
#include "rebuild/registry_installation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "rebuild/fake_platform.h"
#include "rebuild/fake_store.h"
#include "rebuild/registry_build.h"
#include "rebuild/registry_rebuild.h"
#include "vbis4032.h"

namespace rebuild {
namespace {

// Paths the fake store and fake file system key their stores and files by; kKept is the first kept
// name, with the "-1" suffix, which is the one taken when no earlier kept store is in the folder.
const std::string kDir = "/srv/suite";
const std::string kVelko = kDir + "/velko";
const std::string kTemp = kDir + "/temp";
const std::string kStaged = kDir + "/ricostruisci-velko.nuovo";
const std::string kKept = kDir + "/ricostruisci-velko.conservato-1";

// The suite's registry before the rebuild: the test company under another
// name and a company whose archives are gone.
FakeStore::Store OldRegistry() {
    // The found codes set in SetUp are "AD" and "YY", so a successful install must delete "OA" and
    // replace the old "YY" record; the sound-registry test looks for exactly those two calls.
    FakeStore::Store old;
    old.records["OA"].Name = "Officine Alfa";
    old.records["YY"].Name = "Prova vecchia";
    return old;
}

// What a case expects of velko afterwards: kNew holds exactly ExpectedRecords(found), closed
// cleanly and with no torn slot; kOld holds the records and torn-slot state captured before the
// rebuild; kAbsent means velko's ".ism" file is gone.
enum class Velko { kNew, kOld, kAbsent };

// One row of the parameterized test: setup prepares the fake store and files, the outcome fields
// are compared one by one with the Outcome returned, and velko and left check what the folder
// holds afterwards.
struct Case {
    const char *name;
    std::function<void(FakeStore &, FakeFileSystem &)> setup;
    ExitStatus status;
    std::string first_line;
    std::string reason;
    bool copy_failed;
    std::vector<std::string> notices;
    Velko velko;
    // Stores other than temp and velko left in the folder.
    std::vector<std::string> left;
};

// gtest prints a parameter with this when a case fails; printing only the name keeps the
// std::function and the expected strings out of the message.
void PrintTo(const Case &row, std::ostream *out) {
    *out << row.name;
}

class RegistryInstallationTest : public ::testing::TestWithParam<Case> {
  protected:
    // "AD" is new to the old registry and "YY" is already in it, so every installation path both
    // adds and replaces a record.
    void SetUp() override {
        found.ProgramDir = kDir;
        found.FoundCodes[1] = "AD";
        found.FoundCodes[2] = "YY";
        found.FoundCount = 2;
    }

    // Runs the whole rebuild, the build of temp and then the installation, through the rebuilder,
    // which gets every store it uses from the factory declared below.
    Outcome Rebuild() { return rebuilder.Rebuild(found); }

    // Collects the fake store's stores that are neither temp nor velko, so that a staged or kept
    // store left behind shows up against the row's left list.
    std::vector<std::string> OtherStores() const {
        std::vector<std::string> others;
        for (const auto &[path, store] : store.stores) {
            if (path != kTemp && path != kVelko) others.push_back(path);
        }
        return others;
    }

    // Members are initialized in declaration order: store needs fake.file_system and rebuilder
    // needs both, so reordering these fields would hand them uninitialized objects.
    FakePlatform fake;
    FakeStore store{fake.file_system};
    // The factory wraps this fixture's store in a BorrowedStore, so whatever the rebuild opens is
    // the same fake the test inspects afterwards.
    RegistryRebuilder rebuilder{fake.platform,
                                [this] { return std::make_unique<BorrowedStore>(store); }};
    FoundCompanies found;
};

TEST_P(RegistryInstallationTest, EndsAsTold) {
    const Case &row = GetParam();
    if (row.setup) row.setup(store, fake.file_system);
    // A copy of velko as set up, or an empty store when there is none, taken before the rebuild so
    // the kOld branch can compare against it; operator[] is only reached when velko exists, so
    // nothing is inserted.
    const FakeStore::Store before =
        store.stores.count(kVelko) != 0 ? store.stores[kVelko] : FakeStore::Store{};

    const Outcome outcome = Rebuild();

    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.first_line, row.first_line);
    EXPECT_EQ(outcome.reason, row.reason);
    EXPECT_EQ(outcome.copy_failed, row.copy_failed);
    EXPECT_EQ(outcome.notices, row.notices);
    switch (row.velko) {
        case Velko::kNew:
            // Asserted first so that the operator[] lookups below cannot insert an empty velko and
            // compare against that.
            ASSERT_EQ(store.stores.count(kVelko), 1u);
            EXPECT_EQ(store.stores[kVelko].records, ExpectedRecords(found));
            EXPECT_TRUE(store.stores[kVelko].clean);
            EXPECT_FALSE(store.stores[kVelko].torn_slot);
            break;
        case Velko::kOld:
            // As it was, or at its last commit after a session that failed:
            // the suite's plain open reads it either way, unless it came
            // with a slot that does not read.
            ASSERT_EQ(store.stores.count(kVelko), 1u);
            EXPECT_EQ(store.stores[kVelko].records, before.records);
            EXPECT_EQ(store.stores[kVelko].torn_slot, before.torn_slot);
            break;
        case Velko::kAbsent:
            // Only the ".ism" file is checked, so an absent velko is judged by that one file
            // alone.
            EXPECT_FALSE(fake.file_system.FileExists(kVelko + ".ism"));
            break;
    }
    EXPECT_EQ(OtherStores(), row.left);
}

Case Row(const char *name, std::function<void(FakeStore &, FakeFileSystem &)> setup, Velko velko) {
    // An installed case: kDone, kDoneMessage, empty reason, no copy failure; notices and left
    // start empty and are filled in by the caller where a kept store is expected.
    Case row{name, std::move(setup), ExitStatus::kDone, kDoneMessage, "", false, {}, velko, {}};
    return row;
}

Case Refused(const char *name, std::function<void(FakeStore &, FakeFileSystem &)> setup,
             std::string first_line, std::string reason, bool copy_failed, Velko velko) {
    // A case that ends with kNotRebuilt and the given last box; no row built here expects notices
    // or leftover stores unless the caller adds them.
    return Case{name,
                std::move(setup),
                ExitStatus::kNotRebuilt,
                std::move(first_line),
                std::move(reason),
                copy_failed,
                {},
                velko,
                {}};
}

// Shaped like a setup callback so it can be passed to a row directly or called from inside another
// setup.
void AddOld(FakeStore &store, FakeFileSystem &) {
    store.Add(kVelko, OldRegistry());
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    // Installed.
    cases.push_back(Row("NoRegistry", nullptr, Velko::kNew));
    cases.push_back(Row("SoundRegistry", AddOld, Velko::kNew));
    // A registry that was not closed cleanly, or that has an unreadable commit slot, still takes
    // the commit in place: the row expects no notices and no kept store.
    cases.push_back(Row(
        "RegistryNotClosedCleanly",
        [](FakeStore &store, FakeFileSystem &) {
            FakeStore::Store old = OldRegistry();
            old.clean = false;
            store.Add(kVelko, old);
        },
        Velko::kNew));
    cases.push_back(Row(
        "RegistryWithACommitSlotThatDoesNotRead",
        [](FakeStore &store, FakeFileSystem &) {
            FakeStore::Store old = OldRegistry();
            old.torn_slot = true;
            store.Add(kVelko, old);
        },
        Velko::kNew));
    // A damaged velko goes the staged way: the new store moves in, and the old files stay under
    // the first kept name, which the notice reports.
    Case damaged = Row(
        "DamagedRegistry",
        [](FakeStore &store, FakeFileSystem &) {
            FakeStore::Store old = OldRegistry();
            old.damaged = true;
            store.Add(kVelko, old);
        },
        Velko::kNew);
    damaged.notices = {DamagedRegistryKeptText(kKept)};
    damaged.left = {kKept};
    cases.push_back(damaged);
    // Only velko's ".isd" file is present. It is not a store of the fake store, so left stays
    // empty even though the notice names the kept path.
    Case partial = Row(
        "RegistryMissingFiles",
        [](FakeStore &, FakeFileSystem &files) { files.files[kVelko + ".isd"] = "old"; },
        Velko::kNew);
    partial.notices = {DamagedRegistryKeptText(kKept)};
    cases.push_back(partial);
    // A registry whose layout differs from the registry's own cannot take the commit, so it is
    // kept aside under the foreign-registry notice.
    Case layout = Row(
        "RegistryOfAnotherLayout",
        [](FakeStore &store, FakeFileSystem &) {
            FakeStore::Store old;
            old.layout = "x10$,%";
            store.Add(kVelko, old);
        },
        Velko::kNew);
    layout.notices = {ForeignRegistryKeptText(kKept)};
    layout.left = {kKept};
    cases.push_back(layout);
    // One past the newest format version the fake writes, so the library cannot write it and the
    // staged path is taken.
    Case version = Row(
        "RegistryOfAnotherFormatVersion",
        [](FakeStore &store, FakeFileSystem &) {
            FakeStore::Store old = OldRegistry();
            old.format_version = FakeStore::kNewestVersion + 1;
            store.Add(kVelko, old);
        },
        Velko::kNew);
    version.notices = {ForeignRegistryKeptText(kKept)};
    version.left = {kKept};
    cases.push_back(version);
    // A staged store from an earlier run is in the folder with a read-only ".isd"; left is empty,
    // so the rebuild must still remove it.
    cases.push_back(Row(
        "StagedStoreLeftByAStoppedRun",
        [](FakeStore &store, FakeFileSystem &files) {
            AddOld(store, files);
            store.Add(kStaged, FakeStore::Store{});
            files.read_only.insert(kStaged + ".isd");  // read-only: removable all the same
        },
        Velko::kNew));
    // The first creation reports that the store already exists; the rebuild must still end
    // installed.
    cases.push_back(Row(
        "TwoCopiesUndoEachOthersCreation",
        [](FakeStore &store, FakeFileSystem &) { store.results["VmxCreate#1"] = VMX_EXISTS; },
        Velko::kNew));

    // Stopped before anything was written.
    cases.push_back(Refused(
        "WriteProtectedRegistry",
        [](FakeStore &store, FakeFileSystem &files) {
            AddOld(store, files);
            files.read_only.insert(kVelko + ".isl");
        },
        kWriteProtectedMessage, kWriteProtectedLine, false, Velko::kOld));
    cases.push_back(Refused(
        "FolderInPlaceOfATempFile",
        [](FakeStore &store, FakeFileSystem &files) {
            AddOld(store, files);
            files.directories.insert(kTemp + ".isd");
        },
        kNotModifiedMessage, FolderInTheWayLine(kTemp + ".isd"), false, Velko::kOld));
    // With no registry at all, a folder where velko's ".isd" belongs still stops the rebuild, and
    // velko stays absent.
    cases.push_back(Refused(
        "FolderInPlaceOfARegistryFile",
        [](FakeStore &, FakeFileSystem &files) { files.directories.insert(kVelko + ".isd"); },
        kNotModifiedMessage, FolderInTheWayLine(kVelko + ".isd"), false, Velko::kAbsent));
    cases.push_back(Refused(
        "WriteProtectedTempFile",
        [](FakeStore &store, FakeFileSystem &files) {
            AddOld(store, files);
            store.Add(kTemp, FakeStore::Store{});
            files.read_only.insert(kTemp + ".isd");
        },
        kNotModifiedMessage, TempProtectedLine(kTemp + ".isd"), false, Velko::kOld));
    // The handle is never closed, so temp stays held read-write for the whole rebuild, as another
    // running copy would hold it.
    cases.push_back(Refused(
        "AnotherCopyHoldsTemp",
        [](FakeStore &store, FakeFileSystem &files) {
            AddOld(store, files);
            store.Add(kTemp, FakeStore::Store{});
            int32_t handle = 0;
            store.Open(kTemp, 0, VMX_ACCESS_READWRITE, &handle);
        },
        kAnotherCopyMessage, kAnotherCopyAdvice, false, Velko::kOld));
    // velko is held open read-only by someone else, so the rebuild stops with the in-use box and
    // leaves velko as it was.
    cases.push_back(Refused(
        "RegistryHeldByAnotherProgram",
        [](FakeStore &store, FakeFileSystem &files) {
            AddOld(store, files);
            int32_t handle = 0;
            store.Open(kVelko, 0, VMX_ACCESS_READ, &handle);
        },
        kInUseMessage, kInUseAdvice, false, Velko::kOld));
    // The first verification of temp reports corruption, so the installation never starts.
    cases.push_back(Refused(
        "TempDoesNotVerify",
        [](FakeStore &store, FakeFileSystem &files) {
            AddOld(store, files);
            store.results["VmxVerify#1"] = VMX_CORRUPT;
        },
        kNotModifiedMessage, kBadCopyLine, false, Velko::kOld));

    // Failed midway, repaired before telling.
    cases.push_back(Refused(
        "CommitMeetsADiskError",
        [](FakeStore &store, FakeFileSystem &files) {
            AddOld(store, files);
            store.results["VmxPut#383"] = VMX_IO_ERROR;  // after the build's 381
        },
        kNotModifiedMessage, ReasonLine(FailureCause::kOther), true, Velko::kOld));
    // A later put in the same session is refused; the session is undone, so velko still holds the
    // old records.
    cases.push_back(Refused(
        "CommitRefusesARecordAndIsUndone",
        [](FakeStore &store, FakeFileSystem &files) {
            AddOld(store, files);
            store.results["VmxPut#390"] = VMX_BAD_ARGUMENT;
        },
        kNotModifiedMessage, ReasonLine(FailureCause::kOther), true, Velko::kOld));
    // The second close is velko's, after the build closed temp; a full disk maps to the no-space
    // reason line.
    cases.push_back(Refused(
        "CommitsCloseFailsOnAFullDisk",
        [](FakeStore &store, FakeFileSystem &files) {
            AddOld(store, files);
            store.results["VmxClose#2"] = VMX_NO_SPACE;  // the build's, then velko's
        },
        kNotModifiedMessage, ReasonLine(FailureCause::kNoSpace), true, Velko::kOld));
    // The staged store cannot be renamed into place, so the damaged registry is renamed back:
    // velko holds its old records and no notice is given.
    Case back = Refused(
        "NewRegistryCannotMoveInTheDamagedOneGoesBack",
        [](FakeStore &store, FakeFileSystem &) {
            FakeStore::Store old = OldRegistry();
            old.damaged = true;
            store.Add(kVelko, old);
            store.results["VmxRename#2"] = VMX_PERMISSION_DENIED;
        },
        kNotModifiedMessage, ReasonLine(FailureCause::kPermissionDenied), true, Velko::kOld);
    cases.push_back(back);
    // Both renames fail: velko is absent, the old files stay under the kept name, and the operator
    // gets the left-aside notice and box.
    Case aside = Refused(
        "NewRegistryCannotMoveInNorTheOldOneBack",
        [](FakeStore &store, FakeFileSystem &) {
            FakeStore::Store old = OldRegistry();
            old.damaged = true;
            store.Add(kVelko, old);
            store.results["VmxRename#2"] = VMX_IO_ERROR;
            store.results["VmxRename#3"] = VMX_IO_ERROR;
        },
        kLeftAsideMessage, ReasonLine(FailureCause::kOther), true, Velko::kAbsent);
    aside.notices = {RegistryLeftAsideText(kKept)};
    aside.left = {kKept};
    cases.push_back(aside);
    // With no velko, the staged store is written, and put 400 falls inside that write; the failed
    // staged store is removed, so nothing is left and velko stays absent.
    cases.push_back(Refused(
        "StagedStoreFailsToBeWrittenAndGoes",
        [](FakeStore &store, FakeFileSystem &) { store.results["VmxPut#400"] = VMX_NO_SPACE; },
        kNotModifiedMessage, ReasonLine(FailureCause::kNoSpace), true, Velko::kAbsent));
    return cases;
}

// gtest uses each row's name as the test name, so names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Outcomes, RegistryInstallationTest, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Nothing of a store is touched before every operation is found.
TEST_F(RegistryInstallationTest, ALibraryLackingAnOperationIsRefusedBeforeAnyStoreCall) {
    store.Add(kVelko, OldRegistry());
    // Removing "VmxDelete" from the exported set makes the library lack one operation the
    // installation needs.
    store.exported.erase("VmxDelete");

    EXPECT_THROW(Rebuild(), PlatformError);

    // The streamed message is only evaluated when the expectation fails, and only then does calls
    // hold a front element to show.
    EXPECT_TRUE(store.calls.empty()) << store.calls.front();
    EXPECT_EQ(store.stores.count(kTemp), 0u);
}

// The commit: velko's own files take the new records, nothing is renamed,
// and the registry is read back.
TEST_F(RegistryInstallationTest, ASoundRegistryTakesTheRecordsInOneSessionOfItsOwn) {
    store.Add(kVelko, OldRegistry());

    ASSERT_EQ(Rebuild().status, ExitStatus::kDone);

    // Only calls whose text contains velko's path are kept, so the order checks below ignore the
    // build's calls on temp.
    std::vector<std::string> on_velko;
    for (const std::string &call : store.calls) {
        if (call.find(kVelko) != std::string::npos) on_velko.push_back(call);
    }
    ASSERT_GE(on_velko.size(), 6u);
    EXPECT_EQ(on_velko[0], "VmxVerifyEx " + kVelko);
    EXPECT_EQ(on_velko[1], "VmxOpen " + kVelko);
    EXPECT_NE(std::find(on_velko.begin(), on_velko.end(), "VmxDelete " + kVelko + " OA"),
              on_velko.end());
    EXPECT_NE(std::find(on_velko.begin(), on_velko.end(), "VmxPut " + kVelko + " YY"),
              on_velko.end());
    // Placeholders the old registry lacked are put; "OA" goes; nothing
    // renamed.
    for (const std::string &call : store.calls) {
        EXPECT_EQ(call.find("VmxRename"), std::string::npos) << call;
    }
    // Closed, then opened again to be read back.
    EXPECT_EQ(on_velko[on_velko.size() - 1].rfind("VmxClose", 0), 0u);
    EXPECT_EQ(std::count(on_velko.begin(), on_velko.end(), "VmxOpen " + kVelko), 2);
}

// A registry of an older format version the library still writes takes the
// records in one session of its own too, and keeps its version.
TEST(RegistryInstallationVersionTest, ARegistryOfAnOlderVersionTakesTheRecordsInPlace) {
    // Every version below the newest is tried; each pass builds a fresh platform and store, so
    // calls and stores do not carry over between versions.
    for (int32_t version = FakeStore::kOldestVersion; version < FakeStore::kNewestVersion;
         ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        FakePlatform fake;
        FakeStore store{fake.file_system};
        RegistryRebuilder rebuilder{fake.platform,
                                    [&store] { return std::make_unique<BorrowedStore>(store); }};
        FoundCompanies found;
        found.ProgramDir = kDir;
        found.FoundCodes[1] = "AD";
        found.FoundCount = 1;
        FakeStore::Store old = OldRegistry();
        old.format_version = version;
        store.Add(kVelko, old);

        const Outcome outcome = rebuilder.Rebuild(found);
        EXPECT_EQ(outcome.status, ExitStatus::kDone);
        EXPECT_TRUE(outcome.notices.empty());
        // The in-place commit keeps the registry's format version instead of writing the newest
        // one.
        EXPECT_EQ(store.stores[kVelko].format_version, version);
        EXPECT_EQ(store.stores[kVelko].records, ExpectedRecords(found));
        for (const std::string &call : store.calls) {
            EXPECT_EQ(call.find("VmxRename"), std::string::npos) << call;
        }
    }
}

// Temp changed between the build's close and the installation's open: what
// another copy does when it rebuilds at the same moment. velko is not
// touched; once no one holds temp, this copy builds it again.
TEST_F(RegistryInstallationTest, ATempThatIsNotWhatThisCopyBuiltIsBuiltAgain) {
    store.Add(kVelko, OldRegistry());
    // The write of "ZQ" says it succeeded, but temp does not hold it.
    found.FoundCodes[3] = "ZQ";
    found.FoundCount = 3;
    // With three found codes, put 382 of the build is the one for "ZQ"; it is forced to report
    // success, so temp then differs from ExpectedRecords(found) and the installation treats it as
    // a race.
    store.results["VmxPut#382"] = VMX_OK;

    const Outcome outcome = Rebuild();

    EXPECT_EQ(outcome.status, ExitStatus::kDone);
    EXPECT_EQ(store.stores[kVelko].records, ExpectedRecords(found));
    // One pause before building again.
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "Pause"), 1);
    const auto second_build =
        std::find(store.calls.rbegin(), store.calls.rend(), "VmxKill " + kTemp);
    ASSERT_NE(second_build, store.calls.rend());
    // Stepping a reverse iterator moves to earlier calls, so this checks that nothing before the
    // second build opened velko: the first attempt never touched it.
    for (auto call = second_build + 1; call != store.calls.rend(); ++call) {
        EXPECT_EQ(call->find("VmxOpen " + kVelko), std::string::npos) << *call;
    }
}

// Another copy that keeps temp: this one stops at once, touching nothing.
TEST_F(RegistryInstallationTest, AnotherCopyHoldingTempAfterARaceStopsThisOne) {
    store.Add(kVelko, OldRegistry());
    // Together these two results make the race end with another copy holding temp, so this copy
    // stops without a pause, shows nothing and leaves velko's records as they were.
    store.results["VmxCreate#1"] = VMX_EXISTS;  // the other made temp after this kill...
    store.results["VmxVerify#1"] = VMX_IN_USE;  // ...and holds it

    const Outcome outcome = Rebuild();

    EXPECT_EQ(outcome, AnotherCopyOutcome());
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "Pause"), 0);
    EXPECT_TRUE(fake.ui.messages.empty()) << "no creation error box for a race";
    EXPECT_EQ(store.stores[kVelko].records, OldRegistry().records);
}

// The outcome is shown by one caller: repair is done before the first box,
// and the boxes come in order.
TEST(ShowOutcomeTest, ShowsTheCopyErrorThenTheNoticesThenTheLastBox) {
    FakePlatform fake;
    Outcome outcome;
    outcome.first_line = kLeftAsideMessage;
    outcome.reason = ReasonLine(FailureCause::kOther);
    outcome.copy_failed = true;
    outcome.notices = {RegistryLeftAsideText(kKept)};

    // The fake UI throws ProgramEnded instead of ending the process, so the test can inspect what
    // was shown.
    EXPECT_THROW(ShowOutcomeAndEnd(fake.ui, outcome), ProgramEnded);

    // The copy-error box is plain and comes first, then each notice as a warning, then the last
    // box: first_line and reason joined by a newline.
    EXPECT_EQ(fake.ui.messages,
              (std::vector<ShownMessage>{
                  {kCopyErrorMessage, MessageStyle::kPlain, std::nullopt},
                  {RegistryLeftAsideText(kKept), MessageStyle::kWarning, std::nullopt},
                  {std::string(kLeftAsideMessage) + "\n" + ReasonLine(FailureCause::kOther),
                   MessageStyle::kWarning, std::nullopt}}));
    EXPECT_EQ(fake.ui.ended_with, ExitStatus::kNotRebuilt);

    FakePlatform done;
    Outcome installed;
    installed.status = ExitStatus::kDone;
    installed.first_line = kDoneMessage;
    EXPECT_THROW(ShowOutcomeAndEnd(done.ui, installed), ProgramEnded);
    // An installed outcome shows only kDoneMessage, as information, with no reason line, since
    // reason is empty.
    EXPECT_EQ(done.ui.messages,
              (std::vector<ShownMessage>{{kDoneMessage, MessageStyle::kInformation, ""}}));
    EXPECT_EQ(done.ui.ended_with, ExitStatus::kDone);
}

}  // namespace
}  // namespace rebuild
