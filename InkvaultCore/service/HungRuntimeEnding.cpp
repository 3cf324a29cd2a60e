#include "InkvaultCore/service/HungRuntimeEnding.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include "InkvaultCore/model/Broker.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/service/BrokerJudgment.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "platform/Errors.hpp"
#include "platform/ISO8601.hpp"

namespace inkvault {
namespace {

bool isStale(Date heartbeatAt, Date now, std::chrono::seconds window) {
    return !RuntimeLivenessPolicy::isHeartbeatFresh(heartbeatAt, now, window);
}

/// How old a heartbeat of `role` may grow before its process counts as hung.
std::chrono::seconds hangWindow(RuntimeRole role) {
    return role == RuntimeRole::broker ? RuntimeHangPolicy::brokerHangWindow
                                       : RuntimeHangPolicy::helperHangWindow;
}

/// "the broker" or "the helper", as the runtime log names the process; capitalized to begin a line.
std::string roleName(RuntimeRole role, bool capitalized = false) {
    const std::string name = role == RuntimeRole::broker ? "broker" : "helper";
    return (capitalized ? "The " : "the ") + name;
}

bool isProcessIdentifier(std::int64_t pid) {
    return pid >= 1 && pid <= std::numeric_limits<pid_t>::max();
}

/// Whether the store failed because it cannot be written (a full disk, a read-only file or file
/// system, a failing device), as opposed to a fault of the statement.
bool refusesWrites(const MetadataStoreError& error) {
    switch (error.primaryResultCode()) {
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
            return true;
        default:
            return false;
    }
}

/// The age in whole seconds, rounded: a time read back from the database may differ from the one
/// written in its last digits.
std::string wholeSeconds(Seconds age) {
    return std::to_string(std::llround(std::abs(age.count())));
}

/// Threads waiting in the kernel as the runtime log names them: "<tid> (<where>)", the place left
/// out when the kernel does not tell it.
std::string describeThreads(const std::vector<ThreadIOActivity>& threads) {
    std::string text;
    for (const auto& thread : threads) {
        text += (text.empty() ? "" : ", ") + std::to_string(thread.threadID);
        if (thread.waitChannel) {
            text += " (" + *thread.waitChannel + ")";
        }
    }
    return text;
}

/// Whether `failure` is the store's answer that another connection holds the database.
bool isBusyFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const MetadataStoreError& error) {
        return error.isBusy();
    } catch (...) {
        return false;
    }
}

std::string joined(const std::vector<std::filesystem::path>& paths) {
    std::string text;
    for (const auto& path : paths) {
        text += (text.empty() ? "" : "; ") + path.string();
    }
    return text;
}

/// The holder of the database's write lock as the runtime log names it: whose process, its pid and
/// its program.
std::string describeHolder(const std::optional<std::int64_t>& pid, const FileManager& files) {
    if (!pid) {
        return "another process (by a lock of an open file description, which names no process)";
    }
    std::string text = *pid == ::getpid() ? "this process (pid " : "another process (pid ";
    text += std::to_string(*pid);
    if (const auto program = files.processProgram(*pid)) {
        text += ", " + *program;
    }
    return text + ")";
}

}  // namespace

struct HungRuntimeEnder::BrokerRecord {
    /// The instance the service state records for this pid, when it records it.
    std::optional<std::string> stateInstanceID;
    /// The instance of the lock row, when the row names this pid.
    std::optional<std::string> lockInstanceID;
    Seconds heartbeatAge{0};
};

