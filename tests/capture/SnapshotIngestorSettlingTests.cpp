// How a staged capture is settled: the commit on the disk before the staged file goes, the queue row
// settled with the snapshot, staged files of settled rows removed, damaged blobs replaced.

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "InkvaultCore/capture/SnapshotIngestor.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "tests/capture/IngestorFixture.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/FaultInjectingVFS.hpp"

namespace inkvault {
namespace {

using testing::FaultInjectingVFS;
using testing::IngestorFixture;
using testing::readFile;
using testing::sha256Hex;
using testing::writeFile;

constexpr std::string_view recoveryName = "AutoRecovery save of Minutes.asd";

TEST(SnapshotIngestorSettlingTest, TheCommitIsOnTheDiskBeforeTheStagedFileGoes) {
    FaultInjectingVFS vfs;  // before the fixture opens its connections
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    const StagedCandidate candidate = f.stage(source, recoveryName, "draft");
    const auto stagedURL = f.paths.stagingDirectory() / candidate.stagedRelativePath;
    FaultInjectingFileManager files;
    const auto ingestor = f.makeIngestor(nullptr, nullptr, &files);

    std::mutex mutex;
    std::vector<std::string> steps;
    vfs.observe([&](FaultInjectingVFS::Operation operation, std::string_view path) {
        if (path.ends_with("-wal") && operation != FaultInjectingVFS::Operation::read) {
            std::lock_guard lock(mutex);
            steps.emplace_back(operation == FaultInjectingVFS::Operation::sync ? "sync log" : "write log");
        }
    });
    files.observeCalls([&](FileOperation operation, std::uint64_t, const std::filesystem::path& path) {
        if ((operation == FileOperation::removeItem || operation == FileOperation::removeFile) &&
            path == stagedURL) {
            std::lock_guard lock(mutex);
            steps.emplace_back("remove staged file");
        }
    });
    EXPECT_EQ(ingestor->ingestStagedCandidate(candidate), sha256Hex("draft"));
    vfs.observe(nullptr);

    // Everything written to the log before the staged file went (the snapshot's commit last) had
    // been synced by then.
    const auto removal = std::find(steps.begin(), steps.end(), "remove staged file");
    ASSERT_NE(removal, steps.end());
    ASSERT_NE(std::find(steps.begin(), removal, "write log"), removal);
    EXPECT_EQ(*std::prev(removal), "sync log");
    EXPECT_FALSE(std::filesystem::exists(stagedURL));
}

TEST(SnapshotIngestorSettlingTest, AStagedFileStaysUntilItsCommitCanBeSynced) {
    FaultInjectingVFS vfs;
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    const StagedCandidate candidate = f.stage(source, recoveryName, "draft");
    vfs.inject(FaultInjectingVFS::Operation::sync, "-wal", SQLITE_IOERR_FSYNC);

    // The capture has committed, so it has succeeded; only its durability is not yet known.
    EXPECT_EQ(f.ingestor->ingestStagedCandidate(candidate), sha256Hex("draft"));
    EXPECT_GE(vfs.failures(), 1);
    EXPECT_EQ(f.rows("SELECT status || '|' || sha256 FROM staged_candidate;"),
              std::vector<std::string>{"ingested|" + sha256Hex("draft")});
    EXPECT_EQ(f.stagingNames(), std::vector<std::string>{candidate.stagedRelativePath});
    const auto entries = f.logEntries("snapshot_ingest");
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].severity, "WARNING");
    EXPECT_EQ(entries[0].details.at("staged_path"),
              (f.paths.stagingDirectory() / candidate.stagedRelativePath).string());

    // Once the log can be synced, the file of the settled row goes.
    vfs.clear();
    EXPECT_EQ(f.ingestor->discardSettledStagedFiles(), 1);
    EXPECT_TRUE(f.stagingNames().empty());
    EXPECT_EQ(readFile(f.paths.blobURL(sha256Hex("draft"))), "draft");
}

