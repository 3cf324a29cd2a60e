/*
 * Checks the cleanup of recovery files that were placed in Office folders: which tracked records a
 * run takes up, what it removes, and what it writes to the record, the health events and the log.
 * A typical test makes a source folder, places a marked file, tracks its path, and then calls the
 * automatic run, which requests due records first, the requested run, or `processRecord` for a
 * single record. Outcomes are read back from the fixture's store, logs and folders. Tests move the
 * clock by hand and pass each run its time. The racing tests put several processes on one storage
 * root.
 */
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/maintenance/RecoveryArtifactCleanupProcessor.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"
#include "platform/Bookmark.hpp"
#include "platform/Errors.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "platform/SecurityScope.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/StoreTestSupport.hpp"

namespace inkvault {
namespace {

using State = RecoveryArtifactCleanupState;
using testing::readFile;
using testing::writeFile;

// These constants are whole lines in the form `events()` builds: type, severity, message. This one
// stands for a file that was already missing, the next for a file the run removed itself; both
// share one event type, so only the message tells them apart.
constexpr const char* alreadyGoneEvent =
    "recovery_artifact_cleanup_completed info: Completed cleanup for a tracked Office recovery artifact.";
constexpr const char* removedEvent =
    "recovery_artifact_cleanup_completed info: Removed a tracked Office recovery artifact from the recovery "
    "folder.";
// A record whose source is missing or whose folder access is refused fails without this event; the
// other failures tested here write it.
constexpr const char* failedEvent =
    "recovery_artifact_cleanup_failed warning: Quillstash could not remove a tracked recovery artifact.";
// Expected in the record's `lastErrorMessage`; the health event for the same failure carries the
// more general text above.
constexpr const char* notManagedMessage =
    "Quillstash left this item in place because it is not a recovery file that Quillstash placed.";

/// A security-scope registry that refuses every start, as when a bookmark's access is withdrawn.
class RefusingScopeRegistry : public SecurityScopeRegistry {
  protected:
    // The answer is the same for any path, so even a bookmark that resolves correctly gives no
    // access.
    bool permitsAccess(const std::filesystem::path&) const override { return false; }
};

// `processor` is the ordinary one. Tests that need refused access or an observed file manager
// build another with `makeProcessor`; it works on the same records, so either one sees what the
// other has stored.
class RecoveryArtifactCleanupProcessorTest : public ::testing::Test {
  protected:
    // Apart from folder access and file operations, the parts come from the fixture, so events,
    // log entries and times end up where the helpers below read them.
    std::unique_ptr<RecoveryArtifactCleanupProcessor> makeProcessor(
        BookmarkAccessManager access, const FileManager& files = FileManager::defaultManager()) {
        return std::make_unique<RecoveryArtifactCleanupProcessor>(
            records, f.sources(), std::move(access), *f.healthEvents, f.logger, files, f.clock, f.uuids);
    }

    /// An enabled, confirmed source in state `ready` for a new folder.
    RecoverySource readySource(const std::string& name, bool bookmarked = false) {
        // The source is read again after the status change, because the copy returned by
        // `addSource` predates it. `bookmarked` decides whether the folder is reached through a
        // bookmark, which shows in the access log and the scope counts.
        const auto source = f.addSource(f.makeFolder(name), RecoverySourceType::customFolder, bookmarked);
        f.sources().updateStatus(source.id, RecoverySourceStatus::ready, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt);
        return f.reload(source.id);
    }

    /// A file as the restore places it: written and marked as a managed artifact.
    static std::filesystem::path placeArtifact(const std::filesystem::path& folder, const std::string& name) {
        // The mark is what permits the removal later on: a file at a tracked path without it is
        // left in place.
        const auto file = folder / name;
        writeFile(file, "recovered words");
        ManagedRecoveryArtifactMarker::mark(file);
        return file;
    }

    /// Tracks the path, eligible `eligibleIn` seconds from the clock's time, and returns the
    /// record as stored.
    RecoveryArtifactCleanupRecord track(const std::string& path, const UUID& sourceID, double eligibleIn,
                                        State state = State::scheduled) {
        const Date now = f.clock.now();
        // No snapshot row stands behind the new snapshot identifier, and removal does not need
        // one. An `eligibleIn` of 0 makes the record due at the current clock time, which the
        // advance below has put in the past by the time the caller runs a cleanup. A negative
        // value makes it overdue at once.
        const RecoveryArtifactCleanupRecord record{
            .id = f.uuids.next(),
            .recoveryOperationID = std::nullopt,
            .snapshotID = f.uuids.next(),
            .sourceID = sourceID,
            .artifactPath = path,
            .eligibleAt = now + eligibleIn,
            .state = state,
            .lastErrorMessage =
                state == State::failed ? std::optional<std::string>("earlier failure") : std::nullopt,
            .createdAt = now,
            .updatedAt = now,
            .completedAt = std::nullopt,
        };
        records.upsert(record);
        f.clock.advance(Seconds(1));            // so records list in the order they were tracked
        const auto row = records.record(path);  // a tracked path keeps its row and identifier
        if (!row) {
            throw std::runtime_error("no cleanup record for " + path);
        }
        return *row;
    }

