/*
 * Drives a staging service that copies recovery files out of watched folders into a staging folder
 * and queues a database row for each copy. A test typically writes a candidate, adds a source,
 * calls `stageWatchedCandidate` or `scanSourceNow`, and then compares four traces: staged files,
 * queue rows, health events and runtime log entries. Trouble is injected at a chosen call, through
 * an observed file manager, a failing SQLite file layer or a second connection that holds the
 * write lock. While that lock is held, rows wait as record files in the staging folder, and a
 * drain queues them later; with the manual executor this needs the order hold, stage, let go, run
 * the drain. A broker's end and restart are played by making another service over the same folders
 * and calling `recoverInterruptedCopies` on it.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/model/StagingRoom.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/watch/BrokerStagingService.hpp"
#include "InkvaultCore/watch/CandidateDeferred.hpp"
#include "InkvaultCore/watch/InterruptedStagingRecord.hpp"
#include "InkvaultCore/watch/LastStagedCopies.hpp"
#include "InkvaultCore/watch/PassedOverVersionsRecord.hpp"
#include "InkvaultCore/watch/StagedRowsInHand.hpp"
#include "platform/Errors.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/SafeFileIO.hpp"
#include "platform/SecurityScope.hpp"
#include "platform/Sleeper.hpp"
#include "platform/Timer.hpp"
#include "platform/WorkProgress.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/FaultInjectingVFS.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/watch/WatchTestSupport.hpp"

namespace inkvault {
namespace {

using testing::fileNamesIn;
using testing::readFile;
using testing::setModificationTime;
using testing::stagedCopyFiles;
using testing::writeFile;
using namespace std::chrono_literals;

/// The files of a staging folder but the broker's memory of its last copies, which stays there.
std::vector<std::string> stagingFolderFiles(const std::filesystem::path& staging) {
    auto names = fileNamesIn(staging);
    // The name may be absent, in which case nothing is erased. The record of interrupted copies is
    // deliberately not filtered, so a test that leaves a copy noted as under way must count that
    // record among the files it expects.
    std::erase(names, std::string(LastStagedCopies::fileName));
    return names;
}

/// A waiting row of a copy of `candidate` staged as `stagedName`.
StagedCandidate stagedRow(const UUID& sourceID, const std::filesystem::path& candidate,
                          const std::string& stagedName, Date now) {
    // The size is a fixed 1 and the modification time is left unset, whatever the candidate holds.
    // That is enough for the tests that use this row, because they compare staged names and order,
    // not sizes. Don't reuse it where a row is compared field by field with one the service made.
    StagedCandidate row;
    row.id = UUID::random();
    row.sourceID = sourceID;
    row.originalDisplayPath = candidate.native();
    row.stagedRelativePath = stagedName;
    row.observedSize = 1;
    row.stagedAt = now;
    row.updatedAt = now;
    return row;
}

/// What a broker remembers of a copy of `candidate` as it is now, taken well after the file's times
/// were set, with its row.
LastStagedCopies::Copy copyMadeOf(const std::filesystem::path& candidate, StagedCandidate row) {
    // The status is dereferenced without a check, so the candidate has to exist when this is
    // called.
    const FileStatus status = *itemStatus(candidate);
    // The later of the two times is needed because setting a modification time moves the status
    // change time to the present. With a modification time of 1'700'000'000 the change time is the
    // larger one, and the copy counts as taken 10 seconds after it.
    return LastStagedCopies::Copy{status, std::max(status.modificationDate, status.statusChangeDate) + 10s,
                                  std::nullopt, std::move(row)};
}

// Shares one pipeline fixture and one service per test. Tests that need injected faults, listed
// identifiers or a fresh state per table row build their own service or fixture instead and leave
// `service` idle.
class BrokerStagingServiceTest : public ::testing::Test {
  protected:
    std::vector<std::string> stagingFiles() const { return stagingFolderFiles(f.paths.stagingDirectory()); }

    // Joins type and message into one string, so a single vector comparison checks the number of
    // events, their order and their wording at once.
    std::vector<std::string> eventMessages() const {
        std::vector<std::string> messages;
        for (const auto& event : f.events()) {
            messages.push_back(event.eventType + ": " + event.message);
        }
        return messages;
    }

    testing::CapturePipelineFixture f;
    // Made from `f`, so it has to stay declared after it: members are initialised in declaration
    // order and destroyed in reverse, which lets the service go before the store, clock and logger
    // it was built on.
    std::shared_ptr<BrokerStagingService> service = f.makeStagingService();
};

// The plain path in full: one candidate gives one file, one row, one health event and a log entry,
// and the row's fields are compared one by one. The later tests check only what differs from this.
TEST_F(BrokerStagingServiceTest, AWatchedCandidateBecomesACompleteFileAndThenAStagedRow) {
    const auto folder = f.makeFolder("Word");
    const auto candidate = folder / "Document1.asd";
    writeFile(candidate, "recovered words");
    // The quarter second shows that the fraction of the time reaches the row. 0.25 is exact in
    // binary, so the later comparison for equality needs no tolerance.
    setModificationTime(candidate, 1'700'000'000.25);
    const auto source = f.addSource(folder);

    const auto row = service->stageWatchedCandidate(source, candidate);
    ASSERT_TRUE(row);
    const auto files = stagingFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], row->stagedRelativePath);
    EXPECT_TRUE(row->stagedRelativePath.ends_with(".asd"));
    // The canonical text of a UUID is 36 characters, so the first 36 are the identifier and the
    // rest is the extension. Parsing it and printing it again proves the case as well as the form.
    const auto fileID = UUID::fromString(row->stagedRelativePath.substr(0, 36));
    ASSERT_TRUE(fileID);
    EXPECT_EQ(fileID->uuidString(), row->stagedRelativePath.substr(0, 36));  // upper-case canonical text
    // The file and its row take separate identifiers. The tests with listed identifiers rely on
    // this: one copy uses up two numbers, first the file's and then the row's.
    EXPECT_NE(row->id, *fileID);
    EXPECT_EQ(readFile(f.paths.stagingDirectory() / files[0]), "recovered words");
    // "recovered words" is 9 + 1 + 5 = 15 bytes, the same number that the row has to give as its
    // observed size.
    EXPECT_EQ(itemStatus(f.paths.stagingDirectory() / files[0])->size, 15);

    EXPECT_EQ(row->sourceID, source.id);
    EXPECT_EQ(row->originalDisplayPath, candidate.native());
    EXPECT_EQ(row->observedSize, 15);
    EXPECT_EQ(row->observedMtime, Date(1'700'000'000.25));
    EXPECT_EQ(row->status, StagedCandidateStatus::staged);
    EXPECT_EQ(row->attemptCount, 0);
    EXPECT_EQ(row->stagedAt, f.clock.now());
    EXPECT_EQ(row->sha256, std::nullopt);
    EXPECT_EQ(row->claimedBy, std::nullopt);
    EXPECT_EQ(row->claimedAt, std::nullopt);
    EXPECT_EQ(row->lastErrorAt, std::nullopt);
    EXPECT_EQ(row->errorMessage, std::nullopt);
    EXPECT_EQ(f.staged(), std::vector<StagedCandidate>{*row});

    EXPECT_EQ(eventMessages(),
              std::vector<std::string>{
                  "broker_watch_staged_candidate: Broker staged Document1.asd for helper ingest."});
    const auto entries = f.log("broker_watch_staged_candidate");
    ASSERT_EQ(entries.size(), 2u);  // the event's own entry, then the service's
    EXPECT_EQ(entries[1].message,
              "Broker staged a watched recovery candidate into the shared staging queue.");
    EXPECT_EQ(entries[1].details, (std::map<std::string, std::string>{{"candidate_path", candidate.native()},
                                                                      {"source_id", source.id.uuidString()},
                                                                      {"staged_relative_path", files[0]}}));
}

// A name without an extension gives a bare 36-character identifier with no trailing dot, and
// ".ASD" is carried over without being lowered. The extension therefore starts at offset 36 in
// both cases.
TEST_F(BrokerStagingServiceTest, TheStagedNameKeepsTheExtensionAsItIs) {
    const auto folder = f.makeFolder("Word");
    const auto source = f.addSource(folder);
    writeFile(folder / "AutoRecovery save of Notes", "n");
    writeFile(folder / "Report.ASD", "r");

    const auto bare = service->stageWatchedCandidate(source, folder / "AutoRecovery save of Notes");
    const auto upper = service->stageWatchedCandidate(source, folder / "Report.ASD");
    ASSERT_TRUE(bare && upper);
    EXPECT_EQ(bare->stagedRelativePath.size(), 36u);
    EXPECT_EQ(upper->stagedRelativePath.substr(36), ".ASD");
    EXPECT_EQ(stagingFiles().size(), 2u);
}

// A refusal is an empty result here, not an exception, and it happens before the copy: neither a
// file, a row, an event nor a log entry may appear. The source is at fault in two cases, and the
// file in the three others.
TEST_F(BrokerStagingServiceTest, CandidatesThatAreNotForCaptureLeaveNoTrace) {
    const auto folder = f.makeFolder("Word");
    auto source = f.addSource(folder);
    for (const char* name : {"Document1.asd", "Quillstash Recovery of Plan.asd", "Marked.asd", "notes.txt"}) {
        writeFile(folder / name, name);
    }
    // The name "Marked.asd" gives nothing away, so this file can be refused only through the
    // marker put on it. "Quillstash Recovery of Plan.asd" carries no marker and covers refusal by
    // name.
    ManagedRecoveryArtifactMarker::mark(folder / "Marked.asd");

    // These two sources are changed in memory and not saved; the stored one stays enabled. An
    // empty result therefore shows that the call judges the source it is handed.
    auto disabled = source;
    disabled.enabled = false;
    auto unconfirmed = source;
    unconfirmed.sourceType = RecoverySourceType::wordAutoRecoverySuggested;
    unconfirmed.isUserConfirmedDefault = false;
    EXPECT_EQ(service->stageWatchedCandidate(disabled, folder / "Document1.asd"), std::nullopt);
    EXPECT_EQ(service->stageWatchedCandidate(unconfirmed, folder / "Document1.asd"), std::nullopt);
    for (const char* name : {"Quillstash Recovery of Plan.asd", "Marked.asd", "notes.txt"}) {
        EXPECT_EQ(service->stageWatchedCandidate(source, folder / name), std::nullopt) << name;
    }
    EXPECT_TRUE(stagingFiles().empty());
    EXPECT_TRUE(f.staged().empty());
    EXPECT_TRUE(f.events().empty());
    EXPECT_TRUE(f.log("broker_watch_staged_candidate").empty());
}

// Unlike a file that is merely not for capture, an entry that isn't a regular file is reported as
// an error. Both names end in ".asd", so the name alone would have let them through.
TEST_F(BrokerStagingServiceTest, ALinkOrAPipeInAWatchedFolderIsNeverFollowedOrRead) {
    const auto folder = f.makeFolder("Word");
    const auto source = f.addSource(folder);
    writeFile(f.folder / "private.txt", "not for the queue");
    std::filesystem::create_symlink(f.folder / "private.txt", folder / "Document1.asd");
    // A blocking open of a pipe for reading waits until a writer appears, and this one has none.
    // If the service opened it that way, the test would hang here rather than fail.
    ASSERT_EQ(::mkfifo((folder / "Document2.asd").c_str(), 0600), 0);

    for (const char* name : {"Document1.asd", "Document2.asd"}) {
        EXPECT_THROW(service->stageWatchedCandidate(source, folder / name), std::system_error) << name;
    }
    EXPECT_TRUE(stagingFiles().empty());  // no copy and no ".partial" left behind
    EXPECT_TRUE(f.staged().empty());
}

// The row decides what a failure means. Before the row is in, a failure undoes the copy and
// reaches the caller; once it is in, a failed event is only logged, because throwing would tell
// the caller that a queued version had not been staged.
TEST_F(BrokerStagingServiceTest, AWatchedCandidateWhoseRowFailsLeavesNoCopyAndOneWhoseEventFailsKeepsItsRow) {
    struct Case {
        const char* description;
        bool eventFails;  // else the insert fails
        /// Whether the call fails: a failed insert does, a failed event after a queued row never.
        bool throws;
        std::size_t rowsLeft;
    };
    for (const auto& c : std::vector<Case>{{"the insert fails", false, true, 0},
                                           {"the health event fails", true, false, 1}}) {
        SCOPED_TRACE(c.description);
        // A fixture per case, because the case drops a table and its store is of no use to the
        // next one.
        testing::CapturePipelineFixture fixture;
        const auto staging = fixture.makeStagingService();
        const auto folder = fixture.makeFolder("Word");
        writeFile(folder / "Document1.asd", "d");
        const auto source = fixture.addSource(folder);
        if (c.eventFails) {
            // With its table gone, the insert of the event fails while the insert of the row, made
            // earlier to another table, still succeeds. Dropping the other table fails the row
            // instead.
            fixture.store().execute("DROP TABLE health_event;");
        } else {
            fixture.store().execute("DROP TABLE staged_candidate;");
        }

        bool threw = false;
        try {
            (void)staging->stageWatchedCandidate(source, folder / "Document1.asd");
        } catch (const std::exception&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.throws);
        // A queued row keeps its complete file; a copy without its row is taken out again.
        const auto files = stagingFolderFiles(fixture.paths.stagingDirectory());
        ASSERT_EQ(files.size(), c.rowsLeft);
        if (c.rowsLeft > 0) {
            EXPECT_FALSE(files[0].ends_with(".partial"));
            const auto rows = fixture.staged();
            ASSERT_EQ(rows.size(), c.rowsLeft);
            EXPECT_EQ(rows[0].stagedRelativePath, files[0]);
            // The event's failure is logged; the copy is told as staged all the same.
            const auto failed = fixture.log("broker_staging_events");
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].severity, "WARNING");
            EXPECT_EQ(failed[0].details.at("event_type"), "broker_watch_staged_candidate");
            // One entry and not the two of the plain path: the event's own entry is missing
            // because the event could not be written, and the service's entry remains.
            EXPECT_EQ(fixture.log("broker_watch_staged_candidate").size(), 1u);
        } else {
            EXPECT_TRUE(fixture.log("broker_watch_staged_candidate").empty());
            ASSERT_EQ(fixture.log("broker_staging_refused").size(), 1u) << "the copy taken out is told";
        }
    }
}

// Checks the order of steps from outside: the file has to be complete under its final name before
// a row names it. The reader uses its own connection and repeats its look for as long as the
// writer works, so it can meet states between the steps.
TEST_F(BrokerStagingServiceTest, AReaderOfTheQueueNeverSeesAnIncompleteFile) {
    const auto folder = f.makeFolder("Word");
    const auto source = f.addSource(folder);
    constexpr int candidateCount = 24;
    // 1 MiB and 17 bytes, large enough that a copy takes a while and not a round number of blocks.
    // The reader compares sizes only, so a file cut short shows as a size other than 1,048,593.
    const std::string content(1024 * 1024 + 17, 'q');
    for (int i = 0; i < candidateCount; ++i) {
        writeFile(folder / ("Document" + std::to_string(i) + ".asd"), content);
    }

    // Another connection, as the helper has, reads the queue and the folder while the broker writes.
    std::atomic<bool> writing{true};
    // This vector and the counter below are written by the reader thread without a lock. The main
    // thread reads them only after `join`, which orders the accesses; reading them earlier would
    // be a data race.
    std::vector<std::string> violations;
    std::size_t rowsSeen = 0;
    std::thread reader([&] {
        MetadataStore helperStore(f.paths.metadataDatabaseURL(), nullptr);
        StagedCandidateRepository queue(helperStore);
        std::set<std::string> checked;
        while (true) {
            // Read before the pass, not after it. When the writer finishes in the middle of a
            // pass, the reader sees false and goes round once more, so its final pass starts after
            // the last row was queued and can't miss it.
            const bool last = !writing.load();
            for (const auto& row : queue.candidates(StagedCandidateStatus::staged)) {
                if (row.stagedRelativePath.ends_with(".partial")) {
                    violations.push_back("row names a partial file: " + row.stagedRelativePath);
                }
                // A name is checked the first time it is seen and skipped afterwards. The set's
                // size then serves as the number of distinct rows that were seen.
                if (!checked.insert(row.stagedRelativePath).second) {
                    continue;
                }
                const auto status = itemStatus(f.paths.stagingDirectory() / row.stagedRelativePath);
                if (!status || status->size != static_cast<std::int64_t>(content.size())) {
                    violations.push_back("row names an incomplete file: " + row.stagedRelativePath);
                }
            }
            for (const auto& name : stagingFolderFiles(f.paths.stagingDirectory())) {
                // The file may have been renamed between the listing and this call, as a
                // ".partial" is when it gets its final name. An empty status is therefore passed
                // over and not taken as a violation.
                const auto status = itemStatus(f.paths.stagingDirectory() / name);
                // Hidden names are no queue entries (the broker's note of the copies under way).
                if (!name.starts_with(".") && !name.ends_with(".partial") && status &&
                    status->size != static_cast<std::int64_t>(content.size())) {
                    violations.push_back("an incomplete file under its final name: " + name);
                }
            }
            rowsSeen = checked.size();
            if (last) {
                return;
            }
        }
    });
    for (int i = 0; i < candidateCount; ++i) {
        service->stageWatchedCandidate(source, folder / ("Document" + std::to_string(i) + ".asd"));
    }
    writing = false;
    reader.join();

    EXPECT_EQ(violations, std::vector<std::string>{});
    // Proves that the reader really saw the whole queue. Without this, a reader that found nothing
    // at all would report no violations and the test would pass.
    EXPECT_EQ(rowsSeen, static_cast<std::size_t>(candidateCount));
}

// The lookup of the source comes first, so an unknown identifier leaves neither an event nor a log
// entry. Domain, code and text are all pinned, since callers may tell errors apart by them.
TEST_F(BrokerStagingServiceTest, ScanningAnUnknownSourceFailsWithoutWriting) {
    try {
        service->scanSourceNow(*UUID::fromString("00000000-0000-0000-0000-0000000000EE"));
        FAIL() << "expected an error";
    } catch (const BrokerStagingServiceError& error) {
        EXPECT_EQ(error.domain(), "Inkvault.BrokerStagingService");
        EXPECT_EQ(error.code(), 1);
        EXPECT_STREQ(error.what(), "The selected recovery source could not be found.");
    }
    EXPECT_TRUE(f.events().empty());
    EXPECT_TRUE(f.log().empty());
}

// Here a scan gives an empty result without an error, and the stored source stays as it was, so a
// skipped source doesn't look freshly visited.
TEST_F(BrokerStagingServiceTest, ASourceThatIsNotConfirmedAndEnabledIsNotScanned) {
    const auto folder = f.makeFolder("Word");
    writeFile(folder / "Document1.asd", "d");
    const auto disabled = f.addSource(folder);
    f.sources().setEnabled(false, disabled.id);
    // Moves the clock past the moment at which the disabled source was written. If the scan
    // stamped that source with the current time, the reloaded copy would no longer equal the one
    // taken before.
    f.clock.advance(Seconds(1));
    // A suggested Word folder that the user has not confirmed.
    const auto unconfirmed =
        f.sources().createSource(folder, std::nullopt, RecoverySourceType::wordAutoRecoverySuggested, false);

    for (const auto& id : {disabled.id, unconfirmed.id}) {
        const auto before = f.reload(id);
        const auto result = service->scanSourceNow(id);
        EXPECT_EQ(result, BrokerScanResult{});
        EXPECT_FALSE(result.foundCandidatesToStage());
        EXPECT_EQ(f.reload(id), before);
    }
    EXPECT_TRUE(stagingFiles().empty());
    EXPECT_TRUE(f.events().empty());
    EXPECT_TRUE(f.log().empty());
}

// The same removed folder as in the next test, but with a source made with `true` as its third
// argument. This one counts as a refused access with an event; the plain one there counts as a
// missing folder without an event.
TEST_F(BrokerStagingServiceTest, AFolderThatCannotBeOpenedAsksForPermission) {
    const auto folder = f.makeFolder("Bookmarked");
    auto source = f.addSource(folder, RecoverySourceType::customFolder, true);
    // Two odd, different times, saved before the scan. Finding 42 and 43 again afterwards shows
    // that a refused folder leaves both alone and doesn't swap or refresh them.
    source.lastActivityAt = Date(42);
    source.lastSuccessfulAccessAt = Date(43);
    f.saveSource(source);
    std::filesystem::remove(folder);

    // Recorded on the source and in an event, and not an error of the scan: what it found.
    BrokerScanResult refused;
    refused.unreadableFolder = UnreadableRecoveryFolder{
        RecoverySourceStatus::needsPermission, "permission_denied",
        "Quillstash could not access this recovery folder. Reauthorize it from Watched Locations."};
    EXPECT_EQ(service->scanSourceNow(source.id), refused);
    const auto stored = f.reload(source.id);
    EXPECT_EQ(stored.status, RecoverySourceStatus::needsPermission);
    EXPECT_EQ(stored.lastErrorCode, "permission_denied");
    EXPECT_EQ(stored.lastErrorMessage,
              "Quillstash could not access this recovery folder. Reauthorize it from Watched Locations.");
    EXPECT_EQ(stored.lastActivityAt, Date(42));
    EXPECT_EQ(stored.lastSuccessfulAccessAt, Date(43));
    EXPECT_EQ(eventMessages(),
              std::vector<std::string>{"source_permission_denied: Quillstash could not access this "
                                       "recovery folder. Reauthorize it from Watched Locations."});
    EXPECT_EQ(f.events()[0].severity, HealthSeverity::warning);
    EXPECT_TRUE(f.log("protected_folder_access").empty());
}

// The outcome is stored on the source and returned, and no health event is written. Compare the
// refused access above, which does write one.
TEST_F(BrokerStagingServiceTest, AMissingFolderNeedsAttentionWithoutAnEvent) {
    const auto folder = f.makeFolder("Gone");
    const auto source = f.addSource(folder);
    std::filesystem::remove(folder);

    BrokerScanResult missing;
    missing.unreadableFolder =
        UnreadableRecoveryFolder{RecoverySourceStatus::needsAttention, "missing_folder",
                                 "The recovery folder path is no longer available."};
    EXPECT_EQ(service->scanSourceNow(source.id), missing);
    const auto stored = f.reload(source.id);
    EXPECT_EQ(stored.status, RecoverySourceStatus::needsAttention);
    EXPECT_EQ(stored.lastErrorCode, "missing_folder");
    EXPECT_EQ(stored.lastErrorMessage, "The recovery folder path is no longer available.");
    EXPECT_TRUE(f.events().empty());
}

// Runs one scan per table row and follows its numbers through the result, the queue, the folder,
// the event and the source. In the result, the first number is the files staged and the second the
// files skipped as managed.
TEST_F(BrokerStagingServiceTest, AScanStagesThePreferredFileOfEveryDocumentAndReportsIt) {
    // The expected events are whole strings of type and message, so singular and plural wording
    // ("1 recovery file", "3 recovery files") is checked too. `logCategory` is where the scan's
    // own entry is looked for.
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> marked;
        BrokerScanResult result;
        bool foundCandidatesToStage;
        std::vector<std::string> events;
        std::string logCategory;
    };
    // A scan that stages something reports only that, even if it also skipped managed files: the
    // first row skips one and still has a single event. The skip gets its own event only when
    // nothing was staged, and an empty folder gets a log entry and no event.
    const std::vector<Case> cases{
        {{"AutoRecovery save of A.asd", "AutoRecovery save of B.asd", "AutoRecovery save of C.asd",
          "Inkvault Recovery of A.asd"},
         {},
         {3, 1, {}},
         true,
         {"broker_scan_staged_candidates: Broker staged 3 recovery files for helper ingest."},
         "broker_scan_staged_candidates"},
        // One name group, a hidden file and a file in a subfolder: one file staged.
        {{"AutoRecovery save of A.asd", "AutoRecovery save of A 2.asd", ".AutoRecovery save of H.asd",
          "Sub/AutoRecovery save of S.asd"},
         {},
         {1, 0, {}},
         true,
         {"broker_scan_staged_candidates: Broker staged 1 recovery file for helper ingest."},
         "broker_scan_staged_candidates"},
        {{"Restored.asd"},
         {"Restored.asd"},
         {0, 1, {}},
         false,
         {"broker_scan_skipped_managed_artifacts: Broker scan skipped 1 Quillstash-managed recovery "
          "artifact."},
         "broker_scan_skipped_managed_artifacts"},
        {{"Quillstash Recovery of A.asd", "Inkvault Recovery of B.asd"},
         {},
         {0, 2, {}},
         false,
         {"broker_scan_skipped_managed_artifacts: Broker scan skipped 2 Quillstash-managed recovery "
          "artifacts."},
         "broker_scan_skipped_managed_artifacts"},
        {{}, {}, {0, 0, {}}, false, {}, "broker_scan_no_candidates"},
    };
    int number = 0;
    for (const auto& c : cases) {
        // A fresh fixture per row keeps the events and queue of one scan out of the counts of the
        // next.
        testing::CapturePipelineFixture fixture;
        const auto scanning = fixture.makeStagingService();
        const auto folder = fixture.makeFolder("Word" + std::to_string(++number));
        int age = 0;
        for (const auto& name : c.files) {
            writeFile(folder / name, name);
            // Gives the files rising times of 1001, 1002 and so on in list order, so that no two
            // files of a group are equally old and the choice between them doesn't hang on how
            // fast they were written.
            setModificationTime(folder / name, 1'000 + ++age);
        }
        for (const auto& name : c.marked) {
            ManagedRecoveryArtifactMarker::mark(folder / name);
        }
        const auto source = fixture.addSource(folder);
        // Puts 30 seconds between adding the source and scanning it, so the activity and access
        // times checked below can come only from the scan.
        fixture.clock.advance(Seconds(30));

        const BrokerScanResult result = scanning->scanSourceNow(source.id);
        EXPECT_EQ(result, c.result) << number;
        EXPECT_EQ(result.foundCandidatesToStage(), c.foundCandidatesToStage) << number;
        EXPECT_EQ(fixture.staged().size(), static_cast<std::size_t>(c.result.stagedCount)) << number;
        EXPECT_EQ(stagingFolderFiles(fixture.paths.stagingDirectory()).size(),
                  static_cast<std::size_t>(c.result.stagedCount))
            << number;
        std::vector<std::string> events;
        for (const auto& event : fixture.events()) {
            events.push_back(event.eventType + ": " + event.message);
        }
        EXPECT_EQ(events, c.events) << number;
        const auto entries = fixture.log(c.logCategory);
        ASSERT_FALSE(entries.empty()) << number;
        // The last entry is taken because a health event logs itself under the same category
        // first; the service's own entry, which has the folder's path, comes after it.
        EXPECT_EQ(entries.back().details.at("directory_path"), folder.native()) << number;
        const auto stored = fixture.reload(source.id);
        EXPECT_EQ(stored.status, RecoverySourceStatus::ready) << number;
        EXPECT_EQ(stored.lastActivityAt, fixture.clock.now()) << number;
        EXPECT_EQ(stored.lastSuccessfulAccessAt, fixture.clock.now()) << number;
    }
}

// Covers the text and the exact details of the scan's entries. The second scan runs over the
// emptied folder and has to add one entry of its own, under another category.
TEST_F(BrokerStagingServiceTest, TheScanLogsWhatItStaged) {
    const auto folder = f.makeFolder("Word");
    writeFile(folder / "AutoRecovery save of A.asd", "a");
    const auto source = f.addSource(folder);
    service->scanSourceNow(source.id);
    const auto entry = f.log("broker_scan_staged_candidates").back();
    EXPECT_EQ(entry.message, "Broker staged recovery candidates into the shared staging queue.");
    EXPECT_EQ(entry.details, (std::map<std::string, std::string>{{"directory_path", folder.native()},
                                                                 {"source_id", source.id.uuidString()},
                                                                 {"staged_count", "1"}}));

    std::filesystem::remove(folder / "AutoRecovery save of A.asd");
    service->scanSourceNow(source.id);
    const auto empty = f.log("broker_scan_no_candidates");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].message, "Broker scan found no candidate recovery files to stage.");
}

// Two of the three files are expected, so at least one comes from below the top level. The plain
// source in the table above staged nothing from its `Sub` folder; the source type is what makes
// the difference.
TEST_F(BrokerStagingServiceTest, AnOfficeFolderIsScannedBelowItsTopLevel) {
    const auto folder = f.makeFolder("Excel");
    writeFile(folder / "~ar1.xar", "1");
    writeFile(folder / "Sub" / "~ar2.xar", "2");
    writeFile(folder / "Office" / "~ar3.xar", "3");
    const auto source = f.addSource(folder, RecoverySourceType::excelAutoRecoveryFixed);
    EXPECT_EQ(service->scanSourceNow(source.id), (BrokerScanResult{2, 0, {}}));
}

/// Identifiers from a fixed list, so a test knows the staged names in advance.
class ListedUUIDSource final : public UUIDSource {
  public:
    // The prefix is 24 characters and the counter is padded to 12, which makes 36, with one more
    // for the terminating zero. Counting up before use makes the first identifier end in
    // 000000000001. The lock keeps numbers unique if calls come from more than one thread.
    UUID next() override {
        std::lock_guard lock(mutex_);
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", ++counter_);
        return UUID::fromString(text).value();
    }

  private:
    std::mutex mutex_;
    int counter_ = 0;
};

// An error in the middle of a scan is thrown to the caller, but the work before it is not undone:
// A stays queued, and C is not tried. No event tells of the one staged file, since the scan's
// summary comes at its end.
TEST_F(BrokerStagingServiceTest, AFailedCopyEndsTheScanAndKeepsWhatWasQueued) {
    const auto folder = f.makeFolder("Scoped");
    for (const char* name :
         {"AutoRecovery save of A.asd", "AutoRecovery save of B.asd", "AutoRecovery save of C.asd"}) {
        writeFile(folder / name, name);
    }
    const auto source = f.addSource(folder, RecoverySourceType::customFolder, true);
    ListedUUIDSource ids;
    BrokerStagingService scanning(f.paths, f.sources(), *f.stagedCandidates, BookmarkAccessManager(),
                                  CandidateClassifier(), *f.healthEvents, f.logger, f.clock, ids);
    // The first copy takes identifiers 1 (file) and 2 (row); the second copy's partial name is taken.
    std::filesystem::create_directories(f.paths.stagingDirectory());
    // The first copy uses identifiers 1 and 2, so the second one wants number 3 for its file. As
    // that partial name exists already, making it fails, which places the error exactly at the
    // second candidate.
    writeFile(f.paths.stagingDirectory() / "00000000-0000-4000-8000-000000000003.asd.partial", "in the way");

    EXPECT_THROW(scanning.scanSourceNow(source.id), std::system_error);
    const auto queued = f.staged();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].originalDisplayPath, (folder / "AutoRecovery save of A.asd").native());
    // The scan had marked the source as processing before it copied, and an error leaves it so. A
    // scan that was asked to stop puts it back to ready instead, as the next test shows.
    EXPECT_EQ(f.reload(source.id).status, RecoverySourceStatus::processing);
    EXPECT_TRUE(f.events().empty());
    // The scan's access was released, with its entry.
    EXPECT_EQ(SecurityScopeRegistry::shared().activeCount(folder), 0u);
    const auto access = f.log("protected_folder_access");
    // One entry for taking the access and one for giving it back. The pair has to be complete even
    // though the scan ended by an exception, so the release can't depend on reaching the end of
    // the scan.
    ASSERT_EQ(access.size(), 2u);
    EXPECT_EQ(access[0].message, "App broker acquired protected-folder access.");
    EXPECT_EQ(access[1].message, "App broker released protected-folder access.");
    EXPECT_EQ(access[1].details, (std::map<std::string, std::string>{{"directory_path", folder.native()},
                                                                     {"reason", "scan_source"},
                                                                     {"source_id", source.id.uuidString()}}));
}

// Stopping is checked inside a copy and not just between files. The copy under way is dropped
// together with its partial file, the finished one keeps its row, and the caller learns of it
// through `CancellationError`.
TEST_F(BrokerStagingServiceTest, AStoppedScanKeepsWhatWasQueuedLeavesNoPartialCopyAndTheSourceReady) {
    const auto folder = f.makeFolder("Scoped");
    // Each candidate is copied in several chunks.
    for (const char* name :
         {"AutoRecovery save of A.asd", "AutoRecovery save of B.asd", "AutoRecovery save of C.asd"}) {
        // Index 21 is the letter after "AutoRecovery save of ", which has 21 characters. File A is
        // therefore 600,000 times 'A', and reading the staged copy back tells which candidate it
        // came from.
        writeFile(folder / name, std::string(600'000, name[21]));
    }
    const auto source = f.addSource(folder, RecoverySourceType::customFolder, true);
    ListedUUIDSource ids;
    FaultInjectingFileManager files;
    std::stop_source stop;
    // The caller asks to stop once the second copy has written its first chunk.
    int partialFiles = 0;
    // The conditions run from left to right, so the counter moves only on writes to the second
    // copy's partial file, whose identifier ends in 3. The stop is requested once, at the first of
    // these writes, while most of the 600,000 bytes are still to come.
    files.observeCalls([&](FileOperation operation, std::uint64_t, const std::filesystem::path& path) {
        if (operation == FileOperation::writeFile && path.extension() == ".partial" &&
            path.filename().string().find("000000000003") != std::string::npos && ++partialFiles == 1) {
            stop.request_stop();
        }
    });
    BrokerStagingService scanning(f.paths, f.sources(), *f.stagedCandidates, BookmarkAccessManager(),
                                  CandidateClassifier(), *f.healthEvents, f.logger, f.clock, ids, files);

    EXPECT_THROW(scanning.scanSourceNow(source.id, stop.get_token()), CancellationError);

    const auto queued = f.staged();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].originalDisplayPath, (folder / "AutoRecovery save of A.asd").native());
    EXPECT_EQ(stagingFiles(), std::vector<std::string>{queued[0].stagedRelativePath});
    EXPECT_EQ(readFile(f.paths.stagingDirectory() / queued[0].stagedRelativePath), std::string(600'000, 'A'));
    const auto reloaded = f.reload(source.id);
    // Being asked to stop is not a fault of the folder, so the source gets no error code and isn't
    // left in processing.
    EXPECT_EQ(reloaded.status, RecoverySourceStatus::ready);
    EXPECT_EQ(reloaded.lastErrorCode, std::nullopt);
    EXPECT_TRUE(f.events().empty());
    EXPECT_TRUE(f.log("broker_scan_staged_candidates").empty());
    EXPECT_EQ(SecurityScopeRegistry::shared().activeCount(folder), 0u);
}

// The counterpart of the tests with a source made with `true`: here no access is taken and
// released, so the log has no entries about it.
TEST_F(BrokerStagingServiceTest, AFolderReachedByItsPathNeedsNoAccessEntries) {
    const auto folder = f.makeFolder("Plain");
    writeFile(folder / "AutoRecovery save of A.asd", "a");
    const auto source = f.addSource(folder);
    EXPECT_EQ(service->scanSourceNow(source.id), (BrokerScanResult{1, 0, {}}));
    EXPECT_TRUE(f.log("protected_folder_access").empty());
}

void appendTo(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

/// Another writer at work on a candidate while the broker copies it: `change` runs as the copy asks
/// for the candidate's second chunk, during the first `changedCopies` copies.
struct ChangingCandidate {
    // One changed copy is the default, which lets the service's second try succeed. A number above
    // the service's limit of tries makes a candidate that doesn't settle.
    ChangingCandidate(std::filesystem::path file, std::function<void()> write, int copiesChanged = 1)
        : candidate(std::move(file)), change(std::move(write)), changedCopies(copiesChanged) {}

    std::filesystem::path candidate;
    std::function<void()> change;
    int changedCopies;

    int copies = 0;
    // Counts reads since the candidate was last opened. It has to start again at each open;
    // otherwise the second copy would go on from the first one's count and never reach exactly 2.
    int readsOfThisCopy = 0;
    /// The queue's waiting rows at each sync, in order.
    std::vector<std::size_t> rowsAtSyncs;

    // The observer keeps `this` and a reference to the fixture, so both have to outlive the
    // service's calls, and this object must not be moved or copied after the call.
    void observe(FaultInjectingFileManager& files, testing::CapturePipelineFixture& fixture) {
        files.observeCalls(
            [this, &fixture](FileOperation operation, std::uint64_t, const std::filesystem::path& path) {
                // An open of the candidate is taken as the start of a copy. By its second read the
                // first chunk has already been taken, so a change made then leaves a copy that
                // mixes old and new content, or one that lacks the end.
                if (operation == FileOperation::openFile && path == candidate) {
                    ++copies;
                    readsOfThisCopy = 0;
                } else if (operation == FileOperation::readFile && path == candidate &&
                           ++readsOfThisCopy == 2 && copies <= changedCopies) {
                    change();
                } else if (operation == FileOperation::synchronizeFile) {
                    // Records the length of the queue at the moment of the sync. A later check
                    // that the last value is 0 proves that the row was inserted after the data had
                    // been forced to the disk.
                    rowsAtSyncs.push_back(fixture.staged().size());
                }
            });
    }
};

/// A copy of `candidate` that its broker's ending cut short: noted as under way, never ended, its
/// ".partial" file left in `Staging`.
void leaveCopyUnderWay(const BrokerStagingService& service, const RecoverySource& source,
                       const std::filesystem::path& candidate, const std::filesystem::path& staging,
                       Date now) {
    const auto status = itemStatus(candidate, FileManager::defaultManager());
    // Inside a helper this ends only the helper, not the test that called it. The calling tests
    // notice a missing file through their own counts.
    ASSERT_TRUE(status.has_value());
    const std::string stagedName = UUID::random().uuidString() + ".asd";
    (void)InterruptedStagingRecord(service.interruptedCopiesRecordURL(), FileManager::defaultManager())
        .beginCopy(candidate, source.id, status->size, status->modificationDate, stagedName, now,
                   /*tryNow=*/true);
    // Only the partial file is written and the final name stays free. That is what tells a copy
    // cut short from a whole copy that merely lacks its row, which the recovery treats in another
    // way.
    writeFile(staging / (stagedName + ".partial"), "half a copy");
}

