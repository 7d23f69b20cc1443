// storetool: the inspector and keeper of a vbis4032 store, for people and
// scripts.
//
// It prints a store's records, one record, a description of the store or of
// its pages, checks it, loads records back from a dump and salvages what
// still reads from a damaged store, using only the library's public C
// interface: what it shows is what any other program of the suite would
// read. Output is one line per record with tab-separated fields, texts
// escaped so that every line stays one line and reads back exactly. Each
// kind of failure has an exit code of its own (kExit* below, and the manual
// page man/storetool.1); the reason goes to stderr, naming the store and the
// key.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vbis4032.h"

namespace {

// Exit codes. 0 and 2 keep their old meaning; 1 is now only what has no code
// of its own.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;    // anything else (a store in the way, a bad record, ...)
constexpr int kExitUsage = 2;      // a bad command line, or unreadable input to load
constexpr int kExitNotFound = 3;   // no such store, or no record under the key
constexpr int kExitInUse = 4;      // the store is open for writing elsewhere
constexpr int kExitCorrupt = 5;    // damaged or of another format version; salvage skipped some
constexpr int kExitNotClosed = 6;  // the last write session did not end (try --recover)
constexpr int kExitIo = 7;         // input/output error, disk full or permission denied

constexpr char kUsage[] =
    "usage: storetool dump [--recover] STORE   print every record, in key order\n"
    "       storetool get STORE KEY           print the record under KEY\n"
    "       storetool verify [--recover] STORE check every page, record and checksum\n"
    "       storetool info STORE              describe the store\n"
    "       storetool stat STORE              describe its files, pages and tree\n"
    "       storetool load [--layout L] STORE [FILE]\n"
    "                                         put the records of a dump (FILE or stdin)\n"
    "                                         into STORE; --layout L creates it\n"
    "       storetool salvage STORE NEW       copy every record that still reads into\n"
    "                                         the new store NEW\n"
    "       storetool --version               the tool's and the library's versions\n"
    "STORE is the store's path without extension (P for P.isd, P.isl, P.isf, P.ism).\n"
    "--recover reads a store that was not closed cleanly at its last completed close,\n"
    "without changing it.\n"
    "Exit codes: 0 done, 1 other failure, 2 usage, 3 not found, 4 in use, 5 corrupt,\n"
    "6 not closed cleanly, 7 input/output.\n";

int ExitCodeOf(int16_t result) {
    switch (result) {
        case VMX_OK:
            return kExitOk;
        case VMX_NOT_FOUND:
            return kExitNotFound;
        case VMX_IN_USE:
            return kExitInUse;
        case VMX_CORRUPT:
        case VMX_BAD_VERSION:
            return kExitCorrupt;
        case VMX_NOT_CLOSED:
            return kExitNotClosed;
        case VMX_IO_ERROR:
        case VMX_NO_SPACE:
        case VMX_PERMISSION_DENIED:
            return kExitIo;
        default:
            return kExitFailure;
    }
}

enum class FieldKind { kText, kInt16 };

// Where each field sits in a record block. The tool derives this from the
// layout text itself instead of trusting a struct, so it reads stores of any
// layout the library accepts.
struct BlockLayout {
    std::vector<FieldKind> fields;
    std::vector<std::size_t> offsets;
    std::size_t size = 0;
};

// Parses a layout text as the library defines it: items "$" and "%" separated
// by commas, the first one optionally prefixed by "x" and digits (the key
// maximum, which does not change the block).
std::optional<BlockLayout> ParseLayout(std::string_view text) {
    BlockLayout layout;
    std::size_t pos = 0;
    if (pos < text.size() && text[pos] == 'x') {
        ++pos;
        std::size_t digits = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == digits) return std::nullopt;
    }
    for (;;) {
        if (pos >= text.size()) return std::nullopt;
        FieldKind kind;
        std::size_t width;
        if (text[pos] == '$') {
            kind = FieldKind::kText;
            width = sizeof(const char *);
        } else if (text[pos] == '%') {
            kind = FieldKind::kInt16;
            width = sizeof(int16_t);
        } else {
            return std::nullopt;
        }
        ++pos;
        layout.fields.push_back(kind);
        layout.offsets.push_back(layout.size);
        layout.size += width;
        if (pos == text.size()) return layout;
        if (text[pos] != ',') return std::nullopt;
        ++pos;
    }
}

