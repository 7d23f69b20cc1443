/*
 * Builds the program's one top-level window from a layout measured in twips, and does its keyboard
 * handling. The constructor registers the window class once and creates the frame with the Form1
 * pointer as creation data, so WindowProc can tie the handle to the object. It then creates the
 * two buttons and the label as children, all in one shared font. Every queued message is meant to
 * pass through Dispatch, which handles Tab, Enter and Escape before the normal translation and
 * keeps focus_ on the last focused button. Handle turns button clicks and close requests into the
 * two callbacks, and on activation gives the focus back to focus_.
 */
#include "ui/win32/form1.h"

#include <utility>

namespace ui {
namespace {

constexpr wchar_t kWindowClass[] = L"RicostruisciVelkoForm1";
// A window of fixed size: no sizing border and no maximize box.
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// Reads the vertical dots per inch from a screen device context, and falls back to 96 when no
// context or no positive value comes back.
int ScreenDpi() {
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen) ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : 96;
}

}  // namespace

// MulDiv multiplies in 64 bits and rounds to nearest: 4545 twips at 96 dpi give 4545*96/1440 =
// 303, and 1215 twips at 144 dpi give 121.5, rounded to 122.
int PixelsFromTwips(int twips, int dpi) {
    return MulDiv(twips, dpi, 1440);
}

// Width and height are converted on their own and added to the converted corner, so a control's
// pixel size depends only on its size in twips: both buttons are 81 pixels wide at 96 dpi.
RECT PixelRect(const TwipsRect &twips, int dpi) {
    const int left = PixelsFromTwips(twips.left, dpi);
    const int top = PixelsFromTwips(twips.top, dpi);
    return {left, top, left + PixelsFromTwips(twips.width, dpi),
            top + PixelsFromTwips(twips.height, dpi)};
}

// Divides hundredths of a point by 7200 hundredths per inch: 975 at 96 dpi is 13, at 120 it is
// 16.25, rounded to 16, and at 144 it is 19.5, rounded to 20.
int FontHeight(int dpi) {
    return -MulDiv(kFontCentipoints, dpi, 72 * 100);
}

std::wstring Utf16FromUtf8(std::string_view text) {
    // A zero length would make the sizing call fail, so empty text returns at once.
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // The first call has no buffer and only returns the UTF-16 length; since the length is passed
    // explicitly, no terminator is counted, and std::wstring keeps its own.
    std::wstring wide(MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
    return wide;
}

std::string Utf8FromUtf16(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // The same two-pass sizing as Utf16FromUtf8, in the other direction.
    std::string narrow(
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(),
                        static_cast<int>(narrow.size()), nullptr, nullptr);
    return narrow;
}

Form1::Form1(std::function<void()> ok_clicked, std::function<void()> end_program)
    : ok_clicked_(std::move(ok_clicked)), end_program_(std::move(end_program)), dpi_(ScreenDpi()) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    // Each Form1 after the first, as in the tests, finds the class already registered and reuses
    // it.
    if (!GetClassInfoExW(instance, kWindowClass, &window_class)) {
        window_class = {};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = WindowProc;
        window_class.hInstance = instance;
        // The program's own icon (resource 1, which Explorer shows for the
        // file too) in the title bar; the system's where there is none, as
        // in the tests' programs.
        window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
        if (window_class.hIcon == nullptr) {
            window_class.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
        }
        window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        // A system colour index plus one is how a class background names a system colour; here the
        // client area is painted in the button face colour.
        window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        window_class.lpszClassName = kWindowClass;
        RegisterClassExW(&window_class);
    }

    // The layout was measured in this font, at normal weight, upright.
    font_ = CreateFontW(FontHeight(dpi_), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET,
                        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, Utf16FromUtf8(kFontFace).c_str());

    // This is the client size. AdjustWindowRectEx grows it by the caption and borders of
    // kWindowStyle, so at 96 dpi the client area comes out at 303 by 128, whatever the frame
    // measures.
    RECT outer{0, 0, PixelsFromTwips(kClientWidthTwips, dpi_),
               PixelsFromTwips(kClientHeightTwips, dpi_)};
    AdjustWindowRectEx(&outer, kWindowStyle, FALSE, 0);
    // WindowProc stores `this` on WM_NCCREATE, so hwnd_ is already set when this call returns and
    // can be the parent of the controls below. Without WS_VISIBLE the window stays hidden until
    // Show.
    CreateWindowExW(0, kWindowClass, Utf16FromUtf8(kCaption).c_str(), kWindowStyle, CW_USEDEFAULT,
                    CW_USEDEFAULT, outer.right - outer.left, outer.bottom - outer.top, nullptr,
                    nullptr, instance, this);

    // Created in tab order, so Tab goes from "OK" to "Annulla" and back.
    command1_ = Create("BUTTON", "OK", WS_TABSTOP | BS_PUSHBUTTON, kCommand1Twips, kCommand1Id);
    command2_ =
        Create("BUTTON", "Annulla", WS_TABSTOP | BS_PUSHBUTTON, kCommand2Twips, kCommand2Id);
    // SS_LEFT wraps the text at spaces.
    label1_ = Create("STATIC", kLabelText, SS_LEFT | SS_NOPREFIX, kLabel1Twips, kLabel1Id);
    // focus_ starts on OK, so the first WM_ACTIVATE or WM_SETFOCUS hands the focus to it.
    focus_ = command1_;
}

