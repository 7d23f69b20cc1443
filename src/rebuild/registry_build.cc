#include "rebuild/registry_build.h"

#include <optional>

#include "rebuild/known_codes.h"
#include "rebuild/messages.h"
#include "vbis4032.h"

namespace rebuild {

namespace {

// What VmxCreate and VmxOpen are given for the registry.
constexpr int16_t kKeyKind = 2;          // keys are byte texts
constexpr int32_t kDefaultPageSize = 0;  // the library's own page size
constexpr int16_t kOpenFlags = 0;        // no recovery of an unclean store
constexpr int16_t kReadWrite = 3;        // open for reading and writing
constexpr int16_t kAddOrReplace = 0;     // the later record under a key wins

}  // namespace

std::string CreateErrorText(int16_t result) {
    return std::string(kCreateErrorMessage) + (result >= 0 ? " " : "") + std::to_string(result);
}

int16_t BuildRegistry(Module1 &module1, Platform &platform, const FoundCompanies &found,
                      bool *raced) {
    Ui &ui = platform.ui;
    std::string temp_store =
        JoinPath(found.ProgramDir, platform.file_system.PathSeparator(), kTempStoreName);
    int32_t store_handle = 0;
    int16_t first_failure = 0;
    auto record = [&](const char *operation, int16_t result) {
        if (result == 0 || first_failure != 0) return;
        first_failure = result;
        ui.Report(FailedCallText(operation, temp_store, result));
    };

    // Whether there was one or not; a refusal, though, says why what follows
    // fails.
    const int16_t killed = module1.VmxKill(temp_store);
    const bool kill_refused = killed == VMX_IN_USE || killed == VMX_PERMISSION_DENIED;
    if (kill_refused) ui.Report(FailedCallText("VmxKill", temp_store, killed));
    // Another copy at work on temp: the rest could only fail, or write into
    // the other's temp.
    if (raced != nullptr && killed == VMX_IN_USE) {
        *raced = true;
        return killed;
    }
    const int16_t created =
        module1.VmxCreate(temp_store, kKeyKind, kDefaultPageSize, 0, 0, CompanyRecordLayout);
    const bool deleted = killed == VMX_OK || killed == VMX_NOT_FOUND;
    if (raced != nullptr && deleted &&
        (created == VMX_EXISTS || created == VMX_NOT_FOUND || created == VMX_IN_USE)) {
        // Made, or being made, by another copy since the kill: not a failure
        // of this one's to show.
        ui.Report(FailedCallText("VmxCreate", temp_store, created));
        *raced = true;
        return created;
    }
    record("VmxCreate", created);
    if (created != 0) {
        ui.ShowMessage(CreateErrorText(created), MessageStyle::kInformation, std::nullopt);
    }
    const int16_t opened = module1.VmxOpen(temp_store, kOpenFlags, kReadWrite, store_handle);
    record("VmxOpen", opened);
    if (raced != nullptr) {
        *raced = created == VMX_OK &&
                 (opened == VMX_NOT_FOUND || opened == VMX_IN_USE || opened == VMX_CORRUPT);
    }

    CompanyRecord &company = module1.CompanyRecord;
    company.Text2.clear();
    company.Text3.clear();
    company.Text4.clear();
    company.Name.clear();
    company.Flag5 = 0;
    company.Flag6 = 0;
    for (std::string_view code : KnownCodes) {
        record("VmxPut", module1.VmxPut(store_handle, code, company, kAddOrReplace));
    }

    for (int16_t slot = 1; slot <= found.FoundCount; ++slot) {
        std::string code = found.FoundCodes[static_cast<std::size_t>(slot)];
        company.Name = code == kTestCompanyCode ? kTestCompanyName : code;
        company.Flag5 = 1;
        company.Flag6 = 1;
        record("VmxPut", module1.VmxPut(store_handle, code, company, kAddOrReplace));
    }

    record("VmxClose", module1.VmxClose(store_handle));
    if (first_failure != 0 && kill_refused) return killed;
    return first_failure;
}

}  // namespace rebuild
