#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/Bytes.hpp"

namespace inkvault::xattr {

/// Extended attributes of files. Names are given without a namespace; Linux stores them in the
/// "user." namespace, so "com.example.flag" is stored as "user.com.example.flag".
/// Symbolic links at the path are followed.

/// Creates or replaces the attribute. Throws the POSIX error of the failing call.
void set(const std::filesystem::path& path, std::string_view name, const Bytes& value);

/// The attribute's value, or no value when it is missing or cannot be read for any reason.
std::optional<Bytes> get(const std::filesystem::path& path, std::string_view name);

/// True when the attribute exists, whatever its value; false on any failure.
bool exists(const std::filesystem::path& path, std::string_view name);

/// True when the attribute exists, whatever its value; false when the item has no attribute of that
/// name. Throws the POSIX error when that cannot be told (nothing at the path, no permission, a file
/// system without extended attributes, an I/O error).
bool existsOrThrow(const std::filesystem::path& path, std::string_view name);

/// Removes the attribute. Throws the POSIX error of the failing call.
void remove(const std::filesystem::path& path, std::string_view name);

}  // namespace inkvault::xattr
