#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "InkvaultMonitor/StagedQueueWorker.hpp"
#include "platform/Errors.hpp"
#include "platform/WorkProgress.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/FaultInjectingVFS.hpp"
#include "tests/support/RepositoryTestSupport.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::RepositoryFixture;
using testing::uuidNumber;

/// A wake source that plays a script: each wait records its pause and runs the next step; after the
/// last step it asks the worker to stop.
class ScriptedWakeSource final : public StagingWakeSource {
  public:
    using Step = std::function<StagingArrivals()>;

    // The stop source is held by reference and must outlive this object. With an empty script the
    // very first wait requests the stop, so run() makes a single round.
    ScriptedWakeSource(std::stop_source& stop, std::vector<Step> steps)
        : stop_(stop), steps_(std::move(steps)) {}

    // Never sleeps: the timeout is only recorded, so pauses of many seconds cost the tests
    // nothing. The recording comes before the end-of-script check, so the final wait counts too: a
    // script of two steps played to its end leaves three pauses.
    StagingArrivals wait(std::chrono::nanoseconds timeout, std::stop_token) override {
        pauses.push_back(timeout);
        if (next_ == steps_.size()) {
            stop_.request_stop();
            return {};
        }
        // The index moves on before the step runs, so each step is played once, in order.
        return steps_[next_++]();
    }
    bool isWatching() const override { return watching; }

    std::vector<std::chrono::nanoseconds> pauses;
    // Public and changeable so that a step can make the folder's watch disappear in the middle of
    // a run.
    bool watching = true;

  private:
    std::stop_source& stop_;
    std::vector<Step> steps_;
    std::size_t next_ = 0;
};

// Holds what a worker needs and the callbacks a test may replace. The worker's lambdas capture the
// fixture's address and look the callbacks up at each call, so `ingest` or `backfill` can be
// assigned before or after makeWorker(), but the fixture must stay in place and outlive the
// worker.
struct QueueWorkerFixture : RepositoryFixture {
    StagedCandidateRepository queue{store()};
    std::stop_source stop;
    // The worker's interval clock. It stands still unless a test moves it, and it is separate from
    // `clock`, which dates the rows and their claims.
    ContinuousClock::time_point steadyTime{std::chrono::hours(1)};
    // Hashes the file's name rather than its content: no staged file has to exist, and a test can
    // work out the expected hash from "1.asd" alone.
    std::function<std::string(const StagedCandidate&)> ingest = [](const StagedCandidate& candidate) {
        return testing::sha256Hex(candidate.stagedRelativePath);
    };
    // The result tells whether the backfill wrote anything; false lets an idle round count as
    // fully idle.
    std::function<bool()> backfill = [] { return false; };
    /// The staged files discarded, by name.
    std::vector<std::string> discarded;

    /// A waiting row named "<n>.asd", staged `n` seconds after the clock's start.
    StagedCandidate insertRow(int n, StagedCandidateStatus status = StagedCandidateStatus::staged,
                              std::optional<Date> claimedAt = std::nullopt, std::int64_t attempts = 0) {
        StagedCandidate row;
        row.id = uuidNumber(n);
        row.sourceID = uuidNumber(200);
        row.originalDisplayPath = "/recovery/Document" + std::to_string(n) + ".asd";
        row.stagedRelativePath = std::to_string(n) + ".asd";
        row.observedSize = 10;
        row.status = status;
        row.claimedAt = claimedAt;
        row.attemptCount = attempts;
        // A claimed row needs a claimer and at least one attempt, so an `attempts` of 0 becomes 1
        // here. The claimer's name differs from the "InkvaultMonitor:42" of the workers under
        // test, which makes such a claim another helper's.
        if (claimedAt) {
            row.claimedBy = "InkvaultMonitor:1";
            row.attemptCount = std::max<std::int64_t>(attempts, 1);
        }
        row.stagedAt = clock.now() + n;
        row.updatedAt = row.stagedAt;
        queue.insert(row);
        return row;
    }

    // Reads the row afresh from the database at every call. The queue lists rows by status, so
    // each status is searched in turn; an unknown number throws instead of giving back an empty
    // row that might satisfy a check.
    StagedCandidate row(int n) {
        for (const auto status : allCases<StagedCandidateStatus>()) {
            for (const auto& candidate : queue.candidates(status)) {
                if (candidate.id == uuidNumber(n)) {
                    return candidate;
                }
            }
        }
        throw std::runtime_error("no row " + std::to_string(n));
    }

