/*
 * Drives the snapshot ingestor against a real SQL database, blob folder and staging folder, and
 * checks what a capture returns, stores, logs and leaves behind. A capture opens an attempt,
 * copies the candidate into staging, stores the content as a blob named by its SHA-256, records
 * history and snapshot rows, then adds a preview, a health event and a new source status. The
 * tests break this path at chosen points with SQL triggers, blob-file hooks and a scripted
 * sleeper, to show which steps fail the capture and which are merely logged. Time and identifiers
 * come from the fixture's controllable clock and a counting generator, so expected rows are
 * written out literally. That makes the order in which the ingestor draws identifiers part of what
 * is tested.
 */
#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/SnapshotIngestor.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "platform/Errors.hpp"
#include "tests/capture/IngestorFixture.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::IngestorFixture;
using testing::readFile;
using testing::sha256Hex;
using testing::uuid;

using Details = std::map<std::string, std::string>;

using testing::idText;
using testing::sqlText;
using testing::t0;

TEST(SnapshotIngestorTest, CapturesANewCandidateIntoEveryTable) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();  // identifier 1
    const std::string content = "Quarterly numbers are up and the forecast holds steady.";
    const std::string hash = sha256Hex(content);
    const auto candidate = f.writeCandidate("AutoRecovery save of Report 17.asd", content);
    // A fixed file date far from the fixture clock keeps the two apart: the date must reach the
    // snapshot as the observed modification time, while acceptedAt comes from the clock.
    testing::setModificationTime(candidate, 1'700'000'000);

    const auto snapshot = f.ingestor->ingestCandidate(source, candidate);

    // Identifiers in order of use: attempt 2, staged copy 3, history 4, snapshot 5, evidence 6, event 7.
    ASSERT_TRUE(snapshot.has_value());
    // The clock moves when a test advances it, so now() read after the call still equals the time
    // the capture used.
    EXPECT_EQ(*snapshot, (SnapshotRecord{
                             .id = uuid(5),
                             .historyID = uuid(4),
                             .blobSHA256 = hash,
                             .sourceID = source.id,
                             .sourceKind = "wordRecoveryFile",
                             .fileName = "AutoRecovery save of Report 17.asd",
                             .acceptedAt = f.clock.now(),
                             .observedSourceModificationAt = Date(1'700'000'000),
                             .byteSize = static_cast<std::int64_t>(content.size()),
                             .ingestVersion = "v1",
                         }));
    // dump() joins a row's columns with "|" and renders them as SQL literals: text in quotes, NULL
    // bare. Both attempt times are t0 because the first copy succeeds and no wait takes place.
    EXPECT_EQ(f.dump("capture_attempt", {"id", "source_id", "candidate_path", "classifier_version",
                                         "first_seen_at", "stabilized_at", "outcome", "failure_reason"}),
              std::vector<std::string>{sqlText(idText(2)) + "|" + sqlText(idText(1)) + "|" +
                                       sqlText(candidate.string()) + "|'v1'|" + t0 + "|" + t0 +
                                       "|'accepted'|NULL"});
    // Blobs are filed under the first two hex digits of their hash, so a hash starting "ab" gives
    // the relative path "ab/ab...".
    EXPECT_EQ(f.dump("blob_ref", {"sha256", "byte_size", "relative_path", "integrity_status", "created_at"}),
              std::vector<std::string>{sqlText(hash) + "|" + std::to_string(content.size()) + "|" +
                                       sqlText(hash.substr(0, 2) + "/" + hash) + "|'present'|" + t0});
    // The title drops both the "AutoRecovery save of" prefix and the trailing number, so "Report
    // 17" becomes "Report". The lineage key keeps the prefix in lower case with hyphens, also
    // without the 17, and starts with the source identifier, which ties the grouping to one
    // source.
    EXPECT_EQ(
        f.dump("document_history", {"id", "title", "binding_state", "lineage_key", "canonical_document_path",
                                    "canonical_document_bookmark", "last_snapshot_at"}),
        std::vector<std::string>{sqlText(idText(4)) + "|'Report'|'lowConfidence'|" +
                                 sqlText(idText(1) + "::autorecovery-save-of-report") + "|NULL|NULL|" + t0});
    EXPECT_EQ(f.dump("snapshot", {"id", "history_id", "blob_sha256", "source_id", "source_kind", "file_name",
                                  "accepted_at", "observed_source_mtime", "byte_size", "ingest_version"}),
              std::vector<std::string>{sqlText(idText(5)) + "|" + sqlText(idText(4)) + "|" + sqlText(hash) +
                                       "|" + sqlText(idText(1)) +
                                       "|'wordRecoveryFile'|'AutoRecovery save of Report 17.asd'|" + t0 +
                                       "|1700000000.0|" + std::to_string(content.size()) + "|'v1'"});
    EXPECT_EQ(
        f.dump("binding_evidence", {"id", "history_id", "snapshot_id", "confidence", "method", "reason_code",
                                    "serialized_evidence"}),
        std::vector<std::string>{sqlText(idText(6)) + "|" + sqlText(idText(4)) + "|" + sqlText(idText(5)) +
                                 "|'lowConfidence'|'canonical_recovery_filename'|'recovery_filename_grouped'|"
                                 "'{\"reason\":\"canonical_recovery_filename\"}'"});
    // A successful capture sets all three source times at once and leaves both error columns
    // empty; the duplicate test below shows a case in which they move apart.
    EXPECT_EQ(
        f.dump("recovery_source", {"id", "status", "last_error_code", "last_error_message",
                                   "last_activity_at", "last_snapshot_at", "last_successful_access_at"}),
        std::vector<std::string>{sqlText(idText(1)) + "|'ready'|NULL|NULL|" + t0 + "|" + t0 + "|" + t0});
    EXPECT_EQ(
        f.dump("health_event", {"id", "source_id", "event_type", "severity", "message", "created_at"}),
        std::vector<std::string>{sqlText(idText(7)) + "|" + sqlText(idText(1)) +
                                 "|'snapshot_accepted'|'info'|'Captured AutoRecovery save of Report 17.asd "
                                 "into local history.'|" +
                                 t0});
    // The content is placed between quotes as it is, which matches the dumped literal because the
    // sample text has no apostrophe that SQL would double.
    EXPECT_EQ(
        f.dump("snapshot_preview", {"snapshot_id", "generator_version", "kind", "plain_text", "notice",
                                    "source_format", "generated_at"}),
        std::vector<std::string>{sqlText(idText(5)) + "|'v4'|'text'|'" + content + "'|NULL|'unknown'|" + t0});

    EXPECT_EQ(readFile(f.paths.blobURL(hash)), content);
    // Staging must be empty again on success: the copy is a temporary step between the watched
    // folder and the blob store.
    EXPECT_TRUE(f.stagingNames().empty());
    EXPECT_EQ(readFile(candidate), content);  // the recovery file itself is never changed
    EXPECT_EQ(f.logEntries("snapshot_accepted").size(), 1u);
    EXPECT_TRUE(f.logEntries("snapshot_ingest").empty());
}

// Refusal is an empty result, not an exception, and it comes before anything is written. That
// differs from a duplicate, which also returns nothing but leaves an attempt row.
TEST(SnapshotIngestorTest, FilesThatAreNoCandidatesLeaveNoTrace) {
    struct Case {
        const char* name;
        RecoverySourceType sourceType;
        const char* fileName;
        // Puts the file into the fixture's set of marked files. The marked case uses a file name
        // that other tests here capture, so the marker and not the name has to cause the refusal.
        bool marked;
    };
    const Case cases[] = {
        {"own recovery artifact by name", RecoverySourceType::wordAutoRecoverySuggested,
         "Inkvault Recovery of Report.asd", false},
        {"own recovery artifact in another letter case", RecoverySourceType::customFolder,
         "QUILLSTASH RECOVERY OF Report.asd", false},
        {"file carrying the managed-artifact marker", RecoverySourceType::wordAutoRecoverySuggested,
         "AutoRecovery save of Report.asd", true},
        {"not a Word recovery file", RecoverySourceType::wordAutoRecoverySuggested, "Notes.txt", false},
        {"Excel workbook without a recovery name", RecoverySourceType::excelAutoRecoveryFixed, "Book1.xlsx",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps a row left by one case from being counted in the next.
        IngestorFixture f;
        const RecoverySource source = f.addSource(c.sourceType);
        const auto candidate = f.writeCandidate(c.fileName, "content");
        if (c.marked) {
            f.markedFiles.insert(candidate);
        }
        EXPECT_FALSE(f.ingestor->ingestCandidate(source, candidate).has_value());
        EXPECT_EQ(f.scalar("SELECT count(*) FROM capture_attempt;"), "0");
        // The whole source record must be unchanged, so the refusal has to happen before the
        // ingestor sets the source to "processing" or touches its activity time.
        EXPECT_EQ(f.source(source.id), source);
        EXPECT_TRUE(f.stagingNames().empty());
    }
}

// Contents over time: A at t0, A again at +10 s, B at +20 s, A at +30 s, then A in another
// document at +40 s. The second is suppressed because it equals the latest snapshot of its
// history; the later ones are accepted, although A is already stored as a blob.
TEST(SnapshotIngestorTest, OnlyTheHistorysLatestContentIsADuplicate) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    // Kept before the clock is advanced, to be compared later with a snapshot time that must not
    // have moved.
    const Date t0Date = f.clock.now();
    const auto report = f.writeCandidate("AutoRecovery save of Report.asd", "version A");
    ASSERT_TRUE(f.ingestor->ingestCandidate(source, report));

    f.clock.advance(Seconds(10));
    EXPECT_FALSE(f.ingestor->ingestCandidate(source, report).has_value());
    // Row order stands for capture order here. A suppressed duplicate still gets its own attempt
    // row, while the snapshot, preview and health event counts stay at 1.
    EXPECT_EQ(f.rows("SELECT outcome FROM capture_attempt ORDER BY rowid;"),
              (std::vector<std::string>{"accepted", "duplicateSuppressed"}));
    EXPECT_EQ(f.scalar("SELECT count(*) FROM snapshot;"), "1");
    EXPECT_EQ(f.scalar("SELECT count(*) FROM snapshot_preview;"), "1");
    EXPECT_EQ(f.scalar("SELECT count(*) FROM health_event;"), "1");
    const auto afterDuplicate = f.source(source.id);
    ASSERT_TRUE(afterDuplicate);
    EXPECT_EQ(afterDuplicate->status, RecoverySourceStatus::ready);
    // The source was read successfully, so its activity and access times move to t0 + 10 s, but
    // the last snapshot time stays at t0 because no snapshot was added.
    EXPECT_EQ(afterDuplicate->lastActivityAt, f.clock.now());
    EXPECT_EQ(afterDuplicate->lastSuccessfulAccessAt, f.clock.now());
    EXPECT_EQ(afterDuplicate->lastSnapshotAt, t0Date);
    EXPECT_TRUE(f.stagingNames().empty());

    f.clock.advance(Seconds(10));
    testing::writeFile(report, "version B");
    ASSERT_TRUE(f.ingestor->ingestCandidate(source, report));
    // The content of an older snapshot of the same history, and of another history, is accepted.
    f.clock.advance(Seconds(10));
    testing::writeFile(report, "version A");
    ASSERT_TRUE(f.ingestor->ingestCandidate(source, report));
    f.clock.advance(Seconds(10));
    const auto budget = f.writeCandidate("AutoRecovery save of Budget.asd", "version A");
    const auto other = f.ingestor->ingestCandidate(source, budget);
    ASSERT_TRUE(other);

    // Sorting by created_at is unambiguous because the clock advances 10 s before each later
    // capture. The event type tells whether the blob was new (A, B) or already present (A again, A
    // for Budget).
    EXPECT_EQ(f.rows("SELECT event_type FROM health_event ORDER BY created_at;"),
              (std::vector<std::string>{"snapshot_accepted", "snapshot_accepted", "snapshot_reused_blob",
                                        "snapshot_reused_blob"}));
    EXPECT_EQ(f.rows("SELECT h.title || ':' || count(*) FROM snapshot s JOIN document_history h ON h.id = "
                     "s.history_id GROUP BY h.id ORDER BY h.title;"),
              (std::vector<std::string>{"Budget:1", "Report:3"}));
    // Four snapshots share two blobs: versions A and B are stored once each, and the repeated A
    // refers to the existing blob.
    EXPECT_EQ(f.scalar("SELECT count(*) FROM blob_ref;"), "2");
    EXPECT_EQ(f.source(source.id)->lastSnapshotAt, other->acceptedAt);
    EXPECT_TRUE(f.stagingNames().empty());
}

TEST(SnapshotIngestorTest, CopyingIntoStagingIsTriedFourTimesAfterFixedWaits) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    // The path is never written, so each try to copy it fails with the same "no such file" error.
    const auto candidate = f.watchedFolder / "AutoRecovery save of Report.asd";

    std::string description;
    // Caught by hand instead of with EXPECT_THROW because the text of the exception is needed
    // below: the same description must turn up in the attempt, the source, the health event and
    // the log.
    try {
        f.ingestor->ingestCandidate(source, candidate);
        ADD_FAILURE() << "a missing candidate was captured";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        description = error.what();
    }
    // Three waits separate four tries. There is no wait after the last try; the error is then
    // passed on to the caller.
    EXPECT_EQ(f.sleeper.completed(), (std::vector<std::chrono::nanoseconds>{250ms, 500ms, 1000ms}));
    EXPECT_EQ(f.dump("capture_attempt", {"id", "outcome", "failure_reason"}),
              std::vector<std::string>{sqlText(idText(2)) + "|'failed'|" + sqlText(description)});
    EXPECT_EQ(f.dump("recovery_source", {"id", "status", "last_error_code", "last_error_message"}),
              std::vector<std::string>{sqlText(idText(1)) + "|'needsAttention'|'ingest_failed'|" +
                                       sqlText(description)});
    EXPECT_EQ(f.dump("health_event", {"id", "event_type", "severity", "message"}),
              // Identifiers 3 to 6 named the four tries' copies.
              std::vector<std::string>{sqlText(idText(7)) +
                                       "|'snapshot_failed'|'warning'|'Failed to capture AutoRecovery save of "
                                       "Report.asd: " +
                                       description + "'"});
    const auto entries = f.logEntries("snapshot_ingest");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].severity, "ERROR");
    EXPECT_EQ(entries[0].message, "Failed to capture AutoRecovery save of Report.asd.");
    // Comparing the whole map also fails on an additional key, so this pins the exact set of
    // details.
    EXPECT_EQ(entries[0].details, (Details{{"attempt_id", idText(2)},
                                           {"candidate_path", candidate.string()},
                                           {"error", description},
                                           {"source_id", idText(1)},
                                           {"source_path", f.watchedFolder.string()}}));
    EXPECT_TRUE(f.stagingNames().empty());
}

