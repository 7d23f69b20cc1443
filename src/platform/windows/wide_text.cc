/*
 * Converts text between UTF-8, UTF-16 and the ANSI code page with the two-pass Win32 calls. The
 * first call, given no buffer, returns the size, and the second fills a string of exactly that
 * size. Each function returns early on empty input, because a zero-length call reports 0, which
 * would read as a failure. Each size goes through Length before either call.
 */
#include "platform/windows/wide_text.h"

#include <climits>

#include "platform/platform_error.h"
#include "platform/windows/win32.h"

namespace windows {
namespace {

// The Win32 conversion calls take lengths as int, so a text longer than INT_MAX is reported rather
// than passed truncated.
int Length(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw rebuild::PlatformError(
            "Errore interno del programma: testo troppo lungo.\n"
            "Avvisare chi fornisce il programma.");
    }
    return static_cast<int>(size);
}

}  // namespace

std::wstring Widen(std::string_view utf8) {
    if (utf8.empty()) return std::wstring();
    const int length = Length(utf8.size());
    // MB_ERR_INVALID_CHARS makes the call return 0 on any malformed byte sequence, and that 0 is
    // the refusal checked next.
    const int needed =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (needed <= 0) {
        throw rebuild::PlatformError(
            "Errore interno del programma: il percorso \"" + std::string(utf8) +
                "\" non è un testo valido.\nAvvisare chi fornisce il programma.",
            rebuild::FailureCause::kOther, "not UTF-8: " + std::string(utf8));
    }
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(), needed);
    return wide;
}

std::string Narrow(std::wstring_view wide) {
    if (wide.empty()) return std::string();
    const int length = Length(wide.size());
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    // No flags are passed here, so a lone surrogate does not fail the call; a non-positive size
    // still yields an empty string.
    std::string utf8(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, utf8.data(), needed, nullptr, nullptr);
    return utf8;
}

std::optional<std::string> ToAnsi(std::wstring_view wide) {
    if (wide.empty()) return std::string();
    const int length = Length(wide.size());
    const UINT code_page = GetACP();
    // Where the ANSI code page is UTF-8 every character has its form, and the
    // call refuses the flags and the used-default report meant for the others.
    const bool utf8 = code_page == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL used_default = FALSE;
    BOOL *report = utf8 ? nullptr : &used_default;
    const int needed =
        WideCharToMultiByte(code_page, flags, wide.data(), length, nullptr, 0, nullptr, report);
    if (needed <= 0 || used_default) return std::nullopt;
    std::string ansi(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(code_page, flags, wide.data(), length, ansi.data(), needed, nullptr,
                        report);
    if (used_default) return std::nullopt;
    return ansi;
}

std::wstring FromAnsi(std::string_view ansi) {
    if (ansi.empty()) return std::wstring();
    const int length = Length(ansi.size());
    const int needed = MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(needed > 0 ? needed : 0), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, wide.data(), needed);
    return wide;
}

}  // namespace windows
