#include "rebuild/registry_installation.h"

#include <cstdlib>
#include <utility>

#include "platform/platform_error.h"
#include "rebuild/known_codes.h"
#include "rebuild/registry_build.h"
#include "vbis4032.h"

namespace rebuild {

std::string SpareStoreName(const char *base, int n) {
    return n == 1 ? std::string(base) : std::string(base) + "-" + std::to_string(n);
}

std::string DamagedRegistryKeptText(const std::string &store) {
    return "L'archivio velko sostituito era danneggiato. I suoi file sono conservati come " +
           store +
           ".*: possono servire per recuperare dati e, quando non servono più, si possono "
           "eliminare.";
}

std::string ForeignRegistryKeptText(const std::string &store) {
    return "L'archivio velko sostituito non era nel formato di questo programma. I suoi file sono "
           "conservati come " +
           store + ".*: quando non servono più, si possono eliminare.";
}

std::string RegistryLeftAsideText(const std::string &store) {
    return "Il vecchio archivio velko non è stato rimesso al suo posto: i suoi file sono "
           "conservati "
           "come " +
           store + ".*. Per avere di nuovo un archivio velko, avviare ancora questo programma.";
}

RegistryRecords ExpectedRecords(const FoundCompanies &found) {
    RegistryRecords records;
    for (std::string_view code : KnownCodes) records[std::string(code)] = CompanyRecord{};
    for (int16_t slot = 1; slot <= found.FoundCount; ++slot) {
        const std::string &code = found.FoundCodes[static_cast<std::size_t>(slot)];
        CompanyRecord company;
        company.Name = code == kTestCompanyCode ? kTestCompanyName : code;
        company.Flag5 = 1;
        company.Flag6 = 1;
        records[code] = company;
    }
    return records;
}

void ShowOutcomeAndEnd(Ui &ui, const Outcome &outcome) {
    if (outcome.copy_failed) ui.ShowMessage(kCopyErrorMessage, MessageStyle::kPlain, std::nullopt);
    for (const std::string &notice : outcome.notices) {
        ui.ShowMessage(notice, MessageStyle::kWarning, std::nullopt);
    }
    if (outcome.status != ExitStatus::kDone) {
        EndNotRebuilt(ui, outcome.first_line, outcome.reason);
    }
    ui.ShowMessage(kDoneMessage, MessageStyle::kInformation, std::string());
    ui.EndProgram(ExitStatus::kDone);
    std::abort();  // EndProgram does not return; nothing may run on if it did
}

Outcome AnotherCopyOutcome() {
    Outcome outcome;
    outcome.first_line = kAnotherCopyMessage;
    outcome.reason = kAnotherCopyAdvice;
    return outcome;
}

namespace {

Outcome NotModified(std::string reason) {
    Outcome outcome;
    outcome.first_line = kNotModifiedMessage;
    outcome.reason = std::move(reason);
    return outcome;
}

}  // namespace

std::optional<Outcome> CheckBeforeBuild(Platform &platform, const std::string &program_dir) {
    FileSystem &files = platform.file_system;
    const std::string registry = JoinPath(program_dir, files.PathSeparator(), kRegistryStoreName);
    const std::string temp = JoinPath(program_dir, files.PathSeparator(), kTempStoreName);
    for (const char *extension : kStoreExtensions) {
        const std::string file = registry + extension;
        if (files.IsDirectory(file)) {
            platform.ui.Report(file + ": è una cartella, non un file dell'archivio velko");
            return NotModified(FolderInTheWayLine(file));
        }
        if (files.FileExists(file) && !files.MayWrite(file)) {
            platform.ui.Report(file + ": protetto da scrittura, l'archivio non viene sostituito");
            Outcome outcome;
            outcome.first_line = kWriteProtectedMessage;
            outcome.reason = kWriteProtectedLine;
            return outcome;
        }
    }
    for (const char *extension : kStoreExtensions) {
        const std::string file = temp + extension;
        if (files.IsDirectory(file)) {
            platform.ui.Report(file + ": è una cartella, non un file dell'archivio temp");
            return NotModified(FolderInTheWayLine(file));
        }
        // Gone meanwhile (another copy deleting it) is no protection.
        if (files.FileExists(file) && !files.MayWrite(file) && files.FileExists(file)) {
            platform.ui.Report(file + ": protetto da scrittura, non può essere eliminato");
            return NotModified(TempProtectedLine(file));
        }
    }
    return std::nullopt;
}

namespace {

// Results of the library that end a write session: the store keeps the
// records of its last completed VmxClose, and later calls on the handle fail.
bool EndsTheSession(int16_t result) {
    return result == VMX_IO_ERROR || result == VMX_NO_SPACE || result == VMX_PERMISSION_DENIED;
}

// The store was read but is not of the registry's layout.
constexpr int16_t kOtherLayout = -1;

// Thrown inside the installation to stop it with `outcome`; every step
// before the throw has repaired what it changed.
struct Stop {
    Outcome outcome;
};

}  // namespace

class RegistryInstallation::Impl {
  public:
    enum class Registry { kNone, kSound, kDamaged, kForeign };

