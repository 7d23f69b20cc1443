// The conversions between the program's texts (UTF-8) and the two encodings
// of Windows: UTF-16, which every W call takes and gives, and the ANSI code
// page (GetACP), the 8-bit encoding of the store library's texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace windows {

// `utf8` in UTF-16. Throws rebuild::PlatformError when `utf8` is not
// well-formed UTF-8: a replacement character would name another file.
std::wstring Widen(std::string_view utf8);

// `wide` in UTF-8. An unpaired surrogate (a name NTFS allows) becomes U+FFFD.
std::string Narrow(std::wstring_view wide);

// `wide` in the ANSI code page, or nothing when a character has no exact form
// in it. No best-fit mapping: "ā" must not quietly become "a", which would
// make the text name another file or another company.
std::optional<std::string> ToAnsi(std::wstring_view wide);

// `ansi`, a text of the ANSI code page, in UTF-16. Never fails: a byte with
// no character in the code page becomes the code page's replacement.
std::wstring FromAnsi(std::string_view ansi);

}  // namespace windows
