/*
 * Reads, writes and removes file attributes through the Linux xattr calls, with linuxName adding
 * the namespace prefix. The functions differ in how failure shows: get and exists fold it into an
 * empty or false result, while set, remove and existsOrThrow throw from errno.
 */
#include "platform/ExtendedAttributes.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "platform/Errors.hpp"

namespace inkvault::xattr {
namespace {

std::string linuxName(std::string_view name) { return "user." + std::string(name); }

}  // namespace

void set(const std::filesystem::path& path, std::string_view name, const Bytes& value) {
    if (::setxattr(path.c_str(), linuxName(name).c_str(), value.data(), value.size(), 0) != 0) {
        throwPOSIXError();
    }
}

std::optional<Bytes> get(const std::filesystem::path& path, std::string_view name) {
    const std::string attribute = linuxName(name);
    for (int attempt = 0; attempt < 4; ++attempt) {
        // A null buffer of size 0 asks only for the value's length.
        const ssize_t size = ::getxattr(path.c_str(), attribute.c_str(), nullptr, 0);
        if (size < 0) {
            return std::nullopt;
        }
        Bytes value(static_cast<std::size_t>(size));
        const ssize_t read = ::getxattr(path.c_str(), attribute.c_str(), value.data(), value.size());
        if (read >= 0) {
            // The value may have shrunk since its size was asked: 10 bytes announced and 6 read
            // leave 6.
            value.resize(static_cast<std::size_t>(read));
            return value;
        }
        if (errno != ERANGE) {
            return std::nullopt;
        }
        // The value grew between the two calls: ask for its size again.
    }
    return std::nullopt;
}

bool exists(const std::filesystem::path& path, std::string_view name) {
    return ::getxattr(path.c_str(), linuxName(name).c_str(), nullptr, 0) >= 0;
}

bool existsOrThrow(const std::filesystem::path& path, std::string_view name) {
    if (::getxattr(path.c_str(), linuxName(name).c_str(), nullptr, 0) >= 0) {
        return true;
    }
    // ENODATA says that the item was reached and lacks the attribute; other errors leave the
    // question open and are thrown.
    if (errno == ENODATA) {
        return false;
    }
    throwPOSIXError(path.string());
}

void remove(const std::filesystem::path& path, std::string_view name) {
    if (::removexattr(path.c_str(), linuxName(name).c_str()) != 0) {
        throwPOSIXError();
    }
}

}  // namespace inkvault::xattr
