// The platform on POSIX systems, as the program wires it.
#include "platform/native_platform.h"

#include "platform/posix/posix_file_list.h"
#include "platform/posix/posix_file_system.h"
#include "platform/posix/posix_store_library.h"

namespace platform {

NativePlatform MakeNativePlatform() {
    return NativePlatform{
        std::make_unique<posix::PosixFileSystem>(),
        std::make_unique<posix::PosixFileList>(),
        [] { return std::make_unique<posix::PosixStoreLibrary>(); },
    };
}

}  // namespace platform
