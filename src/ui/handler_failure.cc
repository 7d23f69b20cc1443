/*
 * Runs a window handler and turns an exception that escapes it into the text shown to the operator
 * and a line for standard error. The catch clauses are tried in order: a platform error first,
 * then running out of memory, then any other std::exception. Anything else propagates unchanged.
 */
#include "ui/handler_failure.h"

#include <exception>
#include <new>

#include "platform/platform_error.h"

namespace ui {

std::optional<HandlerFailure> RunCatching(const std::function<void()> &handler) {
    try {
        handler();
        return std::nullopt;
    } catch (const rebuild::PlatformError &error) {
        const std::string text = error.what();
        // Only the first line of the message goes into the report. For a message "A\nB" with
        // detail "D", the report is "A (D)"; with no detail it is just "A".
        const std::string what = text.substr(0, text.find('\n'));
        return HandlerFailure{text,
                              error.detail().empty() ? what : what + " (" + error.detail() + ")"};
    } catch (const std::bad_alloc &) {
        return HandlerFailure{kOutOfMemoryMessage, "memoria esaurita"};
    } catch (const std::exception &error) {
        return HandlerFailure{kUnexpectedErrorMessage,
                              std::string("errore imprevisto: ") + error.what()};
    }
}

}  // namespace ui
