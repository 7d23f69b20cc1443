// Form1, the program's only window on Windows: one sentence on what the
// program does, and two buttons. It holds no logic: "OK" and "Annulla" call
// what they are given, and so does a close request from the window's frame.
//
// The window is a plain top-level window, not a dialog, and does its own
// keyboard navigation (see Dispatch): Tab and Shift+Tab move between the
// buttons, Enter presses the button that has the focus, Escape does nothing.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

namespace ui {

inline constexpr char kCaption[] = "Ricostruzione archivio Velko";
inline constexpr char kLabelText[] =
    "Questo programma ricostruisce l'archivio velko. Il nome dell'azienda sarà uguale al suo "
    "codice.";
inline constexpr char kFontFace[] = "MS Sans Serif";

// The controls' ids. Never IDOK or IDCANCEL: the system sends those for Enter
// and Escape in places of its own choosing, and they must not pass for clicks.
inline constexpr int kLabel1Id = 100;
inline constexpr int kCommand1Id = 101;
inline constexpr int kCommand2Id = 102;

// The layout is drawn up in twips, 1440 to the inch.
struct TwipsRect {
    int left, top, width, height;
};
inline constexpr int kClientWidthTwips = 4545;
inline constexpr int kClientHeightTwips = 1920;
inline constexpr TwipsRect kLabel1Twips{120, 120, 4335, 495};
inline constexpr TwipsRect kCommand1Twips{840, 1320, 1215, 375};
inline constexpr TwipsRect kCommand2Twips{2400, 1320, 1215, 375};
// 9.75 points, in hundredths of a point.
inline constexpr int kFontCentipoints = 975;

int PixelsFromTwips(int twips, int dpi);
// The control's rectangle in client pixels at `dpi` dots per inch.
RECT PixelRect(const TwipsRect &twips, int dpi);
// The font's height as a LOGFONT wants it: negative, the em height in pixels.
int FontHeight(int dpi);

// UTF-16 for the system's wide calls, and back.
std::wstring Utf16FromUtf8(std::string_view text);
std::string Utf8FromUtf16(std::wstring_view text);

class Form1 {
  public:
    // `ok_clicked` runs for each click on "OK"; `end_program` for a click on
    // "Annulla" and for a close request, and is expected not to return.
    // The window is made at the screen's dots per inch, hidden; Show shows it.
    Form1(std::function<void()> ok_clicked, std::function<void()> end_program);
    ~Form1();
    Form1(const Form1 &) = delete;
    Form1 &operator=(const Form1 &) = delete;

    // Shows the window and puts the focus on "OK".
    void Show();

    // Handles one message taken from the thread's queue: the window's keys
    // first, then the usual translation and dispatch. Every message loop of
    // the program goes through here, the pump pass included.
    void Dispatch(const MSG &message);

    HWND hwnd() const { return hwnd_; }
    HWND Label1() const { return label1_; }
    HWND Command1() const { return command1_; }
    HWND Command2() const { return command2_; }
    int dpi() const { return dpi_; }

  private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
    // Whether `message` was a key of the window's own, now handled.
    bool HandleKey(const MSG &message);
    HWND Create(const char *control_class, const char *text, DWORD style, const TwipsRect &place,
                int id);

    std::function<void()> ok_clicked_;
    std::function<void()> end_program_;
    int dpi_ = 96;
    HFONT font_ = nullptr;
    HWND hwnd_ = nullptr;
    HWND command1_ = nullptr;
    HWND command2_ = nullptr;
    HWND label1_ = nullptr;
    // The control that had the focus when the window was last deactivated;
    // it gets it back on activation, as in a dialog.
    HWND focus_ = nullptr;
};

}  // namespace ui
