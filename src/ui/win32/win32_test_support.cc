/*
 * Lets window tests run code that would otherwise block on message boxes. PumpPending drains this
 * thread's queue through Form1::Dispatch without waiting. A BoxCloser starts a 5 ms thread timer
 * and sets active_closer, which Poll reads. Because whatever message loop is running, a message
 * box's own loop included, dispatches the timer, Poll can find the box, record its title, text,
 * buttons, icon and owner state in seen, call on_seen, and close the box with an IDOK click.
 */
#include "ui/win32/win32_test_support.h"

#include "ui/win32/form1.h"

namespace ui {
namespace {

BoxCloser *active_closer = nullptr;

std::string TextOf(HWND hwnd) {
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    text.resize(
        static_cast<size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
    return Utf8FromUtf16(text);
}

std::string ClassOf(HWND hwnd) {
    wchar_t name[64] = {};
    GetClassNameW(hwnd, name, 64);
    return Utf8FromUtf16(name);
}

BOOL CALLBACK FindBox(HWND hwnd, LPARAM found) {
    // #32770 is the system dialog class; returning FALSE at the first visible match stops the
    // enumeration.
    if (ClassOf(hwnd) == "#32770" && IsWindowVisible(hwnd)) {
        *reinterpret_cast<HWND *>(found) = hwnd;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK NoteControl(HWND control, LPARAM seen_box) {
    auto &box = *reinterpret_cast<SeenBox *>(seen_box);
    if (!IsWindowVisible(control)) return TRUE;
    const std::string kind = ClassOf(control);
    if (_stricmp(kind.c_str(), "Button") == 0) {
        box.buttons.push_back(TextOf(control));
    } else if (_stricmp(kind.c_str(), "Static") == 0) {
        if (SendMessageW(control, STM_GETICON, 0, 0) != 0) box.has_icon = true;
        const std::string text = TextOf(control);
        if (!text.empty()) box.text = text;
    }
    return TRUE;
}

}  // namespace

void PumpPending(Form1 &form) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) form.Dispatch(message);
}

BoxCloser::BoxCloser() : timer_(SetTimer(nullptr, 0, 5, Poll)) {
    active_closer = this;
}

BoxCloser::~BoxCloser() {
    KillTimer(nullptr, timer_);
    active_closer = nullptr;
}

void CALLBACK BoxCloser::Poll(HWND, UINT, UINT_PTR, DWORD) {
    if (!active_closer) return;
    HWND box = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), FindBox, reinterpret_cast<LPARAM>(&box));
    if (!box) return;
    SeenBox seen{TextOf(box), "", {}, false, GetWindow(box, GW_OWNER), false};
    seen.owner_enabled = seen.owner && IsWindowEnabled(seen.owner);
    EnumChildWindows(box, NoteControl, reinterpret_cast<LPARAM>(&seen));
    active_closer->seen.push_back(seen);
    if (active_closer->on_seen) active_closer->on_seen(seen);
    SendMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
}

}  // namespace ui