    // Every worker made here has the same claimer name, and it keeps using `wakeSource`, which
    // must therefore outlive it.
    StagedQueueWorker makeWorker(StagingWakeSource& wakeSource) {
        return StagedQueueWorker(
            queue, [this](const StagedCandidate& candidate) { return ingest(candidate); },
            [this] { return backfill(); },
            [this](const StagedCandidate& candidate) { discarded.push_back(candidate.stagedRelativePath); },
            wakeSource, logger, clock, "InkvaultMonitor:42", {}, [this] { return steadyTime; });
    }

    std::vector<testing::RuntimeLogEntry> log() const {
        return testing::readRuntimeLog(logger->logFileURL(), "helper_queue");
    }
};

// Covers the four ways an attempt can end: row 1 succeeds, row 2 fails for good with a domain
// error, row 3 meets a full disk and is put back, and row 4 meets the same full disk on its last
// allowed attempt and is marked failed.
TEST(StagedQueueWorkerTest, MarksEachClaimedRowByItsIngestsOutcome) {
    QueueWorkerFixture f;
    f.insertRow(1);
    f.insertRow(2);
    f.insertRow(3);
    f.insertRow(4, StagedCandidateStatus::staged, std::nullopt,
                StagedCandidateRepository::ingestAttemptLimit - 1);  // its last attempt comes now
    f.ingest = [](const StagedCandidate& candidate) -> std::string {
        if (candidate.id == uuidNumber(2)) {
            throw DomainError("Inkvault.SnapshotIngestor", 3, "The staged candidate file is missing.");
        }
        if (candidate.id == uuidNumber(3) || candidate.id == uuidNumber(4)) {
            throw posixError(ENOSPC, "Blobs");  // may pass
        }
        return std::string(64, 'a');
    };
    // processNext() is called directly, so this script is never played.
    ScriptedWakeSource wake(f.stop, {});
    auto worker = f.makeWorker(wake);
    // One claim for each of the four rows. Row 3 goes back to the queue during this loop, yet must
    // not be claimed a second time in it.
    for (int claimed = 0; claimed < 4; ++claimed) {
        ASSERT_TRUE(worker.processNext());
    }
    EXPECT_FALSE(worker.processNext()) << "the requeued row waits for its pause";

    // Taken from the same helper that throws the error, so the check doesn't depend on how the
    // system words ENOSPC.
    const std::string diskFull = posixError(ENOSPC, "Blobs").what();
    const struct {
        int row;
        StagedCandidateStatus status;
        std::optional<std::string> sha256;
        std::optional<std::string> errorMessage;
        std::optional<std::string> claimedBy;
    } expected[] = {
        {1, StagedCandidateStatus::ingested, std::string(64, 'a'), std::nullopt, "InkvaultMonitor:42"},
        {2, StagedCandidateStatus::failed, std::nullopt, "The staged candidate file is missing.",
         "InkvaultMonitor:42"},
        {3, StagedCandidateStatus::staged, std::nullopt, diskFull, std::nullopt},
        {4, StagedCandidateStatus::failed, std::nullopt, diskFull, "InkvaultMonitor:42"},
    };
    // A row that is put back loses its claimer but keeps the error text, while a finished row,
    // ingested or failed, keeps the name of the helper that settled it.
    for (const auto& e : expected) {
        const StagedCandidate row = f.row(e.row);
        EXPECT_EQ(row.status, e.status) << e.row;
        EXPECT_EQ(row.sha256, e.sha256) << e.row;
        EXPECT_EQ(row.errorMessage, e.errorMessage) << e.row;
        EXPECT_EQ(row.claimedBy, e.claimedBy) << e.row;
    }
    // The claim counted the attempt, and putting the row back does not take it off again. Without
    // that a row could be requeued without ever reaching the attempt limit.
    EXPECT_EQ(f.row(3).attemptCount, 1);
    const auto entries = f.log();
    // Row 1 logs nothing, as it was ingested; the entries belong to rows 2, 3 and 4 in that order.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].severity, "WARNING");
    EXPECT_EQ(entries[0].message, "A staged candidate could not be ingested.");
    // The whole map is compared, so a detail added to this log entry must be added here as well.
    EXPECT_EQ(entries[0].details, (std::map<std::string, std::string>{
                                      {"attempt_count", "1"},
                                      {"candidate_id", uuidNumber(2).uuidString()},
                                      {"error", "The staged candidate file is missing."},
                                      {"staged_relative_path", "2.asd"},
                                      {"status", "failed"},
                                  }));
    EXPECT_EQ(entries[1].details.at("status"), "staged");
    EXPECT_EQ(entries[2].details.at("status"), "failed");
    // The row was inserted with one attempt less than the limit, and the claim raised it to the
    // limit, which is what turns a passing error into a final failure.
    EXPECT_EQ(entries[2].details.at("attempt_count"),
              std::to_string(StagedCandidateRepository::ingestAttemptLimit));
    // Nothing reads the staged file of a row set aside for good; a requeued row keeps its file.
    EXPECT_EQ(f.discarded, (std::vector<std::string>{"2.asd", "4.asd"}));
}

