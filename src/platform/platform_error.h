// The one kind of error the rebuild does not handle itself: a failure that the
// platform raises (a directory that cannot be listed, the store library that
// cannot be loaded or lacks an operation, a file that cannot be copied). The
// platform layer reports it to the operator and ends the program; the one
// stage that catches it on purpose is the registry installation.
//
// what() is the text for the operator, in the program's language: what
// failed and what they can do. The detail, for standard error, names the file
// and gives the system's own reason.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace rebuild {

// What lies behind a failure, as far as the operator can act on it. The
// platform tells it for its errors; the rebuild derives it from the store
// library's results.
enum class FailureCause {
    kOther,
    kPermissionDenied,  // the user may not read, write, create or remove a file
    kNoSpace,           // the disk is full
    kInUse,             // another program holds the file
};

// What the operator can do about a failure of that cause: one sentence, the
// second line of a platform error's text on every system.
std::string AdviceText(FailureCause cause);

class PlatformError : public std::runtime_error {
  public:
    explicit PlatformError(const std::string &message, FailureCause cause = FailureCause::kOther,
                           std::string detail = std::string())
        : std::runtime_error(message), cause_(cause), detail_(std::move(detail)) {}

    FailureCause cause() const { return cause_; }
    // Empty when what() says it all.
    const std::string &detail() const { return detail_; }

  private:
    FailureCause cause_;
    std::string detail_;
};

}  // namespace rebuild
