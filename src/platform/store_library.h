// The seam through which the program reaches the store library loaded at run
// time: load it from a file, then find its operations by exported name. The
// real implementation sits on the platform's dynamic loader; tests put in a
// fake that hands out functions of their own and counts what was asked for.
#pragma once

#include <string>

namespace rebuild {

// The address of an exported operation, before it is converted to its real
// type. Any function pointer type converts back to its own type exactly.
using StoreOperation = void (*)();

class StoreLibrary {
  public:
    virtual ~StoreLibrary() = default;

    // The name of the library's file on this system, without a directory:
    // the program loads the file of that name from its own directory.
    virtual std::string FileName() const = 0;

    // Loads the library file at `path` and keeps it loaded for the lifetime
    // of this object. Called at most once. Throws PlatformError, with the
    // reason, if the file cannot be loaded.
    virtual void Load(const std::string &path) = 0;

    // The operation exported under `name` by the loaded library; never null.
    // Throws PlatformError, with the reason, if the library has no such
    // operation or none is loaded.
    virtual StoreOperation Lookup(const std::string &name) = 0;

    // The library reads and writes texts in the system's 8-bit encoding; the
    // program's own texts (paths among them) are UTF-8. ToLibraryText gives
    // `utf8` in the library's encoding, and throws PlatformError, with the
    // reason, when a character has no place in it: a path that the library
    // would read as another path must never reach it. FromLibraryText turns a
    // text of the library back into UTF-8 and never fails. Where the system's
    // encoding is UTF-8 both give their text unchanged, as these defaults do.
    virtual std::string ToLibraryText(const std::string &utf8) const { return utf8; }
    virtual std::string FromLibraryText(const std::string &text) const { return text; }
};

}  // namespace rebuild
