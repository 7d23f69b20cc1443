// The window as the operator meets it: texts, layout, font, focus and keys.
// Keys are posted to the control that has the focus and handled by the
// window's own dispatch, the way the program's loop takes them.
#include "ui/win32/form1.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "ui/win32/win32_test_support.h"

namespace ui {
namespace {

// Uses a fixed buffer of 256 UTF-16 units, which is enough for the form's texts; longer texts come
// back cut.
std::string TextOf(HWND hwnd) {
    wchar_t text[256] = {};
    GetWindowTextW(hwnd, text, 256);
    return Utf8FromUtf16(text);
}

// The rectangle of `control` in the client pixels of its window.
RECT PlaceOf(HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    // The two points are the rectangle's corners, mapped from screen coordinates to the parent's
    // client coordinates.
    MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT *>(&r), 2);
    return r;
}

// Formats a rectangle as its corner and size, for example (56, 88) 81 x 25, so a failing
// comparison prints both sides readably.
std::string Show(const RECT &r) {
    return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ") " +
           std::to_string(r.right - r.left) + " x " + std::to_string(r.bottom - r.top);
}

class Form1Test : public testing::Test {
  protected:
    void SetUp() override {
        // The callbacks only count. Annulla and a close request therefore return instead of ending
        // the process, and the window stays up for the next checks.
        form = std::make_unique<Form1>([this] { ++ok_clicks; }, [this] { ++program_ends; });
        form->Show();
        // Drains the messages queued by showing the window, so each test starts with the form
        // shown and the focus on OK.
        PumpPending(*form);
    }

    // Posts a key press to the control that has the focus, and handles it.
    void Press(WPARAM key) {
        // A key posted to the focused control reaches Dispatch with that control as message.hwnd,
        // which HandleKey accepts as a child of the form.
        HWND target = GetFocus() ? GetFocus() : form->hwnd();
        PostMessageW(target, WM_KEYDOWN, key, 1);
        // In lParam the repeat count is 1; for the release, bit 30 marks the key as previously
        // down and bit 31 marks it as being released.
        PostMessageW(target, WM_KEYUP, key, 1 | (1u << 30) | (1u << 31));
        PumpPending(*form);
    }

