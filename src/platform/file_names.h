// How the file list of every system compares file names: names, once decoded
// to characters, are matched against wildcard patterns character by character
// and ordered regardless of letter case.
#pragma once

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

}  // namespace platform