// Both kinds of final mark are refused here: row 1's "ingested" after a successful ingest, and row
// 2's "failed" after a domain error.
TEST(StagedQueueWorkerTest, ARowThatCannotBeMarkedStaysClaimedAndIsLogged) {
    QueueWorkerFixture f;
    f.insertRow(1);
    f.insertRow(2);
    // The trigger looks only at the two final states, so a claim, which sets 'ingesting', still
    // goes through. RAISE(ABORT) undoes the refused update, which leaves the row as it was
    // claimed.
    f.exec(
        "CREATE TRIGGER refuse_marks BEFORE UPDATE OF status ON staged_candidate "
        "WHEN NEW.status IN ('ingested', 'failed') BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
    f.ingest = [](const StagedCandidate& candidate) -> std::string {
        if (candidate.id == uuidNumber(2)) {
            throw DomainError("Inkvault.SnapshotIngestor", 2,
                              "The staged candidate's recovery source could not be found.");
        }
        return testing::sha256Hex(candidate.stagedRelativePath);
    };
    ScriptedWakeSource wake(f.stop, {});
    auto worker = f.makeWorker(wake);

    EXPECT_TRUE(worker.processNext());
    EXPECT_TRUE(worker.processNext());
    EXPECT_EQ(f.row(1).status, StagedCandidateStatus::ingesting);
    EXPECT_EQ(f.row(2).status, StagedCandidateStatus::ingesting);
    const auto entries = f.log();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].severity, "ERROR");
    EXPECT_EQ(entries[0].message, "An ingested staged candidate could not be marked ingested.");
    // The row could not take the hash, so the log entry is where it is kept.
    EXPECT_EQ(entries[0].details.at("content_hash"), testing::sha256Hex("1.asd"));
    EXPECT_THAT(entries[0].details.at("error"), ::testing::HasSubstr("disk is full"));
    EXPECT_EQ(entries[1].severity, "ERROR");
    EXPECT_EQ(entries[1].message,
              "A staged candidate could not be ingested, nor be put back or marked failed; it is tried again "
              "after the next pause.");
    // The two errors are logged apart: `error` is why the ingest failed, `marking_error` is why
    // that result could not be written.
    EXPECT_EQ(entries[1].details.at("error"), "The staged candidate's recovery source could not be found.");
    EXPECT_THAT(entries[1].details.at("marking_error"), ::testing::HasSubstr("disk is full"));
    // Only row 2 is held for another attempt. Row 1 was ingested and merely lacks its mark, so it
    // is not counted.
    EXPECT_EQ(worker.unsettledCount(), 1U);
    // A staged file is discarded only once the row's failure is recorded; row 2 still needs its
    // file for the next attempt.
    EXPECT_TRUE(f.discarded.empty());
}