Form1::~Form1() {
    if (hwnd_) {
        // The pointer is cleared first, so the messages sent during DestroyWindow go to
        // DefWindowProcW and not to Handle on an object being destroyed.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
    // The font is deleted only after the window whose controls draw with it.
    if (font_) DeleteObject(font_);
}

HWND Form1::Create(const char *control_class, const char *text, DWORD style, const TwipsRect &place,
                   int id) {
    const RECT r = PixelRect(place, dpi_);
    // For a child window the menu argument carries the control id, which comes back in WM_COMMAND
    // and from GetDlgCtrlID.
    HWND control = CreateWindowExW(
        0, Utf16FromUtf8(control_class).c_str(), Utf16FromUtf8(text).c_str(),
        WS_CHILD | WS_VISIBLE | style, r.left, r.top, r.right - r.left, r.bottom - r.top, hwnd_,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
    // FALSE asks for no redraw; the window is still hidden at this point.
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    return control;
}

void Form1::Show() {
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    UpdateWindow(hwnd_);
    SetForegroundWindow(hwnd_);
    SetFocus(command1_);
    focus_ = command1_;
}

void Form1::Dispatch(const MSG &message) {
    // A key that HandleKey takes is neither translated nor dispatched, so no WM_CHAR for Tab,
    // Enter or Escape reaches a button.
    if (!HandleKey(message)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // This is read after dispatch, so a focus change made by the message is already in place.
    // Focus anywhere but on a button leaves focus_ as it was.
    HWND focus = GetFocus();
    if (focus == command1_ || focus == command2_) focus_ = focus;
}

bool Form1::HandleKey(const MSG &message) {
    if (message.message != WM_KEYDOWN) return false;
    // Keys for other windows of the thread, such as a message box, take the normal path.
    if (message.hwnd != hwnd_ && !IsChild(hwnd_, message.hwnd)) return false;
    HWND focus = GetFocus();
    switch (message.wParam) {
        case VK_TAB: {
            // With two buttons, forward and backward reach the same one.
            HWND next = GetNextDlgTabItem(hwnd_, focus, GetKeyState(VK_SHIFT) < 0);
            if (next) SetFocus(next);
            return true;
        }
        case VK_RETURN:
            // The focused button, never a default one wherever the focus is.
            if (focus == command1_ || focus == command2_) {
                // The message is sent rather than posted, so the callback has run before HandleKey
                // returns. It takes the same WM_COMMAND path as a mouse click, with the button's
                // own id.
                SendMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(focus), BN_CLICKED),
                             reinterpret_cast<LPARAM>(focus));
            }
            // Enter is swallowed even when the focus is on neither button.
            return true;
        case VK_ESCAPE:
            return true;
    }
    return false;
}

LRESULT CALLBACK Form1::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // WM_NCCREATE carries the creation data from the constructor's CreateWindowExW. Messages that
    // arrive before it find no pointer and go to DefWindowProcW.
    if (message == WM_NCCREATE) {
        auto *form =
            static_cast<Form1 *>(reinterpret_cast<CREATESTRUCTW *>(lparam)->lpCreateParams);
        form->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto *form = reinterpret_cast<Form1 *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    return form ? form->Handle(message, wparam, lparam)
                : DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT Form1::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_COMMAND:
            if (HIWORD(wparam) == BN_CLICKED) {
                if (LOWORD(wparam) == kCommand1Id) ok_clicked_();
                if (LOWORD(wparam) == kCommand2Id) end_program_();
            }
            // Anything else, IDOK and IDCANCEL the system makes of Enter and
            // Escape among them, is no click.
            return 0;
        // WM_CLOSE is not passed to DefWindowProcW, which would destroy the window; ending is left
        // to end_program_.
        case WM_CLOSE:
            end_program_();
            return 0;  // reached only when ending was faked, as in tests
        case WM_ACTIVATE:
            // Deactivation remembers the focused button, and activation restores it. Returning 0
            // without DefWindowProcW keeps the default handling from putting the focus on the
            // frame itself.
            if (LOWORD(wparam) == WA_INACTIVE) {
                HWND focus = GetFocus();
                if (focus == command1_ || focus == command2_) focus_ = focus;
            } else if (focus_) {
                SetFocus(focus_);
            }
            return 0;
        case WM_SETFOCUS:
            // The window itself never keeps the focus: a box that closes
            // leaves it here.
            if (focus_) SetFocus(focus_);
            return 0;
    }
    // Every other message, painting and the frame's own messages among them, gets the default
    // handling.
    return DefWindowProcW(hwnd_, message, wparam, lparam);
}

}  // namespace ui