TEST(SnapshotIngestorTest, ACandidateReadableAtTheThirdTryIsCapturedWithoutATraceOfTheFailedTries) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    const auto candidate = f.watchedFolder / "AutoRecovery save of Report.asd";
    // The hook runs after a wait has been recorded and before the next try. At the second call 250
    // ms + 500 ms have passed, so the file appears just in time for the third try, which gives the
    // 750 ms total below.
    f.sleeper.setHook([&] {
        if (f.sleeper.completed().size() == 2) {
            testing::writeFile(candidate, "late content");
        }
    });

    ASSERT_TRUE(f.ingestor->ingestCandidate(source, candidate));
    EXPECT_EQ(f.sleeper.totalCompleted(), 750ms);
    // All tries belong to one attempt row, so the two failed copies show up neither here nor in
    // the events or the log.
    EXPECT_EQ(f.rows("SELECT outcome FROM capture_attempt;"), std::vector<std::string>{"accepted"});
    EXPECT_EQ(f.rows("SELECT event_type FROM health_event;"), std::vector<std::string>{"snapshot_accepted"});
    EXPECT_TRUE(f.logEntries("snapshot_ingest").empty());
}

// Cancellation is kept apart from failure: the attempt is closed as failed with the reason
// "Cancelled", but the source is not flagged, no health event is added, and the log entry is
// informational under its own name.
TEST(SnapshotIngestorTest, CancellationEndsTheCaptureWithoutFlaggingTheSource) {
    struct Case {
        const char* name;
        bool stopBeforeTheCall;
    };
    for (const Case c : {Case{"stop requested during a retry wait", false},
                         Case{"stop requested before the capture", true}}) {
        SCOPED_TRACE(c.name);
        IngestorFixture f;
        const RecoverySource source = f.addSource();
        // Starts the source with an old error, so that the later check for "ready" and NULL errors
        // proves the cancelled capture clears it instead of finding it already empty. This update
        // draws no identifier, which is why the attempt still gets number 2.
        RecoverySourceRepository(*f.store, f.clock, f.uuids)
            .updateStatus(source.id, RecoverySourceStatus::needsAttention, "ingest_failed",
                          "an earlier failure", std::nullopt, std::nullopt, std::nullopt);
        const auto candidate = f.watchedFolder / "AutoRecovery save of Report.asd";  // missing: tries fail
        std::stop_source stop;
        if (c.stopBeforeTheCall) {
            stop.request_stop();
        }
        // Must come before the thread starts. Otherwise the first retry wait could finish before
        // the stop is requested, and the list of completed waits would not be empty.
        f.sleeper.hold();

        // A plain bool is enough: the capture thread writes it, and the test reads it after
        // join(), which orders the two accesses.
        bool cancelled = false;
        // The capture needs its own thread because it blocks in the held wait while the test
        // requests the stop. An exception other than CancellationError would leave the thread
        // function and terminate the whole test program.
        std::thread capture([&] {
            try {
                f.ingestor->ingestCandidate(source, candidate, stop.get_token());
            } catch (const CancellationError&) {
                cancelled = true;
            }
        });
        if (!c.stopBeforeTheCall) {
            // Blocks until the capture has really entered its first retry wait; without it the
            // stop could arrive earlier and the case would not test the interruption of a wait.
            f.sleeper.waitUntilWaiting(1);
            stop.request_stop();
        }
        capture.join();

        EXPECT_TRUE(cancelled);
        // An interrupted wait does not count as completed, so the list is empty in both cases.
        EXPECT_TRUE(f.sleeper.completed().empty());
        // Even with the stop requested before the call, an attempt with identifier 2 is recorded
        // and closed, so the attempt row is written before the cancellation takes effect.
        EXPECT_EQ(f.dump("capture_attempt", {"id", "outcome", "failure_reason"}),
                  std::vector<std::string>{sqlText(idText(2)) + "|'failed'|'Cancelled'"});
        // Activity time is set because the capture started; the snapshot and access times stay
        // NULL because no file was read.
        EXPECT_EQ(
            f.dump("recovery_source", {"id", "status", "last_error_code", "last_error_message",
                                       "last_activity_at", "last_snapshot_at", "last_successful_access_at"}),
            std::vector<std::string>{sqlText(idText(1)) + "|'ready'|NULL|NULL|" + t0 + "|NULL|NULL"});
        EXPECT_EQ(f.scalar("SELECT count(*) FROM health_event;"), "0");
        const auto entries = f.logEntries("snapshot_ingest_cancelled");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].severity, "INFO");
        EXPECT_EQ(entries[0].message, "Cancelled capture of AutoRecovery save of Report.asd.");
        EXPECT_EQ(entries[0].details, (Details{{"attempt_id", idText(2)},
                                               {"candidate_path", candidate.string()},
                                               {"source_id", idText(1)},
                                               {"source_path", f.watchedFolder.string()}}));
        EXPECT_TRUE(f.logEntries("snapshot_ingest").empty());
    }
}

