// The operator is told in the program's language what is wrong and what to
// do; the system's own reason, with the file or the operation, goes to the
// detail.
#include "platform/windows/windows_store_library.h"

#include "platform/platform_error.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_errors.h"

namespace windows {
namespace {

const std::string kReplaceAdvice = std::string("Copiare accanto al programma la libreria ") +
                                   kStoreLibraryFileName + " fornita insieme a esso.";
// A library that is there may be the suite's own, which its programs load:
// replacing it would break them.
const std::string kPresentAdvice =
    std::string(
        "Se è la libreria della procedura, non va sostituita: avvisare chi fornisce il "
        "programma. Altrimenti copiare accanto al programma la libreria ") +
    kStoreLibraryFileName + " fornita insieme a esso.";

}  // namespace

WindowsStoreLibrary::~WindowsStoreLibrary() {
    if (module_ != nullptr) FreeLibrary(module_);
}

void WindowsStoreLibrary::Load(const std::string &path) {
    if (module_ != nullptr) {
        throw rebuild::PlatformError(
            "Errore interno del programma: la libreria degli archivi " + path_ +
                " è già caricata.\nAvvisare chi fornisce il programma.",
            rebuild::FailureCause::kOther, "cannot load " + path + ": already loaded");
    }
    const std::wstring wide = Widen(path);
    // No box of the system's own if the file is damaged or its disk is gone:
    // the operator gets the program's message below.
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // By its full path; what it needs in turn only from the system's folder,
    // never from the program's, which is the suite's shared data folder.
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const DWORD error = GetLastError();
    SetErrorMode(previous);
    if (module == nullptr) {
        const std::string detail = path + ": " + SystemText(error);
        // 126 also stands for a library the file needs: only a missing file
        // is "missing".
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (error == ERROR_MOD_NOT_FOUND && attributes == INVALID_FILE_ATTRIBUTES) {
            throw rebuild::PlatformError(
                "Manca la libreria degli archivi " + path + ".\n" + kReplaceAdvice,
                rebuild::FailureCause::kOther, detail);
        }
        throw rebuild::PlatformError(
            "Impossibile caricare la libreria degli archivi " + path + ".\n" + kPresentAdvice,
            rebuild::FailureCause::kOther, detail);
    }
    module_ = module;
    path_ = path;
}

rebuild::StoreOperation WindowsStoreLibrary::Lookup(const std::string &name) {
    if (module_ == nullptr) {
        throw rebuild::PlatformError("Errore interno del programma: l'operazione " + name +
                                         " è cercata prima di caricare la libreria degli archivi.\n"
                                         "Avvisare chi fornisce il programma.",
                                     rebuild::FailureCause::kOther,
                                     "cannot find " + name + ": no library loaded");
    }
    const FARPROC address = GetProcAddress(module_, name.c_str());
    if (address == nullptr) {
        throw rebuild::PlatformError(
            "La libreria degli archivi " + path_ + " non ha l'operazione " + name +
                ": non è la versione adatta al programma.\n" + kPresentAdvice,
            rebuild::FailureCause::kOther, path_ + ": " + name + ": " + SystemText(GetLastError()));
    }
    // Every function pointer converts back to its own type exactly; the
    // caller converts it to the operation's.
    return reinterpret_cast<rebuild::StoreOperation>(address);
}

std::string WindowsStoreLibrary::ToLibraryText(const std::string &utf8) const {
    if (auto ansi = ToAnsi(Widen(utf8))) return *std::move(ansi);
    throw rebuild::PlatformError(
        "Il percorso \"" + utf8 +
            "\" ha caratteri che la libreria degli archivi non può ricevere (codifica del "
            "sistema " +
            std::to_string(GetACP()) +
            ").\nL'ostacolo è il nome della cartella del programma o di una di quelle che la "
            "contengono: va rinominata con sole lettere dell'alfabeto latino (spostare il "
            "programma non serve: deve stare nella cartella degli archivi).",
        rebuild::FailureCause::kOther, utf8 + ": no form in code page " + std::to_string(GetACP()));
}

std::string WindowsStoreLibrary::FromLibraryText(const std::string &text) const {
    return Narrow(FromAnsi(text));
}

}  // namespace windows
