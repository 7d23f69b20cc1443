// The file list over a real directory of Windows.
//
// The directory is read once, on "*", and the pattern is matched by the
// program's own matcher (platform/file_names.h) against each entry's long
// name: the system's own matching also takes 8.3 short names, so
// "??????ct.ISD" would let "abcdefghct.ISD" (short name "ABCDEF~1.ISD") in.
// Directories and files with the hidden or system attribute are left out;
// read-only and archive files are listed.
//
// The system gives names in UTF-16: SelectedName is the name in UTF-8, and
// SelectedNameBytes the name in the ANSI code page, the 8-bit encoding the
// store library reads. A name with a character that has no exact form in that
// code page has no such bytes: SelectedNameBytes then throws PlatformError
// asking the operator to rename the file. SelectedCharacterBytes converts only
// the characters asked for, so such a character elsewhere in the name is no
// obstacle to them. Best-fit bytes ("ā" as "a") are never given: they would
// give the company another code, unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace windows {

class WindowsFileList final : public rebuild::FileList {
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
    std::optional<std::string> SelectedCharacterBytes(std::size_t first,
                                                      std::size_t count) override;

  private:
    struct File {
        std::string name;                 // UTF-8
        std::wstring wide;                // UTF-16, as the system gives it
        std::optional<std::string> ansi;  // in the ANSI code page, if it has a form there
        std::u32string folded;            // the decoded name, case folded
    };

    void Filter();

    std::string directory_;
    std::vector<File> files_;  // the directory's listable files, sorted
    std::u32string folded_pattern_ = U"*";
    std::vector<const File *> listed_;  // the files_ matching the pattern
    std::int16_t selected_ = -1;
};

}  // namespace windows
