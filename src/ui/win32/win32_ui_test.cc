// Message boxes, the pump pass and the end of the program on Windows.
#include "ui/win32/win32_ui.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <io.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "ui/win32/form1.h"
#include "ui/win32/win32_test_support.h"

namespace ui {
namespace {

using rebuild::MessageStyle;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Each case goes through BoxStyleOf: the switch adds the style's icon to MB_OK, and value_or uses
// kApplicationTitle only when the optional is empty, so an empty title stays empty. The style cast
// from 16 matches no case in the switch, so its icon stays 0 and the flags are MB_OK alone.
TEST(BoxStyleTest, StyleGivesTheIconAndTheOkButtonAloneAndTitleFallsBackToTheApplications) {
    struct Case {
        const char *name;
        MessageStyle style;
        std::optional<std::string> title;
        UINT flags;
        std::wstring shown_title;
    };
    const Case cases[] = {
        {"plain, no title", MessageStyle::kPlain, std::nullopt, MB_OK, L"Ricostruisci velko"},
        {"warning, no title", MessageStyle::kWarning, std::nullopt, MB_OK | MB_ICONWARNING,
         L"Ricostruisci velko"},
        {"information, no title", MessageStyle::kInformation, std::nullopt,
         MB_OK | MB_ICONINFORMATION, L"Ricostruisci velko"},
        {"information, empty title", MessageStyle::kInformation, "", MB_OK | MB_ICONINFORMATION,
         L""},
        {"warning, a title with an accent", MessageStyle::kWarning, "Attenzione: è così",
         MB_OK | MB_ICONWARNING, L"Attenzione: \u00E8 cos\u00EC"},
        {"a style of no known kind", static_cast<MessageStyle>(16), std::nullopt, MB_OK,
         L"Ricostruisci velko"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The accented title checks that Utf16FromUtf8 turns each two-byte UTF-8 letter into one
        // UTF-16 unit.
        const BoxStyle box = BoxStyleOf(c.style, c.title);
        EXPECT_EQ(box.flags, c.flags);
        EXPECT_EQ(box.title, c.shown_title);
    }
    // The numbers the rebuild's messages are written with are the system's.
    EXPECT_EQ(static_cast<UINT>(MessageStyle::kWarning), static_cast<UINT>(MB_ICONWARNING));
    EXPECT_EQ(static_cast<UINT>(MessageStyle::kInformation), static_cast<UINT>(MB_ICONINFORMATION));
    // The critical box uses the same OK-only button set as the other boxes and the error icon,
    // with no other flag.
    EXPECT_EQ(kCriticalBoxFlags, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_EQ(kCriticalBoxFlags, 16u);
}

// Each test gets a real, shown Form1. Its OK handler logs "ok" and then runs on_ok, and its other
// callback logs "end" and returns. SetUp pumps the window's startup messages, so every test starts
// with an idle window.
class Win32UiTest : public testing::Test {
  protected:
    void SetUp() override {
        form = std::make_unique<Form1>(
            [this] {
                log.push_back("ok");
                if (on_ok) on_ok();
            },
            [this] { log.push_back("end"); });
        win32_ui.SetWindow(form.get());
        form->Show();
        PumpPending(*form);
    }

    // Queues a whole click on the button, to be handled by the next pump
    // pass, as a click the operator made while the program was busy.
    static void PostClick(HWND button) {
        // The point 10,10 is in client coordinates, inside the button. Posting both messages
        // rather than sending them leaves the click queued until a pump pass takes it.
        const LPARAM inside = MAKELPARAM(10, 10);
        PostMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, inside);
        PostMessageW(button, WM_LBUTTONUP, 0, inside);
    }

    // Bound to form in SetUp, so its boxes are owned by the window and its pump pass goes through
    // Form1::Dispatch.
    Win32Ui win32_ui;
    std::unique_ptr<Form1> form;
    std::vector<std::string> log;
    // Empty unless a test sets it, so a plain OK click only logs "ok".
    std::function<void()> on_ok;
};

TEST_F(Win32UiTest, BoxIsModalToTheWindowWithItsTitleTextAndTheOkButtonAlone) {
    struct Case {
        const char *name;
        MessageStyle style;
        std::optional<std::string> title;
        bool has_icon;
        std::string shown_title;
    };
    const Case cases[] = {
        {"plain, no title", MessageStyle::kPlain, std::nullopt, false, "Ricostruisci velko"},
        {"warning, no title", MessageStyle::kWarning, std::nullopt, true, "Ricostruisci velko"},
        {"information, empty title", MessageStyle::kInformation, "", true, ""},
        {"warning, a title", MessageStyle::kWarning, "Attenzione", true, "Attenzione"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // MessageBoxW does not return until the box is closed, so ShowMessage comes back here only
        // once the box is gone. seen holds what was recorded about the one box shown.
        BoxCloser closer;

        win32_ui.ShowMessage("Non risultano gli archivi necessari", c.style, c.title);

        ASSERT_EQ(closer.seen.size(), 1u);
        const SeenBox &box = closer.seen[0];
        EXPECT_EQ(box.title, c.shown_title);
        // The box title is the program's name or the given title, never the window's caption.
        EXPECT_NE(box.title, kCaption);
        EXPECT_EQ(box.text, "Non risultano gli archivi necessari");
        EXPECT_THAT(box.buttons, ElementsAre("OK"));
        EXPECT_EQ(box.has_icon, c.has_icon);
        EXPECT_EQ(box.owner, form->hwnd());
        // MessageBoxW disables its owner while the box is up. The next check shows the owner
        // enabled again once the box is gone.
        EXPECT_FALSE(box.owner_enabled) << "the window took clicks while the box was up";
        EXPECT_TRUE(IsWindowEnabled(form->hwnd()));
    }
}

TEST_F(Win32UiTest, BoxKeepsTheTextsAccentsAndLines) {
    BoxCloser closer;
    win32_ui.ShowMessage("L'archivio velko non è stato modificato.\nRiprovare.",
                         MessageStyle::kWarning, std::nullopt);
    ASSERT_EQ(closer.seen.size(), 1u);
    EXPECT_EQ(closer.seen[0].text, "L'archivio velko non \xC3\xA8 stato modificato.\nRiprovare.");
}

// Both buttons are tried, since ShowBox saves GetFocus before the box and calls SetFocus with it
// afterwards, but only when that window is still a child of the owner.
TEST_F(Win32UiTest, ButtonThatHadTheFocusHasItAgainAfterTheBox) {
    for (HWND button : {form->Command2(), form->Command1()}) {
        SetFocus(button);
        PumpPending(*form);
        BoxCloser closer;
        win32_ui.ShowMessage("Operazione effettuata", MessageStyle::kPlain, "");
        // Pumping after the box lets any activation messages left by its closing run before the
        // focus is checked.
        PumpPending(*form);
        ASSERT_EQ(closer.seen.size(), 1u);
        EXPECT_EQ(GetFocus(), button);
    }
}

// The click is queued, so nothing runs until PumpEvents takes it. With the queue empty,
// PeekMessageW finds nothing and the second pass returns at once.
TEST_F(Win32UiTest, PumpPassHandlesWhatIsPendingAndReturns) {
    PostClick(form->Command1());

    win32_ui.PumpEvents();

    EXPECT_EQ(log, std::vector<std::string>{"ok"});
    win32_ui.PumpEvents();  // returns with nothing pending
    EXPECT_EQ(log.size(), 1u);
}

// This is re-entry: the first OK run queues a second request and pumps. That pass dispatches the
// request, so the handler runs again at depth 2 and returns before the outer pass logs "pump pass
// over".
TEST_F(Win32UiTest, PendingClickOrEnterOnOkRunsTheHandlerAgainInsideThePumpPass) {
    struct Case {
        const char *name;
        std::function<void()> request;
    };
    const Case cases[] = {
        {"click", [this] { PostClick(form->Command1()); }},
        {"Enter",
         [this] {
             SetFocus(form->Command1());
             PostMessageW(form->Command1(), WM_KEYDOWN, VK_RETURN, 1);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        int depth = 0;
        // Only depth 1 queues a request and pumps, so the nesting stops at depth 2. Log for one
        // case: "ok", "depth 1", then the inner pass adds "ok", "depth 2", and "pump pass over"
        // comes last.
        on_ok = [&] {
            ++depth;
            log.push_back("depth " + std::to_string(depth));
            if (depth == 1) {
                c.request();
                win32_ui.PumpEvents();
                log.push_back("pump pass over");
            }
            --depth;
        };

        // This first click, taken by PumpPending, starts the handler at depth 1.
        PostClick(form->Command1());
        PumpPending(*form);

        EXPECT_EQ(log,
                  (std::vector<std::string>{"ok", "depth 1", "ok", "depth 2", "pump pass over"}));
    }
}

// A Cancel click or WM_CLOSE queued while OK's handler runs is handled in that handler's own pump
// pass and reaches the end callback. Here that callback only logs, so control comes back to log
// "pump pass over".
TEST_F(Win32UiTest, PendingAnnullaOrCloseRequestEndsTheProgramInsideThePumpPass) {
    struct Case {
        const char *name;
        std::function<void()> request;
    };
    const Case cases[] = {
        {"Annulla", [this] { PostClick(form->Command2()); }},
        {"close request", [this] { PostMessageW(form->hwnd(), WM_CLOSE, 0, 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        on_ok = [&] {
            c.request();
            win32_ui.PumpEvents();
            log.push_back("pump pass over");
        };

        PostClick(form->Command1());
        PumpPending(*form);

        EXPECT_EQ(log, (std::vector<std::string>{"ok", "end", "pump pass over"}))
            << "the fake end returns; the real one never does";
    }
}

// RunCatching finds no failure, so RunHandler returns without showing a box or ending the process.
TEST_F(Win32UiTest, HandlerWithoutErrorReturnsNormally) {
    bool ran = false;
    win32_ui.RunHandler([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST_F(Win32UiTest, ReportIsOneLineOnStandardErrorInUtf8WithoutCarriageReturn) {
    char path[MAX_PATH];
    char dir[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
    ASSERT_NE(GetTempFileNameA(dir, "rep", 0, path), 0u);
    // Flushing first keeps output already buffered in stderr out of the temporary file.
    std::fflush(stderr);
    const int saved = _dup(_fileno(stderr));
    {
        std::FILE *file = std::fopen(path, "wb");
        ASSERT_NE(file, nullptr);
        // stderr's descriptor now refers to the file. The FILE can then be closed, because the
        // descriptor made by _dup2 stays open on its own.
        _dup2(_fileno(file), _fileno(stderr));
        std::fclose(file);
    }
    // This puts stderr in binary mode, so Report's "\n" is written as LF alone and not CRLF.
    ConnectStandardError();
    win32_ui.Report("VmxKill C:\\dati\\temp: risultato 3 (in uso, è così)");
    std::fflush(stderr);
    // Restoring the saved descriptor sends later test output back to the real standard error.
    _dup2(saved, _fileno(stderr));
    _close(saved);

    std::ifstream in(path, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    in.close();
    DeleteFileA(path);
    EXPECT_EQ(written,
              "ricostruisci-velko: VmxKill C:\\dati\\temp: risultato 3 (in uso, \xC3\xA8 "
              "cos\xC3\xAC)\n");
}

// The real end of the program can only be watched from outside: these run in
// a child process.
using Win32UiDeathTest = Win32UiTest;

// EXPECT_EXIT runs the block in a child process. EndProcess flushes before ExitProcess, so "before
// the end" reaches stderr, and the process ends before "after the end" is written.
TEST_F(Win32UiDeathTest, EndProgramEndsTheProcessAtOnceWithItsStatus) {
    for (auto status : {rebuild::ExitStatus::kDone, rebuild::ExitStatus::kNotRebuilt}) {
        EXPECT_EXIT(
            {
                std::fputs("before the end\n", stderr);
                win32_ui.EndProgram(status);
                std::fputs("after the end\n", stderr);
            },
            testing::ExitedWithCode(static_cast<int>(status)),
            AllOf(HasSubstr("before the end"), Not(HasSubstr("after"))));
    }
}

// In the child, on_seen prints each box's icon, title, text and button count to stderr, so the
// parent can check them. RunHandler reports the detail, shows the critical box, and ends with
// kPlatformError. The test expects that status to be exit code 1, and "handler returned" never to
// appear.
TEST_F(Win32UiDeathTest, AnEscapingErrorIsShownCriticalInItalianAndEndsTheProgramWithFailure) {
    struct Row {
        const char *what;
        std::function<void()> fail;
        std::string text;
        std::string reported;
    };
    const Row rows[] = {
        {"a platform error",
         [] {
             throw rebuild::PlatformError(
                 "Impossibile leggere la cartella \"C:\\dati\": accesso negato.\nChiedere i "
                 "permessi.",
                 rebuild::FailureCause::kPermissionDenied, "C:\\dati: Accesso negato");
         },
         "Impossibile leggere la cartella \"C:\\dati\": accesso negato.\nChiedere i permessi.",
         "(C:\\dati: Accesso negato)"},
        {"exhausted memory", [] { throw std::bad_alloc(); }, kOutOfMemoryMessage,
         "memoria esaurita"},
        {"an error of the program", [] { throw std::logic_error("vector::at"); },
         kUnexpectedErrorMessage, "errore imprevisto: vector::at"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EXIT(
            {
                BoxCloser closer;
                closer.on_seen = [](const SeenBox &box) {
                    std::fprintf(stderr, "box icon=%d title=%s text=%s buttons=%zu\n",
                                 box.has_icon ? 1 : 0, box.title.c_str(), box.text.c_str(),
                                 box.buttons.size());
                };
                win32_ui.RunHandler(row.fail);
                std::fputs("handler returned\n", stderr);
            },
            testing::ExitedWithCode(1),
            AllOf(HasSubstr("box icon=1 title=Ricostruisci velko text=" + row.text + " buttons=1"),
                  HasSubstr("ricostruisci-velko: "), HasSubstr(row.reported),
                  Not(HasSubstr("handler returned"))));
    }
}

}  // namespace
}  // namespace ui