// Two notes of the same version, met in one pass, count as one ending and not two, since one
// broker can end only once. That one ending gives the stall limit of 40 seconds; both partial
// files go.
TEST_F(BrokerStagingServiceTest, TheFirstBrokerPassRemovesTheUnfinishedCopiesAnEndedBrokerLeftAndSaysSo) {
    const auto folder = f.makeFolder("Word");
    const auto source = f.addSource(folder);
    writeFile(folder / "Large.asd", "large");
    const auto staging = f.paths.stagingDirectory();
    leaveCopyUnderWay(*service, source, folder / "Large.asd", staging, f.clock.now());
    leaveCopyUnderWay(*service, source, folder / "Large.asd", staging, f.clock.now());
    const std::string queued = UUID::random().uuidString() + ".asd";
    writeFile(staging / queued, "a complete staged file");  // the helper's to take
    f.stagedCandidates->insert(stagedRow(source.id, folder / "Large.asd", queued, f.clock.now()));
    // Two partial files, the queued file and the record that notes the copies under way.
    ASSERT_EQ(stagingFiles().size(), 4u);

    service->recoverInterruptedCopies();
    EXPECT_EQ(stagingFiles(), (std::vector<std::string>{InterruptedStagingRecord::fileName, queued}))
        << "the unfinished copies are gone, the staged file and the record stay";
    const auto removed = f.log("broker_staging_interruptions");
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0].details.at("endings"), "1");
    EXPECT_EQ(removed[0].details.at("stall_limit_seconds"), "40");
    EXPECT_EQ(removed[1].message,
              "Removed the unfinished copies that an ended broker left in the staging folder.");
    EXPECT_EQ(removed[1].details.at("removed_count"), "2");

    // The same service is asked again, now with a partial file that would belong to a running
    // copy. Removing it would destroy work in progress, so the cleaning is bound to the first pass
    // and the log doesn't grow.
    writeFile(staging / (UUID::random().uuidString() + ".partial"), "a copy under way now");
    service->recoverInterruptedCopies();
    EXPECT_EQ(stagingFiles().size(), 3u) << "only the first pass of a broker removes them";
    EXPECT_EQ(f.log("broker_staging_interruptions").size(), 2u);
}

