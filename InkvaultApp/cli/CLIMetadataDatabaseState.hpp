#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultApp/cli/CLIDatabaseLockHolder.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIProcessInventory.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"

namespace inkvault {

/// The processes of the inventory (foreground instances, the hidden broker, the helper, raw builds)
/// that still have open a metadata database file that `databaseURL` no longer names (removed, or
/// replaced by another file while they ran), ascending by pid. Such a process stops using that file
/// once it notices; until it is started again it works without a database.
std::vector<std::int64_t> processesHoldingReplacedDatabase(const CLIForegroundStatus& inventory,
                                                           const std::filesystem::path& databaseURL);

/// Who holds a lock on the run's database, in words (`databaseLockHolderText` over the run's
/// process table and scope).
std::string databaseLockHolderText(const std::optional<DatabaseLockHolder>& holder,
                                   const CLIRunEnvironment& environment);

/// `locked` when another process holds the run's database locked against every reader
/// (`exclusiveDatabaseLockHolder`, `confirmedLockHolder`), or holds its write lock before it built
/// the shared-memory index (`databaseWriteLockHolderBeforeIndex`, `writeLockBeforeIndexError`);
/// nothing otherwise.
std::optional<MetadataDatabaseUnavailableError> lockedDatabase(
    const CLIRunEnvironment& environment, std::chrono::milliseconds confirmation = std::chrono::seconds(1));

/// The process that holds the write lock of the run's database (`databaseWriteLockHolder`,
/// `confirmedLockHolder`), so that every change of another process waits for it; nothing otherwise.
std::optional<DatabaseLockHolder> heldDatabaseWriteLock(
    const CLIRunEnvironment& environment, std::chrono::milliseconds confirmation = std::chrono::seconds(1));

/// `locked` for a database that the store found busy past its wait: held by whoever holds it now
/// (`databaseBusyLockHolder`), or by another process it cannot name.
MetadataDatabaseUnavailableError busyDatabaseError(const CLIRunEnvironment& environment);

/// The one reading of a failure of the store in the user's words, for the command `command`:
///
/// - a database that cannot be used (`MetadataDatabaseUnavailableError`):
///   `CLIError::metadataDatabaseUnavailable`;
/// - a store another process kept busy past its wait, also under a failed rollback:
///   "database_busy", naming the database and whoever holds it now (`databaseBusyLockHolder`,
///   looked up at once: the command has waited long enough), where `environment` is given;
/// - a file system without room: "metadata_database_disk_full", naming it and its free space,
///   where `environment` is given;
///
/// nothing for any other failure (a `CLIError`, or a failure that is not the store's).
std::optional<CLIError> storeFailureError(std::string_view command, const std::exception_ptr& error,
                                          const CLIRunEnvironment* environment);

}  // namespace inkvault