    // Throws when the row is missing, so callers can compare the record directly without checking
    // an optional first.
    RecoveryArtifactCleanupRecord stored(const UUID& id) {
        auto record = records.record(id);
        if (!record) {
            throw std::runtime_error("no cleanup record " + id.uuidString());
        }
        return *record;
    }

    // Flattening each event to one line lets a test compare the whole list at once. Events that
    // carry the same time have no order a test can rely on, so lists with different lines need
    // sorting first.
    std::vector<std::string> events() const {
        std::vector<std::string> lines;
        for (const auto& event : f.events()) {
            lines.push_back(event.eventType + " " + std::string(rawValue(event.severity)) + ": " +
                            event.message);
        }
        return lines;
    }

    /// "SEVERITY message" of each cleanup log entry.
    std::vector<std::string> cleanupLog() const {
        // Details such as the path and the identifiers are left out; tests that care about them
        // read `f.log` directly.
        std::vector<std::string> lines;
        for (const auto& entry : f.log("recovery_artifact_cleanup")) {
            lines.push_back(entry.severity + " " + entry.message);
        }
        return lines;
    }

    // Members are initialised in the order they are declared. `records` needs the fixture's store
    // and identifiers, and `processor` needs both the fixture and `records`, so this order has to
    // stay.
    testing::CapturePipelineFixture f;
    RecoveryArtifactCleanupRepository records{f.store(), f.uuids};
    std::unique_ptr<RecoveryArtifactCleanupProcessor> processor = makeProcessor(BookmarkAccessManager());
};

TEST_F(RecoveryArtifactCleanupProcessorTest, AutomaticRunRemovesDueFilesUnderTheFolderAccessAndRecordsIt) {
    const auto source = readySource("Word", /*bookmarked=*/true);
    const auto dueFile = placeArtifact(source.displayPath, "Quillstash Recovery of Report.asd");
    const auto laterFile = placeArtifact(source.displayPath, "Quillstash Recovery of Notes.asd");
    const auto failedFile = placeArtifact(source.displayPath, "Quillstash Recovery of Old.asd");
    const auto failed = track(failedFile, source.id, -100, State::failed);
    // With T as the clock's time before the first `track`, this is T+101, because tracking moved
    // the clock by one second. `due` becomes eligible at T+101 and `later` at T+102; both pass 100
    // as `eligibleIn`, since the clock moves another second between the two calls.
    const Date now = f.clock.now() + 100;
    const auto due = track(dueFile, source.id, now - f.clock.now());  // due exactly at `now`
    const auto later = track(laterFile, source.id, now + 1 - f.clock.now());
    f.clock.advance(Seconds(5));  // events take the clock's time, records the `now` of the run

    // The result counts the records the run moved from scheduled to requested, here `due` alone. A
    // record due exactly at `now` is included, and a failed one is not tried again, although it
    // was eligible long before.
    EXPECT_EQ(processor->processAutomaticCleanups(now), 1);

    EXPECT_FALSE(std::filesystem::exists(dueFile));
    EXPECT_TRUE(std::filesystem::exists(laterFile));
    EXPECT_TRUE(std::filesystem::exists(failedFile));
    const auto completed = stored(due.id);
    EXPECT_EQ(completed.state, State::completed);
    EXPECT_EQ(completed.updatedAt, now);
    EXPECT_EQ(completed.completedAt, now);
    EXPECT_EQ(completed.lastErrorMessage, std::nullopt);
    // Comparing whole records also covers `updatedAt`, so even a write that changed nothing else
    // would show.
    EXPECT_EQ(stored(later.id), later);
    EXPECT_EQ(stored(failed.id), failed);

    ASSERT_EQ(events(), std::vector<std::string>{removedEvent});
    const auto event = f.events().front();
    EXPECT_EQ(event.sourceID, source.id);
    // The clock stands at T+8, three seconds from tracking and five from the advance, while the
    // record above carries T+101, the time handed to the run.
    EXPECT_EQ(event.createdAt, f.clock.now());

    const auto log = f.log("recovery_artifact_cleanup");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].severity, "INFO");
    EXPECT_EQ(log[0].message, "Removed a tracked Office recovery artifact.");
    EXPECT_EQ(log[0].details, (std::map<std::string, std::string>{{"artifact_path", dueFile.string()},
                                                                  {"cleanup_id", due.id.uuidString()}}));
    const auto access = f.log("protected_folder_access");
    // One removal takes one acquisition and one release, and both entries name the same folder,
    // reason and source.
    ASSERT_EQ(access.size(), 2u);
    EXPECT_EQ(access[0].message, "App broker acquired protected-folder access.");
    EXPECT_EQ(access[1].message, "App broker released protected-folder access.");
    for (const auto& entry : access) {
        EXPECT_EQ(entry.details, (std::map<std::string, std::string>{{"directory_path", source.displayPath},
                                                                     {"reason", "cleanup_artifact"},
                                                                     {"source_id", source.id.uuidString()}}));
    }
    // The shared registry counts for the whole process. A single start is expected here because
    // each test runs in its own process.
    const auto scopes = SecurityScopeRegistry::shared().counts();
    EXPECT_EQ(scopes.starts, 1u);
    EXPECT_EQ(scopes.stops, 1u);
    EXPECT_EQ(scopes.unbalancedStops, 0u);
}

