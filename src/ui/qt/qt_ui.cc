#include "ui/qt/qt_ui.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QMessageBox>
#include <QString>
#include <QThread>
#include <cstdio>
#include <exception>
#include <new>

#include "platform/platform_error.h"

namespace ui {
namespace {

QMessageBox::Icon IconOf(rebuild::MessageStyle style) {
    switch (style) {
        case rebuild::MessageStyle::kWarning:
            return QMessageBox::Warning;
        case rebuild::MessageStyle::kInformation:
            return QMessageBox::Information;
        case rebuild::MessageStyle::kPlain:
            break;
    }
    return QMessageBox::NoIcon;
}

void ShowBox(QWidget *window, QMessageBox::Icon icon, const std::string &text,
             const std::string &title) {
    QMessageBox box(icon, QString::fromStdString(title), QString::fromStdString(text),
                    QMessageBox::Ok, window);
    box.exec();
}

}  // namespace

void EndProcess(int status) {
    std::fflush(nullptr);
    _exit(status);
}

void QtUi::ShowMessage(const std::string &text, rebuild::MessageStyle style,
                       const std::optional<std::string> &title) {
    ShowBox(window_, IconOf(style), text, title.value_or(kApplicationTitle));
}

void QtUi::PumpEvents() {
    QCoreApplication::processEvents();
}

void QtUi::Pause(int milliseconds) {
    QThread::msleep(static_cast<unsigned long>(milliseconds));
}

void QtUi::EndProgram(rebuild::ExitStatus status) {
    EndProcess(static_cast<int>(status));
}

void QtUi::Report(const std::string &line) {
    std::fprintf(stderr, "ricostruisci-velko: %s\n", line.c_str());
}

void QtUi::RunHandler(const std::function<void()> &handler) {
    const std::optional<HandlerFailure> failure = RunCatching(handler);
    if (!failure) return;
    Report(failure->report);
    ShowBox(window_, QMessageBox::Critical, failure->text, kApplicationTitle);
    EndProcess(static_cast<int>(rebuild::ExitStatus::kPlatformError));
}

}  // namespace ui
