#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace inkvault {

/// The process environment: variable name to value.
using Environment = std::map<std::string, std::string>;

/// The running process's name: the file name of its executable (`/proc/self/exe`), whole, where the
/// kernel's own name (`/proc/self/comm`) keeps only the first 15 bytes. When the link cannot be read
/// (no `/proc`), the short name the program was invoked as; when that is empty too, the kernel's name.
std::string processName();

/// The file name of the executable that a `/proc/<pid>/exe` link names: its last path component,
/// without the " (deleted)" that the kernel appends once the file was replaced or removed. Nothing
/// for a text without a file name.
std::optional<std::string> executableFileName(std::string_view exeLinkTarget);

/// A copy of the current process environment. Entries without "=" are left out.
Environment processEnvironment();

}  // namespace inkvault
