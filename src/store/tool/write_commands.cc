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
    std::size_t line = 0;
    std::string why;
    if (!ParseDump(data, layout, key_max, records, &line, &why)) {
        std::fprintf(stderr, "storetool: %s: line %zu: %s\n", source.c_str(), line, why.c_str());
        return false;
    }
    return true;
}

}  // namespace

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
        // By the library's rules: what it would refuse to create with is
        // refused before any input is read.
        std::string why;
        layout = ParseLayout(*layout_text, &why);
        if (!layout) {
            // The library's reason begins with the layout: 'layout "...": ...'.
            std::fprintf(stderr, "storetool: bad %s\n", why.c_str());
            PrintUsage(stderr);
            return kExitUsage;
        }
        key_max = layout->key_max;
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

}  // namespace storetool
