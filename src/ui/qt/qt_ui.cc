/*
 * Implements the Qt side of the rebuild's Ui interface: message boxes modal to the window given by
 * SetWindow, a single pass of the event loop, a pause, lines on standard error and an immediate
 * end of the process. KeepCodeOutOfTheProgramsFolder installs a handler that rewords Qt's
 * diagnostics in Italian and removes the executable's folder from Qt's library paths, and it has
 * to run before the QApplication exists. RunHandler wraps a window handler in RunCatching; on a
 * failure it reports the detail, shows a critical box and ends the process through EndProcess with
 * the platform-error status, so no destructor runs.
 */
#include "ui/qt/qt_ui.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QString>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "platform/platform_error.h"

namespace ui {
namespace {

// kPlain breaks out of the switch, as does any value outside the three cases, so both end at
// NoIcon.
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

// The box has only the Ok button and takes `window` as its parent; exec runs a nested event loop,
// so the caller waits here until the box is closed. Before SetWindow is called, `window` is null.
void ShowBox(QWidget *window, QMessageBox::Icon icon, const std::string &text,
             const std::string &title) {
    QMessageBox box(icon, QString::fromStdString(title), QString::fromStdString(text),
                    QMessageBox::Ok, window);
    box.exec();
}

}  // namespace

namespace {

// The checks run in order, so a known text overrides the wording chosen by type: a warning
// containing "connection broke" prints the broken-connection sentence, not "avviso". A fatal
// message aborts after it is printed.
void ItalianMessage(QtMsgType type, const QMessageLogContext &, const QString &text) {
    const char *what = "messaggio del sistema grafico";
    if (type == QtWarningMsg) what = "avviso del sistema grafico";
    if (type == QtCriticalMsg || type == QtFatalMsg) what = "errore del sistema grafico";
    if (text.contains(QStringLiteral("connection broke"))) {
        what = "il collegamento con lo schermo si è interrotto";
    } else if (text.contains(QStringLiteral("could not connect to display")) ||
               text.contains(QStringLiteral("Could not load the Qt platform plugin"))) {
        what = "impossibile aprire la finestra sullo schermo";
    }
    std::fprintf(stderr, "ricostruisci-velko: %s (%s)\n", what, text.toLocal8Bit().constData());
    if (type == QtFatalMsg) std::abort();
}

}  // namespace

void KeepCodeOutOfTheProgramsFolder() {
    qInstallMessageHandler(ItalianMessage);
    // Qt adds the program's folder to the paths when the application object
    // is made, and then takes away again only what was taken away before:
    // so the folder is shown to Qt among the paths first (as the plugin path
    // of the environment would give it) and then taken away.
    const QString folder = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    // Both the value and whether the variable was set are kept, so a variable that was set but
    // empty is restored as set rather than removed.
    const QByteArray environment = qgetenv("QT_PLUGIN_PATH");
    const bool had_environment = qEnvironmentVariableIsSet("QT_PLUGIN_PATH");
    qputenv("QT_PLUGIN_PATH", QFile::encodeName(folder));
    QStringList paths = QCoreApplication::libraryPaths();
    if (had_environment) {
        qputenv("QT_PLUGIN_PATH", environment);
    } else {
        qunsetenv("QT_PLUGIN_PATH");
    }
    paths.removeAll(folder);
    QCoreApplication::setLibraryPaths(paths);
}

void EndProcess(int status) {
    // _exit skips the flushing of stdio buffers, so every C stream is flushed first; otherwise
    // lines written with fprintf, such as Report's, could be lost.
    std::fflush(nullptr);
    _exit(status);
}

void QtUi::ShowMessage(const std::string &text, rebuild::MessageStyle style,
                       const std::optional<std::string> &title) {
    // Only a missing title falls back to kApplicationTitle; an empty string is passed on as the
    // empty title.
    ShowBox(window_, IconOf(style), text, title.value_or(kApplicationTitle));
}

void QtUi::PumpEvents() {
    // Handles only what is already pending and returns. Window handlers can run inside it, so a
    // queued click on OK re-enters the OK handler.
    QCoreApplication::processEvents();
}

void QtUi::Pause(int milliseconds) {
    // Sleeps the calling thread, and no event is handled until it wakes.
    QThread::msleep(static_cast<unsigned long>(milliseconds));
}

void QtUi::EndProgram(rebuild::ExitStatus status) {
    // The ExitStatus value is used directly as the process's exit code.
    EndProcess(static_cast<int>(status));
}

void QtUi::Report(const std::string &line) {
    std::fprintf(stderr, "ricostruisci-velko: %s\n", line.c_str());
}

void QtUi::RunHandler(const std::function<void()> &handler) {
    // The failure is reported to standard error first, then shown in the box, which blocks until
    // it is closed; the process then ends with the platform-error status (1), whatever the kind of
    // failure.
    const std::optional<HandlerFailure> failure = RunCatching(handler);
    if (!failure) return;
    Report(failure->report);
    ShowBox(window_, QMessageBox::Critical, failure->text, kApplicationTitle);
    EndProcess(static_cast<int>(rebuild::ExitStatus::kPlatformError));
}

}  // namespace ui
