// The errors of this system as the operator reads them: in the program's own
// language, with one line on what they can do, whatever language the system
// itself speaks. The system's own text goes to the detail, for standard error.
#pragma once

#include <string>

#include "platform/platform_error.h"

namespace posix {

// The reason for the system error number `error`, a short Italian phrase
// ("permesso negato").
std::string ReasonText(int error);

rebuild::FailureCause CauseOf(int error);

// The error for `what` (an Italian sentence without a full stop) failing on
// `file` with `error`: "what: reason." then the advice on a line of its own;
// the detail names the file and gives the system's text.
rebuild::PlatformError SystemError(const std::string &what, const std::string &file, int error);

}  // namespace posix
