/*
 * Exercises retention maintenance end to end: when a pass is due, what it deletes, how it splits
 * large deletions, what survives a failure or a stop, and how several processes share the work. A
 * typical test plants rows on both sides of a cut-off, runs the service with the fixture's `now`,
 * and then compares the returned summary with the tables, settings, events and log. Failures are
 * injected with SQLite triggers that refuse a delete. The batch tests swap in a sleeper that runs
 * a second process's write during each pause, which shows whether the write lock was released.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/maintenance/RetentionMaintenance.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "tests/maintenance/RetentionMaintenanceFixture.hpp"
#include "tests/support/StopDuringStatement.hpp"

namespace inkvault::testing {
namespace {

constexpr double day = RetentionMaintenanceFixture::day;
// Six hours in seconds. The due cases use it as the limit for both the pass and blob compaction.
constexpr double interval = 21'600;

// Inheriting the fixture gives each test its own folder and store, and lets test bodies call the
// planting helpers unqualified.
class RetentionMaintenanceTests : public ::testing::Test, public RetentionMaintenanceFixture {};

// An empty value stays empty, meaning the step never ran. A negative number gives a time ahead of
// `now`: -100 becomes 100 seconds in the future.
std::optional<Date> before(Date now, std::optional<double> seconds) {
    if (!seconds) {
        return std::nullopt;
    }
    return now - *seconds;
}

// --- When a pass is due -----------------------------------------------------------------------

struct DueCase {
    const char* name;
    /// Seconds before now; none = never ran.
    std::optional<double> lastMaintenance;
    // Also seconds before now; none = never compacted.
    std::optional<double> lastCompaction;
    // A stored version below the target makes a pass due however recent the last one was.
    std::int64_t storedVersion;
    std::int64_t targetVersion;
    bool force;
    // Permits compaction but does not order it: its own interval must also have passed. When it
    // has, the pass runs too, even if pruning alone was not due.
    bool includeCompaction;
    bool expectPass;
    bool expectCompaction;
};

// Takes the limits one at a time. At exactly 21,600 seconds a pass is due and at 21,599 it is not;
// a last run stored in the future does not count as overdue. Compaction that is due pulls a pass
// along 10 seconds after the last one, whereas a pass due by time leaves a recent compaction
// alone.
TEST(RetentionMaintenanceDueTests, RunsOnlyWhenDueAndCompactsOnlyWhenCompactionIsDue) {
    const std::vector<DueCase> cases{
        {"never ran", std::nullopt, 0.0, 1, 1, false, false, true, false},
        {"interval exactly passed", interval, 0.0, 1, 1, false, false, true, false},
        {"one second short", interval - 1, 0.0, 1, 1, false, false, false, false},
        {"stored in the future", -100.0, 0.0, 1, 1, false, false, false, false},
        {"newer retention version", 10.0, 0.0, 0, 1, false, false, true, false},
        {"forced, compaction not included", 10.0, std::nullopt, 1, 1, true, false, true, false},
        {"compaction never ran", 10.0, std::nullopt, 1, 1, false, true, true, true},
        {"compaction interval exactly passed", 10.0, interval, 1, 1, false, true, true, true},
        {"compaction one second short", 10.0, interval - 1, 1, 1, false, true, false, false},
        {"pass due by time, compaction recent", interval, 10.0, 1, 1, false, true, true, false},
    };
    for (const DueCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A new fixture for each case, so the rows, files and settings of one cannot decide the
        // next.
        RetentionMaintenanceFixture fixture;
        AppSettings stored = fixture.settings();
        stored.lastMaintenanceAt = before(fixture.now, testCase.lastMaintenance);
        stored.lastBlobCompactionAt = before(fixture.now, testCase.lastCompaction);
        stored.retentionPolicyVersion = testCase.storedVersion;
        fixture.saveSettings(stored);
        // Two probes tell the steps apart: the attempt is past its 14-day limit and goes if a pass
        // runs, while the unreferenced file goes only if compaction runs.
        fixture.addAttempt(15 * day);
        const std::string strayBlob = fixture.writeBlobFile("stray");

        const auto summary = fixture.service->runIfNeeded(testCase.targetVersion, fixture.now, testCase.force,
                                                          testCase.includeCompaction);

        const AppSettings after = fixture.settings();
        EXPECT_EQ(summary.has_value(), testCase.expectPass);
        EXPECT_EQ(fixture.count("capture_attempt"), testCase.expectPass ? 0 : 1);
        // A skipped pass has to leave the old time as it was, or the next one would be put off
        // without any work done.
        EXPECT_EQ(after.lastMaintenanceAt,
                  testCase.expectPass ? std::optional(fixture.now) : stored.lastMaintenanceAt);
        // The target is 1 in each case, so a pass leaves the larger of 1 and the stored version: a
        // stored 0 becomes 1.
        EXPECT_EQ(after.retentionPolicyVersion, testCase.expectPass
                                                    ? std::max<std::int64_t>(1, testCase.storedVersion)
                                                    : testCase.storedVersion);
        EXPECT_EQ(after.lastBlobCompactionAt,
                  testCase.expectCompaction ? std::optional(fixture.now) : stored.lastBlobCompactionAt);
        EXPECT_EQ(std::filesystem::exists(fixture.blobURL(strayBlob)), !testCase.expectCompaction);
        if (summary) {
            EXPECT_EQ(summary->captureAttemptsPruned, 1);
        }
    }
}

TEST_F(RetentionMaintenanceTests, StoredRetentionVersionNeverGoesDown) {
    // A stored 3 with target 1 stays 3, as when an older program opens a newer store; a stored 0
    // with target 2 rises to 2.
    for (const auto& [storedVersion, targetVersion, expected] :
         std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>{{3, 1, 3}, {0, 2, 2}, {2, 2, 2}}) {
        AppSettings stored = settings();
        stored.retentionPolicyVersion = storedVersion;
        saveSettings(stored);
        // Forced because the first round already stores `now` as the last run, so the last case,
        // with equal versions, would not be due.
        ASSERT_TRUE(service->runIfNeeded(targetVersion, now, true, false));
        EXPECT_EQ(settings().retentionPolicyVersion, expected) << storedVersion << " / " << targetVersion;
    }
}

TEST_F(RetentionMaintenanceTests, PassKeepsEveryOtherSettingAsLoaded) {
    AppSettings stored = settings();
    stored.monitoringEnabled = true;
    stored.snapshotRetentionPolicy = SnapshotRetentionPolicy::ninetyDays;
    // A recent compaction time has to survive a pass that does not include compaction.
    stored.lastBlobCompactionAt = now - 5;
    saveSettings(stored);

    ASSERT_TRUE(service->runIfNeeded(1, now, true, false));

    // Starts from the saved settings and changes just the two fields a pass owns, so the full
    // comparison fails if any other field is reset or lost.
    AppSettings expected = stored;
    expected.lastMaintenanceAt = now;
    expected.retentionPolicyVersion = 1;
    EXPECT_EQ(settings(), expected);
}

// --- What a pass prunes -----------------------------------------------------------------------

TEST_F(RetentionMaintenanceTests, PrunesEachKindStrictlyBeforeItsCutOff) {
    // Snapshots are kept indefinitely by default, so without a limit the snapshot part of this
    // test would delete nothing.
    AppSettingsRepository(*store, clock).setSnapshotRetentionPolicy(SnapshotRetentionPolicy::sevenDays);
    // Rows come in pairs around each limit: 14 days and one second is pruned, exactly 14 days is
    // kept. The 30-day limit for events is tested the same way.
    const std::string oldAttempt = addAttempt(14 * day + 1);
    const std::string attemptAtCutOff = addAttempt(14 * day);
    const std::string oldEvent = addEvent(30 * day + 1);
    const std::string eventAtCutOff = addEvent(30 * day);
    // The limit for operations depends on their status: 30 days for completed and openedInWord, 90
    // days for failed.
    const std::vector<std::string> prunedOperations{addOperation("completed", 31 * day),
                                                    addOperation("openedInWord", 30 * day + 1),
                                                    addOperation("failed", 90 * day + 1)};
    // Besides rows at or within their limits, this holds three statuses that age does not remove:
    // running, queued and copiedToRecoveryFolder stay even at 200 days.
    const std::vector<std::string> keptOperations{
        addOperation("completed", 30 * day), addOperation("failed", 89 * day),
        addOperation("failed", 90 * day),    addOperation("running", 200 * day),
        addOperation("queued", 200 * day),   addOperation("copiedToRecoveryFolder", 200 * day)};
    // A history whose only snapshot is too old goes; one with a recent snapshot stays.
    const std::string emptiedHistory = addHistory();
    addSnapshot(emptiedHistory, "old only", 7 * day + 1);
    const std::string keptHistory = addHistory();
    const std::string oldSnapshot = addSnapshot(keptHistory, "old kept history", 8 * day);
    const std::string snapshotAtCutOff = addSnapshot(keptHistory, "at cut-off", 7 * day);
    const std::string sharedHistory = addHistory();
    // Both snapshots point to one reference row, since their contents hash alike. Deleting the
    // 9-day-old snapshot must not take the reference the 1-day-old one still needs.
    addSnapshot(sharedHistory, "shared", 9 * day);
    addSnapshot(sharedHistory, "shared", 1 * day);  // the same blob stays referenced
    // Moves the clock 5 seconds past `now`, so the event's time reveals which of the two it was
    // taken from.
    clock.advance(Seconds(5));

    const auto summary = service->runIfNeeded(1, now, false, false);

    ASSERT_TRUE(summary);
    // The three snapshots are the one in the emptied history, the 8-day-old one in the kept
    // history and the older of the shared pair.
    EXPECT_EQ(*summary, (RetentionMaintenanceSummary{.captureAttemptsPruned = 1,
                                                     .healthEventsPruned = 1,
                                                     .recoveryOperationsPruned = 3,
                                                     .snapshotsPruned = 3,
                                                     .historiesDeleted = 1}));
    EXPECT_EQ(rows("SELECT id FROM capture_attempt"), std::vector<std::string>{attemptAtCutOff});
    // Filtered by type because the pass adds its own event to the same table.
    EXPECT_EQ(rows("SELECT id FROM health_event WHERE event_type = 'planted'"),
              std::vector<std::string>{eventAtCutOff});
    std::vector<std::string> operations = rows("SELECT id FROM recovery_operation");
    std::vector<std::string> expectedOperations = keptOperations;
    // The query sets no order, so both lists are sorted before they are compared.
    std::sort(operations.begin(), operations.end());
    std::sort(expectedOperations.begin(), expectedOperations.end());
    EXPECT_EQ(operations, expectedOperations);
    EXPECT_EQ(rows("SELECT id FROM document_history WHERE id = '" + emptiedHistory + "'").size(), 0U);
    EXPECT_EQ(rows("SELECT id FROM snapshot WHERE history_id = '" + keptHistory + "'"),
              std::vector<std::string>{snapshotAtCutOff});
    // SQLite yields 1 for a true comparison. Comparing inside the database avoids any rounding
    // from turning the times into text.
    EXPECT_EQ(rows("SELECT last_snapshot_at = (SELECT accepted_at FROM snapshot WHERE id = '" +
                   snapshotAtCutOff + "') FROM document_history WHERE id = '" + keptHistory + "'"),
              std::vector<std::string>{"1"});
    // The references of blobs no snapshot uses go; their files stay for blob compaction.
    std::vector<std::string> references = rows("SELECT sha256 FROM blob_ref");
    std::vector<std::string> expectedReferences{sha256Hex("at cut-off"), sha256Hex("shared")};
    std::sort(references.begin(), references.end());
    std::sort(expectedReferences.begin(), expectedReferences.end());
    EXPECT_EQ(references, expectedReferences);
    EXPECT_TRUE(std::filesystem::exists(blobURL(sha256Hex("old only"))));
    EXPECT_TRUE(std::filesystem::exists(blobURL(sha256Hex("old kept history"))));

    const std::vector<HealthEvent> completed = events("retention_maintenance_completed");
    ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(
        completed[0].message,
        "Retention maintenance pruned 1 capture attempt, 1 health event, 3 recovery activity entries, and 3 "
        "stored snapshots, and removed 1 empty history.");
    EXPECT_EQ(completed[0].createdAt, clock.now());  // the clock's time, not the pass's `now`
    EXPECT_EQ(completed[0].sourceID, std::nullopt);
    EXPECT_EQ(completed[0].severity, HealthSeverity::info);
    const auto logged = log("retention_maintenance_completed");
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].message, completed[0].message);
    (void)oldAttempt;
    (void)oldEvent;
    (void)oldSnapshot;
}

TEST_F(RetentionMaintenanceTests, IndefiniteRetentionKeepsSnapshotsOfAnyAge) {
    // The test rests on the default policy, so it checks that first instead of setting one.
    ASSERT_EQ(settings().snapshotRetentionPolicy, SnapshotRetentionPolicy::indefinite);
    const std::string history = addHistory();
    addSnapshot(history, "ancient", 5000 * day);
    addAttempt(15 * day);
    addEvent(31 * day);
    addOperation("completed", 31 * day);

    const auto summary = service->runIfNeeded(1, now, true, false);

    ASSERT_TRUE(summary);
    // In order: attempts, events, operations, snapshots, histories. The other kinds are still
    // pruned; the policy affects snapshots and the histories they would leave empty.
    EXPECT_EQ(*summary, (RetentionMaintenanceSummary{1, 1, 1, 0, 0}));
    EXPECT_EQ(count("snapshot"), 1);
    EXPECT_EQ(count("blob_ref"), 1);
}

TEST_F(RetentionMaintenanceTests, QuietPassSavesSettingsAndWritesNoEvent) {
    // One day is within the 14-day limit, so the pass runs and finds nothing to delete.
    addAttempt(1 * day);
    const auto summary = service->runIfNeeded(1, now, false, false);

    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, RetentionMaintenanceSummary{});
    // The time is stored even when nothing was pruned; otherwise a quiet store would be due again
    // at the next check.
    EXPECT_EQ(settings().lastMaintenanceAt, now);
    EXPECT_EQ(count("health_event"), 0);
    EXPECT_TRUE(log("retention_maintenance_completed").empty());
}

TEST_F(RetentionMaintenanceTests, HealthEventPruningNeverRemovesThePassOwnEvent) {
    // With `now` moved 100 days ahead, the 30-day cut-off lies 70 days after the clock's time. The
    // pass's own event carries the clock's time and so falls before that cut-off; it survives only
    // because it is written after events are pruned.
    addEvent(31 * day);
    // A pass measured far in the future still keeps the event it writes after pruning.
    const auto summary = service->runIfNeeded(1, now + 100 * day, true, false);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->healthEventsPruned, 1);
    EXPECT_EQ(events("retention_maintenance_completed").size(), 1U);
}

// --- Many snapshots ------------------------------------------------------------------------------

/// Records the pauses it is asked for without taking real time, and runs `duringPause` in each.
class PauseRecorder final : public Sleeper {
  public:
    // Returns at once and ignores the stop token. The callback runs on the caller's side of the
    // pause, at a point where the service should hold no lock.
    bool sleep(std::chrono::nanoseconds duration, std::stop_token) override {
        pauses.push_back(duration);
        if (duringPause) {
            duringPause();
        }
        return true;
    }

    std::vector<std::chrono::nanoseconds> pauses;
    // May be left empty, in which case pauses are only recorded.
    std::function<void()> duringPause;
};

/// A capture-sized write (one new capture attempt) of another process that waits for no lock: its
/// exit status, 0 when it committed.
int writeOfAnotherProcess(const RetentionMaintenanceFixture& fixture) {
    return runInChildProcesses(
               1,
               [&](int) {
                   RawDatabase database(fixture.paths.metadataDatabaseURL());  // waits for no lock
                   // BEGIN IMMEDIATE asks for SQLite's write lock up front, so a lock still held
                   // by the pass makes this statement fail instead of delaying it. The identifier
                   // is random, so writes from separate children do not collide, and the time is
                   // `now`, so the running pass does not prune the new row.
                   database.exec(
                       "BEGIN IMMEDIATE; INSERT INTO capture_attempt (id, source_id, candidate_path, "
                       "classifier_version, first_seen_at, outcome) VALUES (lower(hex(randomblob(16))), 'S', "
                       "'/r/new.asd', 'v1', " +
                       sqlTime(fixture.now) + ", 'accepted'); COMMIT;");
                   return 0;
               })
        .at(0);
}

TEST_F(RetentionMaintenanceTests, SnapshotsGoInBatchesAndEveryPauseLetsAnotherProcessWrite) {
    AppSettingsRepository(*store, clock).setSnapshotRetentionPolicy(SnapshotRetentionPolicy::sevenDays);
    // Sizes below are built from the service's own constant, so the expected number of pauses
    // holds if the batch size is tuned.
    const auto batch = static_cast<int>(HistoryRepository::pruneBatchSize);
    const std::string emptied = addHistory();
    // With the 3 old snapshots planted next, 2 * batch + 4 are due: two full batches and a
    // remainder of 4 that spans both histories.
    addSnapshots(emptied, 2 * batch + 1, 8 * day);
    const std::string kept = addHistory();
    addSnapshots(kept, 3, 8 * day);
    const std::string recent = addSnapshot(kept, "recent", 1 * day);
    addAttempt(15 * day);

    // In each pause a capture-sized write of another process commits without waiting for the lock.
    PauseRecorder sleeper;
    std::vector<int> writes;
    // Runs inside the pause, between two batches, and stores the child's exit status for the check
    // below.
    sleeper.duringPause = [&] { writes.push_back(writeOfAnotherProcess(*this)); };
    const auto batched = makeService(nullptr, sleeper);

    const auto summary = batched->runIfNeeded(1, now, false, false);

    ASSERT_TRUE(summary);
    // The counts are totals over all batches, not those of the last one.
    EXPECT_EQ(*summary,
              (RetentionMaintenanceSummary{
                  .captureAttemptsPruned = 1, .snapshotsPruned = 2 * batch + 4, .historiesDeleted = 1}));
    EXPECT_EQ(writes, (std::vector<int>{0, 0}));  // after each full batch, each committed at once
    // A pause of zero would give waiting writers no opening, and a long one would drag out a large
    // prune.
    for (const auto pause : sleeper.pauses) {
        EXPECT_GT(pause.count(), 0);
        EXPECT_LE(pause, std::chrono::milliseconds(100));
    }
    EXPECT_EQ(rows("SELECT id FROM snapshot"), std::vector<std::string>{recent});
    // The first history lost its last snapshot and goes with it; the second still has the recent
    // one.
    EXPECT_EQ(rows("SELECT id FROM document_history"), std::vector<std::string>{kept});
    EXPECT_EQ(count("capture_attempt"), 2);  // the two writes made during the pauses
    EXPECT_EQ(count("blob_ref"), 1);
    // Only the bulk helper plants evidence, so the remaining snapshot has none and the evidence of
    // the deleted ones must be gone.
    EXPECT_EQ(count("binding_evidence"), 0);
    // One event covers the whole run, however many batches it took.
    EXPECT_EQ(events("retention_maintenance_completed").size(), 1U);
}

TEST_F(RetentionMaintenanceTests, AttemptsAndEventsGoInBatchesAndEveryPauseLetsAnotherProcessWrite) {
    const auto batch = RetentionMaintenanceService::recordPruneBatchSize;
    // Planted in bulk, oldest first: 2 batches and 1 more of attempts, 1 batch of events, and a few
    // of each that are recent enough to stay.
    // `count` rows whose times are `age` and more before now: the statement up to the time, then the rest.
    const auto plant = [&](const std::string& beforeTime, const std::string& afterTime, std::int64_t count,
                           double age) {
        // Row `i` lies a further `i` seconds back, so with an age of 15 days even the first row is
        // past the 14-day limit.
        raw->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(count) + ") " + beforeTime + sqlTime(now - age) + " - i" + afterTime +
                  " FROM n;");
    };
    const std::string attempt =
        "INSERT INTO capture_attempt (id, source_id, candidate_path, classifier_version, first_seen_at, "
        "outcome) "
        "SELECT lower(hex(randomblob(16))), 'S', '/r/a.asd', 'v1', ";
    const std::string event =
        "INSERT INTO health_event (id, event_type, severity, message, created_at) "
        "SELECT lower(hex(randomblob(16))), 'planted', 'info', 'planted', ";
    plant(attempt, ", 'accepted'", 2 * batch + 1, 15 * day);
    plant(attempt, ", 'accepted'", 3, 1 * day);
    // Exactly one full batch, the edge case: a full batch cannot show that it was the last, so a
    // pause still follows it.
    plant(event, "", batch, 31 * day);
    plant(event, "", 2, 1 * day);

    PauseRecorder sleeper;
    std::vector<int> writes;
    sleeper.duringPause = [&] { writes.push_back(writeOfAnotherProcess(*this)); };
    const auto summary = makeService(nullptr, sleeper)->runIfNeeded(1, now, false, false);

    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, (RetentionMaintenanceSummary{.captureAttemptsPruned = 2 * batch + 1,
                                                     .healthEventsPruned = batch}));
    // After each full batch (two of attempts, one of events) the lock is free and a write gets in.
    EXPECT_EQ(writes, (std::vector<int>{0, 0, 0}));
    for (const auto pause : sleeper.pauses) {
        EXPECT_GT(pause.count(), 0);
        EXPECT_LE(pause, std::chrono::milliseconds(100));
    }
    EXPECT_EQ(count("capture_attempt"), 3 + 3);  // the recent ones and the writes made during the pauses
    EXPECT_EQ(count("health_event"), 2 + 1);     // the recent ones and the pass's own event
}

// --- Failures -----------------------------------------------------------------------------------

TEST_F(RetentionMaintenanceTests, FailedPruningStepRollsBackTheWholePass) {
    // Due for pruning, yet it must still be there at the end: the refused operation delete undoes
    // the attempt delete too, because both belong to one transaction.
    const std::string attempt = addAttempt(15 * day);
    addOperation("completed", 31 * day);
    raw->exec(
        "CREATE TRIGGER refuse_prune BEFORE DELETE ON recovery_operation BEGIN SELECT RAISE(ABORT, "
        "'injected prune failure'); END;");
    // Taken before the run. Equality afterwards means no last-run time was stored, so the failed
    // pass stays due.
    const AppSettings stored = settings();

    EXPECT_THROW(service->runIfNeeded(1, now, true, true), MetadataStoreError);

    EXPECT_EQ(rows("SELECT id FROM capture_attempt"), std::vector<std::string>{attempt});
    EXPECT_EQ(settings(), stored);
    // The rolled-back pass must not report a completion.
    EXPECT_EQ(count("health_event"), 0);
}

TEST_F(RetentionMaintenanceTests, FailedSnapshotBatchKeepsTheCommittedPassAndTheEarlierBatches) {
    AppSettingsRepository(*store, clock).setSnapshotRetentionPolicy(SnapshotRetentionPolicy::sevenDays);
    const auto batch = static_cast<int>(HistoryRepository::pruneBatchSize);
    const std::string history = addHistory();
    // Oldest go first, so the first full batch leaves the 10 newest. The trigger below refuses the
    // row with the latest time, which the first batch does not reach.
    addSnapshots(history, batch + 10, 8 * day);
    addAttempt(15 * day);
    // The newest old snapshot belongs to the second batch, which fails.
    raw->exec(
        "CREATE TRIGGER refuse_snapshot_delete BEFORE DELETE ON snapshot WHEN old.accepted_at = (SELECT "
        "MAX(accepted_at) FROM snapshot) BEGIN SELECT RAISE(ABORT, 'injected batch failure'); END;");
    // No callback is set, so the pause between the two batches passes without a write.
    PauseRecorder sleeper;
    const auto batched = makeService(nullptr, sleeper);

    EXPECT_THROW(batched->runIfNeeded(1, now, false, false), MetadataStoreError);

    // The pass itself committed: attempts pruned, its time stored, so it is not repeated at once.
    EXPECT_EQ(count("capture_attempt"), 0);
    EXPECT_EQ(settings().lastMaintenanceAt, now);
    // The first batch is gone whole, the failed one stays whole, and its history is consistent.
    EXPECT_EQ(count("snapshot"), 10);
    // Evidence and references match the 10 remaining snapshots, which shows that each batch
    // deletes a snapshot together with its dependent rows.
    EXPECT_EQ(count("binding_evidence"), 10);
    EXPECT_EQ(count("blob_ref"), 10);
    // The history's time must equal its newest remaining snapshot, even though the run ended in an
    // error.
    EXPECT_EQ(rows("SELECT last_snapshot_at = (SELECT MAX(accepted_at) FROM snapshot) FROM document_history"),
              std::vector<std::string>{"1"});
    // The completion event waits for the snapshot batches, so a run that fails in one writes none,
    // although attempts were pruned.
    EXPECT_TRUE(events("retention_maintenance_completed").empty());
}

TEST_F(RetentionMaintenanceTests, AStopDuringASnapshotBatchKeepsTheCommittedPassAndTheWholeBatch) {
    AppSettingsRepository(*store, clock).setSnapshotRetentionPolicy(SnapshotRetentionPolicy::sevenDays);
    const std::string history = addHistory();
    addSnapshots(history, 3, 8 * day);
    addAttempt(15 * day);
    raw->exec(endlessViewScript);
    // Hooked to snapshot deletes alone, so attempt pruning and the settings update commit before
    // the run is held up.
    raw->exec(endlessTriggerScript("endless_snapshot_delete", "BEFORE DELETE", "snapshot"));

    // The stop has to surface as a cancellation and not as an ordinary store error.
    EXPECT_EQ(stopWhileRunning(*store,
                               [&](std::stop_token stopToken) {
                                   (void)service->runIfNeeded(1, now, false, false, std::move(stopToken));
                               }),
              "cancelled");

    // These two belong to the transaction that committed before the snapshot batch began, so the
    // stop does not undo them.
    EXPECT_EQ(count("capture_attempt"), 0);
    EXPECT_EQ(settings().lastMaintenanceAt, now);
    // All three snapshots with their evidence and references remain: an interrupted batch is
    // rolled back as a unit.
    EXPECT_EQ(count("snapshot"), 3);
    EXPECT_EQ(count("binding_evidence"), 3);
    EXPECT_EQ(count("blob_ref"), 3);
    EXPECT_TRUE(events("retention_maintenance_completed").empty());
}

TEST_F(RetentionMaintenanceTests, FailedCompactionKeepsTheCommittedPassButWritesNoRetentionEvent) {
    addAttempt(15 * day);
    // No snapshot uses this reference, so compaction tries to delete it and meets the trigger
    // below.
    addBlobReference("orphan", 1 * day);
    raw->exec(
        "CREATE TRIGGER refuse_blob_delete BEFORE DELETE ON blob_ref BEGIN SELECT RAISE(ABORT, "
        "'injected compaction failure'); END;");

    EXPECT_THROW(service->runIfNeeded(1, now, false, true), MetadataStoreError);

    EXPECT_EQ(count("capture_attempt"), 0);
    EXPECT_EQ(settings().lastMaintenanceAt, now);
    // Compaction's time stays unset, so it is still due on the next run even though the pass
    // itself counts as done.
    EXPECT_EQ(settings().lastBlobCompactionAt, std::nullopt);
    // In an automatic run the retention event follows compaction, so an error there means it is
    // never written.
    EXPECT_TRUE(events("retention_maintenance_completed").empty());
}

// --- Event order of automatic and manual runs ----------------------------------------------------

std::vector<std::string> completionCategories(const RetentionMaintenanceFixture& fixture) {
    std::vector<std::string> categories;
    // Read without a category filter, so entries of both kinds keep their order relative to each
    // other.
    for (const auto& entry : readRuntimeLog(fixture.logger->logFileURL())) {
        if (entry.category == "retention_maintenance_completed" ||
            entry.category == "blob_compaction_completed") {
            categories.push_back(entry.category);
        }
    }
    return categories;
}

TEST_F(RetentionMaintenanceTests, AutomaticRunWritesTheCompactionEventBeforeTheRetentionEvent) {
    // Both steps need something to do, because a step that changes nothing writes no completion
    // event.
    addAttempt(15 * day);
    writeBlobFile("stray");

    ASSERT_TRUE(service->runIfNeeded(1, now, false, true));

    EXPECT_EQ(completionCategories(*this),
              (std::vector<std::string>{"blob_compaction_completed", "retention_maintenance_completed"}));
}

TEST_F(RetentionMaintenanceTests, ManualRunPrunesAndCompactsWhateverTheTimes) {
    AppSettings stored = settings();
    // One second ago is far inside the interval, so neither step would be due by time.
    stored.lastMaintenanceAt = now - 1;
    stored.lastBlobCompactionAt = now - 1;
    stored.retentionPolicyVersion = 0;
    saveSettings(stored);
    addAttempt(15 * day);
    writeBlobFile("stray");

    const ManualMaintenanceSummary summary = service->runManualMaintenanceNow(now);

    // Positional again: one attempt pruned and nothing of the other four kinds.
    EXPECT_EQ(summary.retention, (RetentionMaintenanceSummary{1, 0, 0, 0, 0}));
    EXPECT_EQ(summary.blobCompaction, (BlobCompactionSummary{0, 0, 1}));
    // The reverse of the automatic order: a manual run finishes and reports retention before it
    // starts compaction.
    EXPECT_EQ(completionCategories(*this),
              (std::vector<std::string>{"retention_maintenance_completed", "blob_compaction_completed"}));
    // A manual run takes no target version from the caller, yet still raises the stored 0 to 1.
    EXPECT_EQ(settings().retentionPolicyVersion, 1);
}

TEST_F(RetentionMaintenanceTests, ManualRunOnAQuietStoreStillRecordsBothTimes) {
    const ManualMaintenanceSummary summary = service->runManualMaintenanceNow(now);

    // Nothing was planted, so both summaries are empty. The times are stored all the same, which
    // keeps automatic runs from following at once.
    EXPECT_FALSE(summary.didChange());
    EXPECT_EQ(summary.userFacingMessage(), "Maintenance finished. Nothing needed pruning or compaction.");
    EXPECT_EQ(settings().lastMaintenanceAt, now);
    EXPECT_EQ(settings().lastBlobCompactionAt, now);
    EXPECT_EQ(count("health_event"), 0);
}

// --- Several processes --------------------------------------------------------------------------

TEST(RetentionMaintenanceProcessTests, ConcurrentPassesInSeveralProcessesPruneEachRowOnce) {
    constexpr int planted = 40;
    constexpr int processes = 4;
    // Unforced, the processes compete for one due pass; forced, all of them run and compete for
    // the rows.
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "automatic");
        RetentionMaintenanceFixture fixture;
        for (int index = 0; index < planted; ++index) {
            // Each attempt is one second older than the one before, and all are past the 14-day
            // limit.
            fixture.addAttempt(15 * day + index);
        }
        // Exit status: 0 when the pass was not due, otherwise 100 + the attempts this pass pruned.
        const std::vector<int> statuses = runInChildProcesses(processes, [&](int) {
            // Each child opens its own store, because a SQLite connection must not be used across
            // a fork.
            MetadataStore ownStore(fixture.paths.metadataDatabaseURL(), fixture.logger);
            const auto summary = fixture.makeService(&ownStore)->runIfNeeded(1, fixture.now, force, false);
            // An exit status holds at most 255, so 100 + 40 = 140 fits; `planted` may not exceed
            // 155. The offset separates a pass that pruned nothing (100) from one that was not due
            // (0).
            return summary ? 100 + static_cast<int>(summary->captureAttemptsPruned) : 0;
        });

        int passes = 0;
        int pruned = 0;
        for (const int status : statuses) {
            ASSERT_TRUE(status == 0 || status >= 100) << status;
            if (status >= 100) {
                ++passes;
                pruned += status - 100;
            }
        }
        // In the automatic round the first pass stores `now` as its time, and the other three must
        // see that and step back.
        EXPECT_EQ(passes, force ? processes : 1);
        // The sum over all processes equals the planted rows, so no deletion is counted twice and
        // none is missed.
        EXPECT_EQ(pruned, planted);
        EXPECT_EQ(fixture.count("capture_attempt"), 0);
        // Even with four forced passes there is one event: a single pass takes all 40 rows, and
        // the quiet ones write nothing.
        EXPECT_EQ(fixture.events("retention_maintenance_completed").size(), 1U);
    }
}

}  // namespace
}  // namespace inkvault::testing
