#include "rebuild/registry_rebuild.h"

#include <random>

#include "rebuild/messages.h"
#include "rebuild/registry_build.h"
#include "rebuild/registry_installation.h"
#include "vbis4032.h"

namespace rebuild {

namespace {

constexpr int kBuildAttempts = 8;

}  // namespace

std::string BuildFailureLine(int16_t result) {
    switch (result) {
        case VMX_IN_USE:
            return kTempInUseLine;
        case VMX_EXISTS:  // files of temp that may hold records: left alone
            return kTempNotReplaceableLine;
        default:
            return ReasonLine(CauseOfResult(result));
    }
}

Outcome RegistryRebuilder::Rebuild(const FoundCompanies &found) {
    if (!module1_) {
        module1_.emplace(found.ProgramDir, platform_.file_system.PathSeparator(), make_library_());
    }
    // A library that lacks an operation is refused here, before any store
    // is touched.
    module1_->BindAll();
    if (std::optional<Outcome> stop = CheckBeforeBuild(platform_, found.ProgramDir)) return *stop;
    RegistryInstallation installation(*module1_, platform_, found.ProgramDir,
                                      ExpectedRecords(found));
    // Two copies started together may each undo the other's steps on temp;
    // each tries again while no one holds temp, and stops as soon as another
    // copy does.
    std::string temp =
        JoinPath(found.ProgramDir, platform_.file_system.PathSeparator(), kTempStoreName);
    for (int attempt = 1;; ++attempt) {
        bool raced = false;
        const int16_t built = BuildRegistry(*module1_, platform_, found, &raced);
        if (built != 0 && !raced) {
            Outcome outcome;
            outcome.first_line = kNotModifiedMessage;
            outcome.reason = BuildFailureLine(built);
            return outcome;
        }
        if (built == 0) {
            Outcome outcome = installation.Install();
            if (!installation.Raced()) return outcome;
        }
        if (attempt == kBuildAttempts || built == VMX_IN_USE ||
            module1_->VmxVerify(temp) == VMX_IN_USE) {
            return AnotherCopyOutcome();
        }
        // Each copy waits a time of its own, longer after each try, so that
        // one gets ahead (at most about a second and a half in all).
        platform_.ui.Pause(std::uniform_int_distribution<int>(5, 50 * attempt)(random_));
    }
}

void RegistryRebuilder::Run(const FoundCompanies &found) {
    ShowOutcomeAndEnd(platform_.ui, Rebuild(found));
}

}  // namespace rebuild
