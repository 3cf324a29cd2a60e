#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "InkvaultCore/model/Broker.hpp"
#include "InkvaultCore/model/Record.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/ProcessScope.hpp"
#include "platform/ProcessTable.hpp"

namespace inkvault {

/// One running process of the system.
struct CLIProcessRecord {
    std::int64_t pid = 0;
    /// Empty when the platform names no executable.
    std::string executablePath;
    std::optional<Date> launchDate;
    /// The application is the frontmost one. Linux tells no focus: false for a running application,
    /// true for a record made from the process table.
    bool isActive = false;
    std::optional<std::string> localizedName;
    /// "regular" or "accessory" for a running application; absent for a record made from the table.
    std::optional<std::string> activationPolicy;

    /// The record of a running application.
    static CLIProcessRecord fromApplication(const RunningApplication& application);

    bool operator==(const CLIProcessRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIProcessRecord>) {
    using R = CLIProcessRecord;
    return std::tuple{field("pid", &R::pid),
                      field("executablePath", &R::executablePath),
                      field("launchDate", &R::launchDate),
                      field("isActive", &R::isActive),
                      field("localizedName", &R::localizedName),
                      field("activationPolicy", &R::activationPolicy)};
}

/// A broker of the storage root that the kernel holds: SIGKILL is pending for it while a thread of
/// it waits inside the kernel (a disk or mount that does not answer, a frozen control group), or its
/// main thread has ended while another thread still runs (SIGKILL ends a thread in an
/// uninterruptible wait for the disk only once the disk answers). It still runs, with its files and
/// locks, and nothing can end it sooner. One with SIGKILL pending never runs again
/// (`BrokerProcessState::cannotRunAgain`): another broker takes its place. Otherwise no other broker
/// is started while it runs.
struct CLIHeldBrokerRecord {
    std::int64_t pid = 0;
    /// What it means: the broker with its pid, that it cannot be ended and ends once the kernel lets
    /// it go (once the disk answers when threads of it wait inside the kernel, "D"), and whether
    /// another broker watches in its place, or none is started meanwhile.
    std::string message;
    /// SIGKILL is pending for it: it never runs again, and another broker takes its place.
    bool cannotRunAgain = false;
    /// The broker that watches the recovery folders in its place, when one does.
    std::optional<std::int64_t> watchingBrokerPID{};

    bool operator==(const CLIHeldBrokerRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIHeldBrokerRecord>) {
    using R = CLIHeldBrokerRecord;
    return std::tuple{field("pid", &R::pid), field("message", &R::message),
                      field("cannotRunAgain", &R::cannotRunAgain),
                      field("watchingBrokerPID", &R::watchingBrokerPID)};
}

/// The broker that the kernel holds, when one runs: of the recorded broker (`serviceState`, recorded
/// at its heartbeat), the holder of `lock` (recorded when it acquired it) and `applications` (this
/// root's instances of the application: a window is the broker while monitoring is on), the first
/// that is alive in `scope` and that the kernel holds (`brokerProcessState`: SIGKILL pending, or its
/// main thread ended). Its threads' states are read through `files` (`FileManager::processIOActivity`),
/// and, for one with SIGKILL pending, the broker that watches in its place from `brokerWatchLockURL`
/// (`WatchingBroker::read`; without it, none is named).
std::optional<CLIHeldBrokerRecord> heldBroker(const ServiceState& serviceState,
                                              const std::optional<BrokerLock>& lock,
                                              const std::vector<RunningApplication>& applications,
                                              const ProcessTable& table, const ProcessScope& scope,
                                              const FileManager& files = FileManager::defaultManager(),
                                              const std::filesystem::path& brokerWatchLockURL = {});

/// A broker of the storage root whose process runs while another process holds the metadata
/// database: its heartbeat, its lock and its rows wait for the database, while it watches the
/// recovery folders and copies their new versions meanwhile.
struct CLIBrokerDatabaseWait {
    /// The broker's.
    std::int64_t pid = 0;
    /// The process that holds the database, where the system names one, and its program where it
    /// shows it.
    std::optional<std::int64_t> holderPID;
    std::optional<std::string> holderProgram;
    /// That it runs and waits, for whom (`databaseLockHolderText`), what it does meanwhile and that it
    /// records its heartbeat once the database is free.
    std::string message;