// Traced through the rounds: the first claims the row and its ingest fails, the second cannot
// renew the claim and so attempts nothing, and the third, with room again, renews it and ingests
// the row.
TEST(StagedQueueWorkerTest, ARowThatCanBeNeitherPutBackNorMarkedIsTriedAgainSoonAfterTheDiskHasRoom) {
    QueueWorkerFixture f;
    f.insertRow(1);
    // The disk fills up during the ingest: from then on the queue refuses every change too.
    const auto fillDisk = [&] {
        // Created from inside the ingest, after the claim was written; a trigger set up earlier
        // would refuse the claim itself. IF NOT EXISTS lets the ingest run more than once while
        // the disk counts as full.
        f.exec(
            "CREATE TRIGGER IF NOT EXISTS full_disk BEFORE UPDATE ON staged_candidate "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    };
    bool diskFull = true;
    int ingests = 0;
    f.ingest = [&](const StagedCandidate& candidate) -> std::string {
        ++ingests;
        if (diskFull) {
            fillDisk();
            throw posixError(ENOSPC, "Blobs");
        }
        return testing::sha256Hex(candidate.stagedRelativePath);
    };
    // Filled by the steps, so it shows the row as it stood between rounds; after the run only the
    // final state would be left to see.
    std::vector<StagedCandidateStatus> statuses;
    ScriptedWakeSource wake(f.stop, {
                                        // the disk is still full
                                        [&] {
                                            statuses.push_back(f.row(1).status);
                                            return StagingArrivals{};
                                        },
                                        // room again
                                        [&] {
                                            statuses.push_back(f.row(1).status);
                                            // Both the trigger and the flag have to go: the first
                                            // lets the queue write again, the second lets the
                                            // ingest succeed.
                                            f.exec("DROP TRIGGER full_disk;");
                                            diskFull = false;
                                            return StagingArrivals{};
                                        },
                                    });
    auto worker = f.makeWorker(wake);
    worker.run(f.stop.get_token());

    // Tried again after each short pause, not once its claim would be stale (900 s).
    EXPECT_EQ(wake.pauses, (std::vector<std::chrono::nanoseconds>{5s, 5s, 5s}));
    EXPECT_EQ(statuses, (std::vector<StagedCandidateStatus>{StagedCandidateStatus::ingesting,
                                                            StagedCandidateStatus::ingesting}));
    EXPECT_EQ(ingests, 2) << "no attempt while the claim could not even be renewed";
    const StagedCandidate row = f.row(1);
    EXPECT_EQ(row.status, StagedCandidateStatus::ingested);
    EXPECT_EQ(row.sha256, testing::sha256Hex("1.asd"));
    // Two ingests but one attempt: the retry goes on under the claim of the first round, and only
    // a new claim adds to the count.
    EXPECT_EQ(row.attemptCount, 1);
    EXPECT_EQ(worker.unsettledCount(), 0U);
    const auto entries = f.log();
    ASSERT_EQ(entries.size(), 1U) << "logged once, not at every round";
    EXPECT_EQ(entries[0].severity, "ERROR");
}

// The ingest throws the busy error itself, so the database is not really locked and the steps can
// read the row. In both cases the row must survive the busy error as a claim, with no failure
// recorded.
TEST(StagedQueueWorkerTest, ARowMetByAHeldDatabaseStaysClaimedAndIsTriedAgainAfterTheShortPause) {
    struct Case {
        const char* description;
        /// The helper is stopped while the database is held; the next helper takes the row up.
        bool stoppedMeanwhile;
    };
    for (const auto& c :
         std::vector<Case>{{"the holder lets go", false}, {"the helper stops meanwhile", true}}) {
        SCOPED_TRACE(c.description);
        QueueWorkerFixture f;
        f.insertRow(1);
        bool held = true;
        int ingests = 0;
        f.ingest = [&](const StagedCandidate& candidate) -> std::string {
            ++ingests;
            if (held) {
                throw MetadataStoreError("database is locked", SQLITE_BUSY);
            }
            return testing::sha256Hex(candidate.stagedRelativePath);
        };
        std::vector<StagedCandidateStatus> statuses;
        ScriptedWakeSource wake(f.stop, {[&] {
                                    statuses.push_back(f.row(1).status);
                                    if (c.stoppedMeanwhile) {
                                        // The stop is requested during the wait, so run() ends
                                        // without a second round and the row is left claimed for
                                        // the next helper to find.
                                        f.stop.request_stop();
                                    } else {
                                        held = false;
                                    }
                                    return StagingArrivals{};
                                }});
        auto worker = f.makeWorker(wake);
        worker.run(f.stop.get_token());

        EXPECT_EQ(statuses, std::vector<StagedCandidateStatus>{StagedCandidateStatus::ingesting})
            << "neither put back to wait its pause nor counted as failed";
        // Only the first pause is compared because the number differs: the stopped helper waits
        // once, the other waits again after its successful round.
        EXPECT_EQ(wake.pauses.front(), 5s);
        if (c.stoppedMeanwhile) {
            EXPECT_EQ(f.row(1).status, StagedCandidateStatus::ingesting);
            held = false;
            std::stop_source nextStop;
            ScriptedWakeSource nextWake(nextStop, {});
            auto next = f.makeWorker(nextWake);
            // The next worker has the same claimer name as the stopped one, and the claim goes
            // back all the same: at start, claims are released whoever holds them.
            EXPECT_EQ(next.releaseAbandonedClaims(), 1);
            EXPECT_TRUE(next.processNext());
        }
        const StagedCandidate row = f.row(1);
        EXPECT_EQ(row.status, StagedCandidateStatus::ingested);
        EXPECT_EQ(row.sha256, testing::sha256Hex("1.asd"));
        EXPECT_EQ(row.errorMessage, std::nullopt);
        // One busy attempt and one successful one in either case, whether the second is made by
        // the same worker or by the next.
        EXPECT_EQ(ingests, 2);
        EXPECT_TRUE(f.discarded.empty()) << "the staged file is the version in hand";
        const auto entries = f.log();
        ASSERT_FALSE(entries.empty());
        // Only the first entry is compared, as the second case also logs the claim that was put
        // back.
        EXPECT_EQ(entries[0].severity, "WARNING");
        EXPECT_EQ(entries[0].message,
                  "A staged candidate could not be ingested while another process holds the database; it is "
                  "kept and tried again after the next pause.");
    }
}

// Runs the real ingestor instead of a callback, since the point lies between two of its steps: the
// blob is already stored when the transaction that should refer to it fails. The retry must then
// refer to that blob and leave no second trace of the attempt.
TEST(StagedQueueWorkerTest, ABlobStoredByAnIngestWhoseSnapshotMetAHeldDatabaseIsReferencedByItsRetry) {
    testing::FaultInjectingVFS vfs;  // before the store opens
    testing::CapturePipelineFixture f;
    const auto folder = f.makeFolder("Word");
    testing::writeFile(folder / "Document1.asd", "a version in hand");
    const auto source = f.addSource(folder);
    // Staged before the observer is installed, and the blob does not exist yet, so the fault
    // cannot strike while the test is being set up.
    ASSERT_TRUE(f.makeStagingService()->stageWatchedCandidate(source, folder / "Document1.asd"));
    const auto blob = f.paths.blobURL(testing::sha256Hex("a version in hand"));
    // Opens a connection of its own for each query, so it sees what has been committed and not the
    // state of the pipeline's store.
    const auto column = [&](const std::string& sql) {
        return testing::RawDatabase(f.paths.metadataDatabaseURL()).column(sql);
    };
    // Another process takes the database for the moment the snapshot transaction commits: the
    // first write once the blob is stored fails busy, and the ones after it go through.
    std::atomic<int> phase{0};
    vfs.observe([&](testing::FaultInjectingVFS::Operation operation, std::string_view path) {
        // Waiting for the blob to exist lets the earlier writes, such as the claim, pass. Phase 0
        // arms the fault at the first write to the write-ahead log after that; the next operation
        // observed, of whatever kind, moves phase 1 to 2 and clears it, so the fault cannot last
        // into the retry.
        if (phase == 0 && operation == testing::FaultInjectingVFS::Operation::write &&
            path.ends_with("-wal") && std::filesystem::exists(blob)) {
            phase = 1;
            vfs.inject(testing::FaultInjectingVFS::Operation::write, "-wal", SQLITE_BUSY);
        } else if (phase == 1) {
            phase = 2;
            vfs.clear();
        }
    });
    std::stop_source stop;
    std::vector<std::string> afterFirstRound;
    ScriptedWakeSource wake(
        stop, {[&] {
            // COALESCE is needed because joining text with NULL gives NULL in SQL. A claimed row
            // without a hash reads as "ingesting ", with the space at its end.
            afterFirstRound = column("SELECT status || ' ' || COALESCE(sha256, '') FROM staged_candidate");
            return StagingArrivals{};
        }});
    StagedQueueWorker worker(
        *f.stagedCandidates,
        [&](const StagedCandidate& candidate) { return f.ingestor->ingestStagedCandidate(candidate); },
        [] { return false; },
        [&](const StagedCandidate& candidate) { f.ingestor->discardStagedFile(candidate); }, wake, f.logger,
        f.clock, "InkvaultMonitor:42");
    worker.run(stop.get_token());
    // The observer refers to `phase` and `blob`, which are destroyed before the fixture. It has to
    // go first, or the store's last file operations would call into dead variables.
    vfs.observe({});

    // Without this check the test could pass even if the fault had never struck.
    ASSERT_EQ(phase, 2) << "the snapshot transaction met the held database";
    EXPECT_EQ(afterFirstRound, std::vector<std::string>{"ingesting "});
    EXPECT_EQ(column("SELECT status FROM staged_candidate"), std::vector<std::string>{"ingested"});
    // One snapshot and one blob reference, both with the hash of the content: the retry took up
    // the stored blob and added nothing beside it.
    EXPECT_EQ(column("SELECT blob_sha256 FROM snapshot"),
              std::vector<std::string>{testing::sha256Hex("a version in hand")});
    EXPECT_EQ(column("SELECT sha256 FROM blob_ref"),
              std::vector<std::string>{testing::sha256Hex("a version in hand")});
    EXPECT_TRUE(std::filesystem::exists(blob));
    // The held database failed nothing: one attempt, accepted by the retry, no failure event, and
    // the source is not marked.
    EXPECT_EQ(column("SELECT outcome FROM capture_attempt"), std::vector<std::string>{"accepted"});
    EXPECT_EQ(column("SELECT count(*) FROM health_event WHERE event_type = 'snapshot_failed'"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(column("SELECT status FROM recovery_source"), std::vector<std::string>{"ready"});
}

// The worker remembers a row it could neither put back nor mark. If the claim is lost meanwhile,
// that memory is out of date, and going on with it could ingest a row that now belongs to another
// helper.
TEST(StagedQueueWorkerTest, AKeptRowWhoseClaimWasPutBackIsLeftToTheQueue) {
    QueueWorkerFixture f;
    f.insertRow(1);
    // Refuses only the way back to 'staged', so claims and final marks still work and the first
    // failure leaves the row claimed.
    f.exec(
        "CREATE TRIGGER full_disk BEFORE UPDATE OF status ON staged_candidate WHEN NEW.status = 'staged' "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    int ingests = 0;
    f.ingest = [&](const StagedCandidate&) -> std::string {
        if (++ingests == 1) {
            throw posixError(ENOSPC, "Blobs");
        }
        return std::string(64, 'b');
    };
    ScriptedWakeSource wake(f.stop, {
                                        // another process puts the claim back meanwhile
                                        [&] {
                                            f.exec("DROP TRIGGER full_disk;");
                                            // The trigger has to be dropped first, as it would
                                            // refuse this very update.
                                            f.exec(
                                                "UPDATE staged_candidate SET status = 'staged', "
                                                "claimed_by = NULL, claimed_at = NULL;");
                                            return StagingArrivals{};
                                        },
                                    });
    auto worker = f.makeWorker(wake);
    worker.run(f.stop.get_token());

    EXPECT_EQ(ingests, 2) << "once more, through a claim of its own";
    EXPECT_EQ(f.row(1).status, StagedCandidateStatus::ingested);
    // A new claim counts as a new attempt. A retry under the kept claim would have left the count
    // at 1.
    EXPECT_EQ(f.row(1).attemptCount, 2);
    EXPECT_EQ(worker.unsettledCount(), 0U);
    const auto entries = f.log();
    // The first entry reports the ingest that could not be settled, the second that the worker
    // lets go of the row.
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[1].message,
              "A staged candidate kept for another attempt is no longer claimed by this helper.");
}

// At start the age of a claim does not matter: a fresh one, one an hour old and one dated an hour
// ahead all go back. An age limit would leave the first and the third behind.
TEST(StagedQueueWorkerTest, PutsEveryClaimBackAtStart) {
    QueueWorkerFixture f;
    f.insertRow(1, StagedCandidateStatus::ingesting, f.clock.now());
    f.insertRow(2, StagedCandidateStatus::ingesting, f.clock.now() - 3600);
    f.insertRow(3, StagedCandidateStatus::ingesting, f.clock.now() + 3600);  // a clock set back since
    f.insertRow(4);
    f.insertRow(5, StagedCandidateStatus::ingested, f.clock.now());
    ScriptedWakeSource wake(f.stop, {});
    auto worker = f.makeWorker(wake);

    // Counts the rows that were changed: 1, 2 and 3. Row 4 was never claimed, and row 5 is
    // finished and must not return to the queue.
    EXPECT_EQ(worker.releaseAbandonedClaims(), 3);
    for (const int n : {1, 2, 3, 4}) {
        EXPECT_EQ(f.row(n).status, StagedCandidateStatus::staged) << n;
        EXPECT_EQ(f.row(n).claimedBy, std::nullopt) << n;
    }
    EXPECT_EQ(f.row(5).status, StagedCandidateStatus::ingested);
    // With nothing left to put back the call changes nothing and adds no log entry, which is why
    // the log below still holds just one.
    EXPECT_EQ(worker.releaseAbandonedClaims(), 0);
    const auto entries = f.log();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].details.at("count"), "3");
}

// While the lock is held, the first two rounds fail to put row 1's claim back, and so leave row 2
// alone although it is waiting. The third round puts the claim back and ingests both rows.
TEST(StagedQueueWorkerTest, ClaimsOfEndedHelpersGoBackOnceTheHeldDatabaseIsFreeAndNothingIsClaimedBefore) {
    QueueWorkerFixture f;
    f.insertRow(1, StagedCandidateStatus::ingesting, f.clock.now());  // an ended helper's claim
    f.insertRow(2);
    // Another process holds the database for two rounds; each round says nothing more after the
    // first, and the queue is read again in the third.
    testing::RawDatabase holder(f.databaseURL());
    // Takes the write lock and keeps it. Reads still go through, so the steps can look at the rows
    // meanwhile.
    holder.exec("BEGIN IMMEDIATE;");
    std::vector<StagedCandidateStatus> seenWhileHeld;
    int ingests = 0;
    f.ingest = [&](const StagedCandidate& candidate) {
        ++ingests;
        return testing::sha256Hex(candidate.stagedRelativePath);
    };
    ScriptedWakeSource wake(f.stop, {
                                        [&] {
                                            seenWhileHeld.push_back(f.row(1).status);
                                            return StagingArrivals{};
                                        },
                                        [&] {
                                            seenWhileHeld.push_back(f.row(2).status);
                                            // Released inside the second step, so the third round
                                            // is the first to find the database free.
                                            holder.exec("ROLLBACK;");
                                            return StagingArrivals{};
                                        },
                                    });
    auto worker = f.makeWorker(wake);
    {
        // Each try fails at once, as behind a holder that keeps the database past the busy timeout.
        const MetadataStore::WaitLimit noWait(0ms);
        // Run inside the block so that the zero wait limit ends with it and doesn't apply to the
        // checks below.
        worker.run(f.stop.get_token());
    }

    EXPECT_EQ(seenWhileHeld, (std::vector<StagedCandidateStatus>{StagedCandidateStatus::ingesting,
                                                                 StagedCandidateStatus::staged}))
        << "nothing is claimed while the claims of ended helpers cannot be put back";
    EXPECT_EQ(ingests, 2) << "both rows are ingested once the database is free";
    EXPECT_EQ(f.row(1).status, StagedCandidateStatus::ingested);
    EXPECT_EQ(f.row(2).status, StagedCandidateStatus::ingested);
    std::vector<std::string> messages;
    for (const auto& entry : f.log()) {
        messages.push_back(entry.message);
    }
    // Two rounds met the lock but only one entry says so; the last entry marks the end of the
    // wait.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "The staging queue waits for the database, which another process holds; it is "
                            "read again after each pause until the database is free.",
                            "Put claimed staged candidates of an earlier helper back in the queue.",
                            "The staging queue is read again.",
                        }));
}

