#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIProcessInventory.hpp"
#include "InkvaultApp/cli/CLIRecords.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "InkvaultApp/cli/CLIRuntimeIdentity.hpp"
#include "InkvaultApp/cli/CLIRuntimeLogReader.hpp"
#include "InkvaultCore/model/Record.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/ProcessTable.hpp"

namespace inkvault {

class MetadataDatabaseUnavailableError;
class StoragePaths;

/// The inventory's process facts again, under shorter keys.
struct CLIDoctorProcessInventory {
    std::vector<CLIProcessRecord> foregroundApp;
    std::optional<std::int64_t> hiddenBrokerPID;
    std::vector<CLIProcessRecord> helper;
    std::vector<CLIProcessRecord> rawBuildApp;
    bool operator==(const CLIDoctorProcessInventory&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIDoctorProcessInventory>) {
    using R = CLIDoctorProcessInventory;
    return std::tuple{field("foregroundApp", &R::foregroundApp),
                      field("hiddenBrokerPID", &R::hiddenBrokerPID), field("helper", &R::helper),
                      field("rawBuildApp", &R::rawBuildApp)};
}

/// Recovery sources counted by status; the six counts add up to `total`.
struct CLIDoctorSourceCounts {
    std::int64_t total = 0;
    std::int64_t ready = 0;
    std::int64_t needsPermission = 0;
    std::int64_t invalid = 0;
    std::int64_t needsAttention = 0;
    std::int64_t paused = 0;
    std::int64_t processing = 0;

    static CLIDoctorSourceCounts fromSources(const std::vector<RecoverySource>& sources);