// The lookup goes from a staged file back to the recovery file through the note of the copy. It
// works with and without the ".partial" ending, and a name without a note gives an empty result.
TEST_F(BrokerStagingServiceTest, ACopyUnderWayInTheStagingFolderIsKnownByTheRecoveryFileItCopies) {
    const auto folder = f.makeFolder("Word");
    const auto source = f.addSource(folder);
    writeFile(folder / "Large.asd", "large");
    leaveCopyUnderWay(*service, source, folder / "Large.asd", f.paths.stagingDirectory(), f.clock.now());
    std::filesystem::path partial;
    for (const auto& name : stagingFiles()) {
        if (name.ends_with(".partial")) {
            partial = f.paths.stagingDirectory() / name;
        }
    }
    ASSERT_FALSE(partial.empty());
    EXPECT_EQ(service->recoveryFileOfStagedCopy(partial), folder / "Large.asd");
    // `stem` takes off only the last extension, so "X.asd.partial" becomes "X.asd", the name the
    // copy would have had once finished.
    EXPECT_EQ(service->recoveryFileOfStagedCopy(partial.parent_path() / partial.stem()), folder / "Large.asd")
        << "by its final name too";
    EXPECT_EQ(service->recoveryFileOfStagedCopy(f.paths.stagingDirectory() / "Other.asd.partial"),
              std::nullopt);
}

