// The registry installation: the temporary store takes the place of the
// registry "velko", and the program ends.
//
// The old registry is never deleted or overwritten before the new one is
// complete beside it. The four files of "temp" are copied, each synced, to a
// staging store, given the permissions and group of the registry's files, and
// verified by the library. The old registry then moves aside, the staged store
// moves to "velko", and only then is the old one deleted. A registry that does
// not verify as sound (damaged, or files of it without the rest) is not
// deleted: its files move aside under a kept name that the operator is told.
// A failure at any step leaves the old registry whole under its own name (or
// no registry, if there was none). A registry in use, or whose files the user
// may not write, is left alone.
//
// What an interrupted earlier installation left is sorted out first, without
// ever deleting or replacing a registry: a staged store is dropped (finishing
// its move into place first, if it had begun), a registry moved aside is put
// back where no registry is, and kept under a kept name where one is.
//
// The tool's own stores carry the tool's name, so that an operator's own
// "velko.old" or "velko.new" is never taken for one of them. Should such a
// name be taken by something that cannot be removed, the next of the spare
// names ("-2" to "-9") is used.
#pragma once

#include <array>
#include <string>

#include "platform/platform.h"
#include "rebuild/messages.h"
#include "rebuild/module1.h"

namespace rebuild {

inline constexpr char kRegistryStoreName[] = "velko";
inline constexpr char kStagedStoreName[] = "ricostruisci-velko.nuovo";
inline constexpr char kPreviousStoreName[] = "ricostruisci-velko.vecchio";
// Followed by "-1", "-2", ...: the first that is free.
inline constexpr char kKeptStoreName[] = "ricostruisci-velko.conservato";
inline constexpr int kSpareStoreNames = 9;
inline constexpr int kKeptStoreNames = 999;
inline constexpr std::array<const char *, 4> kStoreExtensions = {".isd", ".isl", ".isf", ".ism"};

inline constexpr char kCopyErrorMessage[] = "Si è verificato un errore durante la copia";
inline constexpr char kDoneMessage[] = "Operazione effettuata";

// The name `base` takes as its `n`th choice: `base` itself, then "base-2"...
std::string SpareStoreName(const char *base, int n);

// The boxes that say where files were kept, shown before the last box. `store`
// is the full path of the kept store, without extension.
std::string DamagedRegistryKeptText(const std::string &store);
std::string LeftoverRegistryKeptText(const std::string &store);
std::string RegistryLeftAsideText(const std::string &store);

// Puts the temporary store of `program_dir` in place of the registry, tells
// the operator how it went, and ends the program. Each failed step is told
// with kCopyErrorMessage; the end is kDoneMessage when the new registry is in
// place (status kDone), else a warning that velko was not rebuilt, with the
// reason (status kNotRebuilt).
[[noreturn]] void InstallRegistry(Module1 &module1, Platform &platform,
                                  const std::string &program_dir);

}  // namespace rebuild
