/*
 * Exercises the ingest of staged recovery files and the backfill of their previews against the
 * database, staging folder and blob files of a fixture. A test typically stages a file with its
 * queue row, runs the ingestor, then compares the tables, both folders and the runtime log.
 * Failures are provoked by hooks on the blob store's file calls, by SQL triggers, and by child
 * processes stopped at a chosen point. Expected identifiers follow the order in which the fixture
 * hands them out, and dates come from a clock that tests advance by hand, so the order of the
 * setup calls is part of what is expected.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/SnapshotIngestor.hpp"
#include "InkvaultCore/maintenance/RetentionMaintenance.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "platform/Errors.hpp"
#include "tests/capture/IngestorFixture.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/FaultInjectingVFS.hpp"

namespace inkvault {
namespace {

using testing::FaultInjectingVFS;
using testing::IngestorFixture;
using testing::readFile;
using testing::runInChildProcesses;
using testing::sha256Hex;
using testing::uuid;
using testing::writeFile;

using Details = std::map<std::string, std::string>;

using testing::idText;
using testing::sqlText;
using testing::t0;

/// The code of the ingestor's own error that `ingest` throws; 0 when it throws none.
int ingestorErrorCode(const std::function<void()>& ingest) {
    try {
        ingest();
    } catch (const DomainError& error) {
        // A failed expectation does not end the function, so an error of another domain is
        // reported here and its code is still returned for the caller's comparison. Exceptions
        // that are not a DomainError pass through and fail the test.
        EXPECT_EQ(error.domain(), SnapshotIngestor::errorDomain);
        return error.code();
    }
    return 0;
}

// Follows one capture through the tables it touches. The identifiers in the expected rows come
// from one shared sequence that began with the source, so a new draw in the ingestor, or two draws
// swapped, shifts the numbers checked below.
TEST(SnapshotIngestorStagedTest, IngestsAStagedCandidateIntoEveryTable) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();  // identifier 1
    const std::string content = "Minutes of the planning meeting, second draft.";
    const std::string hash = sha256Hex(content);
    // Staged file 2, queue row 3.
    const StagedCandidate candidate =
        f.stage(source, "AutoRecovery save of Minutes.asd", content, Date(1'700'000'000));

    EXPECT_EQ(f.ingestor->ingestStagedCandidate(candidate), hash);

    // Attempt 4, history 5, snapshot 6, evidence 7, event 8.
    EXPECT_EQ(f.dump("capture_attempt", {"id", "source_id", "candidate_path", "classifier_version",
                                         "first_seen_at", "stabilized_at", "outcome", "failure_reason"}),
              std::vector<std::string>{sqlText(idText(4)) + "|" + sqlText(idText(1)) + "|" +
                                       sqlText(candidate.originalDisplayPath) + "|'v1-broker-staged'|" + t0 +
                                       "|" + t0 + "|'accepted'|NULL"});
    // A blob is filed in a folder named by the first two digits of its hash: a hash that begins
    // with 3f lies at 3f/ followed by the whole hash.
    EXPECT_EQ(f.dump("blob_ref", {"sha256", "byte_size", "relative_path", "integrity_status"}),
              std::vector<std::string>{sqlText(hash) + "|" + std::to_string(content.size()) + "|" +
                                       sqlText(hash.substr(0, 2) + "/" + hash) + "|'present'"});
    // Title and lineage key both derive from the file name. "AutoRecovery save of Minutes.asd"
    // gives the title "Minutes", and the key is the source's identifier, two colons, and the name
    // without its extension, in lower case with hyphens for spaces. Later saves under the same
    // name therefore land in the same history.
    EXPECT_EQ(f.dump("document_history", {"id", "title", "binding_state", "lineage_key", "last_snapshot_at"}),
              std::vector<std::string>{sqlText(idText(5)) + "|'Minutes'|'lowConfidence'|" +
                                       sqlText(idText(1) + "::autorecovery-save-of-minutes") + "|" + t0});
    // The date passed to the staging call comes back as observed_source_mtime, 1700000000.0, and
    // is kept apart from accepted_at, which is the clock's time at the ingest.
    EXPECT_EQ(f.dump("snapshot", {"id", "history_id", "blob_sha256", "source_id", "source_kind", "file_name",
                                  "accepted_at", "observed_source_mtime", "byte_size", "ingest_version"}),
              std::vector<std::string>{sqlText(idText(6)) + "|" + sqlText(idText(5)) + "|" + sqlText(hash) +
                                       "|" + sqlText(idText(1)) +
                                       "|'wordRecoveryFile'|'AutoRecovery save of Minutes.asd'|" + t0 +
                                       "|1700000000.0|" + std::to_string(content.size()) + "|'v1'"});
    EXPECT_EQ(
        f.dump("binding_evidence", {"id", "history_id", "snapshot_id", "confidence", "method"}),
        std::vector<std::string>{sqlText(idText(7)) + "|" + sqlText(idText(5)) + "|" + sqlText(idText(6)) +
                                 "|'lowConfidence'|'canonical_recovery_filename'"});
    EXPECT_EQ(f.dump("recovery_source", {"id", "status", "last_error_code", "last_activity_at",
                                         "last_snapshot_at", "last_successful_access_at"}),
              std::vector<std::string>{sqlText(idText(1)) + "|'ready'|NULL|" + t0 + "|" + t0 + "|" + t0});
    EXPECT_EQ(f.dump("health_event", {"id", "source_id", "event_type", "severity", "message"}),
              std::vector<std::string>{
                  sqlText(idText(8)) + "|" + sqlText(idText(1)) +
                  "|'snapshot_accepted'|'info'|'Captured AutoRecovery save of Minutes.asd into "
                  "local history.'"});
    // The preview is written during the same ingest call. The staged .asd holds plain text, so the
    // preview's text equals the content. The backfill tests below rely on v4 being the current
    // generator version.
    EXPECT_EQ(f.dump("snapshot_preview", {"snapshot_id", "generator_version", "kind", "plain_text"}),
              std::vector<std::string>{sqlText(idText(6)) + "|'v4'|'text'|" + sqlText(content)});
    EXPECT_EQ(readFile(f.paths.blobURL(hash)), content);
    EXPECT_TRUE(f.stagingNames().empty());
    // The snapshot transaction settled the queue row with the content's hash; its claim stays.
    StagedCandidate settled = candidate;
    // Two fields differ from the candidate that went in. The rest is compared as it was staged, so
    // a settling step that altered the claim, the path or the attempt count would fail here.
    settled.status = StagedCandidateStatus::ingested;
    settled.sha256 = hash;
    EXPECT_EQ(StagedCandidateRepository(*f.store).candidates(StagedCandidateStatus::ingested),
              std::vector<StagedCandidate>{settled});
}

// A repeat of known content still records an attempt, but adds no snapshot, health event or
// preview. The caller gets the content's hash just as for a new version, so it can settle its
// queue row either way.
TEST(SnapshotIngestorStagedTest, ADuplicateReturnsTheHashAndAMissingDateStaysMissing) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    const Date first = f.clock.now();
    f.ingestor->ingestStagedCandidate(f.stage(source, "AutoRecovery save of Minutes.asd", "draft"));

    // The five seconds separate the two ingests, so the dates checked below show which of them set
    // each one.
    f.clock.advance(Seconds(5));
    const StagedCandidate again = f.stage(source, "AutoRecovery save of Minutes.asd", "draft");
    EXPECT_EQ(f.ingestor->ingestStagedCandidate(again), sha256Hex("draft"));
    EXPECT_EQ(f.rows("SELECT outcome FROM capture_attempt ORDER BY rowid;"),
              (std::vector<std::string>{"accepted", "duplicateSuppressed"}));
    EXPECT_EQ(f.scalar("SELECT count(*) FROM health_event;"), "1");
    EXPECT_EQ(f.scalar("SELECT count(*) FROM snapshot_preview;"), "1");
    // The duplicate counts as a successful access to the source but not as a new snapshot: the
    // access date moves on by five seconds while the snapshot date stays at the first ingest.
    const auto updated = f.source(source.id);
    EXPECT_EQ(updated->lastSnapshotAt, first);
    EXPECT_EQ(updated->lastSuccessfulAccessAt, f.clock.now());
    EXPECT_TRUE(f.stagingNames().empty());

    // Neither staging call passed a modification date. SQLite's quote() turns a NULL into the text
    // NULL, which keeps a missing date distinct from zero or an empty string.
    EXPECT_EQ(f.scalar("SELECT quote(observed_source_mtime) FROM snapshot;"), "NULL");
    // Staged again after a success, the same row finds its file gone.
    EXPECT_EQ(ingestorErrorCode([&] { f.ingestor->ingestStagedCandidate(again); }),
              SnapshotIngestor::stagedFileMissing);
}

// Both refusals come before the attempt is recorded, so no attempt row remains and the source
// compares equal to the one first added. The codes 2 and 3 and the messages are spelled out
// instead of read from the constants, so renumbering or rewording them fails here.
TEST(SnapshotIngestorStagedTest, AMissingSourceOrStagedFileIsRefusedBeforeAnythingIsRecorded) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    StagedCandidate orphan = f.stage(source, "AutoRecovery save of Minutes.asd", "draft");
    // The staged file is present and the source is not, which shows that the source lookup alone
    // is enough to refuse the candidate.
    orphan.sourceID = uuid(200);
    try {
        f.ingestor->ingestStagedCandidate(orphan);
        ADD_FAILURE() << "a candidate without a source was ingested";
    } catch (const DomainError& error) {
        EXPECT_EQ(error.domain(), "Inkvault.SnapshotIngestor");
        EXPECT_EQ(error.code(), 2);
        EXPECT_STREQ(error.what(), "The staged candidate's recovery source could not be found.");
    }
    // A refusal for want of a source leaves the staged file where it is.
    EXPECT_EQ(f.stagingNames(), std::vector<std::string>{orphan.stagedRelativePath});

    StagedCandidate gone = orphan;
    // With the real source back in place, the missing file is the one thing left that can stop
    // this ingest.
    gone.sourceID = source.id;
    std::filesystem::remove(f.paths.stagingDirectory() / gone.stagedRelativePath);
    try {
        f.ingestor->ingestStagedCandidate(gone);
        ADD_FAILURE() << "a candidate without a file was ingested";
    } catch (const DomainError& error) {
        EXPECT_EQ(error.code(), 3);
        EXPECT_STREQ(error.what(), "The staged candidate file is missing.");
    }
    EXPECT_EQ(f.scalar("SELECT count(*) FROM capture_attempt;"), "0");
    EXPECT_EQ(f.source(source.id), source);
}

// The name is judged before the file is looked up. Several of the bad paths lead to files that
// exist and others to none, yet the result is the same invalid-name error in both situations, not
// the missing-file error.
TEST(SnapshotIngestorStagedTest, AStagedPathThatIsNotAQueueFileNameIsRefusedTouchingNoFile) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    // A well-formed queue name from which the near misses are built. With .asd behind it the name
    // would pass; with .asd.partial or a bare trailing dot it does not.
    const std::string queueName = "0F8E2C4A-9B71-4D3E-A5C6-1B2D3E4F5A6B";
    // Files the bad paths would reach; every one of them must stay.
    const std::vector<std::filesystem::path> bystanders = {
        f.paths.rootDirectory() / "x",
        f.paths.stagingDirectory() / "a" / "b",
        f.folder / "outside.asd",
        f.paths.stagingDirectory() / "Report.asd",
        f.paths.stagingDirectory() / "0f8e2c4a-9b71-4d3e-a5c6-1b2d3e4f5a6b.asd",
        f.paths.stagingDirectory() / (queueName + ".asd.partial"),
        f.paths.stagingDirectory() / (queueName + "."),
    };
    for (const auto& path : bystanders) {
        writeFile(path, "keep me");
    }

    const struct {
        const char* name;
        std::string stagedRelativePath;
    } cases[] = {
        {"parent folder", "../x"},
        {"subfolder", "a/b"},
        {"absolute path", (f.folder / "outside.asd").string()},
        {"empty", ""},
        {"not a UUID", "Report.asd"},
        {"lower-case UUID", "0f8e2c4a-9b71-4d3e-a5c6-1b2d3e4f5a6b.asd"},
        {"a copy still being written", queueName + ".asd.partial"},
        {"an empty extension", queueName + "."},
        {"a UUID followed by a path", queueName + "/../../x"},
        {"the staging folder itself", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StagedCandidate candidate = f.stage(source, "AutoRecovery save of Minutes.asd", "draft");
        // The file staged under the good name is removed, so the staging folder holds nothing for
        // this candidate and the altered path is the only lead the ingestor has.
        std::filesystem::remove(f.paths.stagingDirectory() / candidate.stagedRelativePath);
        candidate.stagedRelativePath = c.stagedRelativePath;
        try {
            f.ingestor->ingestStagedCandidate(candidate);
            ADD_FAILURE() << "the path was accepted";
        } catch (const DomainError& error) {
            EXPECT_EQ(error.domain(), SnapshotIngestor::errorDomain);
            EXPECT_EQ(error.code(), SnapshotIngestor::invalidStagedFileName);
            // A fragment of the message is matched, which leaves the rest of its wording free to
            // change.
            EXPECT_NE(std::string(error.what()).find("not one the staging queue writes"), std::string::npos);
        }
    }
    // These checks follow the loop, so one pass covers the ten bad names together: a file moved,
    // changed or deleted by one of them would show up here.
    for (const auto& path : bystanders) {
        EXPECT_EQ(readFile(path), "keep me") << path;
    }
    EXPECT_EQ(f.scalar("SELECT count(*) FROM capture_attempt;"), "0");
    EXPECT_EQ(f.scalar("SELECT count(*) FROM blob_ref;"), "0");
    EXPECT_EQ(f.source(source.id), source);
    // A refused name reaches the caller as an exception and leaves no entry in this log category,
    // unlike a capture that fails while storing, which logs an error there.
    EXPECT_TRUE(f.logEntries("snapshot_ingest").empty());
}

// An accepted name is an upper-case UUID with its hyphens, 36 characters, either bare or followed
// by a dot and an extension. The extension may be in upper or lower case.
TEST(SnapshotIngestorStagedTest, QueueFileNames) {
    EXPECT_TRUE(SnapshotIngestor::isStagingQueueFileName("0F8E2C4A-9B71-4D3E-A5C6-1B2D3E4F5A6B"));
    EXPECT_TRUE(SnapshotIngestor::isStagingQueueFileName("0F8E2C4A-9B71-4D3E-A5C6-1B2D3E4F5A6B.asd"));
    EXPECT_TRUE(SnapshotIngestor::isStagingQueueFileName("0F8E2C4A-9B71-4D3E-A5C6-1B2D3E4F5A6B.XLSB"));
    // One character short, 35 in all, and on the next line one too many, 37, where the surplus
    // digit does not follow a dot and so cannot be an extension.
    EXPECT_FALSE(SnapshotIngestor::isStagingQueueFileName("0F8E2C4A-9B71-4D3E-A5C6-1B2D3E4F5A6"));
    EXPECT_FALSE(SnapshotIngestor::isStagingQueueFileName("0F8E2C4A-9B71-4D3E-A5C6-1B2D3E4F5A6B7"));
    // This name has the right length of 36 but no hyphens, so a check of length and hexadecimal
    // digits alone would let it through.
    EXPECT_FALSE(SnapshotIngestor::isStagingQueueFileName("0F8E2C4A9B714D3EA5C61B2D3E4F5A6B1234"));
    // The explicit length carries the view past the embedded null. Measured up to that null, the
    // name would be 38 characters ending in the acceptable extension .a, and the check would miss
    // what follows.
    EXPECT_FALSE(SnapshotIngestor::isStagingQueueFileName(
        std::string_view("0F8E2C4A-9B71-4D3E-A5C6-1B2D3E4F5A6B.a\0b", 41)));
}

// Throws from the blob store's folder creation, when the attempt row already exists. Both outcomes
// close the attempt as failed and keep the staged file. They differ in what they say about the
// source: an error marks it as needing attention and raises a health event, a cancellation does
// neither.
TEST(SnapshotIngestorStagedTest, FailuresAndCancellationsOfTheStoringStep) {
    struct Case {
        const char* name;
        std::function<void()> failure;
        bool cancelled;
    };
    const Case cases[] = {
        {"the blob folder cannot be created", [] { throw posixError(EACCES, "Blobs"); }, false},
        {"the blob store's work is cancelled", [] { throw CancellationError(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IngestorFixture f;
        const RecoverySource source = f.addSource();  // 1
        const StagedCandidate candidate =
            f.stage(source, "AutoRecovery save of Minutes.asd", "draft");  // 2, 3
        // The hook refers to the loop's current case, and the fixture that holds the hook ends
        // with the same iteration, so the reference stays valid for as long as it can be called.
        f.blobFiles.beforeCreateDirectory = [&](const std::filesystem::path&) { c.failure(); };

        bool threwCancellation = false;
        std::string description;
        try {
            f.ingestor->ingestStagedCandidate(candidate);
            ADD_FAILURE() << "the ingest reported success";
        } catch (const CancellationError&) {
            threwCancellation = true;
        } catch (const std::system_error& error) {
            // The error's own text is expected again as the attempt's failure reason, the source's
            // last error message, the end of the health event's message and the error detail in
            // the log, so these four places have to agree word for word.
            description = error.what();
        }
        EXPECT_EQ(threwCancellation, c.cancelled);
        // Kept for a later attempt: it is the queued version's only copy.
        EXPECT_EQ(f.stagingNames(), std::vector<std::string>{candidate.stagedRelativePath});
        // The attempt is number 4 because the source, the staged file and the queue row drew 1 to
        // 3. The whole map is compared below, so a detail added to the log entry must be added
        // here too.
        Details expected{{"attempt_id", idText(4)},
                         {"candidate_path", candidate.originalDisplayPath},
                         {"source_id", idText(1)},
                         {"staged_relative_path", candidate.stagedRelativePath}};
        if (c.cancelled) {
            EXPECT_EQ(f.rows("SELECT outcome || '|' || failure_reason FROM capture_attempt;"),
                      std::vector<std::string>{"failed|Cancelled"});
            // A cancelled ingest tells nothing about the source's condition, so the source stays
            // ready with no error code, even though the attempt itself is recorded as failed.
            EXPECT_EQ(f.rows("SELECT status || '|' || quote(last_error_code) FROM recovery_source;"),
                      std::vector<std::string>{"ready|NULL"});
            EXPECT_EQ(f.scalar("SELECT count(*) FROM health_event;"), "0");
            // Cancellations go under a log category of their own at INFO level, apart from the
            // ERROR entries that real failures leave under snapshot_ingest.
            const auto entries = f.logEntries("snapshot_ingest_cancelled");
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].severity, "INFO");
            EXPECT_EQ(entries[0].message, "Cancelled ingest of staged recovery candidate.");
            EXPECT_EQ(entries[0].details, expected);
        } else {
            EXPECT_EQ(f.rows("SELECT outcome || '|' || failure_reason FROM capture_attempt;"),
                      std::vector<std::string>{"failed|" + description});
            EXPECT_EQ(f.rows("SELECT status || '|' || last_error_code || '|' || last_error_message FROM "
                             "recovery_source;"),
                      std::vector<std::string>{"needsAttention|ingest_failed|" + description});
            EXPECT_EQ(f.rows("SELECT event_type || '|' || severity || '|' || message FROM health_event;"),
                      std::vector<std::string>{
                          "snapshot_failed|warning|Failed to capture AutoRecovery save of Minutes.asd: " +
                          description});
            const auto entries = f.logEntries("snapshot_ingest");
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].severity, "ERROR");
            EXPECT_EQ(entries[0].message, "Failed to capture staged recovery candidate.");
            // A failure logs two details more than a cancellation: the error's text and the
            // watched folder.
            expected["error"] = description;
            expected["source_path"] = f.watchedFolder.string();
            EXPECT_EQ(entries[0].details, expected);
        }
    }
}

// Takes a queued version through a failed transaction, a requeue, the pause and a second attempt.
// The staged file has to outlast the first attempt, since the second one reads the version from
// it.
TEST(SnapshotIngestorStagedTest, AFailedSnapshotTransactionKeepsTheStagedFileForTheRequeuedAttempt) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    const StagedCandidate candidate = f.stage(source, "AutoRecovery save of Minutes.asd", "draft");
    // RAISE(ABORT) makes the insert into snapshot fail with this message, which gives the ingestor
    // the effect of a full disk without filling one.
    f.raw->exec(
        "CREATE TRIGGER full BEFORE INSERT ON snapshot BEGIN SELECT RAISE(ABORT, 'database or disk is "
        "full'); "
        "END;");
    StagedCandidateRepository queue(*f.store);

    std::exception_ptr failure;
    try {
        f.ingestor->ingestStagedCandidate(candidate);
    } catch (...) {
        // The exception is kept in its thrown form, because isRetryableFailure and
        // localizedDescription both look at its actual type.
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    EXPECT_TRUE(SnapshotIngestor::isRetryableFailure(failure));
    EXPECT_EQ(f.stagingNames(), std::vector<std::string>{candidate.stagedRelativePath});
    EXPECT_EQ(f.scalar("SELECT count(*) FROM snapshot;"), "0");
    // The returned status is the row's new state: staged means that it waits for another attempt
    // instead of being given up as failed.
    EXPECT_EQ(queue.requeue(candidate.id, localizedDescription(failure), f.clock.now()),
              StagedCandidateStatus::staged);

    // Room again: once its pause has passed, the next attempt captures the queued version.
    f.raw->exec("DROP TRIGGER full;");
    // With the trigger gone the ingest could succeed, so finding nothing to do here is the effect
    // of the pause alone.
    EXPECT_EQ(testing::drainStagingQueue(queue, *f.ingestor, f.clock), 0u);
    // Advancing by exactly the pause is enough, so a row is due at the moment its pause ends and
    // not some time after it.
    f.clock.advance(StagedCandidateRepository::firstRequeuePause);
    EXPECT_EQ(testing::drainStagingQueue(queue, *f.ingestor, f.clock), 1u);
    // The failed and the accepted attempt share one queue row, which therefore ends with
    // attempt_count 2, while capture_attempt keeps a row for each of them.
    EXPECT_EQ(f.rows("SELECT status || '|' || sha256 || '|' || attempt_count FROM staged_candidate;"),
              std::vector<std::string>{"ingested|" + sha256Hex("draft") + "|2"});
    EXPECT_EQ(f.rows("SELECT outcome FROM capture_attempt ORDER BY rowid;"),
              (std::vector<std::string>{"failed", "accepted"}));
    EXPECT_EQ(readFile(f.paths.blobURL(sha256Hex("draft"))), "draft");
    EXPECT_TRUE(f.stagingNames().empty());
}

/// Draws identifiers as usual until the blob file exists, which is inside the snapshot transaction
/// of a staged ingest; then stops there (`stopHere`).
class StopsOnceTheBlobIsStored final : public UUIDSource {
  public:
    StopsOnceTheBlobIsStored(std::filesystem::path blobURL, std::function<void()> stopHere)
        : blobURL_(std::move(blobURL)), stopHere_(std::move(stopHere)) {}

    // Draws made before the blob is stored, such as the one for the attempt, go through unchanged.
    // The first draw after that finds the file and calls stopHere_. Should that call return, the
    // draw simply continues and the ingest runs to its end, which the test notices as a helper
    // that did not stop.
    UUID next() override {
        if (std::filesystem::exists(blobURL_)) {
            stopHere_();
        }
        return RandomUUIDSource::shared().next();
    }

  private:
    // The path is computed in advance from the content's hash, so the class can watch for the blob
    // without a hook in the blob store.
    std::filesystem::path blobURL_;
    std::function<void()> stopHere_;
};

// Checks that the staged file outlives everything that can go wrong before the commit. The helper
// dies with its transaction open, maintenance then deletes the blob it had stored, and a later
// attempt must still be able to capture the version.
TEST(SnapshotIngestorStagedTest, AHelperKilledBeforeItsSnapshotCommitsLosesNoQueuedVersion) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    const std::string content = "the only copy of this version";
    const std::string hash = sha256Hex(content);
    const StagedCandidate claimed = f.stage(source, "AutoRecovery save of Minutes.asd", content);

    const bool stopped = testing::killHelperWhereItStops([&](const std::function<void()>& stopHere) {
        // The helper process opens its own connection, because a SQLite connection must not be
        // carried from a parent process into its child.
        MetadataStore database(f.paths.metadataDatabaseURL(), f.logger);
        StopsOnceTheBlobIsStored identifiers(f.paths.blobURL(hash), stopHere);
        f.makeIngestor(&database, &identifiers)->ingestStagedCandidate(claimed);
    });
    ASSERT_TRUE(stopped) << "the helper ended before its snapshot transaction";

    // Killed with its transaction open: no snapshot, a blob no row names, the staged file kept.
    EXPECT_EQ(f.scalar("SELECT count(*) FROM snapshot;"), "0");
    // SQLite drops a transaction that was never committed once its process is gone, so the row
    // naming the blob vanishes while the blob file, which no transaction covers, stays behind.
    EXPECT_EQ(f.scalar("SELECT count(*) FROM blob_ref;"), "0");
    EXPECT_EQ(f.stagingNames(), std::vector<std::string>{claimed.stagedRelativePath});
    // Maintenance in another process deletes that blob as stray.
    {
        MetadataStore database(f.paths.metadataDatabaseURL(), f.logger);
        RetentionMaintenanceService maintenance(
            f.paths, database, AppSettingsRepository(database, f.clock),
            HealthEventRepository(database, f.logger), f.logger,
            CaptureAttemptRepository(database, f.clock, f.uuids), HistoryRepository(database, f.uuids),
            RecoveryOperationRepository(database, f.clock, f.uuids), f.clock, f.uuids);
        // With this blob deleted, the staged file is the last copy of the version. Had the ingest
        // removed it as soon as the blob was stored, the content would now be lost.
        EXPECT_EQ(maintenance.compactBlobStore(f.clock.now()).strayBlobFilesDeleted, 1);
    }
    EXPECT_FALSE(std::filesystem::exists(f.paths.blobURL(hash)));

    // Start-up puts the stale claim back, and the helper's next attempt captures the version.
    StagedCandidateRepository queue(*f.store);
    // The claim dates from before this step, so one second later it is older than the time passed
    // to resetStaleClaims and counts as stale.
    f.clock.advance(Seconds(1));
    EXPECT_EQ(queue.resetStaleClaims(f.clock.now(), f.clock.now()), 1);
    EXPECT_EQ(testing::drainStagingQueue(queue, *f.ingestor, f.clock), 1u);
    EXPECT_EQ(f.rows("SELECT status || '|' || sha256 FROM staged_candidate;"),
              std::vector<std::string>{"ingested|" + hash});
    EXPECT_EQ(f.rows("SELECT blob_sha256 FROM snapshot;"), std::vector<std::string>{hash});
    EXPECT_EQ(readFile(f.paths.blobURL(hash)), content);
    EXPECT_TRUE(f.stagingNames().empty());
}

// A refusal by the ingestor itself would recur on the next attempt: the source or file is gone, or
// the name is bad. Database and disk errors can pass, so those rows are worth queuing again.
TEST(SnapshotIngestorStagedTest, OnlyTheIngestorsOwnRefusalsAreNotWorthAnotherAttempt) {
    // The generic parameter keeps the concrete type of the error, so the exception pointer holds a
    // MetadataStoreError or DomainError as such and not a copy cut down to a base class.
    const auto retryable = [](auto error) {
        return SnapshotIngestor::isRetryableFailure(std::make_exception_ptr(error));
    };
    const std::string domain(SnapshotIngestor::errorDomain);
    EXPECT_FALSE(retryable(DomainError(domain, SnapshotIngestor::sourceNotFound, "no source")));
    EXPECT_FALSE(retryable(DomainError(domain, SnapshotIngestor::stagedFileMissing, "no file")));
    EXPECT_FALSE(retryable(DomainError(domain, SnapshotIngestor::invalidStagedFileName, "bad name")));
    EXPECT_TRUE(retryable(MetadataStoreError("database or disk is full")));
    EXPECT_TRUE(retryable(posixError(ENOSPC, "Blobs")));
    EXPECT_TRUE(retryable(posixError(EIO, "Staging")));
    // Code 2 is also the ingestor's own code for a source that was not found. Under another domain
    // it is retryable, so the decision must compare the domain together with the code.
    EXPECT_TRUE(retryable(DomainError("Inkvault.Other", 2, "elsewhere")));
}

TEST(SnapshotIngestorStagedTest, ABlobAnotherProcessStoresMeanwhileCountsAsStored) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    const StagedCandidate candidate = f.stage(source, "AutoRecovery save of Minutes.asd", "draft");
    // Between the blob store's check and its move, another process stores the same content.
    f.blobFiles.afterFileExists = [&](const std::filesystem::path& path) {
        // By now the blob store has its answer that the file is absent, and the file appears
        // before the store acts on it. The check keeps the hook from rewriting a blob that is
        // already in place when it runs again.
        if (!std::filesystem::exists(path)) {
            writeFile(path, "draft");
        }
    };

    EXPECT_EQ(f.ingestor->ingestStagedCandidate(candidate), sha256Hex("draft"));
    EXPECT_EQ(f.rows("SELECT outcome FROM capture_attempt;"), std::vector<std::string>{"accepted"});
    // The attempt is accepted because the snapshot is new, yet the event reports a reused blob,
    // because the file at the blob's path came from elsewhere.
    EXPECT_EQ(f.rows("SELECT event_type FROM health_event;"),
              std::vector<std::string>{"snapshot_reused_blob"});
    EXPECT_EQ(readFile(f.paths.blobURL(sha256Hex("draft"))), "draft");
    EXPECT_TRUE(f.stagingNames().empty());
}

// Four threads share one ingestor and one database store, while each has a queue file and row of
// its own. One thread creates the snapshot, and the other three must recognise the content as a
// duplicate instead of failing.
TEST(SnapshotIngestorStagedTest, ConcurrentIngestsOfTheSameNewContentInOneProcessGiveOneSnapshot) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    std::vector<StagedCandidate> candidates;
    for (int i = 0; i < 4; ++i) {
        candidates.push_back(f.stage(source, "AutoRecovery save of Minutes.asd", "same draft"));
    }
    std::vector<std::thread> threads;
    for (const auto& candidate : candidates) {
        // The candidate is copied into the thread, while the fixture is shared by reference and
        // outlives the threads through the joins below. An exception leaving a thread would end
        // the whole test program, so an ingest that throws cannot go unnoticed.
        threads.emplace_back([&f, candidate] { f.ingestor->ingestStagedCandidate(candidate); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(f.scalar("SELECT count(*) FROM snapshot;"), "1");
    // Which thread wins is left to chance, so the outcomes are sorted by name and not by the order
    // of the attempts.
    EXPECT_EQ(f.rows("SELECT outcome FROM capture_attempt ORDER BY outcome;"),
              (std::vector<std::string>{"accepted", "duplicateSuppressed", "duplicateSuppressed",
                                        "duplicateSuppressed"}));
    EXPECT_TRUE(f.stagingNames().empty());
}

TEST(SnapshotIngestorStagedTest, TwoProcessesIngestingTheSameNewContentGiveOneSnapshotAndOneDuplicate) {
    // Several rounds, each with new content, so the processes meet at different steps.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        IngestorFixture f;
        const RecoverySource source = f.addSource();
        // Round 0 uses 200,000 letters a and round 4 uses 200,004 letters e, so both the bytes and
        // the hash differ from round to round.
        const std::string content(200'000 + round, static_cast<char>('a' + round));
        const StagedCandidate candidates[] = {
            f.stage(source, "AutoRecovery save of Minutes.asd", content),
            f.stage(source, "AutoRecovery save of Minutes.asd", content),
        };
        const auto statuses = runInChildProcesses(2, [&](int index) {
            MetadataStore database(f.paths.metadataDatabaseURL(), f.logger);
            // Each child has its own copy of the fixture in memory, so two children drawing from
            // its numbered sequence would hand out the same identifiers. Random ones keep their
            // rows apart in the shared database.
            const auto ingestor = f.makeIngestor(&database, &RandomUUIDSource::shared());
            return ingestor->ingestStagedCandidate(candidates[index]) == sha256Hex(content) ? 0 : 1;
        });
        // Status 0 means that the child got the expected hash back. The process that loses the
        // race must report success as well, not a conflict.
        EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
        EXPECT_EQ(f.scalar("SELECT count(*) FROM snapshot;"), "1");
        // Both processes work out the same lineage key, and the second one to commit must join the
        // history that the first created.
        EXPECT_EQ(f.scalar("SELECT count(*) FROM document_history;"), "1");
        EXPECT_EQ(f.rows("SELECT outcome FROM capture_attempt ORDER BY outcome;"),
                  (std::vector<std::string>{"accepted", "duplicateSuppressed"}));
        // The process that stores the blob need not be the one whose snapshot commits first; the
        // other finds the blob there ("reused").
        const auto events = f.rows("SELECT event_type FROM health_event;");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(events[0] == "snapshot_accepted" || events[0] == "snapshot_reused_blob") << events[0];
        EXPECT_EQ(readFile(f.paths.blobURL(sha256Hex(content))), content);
        EXPECT_TRUE(f.stagingNames().empty());
    }
}

/// The stored preview of each snapshot, oldest snapshot first: "<file name>|<version>|<kind>|<text or
/// notice>".
std::vector<std::string> previews(IngestorFixture& f) {
    // The left join keeps snapshots that have no preview row and shows them with dashes. A preview
    // without text shows its notice instead. The order is by acceptance date, so tests that rely
    // on it advance the clock between ingests.
    return f.rows(
        "SELECT s.file_name || '|' || ifnull(p.generator_version, '-') || '|' || ifnull(p.kind, '-') || '|' "
        "|| "
        "ifnull(p.plain_text, ifnull(p.notice, '-')) FROM snapshot s LEFT JOIN snapshot_preview p ON "
        "p.snapshot_id = s.id ORDER BY s.accepted_at;");
}

TEST(SnapshotIngestorBackfillTest, WritesMissingAndOutdatedPreviewsNewestFirstWithinTheBatch) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    for (const char* name : {"One", "Two", "Three", "Four"}) {
        f.clock.advance(Seconds(1));
        f.ingestor->ingestStagedCandidate(f.stage(
            source, "AutoRecovery save of " + std::string(name) + ".asd", std::string("Text of ") + name));
    }
    // Leaves three kinds of snapshot behind: One and Two have no preview, Three has one from the
    // older generator v3, and Four is current. The replaced text of Three makes a rewrite visible,
    // since a changed version number alone would not prove that the text was prepared again.
    f.raw->exec(
        "DELETE FROM snapshot_preview WHERE snapshot_id IN (SELECT id FROM snapshot WHERE file_name LIKE "
        "'%One%' OR "
        "file_name LIKE '%Two%');"
        "UPDATE snapshot_preview SET generator_version = 'v3', plain_text = 'old text' WHERE snapshot_id = "
        "(SELECT id FROM snapshot WHERE file_name LIKE '%Three%');");

    // A batch of zero writes nothing, although three snapshots are due.
    f.ingestor->backfillMissingPreviews(0);
    EXPECT_EQ(previews(f), (std::vector<std::string>{
                               "AutoRecovery save of One.asd|-|-|-",
                               "AutoRecovery save of Two.asd|-|-|-",
                               "AutoRecovery save of Three.asd|v3|text|old text",
                               "AutoRecovery save of Four.asd|v4|text|Text of Four",
                           }));
    // Of the three that are due, newest first, the batch of two takes Three and Two and leaves
    // One. Four is newer still but current, so it uses up no place in the batch.
    f.ingestor->backfillMissingPreviews(2);
    EXPECT_EQ(previews(f), (std::vector<std::string>{
                               "AutoRecovery save of One.asd|-|-|-",
                               "AutoRecovery save of Two.asd|v4|text|Text of Two",
                               "AutoRecovery save of Three.asd|v4|text|Text of Three",
                               "AutoRecovery save of Four.asd|v4|text|Text of Four",
                           }));
    // Where zero wrote nothing, a negative size writes the one snapshot that is left. SQLite
    // likewise reads a negative LIMIT as no limit.
    f.ingestor->backfillMissingPreviews(-1);
    EXPECT_EQ(previews(f)[0], "AutoRecovery save of One.asd|v4|text|Text of One");
    EXPECT_TRUE(f.logEntries("snapshot_preview_failed").empty());
}

TEST(SnapshotIngestorBackfillTest, BlobsThatAreMissingOrUnreadableGetPlaceholders) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    f.ingestor->ingestStagedCandidate(f.stage(source, "AutoRecovery save of Missing.asd", "missing blob"));
    f.clock.advance(Seconds(1));
    f.ingestor->ingestStagedCandidate(
        f.stage(source, "AutoRecovery save of Unreadable.asd", "unreadable blob"));
    std::filesystem::remove(f.paths.blobURL(sha256Hex("missing blob")));
    std::filesystem::remove(f.paths.blobURL(sha256Hex("unreadable blob")));
    // A folder at the blob's path exists but cannot be read as a file. Unlike a file with its
    // permissions removed, it also fails for a test run as root.
    std::filesystem::create_directory(f.paths.blobURL(sha256Hex("unreadable blob")));
    // A row whose hash is a path: it names no blob, whatever file lies there.
    writeFile(f.folder / "secret.txt", "words that must not reach a preview");
    // The planted row borrows its history and source from an existing snapshot, and its date ten
    // seconds later puts it last in the listing. Clearing the previews afterwards makes the three
    // snapshots due together.
    f.raw->exec(
        "INSERT INTO snapshot SELECT 'BAD00000-0000-0000-0000-000000000000', history_id, '../secret.txt', "
        "source_id, source_kind, 'AutoRecovery save of Path.asd', accepted_at + 10, NULL, 1, 'v1' FROM "
        "snapshot "
        "LIMIT 1;"
        "DELETE FROM snapshot_preview;");
    // The first two characters of the hash name the folder, here two dots, so the path climbs two
    // levels from the blob folder to the text file. The file must really be there, or the
    // missing-blob notice expected below would say nothing about how such a hash is treated.
    ASSERT_TRUE(std::filesystem::exists(f.paths.blobURL("../secret.txt")));

    f.ingestor->backfillMissingPreviews(10);

    const std::string missing =
        "The stored snapshot blob is missing, so Quillstash could not prepare a preview.";
    EXPECT_EQ(previews(f),
              (std::vector<std::string>{
                  "AutoRecovery save of Missing.asd|v4|unreadable|" + missing,
                  "AutoRecovery save of Unreadable.asd|v4|unreadable|Quillstash could not prepare a "
                  "preview for this snapshot.",
                  "AutoRecovery save of Path.asd|v4|unreadable|" + missing,
              }));
    // DISTINCT folds the three placeholders into one row, so this match shows that they agree in
    // format, absent text and date.
    EXPECT_EQ(f.rows("SELECT DISTINCT source_format || '|' || quote(plain_text) || '|' || generated_at FROM "
                     "snapshot_preview;"),
              std::vector<std::string>{"unknown|NULL|1800000001.0"});  // stamped by the clock, one second on
    const auto entries = f.logEntries("snapshot_preview_failed");
    // A single entry for three placeholders: the folder that could not be read is logged, while a
    // missing blob and a hash that names no blob are answered with the notice alone.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].severity, "WARNING");
    EXPECT_EQ(entries[0].message, "Preparing a snapshot preview failed.");
    const std::string unreadablePath = f.paths.blobURL(sha256Hex("unreadable blob")).string();
    EXPECT_EQ(entries[0].details.at("error"), unreadablePath + ": Is a directory");
    EXPECT_EQ(entries[0].details.at("file_name"), "AutoRecovery save of Unreadable.asd");
    EXPECT_TRUE(entries[0].details.contains("snapshot_id"));
    EXPECT_EQ(entries[0].details.size(), 3u);
}

// Makes both the preparation and the saving of previews fail. The backfill has to report this in
// the log and return normally, since an exception would end the test at the call.
TEST(SnapshotIngestorBackfillTest, FailuresGoToTheRuntimeLogOnly) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    f.ingestor->ingestStagedCandidate(f.stage(source, "AutoRecovery save of Missing.asd", "missing blob"));
    f.ingestor->ingestStagedCandidate(
        f.stage(source, "AutoRecovery save of Unreadable.asd", "unreadable blob"));
    std::filesystem::remove(f.paths.blobURL(sha256Hex("missing blob")));
    std::filesystem::remove(f.paths.blobURL(sha256Hex("unreadable blob")));
    std::filesystem::create_directory(f.paths.blobURL(sha256Hex("unreadable blob")));
    // The trigger refuses placeholders as well as real previews, because both are inserted into
    // this table.
    f.raw->exec(
        "DELETE FROM snapshot_preview;"
        "CREATE TRIGGER refuse_previews BEFORE INSERT ON snapshot_preview "
        "BEGIN SELECT RAISE(ABORT, 'previews are refused'); END;");

    f.ingestor->backfillMissingPreviews(10);
    std::vector<std::string> messages;
    bool preparationErrorLogged = false;
    for (const auto& entry : f.logEntries("snapshot_preview_failed")) {
        messages.push_back(entry.message);
        if (entry.message == "Saving an unreadable snapshot preview failed.") {
            // The saving error is the later one, so the reason the blob could not be read travels
            // along as preparation_error and is not lost behind it.
            preparationErrorLogged =
                entry.details.contains("preparation_error") &&
                entry.details.at("preparation_error") ==
                    f.paths.blobURL(sha256Hex("unreadable blob")).string() + ": Is a directory";
        }
    }
    // Both snapshots were accepted at the same clock time, so newest first does not settle which
    // is handled first, and the messages are sorted before the comparison. The missing blob
    // accounts for one of them and the unreadable blob for two, one for preparing and one for
    // saving.
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{"Preparing a snapshot preview failed.",
                                                  "Saving a missing-blob preview placeholder failed.",
                                                  "Saving an unreadable snapshot preview failed."}));
    EXPECT_TRUE(preparationErrorLogged);
    EXPECT_EQ(f.scalar("SELECT count(*) FROM snapshot_preview;"), "0");

    // A selection that fails is reported and the call returns normally.
    f.raw->exec("ALTER TABLE snapshot_preview RENAME TO snapshot_preview_elsewhere;");
    // With the table renamed, the query that selects the snapshots fails before there is a
    // snapshot to blame, so the error goes under a category for the backfill as a whole.
    f.ingestor->backfillMissingPreviews(10);
    const auto entries = f.logEntries("snapshot_preview_backfill_failed");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].severity, "WARNING");
    EXPECT_EQ(entries[0].message, "Background preview backfill failed.");
    EXPECT_NE(entries[0].details.at("error").find("no such table"), std::string::npos)
        << entries[0].details.at("error");
}

/// Snapshots numbered `first` to `last` (their identifiers made from the number, accepted in that
/// order, each naming a blob that is not there), planted through `raw`; each with a current preview
/// when `withPreviews`.
void plantSnapshots(testing::RawDatabase& raw, int first, int last, bool withPreviews) {
    // The recursive query starts at first and counts up to last, so equal bounds give one row. The
    // starting row is not tested against last, so first must not be the larger of the two.
    const std::string numbers = "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) +
                                " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(last) + ") ";
    // The number fills the first eight hexadecimal digits of the identifier: 20001 becomes
    // 00004E21-0000-4000-8000-000000000000. plantedPreview builds the same form, so the two must
    // change together.
    const std::string id = "printf('%08X-0000-4000-8000-000000000000', i)";
    // The hash is the number padded to 64 hexadecimal digits, which has the form of a SHA-256
    // value, so a planted snapshot is handled as one with a missing blob and not as one with a
    // malformed hash.
    raw.exec(
        numbers +
        "INSERT INTO snapshot (id, history_id, blob_sha256, source_id, source_kind, file_name, "
        "accepted_at, byte_size, ingest_version) SELECT " +
        id +
        ", '00000000-0000-4000-8000-0000000000AA', printf('%064x', i), "
        "'00000000-0000-4000-8000-0000000000BB', 'wordRecoveryFile', 'Planted.asd', 1700000000.0 + i, 1, "
        "'v1' FROM n;");
    // The version written here has to match the generator's current one. After a change of
    // generator version, v4 would count as outdated and these snapshots would be due for a
    // backfill.
    if (withPreviews) {
        raw.exec(numbers +
                 "INSERT INTO snapshot_preview (snapshot_id, generator_version, kind, source_format, "
                 "generated_at) SELECT " +
                 id + ", 'v4', 'empty', 'unknown', 0 FROM n;");
    }
}

/// The generator version of the preview of planted snapshot `number`, or "-" when it has none.
std::string plantedPreview(IngestorFixture& f, int number) {
    // The inner query yields NULL when there is no preview, which ifnull turns into a dash.
    // Without the outer SELECT, a missing preview would give no row at all.
    return f.scalar(
        "SELECT ifnull((SELECT generator_version FROM snapshot_preview WHERE snapshot_id = "
        "printf('%08X-0000-4000-8000-000000000000', " +
        std::to_string(number) + ")), '-');");
}

// Measures the cost of a check by counting page reads. The first check of an ingestor goes through
// the 20,000 snapshots, and later ones must get by with a handful of reads, because the ingestor
// remembers how far it has looked.
TEST(SnapshotIngestorBackfillTest, AnIdleCheckReadsAFewPagesHoweverManySnapshotsThereAre) {
    // Declared ahead of the fixture, so it is in place when the connections open and is destroyed
    // after they have closed.
    FaultInjectingVFS vfs;
    IngestorFixture f;
    plantSnapshots(*f.raw, 1, 20000, true);
    // One connection with the smallest page cache: every page a check needs is read from the files.
    MetadataStore smallCache(f.paths.metadataDatabaseURL(), f.logger, 0, 1);
    const auto ingestor = f.makeIngestor(&smallCache);
    std::atomic<int> reads{0};
    vfs.observe([&](FaultInjectingVFS::Operation operation, std::string_view path) {
        // Counts reads of the database file and its write-ahead log, the two places a page can
        // come from, and leaves out the other files that SQLite reads.
        if (operation == FaultInjectingVFS::Operation::read &&
            (path.ends_with(".sqlite") || path.ends_with(".sqlite-wal"))) {
            ++reads;
        }
    });

    EXPECT_FALSE(ingestor->backfillMissingPreviewsIfNeeded(5));
    // exchange(0) returns the count and resets it, so the next limit applies to the next check
    // alone.
    EXPECT_GT(reads.exchange(0), 300) << "the first check looks at every snapshot";
    EXPECT_FALSE(ingestor->backfillMissingPreviewsIfNeeded(5));
    EXPECT_LE(reads.exchange(0), 16) << "later checks look at the newest row only";

    // A snapshot that another process adds without a preview is found, and only it is looked at.
    EXPECT_EQ(testing::runInChildProcesses(1,
                                           [&](int) {
                                               // The child's connection and its reads live in
                                               // another process, so they do not add to the counter
                                               // here, and the ingestor can learn of the new row
                                               // through the database alone.
                                               testing::RawDatabase other(f.paths.metadataDatabaseURL());
                                               plantSnapshots(other, 20001, 20001, false);
                                               return 0;
                                           }),
              std::vector<int>{0});
    EXPECT_TRUE(ingestor->backfillMissingPreviewsIfNeeded(5));
    EXPECT_LE(reads.exchange(0), 40) << "the search looks at the new row; the rest is writing its preview";
    vfs.observe(nullptr);
    // The blob of this snapshot does not exist, so what was written is a placeholder. It carries
    // the current version, which is why the check that follows finds nothing left to do.
    EXPECT_EQ(plantedPreview(f, 20001), "v4");
    EXPECT_FALSE(ingestor->backfillMissingPreviewsIfNeeded(5));
}

// SQLite gives a new row the highest row number plus one, so deleting row 3 of 3 frees that number
// for the next snapshot. A check that remembered the number alone would take the new row for the
// one it had already seen.
TEST(SnapshotIngestorBackfillTest, ASnapshotThatTakesTheRowNumberOfAGoneOneIsFound) {
    IngestorFixture f;
    plantSnapshots(*f.raw, 1, 3, true);
    // This check makes the ingestor remember row 3 as the newest one it has looked at, which sets
    // up the mix-up that the rest of the test is about.
    EXPECT_FALSE(f.ingestor->backfillMissingPreviewsIfNeeded(5));

    // The newest snapshot goes, and a new one without a preview gets its row number.
    f.raw->exec(
        "DELETE FROM snapshot_preview WHERE snapshot_id = printf('%08X-0000-4000-8000-000000000000', 3);"
        "DELETE FROM snapshot WHERE id = printf('%08X-0000-4000-8000-000000000000', 3);");
    plantSnapshots(*f.raw, 4, 4, false);
    // If the number were not reused, the checks below would pass without meeting the situation, so
    // the test stops here instead of going on.
    ASSERT_EQ(
        f.scalar("SELECT rowid FROM snapshot WHERE id = printf('%08X-0000-4000-8000-000000000000', 4);"),
        "3");

    EXPECT_TRUE(f.ingestor->backfillMissingPreviewsIfNeeded(5));
    EXPECT_EQ(plantedPreview(f, 4), "v4");
    EXPECT_FALSE(f.ingestor->backfillMissingPreviewsIfNeeded(5));
}

}  // namespace
}  // namespace inkvault
