#pragma once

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

/// The POSIX error for `errnoValue`, or for EIO when the value is not a known POSIX error code.
std::system_error posixError(int errnoValue, const std::string& context = {});

/// Throws `posixError(errno, context)`.
[[noreturn]] void throwPOSIXError(const std::string& context = {});

}  // namespace inkvault