// The three records are already requested and overdue, so without the stop this run would take up
// each of them.
TEST_F(RecoveryArtifactCleanupProcessorTest, AStopRequestEndsTheRunAndLeavesTheRecordsNotReachedRequested) {
    const auto source = readySource("Word");
    std::vector<RecoveryArtifactCleanupRecord> tracked;
    for (const char* name :
         {"Quillstash Recovery of A.asd", "Quillstash Recovery of B.asd", "Quillstash Recovery of C.asd"}) {
        tracked.push_back(track(placeArtifact(source.displayPath, name), source.id, -10, State::requested));
    }
    FaultInjectingFileManager files;
    std::stop_source stop;
    // The caller asks to stop while the first file is being removed.
    files.observeCalls([&](FileOperation operation, std::uint64_t, const std::filesystem::path&) {
        // The removal of the first file is already under way at this point. The stop must not cut
        // in between removing a file and recording it, or the record would still ask for a file
        // that is gone.
        if (operation == FileOperation::removeFile) {
            stop.request_stop();
        }
    });

    EXPECT_THROW(makeProcessor(BookmarkAccessManager(), files)
                     ->processRequestedCleanups(f.clock.now(), stop.get_token()),
                 CancellationError);

    EXPECT_EQ(files.callCount(FileOperation::removeFile), 1u);
    EXPECT_EQ(stored(tracked[0].id).state, State::completed);
    EXPECT_FALSE(std::filesystem::exists(tracked[0].artifactPath));
    // Starts at 1 because record 0 was finished. The others equal their earlier copies, so they
    // are still requested and a later run can find them.
    for (std::size_t index = 1; index < tracked.size(); ++index) {
        EXPECT_EQ(stored(tracked[index].id), tracked[index]);
        EXPECT_EQ(readFile(tracked[index].artifactPath), "recovered words");
    }
    EXPECT_EQ(events(), std::vector<std::string>{removedEvent});

    // The next run takes up the rest.
    processor->processRequestedCleanups(f.clock.now());
    // The first record is still completed after the second run, which had only the other two left
    // to remove.
    for (const auto& record : tracked) {
        EXPECT_EQ(stored(record.id).state, State::completed);
    }
}

TEST_F(RecoveryArtifactCleanupProcessorTest, ARecordStoredUnderALowerCaseIdentifierIsRemovedOnce) {
    const auto source = readySource("Word");
    const auto file = placeArtifact(source.displayPath, "Quillstash Recovery of Report.asd");
    track(file, source.id, 0);
    // The statement has no WHERE clause because the table holds a single row. The identifier is
    // now stored in lower case, while the lookup further down starts from upper-case text and must
    // still reach the same row.
    f.store().execute("UPDATE recovery_artifact_cleanup SET id = 'abcdef01-2345-4678-9abc-def012345678';");

    EXPECT_EQ(processor->processAutomaticCleanups(f.clock.now()), 1);
    // Nothing is left to request, so the first run did settle the row in spite of its spelling.
    // The single event below confirms that the removal was not recorded twice.
    EXPECT_EQ(processor->processAutomaticCleanups(f.clock.now()), 0);

    EXPECT_FALSE(std::filesystem::exists(file));
    const auto settled = records.record(*UUID::fromString("ABCDEF01-2345-4678-9ABC-DEF012345678"));
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->state, State::completed);
    EXPECT_EQ(events(), std::vector<std::string>{removedEvent});
}

