#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "InkvaultMonitor/HiddenBrokerLaunchController.hpp"

namespace inkvault {

/// The application executable whose bundle holds the helper at `helperExecutable`: for a helper at
/// `<app>/Contents/Library/LoginItems/<helper>.app/Contents/MacOS/<name>`, where `<app>` is a
/// folder with the extension "app", the file `<app>/Contents/MacOS/InkvaultApp`. Nothing for a
/// helper outside that layout (such as one run from the build folder). Text only.
std::optional<std::filesystem::path> enclosingApplicationExecutableURL(
    const std::filesystem::path& helperExecutable);

/// `ProcessChecks` of the running system: a process is alive when `kill(pid, 0)` succeeds or fails
/// with EPERM; the windowed application runs when a process runs the application executable with
/// neither the command-line nor the hidden-broker argument.
class SystemProcessChecks final : public ProcessChecks {
  public:
    /// Without an application executable no windowed application is ever found.
    explicit SystemProcessChecks(std::optional<std::filesystem::path> applicationExecutable);

    bool isProcessAlive(std::int64_t pid) const override;
    bool isForegroundAppRunning() const override;

  private:
    std::optional<std::filesystem::path> applicationExecutable_;
};

/// Starts `<application executable> --inkvault-broker-hidden` detached from the helper (argument
/// vector, new session, no inherited descriptors). Without an application executable every launch
/// fails with a description of why.
class DetachedBrokerLauncher final : public BrokerLaunching {
  public:
    explicit DetachedBrokerLauncher(std::optional<std::filesystem::path> applicationExecutable);

    std::int64_t launchHiddenBroker() override;

  private:
    std::optional<std::filesystem::path> applicationExecutable_;
};

}  // namespace inkvault
