/*
 * Maps the library's result codes to the tool's exit codes, prints errors and hints on stderr, and
 * checks writes to stdout. Handle wraps a store opened through the C interface. Open records the
 * path and, on failure, prints the error and a hint and then returns the exit code. Layout asks
 * the library for the store's description and record size, parses the layout text, and insists
 * that the two sizes agree. A handle of 0 means nothing is open; both Close and a failed Open
 * leave it at 0, so the destructor closes only a store that is still open.
 */
#include "tool/tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "format/format.h"

namespace storetool {

namespace {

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
    "--recover reads a store one of whose two commit slots does not read (exit 6) at\n"
    "the slot that reads, without changing it.\n"
    "Exit codes: 0 done, 1 other failure, 2 usage, 3 not found, 4 in use, 5 corrupt,\n"
    "6 not closed cleanly, 7 input/output.\n";

}  // namespace

void PrintUsage(std::FILE *to) {
    std::fputs(kUsage, to);
}

// Several results share one code: CORRUPT and BAD_VERSION give 5; IO_ERROR, NO_SPACE and
// PERMISSION_DENIED give 7. Any result not listed, such as VMX_EXISTS, gives 1.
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

void PrintError(const std::string &what, int16_t result) {
    std::fprintf(stderr, "storetool: %s: %s\n", what.c_str(), VmxResultText(result));
}

namespace {

bool EndsWithExtension(const std::string &path) {
    // Lowercases the last four characters (ASCII only) and compares them with each entry of
    // vbis::kExtensions, so "data.ISD" matches through ".isd". A path shorter than four characters
    // never matches.
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    for (char &c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const char *extension : vbis::kExtensions) {
        if (tail == extension) return true;
    }
    return false;
}

}  // namespace

void PrintHint(const std::string &path, int16_t result, bool can_recover) {
    // For a store given as "P.isd" that is not found, the hint suggests "P".
    if (result == VMX_NOT_FOUND && EndsWithExtension(path)) {
        std::fprintf(stderr, "storetool: hint: a store is named without an extension: try \"%s\"\n",
                     path.substr(0, path.size() - 4).c_str());
    } else if (result == VMX_NOT_CLOSED && can_recover) {
        std::fputs(
            "storetool: hint: --recover reads the records of the commit slot that reads, "
            "which may be older than the last close, without changing the store\n",
            stderr);
    }
}

bool WriteOut(const std::string &text) {
    // The result is true only when the stream accepted every byte. Because stdout is buffered, a
    // failure may appear only later; ferror stays set, so FinishOutput still catches it.
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

int FinishOutput() {
    // Checking ferror as well catches an earlier failed write even when the final flush succeeds.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "storetool: cannot write the output: %s\n", std::strerror(errno));
        return kExitIo;
    }
    return kExitOk;
}

Handle::~Handle() {
    // A nonzero handle_ is an open store.
    if (handle_ != 0) VmxClose(&handle_);
}

int Handle::Open(const char *path, int16_t flags, int16_t access, bool can_recover) {
    path_ = path;
    // The C interface takes every argument by address, so the local copies of path and flags are
    // passed.
    int16_t result = VmxOpen(&path, &flags, &access, &handle_);
    if (result != VMX_OK) {
        // Reset so that the destructor does not close a handle the failed open may have left set.
        handle_ = 0;
        PrintError("cannot open " + path_, result);
        PrintHint(path_, result, can_recover);
        return ExitCodeOf(result);
    }
    return kExitOk;
}

int16_t Handle::Close() {
    int16_t result = VmxClose(&handle_);
    // Zeroed whatever the result, so the destructor never closes the store a second time.
    handle_ = 0;
    return result;
}

std::optional<BlockLayout> Handle::Layout(VmxStoreInfo *info_out) const {
    VmxStoreInfo info{};
    int16_t result = VmxInfo(&handle_, &info);
    if (result != VMX_OK) {
        PrintError(path_ + ": cannot describe the store", result);
        return std::nullopt;
    }
    // info_out is filled as soon as VmxInfo succeeds, even if a later check fails.
    if (info_out != nullptr) *info_out = info;
    int32_t size = 0;
    result = VmxRecordSize(&handle_, &size);
    if (result != VMX_OK) {
        PrintError(path_ + ": cannot get the record size", result);
        return std::nullopt;
    }
    // A null layout text is parsed as the empty string, and ParseLayout decides whether it is
    // readable.
    const char *text = info.layout != nullptr ? info.layout : "";
    std::optional<BlockLayout> layout = ParseLayout(text);
    if (!layout) {
        std::fprintf(stderr, "storetool: %s: unreadable layout text \"%s\"\n", path_.c_str(), text);
        return std::nullopt;
    }
    // Example: a layout that parses to a 120-byte record, while the library reports 128 bytes, is
    // reported here instead of being used.
    if (size < 0 || layout->size != static_cast<std::size_t>(size)) {
        std::fprintf(stderr,
                     "storetool: %s: layout \"%s\" makes a %zu-byte record, the library "
                     "says %ld bytes\n",
                     path_.c_str(), text, layout->size, static_cast<long>(size));
        return std::nullopt;
    }
    return layout;
}

}  // namespace storetool