HungRuntimeEnder::HungRuntimeEnder(MetadataStore& store, std::shared_ptr<RuntimeDiagnosticsLogger> logger,
                                   const ProcessLivenessProbe& liveness, const Clock& clock,
                                   std::chrono::milliseconds grace,
                                   std::shared_ptr<HungRuntimeEnderMemory> memory, const FileManager& files,
                                   std::filesystem::path stagingDirectory,
                                   RecoveryFileOfStagedCopy recoveryFileOfStagedCopy,
                                   std::filesystem::path processEndingLockFile, std::stop_token stop,
                                   std::filesystem::path brokerWatchLockFile)
    : store_(store),
      logger_(std::move(logger)),
      liveness_(liveness),
      clock_(clock),
      grace_(grace),
      memory_(memory ? std::move(memory) : std::make_shared<HungRuntimeEnderMemory>()),
      files_(files),
      stagingDirectory_(std::move(stagingDirectory)),
      recoveryFileOfStagedCopy_(std::move(recoveryFileOfStagedCopy)),
      processEndingLockFile_(std::move(processEndingLockFile)),
      stop_(std::move(stop)),
      brokerWatchLockFile_(std::move(brokerWatchLockFile)) {}

std::optional<HungRuntimeEnder::BrokerRecord> HungRuntimeEnder::hungBroker(std::int64_t pid) const {
    const Date now = clock_.now();
    const auto window = RuntimeHangPolicy::brokerHangWindow;
    const ServiceState state = ServiceStateRepository(store_, clock_).load();
    const auto lock = BrokerLockRepository(store_).load(BrokerLock::mainLockID);
    BrokerRecord record;
    std::optional<Date> newestHeartbeat;
    if (state.brokerPID == pid && state.brokerLastHeartbeatAt) {
        if (!isStale(*state.brokerLastHeartbeatAt, now, window) ||
            !liveness_.isRecordedProcessAlive(pid, state.brokerLastHeartbeatAt)) {
            return std::nullopt;
        }
        record.stateInstanceID = state.brokerInstanceID;
        newestHeartbeat = state.brokerLastHeartbeatAt;
    }
    if (lock && lock->brokerPID == pid) {
        // A command-line run holds the lock for one piece of work and records no heartbeat.
        if (isCommandLineBrokerInstance(lock->brokerInstanceID) || !isStale(lock->heartbeatAt, now, window) ||
            !liveness_.isRecordedProcessAlive(pid, lock->acquiredAt)) {
            return std::nullopt;
        }
        record.lockInstanceID = lock->brokerInstanceID;
        newestHeartbeat = std::max(newestHeartbeat.value_or(lock->heartbeatAt), lock->heartbeatAt);
    }
    if (!newestHeartbeat) {
        return std::nullopt;  // neither names it (any more)
    }
    record.heartbeatAge = Seconds(now - *newestHeartbeat);
    return record;
}

std::optional<Seconds> HungRuntimeEnder::hungHelperAge(std::int64_t pid) const {
    const Date now = clock_.now();
    const ServiceState state = ServiceStateRepository(store_, clock_).load();
    if (state.helperPID != pid || !state.lastHeartbeatAt ||
        !isStale(*state.lastHeartbeatAt, now, RuntimeHangPolicy::helperHangWindow) ||
        !liveness_.isRecordedProcessAlive(pid, state.lastHeartbeatAt)) {
        return std::nullopt;
    }
    return Seconds(now - *state.lastHeartbeatAt);
}

std::optional<Seconds> HungRuntimeEnder::stillWatchingBrokerAge(std::int64_t pid) const {
    if (brokerWatchLockFile_.empty()) {
        return std::nullopt;
    }
    const auto watching = WatchingBroker::read(brokerWatchLockFile_, liveness_, files_);
    return watching && watching->pid == pid ? watching->stillFor(clock_.now()) : std::nullopt;
}