TEST_F(RecoveryArtifactCleanupProcessorTest, AutomaticRunRequestsOnlyDueRecordsOfReadySources) {
    const auto ready = readySource("Ready");
    // This copy still says `ready` after the update below. That does no harm, because the test
    // takes only its identifier and folder from it, and the processor goes by the stored status.
    auto paused = readySource("Paused");
    f.sources().updateStatus(paused.id, RecoverySourceStatus::paused, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt);
    const auto orphanFolder = f.makeFolder("NoSource");  // a folder that belongs to no source
    const auto pausedFile = placeArtifact(paused.displayPath, "a.asd");
    const auto orphanFile = placeArtifact(orphanFolder, "b.asd");
    const auto vanishedFile = (f.folder / "Vanished" / "c.asd").string();  // neither source nor folder
    const auto requestedFile = placeArtifact(ready.displayPath, "d.asd");

    const auto pausedRecord = track(pausedFile, paused.id, 0);
    const auto orphanRecord = track(orphanFile, f.uuids.next(), 0);
    const auto vanishedRecord = track(vanishedFile, f.uuids.next(), 0);
    const auto requestedRecord = track(requestedFile, ready.id, 0, State::requested);

    // Only the orphan record is newly requested. `requestedRecord` was requested beforehand, so
    // the run processes it without counting it, which is why a result of 1 goes with two removal
    // events below.
    EXPECT_EQ(processor->processAutomaticCleanups(f.clock.now()), 1);

    // A paused source's record waits; a folder of no source is reached directly; a record without
    // source or folder stays scheduled (it is not requested, so it never fails here).
    EXPECT_EQ(stored(pausedRecord.id), pausedRecord);
    EXPECT_TRUE(std::filesystem::exists(pausedFile));
    EXPECT_EQ(stored(orphanRecord.id).state, State::completed);
    EXPECT_FALSE(std::filesystem::exists(orphanFile));
    EXPECT_EQ(stored(vanishedRecord.id), vanishedRecord);
    // Requested records are processed by the same run, whoever requested them.
    EXPECT_EQ(stored(requestedRecord.id).state, State::completed);
    EXPECT_FALSE(std::filesystem::exists(requestedFile));
    EXPECT_EQ(events(), (std::vector<std::string>{removedEvent, removedEvent}));
    EXPECT_TRUE(f.log("protected_folder_access").empty());  // no folder here is reached through a bookmark
}

TEST_F(RecoveryArtifactCleanupProcessorTest, AutomaticRunWithoutActionableRecordsProcessesNothing) {
    const auto source = readySource("Word");
    const auto file = placeArtifact(source.displayPath, "a.asd");
    const auto requested = track(file, source.id, 0, State::requested);
    // Tracked one second after the first record, it is due 60 seconds after that, while the run
    // below happens only one second later.
    const auto notYetDue = track(placeArtifact(source.displayPath, "b.asd"), source.id, 60);

    // When the automatic run requests nothing new, it ends there and leaves records that were
    // requested earlier. In the test above, one new request was enough for the run to process the
    // earlier one too.
    EXPECT_EQ(processor->processAutomaticCleanups(f.clock.now()), 0);

    EXPECT_EQ(stored(requested.id), requested);
    EXPECT_EQ(stored(notYetDue.id), notYetDue);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(events().empty());

    // The requested run takes it up.
    processor->processRequestedCleanups(f.clock.now());
    EXPECT_EQ(stored(requested.id).state, State::completed);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(RecoveryArtifactCleanupProcessorTest, AFileRemovedByHandCompletesWithoutFolderAccess) {
    const auto source = readySource("Word", /*bookmarked=*/true);
    // The path lies in an existing, reachable folder, but no file was ever written there.
    const auto record = track((std::filesystem::path(source.displayPath) / "gone.asd").string(), source.id, 0,
                              State::requested);

    processor->processRecord(record, std::nullopt, f.clock.now());

    const auto completed = stored(record.id);
    EXPECT_EQ(completed.state, State::completed);
    EXPECT_EQ(completed.completedAt, f.clock.now());
    EXPECT_EQ(events(), std::vector<std::string>{alreadyGoneEvent});
    const auto log = f.log("recovery_artifact_cleanup");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].severity, "INFO");
    EXPECT_EQ(log[0].message, "Tracked recovery artifact was already gone and was marked cleaned.");
    EXPECT_EQ(log[0].details, (std::map<std::string, std::string>{{"artifact_path", record.artifactPath},
                                                                  {"cleanup_id", record.id.uuidString()}}));
    // The missing file is noticed before the bookmark is used. Starting access first would add two
    // log entries and a scope start for nothing.
    EXPECT_TRUE(f.log("protected_folder_access").empty());
    EXPECT_EQ(SecurityScopeRegistry::shared().counts().starts, 0u);
}

/// Runs `processRecord` and returns its `DomainError` (domain and code checked by the caller).
std::optional<DomainError> processRecordError(RecoveryArtifactCleanupProcessor& processor,
                                              const RecoveryArtifactCleanupRecord& record, Date now) {
    // Catches `DomainError` only. An exception of an unrelated type passes through and fails the
    // calling test, so an empty result means that the call returned normally.
    try {
        processor.processRecord(record, std::nullopt, now);
    } catch (const DomainError& error) {
        return error;
    }
    return std::nullopt;
}

