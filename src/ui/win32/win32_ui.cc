#include "ui/win32/win32_ui.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <exception>
#include <new>

#include "platform/platform_error.h"
#include "ui/win32/form1.h"

namespace ui {

BoxStyle BoxStyleOf(rebuild::MessageStyle style, const std::optional<std::string> &title) {
    UINT icon = 0;
    switch (style) {
        case rebuild::MessageStyle::kWarning:
            icon = MB_ICONWARNING;
            break;
        case rebuild::MessageStyle::kInformation:
            icon = MB_ICONINFORMATION;
            break;
        case rebuild::MessageStyle::kPlain:
            break;
    }
    return {MB_OK | icon, Utf16FromUtf8(title.value_or(kApplicationTitle))};
}

void EndProcess(int status) {
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(status));
}

void ConnectStandardError() {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if ((error == nullptr || error == INVALID_HANDLE_VALUE) &&
        AttachConsole(ATTACH_PARENT_PROCESS)) {
        std::FILE *reopened = std::freopen("CONOUT$", "w", stderr);
        (void)reopened;  // without a console, reports go nowhere, as before
    }
    _setmode(_fileno(stderr), _O_BINARY);
}

void Win32Ui::ShowBox(const std::string &text, UINT flags, const std::wstring &title) {
    HWND owner = window_ ? window_->hwnd() : nullptr;
    // The box takes the focus and, by disabling its owner, leaves none on
    // the window once it is gone.
    HWND focus = GetFocus();
    MessageBoxW(owner, Utf16FromUtf8(text).c_str(), title.c_str(), flags);
    if (focus && IsWindow(focus) && owner && IsChild(owner, focus)) {
        // The system hands the activation back to the owner as the box goes,
        // unless the keyboard went elsewhere in between (an X server without
        // a window manager gives it to whatever lies under the pointer): the
        // box was ours, so the window takes it back.
        if (GetActiveWindow() != owner) SetActiveWindow(owner);
        SetFocus(focus);
    }
}

void Win32Ui::ShowMessage(const std::string &text, rebuild::MessageStyle style,
                          const std::optional<std::string> &title) {
    const BoxStyle box = BoxStyleOf(style, title);
    ShowBox(text, box.flags, box.title);
}

void Win32Ui::Pause(int milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

void Win32Ui::PumpEvents() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // The program ends only through EndProgram; a stray quit is no
        // reason to stop handling the window.
        if (message.message == WM_QUIT) continue;
        if (window_) {
            window_->Dispatch(message);
        } else {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

void Win32Ui::EndProgram(rebuild::ExitStatus status) {
    EndProcess(static_cast<int>(status));
}

void Win32Ui::Report(const std::string &line) {
    const std::string whole = "ricostruisci-velko: " + line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

void Win32Ui::RunHandler(const std::function<void()> &handler) {
    const std::optional<HandlerFailure> failure = RunCatching(handler);
    if (!failure) return;
    Report(failure->report);
    ShowBox(failure->text, kCriticalBoxFlags, Utf16FromUtf8(kApplicationTitle));
    EndProcess(static_cast<int>(rebuild::ExitStatus::kPlatformError));
}

}  // namespace ui