// The length of the well-formed UTF-8 sequence at the start of `s` (no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t Utf8Length(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto cont = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
    const unsigned char b = byte(0);
    if (b < 0x80) return 1;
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

// Appends `text` with backslash, tab, newline, every other byte below 0x20
// and every byte that is not part of well-formed UTF-8 escaped ("\\", "\t",
// "\n", "\xHH"), so a field never breaks the line or the column structure,
// a terminal shows it as it is, and Unescape gets the bytes back exactly.
void AppendEscaped(std::string &out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto hex = [&](unsigned char byte) {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    };
    std::size_t i = 0;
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

// The other way: the bytes a field of a dump line stands for, or a reason.
std::optional<std::string> Unescape(std::string_view field, std::string *why) {
    auto hex_digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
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
            const int value = hex_digit(field[i + 1]) * 16 + hex_digit(field[i + 2]);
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

// A key or a store name as messages show it: quoted and escaped.
std::string Quoted(std::string_view text) {
    std::string out = "\"";
    AppendEscaped(out, text);
    return out + "\"";
}

// One dump line: the key, then the fields in layout order.
std::string FormatRecord(const char *key, const BlockLayout &layout,
                         const std::vector<unsigned char> &block) {
    std::string line;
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

void PrintError(const std::string &what, int16_t result) {
    std::fprintf(stderr, "storetool: %s: %s\n", what.c_str(), VmxResultText(result));
}

bool EndsWithExtension(const std::string &path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    for (char &c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return tail == ".isd" || tail == ".isl" || tail == ".isf" || tail == ".ism";
}

// What may help after a failure to open `path`.
void PrintHint(const std::string &path, int16_t result, bool can_recover) {
    if (result == VMX_NOT_FOUND && EndsWithExtension(path)) {
        std::fprintf(stderr, "storetool: hint: a store is named without an extension: try \"%s\"\n",
                     path.substr(0, path.size() - 4).c_str());
    } else if (result == VMX_NOT_CLOSED && can_recover) {
        std::fputs(
            "storetool: hint: --recover reads the records of its last completed close, "
            "without changing the store\n",
            stderr);
    }
}

// Writes to stdout and remembers whether every write succeeded, so a full
// disk or a closed pipe ends in an input/output exit instead of a silently
// short dump.
bool WriteOut(const std::string &text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

int FinishOutput() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "storetool: cannot write the output: %s\n", std::strerror(errno));
        return kExitIo;
    }
    return kExitOk;
}

// A store open through the C interface, closed on every path out of a
// command.
class Handle {
  public:
    Handle() = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() {
        if (handle_ != 0) VmxClose(&handle_);
    }

    // On failure prints the reason and returns the exit code; 0 when open.
    int Open(const char *path, int16_t flags, int16_t access = VMX_ACCESS_READ,
             bool can_recover = false) {
        path_ = path;
        int16_t result = VmxOpen(&path, &flags, &access, &handle_);
        if (result != VMX_OK) {
            handle_ = 0;
            PrintError("cannot open " + path_, result);
            PrintHint(path_, result, can_recover);
            return ExitCodeOf(result);
        }
        return kExitOk;
    }

    // Closes it now, for a writer whose commit must be reported.
    int16_t Close() {
        int16_t result = VmxClose(&handle_);
        handle_ = 0;
        return result;
    }

    const int32_t *handle() const { return &handle_; }
    const std::string &path() const { return path_; }

    // The block layout, checked against the size the library reports so that
    // a disagreement is reported instead of read past.
    std::optional<BlockLayout> Layout(VmxStoreInfo *info_out = nullptr) const {
        VmxStoreInfo info{};
        int16_t result = VmxInfo(&handle_, &info);
        if (result != VMX_OK) {
            PrintError(path_ + ": cannot describe the store", result);
            return std::nullopt;
        }
        if (info_out != nullptr) *info_out = info;
        int32_t size = 0;
        result = VmxRecordSize(&handle_, &size);
        if (result != VMX_OK) {
            PrintError(path_ + ": cannot get the record size", result);
            return std::nullopt;
        }
        const char *text = info.layout != nullptr ? info.layout : "";
        std::optional<BlockLayout> layout = ParseLayout(text);
        if (!layout) {
            std::fprintf(stderr, "storetool: %s: unreadable layout text \"%s\"\n", path_.c_str(),
                         text);
            return std::nullopt;
        }
        if (size < 0 || layout->size != static_cast<std::size_t>(size)) {
            std::fprintf(stderr,
                         "storetool: %s: layout \"%s\" makes a %zu-byte record, the library "
                         "says %ld bytes\n",
                         path_.c_str(), text, layout->size, static_cast<long>(size));
            return std::nullopt;
        }
        return layout;
    }

  private:
    int32_t handle_ = 0;
    std::string path_;
};

// The command line after the command: options (words from "--" on) and
// operands.
struct Args {
    std::vector<std::string> options;
    std::vector<std::string> operands;
};

int Dump(const Args &args) {
    const bool recover = !args.options.empty();
    Handle store;
    const char *path = args.operands[0].c_str();
    if (int code = store.Open(path, recover ? VMX_OPEN_RECOVER : 0, VMX_ACCESS_READ, true))
        return code;
    std::optional<BlockLayout> layout = store.Layout();
    if (!layout) return kExitFailure;

    std::vector<unsigned char> block(layout->size);
    const char *key = nullptr;
    std::string last;
    int16_t result = VmxFirst(store.handle(), &key, block.data());
    bool written = true;
    while (result == VMX_OK && written) {
        last = key;
        written = WriteOut(FormatRecord(key, *layout, block));
        result = VmxNext(store.handle(), &key, block.data());
    }
    if (written && result != VMX_NOT_FOUND) {
        FinishOutput();
        std::string where = last.empty() ? "the first record" : "the record after " + Quoted(last);
        PrintError(store.path() + ": cannot read " + where, result);
        return ExitCodeOf(result);
    }
    return FinishOutput();
}

int Get(const Args &args) {
    Handle store;
    if (int code = store.Open(args.operands[0].c_str(), 0, VMX_ACCESS_READ, false)) return code;
    std::optional<BlockLayout> layout = store.Layout();
    if (!layout) return kExitFailure;

    const char *key = args.operands[1].c_str();
    std::vector<unsigned char> block(layout->size);
    int16_t result = VmxGet(store.handle(), &key, block.data());
    if (result == VMX_NOT_FOUND) {
        std::fprintf(stderr, "storetool: %s: no record under key %s\n", store.path().c_str(),
                     Quoted(key).c_str());
        return kExitNotFound;
    }
    if (result != VMX_OK) {
        PrintError(store.path() + ": cannot get the record under key " + Quoted(key), result);
        return ExitCodeOf(result);
    }
    WriteOut(FormatRecord(key, *layout, block));
    return FinishOutput();
}

int Verify(const Args &args) {
    const int16_t flags = args.options.empty() ? 0 : VMX_OPEN_RECOVER;
    const char *path = args.operands[0].c_str();
    int32_t records = 0;
    char message[1024] = "";
    const int32_t message_size = sizeof message;
    int16_t result = VmxVerifyEx(&path, &flags, &records, message, &message_size);
    if (result != VMX_OK) {
        message[sizeof message - 1] = '\0';
        if (message[0] != '\0') {
            // The message names the damaged file itself.
            std::fprintf(stderr, "storetool: verify failed (%s): %s\n", VmxResultText(result),
                         message);
        } else {
            PrintError(std::string("cannot verify ") + path, result);
        }
        PrintHint(path, result, true);
        return ExitCodeOf(result);
    }
    WriteOut("ok: " + std::to_string(records) + " records\n");
    return FinishOutput();
}

int Info(const Args &args) {
    // Describing a store that was not closed cleanly is exactly when one
    // wants to look at it, so open it at its last committed state.
    Handle store;
    if (int code = store.Open(args.operands[0].c_str(), VMX_OPEN_RECOVER)) return code;
    VmxStoreInfo info{};
    int16_t result = VmxInfo(store.handle(), &info);
    if (result != VMX_OK) {
        PrintError(store.path() + ": cannot describe the store", result);
        return ExitCodeOf(result);
    }
    std::string text;
    text += "layout: ";
    AppendEscaped(text, info.layout);
    text += "\nrecords: " + std::to_string(info.records);
    text += "\nformat version: " + std::to_string(info.format_version);
    text += "\ngeneration: " + std::to_string(info.generation);
    text += "\npage size: " + std::to_string(info.page_size);
    text += "\nkey max: " + std::to_string(info.key_max);
    text += std::string("\nclean: ") + (info.clean ? "yes" : "no") + "\n";
    WriteOut(text);
    return FinishOutput();
}

// "12.5%" of `used` out of `pages` whole pages.
std::string Fill(int64_t used, int32_t pages, int32_t page_size) {
    if (pages <= 0 || page_size <= 0) return "-";
    const int64_t tenths = used * 1000 / (int64_t{pages} * page_size);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
}

int Stat(const Args &args) {
    Handle store;
    if (int code = store.Open(args.operands[0].c_str(), VMX_OPEN_RECOVER)) return code;
    VmxStoreInfo info{};
    VmxStoreStats stats{};
    int16_t result = VmxInfo(store.handle(), &info);
    if (result == VMX_OK) result = VmxStat(store.handle(), &stats);
    if (result != VMX_OK) {
        PrintError(store.path() + ": cannot describe the pages", result);
        return ExitCodeOf(result);
    }
    static const char *const kNames[] = {".isd", ".isl", ".isf", ".ism"};
    std::string text;
    for (int f = 0; f < 4; ++f) {
        text += std::string(kNames[f]) + ": " + std::to_string(stats.pages[f]) + " pages, " +
                std::to_string(stats.file_bytes[f]) + " bytes";
        if (f < 2) text += ", " + std::to_string(stats.free_pages[f]) + " free";
        text += "\n";
    }
    text += "page size: " + std::to_string(info.page_size) + "\n";
    text += "depth: " + std::to_string(stats.depth) + "\n";
    text += "leaves: " + std::to_string(stats.leaf_pages) + ", " +
            Fill(stats.leaf_bytes, stats.leaf_pages, info.page_size) + " full\n";
    text += "branches: " + std::to_string(stats.branch_pages) + ", " +
            Fill(stats.branch_bytes, stats.branch_pages, info.page_size) + " full\n";
    text += "records: " + std::to_string(stats.records) + "\n";
    WriteOut(text);
    return FinishOutput();
}

// One record of a dump, read back: the key and the fields as the block
// needs them (texts in `texts`, integers in `ints`, in field order).
struct LoadRecord {
    std::size_t line = 0;
    std::string key;
    std::vector<std::string> texts;
    std::vector<int16_t> ints;
};

// Reads all of `in` as a dump of records of `layout`; on a fault prints it,
// naming the line, and returns false.
bool ReadDump(std::FILE *in, const std::string &source, const BlockLayout &layout,
              std::size_t key_max, std::vector<LoadRecord> *records) {
    std::string data;
    char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) data.append(chunk, got);
    if (std::ferror(in)) {
        std::fprintf(stderr, "storetool: cannot read %s: %s\n", source.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::size_t line_number = 0, pos = 0;
    while (pos < data.size()) {
        std::size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        std::string_view line(data.data() + pos, end - pos);
        pos = end + 1;
        ++line_number;
        auto fail = [&](const std::string &why) {
            std::fprintf(stderr, "storetool: %s: line %zu: %s\n", source.c_str(), line_number,
                         why.c_str());
            return false;
        };
        std::vector<std::string_view> cells;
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
        std::string why;
        std::optional<std::string> key = Unescape(cells[0], &why);
        if (!key) return fail("the key: " + why);
        if (key->empty() || key->size() > key_max) {
            return fail("key " + Quoted(*key) + ": keys are 1 to " + std::to_string(key_max) +
                        " bytes");
        }
        record.key = *key;
        for (std::size_t i = 0; i < layout.fields.size(); ++i) {
            const std::string field = "field " + std::to_string(i + 1);
            if (layout.fields[i] == FieldKind::kText) {
                std::optional<std::string> text = Unescape(cells[i + 1], &why);
                if (!text) return fail(field + ": " + why);
                record.texts.push_back(*text);
                continue;
            }
            std::string_view cell = cells[i + 1];
            const bool negative = !cell.empty() && cell[0] == '-';
            std::string_view digits = cell.substr(negative ? 1 : 0);
            long value = 0;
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
            record.ints.push_back(static_cast<int16_t>(value));
        }
        records->push_back(std::move(record));
    }
    return true;
}

std::vector<unsigned char> BlockOf(const LoadRecord &record, const BlockLayout &layout) {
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

// The key maximum of a layout text: "x40..." gives 40, no prefix the most.
std::size_t KeyMaxOf(const std::string &layout) {
    if (layout.empty() || layout[0] != 'x') return VMX_KEY_MAX;
    std::size_t n = 0;
    for (std::size_t i = 1; i < layout.size() && layout[i] >= '0' && layout[i] <= '9'; ++i)
        n = n * 10 + static_cast<std::size_t>(layout[i] - '0');
    return n;
}

// Loads in two steps: the whole input is read and checked first, so that a
// malformed dump changes nothing; then every record goes in, in one write
// session (the later record under a repeated key wins).
int Load(const Args &args) {
    std::optional<std::string> layout_text;
    for (std::size_t i = 0; i < args.options.size(); ++i) {
        const std::string &o = args.options[i];
        if (o.rfind("--layout=", 0) == 0) layout_text = o.substr(9);
    }
    const std::string &path = args.operands[0];
    std::optional<BlockLayout> layout;
    std::size_t key_max = VMX_KEY_MAX;
    if (layout_text) {
        layout = ParseLayout(*layout_text);
        if (!layout) {
            std::fprintf(stderr, "storetool: bad layout %s\n", Quoted(*layout_text).c_str());
            std::fputs(kUsage, stderr);
            return kExitUsage;
        }
        key_max = KeyMaxOf(*layout_text);
    } else {
        Handle reader;
        if (int code = reader.Open(path.c_str(), 0)) return code;
        VmxStoreInfo info{};
        layout = reader.Layout(&info);
        if (!layout) return kExitFailure;
        key_max = static_cast<std::size_t>(info.key_max);
    }

    std::vector<LoadRecord> records;
    {
        const bool from_stdin = args.operands.size() < 2 || args.operands[1] == "-";
        const std::string source = from_stdin ? "standard input" : args.operands[1];
        std::FILE *in = from_stdin ? stdin : std::fopen(source.c_str(), "rb");
        if (in == nullptr) {
            std::fprintf(stderr, "storetool: cannot open %s: %s\n", source.c_str(),
                         std::strerror(errno));
            return errno == ENOENT ? kExitNotFound : kExitIo;
        }
        bool read = ReadDump(in, source, *layout, key_max, &records);
        if (!from_stdin) std::fclose(in);
        if (!read) return kExitUsage;
    }

    const char *store_name = path.c_str();
    if (layout_text) {
        const int16_t key_kind = 2, reserved = 0;
        const int32_t page_size = 0;
        const char *text = layout_text->c_str();
        int16_t result = VmxCreate(&store_name, &key_kind, &page_size, &reserved, &reserved, &text);
        if (result != VMX_OK) {
            PrintError("cannot create " + path, result);
            if (result == VMX_EXISTS)
                std::fputs("storetool: hint: without --layout, load adds to the store\n", stderr);
            return ExitCodeOf(result);
        }
    }
    Handle store;
    int code = store.Open(store_name, 0, VMX_ACCESS_READWRITE);
    if (code != kExitOk) {
        if (layout_text) VmxKill(&store_name);
        return code;
    }
    const int16_t mode = VMX_PUT_UPSERT;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const LoadRecord &r = records[i];
        std::vector<unsigned char> block = BlockOf(r, *layout);
        const char *key = r.key.c_str();
        int16_t result = VmxPut(store.handle(), &key, block.data(), &mode);
        if (result == VMX_OK) continue;
        PrintError(path + ": line " + std::to_string(r.line) +
                       ": cannot put the record under key " + Quoted(r.key),
                   result);
        if (layout_text) {
            store.Close();
            VmxKill(&store_name);
            std::fprintf(stderr, "storetool: %s: not created\n", path.c_str());
        } else {
            int16_t closed = store.Close();
            std::fprintf(stderr, "storetool: %s: %s the %zu records before it\n", path.c_str(),
                         closed == VMX_OK ? "holds" : "keeps its earlier state, without", i);
        }
        return ExitCodeOf(result);
    }
    int16_t result = store.Close();
    if (result != VMX_OK) {
        PrintError(path + ": cannot close the store; it keeps its earlier state", result);
        return ExitCodeOf(result);
    }
    WriteOut("loaded " + std::to_string(records.size()) + " records\n");
    return FinishOutput();
}

int Salvage(const Args &args) {
    const char *from = args.operands[0].c_str();
    const char *to = args.operands[1].c_str();
    VmxSalvageCounts counts{};
    std::vector<char> report(1 << 20);
    const auto report_size = static_cast<int32_t>(report.size());
    int16_t result = VmxSalvage(&from, &to, &counts, report.data(), &report_size);
    report.back() = '\0';
    if (result != VMX_OK) {
        std::fprintf(stderr, "storetool: cannot salvage %s into %s: %s%s%s\n", from, to,
                     VmxResultText(result), report[0] != '\0' ? ": " : "", report.data());
        PrintHint(from, result, false);
        return ExitCodeOf(result);
    }
    std::string text = "copied " + std::to_string(counts.records_copied) + " of " +
                       std::to_string(counts.records_claimed) + " records into " + to + "\n";
    // Whole: every record the store counts is in the copy, even if damaged
    // branches had to be worked around.
    const bool whole =
        counts.records_skipped == 0 && counts.records_copied == counts.records_claimed;
    if (counts.pages_skipped != 0 || counts.records_skipped != 0) {
        text += "skipped " + std::to_string(counts.pages_skipped) + " pages and " +
                std::to_string(counts.records_skipped) + " single records";
        if (counts.pages_found != 0) {
            text +=
                "; found " + std::to_string(counts.pages_found) + " leaves below the pages skipped";
        }
        text += ":\n";
        std::string_view lines(report.data());
        while (!lines.empty()) {
            std::size_t end = lines.find('\n');
            text += "  " + std::string(lines.substr(0, end)) + "\n";
            lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        }
    }
    WriteOut(text);
    int code = FinishOutput();
    return code != kExitOk ? code : whole ? kExitOk : kExitCorrupt;
}

int Version() {
    const char *library = nullptr;
    int16_t result = VmxVersion(&library);
    WriteOut(std::string("storetool ") + VMX_VERSION + "\nlibrary vbis4032 " +
             (result == VMX_OK && library != nullptr ? library : "unknown") + "\n");
    return FinishOutput();
}

int UsageError(const std::string &problem) {
    if (!problem.empty()) std::fprintf(stderr, "storetool: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

struct Command {
    const char *name;
    int (*run)(const Args &);
    std::size_t min_operands, max_operands;
    std::vector<std::string> options;  // "--x" a flag, "--x=" one with a value
    const char *operands;              // for messages
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return UsageError("");
    std::string_view command = argv[1];
    if (command == "-h" || command == "--help") {
        std::fputs(kUsage, stdout);
        return FinishOutput();
    }
    if (command == "--version") {
        if (argc != 2) return UsageError("--version takes nothing");
        return Version();
    }
    static const Command kCommands[] = {
        {"dump", Dump, 1, 1, {"--recover"}, "STORE"},
        {"get", Get, 2, 2, {}, "STORE and KEY"},
        {"verify", Verify, 1, 1, {"--recover"}, "STORE"},
        {"info", Info, 1, 1, {}, "STORE"},
        {"stat", Stat, 1, 1, {}, "STORE"},
        {"load", Load, 1, 2, {"--layout="}, "STORE and an optional FILE"},
        {"salvage", Salvage, 2, 2, {}, "STORE and NEW"},
    };
    const Command *found = nullptr;
    for (const Command &c : kCommands) {
        if (command == c.name) found = &c;
    }
    if (found == nullptr) return UsageError("unknown command \"" + std::string(command) + "\"");

    // Options may come anywhere after the command; "--" ends them, so that
    // a store or key may start with "--"; "--layout L" is "--layout=L".
    Args args;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        if (options_done || word.size() < 2 || word.compare(0, 2, "--") != 0) {
            args.operands.push_back(word);
            continue;
        }
        if (word == "--") {
            options_done = true;
            continue;
        }
        bool known = false;
        for (const std::string &o : found->options) {
            if (o.back() == '=' && word == o.substr(0, o.size() - 1)) {
                if (i + 1 == argc) return UsageError(word + " needs a value");
                word = o + argv[++i];
            }
            known = known || word == o || (o.back() == '=' && word.rfind(o, 0) == 0);
        }
        if (!known) {
            return UsageError("unknown option \"" + word + "\" for " + std::string(command));
        }
        args.options.push_back(word);
    }
    if (args.operands.size() < found->min_operands || args.operands.size() > found->max_operands) {
        return UsageError(std::string(command) + " takes " + found->operands);
    }
    return found->run(args);
}