TEST_F(RecoveryArtifactCleanupProcessorTest, AMissingSourceOrFolderAccessFailsTheRecordWithoutAnEvent) {
    // The record's source is gone and two other sources share its folder, neither of them enabled
    // and confirmed: no source is certain.
    const auto shared = f.makeFolder("Shared");
    for (int index = 0; index < 2; ++index) {
        f.sources().setEnabled(false, f.addSource(shared).id);
    }
    const auto lost = track(placeArtifact(shared, "a.asd"), f.uuids.next(), 0, State::requested);
    // A source reached through its bookmark whose access no longer starts.
    const auto source = readySource("Word", /*bookmarked=*/true);
    const auto file = placeArtifact(source.displayPath, "b.asd");
    const auto unreachable = track(file, source.id, 0, State::requested);
    // Declared before the processor built on it, so it is destroyed after it.
    RefusingScopeRegistry refusing;
    const auto refusingProcessor = makeProcessor(
        BookmarkAccessManager(FileManager::defaultManager(), BookmarkProvider::system(), refusing));

    // The two failures differ in their code, 1 for a missing source and 2 for refused access, and
    // also in log severity.
    struct Case {
        const char* name;
        RecoveryArtifactCleanupRecord record;
        int code;
        const char* message;
        const char* logLine;
    };
    const Case cases[] = {
        {"no source", lost, 1, "Quillstash could not find the recovery folder for this cleanup request.",
         "ERROR Cleanup failed because the recovery source could not be found."},
        {"access refused", unreachable, 2,
         "Quillstash needs the recovery folder to be reauthorized before this cleanup can continue.",
         "WARNING Cleanup failed because the recovery folder needs reauthorization."},
    };
    // Thirty seconds ahead of the clock, so the check on `updatedAt` shows that records take the
    // time passed to the call.
    const Date now = f.clock.now() + 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases write to the same log; the earlier size lets each one check that it added
        // exactly one entry.
        const auto logBefore = f.log("recovery_artifact_cleanup").size();

        const auto error = processRecordError(*refusingProcessor, c.record, now);

        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "Inkvault.RecoveryArtifactCleanup");
        EXPECT_EQ(error->code(), c.code);
        EXPECT_STREQ(error->what(), c.message);
        // The failure is both stored and thrown: the row keeps the message for later display, and
        // the direct caller gets the same text in the error.
        const auto failed = stored(c.record.id);
        EXPECT_EQ(failed.state, State::failed);
        EXPECT_EQ(failed.lastErrorMessage, c.message);
        EXPECT_EQ(failed.updatedAt, now);
        EXPECT_EQ(failed.completedAt, std::nullopt);
        const auto log = f.log("recovery_artifact_cleanup");
        ASSERT_EQ(log.size(), logBefore + 1);
        EXPECT_EQ(log.back().severity + " " + log.back().message, c.logLine);
        EXPECT_EQ(log.back().details,
                  (std::map<std::string, std::string>{{"artifact_path", c.record.artifactPath},
                                                      {"cleanup_id", c.record.id.uuidString()},
                                                      {"source_id", c.record.sourceID.uuidString()}}));
    }
    // Neither failure raises a health event or touches a file. The refused start leaves no entry
    // in the access log either, because access was never acquired.
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::exists(lost.artifactPath));
    EXPECT_TRUE(f.log("protected_folder_access").empty());
}

TEST_F(RecoveryArtifactCleanupProcessorTest,
       AnItemThatReplacedThePlacedFileIsLeftInPlaceAndTheCleanupIsDone) {
    const auto source = readySource("Word", /*bookmarked=*/true);
    const std::filesystem::path folder = source.displayPath;
    const auto outside = f.makeFolder("Elsewhere");
    // A genuine marked file outside the source folder. Code that followed the link below would
    // find the mark here and take the link for the placed file.
    const auto markedTarget = placeArtifact(outside, "ours-elsewhere.asd");

    struct Case {
        const char* name;
        std::filesystem::path path;
        /// What must still be there afterwards.
        std::vector<std::filesystem::path> kept;
    };
    std::vector<Case> cases;
    {
        // An ordinary file without the mark, as when a user saves a document under the tracked
        // name.
        const auto file = folder / "Report.docx";
        writeFile(file, "the user's own document");
        cases.push_back({"the user's file in its place", file, {file}});
    }
    {
        const auto link = folder / "link-to-ours.asd";
        std::filesystem::create_symlink(markedTarget, link);
        cases.push_back({"link to a marked file", link, {link, markedTarget}});
    }
    {
        // `exists` follows links and would call this path missing. The link itself is still an
        // item in the folder, so the outcome must be "replaced" and not "already gone".
        const auto link = folder / "dangling.asd";
        std::filesystem::create_symlink(folder / "nothing-here", link);
        cases.push_back({"dangling link", link, {link}});
    }
    {
        // The mark alone is not enough: a folder that carries it is kept together with its
        // contents.
        const auto sub = folder / "Marked Folder.asd";
        std::filesystem::create_directory(sub);
        writeFile(sub / "inside.txt", "kept");
        ManagedRecoveryArtifactMarker::mark(sub);
        cases.push_back({"marked folder", sub, {sub, sub / "inside.txt"}});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = track(c.path.string(), source.id, 0, State::requested);

        // Leaving a replaced item alone is a finished outcome and not an error. The record becomes
        // completed, with a note in `lastErrorMessage` that a plain removal leaves empty.
        EXPECT_FALSE(processRecordError(*processor, record, f.clock.now()));

        const auto settled = stored(record.id);
        EXPECT_EQ(settled.state, State::completed);
        EXPECT_EQ(settled.completedAt, f.clock.now());
        EXPECT_EQ(settled.lastErrorMessage,
                  "Quillstash left the item at this path in place: it is no longer the recovery file "
                  "Quillstash placed.");
        for (const auto& item : c.kept) {
            // `symlink_status` looks at the link itself, so the dangling link counts as present
            // even though its target does not exist.
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(item))) << item;
        }
        const auto log = f.log("recovery_artifact_cleanup");
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().severity + " " + log.back().message,
                  "INFO Tracked recovery artifact had been replaced by an item Quillstash did not place; the "
                  "item was left in place and the cleanup marked done.");
        EXPECT_EQ(log.back().details,
                  (std::map<std::string, std::string>{{"artifact_path", c.path.string()},
                                                      {"cleanup_id", record.id.uuidString()}}));
    }
    EXPECT_EQ(readFile(markedTarget), "recovered words");
    EXPECT_EQ(events(),
              std::vector<std::string>(
                  cases.size(),
                  "recovery_artifact_cleanup_completed info: Completed cleanup for a tracked Office "
                  "recovery artifact that had been replaced; the item now at its path was left in "
                  "place."));
    // Nothing is left to report as failed or waiting.
    EXPECT_TRUE(records.nonCompletedRecords().empty());
    // Four cases with one acquisition and one release each make 8 entries, and no scope is left
    // open at the end.
    EXPECT_EQ(f.log("protected_folder_access").size(), 2 * cases.size());
    EXPECT_EQ(SecurityScopeRegistry::shared().activeCount(), 0u);
}

