/*
 * Turns the result of company discovery into either a warning or a call to the registry stages.
 * More than the limit of companies stops the run with a warning that names the folder examined.
 * Zero usable companies stops it with the no-archives warning. Otherwise the companies found go to
 * RegistryRebuild.
 */
#include "rebuild/ok_handler.h"

#include <optional>

namespace rebuild {

std::string TooManyCompaniesLine(const std::string &program_dir) {
    return "Cartella esaminata: " + program_dir +
           ". Il programma ne gestisce al massimo 100: spostare altrove gli archivi delle aziende "
           "non più in uso.";
}

std::string CodeOutsideCodePageMessage(const std::vector<std::string> &names) {
    std::string message =
        names.size() == 1 ? "Questo archivio è escluso" : "Questi archivi sono esclusi";
    message +=
        ": il codice dell'azienda (quinto e sesto carattere del nome) ha caratteri che la "
        "libreria degli archivi non può ricevere.\n";
    for (const std::string &name : names) message += name + "\n";
    message += names.size() == 1 ? "L'archivio velko non comprenderà questa azienda."
                                 : "L'archivio velko non comprenderà queste aziende.";
    return message;
}

void OkHandler::Run() {
    const FoundCompanies found = DiscoverCompanies(platform_);
    if (found.TooManyCompanies) {
        platform_.ui.ShowMessage(
            std::string(kTooManyCompaniesMessage) + "\n" + TooManyCompaniesLine(found.ProgramDir),
            MessageStyle::kWarning, std::nullopt);
        return;
    }
    // This warning comes before the zero-count check and does not return, so when every archive is
    // excluded both warnings appear, as the test expects.
    if (!found.CodeOutsideCodePage.empty()) {
        platform_.ui.ShowMessage(CodeOutsideCodePageMessage(found.CodeOutsideCodePage),
                                 MessageStyle::kWarning, std::nullopt);
    }
    if (found.FoundCount == 0) {
        platform_.ui.ShowMessage(kNoArchivesMessage, MessageStyle::kWarning, std::nullopt);
        return;
    }
    registry_rebuild_.Run(found);
}

}  // namespace rebuild
