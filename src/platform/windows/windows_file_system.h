// The file system of Windows, as the rebuild reaches it. Paths come and go in
// UTF-8 and reach the system as UTF-16 through its W calls.
//
// Permissions on Windows are the read-only attribute and the file's access
// control list. MayWrite looks at both; CopyAttributes gives the attributes
// only. The copy of a registry is made in the directory of the file it
// replaces, so it inherits the same access control entries from that
// directory as the file did; only entries set by hand on the old file are not
// carried over.
#pragma once

#include <string>

#include "platform/platform.h"

namespace windows {

// The directory of the file at `path`, without a trailing backslash except at
// a drive's root ("C:\", "\\?\C:\"), where the bare "C:" would mean the
// drive's current directory.
std::wstring DirectoryOfFile(const std::wstring &path);

class WindowsFileSystem final : public rebuild::FileSystem {
  public:
    // From the path the executable was started from (GetModuleFileNameW), of
    // any length; links are not resolved, as the system's own search for the
    // program's libraries does not resolve them either. A drive's root keeps
    // its backslash ("C:\"). Throws rebuild::PlatformError when the path
    // cannot be read.
    std::string ExecutableDirectory() override;
    char PathSeparator() const override { return '\\'; }
    // Copies by hand through a handle of the destination, flushes it to disk
    // (FlushFileBuffers), and deletes it again if anything fails.
    void CopyFile(const std::string &source, const std::string &destination) override;
    bool FileExists(const std::string &path) override;
    // False when the file is missing, has the read-only attribute, or may not
    // be opened for writing by this user. A file another program holds open
    // counts as writable: that is not a matter of permissions.
    bool IsDirectory(const std::string &path) override;
    bool MayWrite(const std::string &path) override;
    void MakeRemovable(const std::string &path) override;
    // Gives `destination` the read-only, hidden, system and archive
    // attributes of `source`, and flushes them to disk where the destination
    // stays writable.
    void CopyAttributes(const std::string &source, const std::string &destination) override;
};

}  // namespace windows
