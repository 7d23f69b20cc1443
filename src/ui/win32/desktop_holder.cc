// desktop_holder: keeps wine's desktop up for a whole test run.
//
// The first window of a wine session starts the desktop process, which takes
// about ten seconds under Xvfb, and the desktop closes again a moment after
// the last process that used it ends. Test programs each create windows and
// end, so without a process that outlives them every window test would pay
// for a fresh desktop. scripts/test-windows.sh starts this program before the
// tests, detached from every test's pipes, and waits until it says "ready".
//
// It shows nothing: a message-only window receives no broadcast and takes no
// focus, so it stays out of the way of the tests' windows and keys. It ends
// with the wine session (wineserver -k) or on WM_QUIT.
#include <windows.h>

#include <cstdio>

int main() {
    // The desktop window exists once the desktop process is up.
    if (GetDesktopWindow() == nullptr) {
        std::fputs("no desktop\n", stderr);
        return 1;
    }
    HWND window = CreateWindowExW(0, L"STATIC", L"desktop_holder", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "no window: error %lu\n", GetLastError());
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return 0;
}