TEST_F(RecoveryArtifactCleanupProcessorTest, APathThatNamesNoSingleLocationFailsAndRemovesNothing) {
    const auto source = readySource("Word", /*bookmarked=*/true);
    // A relative path would otherwise be taken from whatever the current folder is.
    const auto current = f.makeFolder("Current");
    std::filesystem::current_path(current);  // each test runs in a process of its own
    // The file exists, carries the mark and lies exactly where the relative path leads at this
    // moment. The form of the path is therefore the one thing that can stop the removal.
    const auto artifact = placeArtifact(current, "relative-artifact.asd");
    const auto record = track("relative-artifact.asd", source.id, 0, State::requested);

    const auto error = processRecordError(*processor, record, f.clock.now());

    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "Inkvault.RecoveryArtifactCleanup");
    // Unlike codes 1 and 2 above, this failure also raises a health event.
    EXPECT_EQ(error->code(), 3);
    EXPECT_EQ(stored(record.id).state, State::failed);
    EXPECT_EQ(stored(record.id).lastErrorMessage, notManagedMessage);
    EXPECT_EQ(readFile(artifact), "recovered words");
    EXPECT_EQ(events(), std::vector<std::string>{failedEvent});
    const auto log = f.log("recovery_artifact_cleanup");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().severity + " " + log.back().message,
              "WARNING Cleanup failed for a tracked Office recovery artifact.");
}

// The trigger fires when the row whose path ends in `first.asd` is set to completed. Its ABORT
// undoes that statement and supplies the text found in the stored error. Setting the same row to
// failed does not match the condition, so the failure itself can still be written.
TEST_F(RecoveryArtifactCleanupProcessorTest, AFailedRecordingFailsTheRecordAndTheRunGoesOn) {
    const auto source = readySource("Word", /*bookmarked=*/true);
    const auto first = placeArtifact(source.displayPath, "first.asd");
    const auto second = placeArtifact(source.displayPath, "second.asd");
    const auto firstRecord = track(first, source.id, 0, State::requested);
    const auto secondRecord = track(second, source.id, 0, State::requested);
    // The completion of the first record cannot be written.
    f.store().execute(
        "CREATE TRIGGER refuse_completion BEFORE UPDATE OF state ON recovery_artifact_cleanup\n"
        "WHEN NEW.state = 'completed' AND NEW.artifact_path LIKE '%first.asd'\n"
        "BEGIN SELECT RAISE(ABORT, 'completion refused'); END;");

    // The run keeps one record's error to itself and goes on with the next, so nothing is thrown
    // here, in contrast to the direct call at the end of the test.
    processor->processRequestedCleanups(f.clock.now());

    const auto failed = stored(firstRecord.id);
    EXPECT_EQ(failed.state, State::failed);
    ASSERT_TRUE(failed.lastErrorMessage);
    EXPECT_NE(failed.lastErrorMessage->find("completion refused"), std::string::npos);
    EXPECT_EQ(stored(secondRecord.id).state, State::completed);
    EXPECT_FALSE(std::filesystem::exists(second));
    auto recorded = events();
    // "completed" sorts before "failed", which puts the removal first in the expected list
    // although it happened second.
    std::sort(recorded.begin(), recorded.end());  // both carry the same time
    EXPECT_EQ(recorded, (std::vector<std::string>{removedEvent, failedEvent}));
    // The log needs no sorting: its entries stand in the order the records were processed, and the
    // first one tracked came first.
    EXPECT_EQ(cleanupLog(),
              (std::vector<std::string>{"WARNING Cleanup failed for a tracked Office recovery artifact.",
                                        "INFO Removed a tracked Office recovery artifact."}));
    EXPECT_NE(f.log("recovery_artifact_cleanup").front().details.at("error").find("completion refused"),
              std::string::npos);
    // Two records with an acquisition and a release each: access is given back on the failing path
    // as well.
    EXPECT_EQ(f.log("protected_folder_access").size(), 4u);
    EXPECT_EQ(SecurityScopeRegistry::shared().activeCount(), 0u);

    // The file went before its completion failed; called directly, the error reaches the caller.
    EXPECT_FALSE(std::filesystem::exists(first));
    // The file is put back so that the second attempt again gets as far as removal and completion.
    // The record is read afresh in its failed state, which `processRecord` accepts even though the
    // automatic run passes such records by.
    placeArtifact(source.displayPath, "first.asd");
    EXPECT_THROW(processor->processRecord(stored(firstRecord.id), std::nullopt, f.clock.now() + 1),
                 MetadataStoreError);
    // The second failure is stored under `now + 1`, which sets it apart from the first one, stored
    // under `now`.
    EXPECT_EQ(stored(firstRecord.id).updatedAt, f.clock.now() + 1);
    EXPECT_EQ(stored(firstRecord.id).state, State::failed);
}