    bool operator==(const CLIBrokerDatabaseWait&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIBrokerDatabaseWait>) {
    using R = CLIBrokerDatabaseWait;
    return std::tuple{field("pid", &R::pid), field("holderPID", &R::holderPID),
                      field("holderProgram", &R::holderProgram), field("message", &R::message)};
}

/// A broker of the storage root whose process runs without a fresh heartbeat and does not respond:
/// it is stopped (`RunningProcess::isStopped`: SIGSTOP, a debugger), or it holds the broker watch
/// lock and its beat there has stood still past the broker's hang window
/// (`WatchingBrokerBeat::standsStill`, as the helper judges it). It neither watches the recovery
/// folders nor copies their versions, whoever holds the database; the helper ends it and starts
/// another broker.
struct CLIUnresponsiveBroker {
    std::int64_t pid = 0;
    /// Its process is stopped.
    bool stopped = false;
    /// How old its beat in the broker watch lock is, in whole seconds, when that beat stands still.
    std::optional<std::int64_t> beatAgeSeconds;
    /// That it does not respond and why, that it neither watches nor copies, and what follows.
    std::string message;

    bool operator==(const CLIUnresponsiveBroker&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIUnresponsiveBroker>) {
    using R = CLIUnresponsiveBroker;
    return std::tuple{field("pid", &R::pid), field("stopped", &R::stopped),
                      field("beatAgeSeconds", &R::beatAgeSeconds), field("message", &R::message)};
}

/// Where a reading of the service state looks for a broker or a helper that waits for another
/// program's hold of the database (`CLIForegroundStatus::current`, `helperWaitingForHold`): the
/// root's metadata database, whose holder is `databaseBusyLockHolder`, counted once it has stayed
/// the same for `confirmation` (`confirmedLockHolder`), its broker watch lock and its helper lock.
struct CLIDatabaseHoldLookup {
    std::filesystem::path databaseURL;
    std::filesystem::path brokerWatchLockURL;
    std::chrono::milliseconds confirmation = std::chrono::seconds(1);
    std::filesystem::path helperLockURL;
    /// The holder once it was looked up (`holder`), kept so that every role judged in one reading
    /// is judged against the same hold.
    mutable std::optional<std::optional<DatabaseLockHolder>> confirmedHolder{};

    static CLIDatabaseHoldLookup of(const StoragePaths& paths);

    /// The confirmed holder of the database, looked up through `files` at the first call (which
    /// takes `confirmation` while a holder is there) and the same afterwards; nothing when none
    /// holds it, or not for as long.
    std::optional<DatabaseLockHolder> holder(const FileManager& files) const;
};

/// The process inventory: windowed instances of the application, the hidden broker, the helper and
/// development builds of the application executable. The command-line process itself, and every
/// other command-line run, is never listed. Instances, the helper and the recorded processes are
/// those of a process scope: this user's processes that serve the run's storage root.
struct CLIForegroundStatus {
    std::int64_t currentPID = 0;
    bool foregroundGUIRunning = false;
    std::vector<CLIProcessRecord> foregroundApplications;
    bool hiddenBrokerRunning = false;
    std::optional<std::int64_t> hiddenBrokerPID;
    bool helperRunning = false;
    std::vector<CLIProcessRecord> helperApplications;
    std::vector<CLIProcessRecord> rawBuildExecutables;
    /// The broker that the kernel holds (`heldBroker`), when one runs.
    std::optional<CLIHeldBrokerRecord> heldBroker;
    /// The broker whose process runs while another process holds the database, which keeps its
    /// heartbeat from being written; left out otherwise.
    std::optional<CLIBrokerDatabaseWait> brokerWaitingForDatabase;
    /// The broker whose process runs without a fresh heartbeat but does not respond; left out
    /// otherwise. Never one that waits for the database as well.
    std::optional<CLIUnresponsiveBroker> brokerNotResponding;

