// The errors of Windows as the operator reads them: in the program's own
// language, with one line on what they can do, whatever language the system
// itself speaks. The system's own text (FormatMessageW) goes to the detail,
// for standard error.
#pragma once

#include <string>

#include "platform/platform_error.h"

namespace windows {

// The reason for the error code `error` (GetLastError), a short Italian
// phrase ("permesso negato").
std::string ReasonText(unsigned long error);

rebuild::FailureCause CauseOf(unsigned long error);

// The system's own description of `error`, in UTF-8, without the line break
// it ends with; the number when the system has none.
std::string SystemText(unsigned long error);

// The error for `what` (an Italian sentence without a full stop) failing on
// `file` with `error`: "what: reason." then the advice on a line of its own;
// the detail names the file and gives the system's text.
rebuild::PlatformError SystemError(const std::string &what, const std::string &file,
                                   unsigned long error);

}  // namespace windows
