#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace inkvault {

/// Starts `executable` with the argument vector `[executable, arguments...]` (never through a
/// shell), detached from this process: in a new session, standard input, output and error on
/// /dev/null, no inherited descriptors beyond those three, default signal dispositions, an empty
/// signal mask and this process's environment. A thread of this process reaps it when it ends, so
/// no zombie is left behind while this process runs. Returns its process identifier; throws the
/// POSIX error when it cannot be started.
pid_t startDetachedProcess(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments = {});

/// Starts `executable` as `startDetachedProcess` does and waits up to `timeout` for it to end: its
/// exit status (128 + the signal's number when a signal ended it), or none when it still runs then
/// (it goes on running and is reaped when it ends). Throws the POSIX error when it cannot be
/// started.
std::optional<int> runDetachedProcess(const std::filesystem::path& executable,
                                      const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds timeout);

}  // namespace inkvault
