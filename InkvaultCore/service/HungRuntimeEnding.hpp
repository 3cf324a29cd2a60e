#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/ProcessEnding.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The two processes whose heartbeats others watch.
enum class RuntimeRole { broker, helper };

/// What ending a hung process came to.
struct HungProcessEnding {
    RuntimeRole role = RuntimeRole::broker;
    std::int64_t pid = 0;
    /// The age of its heartbeat when it was read again right before the signal.
    Seconds heartbeatAge{0};
    ProcessEndingOutcome outcome = ProcessEndingOutcome::notSignalled;
    /// The storage root's process-ending lock, taken before the last look at the record and the
    /// signal, for an ended process: while this ending or a copy of it lives, no other process ends
    /// a broker or helper of the root, so whoever ended this one starts its replacement before
    /// another check may judge anything. Empty when the ender takes no such lock.
    std::shared_ptr<const FileDescriptor> processEndingLock;
    /// A broker that still runs after SIGKILL (`ProcessEndingOutcome::stillRunning`) with SIGKILL
    /// pending (`FileManager::processKillPending`): the kernel holds it, but it never runs its own
    /// code again, so another broker takes its place.
    bool cannotRunAgain = false;

    bool ended() const {
        return outcome == ProcessEndingOutcome::terminated || outcome == ProcessEndingOutcome::killed;
    }
    /// Whether another process is started in its place now: it has ended, or it is a broker that
    /// can never run again.
    bool replaced() const { return ended() || cannotRunAgain; }
};

/// What an ender of hung processes remembers from one call to the next: the I/O of the processes
/// it looked at, what it has written to the runtime log once, whether the store takes writes and
/// who held the database's write lock at the last look, since when a heartbeat could be written,
/// the processes that even SIGKILL did not end, and the health events the store has not yet taken.
/// Whoever makes enders for the same work keeps one and hands it to each.
struct HungRuntimeEnderMemory {
    ProcessIOWatch io;
    /// The processes whose wait on a slow disk was logged.
    std::set<std::int64_t> slowDiskLogged;
    /// The processes whose wait on the disk was told for lasting `RuntimeHangPolicy::diskWaitWarningAge`.
    std::set<std::int64_t> diskWaitTold;
    /// A process that still ran after SIGKILL (the kernel holds it): told once, never signalled
    /// again.
    struct HeldProcess {
        RuntimeRole role = RuntimeRole::broker;
        /// When it was signalled (after its start, so a later process under its pid is another).
        Date signalledAt;
    };
    std::map<std::int64_t, HeldProcess> heldByKernel;
    /// Whether the store refused writes at the last look.
    bool storeRefusesWrites = false;
    /// Whether that refusal was logged (since the store last took a write).
    bool storeRefusalLogged = false;
    /// Whether, at the last look, another process than the one looked at held the database's write
    /// lock, so that the one looked at could not record its heartbeat.
    bool writeLockHeldByAnother = false;
    /// The processes whose wait for that hold was logged, each with the holder it named (none for a
    /// lock that names no process); forgotten once the lock is free.
    std::map<std::int64_t, std::optional<std::int64_t>> writeLockWaitLogged;
    /// Since when a heartbeat could be written again after a time in which it could not: when the
    /// store was seen taking writes again after it refused them, or the write lock free of another
    /// process's hold. A heartbeat counts as stale only for the time since.
    std::optional<Date> heartbeatsWritableSince;
    /// Since when the store takes writes again after it refused them (the broker watch lock's beat
    /// needs no database, so only a refusal of the file system keeps it from being written, not a
    /// hold of the database). A beat counts as standing still only for the time since.
    std::optional<Date> storeWritableSince;
    /// Why the process-ending lock could not be taken, as last logged ("held", or the error); none
    /// once it was taken.
    std::optional<std::string> endingLockRefusalLogged;
    /// Events of endings that the store refused so far, oldest first.
    std::vector<HealthEvent> pendingEvents;
};

/// The recovery file that a copy under way in the staging folder (its ".partial" file, given by
/// path) is made from.
using RecoveryFileOfStagedCopy =
    std::function<std::filesystem::path(const std::filesystem::path& stagedCopy)>;