TEST(SnapshotIngestorSettlingTest, AHelperKilledAfterItsSnapshotCommitsLeavesItsRowIngested) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    const std::string content = "a version captured just before the helper died";
    const std::string hash = sha256Hex(content);
    const StagedCandidate claimed = f.stage(source, recoveryName, content);
    const auto stagedURL = f.paths.stagingDirectory() / claimed.stagedRelativePath;

    const bool stopped = testing::killHelperWhereItStops([&](const std::function<void()>& stopHere) {
        MetadataStore database(f.paths.metadataDatabaseURL(), f.logger);
        // Killed as its staged file is about to go: after the commit, before the helper could mark
        // the row.
        FaultInjectingFileManager files;
        files.observeCalls([&](FileOperation operation, std::uint64_t, const std::filesystem::path& path) {
            if ((operation == FileOperation::removeItem || operation == FileOperation::removeFile) &&
                path == stagedURL) {
                stopHere();
            }
        });
        f.makeIngestor(&database, &RandomUUIDSource::shared(), &files)->ingestStagedCandidate(claimed);
    });
    ASSERT_TRUE(stopped) << "the helper ended before it removed its staged file";

    // The version is kept and its row says so: no claim to put back, no attempt that would find the
    // staged file missing and mark the row failed.
    EXPECT_EQ(f.rows("SELECT status || '|' || sha256 FROM staged_candidate;"),
              std::vector<std::string>{"ingested|" + hash});
    EXPECT_EQ(f.rows("SELECT blob_sha256 FROM snapshot;"), std::vector<std::string>{hash});
    StagedCandidateRepository queue(*f.store);
    f.clock.advance(Seconds(1));
    EXPECT_EQ(queue.resetStaleClaims(f.clock.now(), f.clock.now()), 0);
    EXPECT_EQ(testing::drainStagingQueue(queue, *f.ingestor, f.clock), 0U);

    // The staged file it left goes at the next helper's start.
    EXPECT_EQ(f.stagingNames(), std::vector<std::string>{claimed.stagedRelativePath});
    EXPECT_EQ(f.ingestor->discardSettledStagedFiles(), 1);
    EXPECT_TRUE(f.stagingNames().empty());
    EXPECT_EQ(readFile(f.paths.blobURL(hash)), content);
}

TEST(SnapshotIngestorSettlingTest, OnlyTheStagedFilesOfSettledRowsAreDiscarded) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    StagedCandidateRepository queue(*f.store);
    const auto row = [&](std::string_view content, StagedCandidateStatus status) {
        StagedCandidate candidate = f.stage(source, recoveryName, content);
        candidate.status = status;
        queue.insert(candidate);
        return candidate;
    };
    row("ingested", StagedCandidateStatus::ingested);
    row("failed", StagedCandidateStatus::failed);
    const std::string waiting = row("waiting", StagedCandidateStatus::staged).stagedRelativePath;
    const std::string claimed = row("claimed", StagedCandidateStatus::ingesting).stagedRelativePath;
    // A name that a settled row and a waiting row share stays for the waiting one.
    StagedCandidate again = row("shared", StagedCandidateStatus::failed);
    const std::string shared = again.stagedRelativePath;
    again.id = f.uuids.next();
    again.status = StagedCandidateStatus::staged;
    queue.insert(again);
    // No row, not a queue name, or not a regular file: not the queue's to remove.
    const std::string withoutRow = f.uuids.next().uuidString() + ".asd";
    writeFile(f.paths.stagingDirectory() / withoutRow, "no row");
    writeFile(f.paths.stagingDirectory() / "notes.txt", "not a queue file");
    const std::string folder = row("folder", StagedCandidateStatus::ingested).stagedRelativePath;
    std::filesystem::remove(f.paths.stagingDirectory() / folder);
    std::filesystem::create_directory(f.paths.stagingDirectory() / folder);

    EXPECT_EQ(f.ingestor->discardSettledStagedFiles(), 2);

    std::vector<std::string> kept{waiting, claimed, shared, withoutRow, "notes.txt", folder};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(f.stagingNames(), kept);
    EXPECT_EQ(f.ingestor->discardSettledStagedFiles(), 0);
}

