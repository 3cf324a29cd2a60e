/*
 * Runs the protected-action processor on queued `recoverThroughWord` requests and checks what one
 * run leaves behind: the placed file, the recovery operation, the cleanup record, the health event
 * and the runtime log. A test stores a source and a snapshot, queues a request, sometimes breaks
 * one thing with raw SQL or by deleting a file, then calls `processQueuedRequests` and reads the
 * stored state again. The recording Office application offers a look into the middle of a run,
 * when the file is placed but the outcome is still open. Expected texts are compared in full, so a
 * change of wording in the processor has to be repeated here.
 */
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/service/ProtectedActionRequestProcessor.hpp"
#include "tests/service/ProtectedActionProcessorFixture.hpp"

namespace inkvault {
namespace {

namespace fs = std::filesystem;
using App = OfficeRecoveryApplication;
using Mode = OfficeRecoveryHandoffMode;
using OpStatus = RecoveryOperationStatus;
using Status = ProtectedActionStatus;
using Details = std::map<std::string, std::string>;

// Success, warning and error entries of the handoff share this log category, so the tests tell
// them apart by severity and message. The event type below is expected for a prepared handoff
// only; the failure tests that check events expect none.
constexpr const char* logCategory = "snapshot_recovered_through_office_app";
constexpr const char* preparedEvent = "snapshot_recovered_through_office_app_prepared";

// The processor fixture is a base class, so tests use `f`, `office`, `raw` and the repositories
// unqualified. GoogleTest builds a new object for every TEST_F, so storage, clock and recorded
// calls are not carried from one test to the next.
class OfficeRecoveryHandoffTest : public ::testing::Test, protected testing::ProtectedActionProcessorFixture {
  protected:
    /// A recovery request for a snapshot of `sourceKind`, captured from another source than the
    /// one it is handed back through (the request's `folder`).
    struct Setup {
        RecoverySource folder;
        SnapshotRecord snapshot;
        // A copy taken when the request was queued. Processing does not change it, so tests read
        // the outcome with `request(id)`.
        ProtectedActionRequest request;
    };

    // Creates a separate folder, blob and snapshot on each call, then queues the request that ties
    // them together. `operationID` is stored as given, without a check that such an operation
    // exists, which the deleted-operation test relies on.
    Setup recoveryRequest(const std::string& sourceKind, const std::string& fileName = "Report.asd",
                          bool bookmarked = false, std::optional<UUID> operationID = std::nullopt) {
        // The counter goes up before it is used, so the first folder is "Recovery-1" and the
        // second "Recovery-2". The snapshot below reuses the same number in its content, which
        // gives each setup its own hash and therefore its own blob file.
        const auto folder = readySource("Recovery-" + std::to_string(++setups_),
                                        RecoverySourceType::customFolder, bookmarked);
        const auto snapshot =
            storeSnapshot("content " + std::to_string(setups_), fileName, sourceKind, f.uuids.next());
        // The same request kind serves Excel and PowerPoint snapshots too; the application follows
        // from the snapshot's `sourceKind`, not from the request.
        const auto request = enqueue(ProtectedActionKind::recoverThroughWord, folder.id, snapshot.id,
                                     operationID, std::nullopt);
        return {folder, snapshot, request};
    }

    // Throws instead of using an ASSERT macro, because those return without a value and cannot be
    // used in a function that returns one. GoogleTest reports the exception as a failure of the
    // running test.
    RecoveryOperation onlyOperation() {
        const auto all = allOperations();
        if (all.size() != 1) {
            throw std::runtime_error("expected one recovery operation, found " + std::to_string(all.size()));
        }
        return all.front();
    }

