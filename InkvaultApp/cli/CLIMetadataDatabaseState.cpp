#include "InkvaultApp/cli/CLIMetadataDatabaseState.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <thread>

#include <unistd.h>

#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "platform/FileManager.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/ProcessOpenFiles.hpp"
#include "platform/UserHome.hpp"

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

namespace {

/// The role of one of the storage root's own processes that runs `process`, whose program's name is
/// `name`; nothing for a program that is neither the application's nor the helper's.
std::optional<std::string> ownProcessRole(const RunningProcess& process, std::string_view name) {
    if (name == deletingPathExtension(InkvaultBundleConfiguration::helperAppName)) {
        return "the helper";
    }
    if (name != deletingPathExtension(InkvaultBundleConfiguration::appBundleName)) {
        return std::nullopt;
    }
    const auto& arguments = process.arguments;
    const auto launch = std::find(arguments.begin(), arguments.end(), ApplicationLaunchArgument::commandLine);
    if (launch != arguments.end()) {
        // The command as it was typed.
        std::string words;
        for (auto word = std::next(launch); word != arguments.end(); ++word) {
            words += (words.empty() ? "" : " ") + *word;
        }
        return "the command-line run \"" + words + "\"";
    }
    if (std::find(arguments.begin(), arguments.end(), ApplicationLaunchArgument::hiddenBroker) !=
        arguments.end()) {
        return "the hidden broker";
    }
    return "the window";
}

/// "root (uid 0)".
std::string userText(uid_t uid) {
    const auto name = userDatabaseName(uid);
    return (name ? *name + " " : std::string()) + "(uid " + std::to_string(uid) + ")";
}

}  // namespace

std::string databaseLockHolderText(const std::optional<DatabaseLockHolder>& holder,
                                   const CLIRunEnvironment& environment) {
    return databaseLockHolderText(holder, environment.processTable(), environment.processScope(),
                                  FileManager::defaultManager());
}

std::string databaseLockHolderText(const std::optional<DatabaseLockHolder>& holder, const ProcessTable& table,
                                   const ProcessScope& scope, const FileManager& files) {
    if (!holder || !holder->pid || *holder->pid < 1 || *holder->pid > std::numeric_limits<pid_t>::max()) {
        return "another process";
    }
    const auto pid = static_cast<pid_t>(*holder->pid);
    const auto process = table.process(pid);
    if (process && scope.includes(pid)) {
        // Ours: a process of the storage root that runs the application or the helper (as the
        // bundle names their programs after the bundles).
        std::string name = std::filesystem::path(process->executablePath).filename().string();
        if (const auto deleted = name.find(" (deleted)"); deleted != std::string::npos) {
            name.resize(deleted);
        }
        if (const auto role = ownProcessRole(*process, name)) {
            return "a Quillstash process (" + *role + ", pid " + std::to_string(pid) + ", " +
                   process->executablePath + ")";
        }
    }
    // Another user's process shows neither its executable nor its environment, but its arguments
    // and its name.
    std::string text = "another process (pid " + std::to_string(pid);
    const auto program = process ? std::optional(process->executablePath) : files.processProgram(pid);
    if (program && !program->empty()) {
        text += ", " + *program;
    }
    if (const auto user = table.userID(pid); user && *user != ::getuid()) {
        text += ", run by " + userText(*user);
    }
    return text + ")";
}

std::optional<DatabaseLockHolder> confirmedLockHolder(
    const std::function<std::optional<DatabaseLockHolder>()>& lookUp,
    std::chrono::milliseconds confirmation) {
    const auto holder = lookUp();
    const auto deadline = std::chrono::steady_clock::now() + confirmation;
    while (holder && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (lookUp() != holder) {
            return std::nullopt;
        }
    }
    return holder;
}

namespace {

/// `locked`, held by `holder` (another process, unnamed, when none is known).
MetadataDatabaseUnavailableError lockedBy(const std::optional<DatabaseLockHolder>& holder,
                                          const CLIRunEnvironment& environment) {
    return lockedDatabaseError(
        environment.storagePaths().metadataDatabaseURL(), databaseLockHolderText(holder, environment),
        holder ? holder->pid : std::nullopt, holder && holder->lock == DatabaseLockHolder::Lock::write);
}

/// The holder of the write lock that the failed open saw, when it saw one: the look after the
/// failure may no longer find a writer that stopped before building the index.
std::optional<DatabaseLockHolder> writeLockHolderAtFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MetadataStoreError& storeError) {
        if (storeError.writeLockHolderPID()) {
            return DatabaseLockHolder{storeError.writeLockHolderPID(), DatabaseLockHolder::Lock::write};
        }
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

std::optional<MetadataDatabaseUnavailableError> lockedDatabase(const CLIRunEnvironment& environment,
                                                               std::chrono::milliseconds confirmation) {
    const auto& databaseURL = environment.storagePaths().metadataDatabaseURL();
    if (const auto holder =
            confirmedLockHolder([&] { return exclusiveDatabaseLockHolder(databaseURL); }, confirmation)) {
        return lockedBy(holder, environment);
    }
    // A writer stopped before it built the index keeps readers out too.
    if (const auto holder = confirmedLockHolder(
            [&] { return databaseWriteLockHolderBeforeIndex(databaseURL); }, confirmation)) {
        return writeLockBeforeIndexError(databaseURL, databaseLockHolderText(holder, environment), holder->pid);
    }
    return std::nullopt;
}

std::optional<DatabaseLockHolder> heldDatabaseWriteLock(const CLIRunEnvironment& environment,
                                                        std::chrono::milliseconds confirmation) {
    const auto& databaseURL = environment.storagePaths().metadataDatabaseURL();
    return confirmedLockHolder([&] { return databaseWriteLockHolder(databaseURL); }, confirmation);
}

MetadataDatabaseUnavailableError busyDatabaseError(const CLIRunEnvironment& environment) {
    const auto& databaseURL = environment.storagePaths().metadataDatabaseURL();
    if (const auto holder = databaseWriteLockHolderBeforeIndex(databaseURL)) {
        return writeLockBeforeIndexError(databaseURL, databaseLockHolderText(holder, environment), holder->pid);
    }
    return lockedBy(databaseBusyLockHolder(databaseURL), environment);
}

std::optional<CLIError> storeFailureError(std::string_view command, const std::exception_ptr& error,
                                          const CLIRunEnvironment* environment) {
    try {
        std::rethrow_exception(error);
    } catch (const MetadataDatabaseUnavailableError& unavailable) {
        return CLIError::metadataDatabaseUnavailable(command, unavailable);
    } catch (const MetadataStoreError& storeError) {
        if (storeError.isFileSystemFull() && environment != nullptr) {
            const auto& databaseURL = environment->storagePaths().metadataDatabaseURL();
            return CLIError::metadataDatabaseUnavailable(
                command,
                fullFileSystemError(databaseURL,
                                    FileManager::defaultManager().fileSystemSpace(databaseURL.parent_path()),
                                    storeError.message()));
        }
    } catch (...) {
    }
    if (!isBusyStoreFailure(error)) {
        return std::nullopt;
    }
    if (environment == nullptr) {
        return CLIError::databaseBusy(command, error);
    }
    const auto& databaseURL = environment->storagePaths().metadataDatabaseURL();
    auto holder = databaseBusyLockHolder(databaseURL);
    if (!holder) {
        holder = writeLockHolderAtFailure(error);
    }
    return CLIError::databaseBusy(command, error, databaseURL.string(),
                                  holder ? databaseLockHolderText(holder, *environment) : std::string(),
                                  holder ? holder->pid : std::nullopt);
}

}  // namespace inkvault
