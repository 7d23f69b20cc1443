// What an error that escapes a handler of the window becomes, the same on
// every system: the text the operator is shown before the program ends, and
// the line for standard error.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ui {

// What the operator is told when memory runs out, or an error of the program
// itself escapes a handler.
inline constexpr char kOutOfMemoryMessage[] =
    "Memoria insufficiente: l'operazione non è stata completata.\n"
    "Chiudere altri programmi e riprovare.";
inline constexpr char kUnexpectedErrorMessage[] =
    "Errore imprevisto del programma: l'operazione non è stata completata.\n"
    "Riprovare; se l'errore si ripete, avvisare chi fornisce il programma.";

struct HandlerFailure {
    std::string text;    // for the box
    std::string report;  // for standard error
};

// Runs `handler`; nothing when it returns, else what its error is to become.
// A platform error's box shows its whole text, its report the first line
// with the detail (the file and the system's own reason).
std::optional<HandlerFailure> RunCatching(const std::function<void()> &handler);

}  // namespace ui