    // Lists the direct children only, in no defined order, so it suits checks for an empty folder
    // rather than comparisons with a list. The iterator throws if the folder does not exist, so
    // callers that may have removed it must check first.
    std::vector<std::string> folderEntries(const RecoverySource& source) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(source.displayPath)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    int setups_ = 0;
};

TEST_F(OfficeRecoveryHandoffTest, PlacesTracksAndHandsOverEachApplicationsRecoveryFile) {
    // Each row pairs a snapshot kind and the application's answer with the expected result. An
    // answer of true leads to `openedInWord` for all three applications, and false leads to
    // `completed`, which still counts as success. PowerPoint is launched without the file, while
    // Word and Excel are asked to open it. Both spellings, `powerPointRecoveryFile` and
    // `powerpointRecoveryFile`, must lead to PowerPoint.
    const struct {
        const char* sourceKind;
        const char* fileName;
        bool opens;
        App application;
        Mode mode;
        OpStatus status;
        const char* operationMessage;
        const char* eventMessage;  // "%F" stands for the placed file's name
    } cases[] = {
        {"wordRecoveryFile", "Report.asd", true, App::word, Mode::openArtifactDirectly,
         OpStatus::openedInWord,
         "Placed the recovery artifact in Word's recovery folder and asked Word to open it.",
         "Placed %F into Word's recovery folder and opened it in Word."},
        {"excelRecoveryFile", "Budget.xlsx", true, App::excel, Mode::openArtifactDirectly,
         OpStatus::openedInWord,
         "Placed the recovery artifact in Excel's recovery folder and asked Excel to open it.",
         "Placed %F into Excel's recovery folder and opened it in Excel."},
        {"powerPointRecoveryFile", "Deck.pptx", true, App::powerPoint, Mode::launchApplicationOnly,
         OpStatus::openedInWord,
         "Placed the recovery artifact in PowerPoint's recovery folder and opened PowerPoint so it can check "
         "that "
         "folder.",
         "Placed %F into PowerPoint's recovery folder and opened PowerPoint so it can check that folder."},
        {"powerpointRecoveryFile", "Deck.pptx", true, App::powerPoint, Mode::launchApplicationOnly,
         OpStatus::openedInWord,
         "Placed the recovery artifact in PowerPoint's recovery folder and opened PowerPoint so it can check "
         "that "
         "folder.",
         "Placed %F into PowerPoint's recovery folder and opened PowerPoint so it can check that folder."},
        {"wordRecoveryFile", "Report.asd", false, App::word, Mode::openArtifactDirectly, OpStatus::completed,
         "Placed the recovery artifact in Word's recovery folder. Open or reopen Word to continue recovery.",
         "Placed %F into Word's recovery folder. Open or reopen Word to continue recovery."},
        {"powerPointRecoveryFile", "Deck.pptx", false, App::powerPoint, Mode::launchApplicationOnly,
         OpStatus::completed,
         "Placed the recovery artifact in PowerPoint's recovery folder. Open or reopen PowerPoint to "
         "continue "
         "recovery.",
         "Placed %F into PowerPoint's recovery folder. Open or reopen PowerPoint to continue recovery."},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sourceKind) + (c.opens ? " opened" : " not opened"));
        // A fixture per row, separate from the inherited one, gives every case empty storage. The
        // checks for exactly one operation, event and log entry below would otherwise count what
        // earlier rows left.
        testing::ProtectedActionProcessorFixture fixture;
        auto& g = fixture.f;
        const auto folder = fixture.readySource("Recovery");
        const UUID capturedFrom = g.uuids.next();  // the snapshot's own source is another one
        const auto snapshot =
            fixture.storeSnapshot("recovered content", c.fileName, c.sourceKind, capturedFrom);
        const auto request =
            fixture.enqueue(ProtectedActionKind::recoverThroughWord, folder.id, snapshot.id, std::nullopt);
        fixture.office.opens = c.opens;
        std::optional<RecoveryOperation> duringHandoff;
        std::optional<RecoveryArtifactCleanupRecord> trackedDuringHandoff;
        // Runs inside the processor's call to the application, so it captures the intermediate
        // state that the final writes replace. `at(0)` throws if no operation is stored by then.
        fixture.office.duringCall = [&](const fs::path& url) {
            duringHandoff = fixture.allOperations().at(0);
            trackedDuringHandoff = fixture.cleanupRecords.record(url.string());
        };
        // With the clock at T, the run is given T + 3 while the clock moves on to T + 7. The
        // cleanup record must then be eligible at T + 603, counted from the run's time, but
        // created at T + 7, read from the clock. Equal times would hide a mix-up of the two.
        const Date now = g.clock.now() + 3;  // the run's time differs from the clock's
        g.clock.advance(Seconds(7));

