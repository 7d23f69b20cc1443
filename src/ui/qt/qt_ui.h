// The operator's side of the platform, on Qt: message boxes, the pump pass and
// the end of the program, and the one place where an error the rebuild does
// not handle is reported.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "ui/handler_failure.h"

namespace ui {

// Shown by every box that is given no title. It is the program's own name,
// not the window's caption. The program also makes it the application's
// name, which the window system shows for a box given the empty title where
// it cannot show an empty one (else it would show the executable's name).
inline constexpr char kApplicationTitle[] = "Ricostruisci velko";

// Ends the process with `status` at once: pending output is flushed, and no
// destructor, exit handler or event of the window runs.
[[noreturn]] void EndProcess(int status);

// To be called before the application object exists. Qt looks for its
// plugins (the window system's among them) and the libraries they need in the
// program's own folder too, which is the suite's shared data folder: whoever
// may write there could plant code in the operator's session. Only Qt's own
// plugin folder is searched, and Qt's messages to standard error are given in
// the program's language, Qt's own text in parentheses.
void KeepCodeOutOfTheProgramsFolder();

class QtUi final : public rebuild::Ui {
  public:
    // The window the boxes are modal to; it must outlive its use here.
    void SetWindow(QWidget *window) { window_ = window; }

    void ShowMessage(const std::string &text, rebuild::MessageStyle style,
                     const std::optional<std::string> &title) override;
    void PumpEvents() override;
    void Pause(int milliseconds) override;
    [[noreturn]] void EndProgram(rebuild::ExitStatus status) override;
    // Writes "ricostruisci-velko: " and the line to standard error.
    void Report(const std::string &line) override;

    // Runs a handler of the window. An error escaping it (a platform error,
    // exhausted memory) is shown with the critical icon and a text in the
    // program's language, its detail goes to standard error, and the program
    // then ends with status 1; nothing of the handler runs after it.
    void RunHandler(const std::function<void()> &handler);

  private:
    QWidget *window_ = nullptr;
};

}  // namespace ui
