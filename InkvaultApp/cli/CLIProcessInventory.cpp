/*
 * Answers, from one look at the process table, which brokers, helpers and application instances
 * run, and why one that runs may be silent. CLIForegroundStatus::current drives most of it: it
 * reads the processes, sorts them into foreground instances, helpers and development builds, then
 * weighs them against the recorded service state and the broker watch lock. A broker is explained
 * in a fixed order: a fresh heartbeat, then a kernel hold, then a missing response, then a wait
 * for the database. The database holder comes from a CLIDatabaseHoldLookup, which keeps its first
 * answer, so the questions asked through one lookup agree. The helper's waits are judged
 * separately, starting from the process that holds the helper lock.
 */
#include "InkvaultApp/cli/CLIProcessInventory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "InkvaultApp/cli/CLIDatabaseLockHolder.hpp"
#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/service/BrokerJudgment.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/service/StoreOpenWait.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/ExclusiveFileLock.hpp"

namespace inkvault {

static_assert(ApplicationLaunchArgument::hiddenBroker == InkvaultLaunchArgument::brokerHiddenMode,
              "the registry of running applications reads the hidden-broker argument the application uses");

namespace {

std::string_view activationPolicyText(ApplicationActivationPolicy policy) {
    switch (policy) {
        case ApplicationActivationPolicy::regular:
            return "regular";
        case ApplicationActivationPolicy::accessory:
            return "accessory";
    }
    // Reached only by a value outside the two cases; with no default label, a compiler that warns
    // about unhandled enumerators can point here when a policy is added.
    return "unknown";
}

std::vector<CLIProcessRecord> recordsOf(const std::vector<RunningApplication>& applications) {
    std::vector<CLIProcessRecord> records;
    records.reserve(applications.size());
    for (const auto& application : applications) {
        records.push_back(CLIProcessRecord::fromApplication(application));
    }
    return records;
}

// A record built from the process table alone, so launch date, name and activation policy stay
// empty. The flag is true here and false in fromApplication. processRecord uses this for whatever
// pid it is asked about, so the flag does not prove a development build.
CLIProcessRecord tableRecord(const RunningProcess& process) {
    return CLIProcessRecord{process.pid, process.executablePath, std::nullopt,
                            true,        std::nullopt,           std::nullopt};
}

/// A development build of the application executable.
bool isRawBuildExecutable(std::string_view path) {
    // Both parts must match: "/home/me/src/.build/debug/InkvaultApp" passes, while
    // "/opt/InkvaultApp" lacks the build directory and "/src/.build/debug/InkvaultAppTests" has
    // another file name.
    return path.find("/.build/") != std::string_view::npos && path.ends_with("/InkvaultApp");
}

std::vector<CLIProcessRecord> rawBuildRecords(const std::vector<RunningProcess>& processes,
                                              std::int64_t excludingPID) {
    std::vector<CLIProcessRecord> records;
    for (const auto& process : processes) {
        // The path is tested again because CLIForegroundStatus::current passes a list that also
        // holds the processes of application bundles.
        if (process.pid != excludingPID && isRawBuildExecutable(process.executablePath)) {
            records.push_back(tableRecord(process));
        }
    }
    // Ordering by pid keeps the output independent of the order in which the table lists
    // processes.
    std::sort(records.begin(), records.end(),
              [](const CLIProcessRecord& a, const CLIProcessRecord& b) { return a.pid < b.pid; });
    return records;
}

/// The running applications with the bundle identifier among `processes`, except `excludingPID`.
std::vector<RunningApplication> runningApplications(const std::vector<RunningProcess>& processes,
                                                    std::string_view bundleIdentifier,
                                                    std::int64_t excludingPID, const ProcessScope& scope) {
    // The qualified name selects the three-argument function declared in inkvault itself; this
    // four-argument overload in the unnamed namespace would otherwise hide it from ordinary
    // lookup.
    auto applications = inkvault::runningApplications(processes, bundleIdentifier, scope);
    std::erase_if(applications, [&](const RunningApplication& application) {
        return application.process.pid == excludingPID;
    });
    return applications;
}

// Used while the state is heldByKernel. The two endings differ because without a thread waiting in
// the kernel there is no disk to blame, only threads that have not ended yet.
std::string heldBrokerMessage(std::int64_t pid, bool waitsForDisk) {
    return "The broker (pid " + std::to_string(pid) + ") still runs after its main thread has ended" +
           (waitsForDisk ? ": the kernel holds it in an uninterruptible wait for the disk; it ends once the "
                           "disk answers."
                         : ", until its last thread ends.") +
           " No other broker is started while it runs.";
}

// Used once the state is cannotRunAgain. With a value in watching the message names the broker
// that took over; without one it says that the recovery folders are unwatched for now.
std::string cannotRunAgainMessage(std::int64_t pid, bool waitsInKernel,
                                  std::optional<std::int64_t> watching) {
    return "The broker (pid " + std::to_string(pid) +
           ") cannot be ended: SIGKILL is pending for it, but the kernel holds it" +
           (waitsInKernel ? " in an uninterruptible wait (a disk or mount that does not answer, or a frozen "
                            "process)"
                          : "") +
           ". It never runs again, so it neither watches nor copies, and it ends once the kernel lets it "
           "go. " +
           (watching ? "Another broker (pid " + std::to_string(*watching) +
                           ") watches the recovery folders in its place."
                     : std::string("No broker watches the recovery folders until the helper has started "
                                   "another in its place."));
}

/// A broker whose process runs, and whether it is a hidden one.
struct RunningBroker {
    std::int64_t pid = 0;
    bool hidden = false;
};

/// The broker whose process runs while its heartbeat is not fresh (`CLIForegroundStatus::current`):
/// the recorded one when it is alive (none when its heartbeat is fresh: it is written), else the
/// instance of `applications` that holds the broker watch lock.
std::optional<RunningBroker> brokerWithoutFreshHeartbeat(const ServiceState& serviceState,
                                                         const std::vector<RunningApplication>& applications,
                                                         const ScopedProcessLivenessProbe& liveness,
                                                         const Clock& clock,
                                                         const std::filesystem::path& brokerWatchLockURL,
                                                         const FileManager& files) {
    // Three things must hold for the record to be believed: a pid, a mode other than inactive, and
    // a live process. If one fails, the watch lock is asked instead.
    if (serviceState.brokerPID && serviceState.brokerMode != BrokerMode::inactive &&
        liveness.isRecordedProcessAlive(*serviceState.brokerPID, serviceState.brokerLastHeartbeatAt)) {
        if (serviceState.brokerLastHeartbeatAt &&
            RuntimeLivenessPolicy::isHeartbeatFresh(*serviceState.brokerLastHeartbeatAt, clock.now(),
                                                    RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow)) {
            // Returning here, without asking the watch lock, matters: a broker that records its
            // heartbeat needs no explanation, whoever holds the lock.
            return std::nullopt;
        }
        // Also reached when the live broker has no recorded heartbeat at all, which counts as not
        // fresh.
        return RunningBroker{*serviceState.brokerPID, serviceState.brokerMode == BrokerMode::hidden};
    }
    // A broker that has not recorded itself (the hold began before it started), or whose record
    // names one that ended: the process that watches.
    const auto watcher = ExclusiveFileLock::holder(brokerWatchLockURL, files);
    if (!watcher) {
        return std::nullopt;
    }
    // The lock holder is accepted only if it is also one of the listed applications, so a pid
    // outside the bundle identifier or scope, or the excluded calling process, yields nothing.
    for (const auto& application : applications) {
        if (application.process.pid == *watcher) {
            // No usable record gives the mode here, so the accessory activation policy stands in
            // for it.
            return RunningBroker{*watcher,
                                 application.activationPolicy == ApplicationActivationPolicy::accessory};
        }
    }
    return std::nullopt;
}

/// `broker` when it does not respond: its process is stopped, or it holds the broker watch lock
/// `watchLockURL` while its beat there stands still.
std::optional<CLIUnresponsiveBroker> notResponding(const RunningBroker& broker, const ProcessTable& table,
                                                   const ScopedProcessLivenessProbe& liveness,
                                                   const Clock& clock,
                                                   const std::filesystem::path& watchLockURL,
                                                   const FileManager& files) {
    CLIUnresponsiveBroker unresponsive;
    unresponsive.pid = broker.pid;
    // The pid comes from stored state or a lock as a 64-bit number; checking the range before the
    // cast keeps an oversized value from being narrowed to the pid of some unrelated process.
    if (broker.pid > 0 && broker.pid <= std::numeric_limits<pid_t>::max()) {
        const auto process = table.process(static_cast<pid_t>(broker.pid));
        unresponsive.stopped = process && process->isStopped;
    }
    // A stopped process is explanation enough, so the beat is read only otherwise. The pid
    // comparison is needed because the lock may meanwhile belong to another broker, whose beat
    // says nothing about this one.
    if (!unresponsive.stopped) {
        if (const auto watching = WatchingBroker::read(watchLockURL, liveness, files);
            watching && watching->pid == broker.pid &&
            watching->verdict(clock.now()) == WatchingBroker::Verdict::standsStill) {
            // The presence of a value is what marks the beat as standing still, so an age that
            // cannot be computed becomes 0 rather than empty; left empty, the check below would
            // report the broker as responding.
            unresponsive.beatAgeSeconds = heartbeatAgeSeconds(watching->beat.beatAt, clock).value_or(0);
        }
    }
    if (!unresponsive.stopped && !unresponsive.beatAgeSeconds) {
        return std::nullopt;
    }
    // A stopped process is named first and the age is dereferenced only in the other branch, where
    // the check above guarantees that it is set.
    unresponsive.message =
        "The broker (pid " + std::to_string(broker.pid) + ") does not respond: " +
        (unresponsive.stopped
             ? std::string("its process is stopped (as by SIGSTOP or a debugger)")
             : "it has given no sign of life for " + std::to_string(*unresponsive.beatAgeSeconds) + " s") +
        ", so it neither watches the recovery folders nor copies their new versions. The helper ends such a "
        "broker and starts another in its place.";
    return unresponsive;
}

/// The holder of the database as `lookup` finds it, when it is another program than the process
/// `pid` judged and the root's other runtimes; nothing otherwise.
std::optional<DatabaseLockHolder> anotherProgramsHold(std::int64_t pid, const CLIDatabaseHoldLookup& lookup,
                                                      const ProcessTable& table, const ProcessScope& scope,
                                                      const FileManager& files) {
    // A holder whose pid is unknown passes the pid comparison and is left to isStorageRootRuntime.
    // A hold by the judged process or by a sibling runtime is dropped, so that ordinary use of the
    // database is not reported as a foreign program blocking it.
    auto holder = lookup.holder(files);
    if (!holder || (holder->pid && *holder->pid == pid) || isStorageRootRuntime(holder, table, scope)) {
        return std::nullopt;
    }
    return holder;
}

/// `broker` waiting for the database while another program holds it, as `lookup` finds the holder;
/// nothing when no process holds it, or `broker` or another of the root's runtimes does.
std::optional<CLIBrokerDatabaseWait> waitingForDatabase(const RunningBroker& broker,
                                                        const CLIDatabaseHoldLookup& lookup,
                                                        const ProcessTable& table, const ProcessScope& scope,
                                                        const FileManager& files) {
    // The broker's own pid is passed so that its own hold on the database does not count as
    // something it waits for.
    const auto holder = anotherProgramsHold(broker.pid, lookup, table, scope, files);
    if (!holder) {
        return std::nullopt;
    }
    CLIBrokerDatabaseWait waiting;
    waiting.pid = broker.pid;
    waiting.holderPID = holder->pid;
    waiting.holderProgram = holderProgram(holder, table, files);
    waiting.message = "The broker (pid " + std::to_string(broker.pid) +
                      ") runs and waits for the metadata database, which " +
                      databaseLockHolderText(holder, table, scope, files) +
                      " holds: it watches the recovery folders and copies their new versions meanwhile, and "
                      "records its heartbeat once the database is free.";
    return waiting;
}

}  // namespace

// Sets only the three paths; the confirmation setting and the cached answer keep their defaults,
// so each lookup built here starts without an answer.
CLIDatabaseHoldLookup CLIDatabaseHoldLookup::of(const StoragePaths& paths) {
    return CLIDatabaseHoldLookup{.databaseURL = paths.metadataDatabaseURL(),
                                 .brokerWatchLockURL = paths.brokerWatchLockURL(),
                                 .helperLockURL = paths.helperLockURL()};
}

std::optional<DatabaseLockHolder> CLIDatabaseHoldLookup::holder(const FileManager& files) const {
    // Two levels of optional are at work: the outer one is empty until the first call, the inner
    // one is empty when no holder was found. "Nobody holds it" is therefore remembered too, and
    // the search and its confirmation run once per lookup. A caller that wants a newer reading
    // needs a new lookup.
    if (!confirmedHolder) {
        confirmedHolder =
            confirmedLockHolder([&] { return databaseBusyLockHolder(databaseURL, files); }, confirmation);
    }
    return *confirmedHolder;
}

// Gathers candidate pids from three sources, the service state, the broker lock and the running
// applications, and reports the first that the kernel holds. The order decides: if the recorded
// broker and a listed application are both held, the recorded one is reported.
std::optional<CLIHeldBrokerRecord> heldBroker(const ServiceState& serviceState,
                                              const std::optional<BrokerLock>& lock,
                                              const std::vector<RunningApplication>& applications,
                                              const ProcessTable& table, const ProcessScope& scope,
                                              const FileManager& files,
                                              const std::filesystem::path& brokerWatchLockURL) {
    const ScopedProcessLivenessProbe liveness(scope, table);
    std::optional<std::int64_t> held;
    // The starting value is never read: state is used only after held is set, and consider sets
    // both together.
    BrokerProcessState state = BrokerProcessState::runs;
    // The first of them that the kernel holds (whether or not SIGKILL is pending for it).
    const auto consider = [&](std::int64_t pid, BrokerProcessState judged) {
        // Testing held first makes later candidates no-ops, so a later cannotRunAgain does not
        // replace an earlier heldByKernel.
        if (!held &&
            (judged == BrokerProcessState::heldByKernel || judged == BrokerProcessState::cannotRunAgain)) {
            held = pid;
            state = judged;
        }
    };
    if (serviceState.brokerPID) {
        consider(*serviceState.brokerPID,
                 brokerProcessState(liveness, *serviceState.brokerPID, serviceState.brokerLastHeartbeatAt));
    }
    if (lock) {
        consider(lock->brokerPID, brokerProcessState(liveness, lock->brokerPID, lock->acquiredAt));
    }
    // Its own stop may have cleared its records before the kill reached it, or the ender did.
    for (const auto& application : applications) {
        // The process comes straight from the table reading, so its state is judged directly, with
        // no recorded time to match against.
        consider(application.process.pid, brokerProcessState(application.process));
    }
    if (!held) {
        return std::nullopt;
    }
    // One thread waiting in the kernel is enough. If no activity can be read, the answer is false
    // and the message leaves out the disk.
    const auto activity = files.processIOActivity(*held);
    const bool waitsForDisk =
        activity && std::any_of(activity->threads.begin(), activity->threads.end(),
                                [](const ThreadIOActivity& thread) { return thread.waitsInKernel; });
    if (state == BrokerProcessState::heldByKernel) {
        return CLIHeldBrokerRecord{*held, heldBrokerMessage(*held, waitsForDisk)};
    }
    // It never runs again: the broker that holds the watch lock now took it over, or takes it once
    // started.
    std::optional<std::int64_t> watching;
    // An empty path means the caller gave no lookup, as CLIForegroundStatus::current does without
    // holdLookup; the message then says that no broker watches.
    if (!brokerWatchLockURL.empty()) {
        // The lock may still name the held broker itself, or another that can never run again;
        // neither counts as a replacement.
        if (const auto broker = WatchingBroker::read(brokerWatchLockURL, liveness, files);
            broker && broker->pid != *held && broker->process != BrokerProcessState::cannotRunAgain) {
            watching = broker->pid;
        }
    }
    // Only this return sets the flag and the replacement's pid; the heldByKernel return above
    // leaves both at their defaults.
    return CLIHeldBrokerRecord{*held, cannotRunAgainMessage(*held, waitsForDisk, watching), true, watching};
}

// Needs a process holding the helper lock. An empty recorded state does not rule out the wait, but
// a record with that same pid and any heartbeat does, however old: the helper has then opened the
// store at least once. The why callback runs only when a message is built.
std::optional<CLIHelperStoreWait> helperWaitingForStore(const std::filesystem::path& helperLockFile,
                                                        const std::optional<ServiceState>& recorded,
                                                        const std::function<std::string()>& why,
                                                        const FileManager& files) {
    const auto holder = helperLockHolder(helperLockFile, files);
    if (!holder || (recorded && recorded->helperPID == *holder && recorded->lastHeartbeatAt)) {
        return std::nullopt;
    }
    return CLIHelperStoreWait{
        .pid = *holder,
        .message = "The helper (pid " + std::to_string(*holder) +
                   ") runs and waits for the metadata database, which it cannot open: " + why() +
                   " It tries again after a pause of at most a minute and begins its work once the "
                   "database opens."};
}

// Unlike helperWaitingForStore, this one looks at the heartbeat's age, since a helper that has
// already worked with the store can be blocked later. It reports a wait only if another program
// holds the database.
std::optional<CLIHelperStoreWait> helperWaitingForHold(const ServiceState& recorded,
                                                       const CLIDatabaseHoldLookup& lookup,
                                                       const Clock& clock, const ProcessTable& table,
                                                       const ProcessScope& scope, const FileManager& files) {
    const auto helper = helperLockHolder(lookup.helperLockURL, files);
    if (!helper) {
        return std::nullopt;
    }
    // The pid must match the lock holder: if the record names 410 but 522 holds the lock, a fresh
    // heartbeat belongs to the earlier helper and does not clear 522.
    if (recorded.helperPID == *helper && recorded.lastHeartbeatAt &&
        RuntimeLivenessPolicy::isHeartbeatFresh(*recorded.lastHeartbeatAt, clock.now(),
                                                RuntimeLivenessPolicy::helperHeartbeatFreshnessWindow)) {
        return std::nullopt;
    }
    // Asked last, because finding and confirming the database holder is unnecessary once the
    // helper is absent or its heartbeat is fresh.
    const auto holder = anotherProgramsHold(*helper, lookup, table, scope, files);
    if (!holder) {
        return std::nullopt;
    }
    return CLIHelperStoreWait{
        .pid = *helper,
        .holderPID = holder->pid,
        .holderProgram = holderProgram(holder, table, files),
        .message =
            "The helper (pid " + std::to_string(*helper) +
            ") runs and waits for the metadata database, which " +
            databaseLockHolderText(holder, table, scope, files) +
            " holds: it keeps the broker running meanwhile, captures the versions the broker copies once "
            "the database is free, and records its heartbeat then."};
}

CLIProcessRecord CLIProcessRecord::fromApplication(const RunningApplication& application) {
    return CLIProcessRecord{
        application.process.pid,        application.process.executablePath,
        application.process.launchDate, false,
        application.localizedName,      std::string(activationPolicyText(application.activationPolicy))};
}

// Rounds to whole seconds and never goes below zero: 12.6 s gives 13, and a time 3 s in the
// future, as after a clock change, gives 0. An empty result means no time was given or none that
// fits.
std::optional<std::int64_t> heartbeatAgeSeconds(std::optional<Date> time, const Clock& clock) {
    if (!time) {
        return std::nullopt;
    }
    const double age = std::round(clock.now().timeIntervalSince(*time));
    // Beyond ±2^62 s (a damaged stored value) no whole-second age fits.
    constexpr double limit = 4.611686018427387904e18;
    // This has to precede the cast below, because converting NaN, an infinity or a value too large
    // for std::int64_t is undefined behaviour. The limit is 2^62, well inside that type's range.
    if (!std::isfinite(age) || std::fabs(age) >= limit) {
        return std::nullopt;
    }
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(age));
}