    Impl(Module1 &module1, Platform &platform, const std::string &program_dir,
         RegistryRecords expected)
        : module1_(module1),
          ui_(platform.ui),
          files_(platform.file_system),
          dir_(program_dir),
          expected_(std::move(expected)),
          temp_(StorePath(kTempStoreName)),
          registry_path_(StorePath(kRegistryStoreName)) {}

    // Should an error of the platform stop the rebuild midway, velko and
    // temp are let go unchanged on the way out.
    ~Impl() {
        Release();
        Unlock();
    }
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    // After a build that ended well.
    Outcome Install() {
        Outcome outcome;
        raced_ = false;
        try {
            Lock();
            SortOutLeftovers();
            Examine();
            // The library reads and writes every format version from the
            // first up to the one it creates stores in (temp's), each store
            // in its own: a registry of any of them takes the records in one
            // session of its own.
            if (kind_ == Registry::kSound &&
                (registry_version_ < 1 || registry_version_ > format_version_)) {
                ui_.Report(registry_path_ + ": versione " + std::to_string(registry_version_) +
                           " del formato, non quella che la libreria scrive");
                Release();
                kind_ = Registry::kForeign;
            }
            outcome = kind_ == Registry::kSound ? Commit() : InstallByFiles(kind_);
        } catch (Stop &stop) {
            outcome = std::move(stop.outcome);
        }
        Release();
        Unlock();
        return outcome;
    }

    // Lets velko go unchanged, if it is held.
    void Release() {
        if (!registry_held_) return;
        registry_held_ = false;
        const int16_t closed = module1_.VmxClose(registry_handle_);
        if (closed != VMX_OK) FailedCall("VmxClose", registry_path_, closed);
    }

  private:
    std::string StorePath(const std::string &name) const {
        return JoinPath(dir_, files_.PathSeparator(), name);
    }

    // temp must verify; holding it open for writing from now on keeps any
    // other copy of the program from building or installing in this folder.
    // What it holds must be what this copy built: another copy may have
    // rebuilt it between the build's close and this open.
    void Lock() {
        const int16_t verified = module1_.VmxVerify(temp_);
        // Held, gone or in part gone: another copy has begun its own build.
        bool whole = true;
        for (const char *extension : kStoreExtensions) {
            whole = whole && files_.FileExists(temp_ + extension);
        }
        if (verified == VMX_IN_USE || verified == VMX_NOT_FOUND ||
            (verified == VMX_CORRUPT && !whole)) {
            FailedCall("VmxVerify", temp_, verified);
            raced_ = true;
            throw Stop{AnotherCopyOutcome()};
        }
        if (verified != VMX_OK) {
            FailedCall("VmxVerify", temp_ + " (" + module1_.VerifyMessage + ")", verified);
            const FailureCause cause = CauseOfResult(verified);
            throw Stop{NotModified(cause == FailureCause::kOther ? std::string(kBadCopyLine)
                                                                 : ReasonLine(cause))};
        }
        const int16_t opened = module1_.VmxOpen(temp_, 0, VMX_ACCESS_READWRITE, temp_handle_);
        if (opened != VMX_OK) {
            FailedCall("VmxOpen", temp_, opened);
            raced_ = true;
            throw Stop{AnotherCopyOutcome()};
        }
        locked_ = true;
        RegistryRecords held;
        Module1::StoreInfo info;
        const int16_t read = ReadAll(temp_handle_, held, &info);
        if (read != VMX_OK) FailedCall("VmxFirst", temp_, read);
        if (read != VMX_OK || held != expected_) {
            ui_.Report(temp_ +
                       ": non contiene i dati appena scritti da questa copia del programma");
            raced_ = true;
            throw Stop{AnotherCopyOutcome()};
        }
        format_version_ = info.format_version;
    }

