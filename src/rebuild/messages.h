// What the operator is told when a rebuild ends without a new registry, and
// why. The fixed messages of the rebuild live with their stages; the texts
// here complete the boxes that this program adds with one line on what
// happened and what the operator can do.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/platform_error.h"

namespace rebuild {

inline constexpr char kNotModifiedMessage[] = "L'archivio velko non è stato modificato";
inline constexpr char kInUseMessage[] =
    "L'archivio velko è in uso da un altro programma e non è stato modificato";
inline constexpr char kInUseAdvice[] =
    "Chiudere i programmi che lo usano e ripetere la ricostruzione.";
// Instead of kNotModifiedMessage when sorting out what an interrupted rebuild
// left changed velko (its files were put back together or put back in place).
inline constexpr char kSortedOutMessage[] =
    "L'archivio velko è stato rimesso in ordine dopo una ricostruzione interrotta, ma non è "
    "stato ricostruito";

// Instead of kNotModifiedMessage when the old registry could not be put back
// after a failed installation (a box before it says where it is).
inline constexpr char kLeftAsideMessage[] =
    "L'archivio velko non è stato ricostruito e il vecchio archivio non è al suo posto";

// The second line of a box: what happened, and what the operator can do.
std::string ReasonLine(FailureCause cause);
inline constexpr char kWriteProtectedLine[] =
    "Motivo: i file velko sono protetti da scrittura. Per ricostruire l'archivio, toglierne la "
    "protezione.";
inline constexpr char kBadCopyLine[] =
    "Motivo: la copia del nuovo archivio non è risultata integra. Ripetere la ricostruzione; se "
    "l'errore si ripete, controllare il disco.";
inline constexpr char kTempInUseLine[] =
    "Motivo: l'archivio temp è in uso da un altro programma. Chiuderlo e ripetere la "
    "ricostruzione.";
inline constexpr char kTempNotReplaceableLine[] =
    "Motivo: i file temp presenti nella cartella non possono essere sostituiti. Spostarli "
    "altrove e ripetere la ricostruzione.";
// For a file that is in the way and could not be removed.
std::string CannotRemoveLine(const std::string &path);

// The cause behind a result of the store library.
FailureCause CauseOfResult(int16_t result);

// A failed store call for standard error: "VmxRename /a -> /b: risultato 13
// (permesso negato)".
std::string FailedCallText(const std::string &operation, const std::string &arguments,
                           int16_t result);

// Shows `first_line` and `second_line` in one warning box, then ends the
// program with ExitStatus::kNotRebuilt.
[[noreturn]] void EndNotRebuilt(Ui &ui, const std::string &first_line,
                                const std::string &second_line);

}  // namespace rebuild
