// The text form of records that dump prints and load reads back: a line per
// record, the key and then the fields in layout order, separated by tabs;
// texts escaped so that every line stays one line, a terminal shows it as
// it is, and it reads back exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/layout.h"

namespace storetool {

using vbis::FieldKind;

// Where each field sits in a record block, derived from the layout text by
// the library's own rules, so that stores of any layout it accepts read.
struct BlockLayout {
    std::vector<FieldKind> fields;
    std::vector<std::size_t> offsets;
    std::size_t size = 0;
    std::size_t key_max = 0;
};

// The block layout of a layout text, or nullopt (with the library's reason
// in *why) for a text the library refuses.
std::optional<BlockLayout> ParseLayout(std::string_view text, std::string *why = nullptr);

// The length of the well-formed UTF-8 sequence at the start of `s` (no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t Utf8Length(std::string_view s);

// Appends `text` with backslash, tab, newline, every other byte below 0x20
// and every byte that is not part of well-formed UTF-8 escaped ("\\", "\t",
// "\n", "\xHH"). Unescape gets the bytes back exactly.
void AppendEscaped(std::string &out, std::string_view text);
void AppendEscaped(std::string &out, const char *text);  // nothing for null
// The other way: the bytes a field of a dump line stands for, or nullopt
// with the reason in *why.
std::optional<std::string> Unescape(std::string_view field, std::string *why);

// A key or a store name as messages show it: quoted and escaped.
std::string Quoted(std::string_view text);

// One dump line, newline included: the key, then the fields of `block`.
std::string FormatRecord(const char *key, const BlockLayout &layout,
                         const std::vector<unsigned char> &block);

// A dump's first line: what load needs to make the same store when it does
// not exist. It begins with "\\#dump", which no record line can (a key's
// backslash is always followed by \\, t, n or x), then tab-separated
// "layout=", "page_size=" and "format_version=" items.
struct DumpHeader {
    std::string layout;
    int32_t page_size = 0;
    int32_t format_version = 0;
};
std::string FormatDumpHeader(const DumpHeader &header);
// Whether `data` begins with a header line: kRead with *header and the
// line's length (newline included) in *length; kBad with the reason in *why.
enum class HeaderRead { kNone, kRead, kBad };
HeaderRead ReadDumpHeader(std::string_view data, DumpHeader *header, std::size_t *length,
                          std::string *why);

// One record of a dump, read back: the key and the fields as the block
// needs them (texts in `texts`, integers in `ints`, in field order).
struct LoadRecord {
    std::size_t line = 0;
    std::string key;
    std::vector<std::string> texts;
    std::vector<int16_t> ints;
};

// Reads `data` as a dump of records of `layout` whose keys are 1 to key_max
// bytes. On a fault returns false with the line it is on in *fault_line and
// what is wrong in *why; *records then holds the lines before it.
// `first_line` is the number of the first line of `data` in its file. A
// line that ends with a carriage return (CRLF line ends) is a fault.
bool ParseDump(std::string_view data, const BlockLayout &layout, std::size_t key_max,
               std::vector<LoadRecord> *records, std::size_t *fault_line, std::string *why,
               std::size_t first_line = 1);

// The caller's block for a record read back; it refers to the record's texts.
std::vector<unsigned char> BlockOf(const LoadRecord &record, const BlockLayout &layout);

}  // namespace storetool
