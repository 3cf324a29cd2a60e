/*
 * Finds out which process keeps the metadata database from being used and turns that, or a failure
 * of the store, into an error for the user. lockedDatabase and heldDatabaseWriteLock have a lock
 * confirmed over a given time, while busyDatabaseError and storeFailureError look just once, after
 * the store has already failed. Nothing is remembered between calls, so a holder seen by one may
 * be gone at the next. Separately, running processes are checked for a database file that has
 * since been replaced.
 */
#include "InkvaultApp/cli/CLIMetadataDatabaseState.hpp"

#include <algorithm>
#include <exception>

#include "platform/FileManager.hpp"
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
    // std::unique removes only neighbouring duplicates, so the sort must come first: 40, 7, 40
    // becomes 7, 40, 40 and then 7, 40. A process named in several lists is thus examined once.
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    // The range test comes first and short-circuits, so a zero or negative pid never reaches the
    // cast or the look at open files.
    std::erase_if(pids, [&](std::int64_t pid) {
        return pid < 1 || !holdsReplacedFile(static_cast<pid_t>(pid), databaseURL);
    });
    return pids;
}

std::string databaseLockHolderText(const std::optional<DatabaseLockHolder>& holder,
                                   const CLIRunEnvironment& environment) {
    // An empty holder is passed on as it is, so callers need not test for one before asking for
    // the text.
    return databaseLockHolderText(holder, environment.processTable(), environment.processScope(),
                                  FileManager::defaultManager());
}

namespace {

/// `locked`, held by `holder` (another process, unnamed, when none is known).
MetadataDatabaseUnavailableError lockedBy(const std::optional<DatabaseLockHolder>& holder,
                                          const CLIRunEnvironment& environment) {
    // The pid can be missing even when a holder is known, since it is itself optional. The last
    // argument is true only for a known holder of the write lock; an unknown one gives false.
    return lockedDatabaseError(
        environment.storagePaths().metadataDatabaseURL(), databaseLockHolderText(holder, environment),
        holder ? holder->pid : std::nullopt, holder && holder->lock == DatabaseLockHolder::Lock::write);
}

/// The holder of the write lock that the failed open saw, when it saw one: the look after the
/// failure may no longer find a writer that stopped before building the index.
std::optional<DatabaseLockHolder> writeLockHolderAtFailure(const std::exception_ptr& error) {
    // An exception_ptr can be sorted by type only by rethrowing it, and it must not be null. The
    // catch-all keeps any other failure from escaping, so it simply yields no holder.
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
    // The lock against every reader is looked for first and wins if both are found. Each look is
    // passed as a function for confirmedLockHolder to call, and each gets the whole `confirmation`
    // for itself.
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
    // This case is tested first because it has an error of its own. Otherwise lockedBy also
    // accepts an empty holder and reports an unnamed process.
    if (const auto holder = databaseWriteLockHolderBeforeIndex(databaseURL)) {
        return writeLockBeforeIndexError(databaseURL, databaseLockHolderText(holder, environment), holder->pid);
    }
    return lockedBy(databaseBusyLockHolder(databaseURL), environment);
}

std::optional<CLIError> storeFailureError(std::string_view command, const std::exception_ptr& error,
                                          const CLIRunEnvironment* environment) {
    try {
        // Only the two typed handlers can return from here. A store error that is not about a full
        // file system, like any other exception, drops out of the try block and goes on to the
        // busy test.
        std::rethrow_exception(error);
    } catch (const MetadataDatabaseUnavailableError& unavailable) {
        return CLIError::metadataDatabaseUnavailable(command, unavailable);
    } catch (const MetadataStoreError& storeError) {
        // Without an environment there is no path to name or measure, so even a full file system
        // is left to the busy test below.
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
    // Whoever holds the lock now is preferred; the pid recorded by the failure is the fallback. If
    // process 4312 blocked the open and has since let go, the look finds nobody, but the error
    // still names 4312.
    auto holder = databaseBusyLockHolder(databaseURL);
    if (!holder) {
        holder = writeLockHolderAtFailure(error);
    }
    // With no holder from either source the text is empty and the pid absent, while the database
    // path is still given.
    return CLIError::databaseBusy(command, error, databaseURL.string(),
                                  holder ? databaseLockHolderText(holder, *environment) : std::string(),
                                  holder ? holder->pid : std::nullopt);
}

}  // namespace inkvault