        fixture.makeProcessor()->processQueuedRequests(now);

        EXPECT_EQ(fixture.request(request.id).status, Status::completed);
        // ASSERT leaves the whole test function, so a failure here also skips the remaining rows.
        // It is needed because the next line indexes into the calls.
        ASSERT_EQ(fixture.office.calls.size(), 1u);
        const auto& call = fixture.office.calls[0];
        EXPECT_EQ(call.application, c.application);
        EXPECT_EQ(call.handoffMode, c.mode);
        const fs::path artifact = call.artifactURL;
        // The file must land directly in the folder named by the request, although the snapshot
        // was captured from another source. Its exact name is not fixed here; later messages are
        // compared with the name actually found.
        EXPECT_EQ(artifact.parent_path(), fs::path(folder.displayPath));
        EXPECT_EQ(testing::readFile(artifact), "recovered content");
        EXPECT_TRUE(ManagedRecoveryArtifactMarker::isMarked(artifact));
        const std::string fileName = artifact.filename().string();

        // While the application is asked, the file is placed and already tracked.
        ASSERT_TRUE(duringHandoff);
        // The operation passes through `copiedToRecoveryFolder` before the application answers.
        // The path is stored at that step already, so an interrupted handoff still shows where the
        // file went.
        EXPECT_EQ(duringHandoff->status, OpStatus::copiedToRecoveryFolder);
        EXPECT_EQ(duringHandoff->message,
                  "Placed " + fileName + " into " + recoveryFolderDescription(c.application) + ".");
        EXPECT_EQ(duringHandoff->artifactPath, artifact.string());
        ASSERT_TRUE(trackedDuringHandoff);

        // The request named no operation and none existed, so the single one found here was
        // created by the run.
        const auto operation = fixture.allOperations();
        ASSERT_EQ(operation.size(), 1u);
        EXPECT_EQ(operation[0].kind, RecoveryOperationKind::recoverThroughWord);
        EXPECT_EQ(operation[0].snapshotID, snapshot.id);
        EXPECT_EQ(operation[0].sourceID, folder.id);
        EXPECT_EQ(operation[0].status, c.status);
        EXPECT_EQ(operation[0].message, c.operationMessage);
        EXPECT_EQ(operation[0].artifactPath, artifact.string());

        // This is the record as seen during the callback, before the application had answered.
        // Checking this copy proves that tracking does not depend on the outcome of the handoff.
        const auto record = *trackedDuringHandoff;
        EXPECT_EQ(record.recoveryOperationID, operation[0].id);
        EXPECT_EQ(record.snapshotID, snapshot.id);
        EXPECT_EQ(record.sourceID, folder.id);
        EXPECT_EQ(record.eligibleAt, now + 600);
        EXPECT_EQ(record.state, RecoveryArtifactCleanupState::scheduled);
        EXPECT_EQ(record.lastErrorMessage, std::nullopt);
        EXPECT_EQ(record.createdAt, g.clock.now());
        EXPECT_EQ(record.completedAt, std::nullopt);
        // Looked up by id this time, and after the run: the steps following the callback must
        // leave the cleanup record unchanged.
        EXPECT_EQ(fixture.cleanupRecords.record(record.id), record);

