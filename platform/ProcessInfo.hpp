#pragma once

#include <map>
#include <string>

namespace inkvault {

/// The process environment: variable name to value.
using Environment = std::map<std::string, std::string>;

/// The running process's name as the kernel reports it (`/proc/self/comm`, at most 15 bytes), or
/// the short name of the program it was invoked as when that cannot be read.
std::string processName();

/// A copy of the current process environment. Entries without "=" are left out.
Environment processEnvironment();

}  // namespace inkvault
