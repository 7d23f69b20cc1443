// The text form of records on its own: escaping keeps every line one line
// and every byte recoverable, unescaping refuses what escaping never makes,
// layouts follow the library's rules, and a dump reads back as it was
// printed, or names the line and what is wrong with it.
#include "tool/dump_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace storetool {
namespace {

std::string Escaped(std::string_view text) {
    std::string out;
    AppendEscaped(out, text);
    return out;
}

TEST(DumpText, EscapingKeepsOneLineAndShowsWellFormedUtf8AsItIs) {
    const struct {
        std::string text, escaped;
    } cases[] = {
        {"plain text, 0x7f too: \x7f", "plain text, 0x7f too: \x7f"},
        {"a\tb\nc\\d", "a\\tb\\nc\\\\d"},
        {"\x01\x1f\r", "\\x01\\x1f\\x0d"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},                          // é, two bytes
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},  // 3 and 4 bytes
        {"\xc3", "\\xc3"},                                                   // cut short
        {"\xc3(", "\\xc3("},                                                 // not continued
        {"\xc0\x80", "\\xc0\\x80"},                                          // overlong
        {"\xe0\x80\x80", "\\xe0\\x80\\x80"},                                 // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                                 // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},                        // above U+10FFFF
        {"\xff\xfe", "\\xff\\xfe"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(Escaped(c.text), c.escaped);
        std::string why;
        EXPECT_EQ(Unescape(c.escaped, &why), c.text) << why;
    }
    // Every byte but NUL, alone and between others, comes back exactly.
    for (int b = 1; b < 256; ++b) {
        const std::string text = "a" + std::string(1, static_cast<char>(b)) + "\xc3\xa9";
        const std::string escaped = Escaped(text);
        ASSERT_EQ(escaped.find_first_of("\t\n"), std::string::npos) << b;
        std::string why;
        ASSERT_EQ(Unescape(escaped, &why), text) << b << " " << why;
    }
    EXPECT_EQ(Quoted("k\t1"), "\"k\\t1\"");
}

TEST(DumpText, UnescapingRefusesWhatEscapingNeverMakes) {
    const struct {
        const char *field, *why;
    } cases[] = {
        {"ab\\", "a backslash ends the field"},
        {"\\q", "unknown escape \\q"},
        {"\\x4", "unknown escape \\x"},
        {"\\xg0", "unknown escape \\x"},
        {"\\x00", "\\x00: a text cannot hold a NUL byte"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        std::string why;
        EXPECT_EQ(Unescape(c.field, &why), std::nullopt);
        EXPECT_EQ(why, c.why);
    }
    std::string why;
    EXPECT_EQ(Unescape("\\x4A\\x4a", &why), "JJ");  // either case of hex digit
}

TEST(DumpText, LayoutsFollowTheLibrarysRules) {
    std::optional<BlockLayout> layout = ParseLayout("x40$,%,$");
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->fields,
              (std::vector<FieldKind>{FieldKind::kText, FieldKind::kInt16, FieldKind::kText}));
    const std::size_t ref = sizeof(const char *);
    EXPECT_EQ(layout->offsets, (std::vector<std::size_t>{0, ref, ref + 2}));
    EXPECT_EQ(layout->size, 2 * ref + 2);
    EXPECT_EQ(layout->key_max, 40u);
    EXPECT_EQ(ParseLayout("%")->key_max, 255u);  // no prefix: the longest keys
    for (const char *bad :
         {"", "x", "x$", "x0$", "x040$", "x256$", "x999$,%", "$,", "$,,%", "$;%", "y40$", "$ "}) {
        SCOPED_TRACE(bad);
        std::string why;
        EXPECT_EQ(ParseLayout(bad, &why), std::nullopt);
        EXPECT_NE(why.find("layout"), std::string::npos) << why;  // the library's reason
    }
    std::string many = "$";
    for (int i = 1; i < 256; ++i) many += ",$";  // 256 items, one too many
    EXPECT_EQ(ParseLayout(many), std::nullopt);
}

// A block of "x8$,%" for a record of a text and an integer.
std::vector<unsigned char> BlockWith(const BlockLayout &layout, const char *text, int16_t n) {
    std::vector<unsigned char> block(layout.size);
    std::memcpy(block.data() + layout.offsets[0], &text, sizeof text);
    std::memcpy(block.data() + layout.offsets[1], &n, sizeof n);
    return block;
}

TEST(DumpText, ADumpReadsBackAsItWasPrinted) {
    const BlockLayout layout = *ParseLayout("x8$,%");
    const struct {
        const char *key, *text;
        int16_t n;
    } records[] = {
        {"a", "", -32768}, {"k\t\\", "line\nbreak \xc3\xa9", 32767}, {"12345678", "x", 0}};
    std::string dump;
    for (const auto &r : records)
        dump += FormatRecord(r.key, layout, BlockWith(layout, r.text, r.n));
    EXPECT_EQ(dump.substr(0, dump.find('\n') + 1), "a\t\t-32768\n");

    std::vector<LoadRecord> read;
    std::size_t line = 0;
    std::string why;
    ASSERT_TRUE(ParseDump(dump, layout, layout.key_max, &read, &line, &why)) << why;
    ASSERT_EQ(read.size(), std::size(records));
    for (std::size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read[i].line, i + 1);
        EXPECT_EQ(read[i].key, records[i].key);
        // Printed again, the record is the same line.
        const std::vector<unsigned char> block = BlockOf(read[i], layout);
        EXPECT_EQ(
            FormatRecord(read[i].key.c_str(), layout, block),
            FormatRecord(records[i].key, layout, BlockWith(layout, records[i].text, records[i].n)));
    }
    // No line at all is no record; a last line without its newline is one.
    ASSERT_TRUE(ParseDump("", layout, 8, &read, &line, &why));
    read.clear();
    ASSERT_TRUE(ParseDump("k\tt\t1", layout, 8, &read, &line, &why));
    EXPECT_EQ(read.size(), 1u);
}

TEST(DumpText, AFaultyLineIsNamedWithWhatIsWrong) {
    const BlockLayout layout = *ParseLayout("x8$,%");
    const struct {
        const char *line, *why;
    } cases[] = {
        {"k\tt", "2 fields, the layout needs 3 (the key and 2)"},
        {"k\tt\t1\t2", "4 fields, the layout needs 3 (the key and 2)"},
        {"\tt\t1", "key \"\": keys are 1 to 8 bytes"},
        {"123456789\tt\t1", "key \"123456789\": keys are 1 to 8 bytes"},
        {"k\\\tt\t1", "the key: a backslash ends the field"},  // the tab splits first
        {"k\tt\\q\t1", "field 1: unknown escape \\q"},
        {"k\tt\t32768", "field 2: \"32768\" is not an integer from -32768 to 32767"},
        {"k\tt\t-32769", "field 2: \"-32769\" is not an integer from -32768 to 32767"},
        {"k\tt\t", "field 2: \"\" is not an integer from -32768 to 32767"},
        {"k\tt\t1x", "field 2: \"1x\" is not an integer from -32768 to 32767"},
        {"k\tt\t+1", "field 2: \"+1\" is not an integer from -32768 to 32767"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The faulty line comes second: the first is read, the line named.
        const std::string dump = "good\tt\t1\n" + std::string(c.line) + "\nafter\tt\t1\n";
        std::vector<LoadRecord> read;
        std::size_t line = 0;
        std::string why;
        EXPECT_FALSE(ParseDump(dump, layout, layout.key_max, &read, &line, &why));
        EXPECT_EQ(line, 2u);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(read.size(), 1u);
    }
}

}  // namespace
}  // namespace storetool
