// How the file list of every system compares file names: names, once decoded
// to characters, are matched against wildcard patterns character by character
// and ordered regardless of letter case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The lower-case form used for comparisons: the letters of ASCII and of the
// Windows-1252 repertoire fold, every other character stands for itself.
char32_t FoldCase(char32_t c);
std::u32string FoldCase(std::u32string_view text);

// Whether `name` matches `pattern`: "?" is exactly one character, "*" any run
// of characters (none included), and every other character matches itself
// regardless of letter case. Both are already folded.
bool MatchesFolded(std::u32string_view name, std::u32string_view pattern);

// Characters `first` to `first + count - 1` of a name, in the bytes the file
// system holds it in, for a system whose names are bytes: `name` is the name
// as listed (UTF-8) and `name_bytes` its bytes. Bytes that are the listed name
// itself are UTF-8, cut by whole characters; any other bytes are a
// single-byte encoding, one character per byte, whose bytes may even happen
// to read as UTF-8 ("Ã©" is C3 A9 in Windows-1252).
std::string NameCharacterBytes(std::string_view name, std::string_view name_bytes,
                               std::size_t first, std::size_t count);

}  // namespace platform