// Once the snapshot is committed, a failure in the follow-up writes must not reach the caller, who
// would take a recorded capture for a failed one. Two ways in and two failing writes give four
// combinations.
TEST(SnapshotIngestorTest, AFailureAfterTheCommitIsLoggedAndTheCaptureSucceeds) {
    const std::string name = "AutoRecovery save of Report.asd";
    struct Road {
        const char* name;
        // The two entry points return different things, a snapshot record and a content hash, so
        // each road checks its own result and the loop checks the shared effects.
        std::function<void(IngestorFixture&, const RecoverySource&)> ingest;
    };
    const Road roads[] = {
        {"watched file",
         [&](IngestorFixture& f, const RecoverySource& source) {
             EXPECT_TRUE(f.ingestor->ingestCandidate(source, f.writeCandidate(name, "content")));
         }},
        {"staged file",
         [&](IngestorFixture& f, const RecoverySource& source) {
             EXPECT_EQ(f.ingestor->ingestStagedCandidate(f.stage(source, name, "content")),
                       sha256Hex("content"));
         }},
    };
    struct Failure {
        const char* name;
        const char* trigger;
        std::string logMessage;
        std::string sourceStatus;  // left as the start of the capture wrote it when its update fails
        std::vector<std::string> events;
    };
    // Each trigger aborts just the insert matching its WHEN clause, so earlier writes pass. The
    // follow-up writes are independent: without the event the source still becomes "ready", and
    // without the source update the event is still there while the status stays "processing".
    const Failure failures[] = {
        {"the health event",
         "CREATE TRIGGER refuse BEFORE INSERT ON health_event WHEN NEW.event_type = 'snapshot_accepted' "
         "BEGIN SELECT RAISE(ABORT, 'refused after the commit'); END;",
         "The capture was recorded, but appending its health event failed.",
         "ready",
         {}},
        {"the source update",
         "CREATE TRIGGER refuse BEFORE INSERT ON recovery_source WHEN NEW.status = 'ready' "
         "BEGIN SELECT RAISE(ABORT, 'refused after the commit'); END;",
         "The capture was recorded, but updating its recovery source failed.",
         "processing",
         {"snapshot_accepted"}},
    };
    for (const auto& road : roads) {
        for (const auto& failure : failures) {
            SCOPED_TRACE(std::string(road.name) + ", " + failure.name);
            IngestorFixture f;
            const RecoverySource source = f.addSource();
            // Installed after addSource(), so that adding the source cannot run into the trigger.
            f.raw->exec(failure.trigger);

            road.ingest(f, source);

            EXPECT_EQ(f.scalar("SELECT count(*) FROM snapshot;"), "1");
            EXPECT_EQ(f.scalar("SELECT count(*) FROM snapshot_preview;"), "1");
            EXPECT_EQ(readFile(f.paths.blobURL(sha256Hex("content"))), "content");
            EXPECT_EQ(f.rows("SELECT outcome FROM capture_attempt;"), std::vector<std::string>{"accepted"});
            EXPECT_EQ(f.rows("SELECT status FROM recovery_source;"),
                      std::vector<std::string>{failure.sourceStatus});
            EXPECT_EQ(f.rows("SELECT event_type FROM health_event;"), failure.events);
            EXPECT_TRUE(f.stagingNames().empty());
            const auto entries = f.logEntries("snapshot_ingest");
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].severity, "WARNING");
            EXPECT_EQ(entries[0].message, failure.logMessage);
            // Searches for the trigger's text instead of comparing the full message, since the
            // database layer may put its own words around it.
            EXPECT_NE(entries[0].details.at("error").find("refused after the commit"), std::string::npos);
            EXPECT_EQ(entries[0].details.at("snapshot_id"), f.scalar("SELECT id FROM snapshot;"));
            EXPECT_EQ(entries[0].details.at("source_id"), source.id.uuidString());
        }
    }
}