// The stop arrives while row 1 is being ingested. That ingest is finished and marked, so no claim
// is left over, and rows 2 and 3 are not claimed at all.
TEST(StagedQueueWorkerTest, AStopEndsTheLoopAfterTheIngestUnderWay) {
    QueueWorkerFixture f;
    f.insertRow(1);
    f.insertRow(2);
    f.insertRow(3);
    int ingests = 0;
    f.ingest = [&](const StagedCandidate& candidate) {
        ++ingests;
        f.stop.request_stop();  // SIGTERM arrives during the first ingest
        return testing::sha256Hex(candidate.stagedRelativePath);
    };
    ScriptedWakeSource wake(f.stop, {});
    auto worker = f.makeWorker(wake);
    worker.run(f.stop.get_token());

    EXPECT_EQ(ingests, 1);
    EXPECT_EQ(f.row(1).status, StagedCandidateStatus::ingested);
    EXPECT_EQ(f.row(2).status, StagedCandidateStatus::staged);
    EXPECT_EQ(f.row(3).status, StagedCandidateStatus::staged);
    // The loop sees the stop before it would wait, so the wake source is not called even once.
    EXPECT_TRUE(wake.pauses.empty());
}

// Each step prepares what the next round will find, and the pause recorded after that round shows
// how the worker judged it.
TEST(StagedQueueWorkerTest, PausesFollowTheRounds) {
    QueueWorkerFixture f;
    std::vector<bool> backfillResults{true, false, false};
    std::size_t backfills = 0;
    // at() throws if the backfill is called a fourth time, so an extra call cannot pass unnoticed.
    f.backfill = [&] { return backfillResults.at(backfills++); };
    // The fourth step has to change the wake source it belongs to, which does not exist yet while
    // the steps are written. The pointer is set below, before run() plays any step.
    ScriptedWakeSource* source = nullptr;
    ScriptedWakeSource wake(
        f.stop, {
                    // after an idle round whose backfill wrote previews: a file arrives, no row yet
                    [&] {
                        // A file is announced without a row, which makes the next round look again
                        // after 5 ms instead of settling into a long pause.
                        return StagingArrivals{{"7.asd"}, false};
                    },
                    // after the short look that found no row: the row comes
                    [&] {
                        f.insertRow(7);
                        return StagingArrivals{};
                    },
                    // after the round that ingested it: nothing
                    [&] { return StagingArrivals{}; },
                    // after an idle round: the folder's watch is gone
                    [&] {
                        source->watching = false;
                        return StagingArrivals{};
                    },
                    // after an unwatched idle round: the queue cannot be read
                    [&] {
                        f.exec("ALTER TABLE staged_candidate RENAME TO staged_candidate_moved;");
                        return StagingArrivals{};
                    },
                });
    source = &wake;
    auto worker = f.makeWorker(wake);
    worker.run(f.stop.get_token());

    // In order: 5 s after a backfill that wrote something, 5 ms after an arrival without a row, 5
    // s after an ingest, 30 s when idle and watched, 5 s when idle and unwatched, and 5 s when the
    // queue cannot be read. Five steps and the closing wait make six pauses.
    EXPECT_EQ(wake.pauses, (std::vector<std::chrono::nanoseconds>{5s, 5ms, 5s, 30s, 5s, 5s}));
    EXPECT_EQ(backfills, 3u) << "previews are written in idle rounds only";
    // The table gets its name back so that row() can read it again.
    f.exec("ALTER TABLE staged_candidate_moved RENAME TO staged_candidate;");
    EXPECT_EQ(f.row(7).status, StagedCandidateStatus::ingested);
    const auto entries = f.log();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "The staging queue could not be read.");
}

