// The conversions between UTF-8, UTF-16 and the ANSI code page (1252 here).
#include "platform/windows/wide_text.h"

#include <gtest/gtest.h>

#include "platform/platform_error.h"

namespace windows {
namespace {

// Each row must convert both ways to the same text, so a loss in either direction fails. The last
// row checks four UTF-8 bytes against two UTF-16 units.
TEST(WideTextTest, ConvertsBetweenUtf8AndUtf16BothWays) {
    struct Row {
        const char *utf8;
        const wchar_t *wide;
    };
    const Row rows[] = {
        {"", L""},        {"abc", L"abc"},      {"caffè", L"caff\u00E8"},
        {"€", L"\u20AC"}, {"𝄞", L"\U0001D11E"},  // a surrogate pair in UTF-16
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.utf8);
        EXPECT_EQ(Widen(row.utf8), row.wide);
        EXPECT_EQ(Narrow(row.wide), row.utf8);
    }
}

TEST(WideTextTest, RefusesTextsThatAreNotUtf8) {
    // A lone Latin-1 byte, an overlong two-byte form and an encoded surrogate are each malformed
    // UTF-8, and each must throw rather than convert.
    for (const char *text : {"caff\xE8", "\xC0\xAF", "\xED\xA0\x80"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Widen(text), rebuild::PlatformError);
    }
}

TEST(WideTextTest, AnUnpairedSurrogateInANameBecomesTheReplacementCharacter) {
    // The literal is split because a hex escape takes every hex digit that follows, and "\xBDb"
    // would be read as one escape.
    EXPECT_EQ(Narrow(std::wstring(L"a") + wchar_t(0xD800) + L"b"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(WideTextTest, GivesTheAnsiFormOnlyWhenItIsExact) {
    EXPECT_EQ(ToAnsi(L"caff\u00E8"), std::optional<std::string>("caff\xE8"));
    EXPECT_EQ(ToAnsi(L""), std::optional<std::string>(""));
    EXPECT_EQ(ToAnsi(L"\u0101"), std::nullopt) << "no best fit to 'a'";
    EXPECT_EQ(ToAnsi(L"\u65E5"), std::nullopt);
    EXPECT_EQ(FromAnsi("caff\xE8"), L"caff\u00E8");
    EXPECT_EQ(FromAnsi("\x80"), L"\u20AC");
}

}  // namespace
}  // namespace windows