TEST_F(RecoveryArtifactCleanupProcessorTest, AStaleCopyLeavesTheFileAndTheNewerOutcomeAlone) {
    const auto source = readySource("Word");
    const auto file = placeArtifact(source.displayPath, "Quillstash Recovery of Report.asd");
    // This copy keeps saying requested and due, whatever happens to the row afterwards.
    const auto stale = track(file, source.id, 0, State::requested);

    // Another run removes the file and completes the record; then a new recovery places a new file
    // under the same name, which tracks the same row again, not due for ten minutes.
    makeProcessor(BookmarkAccessManager())->processRecord(stale, std::nullopt, f.clock.now());
    ASSERT_EQ(stored(stale.id).state, State::completed);
    f.clock.advance(Seconds(30));
    placeArtifact(source.displayPath, "Quillstash Recovery of Report.asd");
    // Tracking the same path again returns the completed row to scheduled, with a new eligibility
    // time and the same identifier. The identifier alone therefore cannot show that the old copy
    // is out of date.
    const auto retracked = track(file, source.id, Seconds(RecoveryArtifactCleanupPolicy::eligibilityDelay).count());
    ASSERT_EQ(retracked.id, stale.id);  // at most one row per path

    // A run still holding the old copy neither removes the new file nor touches the row, whether
    // it would remove the file or fail for want of access.
    processor->processRecord(stale, std::nullopt, f.clock.now());
    RefusingScopeRegistry refusing;
    // Giving the source a bookmark makes the next processor run into refused access. For a current
    // record that means a failed state and an error with code 2; for the old copy it must cause
    // neither.
    auto bookmarked = source;
    bookmarked.bookmarkData = BookmarkAccessManager().createBookmarkData(source.displayPath);
    f.saveSource(bookmarked);
    makeProcessor(BookmarkAccessManager(FileManager::defaultManager(), BookmarkProvider::system(), refusing))
        ->processRecord(stale, std::nullopt, f.clock.now());

    EXPECT_EQ(readFile(file), "recovered words");
    // Comparing the whole record would reveal a completed or failed state written by either of the
    // two calls.
    EXPECT_EQ(stored(stale.id), retracked);
    EXPECT_EQ(events(), std::vector<std::string>{removedEvent});
    EXPECT_EQ(cleanupLog(), std::vector<std::string>{"INFO Removed a tracked Office recovery artifact."});
}

/// A processor of another process on the fixture's storage root, with its own connection and log
/// writer and random identifiers.
struct ProcessorInChild {
    // The fixture's identifier source is not passed on: child processes holding copies of it in
    // the same state could hand out equal identifiers.
    explicit ProcessorInChild(testing::CapturePipelineFixture& f)
        : logger(std::make_shared<RuntimeDiagnosticsLogger>(f.paths.logsDirectory())),
          store(f.paths.metadataDatabaseURL(), logger),
          processor(RecoveryArtifactCleanupRepository(store),
                    RecoverySourceRepository(store, f.clock, RandomUUIDSource::shared()),
                    BookmarkAccessManager(), HealthEventRepository(store, logger), logger,
                    FileManager::defaultManager(), f.clock) {}

    // The order of these members matters, since the store is built with the logger and the
    // processor with both.
    std::shared_ptr<RuntimeDiagnosticsLogger> logger;
    MetadataStore store;
    RecoveryArtifactCleanupProcessor processor;
};

