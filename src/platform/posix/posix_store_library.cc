// The store library seam on dlopen and dlsym. The operator is told in the
// program's language what is wrong and what to do; the loader's own reason
// (dlerror), which names the file and the missing symbol, goes to the detail.
#include "platform/posix/posix_store_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/platform_error.h"
#include "platform/posix/system_errors.h"

namespace posix {

namespace {

const std::string kReplaceAdvice = std::string("Copiare accanto al programma la libreria ") +
                                   kStoreLibraryFileName + " fornita insieme a esso.";

std::string LoaderReason() {
    const char *reason = dlerror();
    return reason != nullptr ? reason : "unknown reason";
}

}  // namespace

PosixStoreLibrary::~PosixStoreLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

void PosixStoreLibrary::Load(const std::string &path) {
    if (handle_ != nullptr) {
        throw rebuild::PlatformError(
            "Errore interno del programma: la libreria degli archivi " + path_ +
                " è già caricata.\nAvvisare chi fornisce il programma.",
            rebuild::FailureCause::kOther, "cannot load " + path + ": already loaded");
    }
    // RTLD_NOW: a library with unresolved dependencies fails here, with its
    // reason, rather than at the first store call that happens to need them.
    // RTLD_LOCAL: its symbols stay its own.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const std::string reason = LoaderReason();
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
            throw rebuild::PlatformError(
                "Manca la libreria degli archivi " + path + ".\n" + kReplaceAdvice,
                rebuild::FailureCause::kOther, reason);
        }
        throw rebuild::PlatformError(
            "Impossibile caricare la libreria degli archivi " + path + ".\n" + kReplaceAdvice,
            rebuild::FailureCause::kOther, reason);
    }
    handle_ = handle;
    path_ = path;
}

rebuild::StoreOperation PosixStoreLibrary::Lookup(const std::string &name) {
    if (handle_ == nullptr) {
        throw rebuild::PlatformError("Errore interno del programma: l'operazione " + name +
                                         " è cercata prima di caricare la libreria degli archivi.\n"
                                         "Avvisare chi fornisce il programma.",
                                     rebuild::FailureCause::kOther,
                                     "cannot find " + name + ": no library loaded");
    }
    dlerror();  // clear any earlier error, so the one read below is ours
    void *address = dlsym(handle_, name.c_str());
    if (address == nullptr) {
        throw rebuild::PlatformError(
            "La libreria degli archivi " + path_ + " non ha l'operazione " + name +
                ": non è la versione adatta al programma.\n" + kReplaceAdvice,
            rebuild::FailureCause::kOther, LoaderReason());
    }
    // POSIX guarantees that a function's address survives this conversion.
    return reinterpret_cast<rebuild::StoreOperation>(address);
}

}  // namespace posix
