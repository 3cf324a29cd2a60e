#pragma once

#include <filesystem>

#include <sys/types.h>

namespace inkvault {

/// Whether the process `pid` has open, under the name `path`, a file that `path` no longer names:
/// the file was removed (deleted, or renamed over) or another file took its place after the process
/// opened it. Reads the process's descriptors in `/proc/<pid>/fd`; false when they cannot be read
/// (the process has ended, or belongs to another user) and when `path` names the very file that the
/// process has open.
bool holdsReplacedFile(pid_t pid, const std::filesystem::path& path);

}  // namespace inkvault
