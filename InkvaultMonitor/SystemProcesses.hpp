#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "InkvaultMonitor/HiddenBrokerLaunchController.hpp"
#include "platform/FileManager.hpp"
#include "platform/ProcessEndWatch.hpp"
#include "platform/ProcessScope.hpp"
#include "platform/ProcessTable.hpp"

namespace inkvault {

/// The application executable whose bundle holds the helper at `helperExecutable`: for a helper at
/// `<app>/Contents/Library/LoginItems/<helper>.app/Contents/MacOS/<name>`, where `<app>` is a
/// folder with the extension "app", the file `<app>/Contents/MacOS/InkvaultApp`. Nothing for a
/// helper outside that layout (such as one run from the build folder). Text only.
std::optional<std::filesystem::path> enclosingApplicationExecutableURL(
    const std::filesystem::path& helperExecutable);

/// `ProcessChecks` of the running system over the processes of `scope` (the helper's storage root):
/// a process is alive while it is one of the scope's and a thread of it runs, and a recorded one
/// only when it started before it was recorded (`ScopedProcessLivenessProbe`); the application
/// runs when a process of the scope that has not ended runs the application executable without the
/// command-line argument; the windowed application runs when such a process has no hidden-broker
/// argument either and its main thread runs; a held broker is such a process outside the command
/// line whose main thread has ended while another thread runs, without SIGKILL pending.
class SystemProcessChecks final : public ProcessChecks {
  public:
    /// Without an application executable no windowed application is ever found; without a broker
    /// watch lock file no watching broker is. With `brokerEnd`, the recorded broker's end is told
    /// by it: the broker asked about (`recordedBrokerEnded`) is the one it watches from then on.
    SystemProcessChecks(std::optional<std::filesystem::path> applicationExecutable, const ProcessScope& scope,
                        const ProcessTable& table = ProcessTable::system(),
                        std::optional<std::filesystem::path> brokerWatchLockFile = std::nullopt,
                        const FileManager& fileManager = FileManager::defaultManager(),
                        ProcessEndWatch* brokerEnd = nullptr);

    bool isProcessAlive(std::int64_t pid) const override;
    bool isRecordedProcessAlive(std::int64_t pid, std::optional<Date> recordedAt) const override;
    BrokerProcessState brokerProcessState(std::int64_t pid, std::optional<Date> recordedAt) const override;
    /// Asked of the pidfd watch for the broker it watches (a `poll`, no look at `/proc`); the first
    /// ask of another broker makes it the one watched and looks at its process once.
    bool recordedBrokerEnded(std::int64_t pid, std::optional<Date> recordedAt) const override;
    bool isForegroundAppRunning() const override;
    bool applicationRuns() const override;
    std::optional<std::int64_t> heldBroker() const override;
    /// The holder of the broker watch lock, while it is a process of the scope.
    std::optional<std::int64_t> watchingBroker() const override;
    /// The last beat in the broker watch lock file.
    std::optional<ExclusiveFileLock::Beat> brokerWatchBeat() const override;

  private:
    /// The processes of the scope that run the application executable outside the command line.
    std::vector<RunningProcess> applicationProcesses() const;

    std::optional<std::filesystem::path> applicationExecutable_;
    const ProcessScope& scope_;
    const ProcessTable& table_;
    const ScopedProcessLivenessProbe liveness_;
    std::optional<std::filesystem::path> brokerWatchLockFile_;
    const FileManager& fileManager_;
    ProcessEndWatch* brokerEnd_;
    /// A broker found ended when it was first asked about, which the watch then watches no more.
    mutable std::optional<std::int64_t> brokerFoundEnded_;
};

/// Starts `<application executable> --inkvault-broker-hidden` detached from the helper (argument
/// vector, new session, no inherited descriptors). Without an application executable every launch
/// fails with a description of why. With `brokerEnd`, the broker started is watched from its start,
/// so that its end starts a check at once also before any check has seen it beat.
class DetachedBrokerLauncher final : public BrokerLaunching {
  public:
    explicit DetachedBrokerLauncher(std::optional<std::filesystem::path> applicationExecutable,
                                    ProcessEndWatch* brokerEnd = nullptr);

    std::int64_t launchHiddenBroker() override;

  private:
    std::optional<std::filesystem::path> applicationExecutable_;
    ProcessEndWatch* brokerEnd_;
};

}  // namespace inkvault
