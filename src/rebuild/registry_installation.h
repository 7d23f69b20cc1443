// The registry installation: the records of the temporary store become those
// of the registry "velko", in one commit of the registry's own store.
//
// Once "temp" is built and verifies, the registry is opened for writing (with
// recovery when a commit slot of it does not read), made to hold exactly temp's
// records (what temp lacks deleted, what temp holds put) and closed. The
// store's commit makes the change whole: at every moment velko holds the old
// records or the new, and its files stay the same files, with their owner,
// group, permissions and attributes. The new registry is then read back and
// checked record for record.
//
// Only where velko cannot take the commit (no velko, a damaged one, one of
// another layout or of a format version the library does not write) is a new
// store staged beside it, verified, and moved into place, the old files kept
// under a kept name that the operator is told.
//
// One run at a time per folder: the tool holds temp open for writing from
// right after the build to the end, and a copy that finds temp held, or
// changed under it, stops without touching velko. The lock is the store's
// own and goes with the process, so a copy that died never blocks.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "rebuild/discovery.h"
#include "rebuild/messages.h"
#include "rebuild/module1.h"

namespace rebuild {

inline constexpr char kRegistryStoreName[] = "velko";
inline constexpr char kStagedStoreName[] = "ricostruisci-velko.nuovo";
// Followed by "-1", "-2", ...: the first that is free.
inline constexpr char kKeptStoreName[] = "ricostruisci-velko.conservato";
inline constexpr int kSpareStoreNames = 9;
inline constexpr int kKeptStoreNames = 999;
inline constexpr std::array<const char *, 4> kStoreExtensions = {".isd", ".isl", ".isf", ".ism"};

inline constexpr char kCopyErrorMessage[] = "Si è verificato un errore durante la copia";
inline constexpr char kDoneMessage[] = "Operazione effettuata";

// The name `base` takes as its `n`th choice: `base` itself, then "base-2"...
std::string SpareStoreName(const char *base, int n);

// The boxes that say where the files of a replaced registry were kept, shown
// before the last box. `store` is the full path of the kept store, without
// extension.
std::string DamagedRegistryKeptText(const std::string &store);
std::string ForeignRegistryKeptText(const std::string &store);
std::string RegistryLeftAsideText(const std::string &store);

// A registry's records by key.
using RegistryRecords = std::map<std::string, CompanyRecord>;

// The records the build puts in temp for `found`: a placeholder for every
// known code, then the companies found, the later record winning.
RegistryRecords ExpectedRecords(const FoundCompanies &found);

// How a rebuild ended, for the one caller that tells the operator and ends
// the program (ShowOutcomeAndEnd).
struct Outcome {
    ExitStatus status = ExitStatus::kNotRebuilt;
    // kDoneMessage when the new registry is in place; otherwise the first
    // line of the last box, and its reason.
    std::string first_line;
    std::string reason;
    // A step of the installation failed: the copy-error box comes first.
    bool copy_failed = false;
    // Warning boxes shown before the last one: where files were kept.
    std::vector<std::string> notices;

    bool operator==(const Outcome &) const = default;
};

// Shows the boxes of `outcome` in order and ends the program with its status.
[[noreturn]] void ShowOutcomeAndEnd(Ui &ui, const Outcome &outcome);

// What must stop a rebuild before anything is built or staged: velko's files
// write-protected, or a folder or a write-protected file where a file of temp
// or velko belongs. Nothing is changed.
std::optional<Outcome> CheckBeforeBuild(Platform &platform, const std::string &program_dir);

// The installation of one rebuild. Made before the build, so that an error
// of the platform that stops the rebuild anywhere lets go of every store the
// installation holds.
class RegistryInstallation {
  public:
    // `expected` is what the build puts in temp (ExpectedRecords).
    RegistryInstallation(Module1 &module1, Platform &platform, const std::string &program_dir,
                         RegistryRecords expected);
    ~RegistryInstallation();
    RegistryInstallation(const RegistryInstallation &) = delete;
    RegistryInstallation &operator=(const RegistryInstallation &) = delete;

    // After a build that ended well: puts temp's records into velko and says
    // how it went. Touches nothing but temp when another copy holds the
    // folder.
    Outcome Install();
    // Whether the last Install stopped, touching nothing but temp, because
    // another copy was building temp at the same moment: the caller may
    // build again.
    bool Raced() const;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The outcome of a copy that found another at work in the same folder.
Outcome AnotherCopyOutcome();

}  // namespace rebuild
