// storetool's tests on Windows: CreateProcessW with the output redirected to
// inherited file handles; the second process is this test program started
// again with a flag (main below), since Windows has no fork.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "storetool_test_system.h"

namespace storetool_test {
namespace {

// The flag that main checks as the first of exactly two arguments, to act as the writer for the
// store named by the second argument instead of running the tests.
constexpr char kWriterFlag[] = "--storetool-test-writer";

std::wstring Widen(const std::string &text) {
    std::wstring wide(text.size(), L'\0');
    // Converts from the system's ANSI code page into a buffer of as many wide characters as there
    // are bytes.
    int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                static_cast<int>(wide.size()));
    // When the conversion fails, n is 0 and the result is empty rather than a run of NUL
    // characters.
    wide.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return wide;
}

// One argument as the C runtime of the program splits the command line
// back: quoted, with backslashes doubled only before a quote.
std::wstring Quote(const std::wstring &arg) {
    // A word with no whitespace or quote passes as it is; an empty word is still quoted, as "", so
    // that it stays an argument.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring quoted = L"\"";
    for (auto it = arg.begin();; ++it) {
        size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        // Before a quote, each backslash is doubled and one more escapes the quote: a\"b becomes
        // "a\\\"b".
        if (*it == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            // Backslashes not followed by a quote are literal to the runtime and are copied
            // unchanged.
            quoted.append(backslashes, L'\\');
        }
        quoted.push_back(*it);
    }
    quoted.push_back(L'"');
    return quoted;
}

std::string LastError(const char *what) {
    return std::string(what) + " failed with error " + std::to_string(GetLastError());
}

// Runs the command line and waits for it, with stdout and stderr as given.
int Run(const std::wstring &program, std::wstring command, HANDLE in, HANDLE out, HANDLE err,
        std::string *error) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // With STARTF_USESTDHANDLES the child takes the three handles below as its standard streams;
    // they must be inheritable, and the TRUE passed to CreateProcessW lets them be inherited.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    // command is taken by value because CreateProcessW may write into the command-line buffer it
    // is given.
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &info)) {
        *error = LastError("CreateProcessW");
        return -1;
    }
    CloseHandle(info.hThread);
    int code = -1;
    // After 60 seconds the child is killed with exit code 97, and -1 is returned with the error
    // set.
    if (WaitForSingleObject(info.hProcess, 60'000) != WAIT_OBJECT_0) {
        TerminateProcess(info.hProcess, 97);
        *error = "the program did not end within a minute";
    } else {
        DWORD exit_code = 0;
        if (GetExitCodeProcess(info.hProcess, &exit_code)) {
            code = static_cast<int>(exit_code);
        } else {
            *error = LastError("GetExitCodeProcess");
        }
    }
    CloseHandle(info.hProcess);
    return code;
}

HANDLE CreateOutput(const std::string &path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// argv[0] is both the program's path and the first word of the command line. The output files are
// truncated or created, and an empty in_path leaves the child with a null standard input.
int RunProgram(const std::vector<std::string> &argv, const std::string &out_path,
               const std::string &err_path, std::string *error, const std::string &in_path) {
    const std::wstring program = Widen(argv[0]);
    std::wstring command = Quote(program);
    for (size_t i = 1; i < argv.size(); ++i) command += L" " + Quote(Widen(argv[i]));
    HANDLE out = CreateOutput(out_path);
    HANDLE err = CreateOutput(err_path);
    HANDLE in = nullptr;
    if (!in_path.empty()) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        in = CreateFileW(Widen(in_path).c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    int code = -1;
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) {
        *error = LastError("CreateFileW");
    } else {
        code = Run(program, command, in, out, err, error);
    }
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    // in stays nullptr when no input file was asked for, so only a handle that was actually opened
    // is closed.
    if (in != nullptr && in != INVALID_HANDLE_VALUE) CloseHandle(in);
    return code;
}

int PutWithoutClosingInAnotherProcess(const std::string &store) {
    std::wstring exe(32768, L'\0');
    // The buffer holds the longest extended Windows path, and it is cut to the length
    // GetModuleFileNameW reports.
    exe.resize(GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
    std::wstring command = Quote(exe) + L" " + Widen(kWriterFlag) + L" " + Quote(Widen(store));
    std::string error;
    // The writer shares this process's stdout and stderr, so its messages appear in the test
    // output.
    int code = Run(exe, command, nullptr, GetStdHandle(STD_OUTPUT_HANDLE),
                   GetStdHandle(STD_ERROR_HANDLE), &error);
    if (code < 0) ADD_FAILURE() << error;
    return code;
}

}  // namespace storetool_test

// The test program's entry: the writer started by
// PutWithoutClosingInAnotherProcess, or the tests.
int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], storetool_test::kWriterFlag) == 0) {
        // _Exit ends the process without flushing or running destructors, so the store is left
        // open as if the process had been stopped.
        std::_Exit(storetool_test::PutWithoutClosing(argv[2]));  // as if stopped
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
