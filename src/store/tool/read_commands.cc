// The commands that read a store: dump, get, verify, info and stat.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "format/format.h"
#include "tool/tool.h"

namespace storetool {

// Any option means recovery, since main accepts no option for dump other than "--recover".
int Dump(const Args &args) {
    const bool recover = !args.options.empty();
    Handle store;
    const char *path = args.operands[0].c_str();
    // Passing true lets a failure from a store that was not closed cleanly end with the hint to
    // retry with --recover.
    if (int code = store.Open(path, recover ? VMX_OPEN_RECOVER : 0, VMX_ACCESS_READ, true))
        return code;
    VmxStoreInfo info{};
    // The layout also fills info, whose layout text, page size and format version go into the
    // header written before any record.
    std::optional<BlockLayout> layout = store.Layout(&info);
    if (!layout) return kExitFailure;

    // First what load needs to make the same store again.
    bool written = WriteOut(FormatDumpHeader({info.layout, info.page_size, info.format_version}));
    // One block buffer is reused for every record; its size comes from the layout that Layout has
    // already checked against the library's record size.
    std::vector<unsigned char> block(layout->size);
    const char *key = nullptr;
    std::string last;
    int16_t result = VmxFirst(store.handle(), &key, block.data());
    // The loop also stops at the first failed write, so a full disk or a closed pipe ends the dump
    // early.
    while (result == VMX_OK && written) {
        last = key;
        written = WriteOut(FormatRecord(key, *layout, block));
        result = VmxNext(store.handle(), &key, block.data());
    }
    // VMX_NOT_FOUND from VmxFirst or VmxNext is the normal end, including for an empty store.
    // After a failed write no read error is reported, and FinishOutput returns the input/output
    // exit. Otherwise the records already read are flushed first, then the read error names the
    // last key printed.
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
    // A plain open without recovery, so get reads only a store that was closed cleanly.
    if (int code = store.Open(args.operands[0].c_str(), 0, VMX_ACCESS_READ, false)) return code;
    std::optional<BlockLayout> layout = store.Layout();
    if (!layout) return kExitFailure;

    const char *key = args.operands[1].c_str();
    std::vector<unsigned char> block(layout->size);
    int16_t result = VmxGet(store.handle(), &key, block.data());
    // A missing key gets its own message and kExitNotFound rather than the library's generic
    // result text.
    if (result == VMX_NOT_FOUND) {
        std::fprintf(stderr, "storetool: %s: no record under key %s\n", store.path().c_str(),
                     Quoted(key).c_str());
        return kExitNotFound;
    }
    if (result != VMX_OK) {
        PrintError(store.path() + ": cannot get the record under key " + Quoted(key), result);
        return ExitCodeOf(result);
    }
    // WriteOut's result is not checked here; FinishOutput sees the stream's error flag and turns
    // it into the input/output exit.
    WriteOut(FormatRecord(key, *layout, block));
    return FinishOutput();
}

int Verify(const Args &args) {
    const int16_t flags = args.options.empty() ? 0 : VMX_OPEN_RECOVER;
    const char *path = args.operands[0].c_str();
    int32_t records = 0;
    char message[1024] = "";
    const int32_t message_size = sizeof message;
    // VmxVerifyEx opens the store itself from the path, so no Handle is used.
    int16_t result = VmxVerifyEx(&path, &flags, &records, message, &message_size);
    if (result != VMX_OK) {
        // The last byte is forced to NUL so a message that fills the whole buffer still ends
        // inside it.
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
    message[sizeof message - 1] = '\0';
    // A message on success is only a notice and goes to stderr, keeping stdout to the single "ok"
    // line.
    if (message[0] != '\0') std::fprintf(stderr, "storetool: notice: %s\n", message);
    WriteOut("ok: " + std::to_string(records) + " records\n");
    return FinishOutput();
}

int Info(const Args &args) {
    // Describing a store whose commit slot does not read is exactly when one
    // wants to look at it, so open it at the slot that reads.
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
    // The notice goes to stderr, so stdout holds only the description, whether the store was
    // closed cleanly or not.
    if (!info.clean) {
        std::fprintf(stderr,
                     "storetool: notice: %s: the last write session did not end; its changes "
                     "were never committed, and the store holds the records of its last "
                     "completed close\n",
                     store.path().c_str());
    }
    WriteOut(text);
    return FinishOutput();
}

// "12.5%" of `used` out of `pages` whole pages.
std::string Fill(int64_t used, int32_t pages, int32_t page_size) {
    if (pages <= 0 || page_size <= 0) return "-";
    // Rounded down to tenths of a percent, e.g. used 3072 of 2 pages of 4096 bytes gives 3072000 /
    // 8192 = 375, shown as "37.5%".
    const int64_t tenths = used * 1000 / (int64_t{pages} * page_size);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
}

int Stat(const Args &args) {
    Handle store;
    if (int code = store.Open(args.operands[0].c_str(), VMX_OPEN_RECOVER)) return code;
    VmxStoreInfo info{};
    VmxStoreStats stats{};
    int16_t result = VmxInfo(store.handle(), &info);
    // VmxStat runs only after VmxInfo succeeds, since its figures are shown against the page size
    // that VmxInfo reports; one message covers either failure.
    if (result == VMX_OK) result = VmxStat(store.handle(), &stats);
    if (result != VMX_OK) {
        PrintError(store.path() + ": cannot describe the pages", result);
        return ExitCodeOf(result);
    }
    std::string text;
    for (int f = 0; f < vbis::kStoreFiles; ++f) {
        text += std::string(vbis::kExtensions[f]) + ": " + std::to_string(stats.pages[f]) +
                " pages, " + std::to_string(stats.file_bytes[f]) + " bytes";
        // Free pages are shown only for the first two files.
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

}  // namespace storetool