    /// The inventory for the stored service state and broker lock, from the processes of `scope` in
    /// `table`. Instances of the application count as foreground unless they were started as the
    /// hidden broker (a hidden broker is never a foreground instance, also before it has recorded
    /// itself), are the recorded hidden broker (broker mode hidden and its pid) or have lost their
    /// main thread (which shows the window); the hidden broker runs when recorded as hidden, alive
    /// and with a fresh broker heartbeat; the helper runs when an instance of it runs or its
    /// recorded process is alive. A recorded process is alive while a thread of it runs, it is one
    /// of the scope's and it started before it was recorded (a later process with the same pid is
    /// another). A broker that the kernel holds is named (`heldBroker`).
    ///
    /// With `holdLookup`, a broker whose heartbeat is not fresh is looked for, whose process runs
    /// while another program holds the database (so that its heartbeat waits): the recorded broker
    /// (of either mode) when it is alive, else the holder of the broker watch lock when it is one of
    /// the root's instances of the application; not one that the kernel holds. When that broker is
    /// stopped, or holds the broker watch lock while its beat there stands still, it does not respond
    /// (`brokerNotResponding`), whoever holds the database, and it neither runs as the hidden broker
    /// nor waits. Otherwise, when the holder of the database (`CLIDatabaseHoldLookup::holder`,
    /// through `files`) is another program, neither that broker nor another of the root's runtimes
    /// (`isStorageRootRuntime`), it is `brokerWaitingForDatabase`, and a hidden one (recorded as
    /// hidden, or started with the hidden-broker argument) runs: `hiddenBrokerRunning` with its pid,
    /// whatever its heartbeat's age. A window stays a foreground instance.
    static CLIForegroundStatus current(const ServiceState& serviceState, std::int64_t currentPID,
                                       const ProcessTable& table, const ProcessScope& scope,
                                       const Clock& clock = SystemClock::shared(),
                                       const std::optional<BrokerLock>& lock = std::nullopt,
                                       const FileManager& files = FileManager::defaultManager(),
                                       const std::optional<CLIDatabaseHoldLookup>& holdLookup = std::nullopt);

    bool operator==(const CLIForegroundStatus&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIForegroundStatus>) {
    using R = CLIForegroundStatus;
    return std::tuple{field("currentPID", &R::currentPID),
                      field("foregroundGUIRunning", &R::foregroundGUIRunning),
                      field("foregroundApplications", &R::foregroundApplications),
                      field("hiddenBrokerRunning", &R::hiddenBrokerRunning),
                      field("hiddenBrokerPID", &R::hiddenBrokerPID),
                      field("helperRunning", &R::helperRunning),
                      field("helperApplications", &R::helperApplications),
                      field("rawBuildExecutables", &R::rawBuildExecutables),
                      field("heldBroker", &R::heldBroker),
                      field("brokerWaitingForDatabase", &R::brokerWaitingForDatabase),
                      field("brokerNotResponding", &R::brokerNotResponding)};
}

/// The stored broker lock beside the broker fields of the service state. No freshness window is
/// applied: judging the heartbeat age is the reader's.
struct CLIBrokerLockSnapshot {
    std::optional<std::string> lockID;
    std::optional<std::int64_t> brokerPID;
    std::optional<std::string> brokerInstanceID;
    std::optional<Date> acquiredAt;
    std::optional<Date> heartbeatAt;
    std::optional<std::string> appVersion;
    bool brokerProcessAlive = false;
    std::optional<std::int64_t> serviceStateBrokerPID;
    std::optional<std::int64_t> serviceStateBrokerHeartbeatAgeSeconds;
    BrokerMode serviceStateBrokerMode = BrokerMode::inactive;
    /// The broker that the kernel holds, when one runs (`heldBroker`).
    std::optional<CLIHeldBrokerRecord> heldBroker;

    /// `brokerProcessAlive` asks `liveness` whether the lock's holder, recorded when it acquired the
    /// lock, still runs; `held` is the broker that the kernel holds, as the caller found it.
    static CLIBrokerLockSnapshot fromLock(
        const std::optional<BrokerLock>& lock, const ServiceState& serviceState,
        const Clock& clock = SystemClock::shared(),
        const ProcessLivenessProbe& liveness = ProcessLivenessProbe::system(),
        std::optional<CLIHeldBrokerRecord> held = std::nullopt);

