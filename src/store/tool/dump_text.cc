/*
 * Converts between a store's record blocks and the tab-separated lines of a dump. ParseLayout
 * turns a layout text into field offsets. FormatRecord reads a block through those offsets and
 * escapes each text, while ParseDump splits lines into cells, undoes the escaping and checks each
 * key and integer; BlockOf then builds a block again. ReadDumpHeader handles the first line, and
 * its *length lets the caller hand the rest to ParseDump with first_line set, so fault numbers
 * match the file.
 */
#include "tool/dump_text.h"

#include <cstring>

#include "util/status.h"

namespace storetool {

std::optional<BlockLayout> ParseLayout(std::string_view text, std::string *why) {
    vbis::Layout parsed;
    vbis::Status s = vbis::Layout::Parse(text, &parsed);
    if (!s.ok()) {
        if (why != nullptr) *why = s.message();
        return std::nullopt;
    }
    BlockLayout layout;
    // Fields are packed in order with no padding: a text takes a pointer and an integer takes two
    // bytes. For "x40$,%,$" on a 64-bit build, the offsets are 0, 8 and 10 and the size is 18.
    layout.fields = parsed.fields();
    for (FieldKind kind : layout.fields) {
        layout.offsets.push_back(layout.size);
        layout.size += kind == FieldKind::kText ? sizeof(const char *) : sizeof(int16_t);
    }
    layout.key_max = parsed.key_max();
    return layout;
}

std::size_t Utf8Length(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto cont = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
    // s must not be empty, because byte(0) reads its first byte; AppendEscaped only calls this at
    // a position inside the text.
    const unsigned char b = byte(0);
    if (b < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start an overlong two-byte form. For
    // example, C3 A9 gives 2.
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (b == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
        if (b == 0xED && byte(1) >= 0xA0) return 0;  // a surrogate
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (b == 0xF0 && byte(1) < 0x90) return 0;   // overlong
        if (b == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

void AppendEscaped(std::string &out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto hex = [&](unsigned char byte) {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    };
    std::size_t i = 0;
    // No tab or newline is ever appended raw, which is what lets a dump split fields on tabs and
    // records on newlines. 0x7F and printable ASCII pass as they are, and a carriage return
    // becomes \x0d.
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte < 0x20) {
            hex(byte);
        } else if (byte >= 0x80) {
            // A well-formed sequence is copied whole and i jumps past it. A byte that starts none
            // is escaped alone, and the next byte is tried on its own, so C3 followed by '(' gives
            // \xc3 and then '('.
            std::size_t n = Utf8Length(text.substr(i));
            if (n == 0) {
                hex(byte);
            } else {
                out.append(text.substr(i, n));
                i += n;
                continue;
            }
        } else {
            out += static_cast<char>(byte);
        }
        ++i;
    }
}

void AppendEscaped(std::string &out, const char *text) {
    if (text != nullptr) AppendEscaped(out, std::string_view(text));
}

std::optional<std::string> Unescape(std::string_view field, std::string *why) {
    auto hex_digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Bytes other than a backslash are kept as they are. ParseDump has already split the line
        // on tabs, so none of them is a tab.
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        if (++i == field.size()) {
            *why = "a backslash ends the field";
            return std::nullopt;
        }
        const char c = field[i];
        if (c == '\\') {
            out += '\\';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 'x' && i + 2 < field.size() && hex_digit(field[i + 1]) >= 0 &&
                   hex_digit(field[i + 2]) >= 0) {
            // The escape needs exactly two hex digits after x, in either case, though
            // AppendEscaped writes lowercase; "\x4" and "\xg0" fall through to the unknown-escape
            // reason.
            const int value = hex_digit(field[i + 1]) * 16 + hex_digit(field[i + 2]);
            // A NUL is refused because texts reach the block as C strings through c_str(), where a
            // NUL would end the text early.
            if (value == 0) {
                *why = "\\x00: a text cannot hold a NUL byte";
                return std::nullopt;
            }
            out += static_cast<char>(value);
            i += 2;
        } else {
            *why = std::string("unknown escape \\") + c;
            return std::nullopt;
        }
    }
    return out;
}

std::string Quoted(std::string_view text) {
    std::string out = "\"";
    AppendEscaped(out, text);
    return out + "\"";
}

std::string FormatRecord(const char *key, const BlockLayout &layout,
                         const std::vector<unsigned char> &block) {
    std::string line;
    // A null key or text pointer adds nothing and so prints like an empty text, and integers print
    // in decimal with their sign. Under "x8$,%", key "a" with an empty text and -32768 gives "a",
    // tab, tab, "-32768" and a newline.
    AppendEscaped(line, key);
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
        line += '\t';
        const unsigned char *at = block.data() + layout.offsets[i];
        if (layout.fields[i] == FieldKind::kText) {
            const char *text;
            std::memcpy(&text, at, sizeof text);
            AppendEscaped(line, text);
        } else {
            int16_t value;
            std::memcpy(&value, at, sizeof value);
            line += std::to_string(value);
        }
    }
    line += '\n';
    return line;
}

namespace {

// A backslash followed by '#' is something AppendEscaped never writes and Unescape refuses as an
// unknown escape, so a header line handed to ParseDump fails instead of reading as a record.
constexpr std::string_view kHeaderMark = "\\#dump";
constexpr std::string_view kCrlf =
    "ends with a carriage return (CRLF line ends); a dump's lines end with LF alone";

}  // namespace

std::string FormatDumpHeader(const DumpHeader &header) {
    return std::string(kHeaderMark) + "\tlayout=" + header.layout +
           "\tpage_size=" + std::to_string(header.page_size) +
           "\tformat_version=" + std::to_string(header.format_version) + "\n";
}

HeaderRead ReadDumpHeader(std::string_view data, DumpHeader *header, std::size_t *length,
                          std::string *why) {
    if (data.substr(0, kHeaderMark.size()) != kHeaderMark) return HeaderRead::kNone;
    // *length counts the newline, or the whole of data when there is none. It is set even when the
    // header then turns out bad.
    std::size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    *length = end == std::string_view::npos ? data.size() : end + 1;
    if (!line.empty() && line.back() == '\r') {
        *why = std::string(kCrlf);
        return HeaderRead::kBad;
    }
    bool layout = false, page_size = false, version = false;
    std::size_t at = kHeaderMark.size();
    while (at < line.size()) {
        // Each item begins with a tab. Text right after the mark, as in "\#dumpx", ends the scan
        // with no item read, so the header is bad.
        if (line[at] != '\t') break;
        std::size_t next = line.find('\t', at + 1);
        std::string_view item =
            line.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        at = next == std::string_view::npos ? line.size() : next;
        auto number = [](std::string_view digits, int32_t *out) {
            // Takes one to nine digits and no sign, so the value stays below 10^9 and fits
            // int32_t. "4096" gives 4096, while "" and "-1" are refused.
            if (digits.empty() || digits.size() > 9) return false;
            int32_t v = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return false;
                v = v * 10 + (c - '0');
            }
            *out = v;
            return true;
        };
        if (item.substr(0, 7) == "layout=") {
            header->layout = std::string(item.substr(7));
            layout = true;
        } else if (item.substr(0, 10) == "page_size=") {
            // A later item with the same name replaces the earlier one, and a bad number there
            // clears the flag even after a good one.
            page_size = number(item.substr(10), &header->page_size);
        } else if (item.substr(0, 15) == "format_version=") {
            version = number(item.substr(15), &header->format_version);
        }
        // Items this version does not know are passed over.
    }
    if (!layout || !page_size || !version) {
        *why =
            "the first line is not a dump's header (\\#dump, then layout=, page_size= and "
            "format_version=)";
        return HeaderRead::kBad;
    }
    return HeaderRead::kRead;
}