    void Unlock() {
        if (!locked_) return;
        locked_ = false;
        const int16_t closed = module1_.VmxClose(temp_handle_);
        if (closed != VMX_OK) FailedCall("VmxClose", temp_, closed);
    }

    // What velko is, and so which way it is replaced. A sound velko is held
    // open for writing from here to its commit, its records read: nothing
    // else writes it meanwhile. A program stopped while it holds velko leaves
    // velko at its last completed close, which the suite's plain open reads.
    void Examine() {
        kind_ = Registry::kNone;
        if (!Exists(registry_path_)) return;
        const int16_t state = module1_.VmxVerifyEx(registry_path_, VMX_OPEN_RECOVER);
        if (state == VMX_IN_USE) {
            FailedCall("VmxVerifyEx", registry_path_, state);
            throw Stop{InUse()};
        }
        if (state == VMX_PERMISSION_DENIED) {
            FailedCall("VmxVerifyEx", registry_path_, state);
            throw Stop{Failed(FailureCause::kPermissionDenied, false)};
        }
        if (state != VMX_OK) {
            FailedCall("VmxVerifyEx", registry_path_ + " (" + module1_.VerifyMessage + ")", state);
            kind_ = state == VMX_BAD_VERSION ? Registry::kForeign : Registry::kDamaged;
            return;
        }
        // With recovery when a commit slot of it does not read (a commit cut
        // short, or damage at rest): the slot that reads, which verified just
        // now, is the registry. A session that merely never ended needs no
        // flag: velko opens at its last completed close.
        int16_t opened =
            module1_.VmxOpen(registry_path_, 0, VMX_ACCESS_READWRITE, registry_handle_);
        if (opened == VMX_NOT_CLOSED) {
            opened = module1_.VmxOpen(registry_path_, VMX_OPEN_RECOVER, VMX_ACCESS_READWRITE,
                                      registry_handle_);
        }
        if (opened != VMX_OK) {
            FailedCall("VmxOpen", registry_path_, opened);
            if (opened == VMX_IN_USE) throw Stop{InUse()};
            if (opened == VMX_PERMISSION_DENIED) {
                throw Stop{Failed(FailureCause::kPermissionDenied, false)};
            }
            kind_ = Registry::kDamaged;
            return;
        }
        registry_held_ = true;
        Module1::StoreInfo info;
        old_.clear();
        const int16_t read = ReadAll(registry_handle_, old_, &info);
        if (read != VMX_OK) {
            if (read == kOtherLayout) {
                ui_.Report(registry_path_ + ": tracciato \"" + info.layout +
                           "\", non quello di questo programma");
            } else {
                FailedCall("VmxFirst", registry_path_, read);
            }
            Release();
            kind_ = read == kOtherLayout ? Registry::kForeign : Registry::kDamaged;
            return;
        }
        registry_version_ = info.format_version;
        kind_ = Registry::kSound;
    }

