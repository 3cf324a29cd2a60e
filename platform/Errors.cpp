/*
 * Turns errno values into std::system_error and caught exceptions into text.
 */
#include "platform/Errors.hpp"

#include <cerrno>
#include <cstring>

namespace inkvault {

std::system_error posixError(int errnoValue, const std::string& context) {
    // strerrorname_np is a glibc call that returns null for numbers without an errno name. The
    // test for a positive value also turns 0 into EIO, so the error never reads as success.
    const bool known = errnoValue > 0 && strerrorname_np(errnoValue) != nullptr;
    const int code = known ? errnoValue : EIO;
    return context.empty() ? std::system_error(code, std::generic_category())
                           : std::system_error(code, std::generic_category(), context);
}

std::string localizedDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown error";
    }
}

void throwPOSIXError(const std::string& context) { throw posixError(errno, context); }

}  // namespace inkvault
