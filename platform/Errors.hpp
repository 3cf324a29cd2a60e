#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace inkvault {

/// A failure of one of the system's components: the component's domain (such as
/// "Inkvault.Restore"), an integer code and the user-facing message, which is also `what()`.
class DomainError : public std::runtime_error {
public:
    DomainError(std::string domain, int code, const std::string& message)
        : std::runtime_error(message), domain_(std::move(domain)), code_(code) {}

    const std::string& domain() const { return domain_; }
    int code() const { return code_; }
    std::string message() const { return what(); }

private:
    std::string domain_;
    int code_;
};

/// Thrown by an operation that stopped because its caller asked it to (a stop request through
/// its `std::stop_token`). Callers tell it from every other failure by its type.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

/// The user-facing description of a failure: `what()` of a standard exception (the message of a
/// `DomainError`, the path and POSIX text of a `std::system_error`), "unknown error" otherwise.
std::string localizedDescription(const std::exception_ptr& error);

/// The POSIX error for `errnoValue`, or for EIO when the value is not a known POSIX error code.
std::system_error posixError(int errnoValue, const std::string& context = {});

/// Throws `posixError(errno, context)`.
[[noreturn]] void throwPOSIXError(const std::string& context = {});

}  // namespace inkvault
