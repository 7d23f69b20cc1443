// The outcome of an engine operation: a code from the public result set and,
// for failures, a message that names the file and what went wrong. The C
// interface turns it into a result code in one place (c_api.cc).
//
// Success is the common case on every path, so a Status that says it is one
// word and a null pointer: passing it on costs next to nothing, and only a
// failure allocates its message.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "vbis4032.h"

namespace vbis {

class Status {
  public:
    Status() = default;
    Status(const Status &other) : code_(other.code_), message_(Copy(other.message_)) {}
    Status &operator=(const Status &other) {
        if (this != &other) {
            code_ = other.code_;
            message_ = Copy(other.message_);
        }
        return *this;
    }
    Status(Status &&) noexcept = default;
    Status &operator=(Status &&) noexcept = default;

    static Status NotFound(std::string m) { return {VMX_NOT_FOUND, std::move(m)}; }
    static Status Exists(std::string m) { return {VMX_EXISTS, std::move(m)}; }
    static Status InUse(std::string m) { return {VMX_IN_USE, std::move(m)}; }
    static Status BadArgument(std::string m) { return {VMX_BAD_ARGUMENT, std::move(m)}; }
    static Status ReadOnly(std::string m) { return {VMX_READ_ONLY, std::move(m)}; }
    static Status IoError(std::string m) { return {VMX_IO_ERROR, std::move(m)}; }
    static Status NoSpace(std::string m) { return {VMX_NO_SPACE, std::move(m)}; }
    static Status Corrupt(std::string m) { return {VMX_CORRUPT, std::move(m)}; }
    static Status NotClosed(std::string m) { return {VMX_NOT_CLOSED, std::move(m)}; }
    static Status BadVersion(std::string m) { return {VMX_BAD_VERSION, std::move(m)}; }
    static Status NoResources(std::string m) { return {VMX_NO_RESOURCES, std::move(m)}; }
    static Status PermissionDenied(std::string m) { return {VMX_PERMISSION_DENIED, std::move(m)}; }

    bool ok() const { return code_ == VMX_OK; }
    int code() const { return code_; }
    const std::string &message() const { return message_ != nullptr ? *message_ : kNoMessage; }
    std::string ToString() const {
        return ok() ? "ok"
                    : std::string(VmxResultText(static_cast<int16_t>(code_))) + ": " + message();
    }

  private:
    Status(int code, std::string message)
        : code_(code), message_(std::make_unique<std::string>(std::move(message))) {}
    static std::unique_ptr<std::string> Copy(const std::unique_ptr<std::string> &message) {
        return message != nullptr ? std::make_unique<std::string>(*message) : nullptr;
    }

    inline static const std::string kNoMessage;
    int code_ = VMX_OK;
    std::unique_ptr<std::string> message_;
};

// Returns from the enclosing function when `expr` yields a failed Status.
#define VBIS_RETURN_IF_ERROR(expr)         \
    do {                                   \
        ::vbis::Status status_ = (expr);   \
        if (!status_.ok()) return status_; \
    } while (0)

}  // namespace vbis