    // velko, held since before the build, takes temp's records in one commit
    // of its own store.
    Outcome Commit() {
        int32_t &handle = registry_handle_;
        const RegistryRecords &old = old_;
        // The changes, in order: what temp lacks goes, what differs is put.
        struct Change {
            std::string key;
            bool put;
        };
        std::vector<Change> changes;
        for (const auto &[key, record] : old) {
            if (expected_.count(key) == 0) changes.push_back({key, false});
        }
        for (const auto &[key, record] : expected_) {
            const auto was = old.find(key);
            if (was == old.end() || !(was->second == record)) changes.push_back({key, true});
        }
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const int16_t applied = Apply(handle, changes[i].key,
                                          changes[i].put ? &expected_.at(changes[i].key) : nullptr);
            if (applied == VMX_OK) continue;
            FailedCall(changes[i].put ? "VmxPut" : "VmxDelete",
                       registry_path_ + " " + changes[i].key, applied);
            // Undone change by change, so the close commits the old records;
            // a session the failure ended keeps them by itself. If the undoing
            // fails too, the store is left open: the end of the program ends
            // the session without a commit, and the old records stay.
            bool undone = true;
            if (!EndsTheSession(applied)) {
                for (std::size_t j = i; j-- > 0 && undone;) {
                    const auto was = old.find(changes[j].key);
                    undone = Apply(handle, changes[j].key,
                                   was != old.end() ? &was->second : nullptr) == VMX_OK;
                }
            }
            if (undone) Release();
            registry_held_ = false;
            return Failed(CauseOfResult(applied), true);
        }
        registry_held_ = false;
        const int16_t closed = module1_.VmxClose(handle);
        if (closed != VMX_OK) {
            // The store keeps the records of its last completed close.
            FailedCall("VmxClose", registry_path_, closed);
            return Failed(CauseOfResult(closed), true);
        }
        return Checked();
    }

    // Puts `record` under `key`, or deletes `key` when there is no record.
    int16_t Apply(int32_t &handle, const std::string &key, const CompanyRecord *record) {
        std::string key_copy = key;
        if (record == nullptr) return module1_.VmxDelete(handle, key_copy);
        CompanyRecord copy = *record;
        return module1_.VmxPut(handle, key_copy, copy, VMX_PUT_UPSERT);
    }

    // velko read back after the commit must hold exactly temp's records.
    Outcome Checked() {
        int32_t handle = 0;
        RegistryRecords now;
        int16_t read = module1_.VmxOpen(registry_path_, 0, VMX_ACCESS_READ, handle);
        if (read == VMX_OK) {
            read = ReadAll(handle, now, nullptr);
            module1_.VmxClose(handle);
        }
        if (read == VMX_OK && now == expected_) return Done();
        if (read != VMX_OK) FailedCall("VmxOpen", registry_path_, read);
        if (read == VMX_OK)
            ui_.Report(registry_path_ + ": riletto, non contiene i dati del nuovo archivio");
        Outcome outcome;
        outcome.first_line = kCheckFailedMessage;
        outcome.reason = kBadCopyLine;
        return outcome;
    }

    // No velko, or one that cannot take the commit: a new store is staged
    // beside it, verified, and moved into place; the old files are kept.
    Outcome InstallByFiles(Registry registry) {
        staged_ = FreeStore(kStagedStoreName);
        Stage();
        std::string kept;
        if (registry != Registry::kNone) kept = MoveAside();
        const int16_t installed = module1_.VmxRename(staged_, registry_path_);
        if (installed != VMX_OK) {
            FailedCall("VmxRename", staged_ + " -> " + registry_path_, installed);
            Outcome outcome = Failed(CauseOfResult(installed), true);
            if (!kept.empty()) {
                const int16_t back = module1_.VmxRename(kept, registry_path_);
                if (back != VMX_OK) {
                    FailedCall("VmxRename", kept + " -> " + registry_path_, back);
                    outcome.notices.push_back(RegistryLeftAsideText(kept));
                    outcome.first_line = kLeftAsideMessage;
                }
            }
            DropStaged();
            return outcome;
        }
        Outcome outcome = Done();
        if (registry == Registry::kDamaged)
            outcome.notices.push_back(DamagedRegistryKeptText(kept));
        if (registry == Registry::kForeign)
            outcome.notices.push_back(ForeignRegistryKeptText(kept));
        return outcome;
    }

