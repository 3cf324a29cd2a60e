#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "InkvaultApp/cli/CLICommandMetadata.hpp"
#include "InkvaultApp/cli/CLIProcessInventory.hpp"
#include "InkvaultApp/cli/CLIRecords.hpp"
#include "InkvaultApp/cli/CLIRuntimeIdentity.hpp"
#include "InkvaultCore/model/AppSettings.hpp"
#include "InkvaultCore/model/Record.hpp"
#include "platform/Date.hpp"

namespace inkvault {

/// The result of `help`: every catalogue row in catalogue order.
struct CLIHelpResult {
    std::vector<CLICommandMetadata> commands;
    bool operator==(const CLIHelpResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIHelpResult>) {
    return std::tuple{field("commands", &CLIHelpResult::commands)};
}

/// The result of `logs path`: the runtime log file's path.
struct CLIPathResult {
    std::string path;
    bool operator==(const CLIPathResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIPathResult>) {
    return std::tuple{field("path", &CLIPathResult::path)};
}

/// The result of `source recommended`.
struct CLISourceRecommendedResult {
    std::string path;
    std::string explanation;
    bool operator==(const CLISourceRecommendedResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLISourceRecommendedResult>) {
    using R = CLISourceRecommendedResult;
    return std::tuple{field("path", &R::path), field("explanation", &R::explanation)};
}

/// The result of every list command, in the order the command produced its items.
template <class Item>
struct CLIListResult {
    std::vector<Item> items;
    bool operator==(const CLIListResult&) const = default;
};

template <class Item>
constexpr auto recordFields(std::type_identity<CLIListResult<Item>>) {
    return std::tuple{field("items", &CLIListResult<Item>::items)};
}

/// Every element of `rows` through `map`, in order.
template <class Row, class Map>
auto listOf(const std::vector<Row>& rows, Map map) {
    CLIListResult<std::invoke_result_t<Map, const Row&>> list;
    list.items.reserve(rows.size());
    for (const auto& row : rows) {
        list.items.push_back(map(row));
    }
    return list;
}

/// The result of `admin service-state`: the stored state and the state as evaluated now.
struct CLIAdminServiceStateResult {
    CLIServiceStateRecord persisted;
    CLIServiceStateRecord evaluated;
    bool operator==(const CLIAdminServiceStateResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIAdminServiceStateResult>) {
    using R = CLIAdminServiceStateResult;
    return std::tuple{field("persisted", &R::persisted), field("evaluated", &R::evaluated)};
}

/// The context of the started line of a streaming command.
struct CLIWatchContext {
    std::optional<std::int64_t> limit;
    std::optional<Date> since;
    /// The length of the stream in seconds.
    std::optional<double> timeoutSeconds;
    bool operator==(const CLIWatchContext&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIWatchContext>) {
    using R = CLIWatchContext;
    return std::tuple{field("limit", &R::limit), field("since", &R::since),
                      field("timeoutSeconds", &R::timeoutSeconds)};
}

/// The result of `status get`, and the state that the monitoring and launch-at-login commands
/// report after their change.
struct CLIStatusGetResult {
    AppSettings settings;
    CLIServiceStateRecord serviceState;
    std::string helperRegistrationState;
    CLIForegroundStatus broker;
    std::vector<CLIRecoverySourceSummary> sources;
    std::vector<CLIHistorySummaryRecord> histories;
    std::optional<CLISnapshotRecordSummary> latestAcceptedSnapshot;
    std::optional<CLICaptureAttemptRecord> latestCaptureAttempt;
    std::vector<CLIHealthEventRecord> recentEvents;
    CLICleanupSummaryRecord cleanup;
    CLIPathsSnapshot paths;
    /// The pids of the system's processes that still have open a metadata database file that was
    /// removed or replaced while they ran; left out when there is none.
    std::optional<std::vector<std::int64_t>> detachedDatabasePIDs;
    /// The helper that runs and waits for the database (`helperWaitingForStore`); left out when none
    /// does.
    std::optional<CLIHelperStoreWait> helperWaitingForDatabase;
    /// The last account of the versions the broker passed over for room; left out when it never
    /// passed one over.
    std::optional<CLIStagingPassedOverRecord> stagingPassedOver;

