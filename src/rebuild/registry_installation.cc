#include "rebuild/registry_installation.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/platform_error.h"
#include "rebuild/registry_build.h"
#include "vbis4032.h"

namespace rebuild {

std::string SpareStoreName(const char *base, int n) {
    return n == 1 ? std::string(base) : std::string(base) + "-" + std::to_string(n);
}

std::string DamagedRegistryKeptText(const std::string &store) {
    return "L'archivio velko sostituito era danneggiato: i suoi file sono conservati come " +
           store + ".*\nSi possono eliminare quando non servono più per recuperare dati.";
}

std::string LeftoverRegistryKeptText(const std::string &store) {
    return "Una copia dell'archivio velko lasciata da una ricostruzione interrotta è conservata "
           "come " +
           store + ".*\nSi può eliminare quando non serve più.";
}

std::string RegistryLeftAsideText(const std::string &store) {
    return "Il vecchio archivio velko si trova ora come " + store +
           ".*\nAvviare di nuovo questo programma per rimetterlo al suo posto.";
}

namespace {

class Installation {
  public:
    Installation(Module1 &module1, Platform &platform, const std::string &program_dir)
        : module1_(module1),
          ui_(platform.ui),
          files_(platform.file_system),
          dir_(program_dir),
          temp_(StorePath(kTempStoreName)),
          registry_(StorePath(kRegistryStoreName)) {}

    [[noreturn]] void Run() {
        SortOutLeftovers();
        staged_ = FreeStore(kStagedStoreName);
        Stage();

        // What is to be moved aside, and under which name.
        enum class Registry { kNone, kSound, kDamaged } registry = Registry::kNone;
        if (Exists(registry_)) {
            const int16_t state = module1_.VmxVerify(registry_);
            if (state == VMX_IN_USE) {
                FailedCall("VmxVerify", registry_, state);
                AbandonInUse();
            }
            if (state == VMX_PERMISSION_DENIED) {
                FailedCall("VmxVerify", registry_, state);
                Abandon(ReasonLine(FailureCause::kPermissionDenied));
            }
            // A registry that was not closed cleanly opens with recovery: it
            // is a registry like any other, and is replaced like one.
            registry =
                state == VMX_OK || state == VMX_NOT_CLOSED ? Registry::kSound : Registry::kDamaged;
            if (registry == Registry::kDamaged) FailedCall("VmxVerify", registry_, state);
        }
        // The operator's protection stands: renaming needs only the
        // directory, so the files' own permissions are looked at here.
        for (const char *extension : kStoreExtensions) {
            const std::string file = registry_ + extension;
            if (files_.FileExists(file) && !files_.MayWrite(file)) {
                ui_.Report(file + ": protetto da scrittura, l'archivio non viene sostituito");
                CopyFailed();
                Abandon(kWriteProtectedLine);
            }
        }

        std::string aside;
        if (registry != Registry::kNone) {
            aside = registry == Registry::kSound ? FreeStore(kPreviousStoreName) : KeptStore();
            const int16_t moved = module1_.VmxRename(registry_, aside);
            if (moved != VMX_OK) FailedCall("VmxRename", registry_ + " -> " + aside, moved);
            if (moved == VMX_IN_USE) AbandonInUse();
            if (moved != VMX_OK) {
                CopyFailed();
                Abandon(ReasonLine(CauseOfResult(moved)));
            }
        }
        const int16_t installed = module1_.VmxRename(staged_, registry_);
        if (installed != VMX_OK) {
            FailedCall("VmxRename", staged_ + " -> " + registry_, installed);
            CopyFailed();
            if (registry != Registry::kNone) {
                const int16_t back = module1_.VmxRename(aside, registry_);
                if (back != VMX_OK) {
                    FailedCall("VmxRename", aside + " -> " + registry_, back);
                    CopyFailed();
                    left_aside_ = true;
                    notices_.push_back(RegistryLeftAsideText(aside));
                }
            }
            Abandon(ReasonLine(CauseOfResult(installed)));
        }

        // The new registry is in place. A sound old one can go; should that
        // fail, the next installation keeps it under a kept name.
        if (registry == Registry::kSound) {
            const int16_t killed = module1_.VmxKill(aside);
            if (killed != VMX_OK) FailedCall("VmxKill", aside, killed);
        }
        if (registry == Registry::kDamaged) notices_.push_back(DamagedRegistryKeptText(aside));
        ShowNotices();
        ui_.ShowMessage(kDoneMessage, MessageStyle::kInformation, std::string());
        ui_.EndProgram(ExitStatus::kDone);
        std::abort();  // EndProgram does not return; nothing may run on if it did
    }

