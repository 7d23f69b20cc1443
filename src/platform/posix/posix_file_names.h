// How the file list of this system reads the bytes of a file name as
// characters, before it compares them (see platform/file_names.h).
#pragma once

#include <string>
#include <string_view>

namespace posix {

// The characters of a file name. A name that is valid UTF-8 is read as UTF-8.
// Any other name is read as Windows-1252, one character per byte, so names
// written on systems in that code page still list with every character in
// place; the five bytes that code page leaves unassigned read as the C1
// control characters of the same value.
std::u32string DecodeFileName(std::string_view bytes);

}  // namespace posix
