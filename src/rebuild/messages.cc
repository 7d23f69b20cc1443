/*
 * Turns failure causes and store results into the Italian lines shown to the operator and written
 * to standard error; EndNotRebuilt shows two lines in one warning box and ends the program.
 */
#include "rebuild/messages.h"

#include <cstdlib>
#include <optional>

#include "vbis4032.h"

namespace rebuild {

// kOther, and any value outside the listed ones, falls through to the text about read and write
// errors.
std::string ReasonLine(FailureCause cause) {
    switch (cause) {
        case FailureCause::kPermissionDenied:
            return "Motivo: permesso negato. Chiedere a chi amministra il sistema il permesso di "
                   "scrivere nella cartella e sui file velko.";
        case FailureCause::kNoSpace:
            return "Motivo: il disco è pieno. Liberare spazio e ripetere la ricostruzione.";
        case FailureCause::kInUse:
            return "Motivo: un file è in uso da un altro programma. Chiuderlo e ripetere la "
                   "ricostruzione.";
        case FailureCause::kOther:
            break;
    }
    return "Motivo: errore di lettura o scrittura dei file. Ripetere la ricostruzione; se "
           "l'errore si ripete, controllare il disco.";
}

std::string CannotRemoveLine(const std::string &path) {
    return "Motivo: il file " + path +
           " non può essere rimosso. Spostarlo o eliminarlo e ripetere la ricostruzione.";
}

std::string TempProtectedLine(const std::string &path) {
    return "Motivo: il file " + path +
           " è protetto da scrittura e non può essere eliminato. Toglierne la protezione, o "
           "eliminarlo, e ripetere la ricostruzione.";
}

std::string FolderInTheWayLine(const std::string &path) {
    return "Motivo: al posto del file " + path +
           " c'è una cartella. Spostarla altrove e ripetere la ricostruzione.";
}

// Only these three results have their own cause; every other one, such as not found or corrupt,
// becomes kOther, whose line speaks of a read or write error.
FailureCause CauseOfResult(int16_t result) {
    switch (result) {
        case VMX_PERMISSION_DENIED:
            return FailureCause::kPermissionDenied;
        case VMX_NO_SPACE:
            return FailureCause::kNoSpace;
        case VMX_IN_USE:
            return FailureCause::kInUse;
        default:
            return FailureCause::kOther;
    }
}

namespace {

// A result not listed here, including any unknown code, is named "risultato sconosciuto".
const char *ResultName(int16_t result) {
    switch (result) {
        case VMX_NOT_FOUND:
            return "non trovato";
        case VMX_EXISTS:
            return "esiste già";
        case VMX_IN_USE:
            return "in uso";
        case VMX_BAD_ARGUMENT:
            return "argomento non valido";
        case VMX_BAD_HANDLE:
            return "handle non valido";
        case VMX_IO_ERROR:
            return "errore di lettura o scrittura";
        case VMX_NO_SPACE:
            return "disco pieno";
        case VMX_CORRUPT:
            return "danneggiato";
        case VMX_NOT_CLOSED:
            return "non chiuso correttamente";
        case VMX_BAD_VERSION:
            return "versione non supportata";
        case VMX_NO_RESOURCES:
            return "risorse esaurite";
        case VMX_PERMISSION_DENIED:
            return "permesso negato";
        default:
            return "risultato sconosciuto";
    }
}

}  // namespace

// Gives both the number and its name, so codes without a name of their own still show their value.
std::string FailedCallText(const std::string &operation, const std::string &arguments,
                           int16_t result) {
    return operation + " " + arguments + ": risultato " + std::to_string(result) + " (" +
           ResultName(result) + ")";
}

void EndNotRebuilt(Ui &ui, const std::string &first_line, const std::string &second_line) {
    // The two lines are joined by one newline into a single box.
    ui.ShowMessage(first_line + "\n" + second_line, MessageStyle::kWarning, std::nullopt);
    ui.EndProgram(ExitStatus::kNotRebuilt);
    std::abort();  // EndProgram does not return; nothing may run on if it did
}

}  // namespace rebuild