std::optional<HungProcessEnding> HungRuntimeEnder::endIfHung(
    RuntimeRole role, std::int64_t pid, const std::function<std::optional<Seconds>()>& hungAge,
    const ClearRecord& clearRecord, HangSign sign) {
    if (!isProcessIdentifier(pid) || stop_.stop_requested()) {
        return std::nullopt;
    }
    recordPendingEvents();
    const auto staleAge = hungAge();
    if (!staleAge) {
        return std::nullopt;
    }
    if (const auto held = memory_->heldByKernel.find(pid); held != memory_->heldByKernel.end()) {
        // SIGKILL is pending already and was told of: nothing more can be sent or said.
        if (liveness_.isRecordedProcessAlive(pid, held->second.signalledAt)) {
            return HungProcessEnding{role, pid, *staleAge, ProcessEndingOutcome::stillRunning, {}};
        }
        memory_->heldByKernel.erase(held);  // a later process under the same pid
    }
    if (sign == HangSign::watchBeat ? !beatWritableForTheWindow(pid)
                                    : !heartbeatWritableForTheWindow(role, pid, *staleAge)) {
        // The I/O's quiet window runs meanwhile, so that it is not begun only once the count is over.
        (void)memory_->io.observe(pid, sampleIO(pid), clock_.now());
        return std::nullopt;
    }
    if (!ioStandsStill(role, pid, *staleAge)) {
        return std::nullopt;
    }
    // Held from the last look at the record until the caller has started the replacement, so that a
    // check racing this one (perhaps the hung process's check of this one) ends nothing meanwhile.
    auto endingLock = takeProcessEndingLock(role, pid);
    if (!endingLock) {
        return std::nullopt;
    }
    std::optional<Seconds> age;
    Date signalledAt = clock_.now();
    const auto outcome = endProcess(
        static_cast<pid_t>(pid),
        [&] {
            if (stop_.stop_requested()) {
                return false;
            }
            age = hungAge();
            signalledAt = clock_.now();
            return age.has_value();
        },
        [&] { return liveness_.isAlive(pid); }, grace_);
    if (outcome == ProcessEndingOutcome::notSignalled) {
        return std::nullopt;
    }
    memory_->io.forget(pid);
    memory_->slowDiskLogged.erase(pid);
    memory_->diskWaitTold.erase(pid);
    if (outcome == ProcessEndingOutcome::stillRunning) {
        // SIGKILL is pending: the kernel holds it in a wait for the disk, and it ends only once the
        // disk answers. Nothing is sent to it again.
        memory_->heldByKernel.insert_or_assign(pid, HungRuntimeEnderMemory::HeldProcess{role, signalledAt});
    }
    HungProcessEnding ending{role, pid, *age, outcome, {}};
    // A broker that can never run again is replaced as one that ended.
    ending.cannotRunAgain = role == RuntimeRole::broker && outcome == ProcessEndingOutcome::stillRunning &&
                            files_.processKillPending(pid);
    // Only for a replacement to start: one the kernel holds otherwise gets none.
    if (ending.replaced()) {
        ending.processEndingLock = std::move(*endingLock);
    }
    report(ending, signalledAt, clearRecord, sign);
    return ending;
}

HungRuntimeEnder::StoreAnswer HungRuntimeEnder::probeStore(std::optional<std::string>* refusal) {
    StoreAnswer answer = StoreAnswer::takesWrites;
    try {
        // A write that leaves nothing behind (a row added and removed in one transaction; SQLite
        // writes nothing for an update to the same value): it needs what a heartbeat needs, room
        // for the log of the database and a store that may be written. Tried without waiting: a
        // process frozen while it holds the database would otherwise cost the store's whole busy
        // timeout, behind every write of this process that waits for it too.
        store_.writeWithoutWaiting(
            "INSERT INTO health_event (id, source_id, event_type, severity, message, created_at)\n"
            "VALUES ('write-probe', NULL, 'write_probe', 'info', '', 0);\n"
            "DELETE FROM health_event WHERE id = 'write-probe';");
    } catch (const MetadataStoreError& error) {
        if (!error.isBusy()) {
            if (!refusesWrites(error)) {
                throw;
            }
            memory_->storeRefusesWrites = true;
            if (refusal != nullptr) {
                *refusal = error.what();
            }
            return StoreAnswer::refusesWrites;
        }
        // Another connection holds the database (perhaps the hung process itself): the writes a
        // heartbeat needs are not refused, only waited for. A writer on a full disk holds it only
        // until its write fails, and the next look sees the refusal again.
        answer = StoreAnswer::busy;
    }
    if (std::exchange(memory_->storeRefusesWrites, false)) {
        memory_->heartbeatsWritableSince = clock_.now();
        memory_->storeWritableSince = clock_.now();
        if (memory_->storeRefusalLogged) {
            logger_->append("hung_runtime_check", HealthSeverity::info,
                            "The store takes writes again: a heartbeat counts as stale only once it has "
                            "stayed so for the whole hang window from now on.");
        }
    }
    memory_->storeRefusalLogged = false;
    return answer;
}