        std::string eventMessage = c.eventMessage;
        // Replaces the two characters of "%F" with the real name; in "Placed %F into ..." they
        // start at index 7. A new row without the placeholder would make `find` return `npos` and
        // `replace` throw `std::out_of_range`.
        eventMessage.replace(eventMessage.find("%F"), 2, fileName);
        const auto events = g.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].eventType, preparedEvent);
        EXPECT_EQ(events[0].severity, HealthSeverity::info);
        EXPECT_EQ(events[0].message, eventMessage);
        // The event belongs to the source the snapshot was captured from, while the operation and
        // the cleanup record carry the folder the file was placed in. The two ids differ in this
        // test, so swapping them would fail.
        EXPECT_EQ(events[0].sourceID, capturedFrom);

        const auto log = g.log(logCategory);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].severity, "INFO");
        EXPECT_EQ(log[0].message, "Broker prepared an Office-native recovery artifact.");
        // The whole map is compared, so an additional key fails the test just as a missing or
        // changed one does. The order of the keys does not matter.
        EXPECT_EQ(log[0].details, (Details{{"application", std::string(rawValue(c.application))},
                                           {"destination_path", artifact.string()},
                                           {"handoff_mode", std::string(rawValue(c.mode))},
                                           {"opened_in_office_app", c.opens ? "true" : "false"},
                                           {"request_id", request.id.uuidString()},
                                           {"snapshot_id", snapshot.id.uuidString()}}));
        // Reached by its path: no protected-folder access entries.
        EXPECT_TRUE(g.log("protected_folder_access").empty());
    }
}

TEST_F(OfficeRecoveryHandoffTest, AFolderReachedThroughItsBookmarkIsOpenedAndReleasedAroundTheHandoff) {
    const auto setup = recoveryRequest("wordRecoveryFile", "Report.asd", /*bookmarked=*/true);
    // Starts at -1 so that a callback that never ran cannot be mistaken for a count of zero open
    // scopes.
    int activeScopesDuringHandoff = -1;
    office.duringCall = [&](const fs::path&) {
        const auto counts = SecurityScopeRegistry::shared().counts();
        // Starts minus stops is the number of scopes open at this moment. Both are converted
        // before the subtraction so that a surplus of stops would give a negative number instead
        // of wrapping around.
        activeScopesDuringHandoff = static_cast<int>(counts.starts) - static_cast<int>(counts.stops);
    };

    makeProcessor()->processQueuedRequests(f.clock.now());

    EXPECT_EQ(request(setup.request.id).status, Status::completed);
    EXPECT_EQ(activeScopesDuringHandoff, 1);
    // These totals come from the shared registry and are compared with exact numbers, so they hold
    // only if its counters are at zero when the test begins. One start and one stop also show that
    // the handoff does not open the folder a second time.
    const auto counts = SecurityScopeRegistry::shared().counts();
    EXPECT_EQ(counts.starts, 1u);
    EXPECT_EQ(counts.stops, 1u);
    EXPECT_EQ(counts.unbalancedStops, 0u);
    // Collects two categories in one list, because the point is their relative order: the success
    // entry must be written between acquiring and releasing the folder.
    std::vector<std::string> order;
    for (const auto& entry : f.log()) {
        if (entry.category == "protected_folder_access" || entry.category == logCategory) {
            order.push_back(entry.message);
            if (entry.category == "protected_folder_access") {
                EXPECT_EQ(entry.details, (Details{{"directory_path", setup.folder.displayPath},
                                                  {"reason", "recover_through_word"},
                                                  {"source_id", setup.folder.id.uuidString()}}));
            }
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"App broker acquired protected-folder access.",
                                               "Broker prepared an Office-native recovery artifact.",
                                               "App broker released protected-folder access."}));
}