    int ok_clicks = 0;
    int program_ends = 0;
    std::unique_ptr<Form1> form;
};

TEST_F(Form1Test, ShowsItsCaptionTextAndTwoButtonsOnly) {
    EXPECT_EQ(TextOf(form->hwnd()), "Ricostruzione archivio Velko");
    // This is compared in UTF-8 after Utf8FromUtf16. The check below looks at the UTF-16 text
    // itself.
    EXPECT_EQ(TextOf(form->Label1()),
              "Questo programma ricostruisce l'archivio velko. Il nome dell'azienda sar"
              "\xC3\xA0 uguale al suo codice.");
    wchar_t wide[256] = {};
    GetWindowTextW(form->Label1(), wide, 256);
    EXPECT_NE(std::wstring(wide).find(L"sar\u00E0 "), std::wstring::npos)
        << "the à is one UTF-16 character";
    EXPECT_EQ(TextOf(form->Command1()), "OK");
    EXPECT_EQ(TextOf(form->Command2()), "Annulla");

    // Walks the form's direct children; the set catches an extra or a missing control, not only a
    // wrong text.
    std::set<HWND> children;
    for (HWND child = GetWindow(form->hwnd(), GW_CHILD); child;
         child = GetWindow(child, GW_HWNDNEXT)) {
        EXPECT_TRUE(IsWindowVisible(child)) << TextOf(child);
        children.insert(child);
    }
    EXPECT_EQ(children, (std::set<HWND>{form->Label1(), form->Command1(), form->Command2()}));
    EXPECT_EQ(GetDlgCtrlID(form->Command1()), kCommand1Id);
    EXPECT_EQ(GetDlgCtrlID(form->Command2()), kCommand2Id);
    for (int id : {kLabel1Id, kCommand1Id, kCommand2Id}) {
        EXPECT_NE(id, IDOK);
        EXPECT_NE(id, IDCANCEL);
    }
}

TEST(TwipsTest, MeasuresBecomePixelsAtTheScreensDotsPerInch) {
    struct Case {
        const char *name;
        TwipsRect twips;
        int dpi;
        RECT pixels;
    };
    // Each value is MulDiv(twips, dpi, 1440). For Command1 at 144 dpi, 1215 and 375 twips give
    // 121.5 and 37.5, rounded to 122 and 38.
    const Case cases[] = {
        {"Label1 at 96", kLabel1Twips, 96, {8, 8, 8 + 289, 8 + 33}},
        {"Command1 at 96", kCommand1Twips, 96, {56, 88, 56 + 81, 88 + 25}},
        {"Command2 at 96", kCommand2Twips, 96, {160, 88, 160 + 81, 88 + 25}},
        {"Label1 at 120", kLabel1Twips, 120, {10, 10, 10 + 361, 10 + 41}},
        {"Command2 at 120", kCommand2Twips, 120, {200, 110, 200 + 101, 110 + 31}},
        {"Command1 at 144", kCommand1Twips, 144, {84, 132, 84 + 122, 132 + 38}},
    };
    for (const auto &c : cases) {
        const RECT r = PixelRect(c.twips, c.dpi);
        EXPECT_EQ(Show(r), Show(c.pixels)) << c.name;
    }
    // At 96 dpi, 4545 and 1920 twips come out at exactly 303 and 128, the client size that the
    // layout test reads back.
    EXPECT_EQ(PixelsFromTwips(kClientWidthTwips, 96), 303);
    EXPECT_EQ(PixelsFromTwips(kClientHeightTwips, 96), 128);
    // 975 hundredths of a point give 13 at 96 dpi, 16.25 at 120 and 19.5 at 144, the last rounded
    // to 20.
    EXPECT_EQ(FontHeight(96), -13);
    EXPECT_EQ(FontHeight(120), -16);
    EXPECT_EQ(FontHeight(144), -20);
}

TEST_F(Form1Test, LayoutIsTheTwipsLayoutInPixelsAndFixed) {
    // The expected pixels hold only at 96 dpi, so on another screen the test stops here instead of
    // failing every case.
    ASSERT_EQ(form->dpi(), 96) << "the pixels below are those of a 96-dpi screen";
    RECT client;
    GetClientRect(form->hwnd(), &client);
    EXPECT_EQ(Show(client), "(0, 0) 303 x 128");
    struct Case {
        const char *name;
        HWND control;
        const char *place;
    };
    const Case cases[] = {
        {"Label1", form->Label1(), "(8, 8) 289 x 33"},
        {"Command1", form->Command1(), "(56, 88) 81 x 25"},
        {"Command2", form->Command2(), "(160, 88) 81 x 25"},
    };
    for (const auto &c : cases) EXPECT_EQ(Show(PlaceOf(c.control)), c.place) << c.name;

    // Reads the frame style as created: no sizing border and no maximize box, but a caption and
    // the system menu that carries the close button.
    const LONG_PTR style = GetWindowLongPtrW(form->hwnd(), GWL_STYLE);
    EXPECT_FALSE(style & WS_THICKFRAME) << "the window can be resized";
    EXPECT_FALSE(style & WS_MAXIMIZEBOX) << "the window can be maximized";
    EXPECT_TRUE(style & WS_CAPTION);
    EXPECT_TRUE(style & WS_SYSMENU) << "the frame has no close button";
}

TEST_F(Form1Test, EverythingDrawsInTheWindowFont) {
    for (HWND control : {form->Label1(), form->Command1(), form->Command2()}) {
        SCOPED_TRACE(TextOf(control));
        // WM_GETFONT returns what Create set with WM_SETFONT.
        auto font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
        ASSERT_NE(font, nullptr);
        LOGFONTW logical{};
        // GetObjectW fills in the LOGFONTW the font was made from, so these checks read back the
        // arguments given to CreateFontW.
        ASSERT_EQ(GetObjectW(font, sizeof logical, &logical), static_cast<int>(sizeof logical));
        EXPECT_EQ(Utf8FromUtf16(logical.lfFaceName), "MS Sans Serif");
        EXPECT_EQ(logical.lfHeight, FontHeight(form->dpi()));
        EXPECT_EQ(logical.lfHeight, -13) << "9.75 points at 96 dpi";
        EXPECT_EQ(logical.lfWeight, FW_NORMAL);
        EXPECT_FALSE(logical.lfItalic);
        EXPECT_FALSE(logical.lfUnderline);
        EXPECT_FALSE(logical.lfStrikeOut);
        EXPECT_EQ(logical.lfCharSet, ANSI_CHARSET);

        HDC dc = GetDC(control);
        HGDIOBJ old = SelectObject(dc, font);
        wchar_t face[LF_FACESIZE] = {};
        // With the font selected into a device context, GetTextFaceW names the face the system
        // actually used. That face can differ from lfFaceName when the requested one was
        // substituted.
        GetTextFaceW(dc, LF_FACESIZE, face);
        SelectObject(dc, old);
        ReleaseDC(control, dc);
        EXPECT_EQ(Utf8FromUtf16(face), "MS Sans Serif") << "the font the system chose instead";
    }
}

TEST_F(Form1Test, LabelWrapsItsTextAtSpacesWithinItsTwoLines) {
    EXPECT_FALSE(GetWindowLongPtrW(form->Label1(), GWL_STYLE) & (SS_CENTER | SS_RIGHT))
        << "the label is not left-aligned";
    auto font = reinterpret_cast<HFONT>(SendMessageW(form->Label1(), WM_GETFONT, 0, 0));
    HDC dc = GetDC(form->Label1());
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW metrics;
    GetTextMetricsW(dc, &metrics);
    const RECT place = PlaceOf(form->Label1());
    // The width is fixed to the label's and the height starts at 0. DT_CALCRECT with DT_WORDBREAK
    // grows the bottom to the height the wrapped text needs, without drawing it.
    RECT needed{0, 0, place.right - place.left, 0};
    const std::wstring text = Utf16FromUtf8(kLabelText);
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &needed,
              DT_CALCRECT | DT_WORDBREAK | DT_LEFT | DT_NOPREFIX);
    SelectObject(dc, old);
    ReleaseDC(form->Label1(), dc);

