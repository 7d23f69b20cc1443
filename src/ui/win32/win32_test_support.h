// Support for tests of the window: a pass over the pending messages, and a
// closer for message boxes that notes what each box showed.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace ui {

class Form1;

// Handles the messages pending on this thread through the window's own
// dispatch, as the program's loops do.
void PumpPending(Form1 &form);

// What a message box showed when it was closed.
struct SeenBox {
    std::string title;
    std::string text;                  // the message, UTF-8
    std::vector<std::string> buttons;  // the buttons' texts
    bool has_icon;
    HWND owner;
    bool owner_enabled;  // false while a modal box is up
};

// While it lives, polls for a message box of this thread and closes it with
// its OK button as soon as one is up. The poll is a thread timer, so it runs
// inside the box's own message loop and the test never waits longer than the
// box takes to open.
class BoxCloser {
  public:
    BoxCloser();
    ~BoxCloser();
    BoxCloser(const BoxCloser &) = delete;
    BoxCloser &operator=(const BoxCloser &) = delete;

    std::vector<SeenBox> seen;
    // Called with each box just before it is closed.
    std::function<void(const SeenBox &)> on_seen;

  private:
    static void CALLBACK Poll(HWND, UINT, UINT_PTR, DWORD);

    UINT_PTR timer_;
};

}  // namespace ui