TEST_F(OfficeRecoveryHandoffTest, TheRequestsOperationOrTheLatestOneIsReusedWhateverItsStatus) {
    // Named by the request.
    const auto named = recoveryRequest("wordRecoveryFile");
    // Two operations exist for this snapshot and folder, created one second apart. A lookup of the
    // latest would find the second, so only a processor that follows the id in the request updates
    // the first.
    const auto namedOperation =
        operations.create(named.snapshot.id, named.folder.id, RecoveryOperationKind::recoverThroughWord,
                          OpStatus::queued, "Queued by the window.");
    f.clock.advance(Seconds(1));
    const auto newerOperation =
        operations.create(named.snapshot.id, named.folder.id, RecoveryOperationKind::recoverThroughWord,
                          OpStatus::queued, "A newer run of the same snapshot.");
    // `recoveryRequest` queues the request in the same call that creates the snapshot, so the
    // operation's id can only be added afterwards, by saving a changed copy under the same request
    // id.
    requests.save([&] {
        auto request = named.request;
        request.recoveryOperationID = namedOperation.id;
        return request;
    }());
    // Not named, an earlier failed run of the same snapshot and source exists.
    const auto earlier = recoveryRequest("excelRecoveryFile", "Budget.xlsx");
    const auto failedOperation =
        operations.create(earlier.snapshot.id, earlier.folder.id, RecoveryOperationKind::recoverThroughWord,
                          OpStatus::failed, "An earlier failure.");
    std::vector<OpStatus> earlierStatuses;
    // Called once per request, and both requests are handled in the same run. The operation of the
    // second request is still `failed` during the first call and has reached
    // `copiedToRecoveryFolder` during the second, which also shows that the requests are processed
    // in queueing order.
    office.duringCall = [&](const fs::path&) {
        earlierStatuses.push_back(operations.operation(failedOperation.id)->status);
    };

    makeProcessor()->processQueuedRequests(f.clock.now());

    // Two operations for the first snapshot and one for the second were stored before the run, so
    // a count of three means that none was created.
    EXPECT_EQ(allOperations().size(), 3u);
    EXPECT_EQ(operations.operation(namedOperation.id)->status, OpStatus::openedInWord);
    // Compares the complete operation, so even a changed message or timestamp on the one that was
    // passed over would fail.
    EXPECT_EQ(operations.operation(newerOperation.id), newerOperation);
    EXPECT_EQ(operations.operation(failedOperation.id)->status, OpStatus::openedInWord);
    EXPECT_EQ(earlierStatuses, (std::vector<OpStatus>{OpStatus::failed, OpStatus::copiedToRecoveryFolder}));
}

TEST_F(OfficeRecoveryHandoffTest, ARequestNamingADeletedOperationGetsANewOne) {
    // The id handed over here was drawn from the generator but no operation was ever stored under
    // it, which to the processor looks the same as a deleted one.
    const auto setup = recoveryRequest("wordRecoveryFile", "Report.asd", false, f.uuids.next());
    // Refuse every write over an existing operation, so the created one keeps its first state.
    raw.exec(
        "CREATE TRIGGER refuse_steps BEFORE INSERT ON recovery_operation "
        "WHEN EXISTS (SELECT 1 FROM recovery_operation WHERE id = NEW.id) "
        "BEGIN SELECT RAISE(ABORT, 'steps refused'); END;"
        "CREATE TRIGGER refuse_updates BEFORE UPDATE ON recovery_operation "
        "BEGIN SELECT RAISE(ABORT, 'steps refused'); END;");

    makeProcessor()->processQueuedRequests(f.clock.now());

    const auto operation = onlyOperation();
    // The replacement gets an id of its own instead of taking over the one the request named.
    EXPECT_NE(operation.id, *setup.request.recoveryOperationID);
    EXPECT_EQ(operation.snapshotID, setup.snapshot.id);
    EXPECT_EQ(operation.sourceID, setup.folder.id);
    EXPECT_EQ(operation.kind, RecoveryOperationKind::recoverThroughWord);
    // The operation stays `queued` although the request ends as `failed`: the triggers also refuse
    // a write that would mark it failed, so the first state is all that can be stored.
    EXPECT_EQ(operation.status, OpStatus::queued);
    EXPECT_EQ(operation.message, "Queued Office app recovery handoff.");
    EXPECT_EQ(operation.createdAt, f.clock.now());
    // The failed `running` step passes its error through: nothing was placed or logged.
    const auto stored = request(setup.request.id);
    EXPECT_EQ(stored.status, Status::failed);
    ASSERT_TRUE(stored.errorMessage);
    EXPECT_NE(stored.errorMessage->find("steps refused"), std::string::npos);
    EXPECT_TRUE(folderEntries(setup.folder).empty());
    EXPECT_TRUE(f.log(logCategory).empty());
    EXPECT_TRUE(office.calls.empty());
}