bool ParseDump(std::string_view data, const BlockLayout &layout, std::size_t key_max,
               std::vector<LoadRecord> *records, std::size_t *fault_line, std::string *why,
               std::size_t first_line) {
    // Counting starts one below first_line so that the first line gets first_line. A final newline
    // ends the loop without an empty record, while an empty line in the middle gives one cell and
    // fails the field count.
    std::size_t line_number = first_line - 1, pos = 0;
    while (pos < data.size()) {
        std::size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        std::string_view line(data.data() + pos, end - pos);
        pos = end + 1;
        ++line_number;
        auto fail = [&](const std::string &what) {
            *fault_line = line_number;
            *why = what;
            return false;
        };
        if (!line.empty() && line.back() == '\r') return fail(std::string(kCrlf));
        std::vector<std::string_view> cells;
        // n tabs give n + 1 cells and empty cells are kept, so "k\tt\t" has three cells, the last
        // one empty.
        for (std::size_t at = 0;;) {
            std::size_t tab = line.find('\t', at);
            cells.push_back(line.substr(at, tab == std::string_view::npos ? tab : tab - at));
            if (tab == std::string_view::npos) break;
            at = tab + 1;
        }
        if (cells.size() != layout.fields.size() + 1) {
            return fail(std::to_string(cells.size()) + " fields, the layout needs " +
                        std::to_string(layout.fields.size() + 1) + " (the key and " +
                        std::to_string(layout.fields.size()) + ")");
        }
        LoadRecord record;
        record.line = line_number;
        std::string bad;
        std::optional<std::string> key = Unescape(cells[0], &bad);
        if (!key) return fail("the key: " + bad);
        if (key->empty() || key->size() > key_max) {
            return fail("key " + Quoted(*key) + ": keys are 1 to " + std::to_string(key_max) +
                        " bytes");
        }
        record.key = *key;
        for (std::size_t i = 0; i < layout.fields.size(); ++i) {
            const std::string field = "field " + std::to_string(i + 1);
            if (layout.fields[i] == FieldKind::kText) {
                std::optional<std::string> text = Unescape(cells[i + 1], &bad);
                if (!text) return fail(field + ": " + bad);
                record.texts.push_back(*text);
                continue;
            }
            std::string_view cell = cells[i + 1];
            const bool negative = !cell.empty() && cell[0] == '-';
            std::string_view digits = cell.substr(negative ? 1 : 0);
            long value = 0;
            // Takes an optional '-' then one to five digits, which cannot overflow long. The range
            // check comes after the sign, so "-32768" is accepted and "-32769" is refused. The
            // loop keeps summing after a non-digit, but ok is already false.
            bool ok = !digits.empty() && digits.size() <= 5;
            for (char c : digits) {
                ok = ok && c >= '0' && c <= '9';
                value = value * 10 + (c - '0');
            }
            if (negative) value = -value;
            if (!ok || value < INT16_MIN || value > INT16_MAX) {
                return fail(field + ": \"" + std::string(cell) +
                            "\" is not an integer from -32768 to 32767");
            }
            // texts and ints are each filled in field order, which is the order BlockOf reads them
            // back with its two counters.
            record.ints.push_back(static_cast<int16_t>(value));
        }
        records->push_back(std::move(record));
    }
    return true;
}

std::vector<unsigned char> BlockOf(const LoadRecord &record, const BlockLayout &layout) {
    // The record must come from ParseDump with this same layout, so that texts and ints hold as
    // many values as the layout has fields of each kind. The block's pointers are valid only while
    // record is alive and its texts are unchanged.
    std::vector<unsigned char> block(layout.size);
    std::size_t text = 0, integer = 0;
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
        unsigned char *at = block.data() + layout.offsets[i];
        if (layout.fields[i] == FieldKind::kText) {
            const char *p = record.texts[text++].c_str();
            std::memcpy(at, &p, sizeof p);
        } else {
            std::memcpy(at, &record.ints[integer++], sizeof(int16_t));
        }
    }
    return block;
}

}  // namespace storetool
