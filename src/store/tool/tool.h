// What the commands of storetool share: exit codes, messages, standard
// output, the command line after the command, and a store open through the
// C interface.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tool/dump_text.h"
#include "vbis4032.h"

namespace storetool {

// Exit codes. 0 and 2 keep their old meaning; 1 is now only what has no code
// of its own.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;    // anything else (a store in the way, a bad record, ...)
constexpr int kExitUsage = 2;      // a bad command line, or unreadable input to load
constexpr int kExitNotFound = 3;   // no such store, or no record under the key
constexpr int kExitInUse = 4;      // the store is open for writing elsewhere
constexpr int kExitCorrupt = 5;    // damaged or of another format version; salvage skipped some
constexpr int kExitNotClosed = 6;  // a commit slot does not read (try --recover)
constexpr int kExitIo = 7;         // input/output error, disk full or permission denied

// The exit code for a result of the library.
int ExitCodeOf(int16_t result);

// "storetool: WHAT: the result's text" on stderr.
void PrintError(const std::string &what, int16_t result);
// What may help after a failure to open `path`.
void PrintHint(const std::string &path, int16_t result, bool can_recover);
// The usage text.
void PrintUsage(std::FILE *to);

// Writes to stdout and remembers whether every write succeeded, so a full
// disk or a closed pipe ends in an input/output exit instead of a silently
// short dump.
bool WriteOut(const std::string &text);
// Flushes stdout: kExitOk, or kExitIo with the reason on stderr.
int FinishOutput();

// The command line after the command: options (words from "--" on) and
// operands.
struct Args {
    std::vector<std::string> options;
    std::vector<std::string> operands;
};

// A store open through the C interface, closed on every path out of a
// command.
class Handle {
  public:
    Handle() = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle();

    // On failure prints the reason and returns the exit code; 0 when open.
    int Open(const char *path, int16_t flags, int16_t access = VMX_ACCESS_READ,
             bool can_recover = false);
    // Closes it now, for a writer whose commit must be reported.
    int16_t Close();

    const int32_t *handle() const { return &handle_; }
    const std::string &path() const { return path_; }

    // The block layout, checked against the size the library reports so that
    // a disagreement is reported instead of read past.
    std::optional<BlockLayout> Layout(VmxStoreInfo *info_out = nullptr) const;

  private:
    int32_t handle_ = 0;
    std::string path_;
};

// The commands (read_commands.cc, write_commands.cc); each returns the exit
// code.
int Dump(const Args &args);
int Get(const Args &args);
int Verify(const Args &args);
int Info(const Args &args);
int Stat(const Args &args);
int Load(const Args &args);
int Salvage(const Args &args);

}  // namespace storetool
