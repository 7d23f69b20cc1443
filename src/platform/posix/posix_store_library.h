// The store library seam on the POSIX dynamic loader (dlopen, dlsym). The only
// place of the program that touches the loader.
#pragma once

#include <string>

#include "platform/store_library.h"

namespace posix {

// The store library's file on this system, as the program ships beside it.
inline constexpr char kStoreLibraryFileName[] = "libvbis4032.so";

class PosixStoreLibrary : public rebuild::StoreLibrary {
  public:
    PosixStoreLibrary() = default;
    PosixStoreLibrary(const PosixStoreLibrary &) = delete;
    PosixStoreLibrary &operator=(const PosixStoreLibrary &) = delete;
    // Unloads the library: no operation found through this object may be
    // called afterwards.
    ~PosixStoreLibrary() override;

    std::string FileName() const override { return kStoreLibraryFileName; }
    void Load(const std::string &path) override;
    rebuild::StoreOperation Lookup(const std::string &name) override;

  private:
    std::string path_;
    void *handle_ = nullptr;
};

}  // namespace posix
