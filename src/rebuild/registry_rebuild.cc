#include "rebuild/registry_rebuild.h"

#include "rebuild/messages.h"
#include "rebuild/registry_build.h"
#include "rebuild/registry_installation.h"
#include "vbis4032.h"

namespace rebuild {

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

void RegistryRebuilder::Run(const FoundCompanies &found) {
    if (!module1_) {
        module1_.emplace(found.ProgramDir, platform_.file_system.PathSeparator(), make_library_());
    }
    const int16_t built = BuildRegistry(*module1_, platform_, found);
    if (built != 0) EndNotRebuilt(platform_.ui, kNotModifiedMessage, BuildFailureLine(built));
    InstallRegistry(*module1_, platform_, found.ProgramDir);
}

}  // namespace rebuild