    bool operator==(const CLIStatusGetResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIStatusGetResult>) {
    using R = CLIStatusGetResult;
    return std::tuple{
        field("settings", &R::settings),
        field("serviceState", &R::serviceState),
        field("helperRegistrationState", &R::helperRegistrationState),
        field("broker", &R::broker),
        field("sources", &R::sources),
        field("histories", &R::histories),
        field("latestAcceptedSnapshot", &R::latestAcceptedSnapshot),
        field("latestCaptureAttempt", &R::latestCaptureAttempt),
        field("recentEvents", &R::recentEvents),
        field("cleanup", &R::cleanup),
        field("paths", &R::paths),
        field("detachedDatabasePIDs", &R::detachedDatabasePIDs),
        field("helperWaitingForDatabase", &R::helperWaitingForDatabase),
        field("stagingPassedOver", &R::stagingPassedOver),
    };
}

// The results of the commands that change state, open something or reveal a path. `action` is the
// dotted identifier of the command whose work built the result (which may differ from the envelope's
// command when one command runs another's work); `message` sums up what happened in one sentence.

struct CLIStatusActionResult {
    std::string action;
    std::string message;
    CLIStatusGetResult status;
    bool operator==(const CLIStatusActionResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIStatusActionResult>) {
    using R = CLIStatusActionResult;
    return std::tuple{field("action", &R::action), field("message", &R::message),
                      field("status", &R::status)};
}

struct CLIHelperActionResult {
    std::string action;
    std::string message;
    CLIHelperStatusResult helper;
    bool operator==(const CLIHelperActionResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIHelperActionResult>) {
    using R = CLIHelperActionResult;
    return std::tuple{field("action", &R::action), field("message", &R::message),
                      field("helper", &R::helper)};
}

struct CLISourceActionResult {
    std::string action;
    std::string message;
    CLIRecoverySourceSummary source;
    bool operator==(const CLISourceActionResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLISourceActionResult>) {
    using R = CLISourceActionResult;
    return std::tuple{field("action", &R::action), field("message", &R::message),
                      field("source", &R::source)};
}

struct CLISourceRemovalResult {
    std::string action;
    std::string message;
    UUID sourceID;
    bool operator==(const CLISourceRemovalResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLISourceRemovalResult>) {
    using R = CLISourceRemovalResult;
    return std::tuple{field("action", &R::action), field("message", &R::message),
                      field("sourceID", &R::sourceID)};
}

struct CLISourceScanActionResult {
    std::string action;
    std::string message;
    CLIRecoverySourceSummary source;
    CLIBrokerScanResultRecord scan;
    bool operator==(const CLISourceScanActionResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLISourceScanActionResult>) {
    using R = CLISourceScanActionResult;
    return std::tuple{field("action", &R::action), field("message", &R::message), field("source", &R::source),
                      field("scan", &R::scan)};
}

/// A path that a command revealed or opened; `opened` is false under `--no-open`.
struct CLIPathActionResult {
    std::string action;
    std::string path;
    bool opened = false;
    bool operator==(const CLIPathActionResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIPathActionResult>) {
    using R = CLIPathActionResult;
    return std::tuple{field("action", &R::action), field("path", &R::path), field("opened", &R::opened)};
}

struct CLIHistoryDeleteResult {
    std::string action;
    UUID historyID;
    std::string title;
    /// Blob references that no snapshot uses any more (their files stay for compaction).
    std::int64_t orphanedBlobCount = 0;
    std::string message;
    bool operator==(const CLIHistoryDeleteResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIHistoryDeleteResult>) {
    using R = CLIHistoryDeleteResult;
    return std::tuple{field("action", &R::action), field("historyID", &R::historyID),
                      field("title", &R::title), field("orphanedBlobCount", &R::orphanedBlobCount),
                      field("message", &R::message)};
}

/// The recent recovery operations of one snapshot; the one result without `action` and `message`.
struct CLIRecoveryOperationsResult {
    UUID snapshotID;
    std::vector<CLIRecoveryOperationRecord> operations;
    bool operator==(const CLIRecoveryOperationsResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIRecoveryOperationsResult>) {
    using R = CLIRecoveryOperationsResult;
    return std::tuple{field("snapshotID", &R::snapshotID), field("operations", &R::operations)};
}

struct CLIRecoveryActionResult {
    std::string action;
    std::string message;
    CLIRecoveryOperationRecord operation;
    bool operator==(const CLIRecoveryActionResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIRecoveryActionResult>) {
    using R = CLIRecoveryActionResult;
    return std::tuple{field("action", &R::action), field("message", &R::message),
                      field("operation", &R::operation)};
}

struct CLICleanupActionResult {
    std::string action;
    std::string message;
    CLICleanupSummaryRecord summary;
    bool operator==(const CLICleanupActionResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLICleanupActionResult>) {
    using R = CLICleanupActionResult;
    return std::tuple{field("action", &R::action), field("message", &R::message),
                      field("summary", &R::summary)};
}

struct CLIMaintenanceActionResult {
    std::string action;
    std::string message;
    CLIManualMaintenanceSummaryRecord summary;
    CLIMaintenanceStatsRecord stats;
    bool operator==(const CLIMaintenanceActionResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIMaintenanceActionResult>) {
    using R = CLIMaintenanceActionResult;
    return std::tuple{field("action", &R::action), field("message", &R::message),
                      field("summary", &R::summary), field("stats", &R::stats)};
}

/// The blob-store scan; it has no `message`.
struct CLIBlobStoreScanActionResult {
    std::string action;
    CLIBlobStoreScanRecord scan;
    bool operator==(const CLIBlobStoreScanActionResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIBlobStoreScanActionResult>) {
    using R = CLIBlobStoreScanActionResult;
    return std::tuple{field("action", &R::action), field("scan", &R::scan)};
}

struct CLIAdminProtectedActionProcessingResult {
    std::string action;
    std::string message;
    std::int64_t processedRequestCount = 0;
    std::int64_t remainingActiveRequestCount = 0;
    std::vector<CLIProtectedActionRequestRecord> requests;
    bool operator==(const CLIAdminProtectedActionProcessingResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIAdminProtectedActionProcessingResult>) {
    using R = CLIAdminProtectedActionProcessingResult;
    return std::tuple{field("action", &R::action), field("message", &R::message),
                      field("processedRequestCount", &R::processedRequestCount),
                      field("remainingActiveRequestCount", &R::remainingActiveRequestCount),
                      field("requests", &R::requests)};
}

struct CLIAdminCleanupProcessingResult {
    std::string action;
    std::string message;
    std::int64_t processedCleanupCount = 0;
    CLICleanupSummaryRecord summary;
    bool operator==(const CLIAdminCleanupProcessingResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIAdminCleanupProcessingResult>) {
    using R = CLIAdminCleanupProcessingResult;
    return std::tuple{field("action", &R::action), field("message", &R::message),
                      field("processedCleanupCount", &R::processedCleanupCount),
                      field("summary", &R::summary)};
}

/// Start-up maintenance; `historyCleanup` is absent when the history cleanup had nothing to run.
struct CLIStartupMaintenanceActionResult {
    std::string action;
    std::string message;
    std::optional<CLIHistoryCleanupSummaryRecord> historyCleanup;
    CLIMaintenanceStatsRecord stats;
    bool operator==(const CLIStartupMaintenanceActionResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIStartupMaintenanceActionResult>) {
    using R = CLIStartupMaintenanceActionResult;
    return std::tuple{field("action", &R::action), field("message", &R::message),
                      field("historyCleanup", &R::historyCleanup), field("stats", &R::stats)};
}

}  // namespace inkvault
