/*
 * Checks what start-up cleanup does with work that a dead process left behind: requests, restore
 * copies, captures and staging files. Most tests let a child process write rows or files and die
 * by SIGKILL, then call one method of the service twice, first at the edge of its time window,
 * where nothing may change, and then just past it. The service is handed the current time as an
 * argument, so the tests move that time and don't wait. Work that is finished, waiting or still
 * young is planted beside the abandoned work to show that it is left alone. The log is read as
 * well, since a call that settles something leaves one entry with its counts.
 */
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/StagingManager.hpp"
#include "InkvaultCore/maintenance/InterruptedWorkCleanup.hpp"
#include "InkvaultCore/model/InterruptedWorkPolicy.hpp"
#include "InkvaultCore/watch/InterruptedStagingRecord.hpp"
#include "InkvaultCore/watch/StagedRowsInHand.hpp"
#include "tests/support/RepositoryTestSupport.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/StoreTestSupport.hpp"

namespace inkvault {
namespace {

using testing::RepositoryFixture;
using testing::uuidNumber;

// In UTC this is 2027-01-15T08:00:00Z. The cut-offs expected in the log read 08:00:01, because
// each second call is made one second past the window.
constexpr double t0 = 1'800'000'000;

struct InterruptedWorkFixture : RepositoryFixture {
    InterruptedWorkFixture() { clock.set(Date(t0)); }

    // Members are built in the order they are declared, so `service` has to stay below the
    // repositories it is given.
    ProtectedActionRequestRepository requests{store(), clock, uuids};
    CaptureAttemptRepository attempts{store(), clock, uuids};
    RecoverySourceRepository sources{store(), clock, uuids};
    RecoveryOperationRepository operations{store(), clock, uuids};
    InterruptedWorkCleanupService service{paths, store(), requests, operations, attempts, sources, logger};

    /// Runs `work` in a child process over its own connection to the database, which then dies
    /// as a kill would end it, in the middle of its work.
    void inAProcessThatIsKilled(const std::function<void(MetadataStore&)>& work) {
        // The child opens its own store, since a forked process must not use the parent's SQLite
        // connection. What `work` has committed stays in the file for the parent to find.
        const auto statuses = testing::runInChildProcesses(1, [&](int) {
            MetadataStore childStore(databaseURL(), nullptr);
            work(childStore);
            // SIGKILL can't be caught, so no destructor or other clean ending runs in the child.
            // The return after it merely gives the lambda its result type.
            std::raise(SIGKILL);
            return 0;
        });
        ASSERT_EQ(statuses, std::vector<int>{-1});  // killed, not ended
    }