bool HungRuntimeEnder::writeLockHeldByAnother(std::int64_t pid, StoreAnswer answer,
                                              const std::function<std::optional<StaleProcess>()>& stale) {
    // A write that did not wait went through: nobody held the lock. Only a busy store is looked into.
    std::optional<DatabaseLockHolder> holder;
    if (answer == StoreAnswer::busy) {
        holder = databaseBusyLockHolder(store_.databaseURL(), files_, /*countsThisProcess=*/true);
    }
    if (!holder || (holder->pid && *holder->pid == pid)) {
        // Free, or held by the process looked at, which could write its heartbeat itself.
        if (std::exchange(memory_->writeLockHeldByAnother, false)) {
            memory_->heartbeatsWritableSince = clock_.now();
            if (!memory_->writeLockWaitLogged.empty()) {
                logger_->append("hung_runtime_check", HealthSeverity::info,
                                "The database's write lock is free again: a heartbeat counts as stale only "
                                "once it has stayed so for the whole hang window from now on.");
            }
        }
        memory_->writeLockWaitLogged.clear();
        return false;
    }
    memory_->writeLockHeldByAnother = true;
    const auto logged = memory_->writeLockWaitLogged.find(pid);
    if (logged != memory_->writeLockWaitLogged.end() && logged->second == holder->pid) {
        return true;  // said for this hold
    }
    const auto process = stale();
    if (!process) {
        return true;
    }
    memory_->writeLockWaitLogged.insert_or_assign(pid, holder->pid);
    RuntimeDiagnosticsLogger::Details details{{"pid", std::to_string(pid)},
                                              {"heartbeat_age_seconds", wholeSeconds(process->heartbeatAge)}};
    if (holder->pid) {
        details.emplace("holder_pid", std::to_string(*holder->pid));
        details.emplace("holder_program", files_.processProgram(*holder->pid).value_or(""));
    }
    logger_->append("hung_runtime_check", HealthSeverity::warning,
                    roleName(process->role, /*capitalized=*/true) + "'s heartbeat is " +
                        wholeSeconds(process->heartbeatAge) + " s old while " +
                        describeHolder(holder->pid, files_) +
                        " holds the database's write lock: " + roleName(process->role) +
                        " waits for it and is not taken for hung; its hang is counted afresh once the lock "
                        "is free.",
                    details);
    return true;
}

bool HungRuntimeEnder::heartbeatWritableForTheWindow(RuntimeRole role, std::int64_t pid,
                                                     Seconds heartbeatAge) {
    std::optional<std::string> refusal;
    const StoreAnswer answer = probeStore(&refusal);
    if (answer == StoreAnswer::refusesWrites) {
        if (!memory_->storeRefusalLogged) {
            memory_->storeRefusalLogged = true;
            logger_->append(
                "hung_runtime_check", HealthSeverity::warning,
                std::string(role == RuntimeRole::broker ? "The broker's" : "The helper's") +
                    " heartbeat is stale, but the store refuses writes (a full disk or a read-only "
                    "store): no process can record its heartbeat now, so it is not taken for hung and "
                    "not ended.",
                {{"pid", std::to_string(pid)}, {"error", refusal.value_or("")}});
        }
        return false;
    }
    if (writeLockHeldByAnother(pid, answer, [&] { return StaleProcess{role, heartbeatAge}; })) {
        return false;
    }
    // The process could not record its heartbeat while the store refused writes or another process
    // held the write lock: the hang window counts from when it could again.
    const auto& since = memory_->heartbeatsWritableSince;
    return !since || !RuntimeLivenessPolicy::isHeartbeatFresh(*since, clock_.now(), hangWindow(role));
}

