// The store library seam on the Windows loader (LoadLibraryExW,
// GetProcAddress). The only place of the program that touches the loader.
// It also converts the texts the program hands the library to the ANSI code
// page, the 8-bit encoding the library reads, and back.
#pragma once

#include <string>

#include "platform/store_library.h"
#include "platform/windows/win32.h"

namespace windows {

// The store library's file on this system, as the program ships beside it.
inline constexpr char kStoreLibraryFileName[] = "vbis4032.dll";

class WindowsStoreLibrary : public rebuild::StoreLibrary {
  public:
    WindowsStoreLibrary() = default;
    WindowsStoreLibrary(const WindowsStoreLibrary &) = delete;
    WindowsStoreLibrary &operator=(const WindowsStoreLibrary &) = delete;
    // Unloads the library: no operation found through this object may be
    // called afterwards.
    ~WindowsStoreLibrary() override;

    std::string FileName() const override { return kStoreLibraryFileName; }
    // Loads the file at the full `path` with LOAD_WITH_ALTERED_SEARCH_PATH:
    // that file and no other of its name on the search path, and the
    // libraries it needs looked for beside it first.
    void Load(const std::string &path) override;
    rebuild::StoreOperation Lookup(const std::string &name) override;
    // UTF-8 to the ANSI code page without best-fit replacements; throws
    // rebuild::PlatformError for a text with a character outside it.
    std::string ToLibraryText(const std::string &utf8) const override;
    std::string FromLibraryText(const std::string &text) const override;

  private:
    std::string path_;
    HMODULE module_ = nullptr;
};

}  // namespace windows
