// The platform on Windows, as the program wires it.
#include "platform/native_platform.h"

#include "platform/windows/windows_file_list.h"
#include "platform/windows/windows_file_system.h"
#include "platform/windows/windows_store_library.h"

namespace platform {

NativePlatform MakeNativePlatform() {
    return NativePlatform{
        std::make_unique<windows::WindowsFileSystem>(),
        std::make_unique<windows::WindowsFileList>(),
        [] { return std::make_unique<windows::WindowsStoreLibrary>(); },
    };
}

}  // namespace platform