bool HungRuntimeEnder::beatWritableForTheWindow(std::int64_t pid) {
    std::optional<std::string> refusal;
    if (probeStore(&refusal) == StoreAnswer::refusesWrites) {
        if (!memory_->storeRefusalLogged) {
            memory_->storeRefusalLogged = true;
            logger_->append("hung_runtime_check", HealthSeverity::warning,
                            "The broker's beat in the broker watch lock stands still, but the store refuses "
                            "writes (a full disk or a read-only store): the beat may not be written either, "
                            "so the broker is not taken for hung and not ended.",
                            {{"pid", std::to_string(pid)}, {"error", refusal.value_or("")}});
        }
        return false;
    }
    // Whoever holds the database does not matter: the beat needs none.
    const auto& since = memory_->storeWritableSince;
    return !since || !RuntimeLivenessPolicy::isHeartbeatFresh(*since, clock_.now(),
                                                              RuntimeHangPolicy::brokerHangWindow);
}

std::optional<std::shared_ptr<const FileDescriptor>> HungRuntimeEnder::takeProcessEndingLock(
    RuntimeRole role, std::int64_t pid) {
    if (processEndingLockFile_.empty()) {
        return std::shared_ptr<const FileDescriptor>();
    }
    std::optional<std::string> error;
    try {
        auto descriptor = std::make_shared<FileDescriptor>(
            files_.openFile(processEndingLockFile_, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY, 0600));
        if (files_.tryLockFile(*descriptor, FileLockMode::exclusive, processEndingLockFile_)) {
            memory_->endingLockRefusalLogged.reset();
            return descriptor;
        }
    } catch (const std::system_error& failure) {
        error = failure.what();
    }
    // Held by another ender, which is ending a process of this root now, or not to be taken at all:
    // two enders must never both signal, so this one waits for its next check.
    const std::string reason = error.value_or("held");
    if (memory_->endingLockRefusalLogged != reason) {
        memory_->endingLockRefusalLogged = reason;
        RuntimeDiagnosticsLogger::Details details{{"pid", std::to_string(pid)},
                                                  {"lock_file", processEndingLockFile_.string()}};
        if (error) {
            details.emplace("error", *error);
            logger_->append("hung_runtime_check", HealthSeverity::error,
                            "The lock that keeps two processes from ending each other cannot be taken, so " +
                                roleName(role) +
                                " that hangs is not ended now; it is asked about again at the next "
                                "check.",
                            details);
        } else {
            logger_->append("hung_runtime_check", HealthSeverity::info,
                            "Another process is ending a hung process of this storage root now, so " +
                                roleName(role) +
                                " is not ended by this one; it is asked about again at the next check.",
                            details);
        }
    }
    return std::nullopt;
}

ProcessIOSample HungRuntimeEnder::sampleIO(std::int64_t pid) const {
    ProcessIOSample sample;
    if (auto activity = files_.processIOActivity(pid)) {
        sample.process = activity->counters;
        sample.threads = std::move(activity->threads);
    }
    try {
        const auto device = files_.itemStatus(store_.databaseURL().parent_path()).device;
        sample.device = files_.deviceIOCounters(device);
    } catch (const std::system_error&) {
        // No device to look at: only the process's own counters tell.
    }
    return sample;
}

void HungRuntimeEnder::watchIO(std::int64_t pid) {
    if (!isProcessIdentifier(pid)) {
        return;
    }
    (void)memory_->io.observe(pid, sampleIO(pid), clock_.now());
    try {
        const StoreAnswer answer = probeStore();
        if (answer == StoreAnswer::refusesWrites) {
            return;  // no process writes now, whoever holds the lock
        }
        (void)writeLockHeldByAnother(pid, answer, [&]() -> std::optional<StaleProcess> {
            // Read only while another holds the lock, to name the process that waits in the log. A
            // broker whose beat stands still waits for nothing: the hold does not excuse it.
            if (stillWatchingBrokerAge(pid)) {
                return std::nullopt;
            }
            if (const auto age = hungHelperAge(pid)) {
                return StaleProcess{RuntimeRole::helper, *age};
            }
            if (const auto broker = hungBroker(pid)) {
                return StaleProcess{RuntimeRole::broker, broker->heartbeatAge};
            }
            return std::nullopt;
        });
    } catch (const MetadataStoreError&) {
        // What cannot be told now, the ending's own look tells.
    }
}