// A whole copy is queued even if its recovery file changed or vanished, because it may be the last
// trace of that version. The row has to describe the version as it was copied, not the file as it
// is now.
TEST_F(BrokerStagingServiceTest, AWholeStagedCopyWithoutItsRowIsQueuedWhateverItsFileBecameSince) {
    const auto folder = f.makeFolder("Word");
    const auto source = f.addSource(folder);
    struct Case {
        const char* description;
        // Runs after the copy was made, and so plays what happened to the recovery file between
        // the broker's end and the next start.
        std::function<void(const std::filesystem::path& candidate)> since;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"unchanged since", [](const auto&) {}, "its recovery file is unchanged since."},
        {"changed since", [](const auto& candidate) { setModificationTime(candidate, 1'900'000'000); },
         "its recovery file changed or is gone since, and its new version is copied as such."},
        {"gone since", [](const auto& candidate) { std::filesystem::remove(candidate); },
         "its recovery file changed or is gone since, and its new version is copied as such."},
    };
    std::map<std::string, std::string> stagedNames;  // by description
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const auto candidate = folder / (std::string(c.description) + ".asd");
        writeFile(candidate, "a version of its own: " + std::string(c.description));
        // A fixed time before the copy. In the case "changed since", the file is later moved to
        // 1'900'000'000, so a row that took its time from the present file instead of the note
        // would show the wrong number.
        setModificationTime(candidate, 1'700'000'000);
        // The ended broker's copy reached `Staging` whole; the broker was killed before its row.
        const auto status = itemStatus(candidate);
        ASSERT_TRUE(status);
        const std::string stagedName = UUID::random().uuidString() + ".asd";
        (void)InterruptedStagingRecord(service->interruptedCopiesRecordURL(), FileManager::defaultManager())
            .beginCopy(candidate, source.id, status->size, status->modificationDate, stagedName,
                       f.clock.now());
        std::filesystem::copy_file(candidate, f.paths.stagingDirectory() / stagedName);
        stagedNames[c.description] = stagedName;
        c.since(candidate);
    }
    // And one that was queued just before its broker ended: nothing is done twice.
    const auto queuedBefore = folder / "queued before.asd";
    writeFile(queuedBefore, "queued before its broker ended");
    const auto row = service->stageWatchedCandidate(source, queuedBefore);
    ASSERT_TRUE(row);
    (void)InterruptedStagingRecord(service->interruptedCopiesRecordURL(), FileManager::defaultManager())
        .beginCopy(queuedBefore, source.id, itemStatus(queuedBefore)->size,
                   itemStatus(queuedBefore)->modificationDate, row->stagedRelativePath, f.clock.now());

    // A new service is needed because the recovery belongs to a broker's first pass. It shares the
    // folders and the store with the one that queued the last file.
    const auto next = f.makeStagingService();
    next->recoverInterruptedCopies();

    const auto rows = f.staged();
    // Three copies queued by the recovery and the one that already had its row. The note of that
    // fourth copy is dropped without a second row or a log entry.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].id, row->id);
    std::vector<std::string> expectedFiles{row->stagedRelativePath};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const auto queued = std::find_if(rows.begin(), rows.end(), [&](const StagedCandidate& r) {
            return r.stagedRelativePath == stagedNames[c.description];
        });
        ASSERT_NE(queued, rows.end()) << "a whole copy is a version in hand";
        EXPECT_EQ(queued->originalDisplayPath, (folder / (std::string(c.description) + ".asd")).native());
        EXPECT_EQ(queued->sourceID, source.id);
        EXPECT_EQ(queued->observedMtime, Date(1'700'000'000)) << "as it was copied";
        EXPECT_EQ(readFile(f.paths.stagingDirectory() / queued->stagedRelativePath),
                  "a version of its own: " + std::string(c.description));
        expectedFiles.push_back(queued->stagedRelativePath);
    }
    std::sort(expectedFiles.begin(), expectedFiles.end());
    // The list has the staged files only. The record of interrupted copies is not among them, so
    // it was removed once its last note had been dealt with.
    EXPECT_EQ(stagingFiles(), expectedFiles) << "nothing is removed, and nothing is remembered";
    std::vector<std::string> said;
    for (const auto& entry : f.log("broker_staging_interruptions")) {
        said.push_back(lastPathComponent(entry.details.at("candidate_path")) + ": " + entry.message);
    }
    std::vector<std::string> expectedSaid;
    for (const auto& c : cases) {
        expectedSaid.push_back(std::string(c.description) +
                               ".asd: A copy that an ended broker had finished in the staging folder was "
                               "queued: " +
                               c.said);
    }
    EXPECT_EQ(said, expectedSaid);
}

// Each ending during the copy of one version doubles the time its next copy may stall, from 40 to
// 80 seconds, and the third ending sets the version aside. Another file of the same folder is
// staged in each round to show that it isn't held up.
TEST_F(BrokerStagingServiceTest,
       ACandidateWhoseCopiesWereCutShortGetsLongerUntilItIsSetAsideAndTheOthersGoOn) {
    const auto folder = f.makeFolder("Word");
    const auto source = f.addSource(folder);
    writeFile(folder / "Large.asd", "large");
    writeFile(folder / "Small.asd", "small");
    struct Row {
        int endings;
        std::chrono::seconds stallLimit;
        bool staged;
    };
    for (const Row& row : {Row{1, 40s, true}, Row{2, 80s, true}, Row{3, 0s, false}}) {
        SCOPED_TRACE(row.endings);
        // As often, a broker was ended during the copy of a version, and the next one started.
        writeFile(folder / "Large.asd", "large, version " + std::to_string(row.endings));
        // Without the record, the endings of the round before can't be added to those of this one.
        std::filesystem::remove(service->interruptedCopiesRecordURL());
        std::shared_ptr<BrokerStagingService> next;
        // One service per ending: a service recovers only on its first pass, so going through one
        // service twice would count a single ending.
        for (int ending = 0; ending < row.endings; ++ending) {
            leaveCopyUnderWay(*service, source, folder / "Large.asd", f.paths.stagingDirectory(),
                              f.clock.now());
            next = f.makeStagingService();
            next->recoverInterruptedCopies();
        }

        WorkProgress::TimePoint now{};
        // The clock is the local variable `now`, so stall times can pass without waiting. The work
        // begun here stays open over the call, and what the service sets on it can be read
        // afterwards.
        WorkProgress progress([&] { return now; });
        const auto work = progress.begin("staging a stable candidate");
        if (row.staged) {
            EXPECT_TRUE(next->stageWatchedCandidate(source, folder / "Large.asd").has_value());
            now += row.stallLimit;
            // At exactly the limit the work is not overdue yet; one second later it is. With 40
            // seconds, `now` stands at 40 and then at 41, so the two checks together pin the limit
            // to the second.
            EXPECT_EQ(progress.overdueWork(RuntimeHangPolicy::workStallLimit), std::nullopt);
            now += 1s;
            EXPECT_TRUE(progress.overdueWork(RuntimeHangPolicy::workStallLimit).has_value())
                << "the copy had a stall limit of its own";
        } else {
            try {
                (void)next->stageWatchedCandidate(source, folder / "Large.asd");
                ADD_FAILURE() << "a candidate set aside is not copied at once";
            } catch (const CandidateDeferred& deferred) {
                EXPECT_EQ(deferred.retryAt(), f.clock.now() + StagingInterruptionPolicy::firstRetryDelay);
            }
        }
        EXPECT_TRUE(next->stageWatchedCandidate(source, folder / "Small.asd").has_value())
            << "the other files go on being captured";
    }
    std::vector<std::string> setAside;
    for (const auto& event : f.events()) {
        if (event.eventType == "staging_set_aside") {
            setAside.push_back(event.message);
            EXPECT_EQ(event.sourceID, source.id);
            EXPECT_EQ(event.severity, HealthSeverity::warning);
        }
    }
    // The first two rounds write no such event; only the third, which sets the file aside, does.
    ASSERT_EQ(setAside.size(), 1u);
    EXPECT_EQ(setAside[0],
              "Large.asd is set aside: the broker was ended 3 times while it copied this file into the "
              "staging folder (the disk may be too slow or failing). It is tried again in 5 minutes, at once "
              "when its folder is scanned, and as a new version once it changes; the other files go on being "
              "captured.");
    // Asked through the older service, which did not do the recovery. It comes to the same answer,
    // so the state is read from the record on the disk and not kept in one service's memory.
    EXPECT_THROW((void)service->stageWatchedCandidate(source, folder / "Large.asd"), CandidateDeferred)
        << "still set aside";

    // A new modification time alone is enough to make another version, though the content is the
    // same. It starts without endings, and is copied at once.
    setModificationTime(folder / "Large.asd", 1'800'000'000);
    EXPECT_TRUE(service->stageWatchedCandidate(source, folder / "Large.asd").has_value())
        << "a changed file is another version";
    EXPECT_EQ(
        InterruptedStagingRecord(service->interruptedCopiesRecordURL(), FileManager::defaultManager()).load(),
        std::vector<InterruptedStagingEntry>{})
        << "a copy that was never cut short leaves nothing to remember";
}

// The rows are steps of one story and build on each other through the clock, the record and the
// queue, so their order can't be changed.
TEST_F(BrokerStagingServiceTest, ASetAsideCandidateIsTriedOnItsOwnOnceItsPauseIsOverAndAtOnceByAScan) {
    const auto folder = f.makeFolder("Word");
    const auto source = f.addSource(folder);
    const auto large = folder / "AutoRecovery save of Large.asd";
    writeFile(large, "large");
    // Plays enough endings in a row to set the present version aside, with a fresh service for
    // each one.
    const auto setAside = [&] {
        for (int ending = 0; ending < StagingInterruptionPolicy::setAsideAfterEndings; ++ending) {
            leaveCopyUnderWay(*service, source, large, f.paths.stagingDirectory(), f.clock.now());
            f.makeStagingService()->recoverInterruptedCopies();
        }
    };
    struct Row {
        const char* description;
        std::function<void()> before;
        // A scan is something the user or the broker asks for, so it doesn't wait for the pause;
        // an offer from the watch does.
        bool scan;
        /// The stall limit its copy gets; nothing when it is not copied.
        std::optional<std::chrono::seconds> copiedWithStallLimit;
    };
    // The clock moves to one second before the end of the pause and then by that second, so the
    // retry is checked on both sides of the limit. A version with three endings gets 160 seconds
    // for its try, twice the 80 that two endings give.
    const std::vector<Row> rows = {
        {"just set aside", setAside, false, std::nullopt},
        {"its pause is not over", [&] { f.clock.advance(StagingInterruptionPolicy::firstRetryDelay - 1s); },
         false, std::nullopt},
        {"its pause is over: tried with the longest stall limit, and queued", [&] { f.clock.advance(1s); },
         false, 160s},
        {"its next version set aside too, once its queued copy was ingested",
         [&] {
             // As the helper does once the copy's snapshot is committed.
             for (const auto& waiting : f.staged()) {
                 std::filesystem::remove(f.paths.stagingDirectory() / waiting.stagedRelativePath);
             }
             writeFile(large, "large, its next version");
             setAside();
         },
         false, std::nullopt},
        {"a scan of its folder tries it at once", [] {}, true, 160s},
    };
    // Counts rows, not files. The first copy's file is removed in a later step, but its row is
    // left as waiting, so the second copy brings the count to 2.
    std::size_t queued = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        row.before();
        WorkProgress::TimePoint now{};
        WorkProgress progress([&] { return now; });
        const auto work = progress.begin("staging");
        bool copied = false;
        if (row.scan) {
            copied = service->scanSourceNow(source.id).stagedCount == 1;
        } else {
            try {
                // A deferral is swallowed here on purpose: for this table it simply means "not
                // copied", which the check below compares with the row.
                copied = service->stageWatchedCandidate(source, large).has_value();
            } catch (const CandidateDeferred&) {
            }
        }
        EXPECT_EQ(copied, row.copiedWithStallLimit.has_value());
        if (copied) {
            EXPECT_EQ(f.staged().size(), ++queued);
            now += *row.copiedWithStallLimit;
            EXPECT_EQ(progress.overdueWork(RuntimeHangPolicy::workStallLimit), std::nullopt);
            EXPECT_TRUE(
                InterruptedStagingRecord(service->interruptedCopiesRecordURL(), FileManager::defaultManager())
                    .load()
                    .empty())
                << "a try that queued it clears the record";
        }
    }
}

// A copy made while its file changes may hold parts of two versions. The service is expected to
// notice this by the file's state, drop the copy and try again, whether the change shows in the
// size, only in the status change time, or in which file the path names.
TEST(BrokerStagingServiceChangingCandidateTest, OnlyASettledVersionIsQueuedAndOnlyOnceItIsOnTheDisk) {
    const std::string first(1024 * 1024, 'a');  // four chunks of a streamed copy
    const std::string grown = first + "appended";
    const std::string rewritten(first.size(), 'c');
    struct Case {
        const char* description;
        bool viaScan;
        /// Changes the candidate as another writer would, and gives its new content.
        std::function<std::string(const std::filesystem::path&)> change;
    };
    const std::vector<Case> cases = {
        {"grown", false,
         [&](const std::filesystem::path& candidate) {
             appendTo(candidate, "appended");
             return grown;
         }},
        {"rewritten in place, with its size and modification time kept", false,
         [&](const std::filesystem::path& candidate) {
             // Size and modification time are the same before and after, so neither betrays the
             // change. What still moves is the status change time, which a program can't set back,
             // so a comparison that left it out would queue a mixed copy.
             const auto before = itemStatus(candidate)->modificationDate;
             writeFile(candidate, rewritten);
             setModificationTime(candidate, before.timeIntervalSince1970());
             return rewritten;
         }},
        {"replaced through a rename", false,
         [&](const std::filesystem::path& candidate) {
             // Written outside the watched folder and moved over the candidate. The copy under way
             // goes on reading the old file through its open descriptor and sees no change there;
             // only the path leads to another file now.
             writeFile(candidate.parent_path().parent_path() / "next.tmp", grown);
             std::filesystem::rename(candidate.parent_path().parent_path() / "next.tmp", candidate);
             return grown;
         }},
        {"grown, during a scan", true,
         [&](const std::filesystem::path& candidate) {
             appendTo(candidate, "appended");
             return grown;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        testing::CapturePipelineFixture f;
        const auto folder = f.makeFolder("Word");
        const auto candidate = folder / "AutoRecovery save of Report.asd";
        writeFile(candidate, first);
        const auto source = f.addSource(folder);
        FaultInjectingFileManager files;
        BrokerStagingService service(f.paths, f.sources(), *f.stagedCandidates, BookmarkAccessManager(),
                                     CandidateClassifier(), *f.healthEvents, f.logger, f.clock, f.uuids,
                                     files);
        std::string settled;
        // Changes the first copy only. `settled` is filled in when the change runs, so it is
        // empty, and the comparison fails, if the service never reads a second chunk.
        ChangingCandidate writer{candidate, [&] { settled = c.change(candidate); }};
        writer.observe(files, f);

        if (c.viaScan) {
            EXPECT_EQ(service.scanSourceNow(source.id).stagedCount, 1);
        } else {
            EXPECT_TRUE(service.stageWatchedCandidate(source, candidate));
        }
        // The torn copy was discarded; the second copy read the settled file.
        EXPECT_EQ(writer.copies, 2);
        const auto rows = f.staged();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(stagingFolderFiles(f.paths.stagingDirectory()),
                  std::vector<std::string>{rows[0].stagedRelativePath});
        // Compared inside `EXPECT_TRUE` so that a failure doesn't print two strings of a megabyte
        // each.
        EXPECT_TRUE(readFile(f.paths.stagingDirectory() / rows[0].stagedRelativePath) == settled);
        EXPECT_EQ(rows[0].observedSize, static_cast<std::int64_t>(settled.size()));
        // The copy and its folder were synced before the row was inserted.
        ASSERT_GE(writer.rowsAtSyncs.size(), 2u);
        // At the last sync the queue was still empty. Were the row inserted earlier, a crash in
        // between could leave a row whose file isn't fully on the disk.
        EXPECT_EQ(writer.rowsAtSyncs.back(), 0u);
    }
}

// The tries have an end: after `changedCandidateCopyAttempts` copies the service gives up with an
// error, and none of the dropped copies stays in the folder.
TEST(BrokerStagingServiceChangingCandidateTest, ACandidateThatKeepsChangingIsNeitherQueuedNorLeftBehind) {
    testing::CapturePipelineFixture f;
    const auto folder = f.makeFolder("Word");
    const auto candidate = folder / "AutoRecovery save of Report.asd";
    writeFile(candidate, std::string(1024 * 1024, 'a'));
    const auto source = f.addSource(folder);
    FaultInjectingFileManager files;
    BrokerStagingService service(f.paths, f.sources(), *f.stagedCandidates, BookmarkAccessManager(),
                                 CandidateClassifier(), *f.healthEvents, f.logger, f.clock, f.uuids, files);
    // 1000 is meant to be more than the service will try, so that the change runs in every copy.
    // The test checks the number of copies against the service's own constant.
    ChangingCandidate writer{candidate, [&] { appendTo(candidate, "more"); }, 1000};
    writer.observe(files, f);

    EXPECT_THROW(service.stageWatchedCandidate(source, candidate), SourceChangedDuringCopyError);
    EXPECT_EQ(writer.copies, BrokerStagingService::changedCandidateCopyAttempts);
    EXPECT_TRUE(stagingFolderFiles(f.paths.stagingDirectory()).empty());
    EXPECT_TRUE(f.staged().empty());
    EXPECT_TRUE(f.events().empty());
}

}  // namespace
}  // namespace inkvault

namespace inkvault {
namespace {

/// A sleeper whose pauses are only recorded: a call of the service that waited for the database
/// would pause here.
class RecordingSleeper final : public Sleeper {
  public:
    // Returns at once without waiting, so a loop that pauses between tries runs through quickly
    // and is seen by the number of its pauses. The lock is there because pausing and counting may
    // happen on different threads.
    bool sleep(std::chrono::nanoseconds duration, std::stop_token) override {
        const std::lock_guard lock(mutex_);
        pauses_.push_back(duration);
        return true;
    }
    std::size_t pauseCount() const {
        const std::lock_guard lock(mutex_);
        return pauses_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::nanoseconds> pauses_;
};

/// The records of the rows in hand in a staging folder.
std::vector<std::string> recordsInHandIn(const std::filesystem::path& staging) {
    auto names = fileNamesIn(staging);
    // Goes by `isRecordName`, so the tests needn't know how such a record is named and staged
    // copies and other notes fall away.
    std::erase_if(names, [](const std::string& name) { return !StagedRowsInHand::isRecordName(name); });
    return names;
}

/// A staging service over a database that another connection, as another process has, holds
/// inside `BEGIN IMMEDIATE` until the test lets go. Its drain of the rows in hand runs only when the
/// test runs `drains`.
struct HeldDatabaseStaging {
    testing::CapturePipelineFixture f;
    ManualExecutor drains;
    RecordingSleeper sleeper;
    /// Passes every call on; its observer lets a test act at a chosen call.
    FaultInjectingFileManager files;
    // Initialised by a member function that uses `f`, `files`, `sleeper` and `drains`, so it has
    // to be declared after those four. On destruction the holder's connection goes first, then the
    // service, and the parts it uses after that.
    std::unique_ptr<BrokerStagingService> staging = makeService();
    std::optional<testing::RawDatabase> holder;
    std::filesystem::path folder = f.makeFolder("Word");
    RecoverySource source = f.addSource(folder);

    // Also called by tests to play the next broker: the new service has the same store, folders
    // and drain executor, and none of the earlier one's memory except what is on the disk.
    std::unique_ptr<BrokerStagingService> makeService() {
        return std::make_unique<BrokerStagingService>(
            f.paths, f.sources(), *f.stagedCandidates, BookmarkAccessManager(), CandidateClassifier(),
            *f.healthEvents, f.logger, f.clock, f.uuids, files, sleeper, drains);
    }

    void hold() {
        holder.emplace(f.paths.metadataDatabaseURL());
        // `BEGIN IMMEDIATE` takes the write lock at once rather than at the first write. Other
        // connections can still read, which is why the tests can look at the queue during the
        // hold, but their writes are refused.
        holder->exec("BEGIN IMMEDIATE;");
    }
    void letGo() {
        // Rolled back before the connection is closed, so nothing of the holder stays in the
        // database. Calling this without an earlier `hold` would dereference an empty optional.
        holder->exec("ROLLBACK;");
        holder.reset();
    }

    /// Writes a version of the file and stages it; its row.
    StagedCandidate stageVersion(const std::string& name, const std::string& content, double modified) {
        writeFile(folder / name, content);
        setModificationTime(folder / name, modified);
        const auto row = staging->stageWatchedCandidate(source, folder / name);
        EXPECT_TRUE(row.has_value()) << name;
        // On failure an empty row is returned, so the test goes on and reports more than the first
        // problem.
        return row.value_or(StagedCandidate{});
    }

    /// Leaves what an ended broker left of a whole copy of `candidate` whose note it had not taken
    /// back: the note under way and the copy in the staging folder. The copy's file name.
    std::string leaveEndedBrokersWholeCopy(const std::filesystem::path& candidate) {
        const auto status = itemStatus(candidate);
        EXPECT_TRUE(status.has_value());
        const std::string stagedName = UUID::random().uuidString() + ".asd";
        (void)InterruptedStagingRecord(staging->interruptedCopiesRecordURL(), FileManager::defaultManager())
            .beginCopy(candidate, source.id, status->size, status->modificationDate, stagedName,
                       f.clock.now());
        // Copied under the final name without ".partial", as the service leaves it when the copy
        // is complete. The note beside it is what makes the next broker look at it.
        std::filesystem::copy_file(candidate, f.paths.stagingDirectory() / stagedName);
        return stagedName;
    }

    /// The staged files the queue's rows name, in the order the rows were inserted.
    std::vector<std::string> insertedOrder() const {
        // Ordered by `rowid` because the test clock stands still unless it is moved: rows staged
        // one after another have the same time, and that time couldn't show their order.
        return testing::RawDatabase(f.paths.metadataDatabaseURL())
            .column("SELECT staged_relative_path FROM staged_candidate ORDER BY rowid;");
    }

    /// How many copies the service told of in the runtime log (the health events' own entries,
    /// which share the category, left out).
    std::size_t toldCopies() const {
        std::size_t told = 0;
        for (const auto& entry : f.log("broker_watch_staged_candidate")) {
            // The entry that a health event writes has no staged path among its details, and this
            // is how the two are told apart.
            told += entry.details.contains("staged_relative_path") ? 1 : 0;
        }
        return told;
    }

    /// The records of the rows in hand in the staging folder.
    std::vector<std::string> recordsInHand() const { return recordsInHandIn(f.paths.stagingDirectory()); }
};

std::vector<std::string> stagedNames(const std::vector<StagedCandidate>& rows) {
    std::vector<std::string> names;
    for (const auto& row : rows) {
        names.push_back(row.stagedRelativePath);
    }
    return names;
}

// Five versions of two files, mixed, so that an order by file or by name would differ from the
// order of copying. The copies are made at once; only their rows wait.
TEST(BrokerStagingServiceHeldDatabaseTest,
     VersionsCopiedWhileTheDatabaseIsHeldAreQueuedInCopyOrderOnceItIsFree) {
    HeldDatabaseStaging h;
    h.hold();
    struct Version {
        const char* file;
        const char* content;
    };
    const std::vector<Version> versions = {{"AutoRecovery save of A.asd", "A, first"},
                                           {"AutoRecovery save of B.asd", "B, first"},
                                           {"AutoRecovery save of A.asd", "A, second and longer"},
                                           {"AutoRecovery save of A.asd", "A, third and longer still"},
                                           {"AutoRecovery save of B.asd", "B, second"}};
    std::vector<StagedCandidate> copies;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        // One second more per version gives each its own time, so no two versions of a file can be
        // taken for the same one.
        copies.push_back(h.stageVersion(versions[i].file, versions[i].content, 1'700'000'000.0 + double(i)));
    }

    // Each version was copied while the database was held, and no call waited for it.
    EXPECT_EQ(h.sleeper.pauseCount(), 0u);
    EXPECT_TRUE(h.f.log("sqlite").empty()) << "no statement waited out the busy timeout";
    for (std::size_t i = 0; i < versions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(readFile(h.f.paths.stagingDirectory() / copies[i].stagedRelativePath), versions[i].content);
        EXPECT_EQ(copies[i].observedSize, std::int64_t(std::string(versions[i].content).size()));
        EXPECT_EQ(copies[i].observedMtime, Date(1'700'000'000.0 + double(i)));
        EXPECT_EQ(copies[i].originalDisplayPath, (h.folder / versions[i].file).native());
    }
    EXPECT_TRUE(h.f.staged().empty());
    EXPECT_EQ(h.recordsInHand().size(), versions.size()) << "each row in hand is on the disk";
    EXPECT_TRUE(
        InterruptedStagingRecord(h.staging->interruptedCopiesRecordURL(), FileManager::defaultManager())
            .load()
            .empty())
        << "the copies' notes are taken back once their rows are in hand";
    // Five copies met the lock and one warning was written. The entry about its end comes once the
    // rows are in.
    ASSERT_EQ(h.f.log("broker_staging_busy").size(), 1u) << "the hold is told once";

    // The lock has to go before the drain runs: a drain that still met it would leave the rows in
    // hand, as other tests show.
    h.letGo();
    h.drains.runUntilIdle();
    EXPECT_EQ(h.insertedOrder(), stagedNames(copies)) << "in copy order";
    auto rows = h.f.staged();
    // The order was checked above. Both lists are now sorted by name, so this comparison is about
    // the content of the rows and doesn't depend on the order in which equal times are returned.
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.stagedRelativePath < b.stagedRelativePath; });
    auto expected = copies;
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.stagedRelativePath < b.stagedRelativePath; });
    EXPECT_EQ(rows, expected) << "each row as it was kept";
    EXPECT_TRUE(h.recordsInHand().empty());
    const auto said = h.f.log("broker_staging_busy");
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0].severity, "WARNING");
    EXPECT_EQ(said[1].severity, "INFO");
    EXPECT_EQ(said[1].details.at("queued_count"), "5");
    EXPECT_EQ(h.f.events().size(), versions.size()) << "the events that waited are written after the rows";

    // Free again: the next copy's row is inserted at once.
    const auto later = h.stageVersion("AutoRecovery save of B.asd", "B, third", 1'800'000'000);
    EXPECT_EQ(h.insertedOrder().back(), later.stagedRelativePath);
    EXPECT_EQ(h.drains.pendingCount(), 0u);
}

// A row kept in hand counts as staged in the scan's result, since the copy is complete and its row
// is on the disk. What the scan gives up is the source's status, which would have needed a write.
TEST(BrokerStagingServiceHeldDatabaseTest, AScanWhileTheDatabaseIsHeldCopiesEveryCandidateAndCountsItStaged) {
    HeldDatabaseStaging h;
    for (const char* name : {"AutoRecovery save of A.asd", "AutoRecovery save of B.asd"}) {
        writeFile(h.folder / name, name);
    }
    // Taken before the hold. A scan with a free database would move the status and the access
    // times, so equality afterwards shows that these writes were skipped and not delayed.
    const auto before = h.f.reload(h.source.id);
    h.hold();

    EXPECT_EQ(h.staging->scanSourceNow(h.source.id), (BrokerScanResult{2, 0, {}}));
    EXPECT_EQ(h.recordsInHand().size(), 2u);
    EXPECT_EQ(h.f.reload(h.source.id), before) << "its status is left unwritten";
    EXPECT_TRUE(h.f.log("sqlite").empty()) << "no write waited for the holder";
    std::vector<std::string> said;
    for (const auto& entry : h.f.log("broker_staging_busy")) {
        said.push_back(entry.message);
    }
    EXPECT_EQ(said,
              (std::vector<std::string>{
                  "The database is held: the scan goes on without recording the source's status.",
                  "The database is held: staged copies are kept in hand and their rows are queued in copy "
                  "order once it takes them."}))
        << "each told once";

    h.letGo();
    h.drains.runUntilIdle();
    EXPECT_EQ(h.f.staged().size(), 2u);
}

// The record files are what carries the rows over a restart. The next broker has to take them up
// in order, before newer copies, and must not repeat one that had already reached the queue.
TEST(BrokerStagingServiceHeldDatabaseTest,
     AServiceThatEndsWithRowsInHandLeavesThemToTheNextServicesFirstPass) {
    struct Case {
        const char* description;
        /// Whether the database is still held when the next service starts.
        bool heldAtNextStart;
    };
    for (const auto& c :
         std::vector<Case>{{"free at the next start", false}, {"held at the next start", true}}) {
        SCOPED_TRACE(c.description);
        HeldDatabaseStaging h;
        h.hold();
        std::vector<StagedCandidate> copies;
        for (int version = 1; version <= 3; ++version) {
            copies.push_back(
                h.stageVersion("Document1.asd",
                               "version " + std::to_string(version) + std::string(std::size_t(version), '!'),
                               1'700'000'000 + version));
        }
        // The service ends before its drain ran; the rows stay in hand.
        h.staging.reset();
        h.drains.runUntilIdle();
        h.letGo();
        EXPECT_TRUE(h.f.staged().empty());
        ASSERT_EQ(h.recordsInHand().size(), 3u);
        // The first one was queued and ingested before its broker could take out its record.
        h.f.stagedCandidates->insert(copies[0]);
        // The row is in the queue, and already past waiting, while its record still lies in the
        // folder. The next broker has to know it by the row itself and not by looking among
        // waiting rows only, or it would insert it again.
        h.f.stagedCandidates->markIngested(copies[0].id, std::nullopt, h.f.clock.now());
        if (c.heldAtNextStart) {
            h.hold();
        }

        h.staging = h.makeService();
        h.staging->recoverInterruptedCopies();
        if (c.heldAtNextStart) {
            EXPECT_EQ(h.insertedOrder(), std::vector<std::string>{copies[0].stagedRelativePath});
            EXPECT_EQ(h.recordsInHand().size(), 2u) << "they stay in hand while the database is held";
            // A version copied meanwhile goes behind them.
            copies.push_back(
                h.stageVersion("Document1.asd", "version 4, copied by the next broker", 1'800'000'000));
            h.letGo();
            h.drains.runUntilIdle();
        } else {
            copies.push_back(
                h.stageVersion("Document1.asd", "version 4, copied by the next broker", 1'800'000'000));
        }
        EXPECT_EQ(h.insertedOrder(), stagedNames(copies)) << "in copy order, the first not inserted twice";
        EXPECT_EQ(h.f.queue(StagedCandidateStatus::ingested).size(), 1u);
        // Versions 2, 3 and 4 wait; version 1 is the ingested one.
        EXPECT_EQ(h.f.staged().size(), 3u);
        EXPECT_TRUE(h.recordsInHand().empty());
        const auto told = h.f.log("broker_staging_in_hand");
        ASSERT_EQ(told.size(), 1u);
        // The first record is settled even during a hold, because finding its row takes only a
        // read. The two others need an insert: they are queued at once when the database is free,
        // and kept otherwise.
        EXPECT_EQ(told[0].details.at("already_queued_count"), "1");
        EXPECT_EQ(told[0].details.at("queued_count"), c.heldAtNextStart ? "0" : "2");
        EXPECT_EQ(told[0].details.at("kept_count"), c.heldAtNextStart ? "2" : "0");
    }
}

// The row of a recovered copy goes the same way as that of a fresh one when the lock is held.
// Since it is kept before the later version is copied, it is also inserted first.
TEST(BrokerStagingServiceHeldDatabaseTest,
     AnEndedBrokersWholeCopyMetByAHeldDatabaseIsKeptInHandAndQueuedFirst) {
    HeldDatabaseStaging h;
    const auto candidate = h.folder / "Document1.asd";
    writeFile(candidate, "the version in hand");
    const std::string stagedName = h.leaveEndedBrokersWholeCopy(candidate);

    h.hold();
    h.staging->recoverInterruptedCopies();
    EXPECT_TRUE(h.f.staged().empty());
    EXPECT_EQ(h.recordsInHand().size(), 1u);
    EXPECT_EQ(h.staging->recoveryFileOfStagedCopy(h.f.paths.stagingDirectory() / stagedName), std::nullopt)
        << "its note is taken back: its row is in hand";
    const auto later = h.stageVersion("Document1.asd", "a later version", 1'800'000'000);

    h.letGo();
    h.drains.runUntilIdle();
    EXPECT_EQ(h.insertedOrder(), (std::vector<std::string>{stagedName, later.stagedRelativePath}));
    EXPECT_EQ(readFile(h.f.paths.stagingDirectory() / stagedName), "the version in hand");
}

// The copy is known twice here, by a record of its row in hand and by the note that it is under
// way. Taking up both would put two rows in the queue for one file.
TEST(BrokerStagingServiceHeldDatabaseTest, ACopyAnEndedBrokerKeptInHandBeforeItTookBackItsNoteIsQueuedOnce) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held at the next start" : "free at the next start");
        HeldDatabaseStaging h;
        const auto candidate = h.folder / "Document1.asd";
        writeFile(candidate, "the version in hand");
        // The ended broker had copied the file whole and kept its row in hand, and was ended before
        // it took its note of the copy back.
        const std::string stagedName = h.leaveEndedBrokersWholeCopy(candidate);
        const auto status = itemStatus(candidate);
        ASSERT_TRUE(status);
        // Filled in by hand with the real size and time, since this plays the row which the ended
        // broker had kept for this very copy.
        StagedCandidate row;
        row.id = UUID::random();
        row.sourceID = h.source.id;
        row.originalDisplayPath = candidate.native();
        row.stagedRelativePath = stagedName;
        row.observedSize = status->size;
        row.observedMtime = status->modificationDate;
        row.stagedAt = h.f.clock.now();
        row.updatedAt = h.f.clock.now();
        (void)StagedRowsInHand(h.f.paths.stagingDirectory(), FileManager::defaultManager()).append(row);
        if (held) {
            h.hold();
        }

        h.staging = h.makeService();
        h.staging->recoverInterruptedCopies();
        if (held) {
            h.letGo();
        }
        h.drains.runUntilIdle();
        EXPECT_EQ(h.insertedOrder(), std::vector<std::string>{stagedName}) << "one row names the copy";
        EXPECT_TRUE(h.recordsInHand().empty());
    }
}

// The service remembers the last copy of a file and gives its row again when the same version is
// offered. This holds after the copy was ingested and across a restart, and with and without a
// hold.
TEST(BrokerStagingServiceHeldDatabaseTest, AWatchedVersionIsCopiedOnceWhateverBecameOfItsCopyAndWhoMadeIt) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "free");
        HeldDatabaseStaging h;
        if (held) {
            h.hold();
        }
        const auto candidate = h.folder / "Document1.asd";
        const auto first = h.stageVersion("Document1.asd", "the version", 1'700'000'000);
        const auto copiesWaiting = [&] { return stagedCopyFiles(h.f.paths.stagingDirectory()).size(); };
        const auto ingestCopies = [&] {  // the helper removes a staged file once it is captured
            for (const auto& name : stagedCopyFiles(h.f.paths.stagingDirectory())) {
                std::filesystem::remove(h.f.paths.stagingDirectory() / name);
            }
        };
        struct Step {
            const char* description;
            std::function<void()> before;
            /// Whether a new copy is made (else the last one's row is given).
            bool copied;
        };
        // The steps follow each other on one file. Only the rewritten file counts as new: its size
        // and modification time are set back, but its status change time is not, so the service
        // can't take it for the version it has copied.
        const std::vector<Step> steps = {
            {"unchanged, its copy waiting", [] {}, false},
            {"unchanged, its copy ingested", ingestCopies, false},
            {"unchanged, offered to the next broker", [&] { h.staging = h.makeService(); }, false},
            {"written again with its size and time kept",
             [&] {
                 writeFile(candidate, "the version");
                 setModificationTime(candidate, 1'700'000'000);
             },
             true},
            {"unchanged again", [] {}, false},
        };
        StagedCandidate last = first;
        // Starts at 1 for the copy made before the steps. The log's count has to follow it, which
        // shows that giving the old row again isn't told as another copy.
        std::size_t made = 1;
        for (const auto& step : steps) {
            SCOPED_TRACE(step.description);
            step.before();
            const auto row = h.staging->stageWatchedCandidate(h.source, candidate);
            ASSERT_TRUE(row);
            if (step.copied) {
                EXPECT_NE(row->stagedRelativePath, last.stagedRelativePath);
                last = *row;
                made += 1;
            } else {
                EXPECT_EQ(*row, last);
            }
            EXPECT_EQ(h.toldCopies(), made) << "told once per copy";
        }
        // Four of the five steps offer an unchanged file, and each leaves one entry.
        EXPECT_EQ(h.f.log("broker_staging_identical_copy").size(), 4u);
        EXPECT_EQ(copiesWaiting(), 1u);

        // A scan copies a file again once its copy has gone its way, not while it waits.
        EXPECT_EQ(h.staging->scanSourceNow(h.source.id).stagedCount, 1);
        EXPECT_EQ(copiesWaiting(), 1u);
        ingestCopies();
        EXPECT_EQ(h.staging->scanSourceNow(h.source.id).stagedCount, 1);
        EXPECT_EQ(copiesWaiting(), 1u);
        made += 1;
        if (held) {
            h.letGo();
        }
        h.drains.runUntilIdle();
        // Held, the first copy's row was still in hand (kept by the broker before) when its file was
        // taken as ingested: a row naming no file is passed over.
        EXPECT_EQ(h.insertedOrder().size(), made - (held ? 1 : 0));
    }
}

// When room is short, versions are passed over and only the newest of each file is wanted later.
// The test sets the free space to one byte below what is needed, and then shows that the end of
// the hold itself releases the reserve.
TEST(BrokerStagingServiceHeldDatabaseTest,
     TheRoomKeptDuringAHoldGoesToTheNewestVersionOfEachFilePassedOverOnceTheRowsAreIn) {
    testing::CapturePipelineFixture f;
    ManualExecutor drains;
    RecordingSleeper sleeper;
    testing::RoomFileManager files;
    BrokerStagingService staging(f.paths, f.sources(), *f.stagedCandidates, BookmarkAccessManager(),
                                 CandidateClassifier(), *f.healthEvents, f.logger, f.clock, f.uuids, files,
                                 sleeper, drains);
    const auto folder = f.makeFolder("Word");
    const auto source = f.addSource(folder);
    testing::RawDatabase holder(f.paths.metadataDatabaseURL());
    holder.exec("BEGIN IMMEDIATE;");
    const auto version = [&](const std::string& name, const std::string& content, double modified) {
        writeFile(folder / name, content);
        setModificationTime(folder / name, modified);
        return folder / name;
    };
    const auto passedOver = [&](const std::filesystem::path& candidate) {
        try {
            (void)staging.stageWatchedCandidate(source, candidate);
        } catch (const CandidateDeferred& deferred) {
            // The version is deferred to a definite time and not refused for good. Any other
            // exception leaves the lambda and fails the test.
            EXPECT_EQ(deferred.retryAt(), f.clock.now() + StagingRoomPolicy::retryPause);
            return true;
        }
        return false;
    };
    const PassedOverVersionsRecord record(f.paths.stagingDirectory(), FileManager::defaultManager());

    // Two files copied while the database is held: their rows wait in hand.
    ASSERT_TRUE(staging.stageWatchedCandidate(source, version("A.asd", "A, first", 1'700'000'000)));
    ASSERT_TRUE(staging.stageWatchedCandidate(source, version("B.asd", "B, first", 1'700'000'001)));
    // The room is short now (and stays so): a copy of A's next version would leave one byte less than
    // the floor, which keeps one version of A (that copy) and of B (its last copy, 8 bytes) beside the
    // margin, the logs, the two rows waiting and the blob of the largest copy.
    const auto a = version("A.asd", "A, the second", 1'700'000'002);
    std::filesystem::path journal = f.paths.metadataDatabaseURL();
    journal += "-wal";
    // "A, the second" is 13 bytes and "B, first" is 8, hence 13 for the largest copy and 13 + 8 =
    // 21 for one version of each file. The journal's size is read during the hold, when no one
    // else can make it grow.
    const std::uint64_t floor = StagingRoomPolicy::floor(
        {testing::RoomFileManager::totalBytes, 3, std::filesystem::file_size(journal), 13, 13 + 8});
    // Free space is the floor plus 12. A copy of 13 bytes would leave the floor minus 1, so it has
    // to be passed over; with a single byte more it would fit.
    files.setAvailable(floor + 13 - 1);
    EXPECT_TRUE(passedOver(a));
    EXPECT_TRUE(passedOver(a)) << "offered again while room is short";
    EXPECT_TRUE(passedOver(version("C.asd", "C, the first", 1'700'000'003)));
    EXPECT_TRUE(passedOver(version("A.asd", "A, the third!", 1'700'000'004)));
    EXPECT_EQ(stagedCopyFiles(f.paths.stagingDirectory()).size(), 2u) << "nothing was copied below the floor";
    auto told = record.load();
    ASSERT_TRUE(told);
    // A's second version was offered twice and counts once; C's first and A's third make three.
    // Two files wait and not three versions, because A's third takes the place of its second.
    EXPECT_EQ(told->count, 3) << "each version passed over counted once";
    EXPECT_EQ(told->filesWaiting, 2) << "A and C wait for their newest versions";
    EXPECT_EQ(told->lastCandidatePath, (folder / "A.asd").native());
    EXPECT_EQ(told->availableBytes, floor + 12);
    EXPECT_FALSE(told->resumedAt);
    ASSERT_EQ(f.log("broker_staging_room").size(), 1u) << "the shortage is told once";
    EXPECT_EQ(f.log("broker_staging_room")[0].severity, "WARNING");

    // The hold ends and its rows are captured, the room as short as before: what was kept for them
    // takes the newest versions of both files at once, whichever is offered first.
    holder.exec("ROLLBACK;");
    drains.runUntilIdle();
    const auto queued = f.staged();
    ASSERT_EQ(queued.size(), 2u);
    for (const auto& row : queued) {
        // Marking the rows as ingested frees what the floor had kept for them. The reported free
        // space isn't touched, so the copies below succeed through the smaller reserve alone.
        f.stagedCandidates->markIngested(row.id, std::nullopt, f.clock.now());
    }
    const auto newestC = staging.stageWatchedCandidate(source, folder / "C.asd");
    ASSERT_TRUE(newestC) << "C fits beside A, which waits ahead of it";
    EXPECT_EQ(readFile(f.paths.stagingDirectory() / newestC->stagedRelativePath), "C, the first");
    told = record.load();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->filesWaiting, 1);
    // The catch-up isn't over while one file waits, so the end of the shortage may not be recorded
    // yet. It is set with the last file, below.
    EXPECT_FALSE(told->resumedAt);
    const auto newestA = staging.stageWatchedCandidate(source, folder / "A.asd");
    ASSERT_TRUE(newestA);
    EXPECT_EQ(readFile(f.paths.stagingDirectory() / newestA->stagedRelativePath), "A, the third!");

    told = record.load();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->count, 3);
    EXPECT_EQ(told->filesWaiting, 0);
    EXPECT_TRUE(told->resumedAt);
    const auto said = f.log("broker_staging_room");
    ASSERT_EQ(said.size(), 4u) << "the shortage, each copy of the catch-up, and its end";
    EXPECT_EQ(said[1].details.at("candidate_path"), (folder / "C.asd").native());
    EXPECT_EQ(said[2].details.at("candidate_path"), (folder / "A.asd").native());
    EXPECT_EQ(said[3].severity, "INFO");
    EXPECT_NE(said[3].message.find("copying goes on"), std::string::npos);
    EXPECT_EQ(f.staged().size(), 2u);
}

// A file passed over for room gets no new change event when room appears, so the service has to
// look for itself. It does this with a timer that runs only as long as a file waits.
TEST(BrokerStagingServiceRoomTest, WhileFilesWaitTheRoomIsLookedAtAndTheWatchIsToldAsSoonAsOneFits) {
    testing::CapturePipelineFixture f;
    ManualExecutor executor;
    ManualTimer timer;
    RecordingSleeper sleeper;
    testing::RoomFileManager files;
    BrokerStagingService staging(f.paths, f.sources(), *f.stagedCandidates, BookmarkAccessManager(),
                                 CandidateClassifier(), *f.healthEvents, f.logger, f.clock, f.uuids, files,
                                 sleeper, executor, /*remembersCopies=*/true,
                                 std::make_shared<HeldDatabaseWrites>(), timer);
    const auto folder = f.makeFolder("Word");
    const auto source = f.addSource(folder);
    int offers = 0;
    // Called instead of copying: the service only names the files, and the watch is the one to
    // offer them again. The count is therefore of offers, not of copies.
    staging.offerPassedOverVersionsThrough([&](const std::vector<std::filesystem::path>& candidates) {
        EXPECT_EQ(candidates, std::vector<std::filesystem::path>{folder / "A.asd"});
        ++offers;
    });
    writeFile(folder / "A.asd", "A, the first");
    // Lets time pass by `duration` and runs the glance (and look) that comes due.
    const auto after = [&](std::chrono::milliseconds duration) {
        // The timer only hands its work to the executor, so both have to be driven, in this order.
        // With one of them left out no glance would run, and the counts would stay as they are.
        timer.advance(duration);
        executor.runUntilIdle();
    };
    EXPECT_EQ(timer.pendingCount(), 0u) << "nothing waits: nothing is looked at";

    files.setAvailable(0);
    try {
        (void)staging.stageWatchedCandidate(source, folder / "A.asd");
        ADD_FAILURE() << "copied without room";
    } catch (const CandidateDeferred& deferred) {
        EXPECT_TRUE(deferred.forRoom());
    }
    after(StagingRoomPolicy::roomGlanceInterval);
    after(StagingRoomPolicy::roomCheckInterval);
    EXPECT_EQ(offers, 0) << "no room yet";
    EXPECT_EQ(timer.pendingCount(), 1u) << "the glances go on while the file waits";

    // Another program frees room: the next glance sees it and tells the watch at once.
    files.setAvailable(64 * StagingRoomPolicy::mebibyte);
    after(StagingRoomPolicy::roomGlanceInterval);
    EXPECT_EQ(offers, 1);
    after(StagingRoomPolicy::roomGlanceInterval);
    EXPECT_EQ(offers, 1) << "the room has not grown since: the next look comes in its time";
    // A quick glance offers only when the room has grown; after the longer interval the waiting
    // files are offered again even if it has not. This way an offer that came to nothing is
    // repeated.
    after(StagingRoomPolicy::roomCheckInterval);
    EXPECT_EQ(offers, 2) << "the file still waits";
    ASSERT_TRUE(staging.stageWatchedCandidate(source, folder / "A.asd"));
    after(StagingRoomPolicy::roomCheckInterval);
    EXPECT_EQ(offers, 2);
    // Back to the state at the start. Copying the file ended the waiting, so the timer isn't armed
    // again.
    EXPECT_EQ(timer.pendingCount(), 0u) << "no file waits: the glances end";
    EXPECT_TRUE(PassedOverVersionsRecord(f.paths.stagingDirectory(), FileManager::defaultManager())
                    .load()
                    ->resumedAt);
}

// A copy without a row or a record would lie in the folder unseen, so it has to go out again,
// together with its note and the memory of it. How the caller learns of this depends on the cause.
TEST(BrokerStagingServiceHeldDatabaseTest, ACopyWhoseRowCanBeNeitherQueuedNorKeptIsTakenOutAndOfferedAgain) {
    struct Staging {
        // Declared before `h`, it is set up when the store opens its files and is still there when
        // the store closes them.
        testing::FaultInjectingVFS vfs;  // before the store opens
        HeldDatabaseStaging h;
    };
    struct Case {
        const char* description;
        std::function<void(Staging&)> refuse;
        std::function<void(Staging&)> allow;
        /// Whether the refusal reaches the caller (else the version is deferred).
        bool thrown;
        /// Whether the version counts as passed over for room.
        bool passedOver;
    };
    // A full disk is expected to pass, so the version is deferred and counted as passed over for
    // room. Another write error is thrown to the caller. With the lock held and no record
    // possible, the version is deferred without being counted.
    const std::vector<Case> cases = {
        {"the insert fails, the disk full",
         [](Staging& s) {
             // Fails SQLite's writes to its write-ahead log. A commit has to go there, so the
             // insert fails, while the copy, written by another way, succeeds.
             s.vfs.inject(testing::FaultInjectingVFS::Operation::write, "inkvault.sqlite-wal", SQLITE_FULL);
         },
         [](Staging& s) { s.vfs.clear(); }, false, true},
        {"the insert fails for another cause",
         [](Staging& s) {
             s.vfs.inject(testing::FaultInjectingVFS::Operation::write, "inkvault.sqlite-wal",
                          SQLITE_IOERR_WRITE);
         },
         [](Staging& s) { s.vfs.clear(); }, true, false},
        {"the database is held and the row's record cannot be written",
         [](Staging& s) {
             s.h.hold();
             // The record's write, right after its file is made.
             s.h.files.observeCalls(
                 [&](FileOperation operation, std::uint64_t, const std::filesystem::path& path) {
                     if (operation == FileOperation::openFile &&
                         path.filename().native().starts_with(".in-hand-")) {
                         // Armed when the record's file is opened, so that the very next write is
                         // the one that fails with a full disk. Arming it earlier would hit the
                         // write of the copy instead and test another case.
                         s.h.files.failCall(FileOperation::writeFile, 1, ENOSPC);
                     }
                 });
         },
         [](Staging& s) {
             // The observer is removed first, so that the records written after the lock is gone
             // aren't refused again.
             s.h.files.observeCalls({});
             s.h.letGo();
         },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        Staging s;
        auto& h = s.h;
        const auto candidate = h.folder / "Document1.asd";
        writeFile(candidate, "the version");
        c.refuse(s);
        bool deferred = false;
        bool thrown = false;
        try {
            (void)h.staging->stageWatchedCandidate(h.source, candidate);
        } catch (const CandidateDeferred& deferral) {
            deferred = true;
            EXPECT_EQ(deferral.retryAt(), h.f.clock.now() + StagingRoomPolicy::retryPause);
        } catch (const MetadataStoreError&) {
            thrown = true;
        }
        EXPECT_EQ(thrown, c.thrown);
        EXPECT_EQ(deferred, !c.thrown);
        EXPECT_EQ(stagedCopyFiles(h.f.paths.stagingDirectory()), std::vector<std::string>{})
            << "no copy stays without its row";
        EXPECT_TRUE(h.recordsInHand().empty());
        EXPECT_TRUE(
            InterruptedStagingRecord(h.staging->interruptedCopiesRecordURL(), FileManager::defaultManager())
                .load()
                .empty())
            << "its note is taken back";
        ASSERT_EQ(h.f.log("broker_staging_refused").size(), 1u);
        EXPECT_EQ(h.f.log("broker_staging_refused")[0].severity, "WARNING");
        const auto told =
            PassedOverVersionsRecord(h.f.paths.stagingDirectory(), FileManager::defaultManager()).load();
        EXPECT_EQ(told.has_value(), c.passedOver);
        if (told) {
            EXPECT_EQ(told->count, 1);
            EXPECT_EQ(told->lastCandidatePath, candidate.native());
        }

        // Offered again once the database takes rows, the same version is copied and queued: what
        // was remembered of the copy taken out was forgotten.
        c.allow(s);
        // The file is unchanged, so a memory that still knew the dropped copy would answer with
        // its row and name a file that no longer exists.
        const auto row = h.staging->stageWatchedCandidate(h.source, candidate);
        ASSERT_TRUE(row);
        // Only the held case may need this; in the two others the row is already in the queue.
        h.drains.runUntilIdle();
        EXPECT_EQ(h.insertedOrder(), std::vector<std::string>{row->stagedRelativePath});
        EXPECT_EQ(stagedCopyFiles(h.f.paths.stagingDirectory()),
                  std::vector<std::string>{row->stagedRelativePath});
        EXPECT_EQ(readFile(h.f.paths.stagingDirectory() / row->stagedRelativePath), "the version");
    }
}

// Sweeps the folder by what the queue, the rows in hand and the notes name. A file that none of
// them knows is dropped, provided that its name is that of a staged copy; reading the queue is
// possible in spite of the lock.
TEST(BrokerStagingServiceHeldDatabaseTest,
     ABrokerStartedInAHoldTakesOutTheCopiesNoRowOrNoteNamesAndTheirVersionsAreCopiedAgain) {
    HeldDatabaseStaging h;
    const auto staging = h.f.paths.stagingDirectory();
    const auto copyLeft = [&](const std::string& content) {
        const std::string name = UUID::random().uuidString() + ".asd";
        writeFile(staging / name, content);
        return name;
    };
    // What ended brokers left: a copy whose row could not be written, which their memory of the last
    // copies still names; one queued; one whose row is in hand; a whole copy still noted as under
    // way; and a file of another name.
    const auto document = h.folder / "Document1.asd";
    writeFile(document, "the version without a row");
    const std::string orphan = copyLeft("the version without a row");
    {
        // In a block of its own, so that this memory is gone before the service under test reads
        // the file it has written.
        LastStagedCopies memory(staging, FileManager::defaultManager());
        memory.remember(document,
                        copyMadeOf(document, stagedRow(h.source.id, document, orphan, h.f.clock.now())));
    }
    const std::string queued = copyLeft("queued");
    h.f.stagedCandidates->insert(stagedRow(h.source.id, h.folder / "Queued.asd", queued, h.f.clock.now()));
    const std::string inHand = copyLeft("in hand");
    (void)StagedRowsInHand(staging, FileManager::defaultManager())
        .append(stagedRow(h.source.id, h.folder / "In hand.asd", inHand, h.f.clock.now()));
    writeFile(h.folder / "Noted.asd", "noted");
    const std::string noted = h.leaveEndedBrokersWholeCopy(h.folder / "Noted.asd");
    writeFile(staging / "Not a copy.txt", "another name");

    // A broker starts while another program holds the database; the row of the noted copy can be
    // neither queued nor kept in hand (its record cannot be written), so its note stays under way.
    h.hold();
    h.files.observeCalls([&](FileOperation operation, std::uint64_t, const std::filesystem::path& path) {
        const std::string name = path.filename().native();
        // Narrowed to names that end in ".new", the form under which a new record is first
        // written. Records that lie there already can still be read, as the row in hand has to
        // stay known.
        if (operation == FileOperation::openFile && name.starts_with(".in-hand-") && name.ends_with(".new")) {
            h.files.failCall(FileOperation::writeFile, 1, ENOSPC);
        }
    });
    h.staging = h.makeService();
    h.staging->recoverInterruptedCopies();
    h.files.observeCalls({});
    auto left = stagedCopyFiles(staging);
    auto kept = std::vector<std::string>{queued, inHand, noted, "Not a copy.txt"};
    std::sort(kept.begin(), kept.end());
    // The noted copy has neither a queued row nor one in hand, and its note alone keeps it. This
    // is why the note may not be dropped when keeping the row has failed.
    EXPECT_EQ(left, kept) << "only the copy no row or note names is taken out";
    EXPECT_EQ(h.staging->recoveryFileOfStagedCopy(staging / noted), h.folder / "Noted.asd");
    const auto told = h.f.log("broker_staging_refused");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].details.at("removed_files"), orphan);

    // Its version is copied again when offered, though the memory of the last copies named it.
    const auto copied = h.staging->stageWatchedCandidate(h.source, document);
    ASSERT_TRUE(copied);
    EXPECT_NE(copied->stagedRelativePath, orphan);
    EXPECT_EQ(readFile(staging / copied->stagedRelativePath), "the version without a row");
    h.letGo();
    h.drains.runUntilIdle();
    // The copy that is only noted is absent: its row could not be kept in this broker's first
    // pass, so it is left to a later start. The row in hand goes in ahead of the new copy.
    EXPECT_EQ(h.insertedOrder(), (std::vector<std::string>{queued, inHand, copied->stagedRelativePath}));
}

// The copy may be removed only when nothing is lost by it. If the recovery file still has the
// version, it can be copied again; if it has changed, the staged copy is the last one, and it
// stays with its note.
TEST(BrokerStagingServiceHeldDatabaseTest,
     AnEndedBrokersWholeCopyWhoseRowTheDatabaseRefusesIsTakenOutOnlyWhileItsFileStillHoldsTheVersion) {
    for (const bool changedSince : {false, true}) {
        SCOPED_TRACE(changedSince ? "its recovery file changed since" : "its recovery file unchanged since");
        testing::FaultInjectingVFS vfs;  // before the store opens
        HeldDatabaseStaging h;
        const auto staging = h.f.paths.stagingDirectory();
        const auto candidate = h.folder / "Document1.asd";
        writeFile(candidate, "the version in the copy");
        setModificationTime(candidate, 1'700'000'000);
        const std::string stagedName = h.leaveEndedBrokersWholeCopy(candidate);
        {
            LastStagedCopies memory(staging, FileManager::defaultManager());
            // The memory names the copy too. In the unchanged case it has to be forgotten when the
            // file is taken out, or the offer below would be answered with the old row.
            memory.remember(candidate, copyMadeOf(candidate, stagedRow(h.source.id, candidate, stagedName,
                                                                       h.f.clock.now())));
        }
        if (changedSince) {
            writeFile(candidate, "a later version");
        }
        // Set before the new service starts and cleared right after its recovery, so the refusal
        // meets the insert of the recovered row and not the later copy.
        vfs.inject(testing::FaultInjectingVFS::Operation::write, "inkvault.sqlite-wal", SQLITE_FULL);
        h.staging = h.makeService();
        h.staging->recoverInterruptedCopies();
        vfs.clear();

        if (changedSince) {
            EXPECT_EQ(stagedCopyFiles(staging), std::vector<std::string>{stagedName})
                << "the only copy of its version stays";
            EXPECT_EQ(h.staging->recoveryFileOfStagedCopy(staging / stagedName), candidate)
                << "noted as under way, for the next broker";
        } else {
            EXPECT_EQ(stagedCopyFiles(staging), std::vector<std::string>{}) << "taken out";
            EXPECT_EQ(h.staging->recoveryFileOfStagedCopy(staging / stagedName), std::nullopt);
            // Offered again by the watch's first pass, its version is copied again.
            const auto copied = h.staging->stageWatchedCandidate(h.source, candidate);
            ASSERT_TRUE(copied);
            EXPECT_NE(copied->stagedRelativePath, stagedName);
            EXPECT_EQ(h.insertedOrder(), std::vector<std::string>{copied->stagedRelativePath});
        }
        EXPECT_TRUE(h.f.log("broker_staging_refused").empty()) << "nothing is left for the sweep";
    }
}

// The lock is taken between two writes of one call. The row is in, so the version counts as
// staged; the event waits in memory and is written later, after the rows that were in hand.
TEST(BrokerStagingServiceHeldDatabaseTest, AHealthEventTheHeldDatabaseRefusesAfterAQueuedRowFailsNothing) {
    HeldDatabaseStaging h;
    // The database is taken by another process right after the first row was queued, as the copy's
    // note is taken back, before its health event.
    bool taken = false;
    h.files.observeCalls([&](FileOperation operation, std::uint64_t, const std::filesystem::path& path) {
        // Removing the record of copies under way is the step between the row and the event, which
        // makes it a handle for this moment. `exchange` gives back the earlier value, so the lock
        // is taken at the first removal and later ones pass.
        if (operation == FileOperation::removeFile && path == h.staging->interruptedCopiesRecordURL() &&
            !std::exchange(taken, true)) {
            h.hold();
        }
    });
    const auto first = h.stageVersion("AutoRecovery save of A.asd", "A", 1'700'000'000);
    EXPECT_EQ(h.insertedOrder(), std::vector<std::string>{first.stagedRelativePath});
    const auto second = h.stageVersion("AutoRecovery save of B.asd", "B", 1'700'000'000);
    EXPECT_EQ(h.recordsInHand().size(), 1u);

    EXPECT_TRUE(h.f.events().empty());
    const auto refused = h.f.log("broker_staging_events");
    ASSERT_EQ(refused.size(), 1u) << "told once, not per copy";
    EXPECT_EQ(refused[0].severity, "WARNING");
    EXPECT_EQ(h.toldCopies(), 2u) << "each copy is told in the runtime log";
    EXPECT_TRUE(h.f.log("sqlite").empty());

    // Once it is free, the drain queues the row in hand, then writes the events that waited.
    h.letGo();
    h.drains.runUntilIdle();
    EXPECT_EQ(h.insertedOrder(),
              (std::vector<std::string>{first.stagedRelativePath, second.stagedRelativePath}));
    (void)h.stageVersion("AutoRecovery save of C.asd", "C", 1'700'000'000);
    std::vector<std::string> messages;
    for (const auto& event : h.f.events()) {
        messages.push_back(event.message);
    }
    // Sorted, because the test is about each event being there once and not about their order.
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages,
              (std::vector<std::string>{"Broker staged AutoRecovery save of A.asd for helper ingest.",
                                        "Broker staged AutoRecovery save of B.asd for helper ingest.",
                                        "Broker staged AutoRecovery save of C.asd for helper ingest."}));
    EXPECT_EQ(h.f.log("broker_staging_events").size(), 1u);
}

// Uses a real pool thread in place of the manual executor, since it is about a drain that is
// waiting while another thread asks it to stop. Both ways of ending are covered: `stopQueueing`,
// after which the service can go on, and the destructor.
TEST(BrokerStagingServiceHeldDatabaseTest, ADrainAskedToStopLeavesTheRowsInHandAndALaterCopyStartsAnother) {
    testing::CapturePipelineFixture f;
    // Declared before the service and therefore destroyed after it. The service's destructor waits
    // for its drain, which needs the pool's thread to be there still.
    ThreadPoolExecutor pool(1);
    auto staging = std::make_unique<BrokerStagingService>(
        f.paths, f.sources(), *f.stagedCandidates, BookmarkAccessManager(), CandidateClassifier(),
        *f.healthEvents, f.logger, f.clock, f.uuids, FileManager::defaultManager(), SystemSleeper::shared(),
        pool);
    const auto folder = f.makeFolder("Word");
    const auto source = f.addSource(folder);
    const auto candidate = folder / "Document1.asd";
    const auto stage = [&](const std::string& content) {
        writeFile(candidate, content);
        const auto row = staging->stageWatchedCandidate(source, candidate);
        EXPECT_TRUE(row.has_value());
        return row.value_or(StagedCandidate{});
    };
    const auto records = [&] { return recordsInHandIn(f.paths.stagingDirectory()).size(); };
    // Another connection takes the write lock, once the drain's last writes (its events) let it.
    const auto hold = [&] {
        auto raw = std::make_unique<testing::RawDatabase>(f.paths.metadataDatabaseURL());
        // A drain that has just queued its rows may still be writing events, and then `BEGIN
        // IMMEDIATE` fails as busy. The lock is therefore tried again until it is granted.
        EXPECT_TRUE(testing::eventually([&] {
            try {
                raw->exec("BEGIN IMMEDIATE;");
                return true;
            } catch (const std::exception&) {
                return false;
            }
        }));
        return raw;
    };
    auto holder = hold();
    std::vector<StagedCandidate> copies{stage("one"), stage("two, longer")};
    // The drain waits for the holder on the pool's thread until it is asked to stop.
    auto stopping = std::async(std::launch::async, [&] { staging->stopQueueing(); });
    const bool stopped = stopping.wait_for(60s) == std::future_status::ready;
    // Let go before the result is checked. If the drain has ignored the request, it can now finish
    // and the future be awaited, so the test fails with a message rather than blocking.
    holder.reset();  // lets go
    stopping.wait();
    ASSERT_TRUE(stopped) << "the drain ends while the holder holds on";
    EXPECT_TRUE(f.staged().empty()) << "no drain runs once stopQueueing returned";
    EXPECT_EQ(records(), 2u);

    copies.push_back(stage("three, longer still"));
    // The new copy starts a drain that takes up the two rows left in hand as well, which is why
    // three rows appear, in the order of copying.
    ASSERT_TRUE(testing::eventually([&] { return f.staged().size() == 3u; }));
    EXPECT_EQ(testing::RawDatabase(f.paths.metadataDatabaseURL())
                  .column("SELECT staged_relative_path FROM staged_candidate ORDER BY rowid;"),
              stagedNames(copies));
    EXPECT_TRUE(testing::eventually([&] { return records() == 0u; }));

    // Ended while its drain waits: the destructor waits for the drain, and the row stays in hand.
    holder = hold();
    (void)stage("four, the longest of them all");
    // The lock is still held while the service is destroyed. The drain has to give up for this to
    // return, and it may not take the record with it.
    staging.reset();
    holder.reset();
    EXPECT_EQ(f.staged().size(), 3u);
    EXPECT_EQ(records(), 1u);
}

}  // namespace
}  // namespace inkvault

namespace inkvault {
namespace {

// The whole way with a real second process: copies made during its transaction are queued after it
// ends, and then captured by the helper's side of the pipeline.
TEST(BrokerStagingServiceHeldByAnotherProcessTest,
     AVersionCopiedWhileAnotherProcessHoldsTheWriteLockIsCaptured) {
    testing::CapturePipelineFixture f;
    const auto folder = f.makeFolder("Word");
    const auto candidate = folder / "Document1.asd";
    writeFile(candidate, "the version in hand");
    const auto source = f.addSource(folder);
    const auto staging = f.makeStagingService();
    // Another process holds the write lock, as a helper frozen inside its transaction does.
    testing::ForkedChild holder([database = f.paths.metadataDatabaseURL()](const auto& channel) {
        // The child opens its own connection after the fork. An SQLite connection must not be
        // carried over into a child process, so the lambda takes only the path with it.
        testing::RawDatabase held(database);
        // The update sets a column to its own value: it changes nothing in meaning but gives the
        // transaction a real write that is never committed.
        held.exec("BEGIN IMMEDIATE; UPDATE app_settings SET monitoring_enabled = monitoring_enabled;");
        channel.send("held");
        // The wait has an end, so a child whose parent has failed doesn't hold the lock for good.
        // Anything but "end" gives exit code 1, which the parent would see in `wait`.
        return channel.receive(std::chrono::minutes(2)) == "end" ? 0 : 1;
    });
    // Waits until the child has the lock. Without this the first copy might be queued before the
    // hold begins, and the test would prove nothing.
    ASSERT_EQ(holder.channel().receive(), "held");

    // Both versions are copied while the holder holds on; their rows wait in hand.
    const auto first = staging->stageWatchedCandidate(source, candidate);
    writeFile(candidate, "a later version, written while the first one waited");
    const auto second = staging->stageWatchedCandidate(source, candidate);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(f.staged().empty());
    holder.channel().send("end");  // the holder is ended: its lock goes with it
    EXPECT_EQ(holder.wait(), 0);
    // The service drains by itself here, at a time that the test doesn't control, so the queue is
    // polled with a generous limit.
    ASSERT_TRUE(testing::eventually([&] { return f.staged().size() == 2u; }, 60s));
    EXPECT_EQ(readFile(f.paths.stagingDirectory() / first->stagedRelativePath), "the version in hand");

    // The helper captures both.
    EXPECT_EQ(f.drainStagingQueue(), 2u);
    auto captured =
        testing::RawDatabase(f.paths.metadataDatabaseURL()).column("SELECT blob_sha256 FROM snapshot");
    // The hashes are compared as sorted lists, since the query asks for no order. Two different
    // hashes prove that the later version didn't take the place of the first.
    std::sort(captured.begin(), captured.end());
    std::vector<std::string> expected{
        testing::sha256Hex("the version in hand"),
        testing::sha256Hex("a later version, written while the first one waited")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(captured, expected) << "no version is lost";
    EXPECT_TRUE(stagedCopyFiles(f.paths.stagingDirectory()).empty())
        << "no staged copy stays without its row";
}

}  // namespace
}  // namespace inkvault