  private:
    // The path of the store `name` in the program's directory. Called from
    // the constructor too: dir_ and files_ come before the paths it fills.
    std::string StorePath(const std::string &name) const {
        return JoinPath(dir_, files_.PathSeparator(), name);
    }

    // Copies temp to the staging store, gives it the registry's permissions
    // and group, and verifies it; abandons the installation if any of it
    // fails. Every copy is attempted, each failure told.
    void Stage() {
        std::optional<FailureCause> failure;
        for (const char *extension : kStoreExtensions) {
            try {
                files_.CopyFile(temp_ + extension, staged_ + extension);
            } catch (const PlatformError &error) {
                ReportError(error);
                if (!failure) failure = error.cause();
                CopyFailed();
            }
        }
        if (failure) Abandon(ReasonLine(*failure));

        // A file of the registry that is missing takes its attributes from
        // one that is there, so the new registry is all of a piece.
        std::string model;
        for (const char *extension : kStoreExtensions) {
            if (files_.FileExists(registry_ + extension)) model = registry_ + extension;
        }
        if (!model.empty()) {
            for (const char *extension : kStoreExtensions) {
                const std::string own = registry_ + extension;
                try {
                    files_.CopyAttributes(files_.FileExists(own) ? own : model,
                                          staged_ + extension);
                } catch (const PlatformError &error) {
                    ReportError(error);
                    CopyFailed();
                    Abandon(ReasonLine(error.cause()));
                }
            }
        }

        const int16_t verified = module1_.VmxVerify(staged_);
        if (verified != VMX_OK) {
            FailedCall("VmxVerify", staged_ + " (" + module1_.VerifyMessage + ")", verified);
            CopyFailed();
            const FailureCause cause = CauseOfResult(verified);
            Abandon(cause == FailureCause::kOther ? std::string(kBadCopyLine) : ReasonLine(cause));
        }
    }

    // An installation stopped midway (the machine went down) may have left
    // a staging store and the old registry moved aside, in part or whole.
    // Nothing here deletes or replaces a registry: what cannot be dropped
    // safely is kept, and told.
    void SortOutLeftovers() {
        for (int n = 1; n <= kSpareStoreNames; ++n) {
            std::string staged = StorePath(SpareStoreName(kStagedStoreName, n));
            if (!Exists(staged)) continue;
            // Stopped while moving into place: the staged files are under the
            // registry's name, its .ism not yet. It was verified before the
            // move; finishing it makes a whole registry of them.
            if (!files_.FileExists(registry_ + ".ism") && Exists(registry_) &&
                files_.FileExists(staged + ".ism")) {
                const int16_t finished = module1_.VmxRename(staged, registry_);
                if (finished == VMX_OK) changed_ = true;
                if (finished != VMX_OK)
                    FailedCall("VmxRename", staged + " -> " + registry_, finished);
            }
            // A copy of an earlier temp: worth nothing.
            if (Exists(staged)) {
                const int16_t killed = module1_.VmxKill(staged);
                if (killed != VMX_OK) FailedCall("VmxKill", staged, killed);
            }
        }
        for (int n = 1; n <= kSpareStoreNames; ++n) {
            std::string aside = StorePath(SpareStoreName(kPreviousStoreName, n));
            if (!Exists(aside)) continue;
            if (!files_.FileExists(aside + ".ism") && files_.FileExists(registry_ + ".ism")) {
                // A move aside stopped midway leaves the registry's files under
                // both names; the library finishes the move only when the
                // files moved are the registry's own, and it then goes back.
                const int16_t finished = module1_.VmxRename(registry_, aside);
                if (finished == VMX_OK) changed_ = true;
            }
            if (!files_.FileExists(aside + ".ism")) {
                // No store: what a kill stopped midway left of an old registry
                // that was replaced.
                const int16_t killed = module1_.VmxKill(aside);
                if (killed != VMX_OK) FailedCall("VmxKill", aside, killed);
                continue;
            }
            if (!Exists(registry_)) {
                const int16_t back = module1_.VmxRename(aside, registry_);
                if (back == VMX_OK) {
                    changed_ = true;
                    continue;
                }
                FailedCall("VmxRename", aside + " -> " + registry_, back);
            }
            // A registry is in place: which of the two is worth more is not
            // for the tool to say.
            std::string kept = KeptStore();
            const int16_t moved = module1_.VmxRename(aside, kept);
            if (moved == VMX_OK) {
                notices_.push_back(LeftoverRegistryKeptText(kept));
            } else {
                FailedCall("VmxRename", aside + " -> " + kept, moved);
            }
        }
    }