bool HungRuntimeEnder::ioStandsStill(RuntimeRole role, std::int64_t pid, Seconds heartbeatAge) {
    const auto sample = sampleIO(pid);
    const auto verdict = memory_->io.observe(pid, sample, clock_.now());
    if (verdict == ProcessIOWatch::Verdict::still) {
        return true;
    }
    const bool broker = role == RuntimeRole::broker;
    RuntimeDiagnosticsLogger::Details details{{"pid", std::to_string(pid)},
                                              {"heartbeat_age_seconds", wholeSeconds(heartbeatAge)}};
    const auto waiting = sample.threadsInKernelWait();
    if (!waiting.empty()) {
        details.emplace("threads_in_disk_wait", describeThreads(waiting));
    }
    if (verdict == ProcessIOWatch::Verdict::moving && memory_->slowDiskLogged.insert(pid).second) {
        logger_->append("hung_runtime_check", HealthSeverity::warning,
                        std::string(broker ? "The broker" : "The helper") +
                            " records no heartbeat, but the disk I/O of its work still moves: it waits on a "
                            "slow disk and is left to work.",
                        details);
    }
    // Left alone because the disk works for it: a wait of minutes is told, once, with its file.
    if (memory_->slowDiskLogged.contains(pid) && heartbeatAge >= RuntimeHangPolicy::diskWaitWarningAge &&
        memory_->diskWaitTold.insert(pid).second) {
        const auto stuck = stuckFiles(pid);
        std::string message =
            (broker ? "The broker (pid " : "Quillstash Monitor (pid ") + std::to_string(pid) +
            ") has recorded no heartbeat for " +
            std::to_string(std::chrono::duration_cast<std::chrono::minutes>(heartbeatAge).count()) +
            " minutes: it waits on the disk, which still writes for it, so it is left to work. Its work "
            "goes on once the disk has written what it waits for.";
        if (!stuck.empty()) {
            message += (stuck.size() == 1 ? " Stuck file: " : " Stuck files: ") + joined(stuck) + ".";
            details.emplace("stuck_files", joined(stuck));
        }
        HealthEvent event{
            .id = UUID::random(),
            .sourceID = std::nullopt,
            .eventType = broker ? "broker_disk_wait" : "helper_disk_wait",
            .severity = HealthSeverity::warning,
            .message = std::move(message),
            .createdAt = clock_.now(),
        };
        details.emplace("created_at", formatISO8601(event.createdAt));
        logger_->append(event.eventType, event.severity, event.message, details);
        memory_->pendingEvents.push_back(std::move(event));
        recordPendingEvents();
    }
    return false;
}

