/*
 * Turns a file name's bytes into characters: a name that is valid UTF-8 decodes as UTF-8, and any
 * other maps one byte to one character through Windows-1252.
 */
#include "platform/posix/posix_file_names.h"

#include <array>
#include <cstdint>

#include "platform/utf8.h"

namespace posix {
namespace {

// Windows-1252 differs from Latin-1 only in 0x80 to 0x9F.
constexpr std::array<char32_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
};

}  // namespace

std::u32string DecodeFileName(std::string_view bytes) {
    // One invalid sequence anywhere sends the whole name to the code page, so a name never decodes
    // partly as UTF-8.
    if (auto decoded = platform::DecodeUtf8(bytes)) return *std::move(decoded);
    std::u32string decoded;
    decoded.reserve(bytes.size());
    for (char byte : bytes) {
        const auto b = static_cast<std::uint8_t>(byte);
        // Only bytes 0x80 to 0x9F go through the table, indexed from zero; every other byte is its
        // own code point.
        decoded.push_back(b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : char32_t{b});
    }
    return decoded;
}

}  // namespace posix