    std::vector<testing::RuntimeLogEntry> log() const {
        // The category filter leaves out what other parts write to the same log, so the tests can
        // count entries exactly.
        return testing::readRuntimeLog(logger->logFileURL(), InterruptedWorkCleanupService::logCategory);
    }
};

TEST(InterruptedWorkCleanupTest, ARequestLeftRunningByAKilledProcessIsFailedOnceItsWindowHasPassed) {
    InterruptedWorkFixture fixture;
    // The child makes identifiers of its own, as another process does.
    fixture.inAProcessThatIsKilled([&](MetadataStore& childStore) {
        const ProtectedActionRequestRepository broker(childStore, fixture.clock, RandomUUIDSource::shared());
        const auto request = broker.enqueue(ProtectedActionKind::scanSource, uuidNumber(500), std::nullopt,
                                            std::nullopt, std::nullopt);
        broker.markStatus(request.id, ProtectedActionStatus::running, std::nullopt, fixture.clock.now());
    });
    // The ten seconds make the second request the younger one, so the killed process's request
    // comes first in the list below.
    fixture.clock.advance(Seconds(10));
    // It names a different source, 501 and not 500, so that it counts as work of its own.
    const auto queued = fixture.requests.enqueue(ProtectedActionKind::scanSource, uuidNumber(501),
                                                 std::nullopt, std::nullopt, std::nullopt);
    const auto storedRequests = fixture.requests.list();
    ASSERT_EQ(storedRequests.size(), 2u);
    const UUID killed = storedRequests.front().id;
    ASSERT_NE(killed, queued.id);
    // IFNULL is needed because joining a NULL with || would turn the whole line into NULL; a
    // request without an error reads "running -".
    const auto status = [&](const UUID& id) {
        return fixture.scalar(
            "SELECT status || ' ' || IFNULL(error_message, '-') FROM protected_action_request "
            "WHERE id = '" +
            id.uuidString() + "';");
    };

    // Exactly at the window the request may still be its processor's.
    EXPECT_EQ(fixture.service.failAbandonedRequests(Date(t0) + InterruptedWorkPolicy::abandonedRequestAge),
              0);
    EXPECT_EQ(status(killed), "running -");
    EXPECT_TRUE(fixture.log().empty());

    // The window has to be exceeded, not just reached: with the request running since t0, one more
    // second makes it abandoned.
    const Date later = Date(t0) + InterruptedWorkPolicy::abandonedRequestAge + 1;
    EXPECT_EQ(fixture.service.failAbandonedRequests(later), 1);

    EXPECT_EQ(status(killed),
              "failed " + std::string(InterruptedWorkCleanupService::abandonedRequestMessage));
    // The row carries the time passed to the call: 1,800,000,000 plus a window of 3,600 seconds
    // plus 1.
    EXPECT_EQ(fixture.scalar("SELECT updated_at FROM protected_action_request WHERE id = '" +
                             killed.uuidString() + "';"),
              "1800003601.0");
    EXPECT_EQ(status(queued.id), "queued -");  // waiting work is no one's to fail
    // It is never taken again, and asking for the same work queues it anew.
    EXPECT_EQ(fixture.requests.list(ProtectedActionStatus::queued).size(), 1u);
    // A failed request doesn't stand in for new work, so the same kind and source get a fresh
    // identifier.
    EXPECT_NE(fixture.requests
                  .enqueue(ProtectedActionKind::scanSource, uuidNumber(500), std::nullopt, std::nullopt,
                           std::nullopt)
                  .id,
              killed);
    // The request is no longer running, so a repeated call finds nothing, and it also logs
    // nothing: the log below still has a single entry.
    EXPECT_EQ(fixture.service.failAbandonedRequests(later), 0);
    const auto log = fixture.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.front().severity + " " + log.front().message,
              "WARNING Failed protected-action requests that a process which ended had left running.");
    // `running_before` is the time passed in minus the window, that is t0 plus one second.
    EXPECT_EQ(log.front().details, (std::map<std::string, std::string>{
                                       {"request_count", "1"}, {"running_before", "2027-01-15T08:00:01Z"}}));
}

TEST(InterruptedWorkCleanupTest, ARestoreCopyWhoseEndWasNeverRecordedIsFailedOnceItsWindowHasPassed) {
    InterruptedWorkFixture fixture;
    // All operations share one snapshot, source and message, so kind, status and age are all that
    // can decide which of them are failed.
    const auto make = [&](RecoveryOperationKind kind, RecoveryOperationStatus status) {
        return fixture.operations.create(uuidNumber(600), uuidNumber(601), kind, status, "As left.").id;
    };
    // Left by a command whose store refused its last writes (a full disk), or that was killed.
    const UUID queued = make(RecoveryOperationKind::restoreCopy, RecoveryOperationStatus::queued);
    const UUID running = make(RecoveryOperationKind::restoreCopy, RecoveryOperationStatus::running);
    // Ended ones, and a hand-off to Office, which its own requests settle.
    const UUID completed = make(RecoveryOperationKind::restoreCopy, RecoveryOperationStatus::completed);
    const UUID failed = make(RecoveryOperationKind::restoreCopy, RecoveryOperationStatus::failed);
    const UUID handOff = make(RecoveryOperationKind::recoverThroughWord, RecoveryOperationStatus::running);
    // A restore copy that a live process runs now.
    fixture.clock.advance(Seconds(10));
    const UUID live = make(RecoveryOperationKind::restoreCopy, RecoveryOperationStatus::running);
    // The fixed order of the list lets one comparison cover both the operations that must change
    // and those that must not.
    const auto statuses = [&] {
        std::vector<std::string> all;
        for (const UUID& id : {queued, running, completed, failed, handOff, live}) {
            const auto operation = fixture.operations.operation(id);
            all.push_back(std::string(rawValue(operation->status)) + " " + operation->message);
        }
        return all;
    };
    const auto before = statuses();

    // Exactly at the window the copy may still be its process's.
    EXPECT_EQ(
        fixture.service.failAbandonedRestoreCopies(Date(t0) + InterruptedWorkPolicy::abandonedRestoreCopyAge),
        0);
    EXPECT_EQ(statuses(), before);
    EXPECT_TRUE(fixture.log().empty());

    const Date later = Date(t0) + InterruptedWorkPolicy::abandonedRestoreCopyAge + 1;
    // Two are failed, the queued one and the running one. Unlike a queued request, a queued
    // restore copy is not left waiting for another process.
    EXPECT_EQ(fixture.service.failAbandonedRestoreCopies(later), 2);
    const std::string message(InterruptedWorkCleanupService::abandonedRestoreCopyMessage);
    // The running hand-off is as old as the failed copies and keeps its state, so the kind decides
    // here and not the age.
    EXPECT_EQ(statuses(),
              (std::vector<std::string>{"failed " + message, "failed " + message, "completed As left.",
                                        "failed As left.", "running As left.", "running As left."}));
    // The stored time is the one passed to the call, not that of the fixture's clock, which stands
    // at t0 plus ten seconds.
    EXPECT_EQ(fixture.operations.operation(running)->updatedAt, later);
    EXPECT_EQ(fixture.service.failAbandonedRestoreCopies(later), 0);
    const auto log = fixture.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.front().severity + " " + log.front().message,
              "WARNING Failed restore copies whose end was never recorded.");
    EXPECT_EQ(log.front().details,
              (std::map<std::string, std::string>{{"operation_count", "2"},
                                                  {"updated_before", "2027-01-15T08:00:01Z"}}));
}