std::optional<HungProcessEnding> HungRuntimeEnder::endHungBroker(std::int64_t pid) {
    if (isProcessIdentifier(pid) && stillWatchingBrokerAge(pid)) {
        return endIfHung(
            RuntimeRole::broker, pid, [&] { return stillWatchingBrokerAge(pid); },
            [&](std::string_view result) {
                // It may have recorded itself (the database held since), or nothing at all.
                const ServiceState state = ServiceStateRepository(store_, clock_).load();
                if (state.brokerPID == pid && state.brokerInstanceID) {
                    (void)ServiceStateRepository(store_, clock_)
                        .clearBrokerHeartbeatIfOwned(*state.brokerInstanceID, std::string(result));
                }
                const auto lock = BrokerLockRepository(store_).load(BrokerLock::mainLockID);
                if (lock && lock->brokerPID == pid) {
                    BrokerLockRepository(store_).releaseIfOwned(lock->brokerInstanceID,
                                                                BrokerLock::mainLockID);
                }
            },
            HangSign::watchBeat);
    }
    std::optional<BrokerRecord> record;
    return endIfHung(
        RuntimeRole::broker, pid,
        [&]() -> std::optional<Seconds> {
            record = hungBroker(pid);
            return record ? std::optional(record->heartbeatAge) : std::nullopt;
        },
        [&](std::string_view result) {
            // The broker's own stop may have cleared its heartbeat already; the text then still says
            // what happened, and a broker that recorded meanwhile keeps its heartbeat.
            if (record->stateInstanceID) {
                (void)ServiceStateRepository(store_, clock_)
                    .clearBrokerHeartbeatIfOwned(*record->stateInstanceID, std::string(result));
            }
            if (record->lockInstanceID) {
                BrokerLockRepository(store_).releaseIfOwned(*record->lockInstanceID, BrokerLock::mainLockID);
            }
        });
}

std::optional<HungProcessEnding> HungRuntimeEnder::endHungHelper(std::int64_t pid) {
    return endIfHung(
        RuntimeRole::helper, pid, [&] { return hungHelperAge(pid); },
        [&](std::string_view) {
            const ServiceStateRepository serviceState(store_, clock_);
            store_.withImmediateTransaction([&] {
                // Unless another helper has recorded its heartbeat meanwhile.
                const auto recorded = serviceState.load().helperPID;
                if (!recorded || *recorded == pid) {
                    serviceState.clearHeartbeat(std::string(helperEndedResult));
                }
            });
        });
}

std::vector<std::filesystem::path> HungRuntimeEnder::stuckFiles(std::int64_t pid) const {
    std::vector<std::filesystem::path> files;
    if (stagingDirectory_.empty()) {
        return files;
    }
    for (const auto& open : files_.filesOpenInFolder(pid, stagingDirectory_)) {
        if (open.extension() == ".partial") {
            files.push_back(recoveryFileOfStagedCopy_ ? recoveryFileOfStagedCopy_(open) : open);
        }
    }
    return files;
}