    // The first of the spare names of `base` under which no file lies.
    std::string FreeStore(const char *base) {
        for (int n = 1; n <= kSpareStoreNames; ++n) {
            std::string store = StorePath(SpareStoreName(base, n));
            if (!Exists(store)) return store;
        }
        const std::string first = StorePath(base);
        std::string in_the_way = first;
        for (const char *extension : kStoreExtensions) {
            if (files_.FileExists(first + extension)) {
                in_the_way = first + extension;
                break;
            }
        }
        Abandon(CannotRemoveLine(in_the_way));
    }

    std::string KeptStore() {
        for (int n = 1; n <= kKeptStoreNames; ++n) {
            std::string store = StorePath(std::string(kKeptStoreName) + "-" + std::to_string(n));
            if (!Exists(store)) return store;
        }
        Abandon(CannotRemoveLine(StorePath(std::string(kKeptStoreName) + "-1.ism")));
    }

    void CopyFailed() { ui_.ShowMessage(kCopyErrorMessage, MessageStyle::kPlain, std::nullopt); }

    void FailedCall(const char *operation, const std::string &arguments, int16_t result) {
        ui_.Report(FailedCallText(operation, arguments, result));
    }
    void ReportError(const PlatformError &error) {
        ui_.Report(error.detail().empty() ? error.what() : error.detail());
    }

    void ShowNotices() {
        for (const std::string &notice : notices_) {
            ui_.ShowMessage(notice, MessageStyle::kWarning, std::nullopt);
        }
        notices_.clear();
    }

    // Removes the staged store, tells the operator why velko was not rebuilt
    // and ends the program. Should the removal fail, the next installation
    // drops what is left.
    [[noreturn]] void Abandon(const std::string &reason) {
        DropStaged();
        ShowNotices();
        EndNotRebuilt(ui_, FirstLine(), reason);
    }
    [[noreturn]] void AbandonInUse() {
        DropStaged();
        ShowNotices();
        if (changed_) EndNotRebuilt(ui_, FirstLine(), ReasonLine(FailureCause::kInUse));
        EndNotRebuilt(ui_, kInUseMessage, kInUseAdvice);
    }
    // Never "not modified" once velko has changed.
    const char *FirstLine() const {
        if (left_aside_) return kLeftAsideMessage;
        return changed_ ? kSortedOutMessage : kNotModifiedMessage;
    }
    void DropStaged() {
        if (staged_.empty() || !Exists(staged_)) return;
        const int16_t killed = module1_.VmxKill(staged_);
        if (killed != VMX_OK) FailedCall("VmxKill", staged_, killed);
    }

    bool Exists(const std::string &store) {
        for (const char *extension : kStoreExtensions) {
            if (files_.FileExists(store + extension)) return true;
        }
        return false;
    }

    Module1 &module1_;
    Ui &ui_;
    FileSystem &files_;
    std::string dir_;
    std::string temp_, registry_;
    std::string staged_;  // empty until chosen
    // Whether velko changed while leftovers were sorted out.
    bool changed_ = false;
    // Whether the old registry stayed under its set-aside name.
    bool left_aside_ = false;
    std::vector<std::string> notices_;
};

}  // namespace

void InstallRegistry(Module1 &module1, Platform &platform, const std::string &program_dir) {
    Installation(module1, platform, program_dir).Run();
}

}  // namespace rebuild
