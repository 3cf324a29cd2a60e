#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/StagedCandidate.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HeldDatabaseWrites.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "InkvaultCore/watch/StagedRowsInHand.hpp"
#include "platform/Executor.hpp"
#include "platform/FileManager.hpp"
#include "platform/Sleeper.hpp"

namespace inkvault {

/// The broker's spool of staged rows: the row of a whole staged copy goes into the queue at once
/// when no row is in hand and the database takes it without waiting (`HeldDatabaseWrites`);
/// otherwise it goes to the back of the rows in hand (`StagedRowsInHand`, a synced record of its own
/// in `Staging`), and one drain per spool, a task on its executor, inserts them in copy order once
/// the database is free, waiting for it (`busyWaitSlice` a try, tried again after `busyRetryPause`;
/// the waits are waits of the work, no stall). The drain starts when a row goes in hand and none
/// runs, ends when the hand is empty, and stops at `stopQueueing()` and in the destructor; rows left
/// in hand stay in their records, for the next row's drain or the next broker's first pass
/// (`queueRowsLeftInHand`). A hold is told once ("broker_staging_busy"), and once more when the rows
/// kept meanwhile are queued.
///
/// The staging's health events never fail what they tell: one the database refuses waits, in order,
/// for the drain, which writes it after the rows in hand (the refusal told once,
/// "broker_staging_events"). Thread-safe. Every file operation goes through the given file manager.
class StagedRowSpool {
  public:
    /// The pause between two tries to queue a row in hand while the database is held.
    static constexpr std::chrono::milliseconds busyRetryPause{500};
    /// How long one such try waits for the database (far below the store's busy timeout, so that a
    /// stop is seen soon and a long hold logs no failed statement).
    static constexpr std::chrono::milliseconds busyWaitSlice{1000};

    /// The drain runs on `executor`, which must outlive the spool; `heldDatabaseWrites` too.
    StagedRowSpool(std::filesystem::path stagingFolder, StagedCandidateRepository stagedCandidateRepository,
                   HealthEventRepository healthEventRepository, HeldDatabaseWrites& heldDatabaseWrites,
                   std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
                   const FileManager& fileManager, Sleeper& sleeper, Executor& executor);
    /// Stops the drain and waits for it (so it must not run on the executor's only thread while a
    /// drain runs there).
    ~StagedRowSpool();
    StagedRowSpool(const StagedRowSpool&) = delete;
    StagedRowSpool& operator=(const StagedRowSpool&) = delete;

    /// What became of a staged copy's row.
    enum class Queued {
        /// Inserted into the queue.
        inserted,
        /// Kept among the rows in hand, for the drain.
        inHand,
        /// Neither: the database did not take it at once, and its record could not be written.
        notKept,
    };

    /// Inserts the row of a whole staged copy at once when no row is in hand and the database takes
    /// it without waiting, else keeps it at the back of the rows in hand and starts the drain. An
    /// insert that fails for another cause than a held database throws.
    Queued queueOrKeepInHand(const StagedCandidate& row);

    /// Queues the rows an ended broker left in hand, in copy order, without waiting (a row already
    /// naming its staged file is not inserted twice, one naming no staged copy is passed over); the
    /// rest stay for the drain. Tells what it did; failures are logged, never thrown.
    void queueRowsLeftInHand();

    /// Appends a health event without waiting for the database. One the database refuses waits, in
    /// order, for the drain, which writes it after the rows in hand (the refusal logged once until
    /// they are written); one that fails otherwise is logged and left out. Nothing is thrown.
    void appendHealthEvent(HealthEvent event);

    /// Stops the drain and waits until it has ended (it ends soon: its wait for the database is
    /// interrupted); the rows stay in hand, in their records. A later row kept in hand starts a new
    /// drain.
    void stopQueueing();

    /// The rows this spool knows in hand: how many, the size of the last copy of each recovery file
    /// among them (by its path), and the size of the largest copy.
    struct InHand {
        std::size_t rows = 0;
        std::map<std::string, std::uint64_t> newestCopyBytes;
        std::uint64_t largestCopyBytes = 0;
    };
    InHand inHand() const;

    /// The staged files that the records of the rows in hand name, read from the staging folder
    /// (also those of an ended broker). Throws when the records cannot be read.
    std::set<std::string> stagedNamesInHand() const;

  private:
    /// What a row in hand that this spool did not keep itself (an ended broker left it, or its
    /// record was not taken out once it was queued) is to become.
    enum class LeftRow {
        /// Its row is to be inserted.
        toInsert,
        /// A row already names its staged file: only its record is taken out.
        alreadyQueued,
        /// It names no staged copy there is (a name the system does not write, or a file gone):
        /// passed over.
        unusable,
    };