// Empty both for a pid outside 1 to the largest pid_t and for one the table does not know. The
// range is checked first so that the cast cannot turn a large number into another process's pid.
std::optional<CLIProcessRecord> processRecord(std::int64_t pid, const ProcessTable& table) {
    if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) {
        return std::nullopt;
    }
    const auto process = table.process(static_cast<pid_t>(pid));
    if (!process) {
        return std::nullopt;
    }
    return tableRecord(*process);
}

// Hands the path test to the table as a filter, so that other processes need not be collected;
// rawBuildRecords then drops the excluded pid and sorts.
std::vector<CLIProcessRecord> rawBuildExecutables(std::int64_t excludingPID, const ProcessTable& table) {
    return rawBuildRecords(table.processes(isRawBuildExecutable), excludingPID);
}

// Builds the status in dependent steps: the heartbeat decides hiddenBrokerRunning, the kernel hold
// comes next, and the explanations for a silent broker rely on both. Without holdLookup those last
// explanations are skipped and heldBroker gets no watch lock path.
CLIForegroundStatus CLIForegroundStatus::current(const ServiceState& serviceState, std::int64_t currentPID,
                                                 const ProcessTable& table, const ProcessScope& scope,
                                                 const Clock& clock, const std::optional<BrokerLock>& lock,
                                                 const FileManager& files,
                                                 const std::optional<CLIDatabaseHoldLookup>& holdLookup) {
    const ScopedProcessLivenessProbe liveness(scope, table);
    // Includes the check for a pid, so every later use that tests this flag first may dereference
    // brokerPID.
    const bool recordedHidden =
        serviceState.brokerMode == BrokerMode::hidden && serviceState.brokerPID.has_value();
    // One reading of the table answers every question below: the processes of application bundles
    // and the development builds, the others looked at no further than their executable's path.
    const auto processes = table.processes([](std::string_view executable) {
        return liesInApplicationBundle(executable) || isRawBuildExecutable(executable);
    });
    const auto applications =
        runningApplications(processes, InkvaultBundleConfiguration::appBundleIdentifier, currentPID, scope);
    // A filtered copy: the full list is still needed below, where hidden brokers and processes
    // whose main thread has ended are exactly the ones looked for.
    auto instances = applications;
    std::erase_if(instances, [&](const RunningApplication& instance) {
        // A process started as the hidden broker has no window, also before it records itself; nor
        // does one whose main thread, which shows the window, has ended.
        return instance.activationPolicy == ApplicationActivationPolicy::accessory ||
               (recordedHidden && *serviceState.brokerPID == instance.process.pid) ||
               instance.process.mainThreadEnded;
    });
    const auto helpers = runningApplications(processes, InkvaultBundleConfiguration::helperBundleIdentifier,
                                             currentPID, scope);

    CLIForegroundStatus status;
    status.currentPID = currentPID;
    status.foregroundApplications = recordsOf(instances);
    status.foregroundGUIRunning = !instances.empty();
    status.rawBuildExecutables = rawBuildRecords(processes, currentPID);
    // Being alive is not enough; the heartbeat must also be fresh. A live hidden broker with an
    // old heartbeat gives false here, and may be set to true again below if it only waits for the
    // database.
    status.hiddenBrokerRunning =
        recordedHidden &&
        liveness.isRecordedProcessAlive(*serviceState.brokerPID, serviceState.brokerLastHeartbeatAt) &&
        serviceState.brokerLastHeartbeatAt &&
        RuntimeLivenessPolicy::isHeartbeatFresh(*serviceState.brokerLastHeartbeatAt, clock.now(),
                                                RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow);
    if (status.hiddenBrokerRunning) {
        status.hiddenBrokerPID = serviceState.brokerPID;
    }
    status.helperApplications = recordsOf(helpers);
    // Either source suffices: a helper seen in the table, or a recorded one that is still alive
    // though the bundle search did not list it.
    status.helperRunning = !helpers.empty() || (serviceState.helperPID.has_value() &&
                                                liveness.isRecordedProcessAlive(
                                                    *serviceState.helperPID, serviceState.lastHeartbeatAt));
    // The qualification is needed because inside this member function the plain name finds the
    // status's own heldBroker field.
    status.heldBroker =
        inkvault::heldBroker(serviceState, lock, applications, table, scope, files,
                             holdLookup ? holdLookup->brokerWatchLockURL : std::filesystem::path());
    if (holdLookup && !status.hiddenBrokerRunning) {
        const auto broker = brokerWithoutFreshHeartbeat(serviceState, applications, liveness, clock,
                                                        holdLookup->brokerWatchLockURL, files);
        // A broker already reported as held by the kernel is left out here, so the same pid does
        // not get a second, conflicting explanation.
        if (broker && !(status.heldBroker && status.heldBroker->pid == broker->pid)) {
            // One that does not respond waits for nothing: it neither watches nor copies.
            status.brokerNotResponding =
                notResponding(*broker, table, liveness, clock, holdLookup->brokerWatchLockURL, files);
            if (!status.brokerNotResponding) {
                status.brokerWaitingForDatabase =
                    waitingForDatabase(*broker, *holdLookup, table, scope, files);
            }
            // A hidden broker blocked by another program's hold cannot record its heartbeat yet
            // still does its work, so it counts as running. For one that is not hidden, only the
            // wait is reported.
            if (status.brokerWaitingForDatabase && broker->hidden) {
                status.hiddenBrokerRunning = true;
                status.hiddenBrokerPID = broker->pid;
            }
        }
    }
    return status;
}