TEST_F(OfficeRecoveryHandoffTest, RequestsThatCannotReachTheirSnapshotOrFolderFailTheirOperation) {
    // Given to the processor in every case below. Access to a bookmarked folder is refused, while
    // the first three cases use plain folders and fail for other reasons, before the folder
    // matters.
    testing::RefusingScopeRegistry refusing;
    const BookmarkAccessManager refusingAccess(FileManager::defaultManager(), BookmarkProvider::system(),
                                               refusing);
    // The rows also fix the order of the checks: snapshot, then its kind, then the source, then
    // access to the folder. The second row lacks both a supported kind and a source, and must
    // report the kind. `make` prepares the data when its row is reached, and `details` takes the
    // setup because the expected ids exist only then.
    const struct {
        const char* name;
        std::function<Setup()> make;
        const char* message;
        const char* logSeverity;
        const char* logMessage;
        std::function<Details(const Setup&)> details;
    } cases[] = {
        {"snapshot absent",
         [&] {
             auto setup = recoveryRequest("wordRecoveryFile");
             raw.exec("DELETE FROM snapshot WHERE id = '" + setup.snapshot.id.uuidString() + "';");
             return setup;
         },
         "Quillstash could not find the requested snapshot for Office app recovery.", "ERROR",
         "Broker could not find the requested snapshot for Office app recovery.",
         [](const Setup& s) {
             return Details{{"request_id", s.request.id.uuidString()},
                            {"snapshot_id", s.snapshot.id.uuidString()}};
         }},
        {"not an Office snapshot, source absent too",
         [&] {
             auto setup = recoveryRequest("pagesRecoveryFile", "Notes.pages");
             raw.exec("DELETE FROM recovery_source WHERE id = '" + setup.folder.id.uuidString() + "';");
             return setup;
         },
         "Only Word, Excel, and PowerPoint recovery snapshots can be recovered through their Office app.",
         "ERROR", "Broker rejected an unsupported Office app recovery snapshot.",
         [](const Setup& s) {
             return Details{{"request_id", s.request.id.uuidString()},
                            {"snapshot_id", s.snapshot.id.uuidString()},
                            {"source_kind", "pagesRecoveryFile"}};
         }},
        {"source absent",
         [&] {
             auto setup = recoveryRequest("excelRecoveryFile", "Budget.xlsx");
             raw.exec("DELETE FROM recovery_source WHERE id = '" + setup.folder.id.uuidString() + "';");
             return setup;
         },
         "Quillstash could not find the recovery folder for this snapshot.", "ERROR",
         "Broker could not find the recovery source for Office app recovery.",
         [](const Setup& s) {
             return Details{{"request_id", s.request.id.uuidString()},
                            {"source_id", s.folder.id.uuidString()}};
         }},
        {"bookmarked folder whose access does not start",
         [&] { return recoveryRequest("powerPointRecoveryFile", "Deck.pptx", /*bookmarked=*/true); },
         "Quillstash needs the recovery folder to be reauthorized before handing this snapshot back to "
         "PowerPoint.",
         "WARNING",
         "Broker needs the recovery folder to be reauthorized before handing this snapshot back to its "
         "Office app.",
         [](const Setup& s) {
             return Details{{"application", "powerPoint"},
                            {"request_id", s.request.id.uuidString()},
                            {"source_id", s.folder.id.uuidString()},
                            {"source_path", s.folder.displayPath}};
         }},
        {"bookmarked folder that no longer exists",
         [&] {
             auto setup = recoveryRequest("wordRecoveryFile", "Report.asd", /*bookmarked=*/true);
             fs::remove_all(setup.folder.displayPath);
             return setup;
         },
         "Quillstash needs the recovery folder to be reauthorized before handing this snapshot back to Word.",
         "WARNING",
         "Broker needs the recovery folder to be reauthorized before handing this snapshot back to its "
         "Office app.",
         [](const Setup& s) {
             return Details{{"application", "word"},
                            {"request_id", s.request.id.uuidString()},
                            {"source_id", s.folder.id.uuidString()},
                            {"source_path", s.folder.displayPath}};
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Setup setup = c.make();
        // The request does not name this operation, so the failure can reach it only through the
        // lookup by snapshot and source. It is created after `make`, so the lookup must also work
        // when the snapshot or source row is already gone.
        const auto operation =
            operations.create(setup.snapshot.id, setup.folder.id, RecoveryOperationKind::recoverThroughWord,
                              OpStatus::queued, "Queued by the window.");
        // All rows share one fixture and the log keeps growing, so each row is checked against the
        // count before its own run: exactly one new entry, the last.
        const auto logBefore = f.log(logCategory).size();

        makeProcessor(refusingAccess)->processQueuedRequests(f.clock.now());

        const auto stored = request(setup.request.id);
        EXPECT_EQ(stored.status, Status::failed);
        EXPECT_EQ(stored.errorMessage, c.message);
        const auto failed = operations.operation(operation.id);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->status, OpStatus::failed);
        EXPECT_EQ(failed->message, c.message);
        EXPECT_EQ(failed->artifactPath, std::nullopt);
        const auto log = f.log(logCategory);
        ASSERT_EQ(log.size(), logBefore + 1);
        EXPECT_EQ(log.back().severity, c.logSeverity);
        EXPECT_EQ(log.back().message, c.logMessage);
        EXPECT_EQ(log.back().details, c.details(setup));
        // The last row deletes its folder, and listing a missing folder would throw. In the rows
        // that delete only a database row, the folder is still on disk and must have stayed empty.
        if (fs::exists(setup.folder.displayPath)) {
            EXPECT_TRUE(folderEntries(setup.folder).empty());
        }
    }
    // These checks cover all rows together: none of them reached the application, raised an event,
    // opened a folder or left a file to clean up.
    EXPECT_TRUE(office.calls.empty());
    EXPECT_TRUE(f.events().empty());
    EXPECT_TRUE(f.log("protected_folder_access").empty());
    EXPECT_EQ(SecurityScopeRegistry::shared().counts().starts, 0u);
    EXPECT_TRUE(cleanupRecords.nonCompletedRecords().empty());
}

TEST_F(OfficeRecoveryHandoffTest, AFailedPlacementFailsTheOperationAndReleasesTheFolder) {
    const auto setup = recoveryRequest("wordRecoveryFile", "Report.asd", /*bookmarked=*/true);
    // Only the file is deleted; the snapshot and its blob reference stay in the database. The
    // request therefore passes the early checks, and the failure comes when the content is to be
    // restored, with the folder already opened.
    fs::remove(f.paths.blobURL(setup.snapshot.blobSHA256));  // the blob file has gone missing
    const std::string restoreMessage = RestoreService::error(RestoreService::blobFileMissing).message();

    makeProcessor()->processQueuedRequests(f.clock.now());

    EXPECT_EQ(request(setup.request.id).errorMessage, restoreMessage);
    const auto operation = onlyOperation();
    EXPECT_EQ(operation.status, OpStatus::failed);
    EXPECT_EQ(operation.message, restoreMessage);
    // Severity is part of each entry here, unlike in the bookmark test above. The release has to
    // come last, after the error entry, so the failing path must close the folder as well.
    std::vector<std::string> order;
    for (const auto& entry : f.log()) {
        if (entry.category == "protected_folder_access" || entry.category == logCategory) {
            order.push_back(entry.severity + " " + entry.message);
        }
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"INFO App broker acquired protected-folder access.",
                                        "ERROR Broker could not prepare an Office-native recovery artifact.",
                                        "INFO App broker released protected-folder access."}));
    EXPECT_EQ(f.log(logCategory).at(0).details, (Details{{"error", restoreMessage},
                                                         {"request_id", setup.request.id.uuidString()},
                                                         {"snapshot_id", setup.snapshot.id.uuidString()}}));
    // A missing stop would leave the folder's access open after the failed request, so the counts
    // must balance here as they do on success.
    const auto counts = SecurityScopeRegistry::shared().counts();
    EXPECT_EQ(counts.starts, 1u);
    EXPECT_EQ(counts.stops, 1u);
    EXPECT_TRUE(folderEntries(setup.folder).empty());
    EXPECT_TRUE(cleanupRecords.nonCompletedRecords().empty());
    EXPECT_TRUE(office.calls.empty());
    EXPECT_TRUE(f.events().empty());
}