TEST(SnapshotIngestorTest, AFailureWhileStoringTheBlobDeletesTheStagedCopy) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    // Fails the creation of the blob's directory, a point at which the staged copy already exists
    // and has to be removed on the way out.
    f.blobFiles.beforeCreateDirectory = [](const std::filesystem::path& path) {
        throw posixError(EACCES, path.string());
    };
    const auto candidate = f.writeCandidate("AutoRecovery save of Report.asd", "content");

    // Unlike the follow-up writes above, this failure comes before the commit, so it reaches the
    // caller and neither a snapshot nor a blob row may remain.
    EXPECT_THROW(f.ingestor->ingestCandidate(source, candidate), std::system_error);
    EXPECT_TRUE(f.stagingNames().empty());
    EXPECT_EQ(f.rows("SELECT outcome FROM capture_attempt;"), std::vector<std::string>{"failed"});
    EXPECT_EQ(f.scalar("SELECT count(*) FROM snapshot;"), "0");
    EXPECT_EQ(f.scalar("SELECT count(*) FROM blob_ref;"), "0");
    EXPECT_EQ(readFile(candidate), "content");
}

TEST(SnapshotIngestorTest, ACandidateGoneBeforeItsDateIsReadIsCapturedWithoutTheDate) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    const auto candidate = f.writeCandidate("AutoRecovery save of Report.asd", "content");
    // The blob store is asked about the blob after the copy was made and before the date is read.
    f.blobFiles.afterFileExists = [&](const std::filesystem::path&) { std::filesystem::remove(candidate); };

    const auto snapshot = f.ingestor->ingestCandidate(source, candidate);
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->observedSourceModificationAt.has_value());
    // quote() turns an SQL NULL into the text "NULL", which cannot be confused with an empty
    // string.
    EXPECT_EQ(f.scalar("SELECT quote(observed_source_mtime) FROM snapshot;"), "NULL");
    const auto entries = f.logEntries("snapshot_ingest");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].severity, "WARNING");
    EXPECT_EQ(entries[0].message, "Could not read the candidate modification date. Continuing without it.");
    EXPECT_EQ(entries[0].details, (Details{{"candidate_path", candidate.string()},
                                           {"error", candidate.string() + ": No such file or directory"},
                                           {"source_id", idText(1)},
                                           {"source_path", f.watchedFolder.string()}}));
}