TEST(InterruptedWorkCleanupTest, ACaptureAKilledProcessLeftUnfinishedIsSettled) {
    InterruptedWorkFixture fixture;
    const auto source =
        fixture.sources.createSource("/word", std::nullopt, RecoverySourceType::customFolder, true);
    // The child leaves three things open: an attempt already stabilized, one merely scheduled, and
    // the source marked as processing since t0.
    fixture.inAProcessThatIsKilled([&](MetadataStore& childStore) {
        const CaptureAttemptRepository helperAttempts(childStore, fixture.clock, RandomUUIDSource::shared());
        const RecoverySourceRepository helperSources(childStore, fixture.clock, RandomUUIDSource::shared());
        const auto attempt = helperAttempts.recordScheduled(source.id, "/word/Report.asd", "v1");
        helperAttempts.markStabilized(attempt.id);
        (void)helperAttempts.recordScheduled(source.id, "/word/Other.asd", "v1");
        helperSources.updateStatus(source.id, RecoverySourceStatus::processing, std::nullopt, std::nullopt,
                                   fixture.clock.now(), std::nullopt, std::nullopt);
    });
    // A capture of this process that is still under way, and one that finished.
    fixture.clock.advance(Seconds(3000));
    const auto live = fixture.attempts.recordScheduled(source.id, "/word/Live.asd", "v1");
    const auto finished = fixture.attempts.recordScheduled(source.id, "/word/Done.asd", "v1");
    fixture.attempts.finish(finished.id, CaptureAttemptOutcome::accepted, std::nullopt);
    // Sorting by path makes the rows come out as Done, Live, Other, Report, whatever order they
    // were written in.
    const auto outcomes = [&] {
        return fixture.rows(
            "SELECT candidate_path || ' ' || outcome || ' ' || IFNULL(failure_reason, '-') FROM "
            "capture_attempt ORDER BY candidate_path;");
    };
    const auto before = outcomes();

    // The pair counts attempts first and sources second. Exactly at the window both are 0, and the
    // source must still be processing.
    EXPECT_EQ(
        fixture.service.settleInterruptedCaptures(Date(t0) + InterruptedWorkPolicy::interruptedCaptureAge),
        (InterruptedWorkCleanupService::InterruptedCaptures{0, 0}));
    EXPECT_EQ(outcomes(), before);
    EXPECT_EQ(fixture.sources.source(source.id)->status, RecoverySourceStatus::processing);

    const Date later = Date(t0) + InterruptedWorkPolicy::interruptedCaptureAge + 1;
    // The cut-off is t0 plus one second, so both attempts of the child and its source fall before
    // it, while Live.asd, begun 3,000 seconds later, does not.
    EXPECT_EQ(fixture.service.settleInterruptedCaptures(later),
              (InterruptedWorkCleanupService::InterruptedCaptures{2, 1}));

    const std::string reason(InterruptedWorkCleanupService::interruptedCaptureReason);
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"/word/Done.asd accepted -", "/word/Live.asd scheduled -",
                                                    "/word/Other.asd failed " + reason,
                                                    "/word/Report.asd failed " + reason}));
    const auto settled = fixture.sources.source(source.id);
    // The source becomes ready again although Live.asd is still scheduled under it; the source's
    // own age in the processing state counts.
    EXPECT_EQ(settled->status, RecoverySourceStatus::ready);
    EXPECT_EQ(settled->updatedAt, later);
    // Settling changes `updatedAt` but is not activity of the source, so the time recorded by the
    // child stays.
    EXPECT_EQ(settled->lastActivityAt, Date(t0));
    const auto log = fixture.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.front().severity + " " + log.front().message,
              "WARNING Settled captures that a process which ended had left unfinished.");
    EXPECT_EQ(log.front().details,
              (std::map<std::string, std::string>{{"begun_before", "2027-01-15T08:00:01Z"},
                                                  {"capture_attempt_count", "2"},
                                                  {"source_count", "1"}}));
}

