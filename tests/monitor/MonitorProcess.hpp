#pragma once

#include <filesystem>

#include "tests/support/ProgramProcess.hpp"

namespace inkvault::testing {

/// The helper executable of this build.
inline std::filesystem::path monitorExecutable() {
    return INKVAULT_MONITOR_PATH;
}

/// A helper process started with no arguments in the test's environment (its storage root is
/// `INKVAULT_STORAGE_ROOT`).
class MonitorProcess : public ProgramProcess {
  public:
    explicit MonitorProcess(const std::filesystem::path& executable = monitorExecutable())
        : ProgramProcess(executable) {}
};

}  // namespace inkvault::testing
