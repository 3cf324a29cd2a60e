/*
 * Gets the rows of staged copies into the database in copy order without making the copying wait
 * for a held database. A row is inserted directly while none is in hand; otherwise it is recorded
 * through `rowsInHand_` and a drain posted to the executor inserts it later. Health events that
 * the database refuses wait in memory and are written when the drain finds no row left.
 * `queueMutex_` guards what is in hand, `drain_->mutex` the life of the drain; where both are
 * needed, `queueMutex_` is taken first.
 */
#include "InkvaultCore/watch/StagedRowSpool.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "InkvaultCore/capture/SnapshotIngestor.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "platform/Cancellation.hpp"
#include "platform/FileManager.hpp"
#include "platform/WorkProgress.hpp"

namespace inkvault {
namespace {

/// The bytes of a row's staged copy.
std::uint64_t sizeOf(const StagedCandidate& row) {
    // A negative size must not reach the cast: -1 would become the largest 64-bit value and win
    // the maximum in `inHand`.
    return row.observedSize > 0 ? static_cast<std::uint64_t>(row.observedSize) : 0;
}

}  // namespace

// `rowsInHand_` is built from the member `stagingFolder_`, since the parameter has been moved from
// by then; the member must therefore be initialised before it.
StagedRowSpool::StagedRowSpool(std::filesystem::path stagingFolder,
                               StagedCandidateRepository stagedCandidateRepository,
                               HealthEventRepository healthEventRepository,
                               HeldDatabaseWrites& heldDatabaseWrites,
                               std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
                               const FileManager& fileManager, Sleeper& sleeper, Executor& executor)
    : stagingFolder_(std::move(stagingFolder)),
      stagedCandidateRepository_(std::move(stagedCandidateRepository)),
      healthEventRepository_(std::move(healthEventRepository)),
      heldDatabaseWrites_(heldDatabaseWrites),
      diagnosticsLogger_(std::move(diagnosticsLogger)),
      fileManager_(fileManager),
      sleeper_(sleeper),
      executor_(executor),
      rowsInHand_(stagingFolder_, fileManager_) {
    // Posted tasks hold the shared `drain_` and reach the spool only through this pointer, so a
    // task may outlive the spool.
    drain_->spool = this;
}

StagedRowSpool::~StagedRowSpool() {
    std::unique_lock lock(drain_->mutex);
    drain_->stop.request_stop();
    // The wait gives up the mutex, so that a running drain can report its end, and holds it again
    // on return. The pointer is then cleared under the same lock, so no drain can take it up in
    // between.
    drain_->ended.wait(lock, [this] { return drain_->running == 0; });
    // A drain posted and not yet run finds no spool and ends.
    drain_->spool = nullptr;
}

// Returns once no drain runs. Unlike the destructor it leaves the pointer set, so a later copy can
// start a drain again; rows not yet inserted stay in hand.
void StagedRowSpool::stopQueueing() {
    std::unique_lock lock(drain_->mutex);
    drain_->stop.request_stop();
    drain_->ended.wait(lock, [this] { return drain_->running == 0; });
}

StagedRowSpool::InHand StagedRowSpool::inHand() const {
    const std::lock_guard lock(queueMutex_);
    InHand known;
    known.rows = inHand_.size();
    // The newest size of a file and the largest size are separate answers: copies of one file with
    // 30 and then 10 bytes give 2 rows, a newest size of 10 and a largest of 30.
    for (const auto& [record, copy] : inHand_) {  // in copy order: the last one of a file stays
        known.newestCopyBytes.insert_or_assign(copy.candidatePath, copy.size);
        known.largestCopyBytes = std::max(known.largestCopyBytes, copy.size);
    }
    return known;
}

std::set<std::string> StagedRowSpool::stagedNamesInHand() const {
    std::set<std::string> names;
    // Reads the records rather than `inHand_`, so copies whose rows an ended broker left are named
    // too, even before `queueRowsLeftInHand` has run. A failed read reaches the caller.
    for (const auto& entry : rowsInHand_.load()) {
        names.insert(entry.row.stagedRelativePath);
    }
    return names;
}

StagedRowSpool::Queued StagedRowSpool::queueOrKeepInHand(const StagedCandidate& row) {
    std::optional<Executor::Task> drain;
    {
        const std::lock_guard lock(queueMutex_);
        // With a row already in hand the database is not even tried: a direct insert would
        // overtake the older rows. The lock is held until the row is inserted or recorded, so rows
        // arriving together cannot swap places either.
        if (inHand_.empty()) {
            // Without waiting out a hold (a moment's contention is waited, `HeldDatabaseWrites`): a
            // database held now keeps the row in hand, and the copies go on.
            const auto refused = heldDatabaseWrites_.write([&] { stagedCandidateRepository_.insert(row); });
            // An empty result means that the row was written. A refusal comes back as a value and
            // the row goes in hand; any other error is thrown to the caller.
            if (!refused) {
                heldSaid_ = false;  // nothing in hand, and the database takes rows again
                return Queued::inserted;
            }
            tellHeld(row, *refused);
        }
        try {
            // The record is written before the map changes, so a failed append leaves nothing in
            // `inHand_`.
            inHand_.insert_or_assign(rowsInHand_.append(row),
                                     InHandCopy{row.originalDisplayPath, sizeOf(row)});
        } catch (const std::exception& error) {
            warn("broker_staging_in_hand",
                 "The row of a staged copy could not be kept in hand; it is queued once the database "
                 "takes it, waiting for it.",
                 {{"candidate_path", row.originalDisplayPath},
                  {"error", error.what()},
                  {"staged_relative_path", row.stagedRelativePath}});
            // Neither the database nor a record holds the row now, so the caller must still see to
            // it.
            return Queued::notKept;
        }
        drain = drainToStart();
    }
    // Posted only after `queueMutex_` is released: the drain locks that mutex itself, and an
    // executor that ran the task at once would otherwise deadlock.
    if (drain) {
        executor_.post(std::move(*drain));
    }
    return Queued::inHand;
}

void StagedRowSpool::tellHeld(const StagedCandidate& row, const std::exception& error) {
    // The exchange lets only the first refusal of a hold be logged. The flag is cleared once rows
    // go through again, here or in the drain, so the next hold is told anew.
    if (heldSaid_.exchange(true) || !diagnosticsLogger_) {
        return;
    }
    diagnosticsLogger_->append("broker_staging_busy", HealthSeverity::warning,
                               "The database is held: staged copies are kept in hand and their rows are "
                               "queued in copy order once it takes them.",
                               {{"candidate_path", row.originalDisplayPath},
                                {"error", error.what()},
                                {"staged_relative_path", row.stagedRelativePath}});
}

// Runs `write` again from its beginning after each busy error, so it must be repeatable. It
// returns once the write succeeded, throws `CancellationError` on a stop and passes any other
// error on.
void StagedRowSpool::writeWhileBusy(const std::function<void()>& write, const std::stop_token& stopToken) {
    for (;;) {
        throwIfStopRequested(stopToken);
        try {
            // Waits for the holder a while and goes on as soon as it lets go (or has been ended); a
            // stop interrupts a statement that runs (the repositories share one store) and is seen
            // at the end of the wait at the latest.
            const auto interruption = stagedCandidateRepository_.interruptStatementsOnStop(stopToken);
            // The interruption and the wait limit last only for this attempt; both have ended
            // before the pause below.
            const MetadataStore::WaitLimit slice(busyWaitSlice);
            write();
            return;
        } catch (const MetadataStoreError& error) {
            // A statement interrupted by a stop may surface as a store error, so the stop is asked
            // about first. Otherwise a cancelled write could be taken for a failed one.
            throwIfStopRequested(stopToken);
            if (!error.isBusy()) {
                throw;
            }
        }
        // Waiting for another process is no stall of this broker's own work.
        const WorkProgress::Wait waiting;
        if (!sleeper_.sleep(busyRetryPause, stopToken)) {
            throw CancellationError();
        }
    }
}

StagedRowSpool::LeftRow StagedRowSpool::checkRowLeftInHand(const StagedCandidate& row) const {
    // The name comes from a file of the storage root: only a queue file name forms a path in it.
    if (!SnapshotIngestor::isStagingQueueFileName(row.stagedRelativePath)) {
        return LeftRow::unusable;
    }
    // Asked before the file is looked at, so a row whose copy has gone since it was queued counts
    // as queued, not as unusable.
    if (stagedCandidateRepository_.namesStagedFile(row.stagedRelativePath)) {
        return LeftRow::alreadyQueued;
    }
    const auto staged = itemStatus(stagingFolder_ / row.stagedRelativePath, fileManager_);
    return staged && staged->isRegularFile() ? LeftRow::toInsert : LeftRow::unusable;
}

void StagedRowSpool::queueRowsLeftInHand() {
    // Read before the lock is taken. If that fails, the records stay where they are and this call
    // starts nothing.
    std::vector<StagedRowsInHand::Entry> rows;
    try {
        rows = rowsInHand_.load();
    } catch (const std::exception& error) {
        warn("broker_staging_in_hand", "The rows that an ended broker kept in hand could not be read.",
             {{"error", error.what()}});
        return;
    }
    if (rows.empty()) {
        return;
    }
    std::size_t queued = 0;
    std::size_t alreadyQueued = 0;
    std::size_t passedOver = 0;
    std::size_t kept = 0;
    std::optional<Executor::Task> drain;
    {
        const std::lock_guard lock(queueMutex_);
        // Set at the first row that is refused or fails; the rows after it are then not tried,
        // which keeps their order. With three rows and the second refused, the first is queued and
        // the second and third are kept, so `kept_count` is 2.
        bool held = false;
        for (const auto& entry : rows) {
            if (!held) {
                try {
                    // The check and the insert go through one held write, and a row that is
                    // already queued or unusable counts as handled: its record is taken out below
                    // like that of an inserted one.
                    const auto refused = heldDatabaseWrites_.write([&] {
                        switch (checkRowLeftInHand(entry.row)) {
                            case LeftRow::toInsert:
                                stagedCandidateRepository_.insert(entry.row);
                                ++queued;
                                break;
                            case LeftRow::alreadyQueued:
                                ++alreadyQueued;
                                break;
                            case LeftRow::unusable:
                                ++passedOver;
                                logUnusableRow(entry.row);
                                break;
                        }
                    });
                    if (!refused) {
                        // Taken out only after the write. If the broker ends in between, the
                        // record is still there and the check finds the row already queued. If the
                        // removal throws, the row is kept in hand and looked at again in the same
                        // way.
                        rowsInHand_.remove(entry.recordName);
                        continue;
                    }
                    tellHeld(entry.row, *refused);
                } catch (const std::exception& error) {
                    logDrainFailure(entry.row, error);
                }
                held = true;
            }
            // Left for the drain, which looks again whether it was queued before.
            inHand_.insert_or_assign(entry.recordName,
                                     InHandCopy{entry.row.originalDisplayPath, sizeOf(entry.row)});
            checkBeforeInsert_.insert(entry.recordName);
            ++kept;
        }
        if (!inHand_.empty() || !keptEvents_.empty()) {
            drain = drainToStart();
        }
    }
    if (drain) {
        executor_.post(std::move(*drain));
    }
    log("broker_staging_in_hand",
        kept == 0
            ? "Queued the rows of staged copies that an ended broker kept in hand."
            : "Queued the rows of staged copies that an ended broker kept in hand while the database took "
              "them; the others stay in hand until it takes them.",
        {{"already_queued_count", std::to_string(alreadyQueued)},
         {"kept_count", std::to_string(kept)},
         {"passed_over_count", std::to_string(passedOver)},
         {"queued_count", std::to_string(queued)}});
}

void StagedRowSpool::logUnusableRow(const StagedCandidate& row) {
    warn("broker_staging_in_hand",
         "A row kept in hand names no staged copy in the staging folder; it is passed over.",
         {{"candidate_path", row.originalDisplayPath}, {"staged_relative_path", row.stagedRelativePath}});
}

void StagedRowSpool::logDrainFailure(const StagedCandidate& row, const std::exception& error) {
    warn("broker_staging_in_hand",
         "A row kept in hand could not be queued; it stays in hand and is tried "
         "again when the next copy is kept in hand, or by the next broker.",
         {{"candidate_path", row.originalDisplayPath},
          {"error", error.what()},
          {"staged_relative_path", row.stagedRelativePath}});
}

// Gives the caller a task to post, or nothing when the spool is going away or a drain is already
// posted. `queueMutex_` must be held, so that a drain about to end cannot miss what was just
// added.
std::optional<Executor::Task> StagedRowSpool::drainToStart() {
    const std::lock_guard lock(drain_->mutex);
    if (drain_->spool == nullptr) {
        return std::nullopt;
    }
    // `posted` stays set from here until `drainToEnd` clears it, so at most one drain is under
    // way. No second one is needed for a new row, as the drain loads the records again each round.
    if (drain_->posted) {
        // One that was asked to stop starts again once it has ended.
        if (drain_->stop.stop_requested()) {
            drain_->again = true;
        }
        return std::nullopt;
    }
    drain_->posted = true;
    drain_->again = false;
    // A stop cannot be withdrawn from a source, so each new drain gets a fresh one.
    drain_->stop = std::stop_source();
    // Captures the shared control instead of `this`, because the task may run after the spool is
    // destroyed. The executor is captured by reference and must still exist then.
    return [control = drain_, &executor = executor_, stopToken = drain_->stop.get_token()] {
        runDrain(control, executor, stopToken);
    };
}

// Called with `queueMutex_` held wherever a drain ends. It either hands back a successor, `posted`
// staying set, or clears `posted` so that the next row or event starts a new drain.
std::optional<Executor::Task> StagedRowSpool::drainToEnd() {
    const std::lock_guard lock(drain_->mutex);
    // A restart was asked for while this drain was stopping; it is dropped when no row or event is
    // left to write.
    if (drain_->again && (!inHand_.empty() || !keptEvents_.empty())) {
        drain_->again = false;
        drain_->stop = std::stop_source();
        return [control = drain_, &executor = executor_, stopToken = drain_->stop.get_token()] {
            runDrain(control, executor, stopToken);
        };
    }
    drain_->again = false;
    drain_->posted = false;
    return std::nullopt;
}

void StagedRowSpool::runDrain(const std::shared_ptr<DrainControl>& control, Executor& executor,
                              std::stop_token stopToken) {
    StagedRowSpool* spool = nullptr;
    {
        const std::lock_guard lock(control->mutex);
        spool = control->spool;
        if (spool == nullptr) {
            control->posted = false;
            return;
        }
        // Counted under the same lock that read the pointer, so the destructor either cleared it
        // beforehand or waits for this drain.
        ++control->running;
    }
    std::optional<Executor::Task> next = spool->drainRowsInHand(stopToken);
    {
        // Once the count is down the spool may be destroyed, so from here on only `control` and
        // `executor` are used.
        const std::lock_guard lock(control->mutex);
        --control->running;
        control->ended.notify_all();
    }
    if (next) {
        executor.post(std::move(*next));
    }
}

// Works in rounds: each loads the records and writes those rows, or, when there are none, writes
// the waiting events. It ends when a round finds neither, on a stop, or at the first row that
// fails. The writes run without `queueMutex_`, so new copies can be put in hand meanwhile.
std::optional<Executor::Task> StagedRowSpool::drainRowsInHand(const std::stop_token& stopToken) {
    // The broker's heartbeat goes on while the drain moves on or waits for another process.
    const auto work = WorkProgress::process().begin("queueing the staged copies kept in hand");
    for (;;) {
        std::vector<StagedRowsInHand::Entry> rows;
        std::vector<HealthEvent> events;
        std::set<std::string> checkFirst;
        {
            const std::lock_guard lock(queueMutex_);
            if (stopToken.stop_requested()) {
                return drainToEnd();
            }
            try {
                rows = rowsInHand_.load();
            } catch (const std::exception& error) {
                warn("broker_staging_in_hand",
                     "The rows kept in hand could not be read; they are queued when the next copy is "
                     "kept in hand, or by the next broker.",
                     {{"error", error.what()}});
                return drainToEnd();
            }
            // That nothing is left and that the drain ends are settled under one hold of
            // `queueMutex_`. A row added afterwards finds `posted` cleared and gets a drain of its
            // own.
            if (rows.empty()) {
                inHand_.clear();
                checkBeforeInsert_.clear();
                if (heldSaid_.exchange(false)) {
                    log("broker_staging_busy",
                        "The rows of the staged copies kept in hand while the database was held are queued.",
                        {{"queued_count", std::to_string(std::exchange(rowsQueuedSinceHeld_, 0))}});
                }
                // Cleared also when no hold was logged, so that the next summary does not count
                // rows of an earlier drain.
                rowsQueuedSinceHeld_ = 0;
                if (keptEvents_.empty()) {
                    return drainToEnd();
                }
                // Moved out so that they can be written without the lock. `rows` is empty in such
                // a round, so the loop over rows does nothing.
                events.swap(keptEvents_);
            }
            for (const auto& entry : rows) {
                // Left by an ended broker, or its record not taken out once queued: it may be queued.
                if (!inHand_.contains(entry.recordName) || checkBeforeInsert_.contains(entry.recordName)) {
                    checkFirst.insert(entry.recordName);
                }
            }
        }
        noteWorkProgress();
        for (std::size_t written = 0; written < events.size(); ++written) {
            try {
                writeWhileBusy([&] { healthEventRepository_.append(events[written]); }, stopToken);
            } catch (const CancellationError&) {
                const std::lock_guard lock(queueMutex_);
                // The events not yet written go back in front of those that arrived meanwhile. If
                // the stop comes at index 2 of five, the last three are put back.
                keptEvents_.insert(keptEvents_.begin(), events.begin() + std::ptrdiff_t(written),
                                   events.end());
                return drainToEnd();
            } catch (const std::exception& error) {
                logEventFailure(events[written], error);  // left out, as one that fails at once is
            }
            noteWorkProgress();
        }
        if (!events.empty()) {
            const std::lock_guard lock(queueMutex_);
            eventRefusalSaid_ = false;
        }
        for (const auto& entry : rows) {
            // Tells a row inserted now from one found already queued or unusable; both lose their
            // record, but only the first is counted.
            bool inserted = false;
            try {
                writeWhileBusy(
                    [&] {
                        if (checkFirst.contains(entry.recordName)) {
                            const LeftRow left = checkRowLeftInHand(entry.row);
                            if (left == LeftRow::unusable) {
                                logUnusableRow(entry.row);
                            }
                            if (left != LeftRow::toInsert) {
                                return;
                            }
                        }
                        stagedCandidateRepository_.insert(entry.row);
                        inserted = true;
                    },
                    stopToken);
            } catch (const CancellationError&) {
                // The lock is needed because `drainToEnd` reads what is in hand. The row's record
                // is untouched, so a later drain takes it up again.
                const std::lock_guard lock(queueMutex_);
                return drainToEnd();
            } catch (const std::exception& error) {
                // The drain ends here instead of going on to the next row, which would overtake
                // this one.
                logDrainFailure(entry.row, error);
                const std::lock_guard lock(queueMutex_);
                return drainToEnd();
            }
            const std::lock_guard lock(queueMutex_);
            rowsQueuedSinceHeld_ += inserted ? 1 : 0;
            try {
                // Insert first, then take out the record: the other order would lose the row if
                // the broker ended in between.
                rowsInHand_.remove(entry.recordName);
            } catch (const std::exception& error) {
                // Queued, and its record still there: the next drain looks before it inserts it.
                checkBeforeInsert_.insert(entry.recordName);
                warn("broker_staging_in_hand",
                     "The record of a row kept in hand could not be taken out once the row was queued.",
                     {{"error", error.what()}, {"staged_relative_path", entry.row.stagedRelativePath}});
                return drainToEnd();
            }
            // Forgotten in memory only once the record is gone. Until then `inHand_` is not empty,
            // and new rows line up behind this one.
            inHand_.erase(entry.recordName);
            checkBeforeInsert_.erase(entry.recordName);
            noteWorkProgress();
        }
    }
}

void StagedRowSpool::appendHealthEvent(HealthEvent event) {
    std::optional<Executor::Task> drain;
    {
        const std::lock_guard lock(queueMutex_);
        // An event is tried directly only while none waits, so it does not overtake those in
        // `keptEvents_`. Waiting events live in memory only, unlike rows.
        if (keptEvents_.empty()) {
            std::optional<MetadataStoreError> refused;
            try {
                refused = heldDatabaseWrites_.write([&] { healthEventRepository_.append(event); });
            } catch (const std::exception& error) {
                // An error other than a refusal drops the event after logging it; only refused
                // ones wait.
                logEventFailure(event, error);
                return;
            }
            if (!refused) {
                return;
            }
            // Logged for the first refusal only, until the drain has gone through a batch of
            // waiting events and clears the flag.
            if (!std::exchange(eventRefusalSaid_, true)) {
                warn("broker_staging_events",
                     "The database is held: the staging's health events wait, and are written once it takes "
                     "them.",
                     {{"error", refused->what()}, {"event_type", event.eventType}});
            }
        }
        // Behind the ones that wait, written by the drain after the rows in hand.
        keptEvents_.push_back(std::move(event));
        drain = drainToStart();
    }
    if (drain) {
        executor_.post(std::move(*drain));
    }
}

// The message is logged as well, since the event is not tried again and this entry is what remains
// of it.
void StagedRowSpool::logEventFailure(const HealthEvent& event, const std::exception& error) {
    warn("broker_staging_events", "A health event of the staging could not be written.",
         {{"error", error.what()}, {"event_type", event.eventType}, {"message", event.message}});
}

// Does nothing without a logger, as `log` below, so callers need not check for one.
void StagedRowSpool::warn(std::string_view category, std::string_view message,
                          const RuntimeDiagnosticsLogger::Details& details) {
    if (diagnosticsLogger_) {
        diagnosticsLogger_->append(category, HealthSeverity::warning, message, details);
    }
}

void StagedRowSpool::log(std::string_view category, std::string_view message,
                         const RuntimeDiagnosticsLogger::Details& details) {
    if (diagnosticsLogger_) {
        diagnosticsLogger_->append(category, HealthSeverity::info, message, details);
    }
}

}  // namespace inkvault