TEST(SnapshotIngestorSettlingTest, DiscardingAFailedRowsFileTouchesOnlyAQueueFile) {
    IngestorFixture f;
    const RecoverySource source = f.addSource();
    const StagedCandidate candidate = f.stage(source, recoveryName, "draft");
    f.ingestor->discardStagedFile(candidate);
    EXPECT_TRUE(f.stagingNames().empty());
    EXPECT_NO_THROW(f.ingestor->discardStagedFile(candidate)) << "already gone";

    // A name from the shared database that is not a queue file name names no file.
    writeFile(f.paths.rootDirectory() / "outside.asd", "kept");
    StagedCandidate stray = candidate;
    stray.stagedRelativePath = "../outside.asd";
    f.ingestor->discardStagedFile(stray);
    EXPECT_EQ(readFile(f.paths.rootDirectory() / "outside.asd"), "kept");
}

TEST(SnapshotIngestorSettlingTest, ADamagedBlobIsReplacedByTheNextCaptureOfItsContent) {
    const std::string content = "the whole version";
    const std::string hash = sha256Hex(content);
    std::string flipped = content;
    flipped[4] = static_cast<char>(flipped[4] ^ 0x20);
    struct Damage {
        std::string bytes;  // what the blob file holds instead of the content
        std::string description;
    };
    const Damage damages[] = {
        {"the whole", "9 bytes instead of 17"},
        {flipped, "content of another hash (" + sha256Hex(flipped) + ")"},
    };
    for (const bool staged : {true, false}) {
        for (const Damage& damage : damages) {
            SCOPED_TRACE(std::string(staged ? "staged, " : "watched, ") + damage.description);
            IngestorFixture f;
            const RecoverySource source = f.addSource();
            // The same file saved twice with the same bytes; the blob is damaged in between.
            const auto capture = [&] {
                if (staged) {
                    EXPECT_EQ(f.ingestor->ingestStagedCandidate(f.stage(source, recoveryName, content)),
                              hash);
                } else {
                    (void)f.ingestor->ingestCandidate(source, f.writeCandidate(recoveryName, content));
                }
            };
            capture();
            ASSERT_EQ(readFile(f.paths.blobURL(hash)), content);
            std::filesystem::remove(f.paths.blobURL(hash));
            writeFile(f.paths.blobURL(hash), damage.bytes);

            capture();

            EXPECT_EQ(readFile(f.paths.blobURL(hash)), content);
            const auto entries = f.logEntries("blob_store");
            ASSERT_EQ(entries.size(), 1U);
            EXPECT_EQ(entries[0].severity, "WARNING");
            EXPECT_EQ(entries[0].details.at("damage"), damage.description);
            EXPECT_EQ(entries[0].details.at("content_hash"), hash);
            EXPECT_EQ(
                f.rows("SELECT event_type || ' ' || severity || ' ' || source_id FROM health_event "
                       "ORDER BY rowid;"),
                (std::vector<std::string>{"snapshot_accepted info " + source.id.uuidString(),
                                          "snapshot_integrity_failed warning " + source.id.uuidString()}));
            EXPECT_EQ(
                f.scalar("SELECT message FROM health_event WHERE event_type = 'snapshot_integrity_failed';"),
                "A stored copy of " + std::string(recoveryName) + " was damaged (" + damage.description +
                    ") and has been replaced by a new capture of the same content.");
            // The second save repeats the first: one snapshot, and no file left in `Staging`.
            EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM snapshot;"), "1");
            EXPECT_TRUE(f.stagingNames().empty());
        }
    }
}

}  // namespace
}  // namespace inkvault