TEST(SnapshotIngestorTest, ASourceRemovedDuringTheCaptureStaysRemoved) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    const auto candidate = f.writeCandidate("AutoRecovery save of Report.asd", "content");
    // Deletes the source row in the middle of the capture, after the ingestor has started with it
    // and before it writes the final status.
    f.blobFiles.afterFileExists = [&](const std::filesystem::path&) {
        f.raw->exec("DELETE FROM recovery_source;");
    };

    const auto snapshot = f.ingestor->ingestCandidate(source, candidate);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->sourceID, source.id);
    // The final status write must not bring the row back. The trigger test above shows that this
    // write goes through an INSERT, which would recreate a deleted source if it ran regardless.
    EXPECT_EQ(f.scalar("SELECT count(*) FROM recovery_source;"), "0");
    // The event still names the removed source, so the record of the capture does not depend on
    // the source row existing.
    EXPECT_EQ(f.rows("SELECT source_id FROM health_event;"),
              std::vector<std::string>{source.id.uuidString()});
}

TEST(SnapshotIngestorTest, APreviewThatCannotBeSavedDoesNotFailTheCapture) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    // Has no WHEN clause, so it refuses all preview inserts. The preview can be missing without
    // harm to the snapshot, so the attempt stays "accepted" and the problem is logged as a
    // warning.
    f.raw->exec(
        "CREATE TRIGGER refuse_previews BEFORE INSERT ON snapshot_preview "
        "BEGIN SELECT RAISE(ABORT, 'previews are refused'); END;");
    const auto candidate = f.writeCandidate("AutoRecovery save of Report.asd", "content");

    const auto snapshot = f.ingestor->ingestCandidate(source, candidate);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(f.rows("SELECT outcome FROM capture_attempt;"), std::vector<std::string>{"accepted"});
    const auto entries = f.logEntries("snapshot_preview_failed");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].severity, "WARNING");
    EXPECT_EQ(entries[0].message, "Saving a generated snapshot preview failed.");
    EXPECT_NE(entries[0].details.at("error").find("previews are refused"), std::string::npos)
        << entries[0].details.at("error");
    EXPECT_EQ(entries[0].details.at("file_name"), "AutoRecovery save of Report.asd");
    EXPECT_EQ(entries[0].details.at("snapshot_id"), snapshot->id.uuidString());
    // Together with the three lookups above, the size check shows that the entry holds exactly
    // these keys.
    EXPECT_EQ(entries[0].details.size(), 3u);
}

}  // namespace
}  // namespace inkvault
