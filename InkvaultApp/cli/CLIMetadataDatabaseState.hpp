#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// Who holds a lock on the run's database, in words: "a Quillstash process (pid 812, <program>)"
/// only when it is one of the storage root's processes of the application or the helper,
/// "another process (pid 812, <program>)" for any other, "another process" when no pid is known.
std::string databaseLockHolderText(const std::optional<DatabaseLockHolder>& holder,
                                   const CLIRunEnvironment& environment);

/// `locked` when another process holds the run's database locked against every reader
/// (`exclusiveDatabaseLockHolder`) and still does after `confirmation` (a lock taken for a moment,
/// as the last connection of a process takes one when it closes, is let go within it); nothing
/// otherwise.
std::optional<MetadataDatabaseUnavailableError> lockedDatabase(
    const CLIRunEnvironment& environment, std::chrono::milliseconds confirmation = std::chrono::seconds(1));

/// `locked` for a database that the store found busy past its wait: held by whoever holds it
/// locked against every reader now, or by another process it cannot name.
MetadataDatabaseUnavailableError busyDatabaseError(const CLIRunEnvironment& environment);

/// The failure of a command whose store failed with `error` as the run can say it: a database that
/// another process kept busy ("database_busy", naming the database and who holds it), a file
/// system without room ("metadata_database_disk_full", naming it and its free space); nothing for
/// any other store failure.
std::optional<CLIError> explainedStoreFailure(std::string_view command, const MetadataStoreError& error,
                                              const CLIRunEnvironment& environment);

}  // namespace inkvault