TEST_F(OfficeRecoveryHandoffTest, AFailedHealthEventAfterTheHandoffFailsTheRequestButKeepsTheFileTracked) {
    const auto setup = recoveryRequest("wordRecoveryFile");
    // Refuses every health event while other tables stay writable. The run can thus place the
    // file, store the cleanup record and call the application before it meets the error.
    raw.exec(
        "CREATE TRIGGER refuse_events BEFORE INSERT ON health_event "
        "BEGIN SELECT RAISE(ABORT, 'events refused'); END;");

    makeProcessor()->processQueuedRequests(f.clock.now());

    const auto stored = request(setup.request.id);
    EXPECT_EQ(stored.status, Status::failed);
    ASSERT_TRUE(stored.errorMessage);
    EXPECT_NE(stored.errorMessage->find("events refused"), std::string::npos);
    const auto operation = onlyOperation();
    EXPECT_EQ(operation.status, OpStatus::failed);
    // The application was asked and the file is in place, yet the operation ends as `failed`, with
    // the same text as the request. Its status alone therefore does not tell whether a file was
    // left in the folder.
    EXPECT_EQ(operation.message, *stored.errorMessage);
    ASSERT_EQ(office.calls.size(), 1u);
    EXPECT_TRUE(fs::exists(office.calls[0].artifactURL));
    // The cleanup record must survive the late failure, because it is what connects the file still
    // lying in the folder with its later removal.
    const auto record = cleanupRecords.record(office.calls[0].artifactURL.string());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, RecoveryArtifactCleanupState::scheduled);
    EXPECT_EQ(logLines(logCategory),
              std::vector<std::string>{"ERROR Broker could not prepare an Office-native recovery artifact."});
}