    // The staged store: created by the library, given temp's records,
    // closed, given the registry's permissions and group, and verified.
    void Stage() {
        int16_t result = module1_.VmxCreate(staged_, 2, 0, 0, 0, CompanyRecordLayout);
        const char *operation = "VmxCreate";
        int32_t handle = 0;
        if (result == VMX_OK) {
            operation = "VmxOpen";
            result = module1_.VmxOpen(staged_, 0, VMX_ACCESS_READWRITE, handle);
        }
        if (result == VMX_OK) {
            for (const auto &[key, record] : expected_) {
                result = Apply(handle, key, &record);
                if (result != VMX_OK) {
                    operation = "VmxPut";
                    break;
                }
            }
            const int16_t closed = module1_.VmxClose(handle);
            if (result == VMX_OK && closed != VMX_OK) {
                operation = "VmxClose";
                result = closed;
            }
        }
        if (result != VMX_OK) {
            FailedCall(operation, staged_, result);
            DropStaged();
            throw Stop{Failed(CauseOfResult(result), true)};
        }

        // A file of the registry that is missing takes its attributes from
        // one that is there, so the new registry is all of a piece.
        std::string model;
        for (const char *extension : kStoreExtensions) {
            if (files_.FileExists(registry_path_ + extension)) model = registry_path_ + extension;
        }
        if (!model.empty()) {
            for (const char *extension : kStoreExtensions) {
                const std::string own = registry_path_ + extension;
                try {
                    files_.CopyAttributes(files_.FileExists(own) ? own : model,
                                          staged_ + extension);
                } catch (const PlatformError &error) {
                    ReportError(error);
                    DropStaged();
                    throw Stop{Failed(error.cause(), true)};
                }
            }
        }

        const int16_t verified = module1_.VmxVerify(staged_);
        if (verified != VMX_OK) {
            FailedCall("VmxVerify", staged_ + " (" + module1_.VerifyMessage + ")", verified);
            DropStaged();
            const FailureCause cause = CauseOfResult(verified);
            Outcome outcome = Failed(cause, true);
            if (cause == FailureCause::kOther) outcome.reason = kBadCopyLine;
            throw Stop{outcome};
        }
    }

    // Moves the old velko to a kept name and gives that name. A move aside
    // stopped midway (velko's meta file not yet moved) is finished under the
    // name it had begun with, so the old files stay together.
    std::string MoveAside() {
        for (int n = 1; n <= kKeptStoreNames; ++n) {
            std::string kept = KeptName(n);
            if (!Exists(kept)) break;
            if (files_.FileExists(kept + ".ism") || !files_.FileExists(registry_path_ + ".ism"))
                continue;
            if (module1_.VmxRename(registry_path_, kept) == VMX_OK) return kept;
        }
        for (int n = 1; n <= kKeptStoreNames; ++n) {
            std::string kept = KeptName(n);
            if (Exists(kept)) continue;
            const int16_t moved = module1_.VmxRename(registry_path_, kept);
            if (moved == VMX_OK) return kept;
            FailedCall("VmxRename", registry_path_ + " -> " + kept, moved);
            DropStaged();
            if (moved == VMX_IN_USE) throw Stop{InUse()};
            throw Stop{Failed(CauseOfResult(moved), true)};
        }
        DropStaged();
        throw Stop{NotModified(CannotRemoveLine(KeptName(1) + ".ism"))};
    }

    std::string KeptName(int n) const {
        return StorePath(std::string(kKeptStoreName) + "-" + std::to_string(n));
    }