/// Ends a broker or a helper that hangs, so that another can be started. Whoever decided that a
/// process hangs (a `HungHeartbeatWatch` of the helper, the model's helper keep-alive or a routed
/// command-line wait) passes its pid; right before the first signal the service state and the
/// broker lock are read again, and the process is signalled only when they still say it hangs: it
/// is this user's process serving this storage root (`liveness`, the root's scoped probe), the one
/// recorded (started no later than its record), and its heartbeat is older than the role's hang
/// window. Two replacers that race thus end one process, never each other's fresh replacement,
/// which has a fresh heartbeat. A broker counts as recorded in the service state or as the holder
/// of the broker lock; a command-line run holding the lock (`isCommandLineBrokerInstance`) is never
/// ended.
///
/// A broker also hangs, whether or not it has recorded itself, when it holds the storage root's
/// broker watch lock (`brokerWatchLockFile`) and its beat there has stood still past the broker's
/// hang window (`WatchingBrokerBeat`, read again right before the signal as the record is): the beat
/// needs no database, so another process's hold of the database's write lock does not excuse it
/// (only a store that refuses writes does, below), and one whose lock file names another process
/// (a broker of an older build, which never beats) is judged by its heartbeat alone. Its ending
/// writes nothing to the store that waits: the records that name it are cleared, and the event
/// appended, only when the store takes them at once (an event it refuses is kept, as below).
///
/// A stale heartbeat is no hang while the process could not have written it, or while it works:
/// - while another process holds the database's write lock (another program such as a `sqlite3`
///   session inside `BEGIN IMMEDIATE`, a command-line run of this root, or the checking process
///   itself: `databaseBusyLockHolder`, looked up when the store answers a write as busy; a lock of
///   an open file description, which names no process, is another's), the process waits for it and
///   is not hung; the runtime log says so once for each hold and process ("hung_runtime_check"),
///   naming the holder's pid and program and the heartbeat's age. Once the lock is seen free again,
///   the count starts afresh, as after a refusal of the store (below). Only a process that holds
///   the write lock itself, or one whose store nobody holds, is judged by the rules that follow;
/// - when the store refuses a write (a full disk, a read-only store; tried with a write that
///   changes nothing, `MetadataStore::writeWithoutWaiting`, so a database that another process
///   holds, perhaps the hung one, answers at once as busy, which is no refusal), no process can
///   record its heartbeat, so none is ended; the runtime log says so once ("hung_runtime_check")
///   until the store takes a write again. From then on the count starts afresh: a process is hung
///   only once its heartbeat has stayed stale for the role's whole hang window after the store was
///   seen taking writes again (`watchIO` looks at the store and the write lock too, so a refusal or
///   a hold is seen while the replacer still confirms the hang);
/// - while the I/O of its work moves (`ProcessIOWatch` over `files`' disk counters of the process,
///   of each of its threads and of the storage root's device), it is left alone, and the runtime
///   log says once that it waits on a slow disk; it is ended only once that I/O has stood still
///   for the watch's whole window. Left alone so until its heartbeat is
///   `RuntimeHangPolicy::diskWaitWarningAge` old, that is told once for the process: the runtime log
///   and a warning health event ("broker_disk_wait" or "helper_disk_wait") say how long it has
///   waited on the disk and name the file it is stuck on, as for a process the kernel holds.
///
/// A process that still runs after SIGKILL is held by the kernel (a thread in an uninterruptible
/// wait for the disk ends only when the disk answers). Where its ending is decided, it is taken
/// for held and is never signalled again; that is told once for the process: the runtime log says
/// what was sent when, which threads wait in the kernel and where, and an error health event of the
/// same type says it could not be ended, naming the file it is stuck on: each copy under way in
/// `stagingDirectory` that the process holds open, as the recovery file `recoveryFileOfStagedCopy`
/// gives for it (the staged copy itself when none is given). A broker with SIGKILL pending
/// (`HungProcessEnding::cannotRunAgain`, through `files`) never runs its own code again: its records
/// are cleared as an ended one's are, the ending is handed to the caller as an ended one is, and the
/// event says that another broker is started in its place (which takes its locks over). Any other
/// keeps its record, and the process may already have cleared it itself on SIGTERM, so a replacer
/// asks `heldByKernel` before it starts another; asked again while it runs, the ender answers at
/// once that it still runs (`ProcessEndingOutcome::stillRunning`), without a signal or a word.
///
/// Two checks that race end at most one process: every ender of a storage root takes the root's
/// process-ending lock (`processEndingLockFile`, an exclusive `flock` through `files`, without
/// waiting) once it has decided, before it reads the record a last time and signals. When another
/// holds it, or it cannot be taken, nothing is ended now and the runtime log says so once; the
/// caller asks again at its next check. An ending hands the lock to its caller
/// (`HungProcessEnding::processEndingLock`), who holds it until it has started the replacement; an
/// ending that did not end the process lets it go at once. An ender made with no such file takes no
/// lock. Once `stop` is requested nothing is ended: it is asked before the ender decides and right
/// before the signal.
///
/// After ending it (SIGTERM and SIGCONT, SIGKILL after `grace`), the runtime log gets the ending's
/// line first ("broker_replaced" or "helper_replaced"), before anything is written to the store;
/// then the ended process's heartbeat is cleared, with a text that says what happened, while it is
/// still the one recorded, a broker's lock is released while it still names it, and a warning
/// health event of the same type tells the window and the command line. An event the store refuses
/// is kept and recorded at the ender's next call, or `recordPendingEvents`, once the store takes it
/// without waiting. Until a process is signalled nothing waits for the store (its reads never wait
/// for a writer, its writes are tried without waiting), so a replacer's checks keep their pace
/// while another process holds the database; once it has signalled one, it blocks for at most twice
/// `grace` and the store's busy timeout. Store errors of the reads pass through.
class HungRuntimeEnder {
  public:
    HungRuntimeEnder(
        MetadataStore& store, std::shared_ptr<RuntimeDiagnosticsLogger> logger,
        const ProcessLivenessProbe& liveness, const Clock& clock = SystemClock::shared(),
        std::chrono::milliseconds grace = RuntimeHangPolicy::terminationGrace,
        std::shared_ptr<HungRuntimeEnderMemory> memory = std::make_shared<HungRuntimeEnderMemory>(),
        const FileManager& files = FileManager::defaultManager(), std::filesystem::path stagingDirectory = {},
        RecoveryFileOfStagedCopy recoveryFileOfStagedCopy = {},
        std::filesystem::path processEndingLockFile = {}, std::stop_token stop = {},
        std::filesystem::path brokerWatchLockFile = {});

