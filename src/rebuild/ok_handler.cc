#include "rebuild/ok_handler.h"

#include <optional>

namespace rebuild {

std::string TooManyCompaniesLine(const std::string &program_dir) {
    return "Cartella esaminata: " + program_dir +
           ". Il programma ne gestisce al massimo 100: spostare altrove gli archivi delle aziende "
           "non più in uso.";
}

void OkHandler::Run() {
    const FoundCompanies found = DiscoverCompanies(platform_);
    if (found.TooManyCompanies) {
        platform_.ui.ShowMessage(
            std::string(kTooManyCompaniesMessage) + "\n" + TooManyCompaniesLine(found.ProgramDir),
            MessageStyle::kWarning, std::nullopt);
        return;
    }
    if (found.FoundCount == 0) {
        platform_.ui.ShowMessage(kNoArchivesMessage, MessageStyle::kWarning, std::nullopt);
        return;
    }
    registry_rebuild_.Run(found);
}

}  // namespace rebuild