// The interval between two checks runs on `steadyTime`, while the age of a claim is measured on
// `clock`. Only the first is moved here, so the claims stay 901 s and 899 s old, one on each side
// of the 900 s limit.
TEST(StagedQueueWorkerTest, PutsBackClaimsHeldLongerThanTheStaleAgeOncePerInterval) {
    QueueWorkerFixture f;
    std::vector<StagedCandidateStatus> seenAfterFirstRound;
    // Claimed by other helpers after this one's first round (which puts back every claim there is).
    ScriptedWakeSource wake(f.stop,
                            {
                                [&] {
                                    f.insertRow(1, StagedCandidateStatus::ingesting, f.clock.now() - 901);
                                    f.insertRow(2, StagedCandidateStatus::ingesting, f.clock.now() - 899);
                                    return StagingArrivals{};
                                },
                                [&] {
                                    seenAfterFirstRound = {f.row(1).status, f.row(2).status};
                                    // Just past the one-minute interval, so the third round checks
                                    // for stale claims where the second did not.
                                    f.steadyTime += 61s;
                                    return StagingArrivals{};
                                },
                            });
    // Any ingest would fail, so a row that was put back cannot end as ingested and hide what the
    // stale check did.
    f.ingest = [](const StagedCandidate&) -> std::string { throw std::runtime_error("not this time"); };
    auto worker = f.makeWorker(wake);
    worker.run(f.stop.get_token());

    // Nothing is put back before a minute has passed; then the claim older than 900 s goes back
    // and the younger one stays.
    EXPECT_EQ(seenAfterFirstRound, (std::vector<StagedCandidateStatus>{StagedCandidateStatus::ingesting,
                                                                       StagedCandidateStatus::ingesting}));
    EXPECT_EQ(f.row(1).status, StagedCandidateStatus::staged);
    EXPECT_EQ(f.row(1).errorMessage, "Reset stale ingest claim.");
    EXPECT_EQ(f.row(2).status, StagedCandidateStatus::ingesting);
}

}  // namespace
}  // namespace inkvault