    // Exactly two lines of the font's height, and no more than the label's own height.
    EXPECT_EQ(needed.bottom, 2 * metrics.tmHeight) << "the text should take two lines";
    EXPECT_LE(needed.bottom, place.bottom - place.top) << "the text does not fit the label";
}

TEST_F(Form1Test, FocusStartsOnOkAndTabMovesBetweenTheTwoButtons) {
    EXPECT_EQ(GetFocus(), form->Command1());
    for (HWND button : {form->Command1(), form->Command2()}) {
        EXPECT_TRUE(GetWindowLongPtrW(button, GWL_STYLE) & WS_TABSTOP);
    }
    EXPECT_FALSE(GetWindowLongPtrW(form->Label1(), GWL_STYLE) & WS_TABSTOP);

    // Starting from OK, each Tab moves to the other of the two tab stops, so four presses
    // alternate between them.
    const HWND steps[] = {form->Command2(), form->Command1(), form->Command2(), form->Command1()};
    int index = 0;
    for (HWND expected : steps) {
        Press(VK_TAB);
        EXPECT_EQ(GetFocus(), expected) << "after Tab number " << index + 1;
        ++index;
    }
    EXPECT_EQ(ok_clicks + program_ends, 0);
}

TEST_F(Form1Test, EnterPressesOnlyTheFocusedButtonAndEscapeNothing) {
    for (HWND button : {form->Command1(), form->Command2()}) {
        // BS_TYPEMASK isolates the button type, so a BS_DEFPUSHBUTTON style fails this check.
        EXPECT_EQ(GetWindowLongPtrW(button, GWL_STYLE) & BS_TYPEMASK, BS_PUSHBUTTON)
            << TextOf(button) << " is a default button";
    }
    struct Case {
        const char *name;
        HWND focus;
        WPARAM key;
        int ok_clicks;
        int program_ends;
    };
    const Case cases[] = {
        {"Enter on OK", form->Command1(), VK_RETURN, 1, 0},
        {"Enter on Annulla", form->Command2(), VK_RETURN, 0, 1},
        {"Escape on OK", form->Command1(), VK_ESCAPE, 0, 0},
        {"Escape on Annulla", form->Command2(), VK_ESCAPE, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The counters are reset in each case, so each case sees only its own counts.
        ok_clicks = program_ends = 0;
        SetFocus(c.focus);
        PostMessageW(c.focus, WM_KEYDOWN, c.key, 1);
        PostMessageW(c.focus, WM_KEYUP, c.key, 1 | (1u << 30) | (1u << 31));
        PumpPending(*form);
        EXPECT_EQ(ok_clicks, c.ok_clicks);
        EXPECT_EQ(program_ends, c.program_ends);
        // The window is still shown even after Enter on Annulla, because the test's end_program_
        // only counts.
        EXPECT_TRUE(IsWindowVisible(form->hwnd()));
    }
}

TEST_F(Form1Test, WindowHandsTheFocusOnToTheButtonThatHadIt) {
    // For each button: focus it, let PumpPending pass messages through Dispatch, then give the
    // focus to the window itself. WM_SETFOCUS in Handle then hands it back to focus_.
    for (HWND button : {form->Command2(), form->Command1()}) {
        SetFocus(button);
        PumpPending(*form);
        SetFocus(form->hwnd());
        EXPECT_EQ(GetFocus(), button);
    }
}

TEST_F(Form1Test, CommandsTheSystemMakesOfEnterAndEscapeAreNoClicks) {
    for (WPARAM id : {IDOK, IDCANCEL}) {
        // The message is sent, so Handle runs at once and nothing needs pumping.
        SendMessageW(form->hwnd(), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
    }
    EXPECT_EQ(ok_clicks + program_ends, 0);
}

TEST_F(Form1Test, ClicksReachTheirHandlers) {
    struct Case {
        const char *name;
        HWND control;
        int ok_clicks;
        int program_ends;
    };
    const Case cases[] = {
        {"OK", form->Command1(), 1, 0},
        {"Annulla", form->Command2(), 0, 1},
        {"the label", form->Label1(), 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ok_clicks = program_ends = 0;
        // Client coordinates (10, 10) lie inside every control. A button reports BN_CLICKED to the
        // form when both the press and the release fall inside it.
        const LPARAM inside = MAKELPARAM(10, 10);
        PostMessageW(c.control, WM_LBUTTONDOWN, MK_LBUTTON, inside);
        PostMessageW(c.control, WM_LBUTTONUP, 0, inside);
        PumpPending(*form);
        EXPECT_EQ(ok_clicks, c.ok_clicks);
        EXPECT_EQ(program_ends, c.program_ends);
    }
}

TEST_F(Form1Test, CloseRequestEndsTheProgram) {
    // Posted the way the frame's close button would post it. Handle calls end_program_, here only
    // a counter, and does not destroy the window.
    PostMessageW(form->hwnd(), WM_CLOSE, 0, 0);
    PumpPending(*form);
    EXPECT_EQ(program_ends, 1);
    EXPECT_EQ(ok_clicks, 0);
    EXPECT_TRUE(IsWindow(form->hwnd())) << "the faked end leaves the window";
}

}  // namespace
}  // namespace ui