    // A run of this program stopped midway (killed, the machine down) may
    // have left a staged store, in part moved into place. The move is
    // finished when velko has the staged files but not yet the meta file,
    // which moves last: the staged store was verified before it began. What
    // else is staged is worth nothing and goes.
    void SortOutLeftovers() {
        for (int n = 1; n <= kSpareStoreNames; ++n) {
            std::string staged = StorePath(SpareStoreName(kStagedStoreName, n));
            if (!Exists(staged)) continue;
            if (!files_.FileExists(registry_path_ + ".ism") && Exists(registry_path_) &&
                files_.FileExists(staged + ".ism")) {
                const int16_t finished = module1_.VmxRename(staged, registry_path_);
                if (finished == VMX_OK) changed_ = true;
                if (finished != VMX_OK) {
                    FailedCall("VmxRename", staged + " -> " + registry_path_, finished);
                }
            }
            if (Exists(staged)) Drop(staged);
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
        throw Stop{NotModified(CannotRemoveLine(in_the_way))};
    }

    void DropStaged() {
        if (!staged_.empty() && Exists(staged_)) Drop(staged_);
    }

    // Deletes a store of the program's own, its attributes first.
    void Drop(std::string store) {
        for (const char *extension : kStoreExtensions) {
            if (files_.FileExists(store + extension)) files_.MakeRemovable(store + extension);
        }
        const int16_t killed = module1_.VmxKill(store);
        if (killed != VMX_OK) FailedCall("VmxKill", store, killed);
    }

    // Reads every record of the store open at `handle`, once its layout is
    // known to be the registry's.
    int16_t ReadAll(int32_t &handle, RegistryRecords &records, Module1::StoreInfo *described) {
        Module1::StoreInfo info;
        int16_t result = module1_.VmxInfo(handle, info);
        if (result != VMX_OK) return result;
        if (info.layout != CompanyRecordLayout) return kOtherLayout;
        if (described != nullptr) *described = info;
        std::string key;
        CompanyRecord record;
        for (result = module1_.VmxFirst(handle, key, record); result == VMX_OK;
             result = module1_.VmxNext(handle, key, record)) {
            records[key] = record;
        }
        return result == VMX_NOT_FOUND ? int16_t{VMX_OK} : result;
    }

    Outcome Done() const {
        Outcome outcome;
        outcome.status = ExitStatus::kDone;
        outcome.first_line = kDoneMessage;
        return outcome;
    }

    // Never "not modified" once velko has changed.
    Outcome Failed(FailureCause cause, bool copy_failed) const {
        Outcome outcome;
        outcome.first_line = changed_ ? kSortedOutMessage : kNotModifiedMessage;
        outcome.reason = ReasonLine(cause);
        outcome.copy_failed = copy_failed;
        return outcome;
    }

    // velko held by another: when temp is held too, by another copy of
    // this program.
    Outcome InUse() {
        if (changed_) return Failed(FailureCause::kInUse, false);
        if (!locked_ && Exists(temp_) && module1_.VmxVerify(temp_) == VMX_IN_USE) {
            return AnotherCopyOutcome();
        }
        Outcome outcome;
        outcome.first_line = kInUseMessage;
        outcome.reason = kInUseAdvice;
        return outcome;
    }

    void FailedCall(const char *operation, const std::string &arguments, int16_t result) {
        ui_.Report(FailedCallText(operation, arguments, result));
    }
    void ReportError(const PlatformError &error) {
        const std::string text = error.what();
        std::string line = text.substr(0, text.find('\n'));
        if (!error.detail().empty()) line += " (" + error.detail() + ")";
        ui_.Report(line);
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
    const RegistryRecords expected_;
    std::string temp_, registry_path_;
    Registry kind_ = Registry::kNone;
    // velko held open for writing since before the build, and what it held.
    int32_t registry_handle_ = 0;
    bool registry_held_ = false;
    RegistryRecords old_;
    int32_t registry_version_ = 0;
    std::string staged_;  // empty until chosen
    int32_t temp_handle_ = 0;
    bool locked_ = false;
    int32_t format_version_ = 0;  // of temp: the newest version the library writes
    // Whether velko changed while leftovers were sorted out.
    bool changed_ = false;

  public:
    // Whether the last Install stopped because another copy was building
    // temp at the same moment; velko was not touched.
    bool raced_ = false;
};

RegistryInstallation::RegistryInstallation(Module1 &module1, Platform &platform,
                                           const std::string &program_dir, RegistryRecords expected)
    : impl_(std::make_unique<Impl>(module1, platform, program_dir, std::move(expected))) {}

RegistryInstallation::~RegistryInstallation() = default;

Outcome RegistryInstallation::Install() {
    return impl_->Install();
}

bool RegistryInstallation::Raced() const {
    return impl_->raced_;
}

}  // namespace rebuild