    /// The drain's state, shared with its tasks, which may run after the spool is gone (and then do
    /// nothing).
    struct DrainControl {
        std::mutex mutex;
        std::condition_variable ended;
        StagedRowSpool* spool = nullptr;  // null once the spool is destroyed
        bool posted = false;              // a drain task is posted or running
        int running = 0;                  // drain tasks running on the executor's threads
        bool again = false;               // a row went in hand after it was asked to stop
        std::stop_source stop;
    };

    /// Runs `write`, trying again after `busyRetryPause` while the database is busy or locked;
    /// `CancellationError` once a stop is requested before it went through.
    void writeWhileBusy(const std::function<void()>& write, const std::stop_token& stopToken);
    /// What a row in hand that this spool did not keep itself is to become (reads the queue).
    LeftRow checkRowLeftInHand(const StagedCandidate& row) const;
    /// Marks a drain posted when none is, or to run again when the one there was asked to stop;
    /// the task to post once the caller's locks are released. `queueMutex_` must be held.
    std::optional<Executor::Task> drainToStart();
    /// Marks the drain ended; the task of a new one when a row went in hand after its stop.
    /// `queueMutex_` must be held.
    std::optional<Executor::Task> drainToEnd();
    /// A drain task: `spool->drainRowsInHand` unless the spool is gone; posts what follows it.
    static void runDrain(const std::shared_ptr<DrainControl>& control, Executor& executor,
                         std::stop_token stopToken);
    /// Inserts the rows in hand in copy order, then writes the health events that wait, until none
    /// is left, a stop is requested, or an insert fails for another cause than a held database
    /// (logged; the row stays in hand). Ends through `drainToEnd`, whose task it returns.
    std::optional<Executor::Task> drainRowsInHand(const std::stop_token& stopToken);
    /// Tells of the hold once, as the first row goes in hand because of it.
    void tellHeld(const StagedCandidate& row, const std::exception& error);
    void logUnusableRow(const StagedCandidate& row);
    void logDrainFailure(const StagedCandidate& row, const std::exception& error);
    void logEventFailure(const HealthEvent& event, const std::exception& error);
    void log(std::string_view category, std::string_view message,
             const RuntimeDiagnosticsLogger::Details& details);
    void warn(std::string_view category, std::string_view message,
              const RuntimeDiagnosticsLogger::Details& details);

    const std::filesystem::path stagingFolder_;
    const StagedCandidateRepository stagedCandidateRepository_;
    const HealthEventRepository healthEventRepository_;
    HeldDatabaseWrites& heldDatabaseWrites_;
    const std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    const FileManager& fileManager_;
    Sleeper& sleeper_;
    Executor& executor_;

    /// Orders the rows: a row is inserted at once or appended to the hand, and the drain takes
    /// rows out and ends, one step at a time under it. Held while the database is tried without
    /// waiting and while a record is written, never while the drain waits for the database. Taken
    /// before `DrainControl::mutex`.
    mutable std::mutex queueMutex_;
    StagedRowsInHand rowsInHand_;
    /// The recovery file and size of a row in hand.
    struct InHandCopy {
        std::string candidatePath;
        std::uint64_t size = 0;
    };
    /// The records of the rows in hand that this spool knows, by record name, which sorts in copy
    /// order: those it kept, and those an ended broker left that the first pass could not queue
    /// (`queueRowsLeftInHand`). While any is, a new row goes to the back of the hand; the drain takes
    /// each out once its row is queued, and every one once it finds no record left.
    std::map<std::string, InHandCopy> inHand_;  // guarded by queueMutex_
    /// Those of them that may be queued already (an ended broker left them, or their record was
    /// not taken out once they were): the drain looks at the queue before it inserts them.
    std::set<std::string> checkBeforeInsert_;  // guarded by queueMutex_
    /// How many rows the drain queued since the hold was told.
    std::size_t rowsQueuedSinceHeld_ = 0;  // guarded by queueMutex_
    /// Whether the hold was told ("broker_staging_busy"): once until the rows kept are queued.
    std::atomic<bool> heldSaid_ = false;
    /// The health events the database refused, in order, for the drain.
    std::vector<HealthEvent> keptEvents_;  // guarded by queueMutex_
    /// Whether a refused health event was told: once until the drain has written them.
    bool eventRefusalSaid_ = false;  // guarded by queueMutex_
    const std::shared_ptr<DrainControl> drain_ = std::make_shared<DrainControl>();
};

}  // namespace inkvault