    /// Ends the broker `pid` when, read again now, it still hangs (by its beat in the broker watch
    /// lock, else by its heartbeat); nothing when it does not.
    std::optional<HungProcessEnding> endHungBroker(std::int64_t pid);
    /// Ends the helper `pid` when, read again now, it still hangs; nothing when it does not.
    std::optional<HungProcessEnding> endHungHelper(std::int64_t pid);
    /// Samples the I/O of the process `pid`, whose heartbeat an observer has just seen stale but not
    /// yet long enough to take it for hung, so that the I/O's quiet window runs beside the
    /// observer's confirmation instead of after it, and notes whether the store takes writes and
    /// whether another process holds the database's write lock (logged as `endHungBroker` and
    /// `endHungHelper` log it). Ends nothing, writes nothing to the store.
    void watchIO(std::int64_t pid);
    /// Records the events of endings that the store refused so far, while it takes them without
    /// waiting: none while another process holds the database.
    void recordPendingEvents();
    /// The processes of `role` that still run after SIGKILL (the kernel holds them), ascending; no
    /// other process of the role may be started while there is one. One that has ended since is
    /// forgotten, and its end written to the runtime log.
    std::vector<std::int64_t> heldByKernel(RuntimeRole role);

    /// What the service state says after a broker was ended.
    static constexpr std::string_view brokerEndedResult =
        "The broker stopped responding and was ended; another broker is starting.";
    /// What the service state says after a broker was sent SIGKILL that the kernel still holds.
    static constexpr std::string_view brokerHeldResult =
        "The broker stopped responding and could not be ended (the kernel holds it, and it never runs "
        "again); another broker is starting in its place.";
    /// What the service state says after a helper was ended.
    static constexpr std::string_view helperEndedResult =
        "The helper stopped responding and was ended; another helper is starting.";

