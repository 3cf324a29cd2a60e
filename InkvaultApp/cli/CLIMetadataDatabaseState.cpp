#include "InkvaultApp/cli/CLIMetadataDatabaseState.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <thread>

#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "platform/FileManager.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/ProcessOpenFiles.hpp"

namespace inkvault {

std::vector<std::int64_t> processesHoldingReplacedDatabase(const CLIForegroundStatus& inventory,
                                                           const std::filesystem::path& databaseURL) {
    std::vector<std::int64_t> pids;
    for (const auto* records :
         {&inventory.foregroundApplications, &inventory.helperApplications, &inventory.rawBuildExecutables}) {
        for (const auto& record : *records) {
            pids.push_back(record.pid);
        }
    }
    if (inventory.hiddenBrokerPID) {
        pids.push_back(*inventory.hiddenBrokerPID);
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    std::erase_if(pids, [&](std::int64_t pid) {
        return pid < 1 || !holdsReplacedFile(static_cast<pid_t>(pid), databaseURL);
    });
    return pids;
}

std::string databaseLockHolderText(const std::optional<DatabaseLockHolder>& holder,
                                   const CLIRunEnvironment& environment) {
    if (!holder || !holder->pid || *holder->pid < 1 || *holder->pid > std::numeric_limits<pid_t>::max()) {
        return "another process";
    }
    const auto pid = static_cast<pid_t>(*holder->pid);
    const auto process = environment.processTable().process(pid);
    std::string program = process ? process->executablePath : std::string();
    // Ours: a process of the storage root that runs the application or the helper (as the bundle
    // names their programs after the bundles).
    std::string name = std::filesystem::path(program).filename().string();
    if (const auto deleted = name.find(" (deleted)"); deleted != std::string::npos) {
        name.resize(deleted);
    }
    const bool ours = process && environment.processScope().includes(pid) &&
                      (name == deletingPathExtension(InkvaultBundleConfiguration::appBundleName) ||
                       name == deletingPathExtension(InkvaultBundleConfiguration::helperAppName));
    return std::string(ours ? "a Quillstash process" : "another process") + " (pid " + std::to_string(pid) +
           (program.empty() ? "" : ", " + program) + ")";
}

namespace {

/// `locked`, held by `holder` (another process, unnamed, when none is known).
MetadataDatabaseUnavailableError lockedBy(const std::optional<DatabaseLockHolder>& holder,
                                          const CLIRunEnvironment& environment) {
    return lockedDatabaseError(environment.storagePaths().metadataDatabaseURL(),
                               databaseLockHolderText(holder, environment), holder ? holder->pid : std::nullopt);
}

}  // namespace

std::optional<MetadataDatabaseUnavailableError> lockedDatabase(const CLIRunEnvironment& environment,
                                                               std::chrono::milliseconds confirmation) {
    const auto& databaseURL = environment.storagePaths().metadataDatabaseURL();
    auto holder = exclusiveDatabaseLockHolder(databaseURL);
    const auto deadline = std::chrono::steady_clock::now() + confirmation;
    while (holder && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        holder = exclusiveDatabaseLockHolder(databaseURL);
    }
    if (!holder) {
        return std::nullopt;
    }
    return lockedBy(holder, environment);
}

MetadataDatabaseUnavailableError busyDatabaseError(const CLIRunEnvironment& environment) {
    return lockedBy(exclusiveDatabaseLockHolder(environment.storagePaths().metadataDatabaseURL()), environment);
}

std::optional<CLIError> explainedStoreFailure(std::string_view command, const MetadataStoreError& error,
                                              const CLIRunEnvironment& environment) {
    const auto& databaseURL = environment.storagePaths().metadataDatabaseURL();
    if (error.isBusy()) {
        const auto holder = exclusiveDatabaseLockHolder(databaseURL);
        return CLIError::databaseBusy(command, std::make_exception_ptr(error), databaseURL.string(),
                                      holder ? databaseLockHolderText(holder, environment) : std::string(),
                                      holder ? holder->pid : std::nullopt);
    }
    if (error.isFileSystemFull()) {
        return CLIError::metadataDatabaseUnavailable(
            command,
            fullFileSystemError(databaseURL,
                                FileManager::defaultManager().fileSystemSpace(databaseURL.parent_path()),
                                error.message()));
    }
    return std::nullopt;
}

}  // namespace inkvault