// Recovers one snapshot twice to the same path. If the first run happens at T, queueing adds one
// second and the clock is moved by 100 more, so the second run is at T + 101 and the record must
// become eligible at T + 701, not at the earlier T + 600.
TEST_F(OfficeRecoveryHandoffTest, PlacingAtATrackedPathAgainRearmsItsRecord) {
    const auto first = recoveryRequest("wordRecoveryFile");
    makeProcessor()->processQueuedRequests(f.clock.now());
    ASSERT_EQ(office.calls.size(), 1u);
    const fs::path artifact = office.calls[0].artifactURL;
    const auto firstRecord = *cleanupRecords.record(artifact.string());
    // The file was removed and its record settled; the same snapshot is recovered again later.
    fs::remove(artifact);
    // A completed record is no longer pending, so the second run has to bring it back to
    // `scheduled` and clear its completion time; otherwise the new file would lie there with a
    // settled record.
    cleanupRecords.markCompleted(firstRecord.id, f.clock.now());
    const auto again = enqueue(ProtectedActionKind::recoverThroughWord, first.folder.id, first.snapshot.id);
    const auto secondOperation =
        operations.create(first.snapshot.id, first.folder.id, RecoveryOperationKind::recoverThroughWord,
                          OpStatus::queued, "Queued again.");
    requests.save([&] {
        auto request = again;
        request.recoveryOperationID = secondOperation.id;
        return request;
    }());
    f.clock.advance(Seconds(100));
    const Date secondRun = f.clock.now();

    makeProcessor()->processQueuedRequests(secondRun);

    ASSERT_EQ(office.calls.size(), 2u);
    EXPECT_EQ(office.calls[1].artifactURL, artifact);
    const auto record = cleanupRecords.record(artifact.string());
    ASSERT_TRUE(record);
    // Id and creation time stay those of the first placement, while operation, state and
    // eligibility come from the second. The record is updated in place, and the count of one at
    // the end confirms that no second open record was added.
    EXPECT_EQ(record->id, firstRecord.id);
    EXPECT_EQ(record->createdAt, firstRecord.createdAt);
    EXPECT_EQ(record->recoveryOperationID, secondOperation.id);
    EXPECT_EQ(record->state, RecoveryArtifactCleanupState::scheduled);
    EXPECT_EQ(record->eligibleAt, secondRun + 600);
    EXPECT_EQ(record->completedAt, std::nullopt);
    EXPECT_EQ(cleanupRecords.nonCompletedRecords().size(), 1u);
}

}  // namespace
}  // namespace inkvault
