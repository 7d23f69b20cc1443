// Names of this system's files, read as characters.
#include "platform/posix/posix_file_names.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace posix {
namespace {

// Both sides go through the same encoder, so each check compares characters as UTF-8 strings.
std::string Utf8(std::u32string_view text) {
    return platform::EncodeUtf8(text);
}

TEST(DecodeFileName, ReadsNamesThatAreNotUtf8AsWindows1252) {
    struct Case {
        const char *name;
        std::string bytes;
        std::u32string characters;
    };
    // In the last case \xC3\xA9 alone would read as é, but the stray \xE9 after it makes every
    // byte of the name read as Windows-1252.
    const Case cases[] = {
        {"UTF-8 stays", "abc\xC3\xA9", U"abcé"},
        {"Latin letter",
         "ab\xE9"
         "dADct.ISD",
         U"abédADct.ISD"},
        {"code page letters",
         "abcd\xC4\xD6"
         "ct.ISD",
         U"abcdÄÖct.ISD"},
        {"euro sign and quotes", "\x80\x93\x94", U"€“”"},
        {"unassigned bytes", "\x81\x8D\x8F\x90\x9D", U"\u0081\u008D\u008F\u0090\u009D"},
        {"valid UTF-8 next to a stray byte reads as one code page", "\xC3\xA9\xE9", U"Ã©é"},
    };
    // SCOPED_TRACE adds each case's name to any failure the check in this loop reports.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8(DecodeFileName(c.bytes)), Utf8(c.characters));
    }
}

}  // namespace
}  // namespace posix
