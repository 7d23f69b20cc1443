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

// A second copy of the program, started in the same folder while the first
// is at work, stops at once with this box and changes nothing.
inline constexpr char kAnotherCopyMessage[] =
    "È già in corso una ricostruzione dell'archivio velko in questa cartella: questa copia del "
    "programma non ha modificato nulla";
inline constexpr char kAnotherCopyAdvice[] =
    "Motivo: un'altra copia di questo programma (o un altro programma) sta usando l'archivio "
    "temp. Attendere che finisca e, se serve, ripetere la ricostruzione.";

// The registry's files carry no write permission: the operator's protection
// stands, and nothing is staged.
inline constexpr char kWriteProtectedMessage[] =
    "L'archivio velko è protetto da scrittura e non è stato modificato";
inline constexpr char kWriteProtectedLine[] =
    "Motivo: i file velko sono protetti da scrittura. Per ricostruire l'archivio, toglierne la "
    "protezione e ripetere la ricostruzione.";

// The registry was written, but reading it back did not give the records of
// the new one.
inline constexpr char kCheckFailedMessage[] =
    "L'archivio velko è stato riscritto, ma il controllo non ha ritrovato tutti i dati del nuovo "
    "archivio";

// The second line of a box: what happened, and what the operator can do.
std::string ReasonLine(FailureCause cause);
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
// For a file of temp that may not be deleted (write-protected), and for a
// folder that stands where a file of temp belongs; nothing of temp is removed.
std::string TempProtectedLine(const std::string &path);
std::string FolderInTheWayLine(const std::string &path);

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
