// The file list over a real directory of this system.
//
// What Windows-style listings call attributes maps here as follows: a hidden
// file is one whose name starts with "."; what the list leaves out as system
// files is anything that is not a regular file (sockets, pipes, devices);
// read-only and archive files are ordinary files, listed whatever their
// permission bits. Links are followed: a link to a regular file is listed
// under the link's name, a broken link or a link to a directory is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace posix {

// Whether the entry `name` of the directory open as `dir_fd`, of the type
// `type` that the directory's listing gave (a DT_* of dirent.h), is a file
// the list shows: a regular file, or a link that leads to one. The listing's
// type is trusted where it tells; only a link or an unknown type (DT_UNKNOWN,
// from a file system that does not record types) costs a look at the entry.
bool IsListable(int dir_fd, const char *name, unsigned char type);

class PosixFileList final : public rebuild::FileList {
  public:
    // Reads the directory's entries once; SetPattern filters what was read.
    // On failure throws rebuild::PlatformError naming the directory and the
    // cause, and keeps the listing it had.
    void SetDirectory(const std::string &path) override;
    void SetPattern(const std::string &pattern) override;
    // Throws rebuild::PlatformError when more names match than it can count.
    std::int16_t Count() override;
    void Select(std::int16_t index) override;
    std::string SelectedName() override;
    std::string SelectedNameBytes() override;
    // Every character of a POSIX name has its bytes: never std::nullopt.
    std::optional<std::string> SelectedCharacterBytes(std::size_t first,
                                                      std::size_t count) override;

  private:
    struct File {
        std::string name;       // UTF-8
        std::string bytes;      // as the directory holds it
        std::u32string folded;  // the decoded name, case folded
    };

    void Filter();

    std::vector<File> files_;  // the directory's listable files, sorted
    std::u32string folded_pattern_ = U"*";
    std::vector<const File *> listed_;  // the files_ matching the pattern
    std::int16_t selected_ = -1;
};

}  // namespace posix
