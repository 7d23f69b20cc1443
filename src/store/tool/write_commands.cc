// The commands that write a store: load and salvage.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/tool.h"

namespace storetool {
namespace {

// Reads all of `source` (a file, or standard input); on a failure prints it
// and returns the exit code: not found, or input/output for anything else
// that keeps it from being read.
int ReadInput(const std::string &source, bool from_stdin, std::string *data) {
    std::FILE *in = from_stdin ? stdin : std::fopen(source.c_str(), "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "storetool: cannot open %s: %s\n", source.c_str(),
                     std::strerror(errno));
        return errno == ENOENT ? kExitNotFound : kExitIo;
    }
    char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) data->append(chunk, got);
    const bool failed = std::ferror(in) != 0;
    const int err = errno;
    if (!from_stdin) std::fclose(in);
    if (failed) {
        std::fprintf(stderr, "storetool: cannot read %s: %s\n", source.c_str(), std::strerror(err));
        return kExitIo;
    }
    return kExitOk;
}

// The layout text checked by the library's rules: the block layout, or
// nullopt after printing why (a usage fault).
std::optional<BlockLayout> CheckedLayout(const std::string &text, const char *from) {
    std::string why;
    std::optional<BlockLayout> layout = ParseLayout(text, &why);
    if (!layout) {
        // The library's reason begins with the layout: 'layout "...": ...'.
        std::fprintf(stderr, "storetool: bad %s%s\n", why.c_str(), from);
        PrintUsage(stderr);
    }
    return layout;
}

}  // namespace

// Loads in two steps: the whole input is read and checked first, so that a
// malformed dump changes nothing; then every record goes in, in one write
// session (the later record under a repeated key wins). A store that does
// not exist is created with --layout, or else as the dump's first line
// describes it (its layout and page size).
int Load(const Args &args) {
    std::optional<std::string> layout_text;
    for (std::size_t i = 0; i < args.options.size(); ++i) {
        const std::string &o = args.options[i];
        if (o.rfind("--layout=", 0) == 0) layout_text = o.substr(9);
    }
    const std::string &path = args.operands[0];
    std::optional<BlockLayout> layout;
    // What the library would refuse to create with is refused before any
    // input is read.
    if (layout_text && !(layout = CheckedLayout(*layout_text, ""))) return kExitUsage;

    const bool from_stdin = args.operands.size() < 2 || args.operands[1] == "-";
    const std::string source = from_stdin ? "standard input" : args.operands[1];
    std::string data;
    if (int code = ReadInput(source, from_stdin, &data)) return code;
    DumpHeader header;
    std::size_t header_length = 0;
    std::string why;
    const HeaderRead read = ReadDumpHeader(data, &header, &header_length, &why);
    if (read == HeaderRead::kBad) {
        std::fprintf(stderr, "storetool: %s: line 1: %s\n", source.c_str(), why.c_str());
        return kExitUsage;
    }
    const bool has_header = read == HeaderRead::kRead;

    const char *store_name = path.c_str();
    std::size_t key_max = VMX_KEY_MAX;
    std::string create_layout;  // when the store is to be created
    int32_t page_size = 0;
    bool create = false;
    if (layout_text) {
        create_layout = *layout_text;
        create = true;
        if (has_header) page_size = header.page_size;
    } else {
        int32_t probe = 0;
        const int16_t no_flags = 0, read_only = VMX_ACCESS_READ;
        const int16_t opened = VmxOpen(&store_name, &no_flags, &read_only, &probe);
        if (opened == VMX_OK) VmxClose(&probe);
        if (opened == VMX_NOT_FOUND && has_header) {
            if (!(layout = CheckedLayout(header.layout, " (the dump's first line)")))
                return kExitUsage;
            create_layout = header.layout;
            create = true;
            page_size = header.page_size;
        } else {
            Handle reader;
            if (int code = reader.Open(path.c_str(), 0)) {
                if (opened == VMX_NOT_FOUND) {
                    std::fputs(
                        "storetool: hint: the dump has no first line that describes the store: "
                        "give --layout to create it\n",
                        stderr);
                }
                return code;
            }
            VmxStoreInfo info{};
            layout = reader.Layout(&info);
            if (!layout) return kExitFailure;
            key_max = static_cast<std::size_t>(info.key_max);
        }
    }
    if (create) key_max = layout->key_max;

    std::vector<LoadRecord> records;
    std::size_t line = 0;
    if (!ParseDump(std::string_view(data).substr(header_length), *layout, key_max, &records, &line,
                   &why, has_header ? 2 : 1)) {
        std::fprintf(stderr, "storetool: %s: line %zu: %s\n", source.c_str(), line, why.c_str());
        return kExitUsage;
    }

    if (create) {
        const int16_t key_kind = 2, reserved = 0;
        const char *text = create_layout.c_str();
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
        if (create) VmxKill(&store_name);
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
        if (create) {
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
    // Every line of the report is shown: pages and records skipped, and also
    // what was read past without losing a record (a damaged file header, a
    // free list that does not read, a file cut short).
    if (counts.pages_skipped != 0 || counts.records_skipped != 0 || report[0] != '\0') {
        if (counts.pages_skipped != 0 || counts.records_skipped != 0) {
            text += "skipped " + std::to_string(counts.pages_skipped) + " pages and " +
                    std::to_string(counts.records_skipped) + " single records";
            if (counts.pages_found != 0) {
                text += "; found " + std::to_string(counts.pages_found) +
                        " leaves below the pages skipped";
            }
        } else {
            text += "read past damage";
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

}  // namespace storetool
