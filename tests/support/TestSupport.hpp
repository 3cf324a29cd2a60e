#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.hpp"
#include "platform/UUID.hpp"

namespace inkvault::testing {

/// A fresh folder under the system's temporary folder, removed with everything in it at the end
/// of its scope.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view component) const { return path_ / component; }

  private:
    std::filesystem::path path_;
};

/// Sets (or, with no value, unsets) an environment variable for the length of its scope.
class ScopedEnvironmentVariable {
  public:
    ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

/// 00000000-0000-0000-0000-0000000000NN: the `n`-th identifier of a `SequentialUUIDSource`.
inline UUID uuid(std::uint8_t n) {
    UUID::Bytes bytes{};
    bytes[15] = n;
    return UUID(bytes);
}

/// Writes the bytes to the file, replacing it, creating missing parent folders.
void writeFile(const std::filesystem::path& path, std::string_view contents);
void writeFile(const std::filesystem::path& path, const Bytes& contents);
std::string readFile(const std::filesystem::path& path);

/// Sets a file's access and modification times to the given seconds since 1970 (fractions kept to
/// the nanosecond), not following a symbolic link.
void setModificationTime(const std::filesystem::path& file, double secondsSince1970);

/// Polls `condition` every few milliseconds until it holds or `timeout` has passed; whether it held.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

/// The SHA-256 of the text as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);

}  // namespace inkvault::testing