  private:
    /// The hung broker `pid` as read now: its instance and heartbeat time, or nothing.
    struct BrokerRecord;
    std::optional<BrokerRecord> hungBroker(std::int64_t pid) const;
    std::optional<Seconds> hungHelperAge(std::int64_t pid) const;
    /// Signals `pid` when `hungAge`, read now and again right before the signal, gives its
    /// heartbeat's age, it could record its heartbeat for the whole hang window, its I/O stands
    /// still and the process-ending lock is taken; once it has ended (or can never run again),
    /// `clearRecord` clears what it left recorded, with the result the service state is to say.
    /// Reports what happened.
    /// What tells that a process hangs: its heartbeat in the store, or a broker's beat in the broker
    /// watch lock, which needs no database.
    enum class HangSign { heartbeat, watchBeat };
    using ClearRecord = std::function<void(std::string_view result)>;
    std::optional<HungProcessEnding> endIfHung(RuntimeRole role, std::int64_t pid,
                                               const std::function<std::optional<Seconds>()>& hungAge,
                                               const ClearRecord& clearRecord,
                                               HangSign sign = HangSign::heartbeat);
    /// The age of the beat of the broker `pid` when, read now, it holds the broker watch lock, its
    /// beat there stands still (`WatchingBrokerBeat::standsStill`) and it runs, started no later
    /// than that beat; nothing otherwise, or when this ender knows no such lock.
    std::optional<Seconds> stillWatchingBrokerAge(std::int64_t pid) const;
    /// Whether the beat of `pid` could have been written for the whole hang window of the broker:
    /// the store takes writes (only a refusal keeps a file from being written; another process's
    /// hold of the database does not) and did for that window; logs once when that is not so.
    bool beatWritableForTheWindow(std::int64_t pid);
    /// What the store answers a write that does not wait.
    enum class StoreAnswer {
        takesWrites,
        /// Another connection holds the database: the write would wait, and is not refused.
        busy,
        refusesWrites,
    };
    /// Tries a write that changes nothing and does not wait, and notes a refusal and when the store
    /// takes writes again after one. The error of a refusal, when it refuses.
    StoreAnswer probeStore(std::optional<std::string>* refusal = nullptr);
    /// A process whose heartbeat is stale: its role and its heartbeat's age.
    struct StaleProcess {
        RuntimeRole role = RuntimeRole::broker;
        Seconds heartbeatAge{0};
    };
    /// Whether another process than `pid` holds the database's write lock, looked up when the store
    /// answered `answer`; notes when such a hold begins and ends (its end starts the count afresh).
    /// While it lasts, logs once for the hold and `pid`, as `stale` gives it (nothing when it gives
    /// nothing).
    bool writeLockHeldByAnother(std::int64_t pid, StoreAnswer answer,
                                const std::function<std::optional<StaleProcess>()>& stale);
    /// Whether `pid` could record its heartbeat now and for the whole hang window of `role`: the
    /// store takes (or would take, once its holder lets go) a write, no other process holds the
    /// write lock, and neither was otherwise for that window; logs once when that is not so.
    bool heartbeatWritableForTheWindow(RuntimeRole role, std::int64_t pid, Seconds heartbeatAge);
    /// Takes the process-ending lock without waiting: none when it is held or cannot be taken
    /// (logged once), a null lock when this ender takes none.
    std::optional<std::shared_ptr<const FileDescriptor>> takeProcessEndingLock(RuntimeRole role,
                                                                               std::int64_t pid);
    /// Whether the I/O of `pid` has stood still for the whole window; logs once when it moves, and
    /// tells once when the process has waited so for `RuntimeHangPolicy::diskWaitWarningAge`.
    bool ioStandsStill(RuntimeRole role, std::int64_t pid, Seconds heartbeatAge);
    /// Records the pending events, each append waiting for the store as any write does.
    void appendPendingEvents();
    ProcessIOSample sampleIO(std::int64_t pid) const;
    /// The recovery files whose copies into the staging folder the process `pid` holds open.
    std::vector<std::filesystem::path> stuckFiles(std::int64_t pid) const;
    /// Tells of the ending; `signalledAt` is when SIGTERM was sent.
    void report(const HungProcessEnding& ending, Date signalledAt, const ClearRecord& clearRecord,
                HangSign sign);

    MetadataStore& store_;
    std::shared_ptr<RuntimeDiagnosticsLogger> logger_;
    const ProcessLivenessProbe& liveness_;
    const Clock& clock_;
    std::chrono::milliseconds grace_;
    std::shared_ptr<HungRuntimeEnderMemory> memory_;
    const FileManager& files_;
    std::filesystem::path stagingDirectory_;
    RecoveryFileOfStagedCopy recoveryFileOfStagedCopy_;
    std::filesystem::path processEndingLockFile_;
    std::stop_token stop_;
    std::filesystem::path brokerWatchLockFile_;
};

}  // namespace inkvault
