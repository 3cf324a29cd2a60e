#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "InkvaultApp/cli/CLIProcessInventory.hpp"

namespace inkvault {

/// The processes of the inventory (foreground instances, the hidden broker, the helper, raw builds)
/// that still have open a metadata database file that `databaseURL` no longer names (removed, or
/// replaced by another file while they ran), ascending by pid. Such a process stops using that file
/// once it notices; until it is started again it works without a database.
std::vector<std::int64_t> processesHoldingReplacedDatabase(const CLIForegroundStatus& inventory,
                                                           const std::filesystem::path& databaseURL);

}  // namespace inkvault
