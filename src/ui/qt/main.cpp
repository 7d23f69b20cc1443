// ricostruisci-velko: rebuilds the suite's company registry from the company
// archives found in the program's own directory. This file only wires the
// rebuild to the Qt window and to the platform of the system it is built for.
//
// Exit status: 0 when the new registry is in place, or when the operator left
// before anything was started; 1 after a platform error (the directory could
// not be read, the store library is missing or lacks an operation); 2 when the
// rebuild ended without installing a new registry.
#include <QApplication>

#include "platform/native_platform.h"
#include "platform/platform.h"
#include "rebuild/ok_handler.h"
#include "rebuild/registry_rebuild.h"
#include "ui/qt/form1.h"
#include "ui/qt/qt_ui.h"

int main(int argc, char **argv) {
    ui::KeepCodeOutOfTheProgramsFolder();
    QApplication application(argc, argv);
    // A box with the empty title falls back to the application's name where
    // the window system cannot show an empty one: never the executable's.
    QCoreApplication::setApplicationName(QString::fromUtf8(ui::kApplicationTitle));

    ui::QtUi qt_ui;
    const platform::NativePlatform native = platform::MakeNativePlatform();
    rebuild::Platform platform{qt_ui, *native.file_system, *native.file_list};
    rebuild::RegistryRebuilder registry_rebuild(platform, native.make_store_library);
    rebuild::OkHandler ok_handler(platform, registry_rebuild);

    ui::Form1 form([&] { qt_ui.RunHandler([&] { ok_handler.Run(); }); },
                   [&] { qt_ui.EndProgram(rebuild::ExitStatus::kDone); });
    qt_ui.SetWindow(&form);
    form.show();
    return application.exec();
}
