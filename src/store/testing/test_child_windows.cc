// The tests' child process on Windows, which has no fork: the test program
// starts itself again with a flag that names the role (main below), and talks
// with the child over its standard input and output. The child reports one
// byte when its role is done, then waits for one byte before it ends.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "testing/test_child.h"

namespace vbis::test {
namespace {

constexpr char kChildFlag[] = "--vbis-test-child=";

std::wstring Widen(const std::string &text) {
    std::wstring wide(text.size(), L'\0');
    int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                static_cast<int>(wide.size()));
    wide.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return wide;
}

}  // namespace

struct Child::Process {
    HANDLE process = nullptr;
    HANDLE to_child = nullptr;
    HANDLE from_child = nullptr;
    bool finished = false;
};

Child::Child(ChildRole role, const std::string &base) : process_(std::make_unique<Process>()) {
    Process &p = *process_;
    // The child's ends of the pipes are inherited; the parent's ends are not,
    // so the child sees the end of its input if the parent goes away.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE child_in = nullptr, child_out = nullptr;
    if (!CreatePipe(&child_in, &p.to_child, &inherit, 0) ||
        !CreatePipe(&p.from_child, &child_out, &inherit, 0)) {
        throw std::runtime_error("CreatePipe");
    }
    SetHandleInformation(p.to_child, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(p.from_child, HANDLE_FLAG_INHERIT, 0);

    std::wstring exe(32768, L'\0');
    exe.resize(GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
    std::wstring command = L"\"" + exe + L"\" " + Widen(kChildFlag) +
                           std::to_wstring(static_cast<int>(role)) + L" \"" + Widen(base) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    BOOL started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &info);
    CloseHandle(child_in);
    CloseHandle(child_out);
    if (!started) throw std::runtime_error("CreateProcessW");
    CloseHandle(info.hThread);
    p.process = info.hProcess;

    char c;
    DWORD n = 0;
    if (!ReadFile(p.from_child, &c, 1, &n, nullptr) || n != 1) {
        throw std::runtime_error("the child died");
    }
}

Child::~Child() {
    if (!process_->finished) Finish();
    for (HANDLE h : {process_->process, process_->to_child, process_->from_child}) {
        if (h != nullptr) CloseHandle(h);
    }
}

int Child::Finish() {
    Process &p = *process_;
    p.finished = true;
    char c = 1;
    DWORD n = 0;
    if (!WriteFile(p.to_child, &c, 1, &n, nullptr) || n != 1) return -1;
    if (WaitForSingleObject(p.process, 60'000) != WAIT_OBJECT_0) {
        TerminateProcess(p.process, 97);
        return -1;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(p.process, &code)) return -1;
    return static_cast<int>(code);
}

}  // namespace vbis::test

// The test program's entry: a child started by Child runs its role, anything
// else runs the tests.
int main(int argc, char **argv) {
    using namespace vbis::test;
    const size_t flag = std::strlen(kChildFlag);
    if (argc == 3 && std::strncmp(argv[1], kChildFlag, flag) == 0) {
        int code = RunChildRole(static_cast<ChildRole>(std::atoi(argv[1] + flag)), argv[2]);
        char c = 1;
        DWORD n = 0;
        if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), &c, 1, &n, nullptr) || n != 1) {
            std::_Exit(99);
        }
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) || n != 1) {
            std::_Exit(98);
        }
        std::_Exit(code);  // no destructor, no exit handler: as if stopped
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