TEST(InterruptedWorkCleanupTest, StagingFilesNoRowNamesAreRemovedOnceOld) {
    InterruptedWorkFixture fixture;
    const auto staging = fixture.paths.stagingDirectory();
    const auto candidate = fixture.folder / "Word" / "AutoRecovery save of Report.asd";
    testing::writeFile(candidate, "recovered words");
    // A broker killed between its copy and the copy's row, and in the middle of another copy.
    fixture.inAProcessThatIsKilled([&](MetadataStore&) {
        (void)StagingManager(fixture.paths, fixture.uuids).stageCopy(candidate);
        testing::writeFile(staging / (uuidNumber(2).uuidString() + ".asd.partial"), "half a copy");
    });
    // The copy is named by the first identifier of the sequence the child inherited.
    const auto orphan = staging / (uuidNumber(1).uuidString() + ".asd");
    // This stands for a copy broken off midway; its name differs from a finished one by the extra
    // suffix.
    const auto partial = staging / (uuidNumber(2).uuidString() + ".asd.partial");
    ASSERT_TRUE(std::filesystem::exists(orphan));
    // A copy whose row is waiting, whatever its status, and items no copy ever is.
    const auto queued = staging / (uuidNumber(3).uuidString() + ".asd");
    testing::writeFile(queued, "queued copy");
    // The status 'failed' is chosen on purpose: a row protects its file whatever became of the
    // candidate.
    fixture.exec(
        "INSERT INTO staged_candidate (id, source_id, original_display_path, staged_relative_path, "
        "observed_size, "
        "status, staged_at, updated_at) VALUES ('" +
        uuidNumber(3).uuidString() + "', '" + uuidNumber(500).uuidString() + "', '/word/Report.asd', '" +
        queued.filename().string() + "', 15, 'failed', 1, 1);");
    // The hidden file, the folder and the link are items that the cleanup must pass over however
    // old they are.
    const auto hidden = staging / ".keep";
    testing::writeFile(hidden, "");
    std::filesystem::create_directory(staging / "folder");
    // The link points at the source document itself. Removing it, or following it to its target,
    // would show in the listing or in the content check below.
    std::filesystem::create_symlink(candidate, staging / "link.asd");
    const auto kept = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(staging)) {
            names.push_back(entry.path().filename().string());
        }
        // A directory iterator gives no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto everything = kept();
    // These are the orphan, the partial copy, the queued copy, the hidden file, the folder and the
    // link.
    ASSERT_EQ(everything.size(), 6u);

    // The files were just written: none is old enough yet.
    const Date now = SystemClock::shared().now();
    // The files get their times from the file system, so their age is measured from the system
    // clock and not from the fixture's clock, which stands at t0.
    EXPECT_EQ(fixture.service.removeOrphanedStagingFiles(now), 0);
    EXPECT_EQ(kept(), everything);

    // Passing a later time makes all the files look old at once; the extra minute leaves room for
    // the time spent between writing them and reading the clock.
    EXPECT_EQ(
        fixture.service.removeOrphanedStagingFiles(now + InterruptedWorkPolicy::orphanedStagingFileAge + 60),
        2);

    EXPECT_FALSE(std::filesystem::exists(orphan));
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_EQ(kept(), (std::vector<std::string>{".keep", queued.filename().string(), "folder", "link.asd"}));
    EXPECT_EQ(testing::readFile(candidate), "recovered words");
    const auto log = fixture.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.front().severity + " " + log.front().message,
              "INFO Removed staging files that no staged candidate names.");
    EXPECT_EQ(log.front().details, (std::map<std::string, std::string>{{"directory_path", staging.string()},
                                                                       {"file_count", "2"}}));

    // A staging folder that cannot be listed never stops start-up.
    std::filesystem::remove_all(staging);
    // The call returns 0 and logs the failure instead of throwing, so the caller can simply carry
    // on.
    EXPECT_EQ(fixture.service.removeOrphanedStagingFiles(now + 7200), 0);
    ASSERT_EQ(fixture.log().size(), 2u);
    EXPECT_EQ(fixture.log().back().message, "Could not list the staging folder to remove orphaned files.");
}

