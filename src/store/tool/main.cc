// storetool: the inspector and keeper of a vbis4032 store, for people and
// scripts.
//
// It prints a store's records, one record, a description of the store or of
// its pages, checks it, loads records back from a dump and salvages what
// still reads from a damaged store, using only the library's public C
// interface: what it shows is what any other program of the suite would
// read. Output is one line per record with tab-separated fields, texts
// escaped so that every line stays one line and reads back exactly. Each
// kind of failure has an exit code of its own (kExit* in tool.h, and the manual
// page man/storetool.1); the reason goes to stderr, naming the store and the
// key.
//
// main.cc reads the command line and runs the command; tool.h has what the
// commands share, dump_text.h the text form of records.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tool/tool.h"
#include "vbis4032.h"

namespace storetool {
namespace {

int Version() {
    const char *library = nullptr;
    int16_t result = VmxVersion(&library);
    WriteOut(std::string("storetool ") + VMX_VERSION + "\nlibrary vbis4032 " +
             (result == VMX_OK && library != nullptr ? library : "unknown") + "\n");
    return FinishOutput();
}

int UsageError(const std::string &problem) {
    if (!problem.empty()) std::fprintf(stderr, "storetool: %s\n", problem.c_str());
    PrintUsage(stderr);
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
}  // namespace storetool

int main(int argc, char **argv) {
    using namespace storetool;
    if (argc < 2) return UsageError("");
    std::string_view command = argv[1];
    if (command == "-h" || command == "--help") {
        PrintUsage(stdout);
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
