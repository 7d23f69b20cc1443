/*
 * Checks wildcard matching the way a file list applies it: each name and pattern is decoded from
 * UTF-8, folded and then matched, so "?" counts characters rather than bytes. The cases cover the
 * archive pattern and the other pattern shapes, letter folding, and characters that do not fold.
 */
#include "platform/file_names.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace platform {
namespace {

// Dereferences the decoded result directly, so every name and pattern in these cases is written as
// UTF-8 that decodes.
bool Matches(const std::string &name, const std::string &pattern) {
    return MatchesFolded(FoldCase(*DecodeUtf8(name)), FoldCase(*DecodeUtf8(pattern)));
}

TEST(MatchesFolded, ArchivePattern) {
    struct Case {
        const char *name;
        bool matches;
    };
    const Case cases[] = {
        {"abcdADct.ISD", true},  {"abcdadct.isd", true},
        {"ABCDADCT.ISD", true},  {"abcd12ct.ISD", true},
        {"a d!,.ct.ISD", true},  {"ab.dADct.ISD", true},
        {"abcdèéct.ISD", true},  // 12 characters in 14 bytes
        {"abcd😀Xct.ISD", true},  // a character of four bytes is one "?"
        {"abcdèct.ISD", false},  // 11 characters in 12 bytes
        {"ADct.ISD", false},     {"abcdefADct.ISD", false},
        {"abcdADct.ISX", false}, {"abcdADct.ISD.bak", false},
        {"abcdADcx.ISD", false}, {"abcdADctXISD", false},
        {"abcdADct.ÍSD", false}, {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Matches(c.name, "??????ct.ISD"), c.matches) << c.name;
    }
}

TEST(MatchesFolded, OtherPatterns) {
    struct Case {
        const char *name;
        const char *pattern;
        bool matches;
    };
    // "acb" fails against "a*b*c" because once "b" is matched the name ends with "c" still left in
    // the pattern; "×" and "÷" stay distinct because neither folds.
    const Case cases[] = {
        {"anything", "*", true},      {"", "*", true},
        {"velko.isd", "*.ISD", true}, {"velko.isd.old", "*.ISD", false},
        {"a.b.isd", "*.isd", true},   {"abc", "a*b*c", true},
        {"acb", "a*b*c", false},      {"aXbYbc", "a*b*c", true},
        {"abc", "???", true},         {"ab", "???", false},
        {"ÈLITE", "èlite", true},  // letters of the Windows-1252 repertoire fold
        {"ŒUVRE", "œuvre", true},     {"×", "÷", false},  // not a letter pair
        {"ΑΒΓ", "αβγ", false},  // beyond that repertoire only exact matches
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Matches(c.name, c.pattern), c.matches) << c.name << " against " << c.pattern;
    }
}

}  // namespace
}  // namespace platform
