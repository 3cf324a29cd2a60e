#pragma once

#include <filesystem>
#include <string>

namespace inkvault::testing {

/// Writes `text` into a control file of a control group (`cgroup.procs`, a limit, a state); whether
/// it could.
bool writeControl(const std::filesystem::path& file, const std::string& text);
/// The text of a control file; empty when it cannot be read.
std::string readControl(const std::filesystem::path& file);

}  // namespace inkvault::testing