    bool operator==(const CLIBrokerLockSnapshot&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIBrokerLockSnapshot>) {
    using R = CLIBrokerLockSnapshot;
    return std::tuple{
        field("lockID", &R::lockID),
        field("brokerPID", &R::brokerPID),
        field("brokerInstanceID", &R::brokerInstanceID),
        field("acquiredAt", &R::acquiredAt),
        field("heartbeatAt", &R::heartbeatAt),
        field("appVersion", &R::appVersion),
        field("brokerProcessAlive", &R::brokerProcessAlive),
        field("serviceStateBrokerPID", &R::serviceStateBrokerPID),
        field("serviceStateBrokerHeartbeatAgeSeconds", &R::serviceStateBrokerHeartbeatAgeSeconds),
        field("serviceStateBrokerMode", &R::serviceStateBrokerMode),
        field("heldBroker", &R::heldBroker)};
}

/// The helper of a storage root that runs and waits for its metadata database, and why: it cannot
/// open it for a cause that can pass (no room, another process holds it: `helperWaitingForStore`),
/// or another program's hold keeps its heartbeat from being written (`helperWaitingForHold`).
struct CLIHelperStoreWait {
    std::int64_t pid = 0;
    /// The program that holds the database, for a hold, where the system names it, and its program
    /// where it shows it.
    std::optional<std::int64_t> holderPID{};
    std::optional<std::string> holderProgram{};
    /// That it runs and waits, why, and what it does once the database is free.
    std::string message;

    bool operator==(const CLIHelperStoreWait&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIHelperStoreWait>) {
    using R = CLIHelperStoreWait;
    return std::tuple{field("pid", &R::pid), field("holderPID", &R::holderPID),
                      field("holderProgram", &R::holderProgram), field("message", &R::message)};
}

/// The helper that runs and waits for the metadata database: the process that holds the root's
/// helper lock `helperLockFile` (`helperLockHolder`: a helper holds it from its start, also while it
/// waits) while `recorded` holds no heartbeat of it (it names another helper or none, or no
/// heartbeat time; `recorded` none: nothing can be read without the database). A helper records its
/// heartbeat as soon as it has opened the database, so one that holds the lock without it has not.
/// `why` (asked only then) says in a sentence why it cannot open the database, as the caller sees it.
/// Nothing when no process holds the lock or the holder has recorded its heartbeat.
std::optional<CLIHelperStoreWait> helperWaitingForStore(const std::filesystem::path& helperLockFile,
                                                        const std::optional<ServiceState>& recorded,
                                                        const std::function<std::string()>& why,
                                                        const FileManager& files = FileManager::defaultManager());

/// The helper of a storage root that runs while another program holds the metadata database, which
/// keeps its heartbeat from being written: the process that holds the root's helper lock
/// (`lookup.helperLockURL`, `helperLockHolder`, through `files`; a helper holds it from its start)
/// while `recorded` holds no fresh heartbeat of it (for the helper's window at the clock's time:
/// none, an old one, or another helper's), and the holder of the database
/// (`CLIDatabaseHoldLookup::holder`) is another program: neither that helper nor another of the
/// root's runtimes (`isStorageRootRuntime`, over `table` and `scope`), a lock of an open file
/// description included. The same rule as a broker's (`CLIForegroundStatus::brokerWaitingForDatabase`),
/// the helper's heartbeat being the write that waits; its message names the holder
/// (`databaseLockHolderText`). Nothing otherwise.
std::optional<CLIHelperStoreWait> helperWaitingForHold(
    const ServiceState& recorded, const CLIDatabaseHoldLookup& lookup, const Clock& clock,
    const ProcessTable& table, const ProcessScope& scope,
    const FileManager& files = FileManager::defaultManager());

/// Seconds from `time` to the clock's now, rounded to the nearest whole second (halves away from
/// zero) and never below 0; nothing for an absent time, or for a time so far off (a damaged stored
/// value) that its age is no whole number of seconds in range.
std::optional<std::int64_t> heartbeatAgeSeconds(std::optional<Date> time,
                                                const Clock& clock = SystemClock::shared());

/// The record of a process known by its pid alone (the process table); nothing for a pid below 1 or
/// a process whose executable path cannot be read.
std::optional<CLIProcessRecord> processRecord(std::int64_t pid,
                                              const ProcessTable& table = ProcessTable::system());
/// Development builds of the application executable (a path holding "/.build/" and ending in
/// "/InkvaultApp"), except `excludingPID`, ascending by pid.
std::vector<CLIProcessRecord> rawBuildExecutables(std::int64_t excludingPID,
                                                  const ProcessTable& table = ProcessTable::system());

}  // namespace inkvault