    bool operator==(const CLIDoctorSourceCounts&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIDoctorSourceCounts>) {
    using R = CLIDoctorSourceCounts;
    return std::tuple{field("total", &R::total),
                      field("ready", &R::ready),
                      field("needsPermission", &R::needsPermission),
                      field("invalid", &R::invalid),
                      field("needsAttention", &R::needsAttention),
                      field("paused", &R::paused),
                      field("processing", &R::processing)};
}

/// One thing the doctor found, with the commands to run next.
struct CLIDoctorFinding {
    std::string code;
    /// "warning" or "error".
    std::string severity;
    std::string message;
    std::vector<std::string> suggestedCommands;
    bool operator==(const CLIDoctorFinding&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIDoctorFinding>) {
    using R = CLIDoctorFinding;
    return std::tuple{field("code", &R::code), field("severity", &R::severity), field("message", &R::message),
                      field("suggestedCommands", &R::suggestedCommands)};
}

/// The result of `doctor run`.
struct CLIDoctorResult {
    CLIRuntimeIdentity runtimeIdentity;
    CLIPathsSnapshot::StorageSnapshot storage;
    CLIForegroundStatus app;
    CLIDoctorProcessInventory processes;
    CLIBrokerLockSnapshot broker;
    CLIHelperStatusResult helper;
    CLIDoctorSourceCounts sources;
    /// The 20 newest health events, newest first.
    std::vector<CLIHealthEventRecord> recentEvents;
    /// Up to 20 warnings and errors among the last 60 runtime-log entries, oldest first.
    std::vector<CLIRuntimeLogEntry> recentLogErrors;
    std::vector<CLIDoctorFinding> findings;
    /// The sections (keys, dotted below the top) whose values come from the database and are not
    /// known because the database could not be read (a finding says why): their values are then
    /// placeholders (nothing recorded, zero counts), not facts. Empty when the database was read.
    std::vector<std::string> unknownSections;
    bool operator==(const CLIDoctorResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIDoctorResult>) {
    using R = CLIDoctorResult;
    return std::tuple{field("runtimeIdentity", &R::runtimeIdentity),
                      field("storage", &R::storage),
                      field("app", &R::app),
                      field("processes", &R::processes),
                      field("broker", &R::broker),
                      field("helper", &R::helper),
                      field("sources", &R::sources),
                      field("recentEvents", &R::recentEvents),
                      field("recentLogErrors", &R::recentLogErrors),
                      field("findings", &R::findings),
                      field("unknownSections", &R::unknownSections)};
}

/// What the findings judge besides the sections: the broker heartbeat the service state records and
/// the time of the report (a heartbeat is stale as `RuntimeLivenessPolicy::isHeartbeatFresh` decides
/// for the broker's window).
struct CLIDoctorHeartbeat {
    std::optional<Date> brokerHeartbeatAt;
    Date now;
};

/// Gathers the report one section after the other. Changes nothing; the first failing read of the
/// store ends it with that error. After the findings of `doctorFindings` come, in this order,
/// "bundled_helper_not_runnable" (an error) when the bundle's helper is there but its program is
/// missing or cannot be run, whatever the monitoring switch; "helper_not_running" (an error) when
/// monitoring is on while no helper of the root runs and none has reported within its window;
/// "storage_file_system_full" (an error) when the file system of the storage root has less than
/// `storageSpaceFloor` left (or no file can be made on it), else "storage_file_system_low" (a
/// warning) when it has less than `storageSpaceWarningFloor`; "staging_versions_passed_over" (a
/// warning) while a file whose versions the broker passed over for room waits for its newest one to
/// be copied (`PassedOverVersionsRecord`, its copying not yet gone on), in the words of
/// `passedOverVersionsText` (their count, since when, why the last was passed over with the room
/// free and what its copy needed, and the files waiting);
/// "runtime_log_unreadable" when the
/// runtime log exists but cannot be read (its recent errors are then empty);
/// "helper_waiting_for_database" (a warning) when the helper runs and waits for the database
/// (`CLIServiceReading::helperWaitingForDatabase`: for another program's hold, or to open it). The
/// service state (the helper section's, the heartbeats judged) and the processes are those of
/// `readServiceState`, as `status get` shows them;
/// "metadata_database_detached" (an error) when a process of the inventory still has open a
/// metadata database file that was removed or replaced while it ran; "metadata_database_busy" (a
/// warning) when another process holds the database's write lock and still holds it a second later
/// (`heldDatabaseWriteLock`), naming it (`databaseLockHolderText`).
CLIDoctorResult buildDoctorResult(const CLIRunContext& context, const ApplicationBundle& bundle);

/// Below this much room on the storage root's file system the doctor reports it full (an error): a
/// change of the database, which writes at least a few new frames of its write-ahead log, no longer
/// fits, as the commands that change something find.
inline constexpr std::uint64_t storageSpaceFloor = MetadataStore::changeRoomBytes;

/// Below this much room the doctor warns that little is left ("storage_file_system_low"): the
/// database still opens and its changes fit, but the copies of the next versions of a few larger
/// documents (each kept whole while it is captured) may not.
inline constexpr std::uint64_t storageSpaceWarningFloor = 64 * 1024 * 1024;

/// The report when the storage root's metadata database cannot be used (`error`: it cannot be
/// opened, or another process holds it locked): what can be seen without it (identity, paths, the
/// processes, the helper's login item `registration`, the runtime log's warnings and errors), the
/// sections read from the database as nothing is recorded (no lock, no heartbeats, no sources, no
/// events) and named in `unknownSections`, and, after the findings of `doctorFindings` (with the
/// sources unknown), the error as a finding (an error; its code as the failure's,
/// `metadataDatabaseErrorCode`) with the error's message, which names the file at fault, what is
/// wrong and what to do, then "helper_waiting_for_database" (a warning) when the helper runs and
/// waits for it (`helperWaitingForStore`, the error's message saying why), "bundled_helper_not_runnable",
/// "storage_file_system_full" (unless the database's finding is the full file system),
/// "staging_versions_passed_over" and "runtime_log_unreadable" as above.
CLIDoctorResult buildDoctorResultWithoutDatabase(const StoragePaths& storagePaths,
                                                 const MetadataDatabaseUnavailableError& error,
                                                 HelperRegistrationState registration,
                                                 const ApplicationBundle& bundle,
                                                 const ProcessTable& table = ProcessTable::system(),
                                                 const Clock& clock = SystemClock::shared());

/// The findings, in a fixed order: a raw build running this command, another raw build running,
/// the helper missing from the bundle, the helper awaiting approval, a source needing permission,
/// no confirmed source, a broker whose process runs while another process holds the database
/// ("broker_waiting_for_database", `app.brokerWaitingForDatabase`, naming both) or else a recorded
/// broker heartbeat that is not fresh for the broker's window (`heartbeat`,
/// "stale_broker_heartbeat"), a lock pid differing from the recorded broker.
/// `sources` none: the sources are unknown (no database), so nothing is said about them, and each
/// finding suggests only commands that answer without a database (`paths get` when none is left).
/// Their command lines name the running program (`runtimeIdentity.executablePath`, "InkvaultApp"
/// when it is unknown): alone to start the application, with "--inkvault-cli" for a command.
std::vector<CLIDoctorFinding> doctorFindings(const CLIRuntimeIdentity& runtimeIdentity,
                                             const CLIForegroundStatus& app,
                                             const CLIHelperStatusResult& helper,
                                             const std::optional<std::vector<RecoverySource>>& sources,
                                             const CLIBrokerLockSnapshot& broker,
                                             const CLIDoctorHeartbeat& heartbeat);

}  // namespace inkvault