namespace inkvault {
namespace {

// The progress record belongs to the whole process, so the test asks it directly: once from within
// the ingest and once from within each of two pauses.
TEST(StagedQueueWorkerTest, ARoundIsWorkWhoseProgressTheHeartbeatAsksAndItsPauseIsNot) {
    QueueWorkerFixture f;
    f.insertRow(1);
    std::vector<std::optional<std::string>> workDuringIngest;
    f.ingest = [&](const StagedCandidate& candidate) {
        // No work under way gives an empty optional, which is passed on as such so that a missing
        // record fails the comparison below instead of being read.
        const auto stall = WorkProgress::process().longestStall();
        workDuringIngest.push_back(stall ? std::optional(stall->work) : std::nullopt);
        return testing::sha256Hex(candidate.stagedRelativePath);
    };
    std::vector<bool> workDuringPause;
    const auto notePause = [&] {
        workDuringPause.push_back(WorkProgress::process().longestStall().has_value());
        return StagingArrivals{};
    };
    // The first note is taken after the round that ingests, the second after an idle one; the
    // third wait only stops the worker and notes nothing.
    ScriptedWakeSource wake(f.stop, {notePause, notePause});
    auto worker = f.makeWorker(wake);
    worker.run(f.stop.get_token());
    EXPECT_EQ(workDuringIngest, (std::vector<std::optional<std::string>>{"staging queue round"}));
    EXPECT_EQ(workDuringPause, (std::vector<bool>{false, false}))
        << "waiting for arrivals is no stalled work";
    EXPECT_EQ(f.row(1).status, StagedCandidateStatus::ingested);
}

}  // namespace
}  // namespace inkvault