TEST_F(RecoveryArtifactCleanupProcessorTest, ProcessesRacingOnOneRecordRemoveItOnce) {
    const auto source = readySource("Word", /*bookmarked=*/true);
    const auto file = placeArtifact(source.displayPath, "a.asd");
    const auto record = track(file, source.id, 0, State::requested);
    const Date now = f.clock.now();

    // Every process read the same row before any of them acted on it.
    const auto statuses = testing::runInChildProcesses(4, [&](int) {
        // Built inside the child, so the database connection is opened there. An SQLite connection
        // must not be carried from a parent process into its children.
        ProcessorInChild child(f);
        child.processor.processRecord(record, std::nullopt, now);
        return 0;
    });

    // Each child reports 0, so the processes that come too late return normally instead of failing
    // over a file or a row another one has already dealt with.
    EXPECT_EQ(statuses, std::vector<int>(4, 0));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(stored(record.id).state, State::completed);
    // Four processes held the same requested copy, yet the event and the log entry appear once, so
    // just one of them got to act on the record.
    EXPECT_EQ(events(), std::vector<std::string>{removedEvent});
    EXPECT_EQ(cleanupLog(), std::vector<std::string>{"INFO Removed a tracked Office recovery artifact."});
}

TEST_F(RecoveryArtifactCleanupProcessorTest, RacingAutomaticRunsRequestAndRemoveEachRecordOnce) {
    const auto source = readySource("Word");
    constexpr int recordCount = 8;
    std::vector<RecoveryArtifactCleanupRecord> tracked;
    for (int index = 0; index < recordCount; ++index) {
        // Due at its own tracking time, each record is past that time when the children start, so
        // the four runs compete for the same eight rows.
        tracked.push_back(track(
            placeArtifact(source.displayPath, "artifact-" + std::to_string(index) + ".asd"), source.id, 0));
    }
    const Date now = f.clock.now();

    // Each process reports how many records it requested.
    const auto statuses = testing::runInChildProcesses(4, [&](int) {
        ProcessorInChild child(f);
        return static_cast<int>(child.processor.processAutomaticCleanups(now));
    });

    int requested = 0;
    for (const int status : statuses) {
        // A negative status would distort the sum, so the test ends here if it meets one.
        ASSERT_GE(status, 0);
        requested += status;
    }
    // How the records are shared out is left open: 8, 0, 0, 0 and 3, 5, 0, 0 both pass. A record
    // requested by two processes would push the sum to 9, and one requested by none would leave it
    // at 7.
    EXPECT_EQ(requested, recordCount);
    for (const auto& record : tracked) {
        EXPECT_EQ(stored(record.id).state, State::completed);
        EXPECT_FALSE(std::filesystem::exists(record.artifactPath));
    }
    // The eight expected lines are identical, so the order in which the processes wrote them does
    // not matter.
    EXPECT_EQ(events(), std::vector<std::string>(recordCount, removedEvent));
    EXPECT_EQ(cleanupLog(),
              std::vector<std::string>(recordCount, "INFO Removed a tracked Office recovery artifact."));
}

TEST_F(RecoveryArtifactCleanupProcessorTest, AFilePlacedFromASnapshotThatWasPrunedIsStillRemoved) {
    const auto source = readySource("Word");
    HistoryRepository histories(f.store(), f.uuids);
    const auto history = histories.resolveHistory("Report", BindingState::highConfidence, "k-report");
    // Accepted 100 seconds before the clock's time T. Tracking moves the clock to T+1, so the
    // cutoff used below, ten seconds back, is T-9, and this snapshot at T-100 falls before it. The
    // size of 15 is the length of "recovered words".
    const SnapshotRecord old{
        .id = f.uuids.next(),
        .historyID = history.id,
        .blobSHA256 = std::string(64, 'a'),
        .sourceID = source.id,
        .sourceKind = "wordRecoveryFile",
        .fileName = "AutoRecovery save of Report.asd",
        .acceptedAt = f.clock.now() - 100,
        .observedSourceModificationAt = std::nullopt,
        .byteSize = 15,
        .ingestVersion = "v1",
    };
    // The reference goes in before the snapshot, which names the blob by the same hash.
    histories.ensureBlobReference({old.blobSHA256, 15, "aa/" + old.blobSHA256, "present", old.acceptedAt});
    histories.insertSnapshot(old, BindingState::highConfidence);
    const auto placed = placeArtifact(source.displayPath, "Quillstash Recovery of Report.asd");
    auto record = track(placed, source.id, 0);
    // `track` filled in an identifier without a snapshot. Storing the record again under the same
    // path points the existing row at the real one.
    record.snapshotID = old.id;
    records.upsert(record);

    // Retention prunes the snapshot before the file is due: the record of the placed file stays.
    EXPECT_EQ(histories.pruneSnapshots(f.clock.now() - 10).snapshotsPruned, 1);
    EXPECT_FALSE(histories.snapshot(old.id));
    // Pruning must not take the cleanup row along with the snapshot it names. Without the row, no
    // later run would know of the placed file, and it would stay in the recovery folder.
    ASSERT_EQ(stored(record.id).state, State::scheduled);

    EXPECT_EQ(processor->processAutomaticCleanups(f.clock.now()), 1);

    EXPECT_FALSE(std::filesystem::exists(placed));
    EXPECT_EQ(stored(record.id).state, State::completed);
    EXPECT_EQ(events(), std::vector<std::string>{removedEvent});
}

}  // namespace
}  // namespace inkvault