// Puts the lock and the service state side by side without reconciling them, so a reader can see
// when they name different brokers. With no lock, its fields keep their defaults while the service
// state's are still filled in.
CLIBrokerLockSnapshot CLIBrokerLockSnapshot::fromLock(const std::optional<BrokerLock>& lock,
                                                      const ServiceState& serviceState, const Clock& clock,
                                                      const ProcessLivenessProbe& liveness,
                                                      std::optional<CLIHeldBrokerRecord> held) {
    CLIBrokerLockSnapshot snapshot;
    if (lock) {
        snapshot.lockID = lock->lockID;
        snapshot.brokerPID = lock->brokerPID;
        snapshot.brokerInstanceID = lock->brokerInstanceID;
        snapshot.acquiredAt = lock->acquiredAt;
        snapshot.heartbeatAt = lock->heartbeatAt;
        snapshot.appVersion = lock->appVersion;
        // Liveness is judged against the time the lock was acquired, the same pairing heldBroker
        // uses for the lock's pid.
        snapshot.brokerProcessAlive = liveness.isRecordedProcessAlive(lock->brokerPID, lock->acquiredAt);
    }
    snapshot.serviceStateBrokerPID = serviceState.brokerPID;
    snapshot.serviceStateBrokerHeartbeatAgeSeconds =
        heartbeatAgeSeconds(serviceState.brokerLastHeartbeatAt, clock);
    snapshot.serviceStateBrokerMode = serviceState.brokerMode;
    snapshot.heldBroker = std::move(held);
    return snapshot;
}

}  // namespace inkvault
