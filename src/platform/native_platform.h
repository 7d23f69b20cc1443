// The platform of the system the program is built for, made in one place so
// that the program that wires it to the rebuild names no system's type. Each
// system's folder defines MakeNativePlatform.
#pragma once

#include <functional>
#include <memory>

#include "platform/platform.h"
#include "platform/store_library.h"

namespace platform {

// The parts the program owns for its whole run: they must outlive every
// rebuild::Platform and loader made from them.
struct NativePlatform {
    // The file system, which also tells the program's own directory.
    std::unique_ptr<rebuild::FileSystem> file_system;
    // The listing of a directory: the program's File1.
    std::unique_ptr<rebuild::FileList> file_list;
    // Gives a new loader of the store library, nothing loaded yet; the loader
    // knows the library's file name on this system.
    std::function<std::unique_ptr<rebuild::StoreLibrary>()> make_store_library;
};

NativePlatform MakeNativePlatform();

}  // namespace platform
