// The operator's side of the platform, on Windows: message boxes, the pump
// pass and the end of the program, and the one place where an error the
// rebuild does not handle is reported.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "ui/handler_failure.h"

namespace ui {

class Form1;

// Shown by every box that is given no title. It is the program's own name,
// not the window's caption. It is always passed to the box: a box given no
// title at all would show the system's "Error".
inline constexpr char kApplicationTitle[] = "Ricostruisci velko";

// What MessageBoxW is given for a box of the rebuild.
struct BoxStyle {
    UINT flags;
    std::wstring title;
};
// The OK button alone, the icon of `style` (none for a style it does not
// know), and the title: the application's when there is none.
BoxStyle BoxStyleOf(rebuild::MessageStyle style, const std::optional<std::string> &title);
// The box of an error that ends the program.
inline constexpr UINT kCriticalBoxFlags = MB_OK | MB_ICONERROR;

// Ends the process with `status` at once: pending output is flushed, and no
// destructor, exit handler or message of the window runs.
[[noreturn]] void EndProcess(int status);

// Makes standard error reach whoever started the program. A program of the
// GUI subsystem started from a console has no standard handles of its own
// unless they were redirected: it then writes to the console it was started
// from. Either way standard error is put in binary mode, so that a line ends
// with LF alone, as on the other systems.
void ConnectStandardError();

class Win32Ui final : public rebuild::Ui {
  public:
    // The window the boxes are modal to and whose messages the pump pass
    // handles; it must outlive its use here.
    void SetWindow(Form1 *window) { window_ = window; }

    // The box is modal to the window; the button that had the focus has it
    // again once the box is closed.
    void ShowMessage(const std::string &text, rebuild::MessageStyle style,
                     const std::optional<std::string> &title) override;
    void PumpEvents() override;
    void Pause(int milliseconds) override;
    [[noreturn]] void EndProgram(rebuild::ExitStatus status) override;
    // Writes "ricostruisci-velko: " and the line to standard error, in UTF-8.
    void Report(const std::string &line) override;

    // Runs a handler of the window. An error escaping it (a platform error,
    // exhausted memory) is shown with the critical icon and a text in the
    // program's language, its detail goes to standard error, and the program
    // then ends with status 1; nothing of the handler runs after it.
    void RunHandler(const std::function<void()> &handler);

  private:
    void ShowBox(const std::string &text, UINT flags, const std::wstring &title);

    Form1 *window_ = nullptr;
};

}  // namespace ui
