#pragma once

#include <filesystem>
#include <vector>

#include <sys/types.h>

namespace inkvault {

/// Whether the process `pid` has open, under the name `path`, a file that `path` no longer names:
/// the file was removed (deleted, or renamed over) or another file took its place after the process
/// opened it. Reads the process's descriptors (`/proc/<pid>/fd`, see `processDirectory`); false
/// when they cannot be read (the process has ended, or belongs to another user) and when `path`
/// names the very file that the process has open.
bool holdsReplacedFile(pid_t pid, const std::filesystem::path& path);

/// The files directly in `folder` that the process `pid` has open, read from its descriptors
/// (`/proc/<pid>/fd`, see `processDirectory`), each named as `folder` / its name (the kernel names
/// them with every link resolved), ascending and each once; a file removed since it was opened is
/// left out. None when the descriptors cannot be read (the process has ended, or belongs to
/// another user).
std::vector<std::filesystem::path> openFilesInFolder(pid_t pid, const std::filesystem::path& folder);

}  // namespace inkvault