// A staged copy can be needed although no database row names it yet. Two records in the staging
// folder tell of such copies, and if either can't be read, nothing at all may be removed, not even
// a real orphan.
TEST(InterruptedWorkCleanupTest, CopiesWhoseRowsTheBrokerKeepsInHandOrThatAreNotedUnderWayStayHoweverOld) {
    struct Case {
        const char* description;
        /// Which record cannot be read (none, the rows in hand, the notes of copies under way):
        /// which copies are versions in hand is not known.
        const char* unreadableRecord;
        std::int64_t removed;
    };
    // In the first case just the orphan goes. In the other two the count drops to 0, because any
    // file might be one that the unreadable record names.
    for (const auto& c :
         {Case{"both records are read", nullptr, 1},
          Case{"a record of a row in hand cannot be read", ".in-hand-99999999999999999999", 0},
          Case{"the notes cannot be read", InterruptedStagingRecord::fileName, 0}}) {
        SCOPED_TRACE(c.description);
        // A new fixture for each case gives it an empty staging folder and log, so files and
        // entries of an earlier case don't count.
        InterruptedWorkFixture fixture;
        const auto staging = fixture.paths.stagingDirectory();
        // Nothing has staged a copy through the manager here, so the folder may not exist yet.
        std::filesystem::create_directories(staging);
        // The broker copied a version while another process held the database for hours.
        const auto inHand = staging / (uuidNumber(1).uuidString() + ".asd");
        testing::writeFile(inHand, "the version in hand");
        // The row ties the copy to its file through `stagedRelativePath`; it goes to the record on
        // disk and is not written to the database.
        StagedCandidate row;
        row.id = uuidNumber(10);
        row.sourceID = uuidNumber(500);
        row.originalDisplayPath = "/word/Report.asd";
        row.stagedRelativePath = inHand.filename().string();
        row.observedSize = 19;
        row.stagedAt = fixture.clock.now();
        row.updatedAt = fixture.clock.now();
        (void)StagedRowsInHand(staging, FileManager::defaultManager()).append(row);
        // Another was ended once its copy was whole, before its row was written: the next broker
        // hands the copy on.
        const auto noted = staging / (uuidNumber(3).uuidString() + ".asd");
        testing::writeFile(noted, "the version noted under way");
        // The notes file is left out when the notes are to be unreadable, because a directory has
        // to take its name further down. Comparing through string_view compares the characters,
        // not the pointers.
        if (c.unreadableRecord == nullptr ||
            std::string_view(c.unreadableRecord) != InterruptedStagingRecord::fileName) {
            (void)InterruptedStagingRecord(staging / InterruptedStagingRecord::fileName,
                                           FileManager::defaultManager())
                .beginCopy("/word/Notes.asd", uuidNumber(500), 27, fixture.clock.now(),
                           noted.filename().string(), fixture.clock.now());
        }
        const auto orphan = staging / (uuidNumber(2).uuidString() + ".asd");
        testing::writeFile(orphan, "a copy whose row was never written");
        if (c.unreadableRecord != nullptr) {
            // A directory under the record's name can be found but not read as a file, which makes
            // the read fail whatever rights the test runs with.
            std::filesystem::create_directory(staging / c.unreadableRecord);
        }

        // Three hours past the window, all three copies are old enough to go, so whatever stays
        // does so because of the records.
        const Date later = SystemClock::shared().now() + InterruptedWorkPolicy::orphanedStagingFileAge +
                           std::chrono::hours(3);
        EXPECT_EQ(fixture.service.removeOrphanedStagingFiles(later), c.removed);
        EXPECT_TRUE(std::filesystem::exists(inHand)) << "the version's only copy";
        EXPECT_TRUE(std::filesystem::exists(noted)) << "the version's only copy";
        // The orphan is there exactly when nothing was removed, which also proves that the single
        // removal in the first case was the orphan.
        EXPECT_EQ(std::filesystem::exists(orphan), c.removed == 0);
        if (c.unreadableRecord != nullptr) {
            ASSERT_FALSE(fixture.log().empty());
            // Keeping everything has to be explained in the log, or a growing staging folder would
            // have no visible cause.
            EXPECT_NE(fixture.log().back().message.find("; no staging file is removed."), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace inkvault
