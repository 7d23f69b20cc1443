// ricostruisci-velko: rebuilds the suite's company registry from the company
// archives found in the program's own directory. This file only wires the
// rebuild to the Windows window and to the platform of the system it is
// built for.
//
// It is a program of the GUI subsystem, so that no console window opens
// beside the form; its reports still reach standard error when that was
// redirected, or the console it was started from (see ConnectStandardError).
//
// Exit status: 0 when the new registry is in place, or when the operator left
// before anything was started; 1 after a platform error (the directory could
// not be read, the store library is missing or lacks an operation); 2 when the
// rebuild ended without installing a new registry.
#include <windows.h>

#include "platform/native_platform.h"
#include "platform/platform.h"
#include "rebuild/ok_handler.h"
#include "rebuild/registry_rebuild.h"
#include "ui/win32/form1.h"
#include "ui/win32/win32_ui.h"

int main() {
    // The program's folder is the suite's shared data folder: whoever may
    // write there must not be able to plant a DLL that the program, or a DLL
    // of the system on its behalf, loads by name. Only the system's folder is
    // searched; the store library is loaded by its full path.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    ui::ConnectStandardError();
    // The layout is in twips: at the screen's real dots per inch it stays
    // sharp, where the system would otherwise stretch a 96-dpi bitmap.
    SetProcessDPIAware();

    ui::Win32Ui win32_ui;
    const platform::NativePlatform native = platform::MakeNativePlatform();
    rebuild::Platform platform{win32_ui, *native.file_system, *native.file_list};
    rebuild::RegistryRebuilder registry_rebuild(platform, native.make_store_library);
    rebuild::OkHandler ok_handler(platform, registry_rebuild);

    ui::Form1 form([&] { win32_ui.RunHandler([&] { ok_handler.Run(); }); },
                   [&] { win32_ui.EndProgram(rebuild::ExitStatus::kDone); });
    win32_ui.SetWindow(&form);
    form.Show();

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) form.Dispatch(message);
    return 0;
}