void HungRuntimeEnder::report(const HungProcessEnding& ending, Date signalledAt,
                              const ClearRecord& clearRecord, HangSign sign) {
    const bool broker = ending.role == RuntimeRole::broker;
    std::string message =
        (broker ? "The broker (pid " : "Quillstash Monitor (pid ") + std::to_string(ending.pid) +
        ") stopped responding: " +
        (sign == HangSign::watchBeat
             ? "its beat in the broker watch lock, which needs no database, was " +
                   wholeSeconds(ending.heartbeatAge) + " s old while its process ran and held that lock. "
             : "its heartbeat was " + wholeSeconds(ending.heartbeatAge) + " s old while its process ran. ");
    // Judged without the database, its ending waits for none: what the store does not take at once
    // waits for a later call.
    std::optional<MetadataStore::WaitLimit> noWait;
    if (sign == HangSign::watchBeat) {
        noWait.emplace(std::chrono::milliseconds(0));
    }
    RuntimeDiagnosticsLogger::Details details{{"pid", std::to_string(ending.pid)}};
    switch (ending.outcome) {
        case ProcessEndingOutcome::terminated:
            message += "It was ended, and another one is started.";
            break;
        case ProcessEndingOutcome::killed:
            message += "It did not end when asked and was killed; another one is started.";
            break;
        case ProcessEndingOutcome::notSignalled:
            message += "It could not be ended.";
            break;
        case ProcessEndingOutcome::stillRunning: {
            const auto waiting = sampleIO(ending.pid).threadsInKernelWait();
            const auto stuck = stuckFiles(ending.pid);
            message += "It could not be ended: it still runs after SIGTERM and SIGKILL";
            message += waiting.empty() ? std::string(".")
                                       : std::string(
                                             ", because the kernel holds it in an uninterruptible wait "
                                             "for the disk; it ends once the disk answers.");
            // The helper's lock goes only with its last thread, so no other helper can start meanwhile.
            message += !broker ? " No other helper can start while it runs: it still holds the helper's lock."
                       : ending.cannotRunAgain
                           ? " SIGKILL is pending for it, so it never runs again: another broker is started "
                             "in its place and takes its locks over."
                           : " No other broker is started while it runs.";
            if (!stuck.empty()) {
                message += (stuck.size() == 1 ? " Stuck file: " : " Stuck files: ") + joined(stuck) + ".";
            }
            details.emplace("signals", "SIGTERM and SIGCONT at " + formatISO8601(signalledAt) +
                                           ", SIGKILL at " + formatISO8601(signalledAt + grace_));
            details.emplace("still_running_at", formatISO8601(clock_.now()));
            if (!waiting.empty()) {
                details.emplace("threads_in_disk_wait", describeThreads(waiting));
            }
            if (!stuck.empty()) {
                details.emplace("stuck_files", joined(stuck));
            }
            break;
        }
    }
    HealthEvent event{
        .id = UUID::random(),
        .sourceID = std::nullopt,
        .eventType = broker ? "broker_replaced" : "helper_replaced",
        .severity = ending.ended() ? HealthSeverity::warning : HealthSeverity::error,
        .message = std::move(message),
        .createdAt = clock_.now(),
    };
    // The runtime log first: it is written whatever the store takes.
    details.emplace("created_at", formatISO8601(event.createdAt));
    logger_->append(event.eventType, event.severity, event.message, details);
    if (ending.replaced()) {
        try {
            clearRecord(ending.ended() ? brokerEndedResult : brokerHeldResult);
        } catch (...) {
            const auto failure = std::current_exception();
            if (noWait && isBusyFailure(failure)) {
                // Another process holds the database: the records name a process that has ended,
                // and whoever records itself next replaces them.
                logger_->append(event.eventType, HealthSeverity::info,
                                "The ended broker's records are left as they are while another process "
                                "holds the database; they name a process that has ended.",
                                {{"pid", std::to_string(ending.pid)}});
            } else {
                logger_->append(
                    event.eventType, HealthSeverity::error,
                    "The ended process's heartbeat could not be cleared; it turns stale on its own.",
                    {{"error", localizedDescription(failure)}, {"pid", std::to_string(ending.pid)}});
            }
        }
    }
    memory_->pendingEvents.push_back(std::move(event));
    appendPendingEvents();
}

std::vector<std::int64_t> HungRuntimeEnder::heldByKernel(RuntimeRole role) {
    std::vector<std::int64_t> running;
    auto& held = memory_->heldByKernel;
    for (auto entry = held.begin(); entry != held.end();) {
        const auto& [pid, process] = *entry;
        if (process.role != role) {
            ++entry;
        } else if (liveness_.isRecordedProcessAlive(pid, process.signalledAt)) {
            running.push_back(pid);
            ++entry;
        } else {
            logger_->append(
                role == RuntimeRole::broker ? "broker_replaced" : "helper_replaced", HealthSeverity::info,
                std::string(role == RuntimeRole::broker ? "The broker" : "Quillstash Monitor") + " (pid " +
                    std::to_string(pid) + ") that the kernel held has ended: the disk answered its wait.",
                {{"pid", std::to_string(pid)}});
            entry = held.erase(entry);
        }
    }
    return running;
}

void HungRuntimeEnder::recordPendingEvents() {
    if (memory_->pendingEvents.empty()) {
        return;
    }
    try {
        if (probeStore() != StoreAnswer::takesWrites) {
            return;  // kept until the store takes a write without waiting
        }
    } catch (const MetadataStoreError&) {
        return;
    }
    appendPendingEvents();
}

void HungRuntimeEnder::appendPendingEvents() {
    auto& pending = memory_->pendingEvents;
    while (!pending.empty()) {
        try {
            HealthEventRepository(store_).append(pending.front());
        } catch (const MetadataStoreError&) {
            return;  // kept for the next call
        }
        pending.erase(pending.begin());
    }
}

}  // namespace inkvault
