/*
 * Drives a WatchCoordinator over real folders and checks which recovery files it hands on and what
 * it records about their sources. A pass starts from reconcileWatches or handleDirectoryActivity,
 * compares a folder with a baseline held in memory and in the metadata database, and puts new or
 * changed files on the scheduler; a stable file goes through handleStableCandidate to a handler or
 * the ingestor. Many tests cancel the scheduler and call handleStableCandidate themselves in place
 * of waiting. Queued work and time stand still until a test moves them, so the order of advancing
 * the clock, running the executor and checking matters.
 */
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/store/WatchBaselineRepository.hpp"
#include "InkvaultCore/watch/BrokerStagingService.hpp"
#include "InkvaultCore/watch/CandidateDeferred.hpp"
#include "InkvaultCore/watch/CandidateSelection.hpp"
#include "InkvaultCore/watch/WatchCoordinator.hpp"
#include "platform/Errors.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "platform/SafeFileIO.hpp"
#include "platform/SecurityScope.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/ManualExecution.hpp"
#include "tests/support/Recorder.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/watch/WatchTestSupport.hpp"

namespace inkvault {
namespace {

using testing::RecordingWatchBackend;
using testing::setModificationTime;
using testing::writeFile;

// Expected word for word in two places: the stored lastErrorMessage of a source and the message of
// its source_permission_denied health event.
constexpr const char* permissionDenied =
    "Quillstash could not access this recovery folder. Reauthorize it from Watched Locations.";

// Order and repeats are kept, so comparing the result with a list checks the sequence of log
// entries and their number, not just their presence.
std::vector<std::string> categories(const std::vector<testing::RuntimeLogEntry>& entries) {
    std::vector<std::string> result;
    for (const auto& entry : entries) {
        result.push_back(entry.category);
    }
    return result;
}

// Repeats are kept here too: a problem reported on two passes shows up as two equal entries, which
// is how the tests tell repeated reports from a single one.
std::vector<std::string> eventTypes(const std::vector<HealthEvent>& events) {
    std::vector<std::string> result;
    for (const auto& event : events) {
        result.push_back(event.eventType);
    }
    return result;
}

/// A coordinator over the fixture's storage root, a backend that only records, and a scheduler;
/// both run on a manual executor and timer, so every scheduled candidate stays pending where a test
/// can see it until the test lets time pass.
class WatchCoordinatorTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Stopping comes before running. The other way round, candidates still pending would turn
        // stable and reach handlerAction, which in some tests refers to locals of a test body that
        // has ended by now.
        coordinator->stopAll();
        run.runUntilIdle();  // the cancelled stabilizations end
    }

    std::shared_ptr<WatchCoordinator> makeCoordinator(bool withHandler) {
        // The ingestor and the handler write to separate recorders, so a test can tell which of
        // the two routes a stable candidate took. An empty StableCandidateHandler selects the
        // ingestor.
        return f.makeCoordinator(
            *scheduler, backend,
            [this](const RecoverySource&, const std::filesystem::path& candidateURL, std::stop_token) {
                ingested.record(candidateURL.native());
            },
            withHandler ? WatchCoordinator::StableCandidateHandler(
                              [this](const RecoverySource&, const std::filesystem::path& candidateURL,
                                     std::stop_token) {
                                  // Recorded before the action runs, so an attempt counts even
                                  // when handlerAction throws. The action is looked up at call
                                  // time, which lets a test swap it after the coordinator was
                                  // built.
                                  handled.record(candidateURL.native());
                                  handlerAction();
                              })
                        : WatchCoordinator::StableCandidateHandler(),
            run.executor, files);
    }

    // Reads the scheduler, not a coordinator. Tests that build a second coordinator on the same
    // scheduler see its candidates here as well.
    std::vector<std::string> pending() const { return scheduler->pendingCandidatePaths(); }

    /// A Word folder holding the recovery files of three documents.
    std::filesystem::path wordFolderWithThreeDocuments() {
        const auto folder = f.makeFolder("Word");
        for (const char* name :
             {"AutoRecovery save of A.asd", "AutoRecovery save of B.asd", "AutoRecovery save of C.asd"}) {
            writeFile(folder / name, name);
        }
        return folder;
    }

    /// A watched folder "A", its baseline taken, and a new candidate in it that a pass handed on.
    std::pair<RecoverySource, std::filesystem::path> scheduledNewCandidate(const std::string& content) {
        const auto folder = f.makeFolder("A");
        auto source = f.addSource(folder);
        // The baseline is taken while the folder is still empty. Were the file written before this
        // pass, it would count as pre-existing and be skipped instead of scheduled.
        coordinator->reconcileWatches();
        auto candidate = folder / "AutoRecovery save of New.asd";
        writeFile(candidate, content);
        coordinator->handleDirectoryActivity({source.id});
        return {std::move(source), std::move(candidate)};
    }

    /// The runtime log's directory-activity entries (what a pass concluded).
    std::vector<testing::RuntimeLogEntry> activityEntries() const {
        // Not a count of passes: one that seeds and then finds nothing changed leaves two entries,
        // and one that simply hands on new files leaves none.
        std::vector<testing::RuntimeLogEntry> entries;
        for (auto& entry : f.log()) {
            if (entry.category.starts_with("directory_activity_")) {
                entries.push_back(std::move(entry));
            }
        }
        return entries;
    }

    // Members are built in this order and destroyed in reverse. The initializers of scheduler and
    // coordinator below use f, run, files and backend, so these have to be declared first and
    // outlive them.
    testing::CapturePipelineFixture f;
    testing::Recorder<std::string> ingested;
    testing::Recorder<std::string> handled;
    // Does nothing by default, which the coordinator takes as a candidate handled successfully.
    // Tests replace it with one that throws to choose the kind of outcome.
    std::function<void()> handlerAction = [] {};
    testing::ManualExecution run;
    /// What the coordinator reaches the folders through; it fails only where a test asks it to.
    FaultInjectingFileManager files;
    std::unique_ptr<StabilizationScheduler> scheduler =
        f.makeScheduler(Seconds(1.5), Seconds(0.75), run.executor, run.timer);
    std::shared_ptr<RecordingWatchBackend> backend = std::make_shared<RecordingWatchBackend>();
    std::shared_ptr<WatchCoordinator> coordinator = makeCoordinator(true);
};

// Reasons and security scopes live in two separate maps. An access with a null scope fills just
// the first, so the number of reasons is not the number of scopes held.
TEST_F(WatchCoordinatorTest, AnAccessWithoutScopeIsHeldAsAReasonAloneAndNeverLogged) {
    const UUID id = *UUID::fromString("00000000-0000-0000-0000-0000000000AA");
    coordinator->registerProtectedFolderAccess({f.folder.path(), nullptr}, id,
                                               ProtectedFolderAccessReason::directoryEvent);
    EXPECT_EQ(
        coordinator->activeAccessReasons(),
        (std::map<UUID, ProtectedFolderAccessReason>{{id, ProtectedFolderAccessReason::directoryEvent}}));
    EXPECT_TRUE(coordinator->activeSecurityScopedAccesses().empty());

    coordinator->releaseProtectedFolderAccess(id);
    EXPECT_TRUE(coordinator->activeAccessReasons().empty());
    coordinator->releaseProtectedFolderAccess(id);  // holds nothing: does nothing
    EXPECT_TRUE(f.log("protected_folder_access").empty());
}

TEST_F(WatchCoordinatorTest, ANewScopedAccessReplacesTheHeldOne) {
    const UUID id = *UUID::fromString("00000000-0000-0000-0000-0000000000AA");
    const auto folder = f.makeFolder("Scoped");
    auto& scopes = SecurityScopeRegistry::shared();
    const auto first = BookmarkAccessManager().acquireDirectAccess(folder, true);
    const auto second = BookmarkAccessManager().acquireDirectAccess(folder, true);
    ASSERT_TRUE(first && second);
    // Two accesses to one folder count separately, so ending the first must leave the second in
    // force. The checks below depend on that.
    EXPECT_EQ(scopes.activeCount(folder), 2u);

    coordinator->registerProtectedFolderAccess(*first, id, ProtectedFolderAccessReason::watchInstall);
    coordinator->registerProtectedFolderAccess(*second, id, ProtectedFolderAccessReason::directoryEvent);
    // The coordinator ends the scope it replaces. If it merely overwrote the map entry, the
    // folder's count would not drop as long as anyone still held the old access.
    EXPECT_FALSE(first->securityScopedAccess->isActive());
    EXPECT_TRUE(second->securityScopedAccess->isActive());
    EXPECT_EQ(coordinator->activeSecurityScopedAccesses().at(id), second->securityScopedAccess);

    const auto entries = f.log("protected_folder_access");
    // Three entries for two registrations: acquire the first, release the first, acquire the
    // second. The release is logged before the new acquire.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].message, "App broker acquired protected-folder access.");
    EXPECT_EQ(entries[0].details, (std::map<std::string, std::string>{{"directory_path", folder.native()},
                                                                      {"reason", "watch_install"},
                                                                      {"source_id", id.uuidString()}}));
    // The folder was never stored for the source.
    EXPECT_EQ(entries[1].message, "App broker released protected-folder access.");
    EXPECT_EQ(entries[1].details.at("directory_path"), "unknown");
    // The release names the reason under which the old access was held, not the reason of the
    // access that takes its place.
    EXPECT_EQ(entries[1].details.at("reason"), "watch_install");
    EXPECT_EQ(entries[2].details.at("reason"), "directory_event");
}

TEST_F(WatchCoordinatorTest, ATemporaryAccessStoresTheResolvedFolderAndUnblocks) {
    // A folder inside an application's container that cannot be reached.
    auto source = f.addSource(f.makeFolder("Blocked"), RecoverySourceType::excelAutoRecoveryFixed);
    // The folder made above exists, but the source now points to a path that was not created,
    // inside a container. With no bookmark to resolve either, the reconciling pass ends up
    // blocked.
    source.displayPath = (f.folder / "Library" / "Containers" / "com.microsoft.Excel" / "Blocked").native();
    source.status = RecoverySourceStatus::needsPermission;
    f.saveSource(source);
    coordinator->reconcileWatches();
    ASSERT_TRUE(coordinator->blockedPermissionFingerprints().contains(source.id));

    // No folder called Other exists, so the expected result comes from tidying the path itself:
    // Other/../Blocked becomes Blocked. The map holds tidied paths, which keeps comparisons
    // between passes meaningful.
    coordinator->registerTemporaryAccess(source.id, f.folder / "Other" / ".." / "Blocked", nullptr);
    EXPECT_EQ(coordinator->activeDirectoryURLs(), (WatchedDirectoryMap{{source.id, f.folder / "Blocked"}}));
    EXPECT_TRUE(coordinator->blockedPermissionFingerprints().empty());
    // Unlike registerProtectedFolderAccess, a temporary access with a null scope leaves no reason
    // behind either; the folder map is the one trace of it.
    EXPECT_TRUE(coordinator->activeAccessReasons().empty());
}

TEST_F(WatchCoordinatorTest, StopAllLetsGoOfEverything) {
    // The last argument stores a bookmark with the source, and a bookmark is what yields a
    // security scope. A and B have one, C does not, which gives two scopes but three reasons
    // below.
    const auto a = f.addSource(f.makeFolder("A"), RecoverySourceType::customFolder, true);
    const auto b = f.addSource(f.makeFolder("B"), RecoverySourceType::customFolder, true);
    const auto c = f.addSource(f.makeFolder("C"));
    coordinator->reconcileWatches();
    writeFile(f.folder / "A" / "AutoRecovery save of X.asd", "x");
    coordinator->handleDirectoryActivity({a.id});
    ASSERT_EQ(pending().size(), 1u);
    // Copied out before stopping, because stopAll empties the coordinator's map. The copies still
    // point to the access objects, so they can be asked afterwards whether they were ended.
    const auto accesses = coordinator->activeSecurityScopedAccesses();
    ASSERT_EQ(accesses.size(), 2u);
    ASSERT_EQ(coordinator->activeAccessReasons().size(), 3u);  // C's without a scope

    coordinator->stopAll();
    EXPECT_EQ(backend->stops(), 1);
    EXPECT_TRUE(pending().empty());
    for (const auto& [id, access] : accesses) {
        EXPECT_FALSE(access->isActive());
    }
    EXPECT_EQ(SecurityScopeRegistry::shared().activeCount(f.folder / "A"), 0u);
    // Counts release messages, not acquire messages, which share the same category. C had no
    // scope, so two releases are expected for three watched sources.
    int releases = 0;
    for (const auto& entry : f.log("protected_folder_access")) {
        releases += entry.message == "App broker released protected-folder access." ? 1 : 0;
    }
    EXPECT_EQ(releases, 2);
    EXPECT_TRUE(coordinator->activeSecurityScopedAccesses().empty());
    EXPECT_TRUE(coordinator->activeAccessReasons().empty());
    EXPECT_TRUE(coordinator->activeDirectoryURLs().empty());
    EXPECT_TRUE(coordinator->blockedPermissionFingerprints().empty());
    EXPECT_TRUE(coordinator->lastSeenCandidateFingerprints().empty());
    EXPECT_TRUE(coordinator->seededInitialCandidateBaselineSourceIDs().empty());
    EXPECT_EQ(f.reload(c.id).status, RecoverySourceStatus::ready);  // statuses stay
    (void)b;
}

TEST_F(WatchCoordinatorTest, TheFirstPassOverAWordFolderSeedsABaselineAndSchedulesNothing) {
    const auto folder = wordFolderWithThreeDocuments();
    const auto source = f.addSource(folder, RecoverySourceType::wordAutoRecoverySuggested);
    // Moves the clock away from the time the source was created, so that lastActivityAt equal to
    // now can only come from the pass below.
    f.clock.advance(Seconds(10));

    // The id is given twice on purpose. A second pass would add another no_changed_candidates
    // entry, making three entries instead of the two expected below.
    coordinator->handleDirectoryActivity({source.id, source.id});
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(coordinator->lastSeenCandidateFingerprints().at(source.id).size(), 3u);
    EXPECT_TRUE(coordinator->seededInitialCandidateBaselineSourceIDs().contains(source.id));
    EXPECT_EQ(coordinator->activeDirectoryURLs(), (WatchedDirectoryMap{{source.id, folder}}));
    EXPECT_EQ(coordinator->activeAccessReasons().at(source.id), ProtectedFolderAccessReason::directoryEvent);

    const auto entries = activityEntries();
    // Both entries come from one pass. It first records the three files as the baseline, then
    // compares the folder with that baseline and finds nothing new in it.
    ASSERT_EQ(categories(entries), (std::vector<std::string>{"directory_activity_seeded_baseline",
                                                             "directory_activity_no_changed_candidates"}));
    EXPECT_EQ(entries[0].message,
              "Seeded the initial candidate baseline and skipped importing pre-existing recovery files.");
    EXPECT_EQ(entries[0].details,
              (std::map<std::string, std::string>{{"candidate_count", "3"},
                                                  {"directory_path", folder.native()},
                                                  {"fresh_candidate_count", "0"},
                                                  {"source_id", source.id.uuidString()}}));
    EXPECT_EQ(entries[1].message,
              "Recovery folder activity only touched candidates already seen with the same contents.");
    const auto stored = f.reload(source.id);
    EXPECT_EQ(stored.status, RecoverySourceStatus::ready);
    EXPECT_EQ(stored.lastActivityAt, f.clock.now());

    // An unchanged folder hands nothing on; a changed file is scheduled, and the source waits.
    coordinator->handleDirectoryActivity({source.id});
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(categories(activityEntries()).back(), "directory_activity_no_changed_candidates");
    writeFile(folder / "AutoRecovery save of B.asd", "changed");
    coordinator->handleDirectoryActivity({source.id});
    EXPECT_EQ(pending(), std::vector<std::string>{(folder / "AutoRecovery save of B.asd").native()});
    EXPECT_NE(f.reload(source.id).status, RecoverySourceStatus::needsAttention);
}

TEST_F(WatchCoordinatorTest, AFixedExcelFolderImportsOnlyWhatIsNewerThanItsLastSnapshot) {
    const auto folder = f.makeFolder("Excel");
    writeFile(folder / "~ar1.xar", "old");
    setModificationTime(folder / "~ar1.xar", 1'000);
    // The nested file shows that subfolders are searched too. The Sub folder was not made
    // beforehand: writeFile creates missing parents, which later tests rely on.
    writeFile(folder / "Sub" / "~ar2.xar", "new");
    setModificationTime(folder / "Sub" / "~ar2.xar", 3'000);
    auto source = f.addSource(folder, RecoverySourceType::excelAutoRecoveryFixed);
    // The snapshot time lies between the two files: 1,000 is older than 2,000 and is skipped,
    // 3,000 is newer and is imported. That gives one fresh candidate out of two.
    source.lastSnapshotAt = Date(2'000);
    // The coordinator is given an id and reads the source from the database, so a change to the
    // local copy has no effect until it is saved.
    f.saveSource(source);

    coordinator->handleDirectoryActivity({source.id});
    EXPECT_EQ(pending(), std::vector<std::string>{(folder / "Sub" / "~ar2.xar").native()});
    const auto seeded = f.log("directory_activity_seeded_baseline");
    ASSERT_EQ(seeded.size(), 1u);
    EXPECT_EQ(seeded[0].message,
              "Seeded the initial candidate baseline, importing fresh recovery files while skipping older "
              "pre-existing files.");
    EXPECT_EQ(seeded[0].details.at("fresh_candidate_count"), "1");
    EXPECT_EQ(seeded[0].details.at("candidate_count"), "2");
    EXPECT_NE(f.reload(source.id).status, RecoverySourceStatus::needsAttention);
}

TEST_F(WatchCoordinatorTest, AFixedFolderThatNeverCapturedImportsEverything) {
    const auto folder = f.makeFolder("PowerPoint");
    writeFile(folder / "~ppt1.pptx", "1");
    writeFile(folder / "~ppt2.pptx", "2");
    const auto source = f.addSource(folder, RecoverySourceType::powerPointAutoRecoveryFixed);

    // With no last snapshot there is nothing to be older than, so both files count as fresh. As
    // none is skipped, the pass does not log a seeded baseline.
    coordinator->handleDirectoryActivity({source.id});
    EXPECT_EQ(pending(),
              (std::vector<std::string>{(folder / "~ppt1.pptx").native(), (folder / "~ppt2.pptx").native()}));
    EXPECT_TRUE(activityEntries().empty());
}

TEST_F(WatchCoordinatorTest, RefusedAccessLeavesTheMapsUntouchedAndAsksForPermission) {
    // Nothing to resolve: no bookmark, inside an application container and not there.
    const auto folder = f.folder / "Library" / "Containers" / "com.microsoft.Excel" / "AutoRecovery";
    auto source = f.addSource(f.makeFolder("placeholder"), RecoverySourceType::excelAutoRecoveryFixed);
    source.displayPath = folder.native();
    // A marker value: if the refused pass touched the activity time, it would be overwritten with
    // the clock's current time.
    source.lastActivityAt = Date(42);
    f.saveSource(source);
    // Another source, watched and passed over already: its entries must stay as they are.
    const auto word = f.addSource(wordFolderWithThreeDocuments());
    coordinator->handleDirectoryActivity({word.id});
    // Copies of the four maps taken before the refused pass. Comparing them whole afterwards shows
    // both that the blocked source got no entry and that the Word source lost none.
    const auto folders = coordinator->activeDirectoryURLs();
    const auto reasons = coordinator->activeAccessReasons();
    const auto fingerprints = coordinator->lastSeenCandidateFingerprints();
    const auto seeded = coordinator->seededInitialCandidateBaselineSourceIDs();
    ASSERT_EQ(fingerprints.at(word.id).size(), 3u);
    const auto passes = activityEntries().size();

    coordinator->handleDirectoryActivity({source.id});
    auto stored = f.reload(source.id);
    EXPECT_EQ(stored.status, RecoverySourceStatus::needsPermission);
    EXPECT_EQ(stored.lastErrorCode, "permission_denied");
    EXPECT_EQ(stored.lastErrorMessage, permissionDenied);
    EXPECT_EQ(stored.lastActivityAt, Date(42));
    EXPECT_EQ(coordinator->activeDirectoryURLs(), folders);
    EXPECT_EQ(coordinator->activeAccessReasons(), reasons);
    EXPECT_EQ(coordinator->lastSeenCandidateFingerprints(), fingerprints);
    EXPECT_EQ(coordinator->seededInitialCandidateBaselineSourceIDs(), seeded);
    // A refusal met through directory activity changes the stored status but raises no health
    // event. The source_permission_denied event comes from reconcileWatches.
    EXPECT_TRUE(f.events().empty());
    EXPECT_EQ(activityEntries().size(), passes);

    // Once the folder can be reached, its first pass is still to come.
    writeFile(folder / "~ar1.xar", "1");
    // Writing the file created the missing container path, so the folder resolves now. The refusal
    // left no seeded mark, and a fixed folder that never captured hands on what it holds.
    coordinator->handleDirectoryActivity({source.id});
    EXPECT_EQ(pending(), std::vector<std::string>{(folder / "~ar1.xar").native()});
    EXPECT_EQ(coordinator->activeDirectoryURLs().at(source.id), folder);
}

TEST_F(WatchCoordinatorTest, AFolderThatFailsValidationIsNotHeld) {
    const auto folder = f.makeFolder("Gone");
    const auto source = f.addSource(folder);
    std::filesystem::remove(folder);

    coordinator->handleDirectoryActivity({source.id});
    const auto stored = f.reload(source.id);
    // A plain path that is gone is a missing folder needing attention. A path inside an
    // application container, or a bookmark that no longer resolves, is treated as a permission
    // problem instead.
    EXPECT_EQ(stored.status, RecoverySourceStatus::needsAttention);
    EXPECT_EQ(stored.lastErrorCode, "missing_folder");
    EXPECT_EQ(stored.lastErrorMessage, "The recovery folder path is no longer available.");
    EXPECT_TRUE(coordinator->activeDirectoryURLs().empty());
    EXPECT_TRUE(coordinator->activeAccessReasons().empty());
    EXPECT_TRUE(coordinator->seededInitialCandidateBaselineSourceIDs().empty());
}

TEST_F(WatchCoordinatorTest, ABatchSkipsMissingSourcesAndUsesHeldFolders) {
    const auto folder = wordFolderWithThreeDocuments();
    const auto held = f.addSource(folder);
    const UUID missing = *UUID::fromString("00000000-0000-0000-0000-0000000000EE");
    // Puts the folder in the coordinator's map without going through a registered access, so a
    // pass that resolved the folder again would show up as a new access reason.
    coordinator->registerTemporaryAccess(held.id, folder, nullptr);

    coordinator->handleDirectoryActivity({});
    EXPECT_TRUE(activityEntries().empty());
    // The unknown id comes first, so the pass over the held source also shows that a missing
    // source is stepped over and does not end the batch.
    coordinator->handleDirectoryActivity({missing, held.id});
    // The held folder was used as it is: no access was registered for it.
    EXPECT_TRUE(coordinator->activeAccessReasons().empty());
    EXPECT_EQ(categories(activityEntries()),
              (std::vector<std::string>{"directory_activity_seeded_baseline",
                                        "directory_activity_no_changed_candidates"}));
    EXPECT_EQ(f.reload(held.id).status, RecoverySourceStatus::ready);
}

TEST_F(WatchCoordinatorTest, AFolderWithoutCandidatesCountsWhatItShows) {
    const auto folder = f.makeFolder("Word");
    writeFile(folder / "notes.txt", "n");
    // Has the extension of a recovery file but is not taken as a candidate. It still counts among
    // the two visible entries, because that figure covers whatever the listing shows.
    writeFile(folder / "Inkvault Recovery of Report.asd", "mine");
    const auto source = f.addSource(folder);

    coordinator->handleDirectoryActivity({source.id});
    const auto entries = activityEntries();
    ASSERT_EQ(categories(entries), std::vector<std::string>{"directory_activity_no_candidates"});
    EXPECT_EQ(entries[0].message, "Recovery folder activity did not yield any candidate files.");
    EXPECT_EQ(entries[0].details.at("visible_entry_count"), "2");
    // Seeded with an empty map: everything present at the next pass is new.
    EXPECT_TRUE(coordinator->seededInitialCandidateBaselineSourceIDs().contains(source.id));
    writeFile(folder / "AutoRecovery save of New.asd", "new");
    coordinator->handleDirectoryActivity({source.id});
    EXPECT_EQ(pending(), std::vector<std::string>{(folder / "AutoRecovery save of New.asd").native()});
}

TEST_F(WatchCoordinatorTest, AHeldFolderThatCanNoLongerBeListedNeedsAttention) {
    const auto folder = wordFolderWithThreeDocuments();
    const auto source = f.addSource(folder);
    coordinator->reconcileWatches();
    ASSERT_EQ(f.reload(source.id).status, RecoverySourceStatus::ready);

    // Removed after the folder was already held, so the pass starts from the map entry and first
    // notices the loss when it tries to list the folder.
    std::filesystem::remove_all(folder);
    // What the backend reports when a watched folder goes away.
    coordinator->handleDirectoryActivity({source.id});
    auto stored = f.reload(source.id);
    EXPECT_EQ(stored.status, RecoverySourceStatus::needsAttention);
    EXPECT_EQ(stored.lastErrorCode, "missing_folder");
    EXPECT_TRUE(coordinator->activeDirectoryURLs().empty());
    EXPECT_TRUE(coordinator->lastSeenCandidateFingerprints().empty());

    // Every reconciling pass while the folder is missing reports it again.
    coordinator->reconcileWatches();
    coordinator->reconcileWatches();
    // Two events for two reconciling passes; the directory-activity pass before them changed the
    // status without adding one. A missing folder is reported on each pass, unlike a permission
    // problem, which is reported once per state.
    EXPECT_EQ(eventTypes(f.events()), (std::vector<std::string>{"source_invalid", "source_invalid"}));
    EXPECT_EQ(f.events()[0].message, "The recovery folder path is no longer available.");
    EXPECT_EQ(f.reload(source.id).status, RecoverySourceStatus::needsAttention);

    // Back again: watched anew, and what was written while it was away is handed on.
    std::filesystem::create_directories(folder);
    writeFile(folder / "AutoRecovery save of A.asd", "a");
    coordinator->reconcileWatches();
    EXPECT_EQ(f.reload(source.id).lastErrorCode, std::nullopt);
    // Letting go of the folder emptied its map entry, so finding it again changes the watched set
    // and leads to a new install.
    EXPECT_EQ(backend->installs().back(), (std::vector<WatchedDirectory>{{source.id, folder}}));
    EXPECT_EQ(pending(), std::vector<std::string>{(folder / "AutoRecovery save of A.asd").native()});
}

TEST_F(WatchCoordinatorTest, AHeldFolderThatCanNoLongerBeReadIsLetGoAndNeedsAttention) {
    const auto folder = wordFolderWithThreeDocuments();
    const auto source = f.addSource(folder);
    coordinator->reconcileWatches();
    ASSERT_EQ(f.reload(source.id).status, RecoverySourceStatus::ready);
    ASSERT_TRUE(coordinator->lastSeenCandidateFingerprints().contains(source.id));

    // Reading the folder is refused while it stays where it is (its permission was taken away):
    // listing it fails, and so does the readability check that follows.
    bool refusedOnce = false;
    // The second refusal is armed when the first has struck, so it falls on the readability check
    // that follows the failed listing. Without refusedOnce, the listing in the later reconcile
    // would arm it again, because faultInjected still answers true by then.
    files.observeCalls([&](FileOperation operation, std::uint64_t, const std::filesystem::path&) {
        if (operation == FileOperation::contentsOfDirectory && files.faultInjected() && !refusedOnce) {
            refusedOnce = true;
            files.failCall(FileOperation::isReadableFile, 1, EACCES);
        }
    });
    // Fails the next listing only. The files on disk stay as they were, which is what lets the
    // later pass find them unchanged.
    files.failCall(FileOperation::contentsOfDirectory, 1, EACCES);
    coordinator->handleDirectoryActivity({source.id});
    ASSERT_TRUE(files.faultInjected());

    const auto stored = f.reload(source.id);
    EXPECT_EQ(stored.status, RecoverySourceStatus::needsAttention);
    // The code separates the two ways a listing can fail: a folder that is gone gives
    // missing_folder, one that is still there but refuses reading gives permission_denied. The
    // status is needsAttention in both cases.
    EXPECT_EQ(stored.lastErrorCode, "permission_denied");
    EXPECT_EQ(stored.lastErrorMessage, "The app can no longer read this recovery folder.");
    EXPECT_TRUE(coordinator->activeDirectoryURLs().empty());
    EXPECT_TRUE(coordinator->lastSeenCandidateFingerprints().empty());
    EXPECT_TRUE(pending().empty());  // an unreadable folder is not taken for an empty one

    // Readable again: watched anew, ready, and the unchanged recovery files are not handed on again.
    coordinator->reconcileWatches();
    // The in-memory fingerprints were dropped, yet nothing is handed on below. The pass compares
    // against the baseline stored in the database, which survived losing the folder.
    EXPECT_EQ(f.reload(source.id).status, RecoverySourceStatus::ready);
    EXPECT_EQ(backend->installs().back(), (std::vector<WatchedDirectory>{{source.id, folder}}));
    EXPECT_TRUE(pending().empty());
}

TEST_F(WatchCoordinatorTest, AStableCandidateGoesToTheHandlerAndFailuresOtherThanCancellationAreReported) {
    const auto source = f.addSource(f.makeFolder("Word"));
    // No such file is written. handleStableCandidate passes the path on without needing the file
    // to exist, so the outcome depends on what the handler throws.
    const auto candidate = f.folder / "Word" / "AutoRecovery save of Report.asd";

    // Cancellation is an ordinary end, as when the watches stop. It must leave no log entry, event
    // or error on the source.
    handlerAction = [] { throw CancellationError(); };
    coordinator->handleStableCandidate(source, candidate, {});
    EXPECT_EQ(handled.count(), 1u);
    EXPECT_TRUE(f.log("candidate_processing_failed").empty());
    EXPECT_TRUE(f.events().empty());
    EXPECT_EQ(f.reload(source.id).status, RecoverySourceStatus::paused);

    // Sets the failure apart in time, so the lastActivityAt check below shows that the failure
    // report wrote it.
    f.clock.advance(Seconds(5));
    handlerAction = [] { throw std::runtime_error("The disk is full."); };
    coordinator->handleStableCandidate(source, candidate, {});
    // With a handler set, the ingestor stays out of it, even as a fallback after the handler has
    // failed.
    EXPECT_EQ(ingested.count(), 0u);

    const auto entries = f.log("candidate_processing_failed");
    ASSERT_EQ(entries.size(), 2u);  // the coordinator's, then the health event's own
    EXPECT_EQ(entries[0].severity, "ERROR");
    EXPECT_EQ(entries[0].message, "Quillstash could not process a stabilized recovery candidate.");
    EXPECT_EQ(entries[0].details, (std::map<std::string, std::string>{{"candidate_path", candidate.native()},
                                                                      {"error", "The disk is full."},
                                                                      {"source_id", source.id.uuidString()},
                                                                      {"source_path", source.displayPath}}));
    const auto stored = f.reload(source.id);
    EXPECT_EQ(stored.status, RecoverySourceStatus::needsAttention);
    EXPECT_EQ(stored.lastErrorCode, "candidate_processing_failed");
    EXPECT_EQ(stored.lastErrorMessage, "The disk is full.");
    EXPECT_EQ(stored.lastActivityAt, f.clock.now());
    const auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eventType, "candidate_processing_failed");
    EXPECT_EQ(events[0].severity, HealthSeverity::warning);
    // The event text uses just the file name together with the exception's message. The full path
    // is found in the log details instead.
    EXPECT_EQ(events[0].message, "Failed to process AutoRecovery save of Report.asd: The disk is full.");
}

TEST_F(WatchCoordinatorTest, WithoutAHandlerTheIngestorCaptures) {
    // A second coordinator beside the fixture's own. It watches nothing: the candidate is handed
    // to it directly, and the path need not exist because the ingestor only records it.
    const auto direct = makeCoordinator(false);
    const auto source = f.addSource(f.makeFolder("Word"));
    direct->handleStableCandidate(source, "/x/AutoRecovery save of A.asd", {});
    EXPECT_EQ(ingested.values(), std::vector<std::string>{"/x/AutoRecovery save of A.asd"});
    EXPECT_EQ(handled.count(), 0u);
}

TEST_F(WatchCoordinatorTest, ScheduledCandidatesReachTheHandlerOnceStable) {
    const auto folder = f.makeFolder("PowerPoint");
    writeFile(folder / "~ppt1.pptx", "1");
    const auto source = f.addSource(folder, RecoverySourceType::powerPointAutoRecoveryFixed);
    coordinator->handleDirectoryActivity({source.id});
    // A pass ends at scheduling. The handler is reached later, from the work that the scheduler
    // puts on the manual executor.
    EXPECT_EQ(handled.count(), 0u);
    // Runs the executor and lets the timer move on, so the candidate becomes stable. Running
    // run.executor alone performs queued tasks but leaves a stabilizing candidate pending.
    run.runUntilIdle();
    EXPECT_EQ(handled.values(), std::vector<std::string>{(folder / "~ppt1.pptx").native()});
}

TEST_F(WatchCoordinatorTest,
       ANewCoordinatorHandsOnWhatChangedWhileNothingWatchedAndOnlyAFolderNeverWatchedSeeds) {
    const auto folder = wordFolderWithThreeDocuments();
    const auto source = f.addSource(folder, RecoverySourceType::wordAutoRecoverySuggested);
    const auto a = folder / "AutoRecovery save of A.asd";
    const auto b = folder / "AutoRecovery save of B.asd";
    const auto c = folder / "AutoRecovery save of C.asd";
    const auto d = folder / "AutoRecovery save of D.asd";
    const auto e = folder / "AutoRecovery save of E.asd";
    coordinator->reconcileWatches();  // the baseline: A, B and C are not imported
    ASSERT_TRUE(pending().empty());

    // B changes and is queued; D appears and is still settling when the broker goes away.
    writeFile(b, "B, second version");
    coordinator->handleDirectoryActivity({source.id});
    ASSERT_EQ(pending(), std::vector<std::string>{b.native()});
    // Takes B off the scheduler so that its stabilization can be played by hand in the next step.
    // Successful handling is what puts B's new version into the stored baseline.
    scheduler->cancelAll();
    coordinator->handleStableCandidate(source, b, {});
    ASSERT_EQ(handled.values(), std::vector<std::string>{b.native()});
    writeFile(d, "D");
    coordinator->handleDirectoryActivity({source.id});
    ASSERT_EQ(pending(), std::vector<std::string>{d.native()});
    // D is still on the scheduler here and was not handled, so the stored baseline does not
    // contain it. Recording it when it was scheduled would lose it at this point.
    coordinator->stopAll();
    run.runUntilIdle();

    // While nothing watches: C changes, E is written; and a folder no broker ever watched is added.
    writeFile(c, "C, written while nothing watched");
    writeFile(e, "E");
    const auto otherFolder = f.makeFolder("Other");
    writeFile(otherFolder / "AutoRecovery save of Old.asd", "old");
    const auto other = f.addSource(otherFolder, RecoverySourceType::customFolder);

    // The next broker, another process with its own connection, takes over.
    MetadataStore database(f.paths.metadataDatabaseURL(), f.logger);
    // Built on a separate database connection but on the same scheduler. It shares no memory with
    // the first coordinator, so what it knows about the folder comes from the database.
    const auto next = WatchCoordinator::create(
        RecoverySourceRepository(database, f.clock, f.uuids), HealthEventRepository(database, f.logger),
        WatchBaselineRepository(database), f.logger, BookmarkAccessManager(), CandidateClassifier(),
        *scheduler, [](const RecoverySource&, const std::filesystem::path&, std::stop_token) {},
        std::make_shared<RecordingWatchBackend>(),
        [this](const RecoverySource&, const std::filesystem::path& candidateURL, std::stop_token) {
            handled.record(candidateURL.native());
        },
        f.clock, f.uuids, run.executor);
    next->reconcileWatches();
    // A is unchanged and B's second version was handled, so neither returns. C changed, D was
    // scheduled but not handled, and E is new: three fresh out of five candidates.
    EXPECT_EQ(pending(), (std::vector<std::string>{c.native(), d.native(), e.native()}));
    const auto resumed = f.log("directory_activity_resumed_baseline");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].details,
              (std::map<std::string, std::string>{{"candidate_count", "5"},
                                                  {"directory_path", folder.native()},
                                                  {"fresh_candidate_count", "3"},
                                                  {"source_id", source.id.uuidString()}}));
    const auto seeded = f.log("directory_activity_seeded_baseline");
    // The first entry is from the original coordinator's pass over the Word folder, the second
    // from the new coordinator's pass over the other folder. The Word folder is resumed this time,
    // not seeded again.
    ASSERT_EQ(seeded.size(), 2u);
    EXPECT_EQ(seeded[1].details.at("source_id"), other.id.uuidString());
    EXPECT_EQ(seeded[1].details.at("fresh_candidate_count"), "0");

    // Once queued, they stay accounted for: a third broker hands on nothing.
    run.runUntilIdle();
    next->stopAll();
    EXPECT_EQ(handled.values(), (std::vector<std::string>{b.native(), c.native(), d.native(), e.native()}));
    const auto third = f.makeCoordinator(
        *scheduler, std::make_shared<RecordingWatchBackend>(),
        [](const RecoverySource&, const std::filesystem::path&, std::stop_token) {}, {}, run.executor);
    third->reconcileWatches();
    EXPECT_TRUE(pending().empty());
    // A resumed baseline is logged even when nothing is fresh, so an entry in this category does
    // not by itself mean that files were imported.
    EXPECT_EQ(f.log("directory_activity_resumed_baseline").back().details.at("fresh_candidate_count"), "0");
    third->stopAll();
    (void)a;
}

TEST_F(WatchCoordinatorTest, AFolderThatWasUnreadableForAWhileImportsWhatChangedMeanwhile) {
    const auto folder = wordFolderWithThreeDocuments();
    const auto source = f.addSource(folder, RecoverySourceType::wordAutoRecoverySuggested);
    coordinator->reconcileWatches();
    ASSERT_TRUE(pending().empty());

    // A rename keeps the files as they are, so A and C still match their stored fingerprints once
    // the folder is back.
    const auto hidden = f.folder / "Word moved away";
    std::filesystem::rename(folder, hidden);
    coordinator->handleDirectoryActivity({source.id});  // the pass that the folder's removal starts
    ASSERT_EQ(f.reload(source.id).status, RecoverySourceStatus::needsAttention);
    // Written while the folder is out of the coordinator's reach. Seeding afresh on return would
    // swallow this change as pre-existing; resuming the stored baseline makes it stand out.
    writeFile(hidden / "AutoRecovery save of B.asd", "B, changed while away");
    std::filesystem::rename(hidden, folder);

    coordinator->reconcileWatches();
    EXPECT_EQ(pending(), std::vector<std::string>{(folder / "AutoRecovery save of B.asd").native()});
}

TEST_F(WatchCoordinatorTest, ACandidateThatChangedWhileItWasCopiedIsHandedToTheNextPass) {
    const auto scheduled = scheduledNewCandidate("being written");
    const auto& source = scheduled.first;
    const auto& candidate = scheduled.second;
    ASSERT_EQ(pending(), std::vector<std::string>{candidate.native()});
    // Clears the scheduler and then the executor, so the single task counted further down can only
    // be the one that handleStableCandidate queues.
    scheduler->cancelAll();
    run.runUntilIdle();
    // Stands for a copy that noticed the file changing under it. The coordinator treats this type
    // differently from other exceptions: it queues another pass instead of reporting a failure.
    handlerAction = [&] { throw SourceChangedDuringCopyError(candidate); };

    coordinator->handleStableCandidate(source, candidate, {});
    // Not a failure: nothing reported, and not dropped either: a pass hands it on again, unchanged.
    EXPECT_TRUE(f.events().empty());
    EXPECT_NE(f.reload(source.id).status, RecoverySourceStatus::needsAttention);
    // The pass is queued on the executor, not run inside handleStableCandidate, so nothing is
    // pending until the executor runs.
    EXPECT_EQ(run.executor.pendingCount(), 1u);
    // Just the queued pass is run, and no time goes by. Letting the timer move as well would
    // stabilize the candidate, call the throwing handler again and start the cycle over.
    run.executor.runUntilIdle();
    EXPECT_EQ(pending(), std::vector<std::string>{candidate.native()});
    EXPECT_EQ(f.log("candidate_changed_while_copied").size(), 1u);
}

TEST(PermissionFingerprintTest, NamesThePathKindFlagsAndBookmark) {
    RecoverySource source;
    source.displayPath = "/Users/ada/Word";
    source.sourceType = RecoverySourceType::wordAutoRecoverySuggested;
    source.isUserConfirmedDefault = true;
    source.enabled = false;
    // The fields are joined by bars: path, type, confirmed as 1, enabled as 0, and none for a
    // source without a bookmark. Status and error fields take no part.
    EXPECT_EQ(permissionFingerprint(source), "/Users/ada/Word|wordAutoRecoverySuggested|1|0|none");

    // The length, 30, is written in full, but the Base64 text covers just the first 24 bytes. Six
    // set bits are value 63, written as a slash.
    source.bookmarkData = Bytes(30, 0xFF);
    // 24 bytes of 0xFF in Base64: 32 characters.
    EXPECT_EQ(permissionFingerprint(source),
              "/Users/ada/Word|wordAutoRecoverySuggested|1|0|30:////////////////////////////////");
    // Shorter than 24 bytes, so the bookmark is encoded whole. The bits of a and b regroup to 24,
    // 22 and 8, giving Y, W and I, with one padding sign.
    source.bookmarkData = Bytes{'a', 'b'};
    EXPECT_EQ(permissionFingerprint(source), "/Users/ada/Word|wordAutoRecoverySuggested|1|0|2:YWI=");
}

TEST(DirectoryMapsEqualTest, ComparesStandardizedFolders) {
    const UUID a = *UUID::fromString("00000000-0000-0000-0000-00000000000A");
    const UUID b = *UUID::fromString("00000000-0000-0000-0000-00000000000B");
    // Paths are tidied before they are compared, so two spellings of one folder do not count as a
    // change.
    EXPECT_TRUE(directoryMapsEqual({{a, "/x/./y"}}, {{a, "/x/y"}}));
    EXPECT_TRUE(directoryMapsEqual({}, {}));
    // The source id matters as well as the folder: the same path held for another source makes the
    // maps differ.
    EXPECT_FALSE(directoryMapsEqual({{a, "/x/y"}}, {{b, "/x/y"}}));
    // One map contains the other completely. Walking the smaller one alone would find no
    // difference, so the sizes have to agree too.
    EXPECT_FALSE(directoryMapsEqual({{a, "/x/y"}}, {{a, "/x/y"}, {b, "/x/z"}}));
    EXPECT_FALSE(directoryMapsEqual({{a, "/x/y"}}, {{a, "/x/z"}}));
}

TEST_F(WatchCoordinatorTest, TheFirstReconcileRegistersInstallsAndPassesOverEverySource) {
    const auto a = f.addSource(f.makeFolder("A"), RecoverySourceType::customFolder, true);
    const auto b = f.addSource(f.makeFolder("B"), RecoverySourceType::customFolder, true);
    // Keeps lastSuccessfulAccessAt from matching the creation time by accident; equality with now
    // then shows that the pass itself wrote it.
    f.clock.advance(Seconds(60));

    coordinator->reconcileWatches();
    // The outer list has one element: both folders go to the backend in a single install, not in
    // one install per source.
    EXPECT_EQ(backend->installs(),
              (std::vector<std::vector<WatchedDirectory>>{{{a.id, f.folder / "A"}, {b.id, f.folder / "B"}}}));
    EXPECT_EQ(coordinator->activeAccessReasons(), (std::map<UUID, ProtectedFolderAccessReason>{
                                                      {a.id, ProtectedFolderAccessReason::watchInstall},
                                                      {b.id, ProtectedFolderAccessReason::watchInstall}}));
    const auto access = f.log("protected_folder_access");
    ASSERT_EQ(access.size(), 2u);
    EXPECT_EQ(access[0].details.at("source_id"), a.id.uuidString());
    EXPECT_EQ(access[1].details.at("reason"), "watch_install");
    for (const auto& id : {a.id, b.id}) {
        const auto stored = f.reload(id);
        EXPECT_EQ(stored.status, RecoverySourceStatus::ready);
        EXPECT_EQ(stored.lastSuccessfulAccessAt, f.clock.now());
    }
    // One first pass over both.
    EXPECT_EQ(coordinator->seededInitialCandidateBaselineSourceIDs(), (std::set<UUID>{a.id, b.id}));
    // Both folders are empty, so each leaves a single no_candidates entry; two entries mean one
    // pass over each folder.
    EXPECT_EQ(activityEntries().size(), 2u);
}

TEST_F(WatchCoordinatorTest, ASecondReconcileWithNothingChangedDoesNothing) {
    const auto a = f.addSource(f.makeFolder("A"), RecoverySourceType::customFolder, true);
    f.addSource(f.makeFolder("B"));
    coordinator->reconcileWatches();
    const auto logged = f.log().size();
    // In SQLite, data_version changes when a different connection commits, and its values can be
    // compared only within one connection. A separate observer that is kept open therefore notices
    // a write by the coordinator.
    MetadataStore observer(f.paths.metadataDatabaseURL(), nullptr);
    const auto dataVersion = [&] {
        return observer.query("PRAGMA data_version;").front().int64("data_version");
    };
    const auto before = dataVersion();

    f.clock.advance(Seconds(60));
    coordinator->reconcileWatches();
    EXPECT_EQ(backend->installs().size(), 1u);
    EXPECT_EQ(f.log().size(), logged);
    EXPECT_EQ(dataVersion(), before);  // no other connection committed anything
    // The clock moved but the stored time did not: a folder held at its own path and in good order
    // is left alone, without even a refreshed access time.
    EXPECT_NE(f.reload(a.id).lastSuccessfulAccessAt, f.clock.now());
}

TEST_F(WatchCoordinatorTest, AFolderReachedElsewhereThanItsPathIsValidatedOnEveryPass) {
    const auto folder = f.makeFolder("Real");
    const auto source = f.addSource(folder, RecoverySourceType::customFolder, true);
    auto moved = source;
    // The bookmark resolves to Real while the displayed path says Alias. This mismatch is what
    // makes the coordinator validate the folder on the second pass, where a matching path would be
    // left alone.
    moved.displayPath = (f.folder / "Alias").native();  // the bookmark still leads to Real
    f.saveSource(moved);

    coordinator->reconcileWatches();
    f.clock.advance(Seconds(60));
    coordinator->reconcileWatches();
    EXPECT_EQ(f.reload(source.id).lastSuccessfulAccessAt, f.clock.now());
    // Validating again is not installing again: the resolved folder is the same as before, so the
    // backend keeps its one install and the scope is not acquired a second time.
    EXPECT_EQ(backend->installs().size(), 1u);
    EXPECT_EQ(f.log("protected_folder_access").size(), 1u);
}

TEST_F(WatchCoordinatorTest, ADisabledSourceIsReleasedAndTheRestReinstalled) {
    const auto a = f.addSource(f.makeFolder("A"), RecoverySourceType::customFolder, true);
    const auto b = f.addSource(f.makeFolder("B"));
    coordinator->reconcileWatches();
    // Fetched while the source is still held, because its map entry is gone once the next pass has
    // released it.
    const auto access = coordinator->activeSecurityScopedAccesses().at(a.id);

    f.sources().setEnabled(false, a.id);
    coordinator->reconcileWatches();
    EXPECT_FALSE(access->isActive());
    EXPECT_EQ(f.log("protected_folder_access").back().message,
              "App broker released protected-folder access.");
    // The path is known here because reconciling stored the folder for the source. The release has
    // to be logged before that entry is erased, or it would read unknown.
    EXPECT_EQ(f.log("protected_folder_access").back().details.at("directory_path"),
              (f.folder / "A").native());
    EXPECT_EQ(coordinator->activeDirectoryURLs(), (WatchedDirectoryMap{{b.id, f.folder / "B"}}));
    EXPECT_FALSE(coordinator->lastSeenCandidateFingerprints().contains(a.id));
    EXPECT_FALSE(coordinator->seededInitialCandidateBaselineSourceIDs().contains(a.id));
    // An install carries the complete list of folders to watch, not a difference, so the remaining
    // source is listed again and the disabled one is simply absent.
    EXPECT_EQ(backend->installs().back(), (std::vector<WatchedDirectory>{{b.id, f.folder / "B"}}));
}

TEST_F(WatchCoordinatorTest, AFailedSourceQueryReleasesEverything) {
    f.addSource(f.makeFolder("A"), RecoverySourceType::customFolder, true);
    f.addSource(f.makeFolder("B"));
    coordinator->reconcileWatches();
    // Makes the next query for sources fail. The coordinator must then let go of its folders
    // instead of watching on with a list it can no longer confirm.
    f.store().execute("DROP TABLE recovery_source;");

    coordinator->reconcileWatches();
    EXPECT_TRUE(coordinator->activeDirectoryURLs().empty());
    EXPECT_TRUE(coordinator->activeSecurityScopedAccesses().empty());
    // The backend is told explicitly to watch nothing. The folder map went from two entries to
    // none, which counts as a change and causes an install with an empty list.
    EXPECT_TRUE(backend->installs().back().empty());
}

TEST_F(WatchCoordinatorTest, APermissionProblemIsReportedOncePerStateOfTheSource) {
    const auto folder = f.makeFolder("Bookmarked");
    const auto source = f.addSource(folder, RecoverySourceType::customFolder, true);
    std::filesystem::remove(folder);  // the bookmark no longer resolves, and the path is no folder

    coordinator->reconcileWatches();
    auto stored = f.reload(source.id);
    EXPECT_EQ(stored.status, RecoverySourceStatus::needsPermission);
    EXPECT_EQ(stored.lastErrorCode, "permission_denied");
    EXPECT_EQ(stored.lastErrorMessage, permissionDenied);
    const auto events = f.events();
    ASSERT_EQ(eventTypes(events), std::vector<std::string>{"source_permission_denied"});
    EXPECT_EQ(events[0].severity, HealthSeverity::warning);
    EXPECT_EQ(events[0].message, permissionDenied);
    // The fingerprint is taken from the copy made before the failure and still matches, because
    // the status and error fields written since are not part of it. Otherwise writing the problem
    // would itself look like a new state.
    EXPECT_EQ(coordinator->blockedPermissionFingerprints().at(source.id), permissionFingerprint(source));

    // Tried again on the next pass, but neither written nor reported again while it stays unusable.
    MetadataStore observer(f.paths.metadataDatabaseURL(), nullptr);
    // Read after the first report was written, so it marks the point from which the second pass
    // must add no commit.
    const auto before = observer.query("PRAGMA data_version;").front().int64("data_version");
    coordinator->reconcileWatches();
    EXPECT_EQ(observer.query("PRAGMA data_version;").front().int64("data_version"), before);
    EXPECT_EQ(f.events().size(), 1u);
    // The folder map was empty before and after both passes. With nothing changed, the backend is
    // not asked for an install, not even an empty one.
    EXPECT_TRUE(backend->installs().empty());

    // A new folder is a new state: tried again, and usable now.
    const auto renewedFolder = f.makeFolder("Renewed");
    // Reloaded from the database, so it still carries needsPermission and the error. The pass has
    // to clear these itself once the new path and bookmark prove usable.
    auto renewed = f.reload(source.id);
    renewed.displayPath = renewedFolder.native();
    renewed.bookmarkData = BookmarkAccessManager().createBookmarkData(renewedFolder);
    f.saveSource(renewed);
    coordinator->reconcileWatches();
    EXPECT_EQ(f.reload(source.id).status, RecoverySourceStatus::ready);
    EXPECT_TRUE(coordinator->blockedPermissionFingerprints().empty());
}

TEST_F(WatchCoordinatorTest, AFolderWhosePermissionComesBackIsWatchedAgainWithoutAnyChangeToItsSource) {
    // An Excel folder inside the application's container: unreachable until it can be read. Nothing
    // about the source changes when it becomes readable (its path, type, flags and bookmark stay).
    const auto folder = f.folder / "Library" / "Containers" / "com.microsoft.Excel" / "AutoRecovery";
    // A real folder is used to create the source; the path is then replaced by one that does not
    // exist yet.
    auto source = f.addSource(f.makeFolder("placeholder"), RecoverySourceType::excelAutoRecoveryFixed);
    source.displayPath = folder.native();
    f.saveSource(source);

    coordinator->reconcileWatches();
    ASSERT_EQ(f.reload(source.id).status, RecoverySourceStatus::needsPermission);
    ASSERT_EQ(eventTypes(f.events()), std::vector<std::string>{"source_permission_denied"});
    coordinator->reconcileWatches();
    EXPECT_EQ(f.events().size(), 1u);  // reported once
    EXPECT_TRUE(backend->installs().empty());

    std::filesystem::create_directories(folder);  // the folder can be reached now
    writeFile(folder / "~ar1.xar", "1");
    // Makes the access time written by the successful pass differ from anything stored during the
    // two blocked ones.
    f.clock.advance(Seconds(1));
    coordinator->reconcileWatches();
    const auto stored = f.reload(source.id);
    EXPECT_EQ(stored.lastSuccessfulAccessAt, f.clock.now());
    EXPECT_EQ(stored.lastErrorCode, std::nullopt);
    EXPECT_TRUE(coordinator->blockedPermissionFingerprints().empty());
    ASSERT_EQ(backend->installs().size(), 1u);
    EXPECT_EQ(backend->installs()[0], (std::vector<WatchedDirectory>{{source.id, folder}}));
    // Its first pass follows at once: a fixed folder that never captured imports what it holds.
    EXPECT_EQ(pending(), std::vector<std::string>{(folder / "~ar1.xar").native()});
    // Two steps of one reconcile: the folder becomes usable and its error is cleared, then the
    // first pass schedules a file and moves the status on to processing.
    EXPECT_EQ(stored.status, RecoverySourceStatus::processing);
    EXPECT_EQ(f.events().size(), 1u);
}

TEST_F(WatchCoordinatorTest, AStoredPermissionProblemIsTriedAgainButNotReportedAgain) {
    // Stored by an earlier run: one folder usable by now, one still out of reach.
    const auto usable = f.addSource(f.makeFolder("A"));
    auto unreachable = f.addSource(f.makeFolder("placeholder"), RecoverySourceType::excelAutoRecoveryFixed);
    unreachable.displayPath = (f.folder / "Library" / "Containers" / "com.microsoft.Excel" / "X").native();
    // The loop works on copies and saves them, leaving the outer variables as they were. The
    // coordinator is still fresh, so it learns of the problem from the stored status and not from
    // its own blocked map.
    for (auto source : {usable, unreachable}) {
        source.status = RecoverySourceStatus::needsPermission;
        f.saveSource(source);
    }
    // Read back after saving, so the comparison below covers the complete stored source, including
    // whatever saving itself set.
    const auto stillBlocked = f.reload(unreachable.id);

    coordinator->reconcileWatches();
    EXPECT_EQ(f.reload(usable.id).status, RecoverySourceStatus::ready);
    EXPECT_EQ(f.reload(unreachable.id), stillBlocked);
    // The source already had needsPermission in the database, so the problem counts as reported
    // earlier. A restart must not repeat the event for a state the user was told about.
    EXPECT_TRUE(f.events().empty());
    EXPECT_EQ(coordinator->activeDirectoryURLs(), (WatchedDirectoryMap{{usable.id, f.folder / "A"}}));
    // Filled in although nothing was reported, so later passes of this coordinator recognize the
    // same state.
    EXPECT_EQ(coordinator->blockedPermissionFingerprints(),
              (std::map<UUID, std::string>{{unreachable.id, permissionFingerprint(stillBlocked)}}));
}

TEST_F(WatchCoordinatorTest, AWatchedSourceNeedingAttentionIsReadyAgainOnceItsFolderIsUsable) {
    const auto source = f.addSource(f.makeFolder("A"));
    coordinator->reconcileWatches();
    // Marks the source as needing attention because of a candidate, while its folder stays held
    // and perfectly readable.
    coordinator->reportStableCandidateFailure(source, f.folder / "A" / "x.asd", std::runtime_error("boom"));
    ASSERT_EQ(f.reload(source.id).status, RecoverySourceStatus::needsAttention);

    // The folder map does not change here, so the status is what makes the coordinator check this
    // held folder again. Skipping held folders outright would leave the source needing attention.
    coordinator->reconcileWatches();
    const auto stored = f.reload(source.id);
    EXPECT_EQ(stored.status, RecoverySourceStatus::ready);
    EXPECT_EQ(stored.lastErrorCode, std::nullopt);
    EXPECT_EQ(stored.lastErrorMessage, std::nullopt);
}

TEST_F(WatchCoordinatorTest, AnUnconfirmedSuggestionIsNeverWatched) {
    const auto folder = f.makeFolder("Suggested");
    f.clock.advance(Seconds(1));
    // The final false leaves the suggestion unconfirmed. It is not just kept from the backend: no
    // folder is held and no pass runs over it.
    f.sources().createSource(folder, std::nullopt, RecoverySourceType::wordAutoRecoverySuggested, false);
    coordinator->reconcileWatches();
    EXPECT_TRUE(backend->installs().empty());
    EXPECT_TRUE(coordinator->activeDirectoryURLs().empty());
    EXPECT_TRUE(activityEntries().empty());
}

TEST_F(WatchCoordinatorTest, StopAllThenReconcileRegistersEverythingAnew) {
    const auto a = f.addSource(f.makeFolder("A"), RecoverySourceType::customFolder, true);
    const auto b = f.addSource(f.makeFolder("B"));
    coordinator->reconcileWatches();
    coordinator->stopAll();

    coordinator->reconcileWatches();
    const auto installs = backend->installs();
    ASSERT_EQ(installs.size(), 2u);
    // The folders are the same as before, but stopAll emptied the map, so the coordinator sees a
    // change from nothing to two folders and installs again.
    EXPECT_EQ(installs[1], (std::vector<WatchedDirectory>{{a.id, f.folder / "A"}, {b.id, f.folder / "B"}}));
    EXPECT_EQ(coordinator->seededInitialCandidateBaselineSourceIDs(), (std::set<UUID>{a.id, b.id}));
    // Two empty folders leave one entry each per pass: two from the first reconcile and two from
    // the one after stopping.
    EXPECT_EQ(activityEntries().size(), 4u);
}

TEST_F(WatchCoordinatorTest, AFailedCandidateIsOfferedAgainWhileUnchangedWithGrowingPausesUpToALimit) {
    const auto scheduled = scheduledNewCandidate("version 1");
    const auto& source = scheduled.first;
    const auto& candidate = scheduled.second;
    ASSERT_EQ(pending(), std::vector<std::string>{candidate.native()});
    handlerAction = [] { throw std::runtime_error("No space left on device"); };

    /// The candidate's stabilization ends and its handling fails; returns whether the next passes
    /// (reconciling ones, as on a quiet folder) offer it again exactly `pause` seconds later.
    const auto failThenWait = [&](double pause) {
        // Removes the offer that is still pending; otherwise the check for nothing pending would
        // see the previous one and not an early new one.
        scheduler->cancelAll();
        coordinator->handleStableCandidate(source, candidate, {});
        // Stops one second short of the pause to show that the offer does not come early. The
        // second advance below then lands exactly on the due time.
        f.clock.advance(Seconds(pause - 1));
        coordinator->reconcileWatches();
        if (!pending().empty()) {
            return false;
        }
        f.clock.advance(Seconds(1));
        coordinator->reconcileWatches();
        return pending() == std::vector<std::string>{candidate.native()};
    };
    // The pause doubles from 30 to 480 seconds. Each round is one failure followed by one offer,
    // so after the loop there have been five failures and five offers.
    for (const double pause : {30.0, 60.0, 120.0, 240.0, 480.0}) {
        EXPECT_TRUE(failThenWait(pause)) << pause;
    }
    // The fifth offer fails too: given up, and logged once.
    scheduler->cancelAll();
    coordinator->handleStableCandidate(source, candidate, {});
    // Far beyond the 960 seconds that a further doubling would give, so an empty list means the
    // candidate was given up and is not merely waiting. Both kinds of pass are tried.
    f.clock.advance(Seconds(100'000));
    coordinator->reconcileWatches();
    coordinator->handleDirectoryActivity({source.id});
    EXPECT_TRUE(pending().empty());
    const auto gaveUp = f.log("candidate_processing_gave_up");
    ASSERT_EQ(gaveUp.size(), 1u);
    EXPECT_EQ(gaveUp[0].severity, "WARNING");
    // Six attempts are the original handling plus five offers. The same six appear below as
    // failure events and as handler calls.
    EXPECT_EQ(gaveUp[0].details, (std::map<std::string, std::string>{{"attempts", "6"},
                                                                     {"candidate_path", candidate.native()},
                                                                     {"source_id", source.id.uuidString()}}));
    EXPECT_EQ(eventTypes(f.events()), std::vector<std::string>(6, "candidate_processing_failed"));
    EXPECT_EQ(handled.values().size(), 6u);
}

TEST_F(WatchCoordinatorTest, AFailedCandidateIsForgottenOnceItSucceedsChangesOrGoes) {
    const auto folder = f.makeFolder("A");
    const auto source = f.addSource(folder);
    coordinator->reconcileWatches();
    const std::vector<std::filesystem::path> candidates = {folder / "AutoRecovery save of Kept.asd",
                                                           folder / "AutoRecovery save of Changed.asd",
                                                           folder / "AutoRecovery save of Gone.asd"};
    for (const auto& candidate : candidates) {
        writeFile(candidate, "first");
    }
    coordinator->handleDirectoryActivity({source.id});
    ASSERT_EQ(pending().size(), 3u);
    // The three candidates are off the scheduler now, so what is pending later must have been
    // offered again by the reconciling pass.
    scheduler->cancelAll();
    handlerAction = [] { throw std::runtime_error("busy"); };
    for (const auto& candidate : candidates) {
        coordinator->handleStableCandidate(source, candidate, {});
    }
    // New content gives a new fingerprint, so this file comes back through the ordinary comparison
    // and not through the retry of its failed version.
    writeFile(candidates[1], "second");
    std::filesystem::remove(candidates[2]);
    // Exactly the first pause after a failure, so the unchanged file is due on the next pass.
    f.clock.advance(Seconds(30));
    coordinator->reconcileWatches();
    // The unchanged one is offered again, the changed one handed on as a change; the gone one is not.
    EXPECT_EQ(pending(), (std::vector<std::string>{candidates[1].native(), candidates[0].native()}));

    // Both succeed now: neither comes back, however long the folder stays as it is.
    scheduler->cancelAll();
    handlerAction = [] {};
    coordinator->handleStableCandidate(source, candidates[0], {});
    coordinator->handleStableCandidate(source, candidates[1], {});
    // Long past a due time left over from the earlier failures. Success must have removed the
    // retry as well as recorded the version, or one of the files would be offered again here.
    f.clock.advance(Seconds(10'000));
    coordinator->reconcileWatches();
    coordinator->handleDirectoryActivity({source.id});
    EXPECT_TRUE(pending().empty());
}

TEST_F(WatchCoordinatorTest, ACandidateLeftForLaterIsOfferedAgainWhenDueHoweverOftenAndNeverAccountedFor) {
    const auto scheduled = scheduledNewCandidate("version 1");
    const auto& source = scheduled.first;
    const auto& candidate = scheduled.second;
    ASSERT_EQ(pending(), std::vector<std::string>{candidate.native()});
    // The due time is worked out when the handler runs, so each round asks for 300 seconds from
    // its own moment.
    handlerAction = [this] { throw CandidateDeferred(f.clock.now() + Seconds(300)); };

    // More offers than a failing candidate gets: each comes when the handler said, on a quiet folder.
    for (int offer = 1; offer <= WatchCoordinator::failedCandidateRetryLimit + 3; ++offer) {
        SCOPED_TRACE(offer);
        scheduler->cancelAll();
        coordinator->handleStableCandidate(source, candidate, {});
        // Waiting 299 seconds and then one more brackets the due time. The pause stays at 300 in
        // each round, where that of a failing candidate would double.
        f.clock.advance(Seconds(299));
        coordinator->reconcileWatches();
        EXPECT_TRUE(pending().empty());
        f.clock.advance(Seconds(1));
        coordinator->reconcileWatches();
        EXPECT_EQ(pending(), std::vector<std::string>{candidate.native()});
    }
    EXPECT_TRUE(f.events().empty()) << "left for later is no failure";
    EXPECT_TRUE(f.log("candidate_processing_failed").empty());
    EXPECT_TRUE(f.log("candidate_processing_gave_up").empty());
    EXPECT_NE(f.reload(source.id).status, RecoverySourceStatus::needsAttention);

    // Not accounted for: the next broker's first pass hands it on again.
    scheduler->cancelAll();
    // Starts with empty maps and the stored baseline. Had leaving the candidate for later recorded
    // its version, this first pass would take it for handled and drop it.
    const auto next = makeCoordinator(true);
    next->reconcileWatches();
    EXPECT_EQ(pending(), std::vector<std::string>{candidate.native()});
    next->stopAll();
}

TEST_F(WatchCoordinatorTest, ACandidateLeftForRoomIsOfferedAgainAtOnceWithoutStabilizingWhileItIsTheVersionFoundStable) {
    const auto scheduled = scheduledNewCandidate("version 1");
    const auto& source = scheduled.first;
    const auto& candidate = scheduled.second;
    const auto leaveForRoom = [&] {
        handlerAction = [this] { throw CandidateDeferred(f.clock.now() + Seconds(5), /*forRoom=*/true); };
        // Empties the scheduler and the executor before the handler is called, so that later
        // checks on pending work see just what the coordinator adds for a candidate left for room.
        scheduler->cancelAll();
        run.executor.runUntilIdle();
        coordinator->handleStableCandidate(source, candidate, {});
    };
    leaveForRoom();
    ASSERT_EQ(handled.count(), 1u);

    // Room may have come back: it goes straight to the handler, once however often it is asked.
    coordinator->offerCandidatesLeftForRoom({candidate});
    // Asked again before the first offer has run. It must not queue a second task, or one stable
    // version would be handled twice.
    coordinator->offerCandidatesLeftForRoom({candidate});
    EXPECT_EQ(run.executor.pendingCount(), 1u) << "one offer while it is under way";
    // The handler throws the same deferral again, so this run counts as an attempt and leaves the
    // candidate waiting for room once more.
    run.executor.runUntilIdle();
    EXPECT_EQ(handled.count(), 2u);
    EXPECT_TRUE(pending().empty()) << "not stabilized again";
    // Left for room again, it is offered again when it is due, by the reconciling pass, straight too.
    f.clock.advance(Seconds(5));
    // Five seconds have passed, so the deferral is due. The version found stable is still in
    // place, and the pass sends it to the executor without a new stabilization.
    coordinator->reconcileWatches();
    run.executor.runUntilIdle();
    EXPECT_EQ(handled.count(), 3u);
    EXPECT_TRUE(pending().empty());

    // Copied at last: nothing is offered again, and it is accounted for.
    handlerAction = [] {};
    coordinator->offerCandidatesLeftForRoom({candidate});
    run.executor.runUntilIdle();
    EXPECT_EQ(handled.count(), 4u);
    // The copy succeeded, so the candidate is no longer on the list of those left for room; naming
    // it again queues nothing.
    coordinator->offerCandidatesLeftForRoom({candidate});
    EXPECT_EQ(run.executor.pendingCount(), 0u);

    // A file that changed since it was found stable is a new version: stabilized like any.
    writeFile(candidate, "version 2, longer");
    coordinator->handleDirectoryActivity({source.id});
    ASSERT_EQ(pending(), std::vector<std::string>{candidate.native()});
    leaveForRoom();
    writeFile(candidate, "version 3, longer still");
    // The file no longer matches the version that was found stable. Handing it over directly could
    // copy it in the middle of being written, so the offer turns into a pass that stabilizes it
    // first.
    coordinator->offerCandidatesLeftForRoom({candidate});
    run.executor.runUntilIdle();
    // The five calls are the first deferral, the early offer, the due offer, the successful copy
    // and the deferral of version 2. Version 3 would be a sixth.
    EXPECT_EQ(handled.count(), 5u) << "not handed on as the version found stable";
    EXPECT_EQ(pending(), std::vector<std::string>{candidate.native()}) << "handed to a pass instead";
}

TEST_F(WatchCoordinatorTest, BatchesFromTheBackendArePassedOverOneAfterTheOtherOnTheCoordinatorsExecutor) {
    const auto a = f.addSource(f.makeFolder("A"));
    const auto b = f.addSource(f.makeFolder("B"));
    coordinator->reconcileWatches();
    // Leaves the executor empty, so that the one pending task counted below is the one started by
    // the reported batches.
    run.runUntilIdle();
    const auto passesBefore = activityEntries().size();
    writeFile(f.folder / "A" / "AutoRecovery save of New.asd", "new");
    writeFile(f.folder / "B" / "AutoRecovery save of Other.asd", "other");
    ASSERT_TRUE(backend->report({a.id}));
    ASSERT_TRUE(backend->report({b.id}));
    ASSERT_TRUE(backend->report({a.id}));
    // The handler only queues the batches: one task passes over them, one batch at a time.
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(run.executor.pendingCount(), 1u);
    // A single step covers just the first batch, which is why B's file is not yet pending. Other
    // work on the executor can run between batches.
    EXPECT_TRUE(run.executor.runOne());
    EXPECT_EQ(pending(),
              std::vector<std::string>{(f.folder / "A" / "AutoRecovery save of New.asd").native()});
    // Works through the remaining two batches. A batch that hands on new files leaves no activity
    // entry, so the one added entry belongs to the repeated report for A.
    run.executor.runUntilIdle();
    EXPECT_EQ(pending(),
              (std::vector<std::string>{(f.folder / "A" / "AutoRecovery save of New.asd").native(),
                                        (f.folder / "B" / "AutoRecovery save of Other.asd").native()}));
    // The third batch found A's candidate unchanged.
    EXPECT_EQ(activityEntries().size(), passesBefore + 1);

    // Batches still queued when the watches stop are dropped.
    ASSERT_TRUE(backend->report({a.id}));
    // A batch is still queued here. After stopping, the backend has no one to report to, and
    // running the executor must not bring the queued batch back to life.
    coordinator->stopAll();
    ASSERT_FALSE(backend->report({b.id}));
    run.runUntilIdle();
    EXPECT_EQ(activityEntries().size(), passesBefore + 1);
}

TEST_F(WatchCoordinatorTest, WhileTheDatabaseIsHeldTheWatchKeepsWhatItCannotWriteAndNoCandidateFailsForIt) {
    const auto scheduled = scheduledNewCandidate("version 1");
    const auto& source = scheduled.first;
    const auto& candidate = scheduled.second;
    const auto other = f.addSource(f.makeFolder("Other"));
    coordinator->reconcileWatches();
    scheduler->cancelAll();
    run.runUntilIdle();
    const auto before = f.reload(source.id);
    const auto otherBefore = f.reload(other.id);
    // Reads the stored baseline through the fixture's store, so it shows what has really been
    // written and not what the coordinator keeps in memory. A source without a baseline gives an
    // empty map.
    const auto accounted = [&] {
        const auto baseline = WatchBaselineRepository(f.store()).baseline(source.id);
        return baseline ? baseline->fingerprints : std::map<std::string, std::string>{};
    };
    ASSERT_FALSE(accounted().contains(candidate.native()));

    // Another process takes the database: every write of the watch meets it.
    testing::RawDatabase holder(f.paths.metadataDatabaseURL());
    // BEGIN IMMEDIATE takes SQLite's write lock at once and holds it until the transaction ends.
    // Reads still work, so the test can look at the stored rows while the coordinator cannot
    // write.
    holder.exec("BEGIN IMMEDIATE;");
    f.clock.advance(Seconds(10));
    writeFile(candidate, "version 2");
    coordinator->handleDirectoryActivity({source.id});  // its status write is kept
    ASSERT_EQ(pending(), std::vector<std::string>{candidate.native()});
    scheduler->cancelAll();
    // Its handling meets the held database: no failure, and the next pass hands it on again.
    handlerAction = [] { throw MetadataStoreError("database is locked", SQLITE_BUSY); };
    // A busy database says nothing about the file itself, so it is treated like a change during
    // copying: another pass is queued, and no attempt is counted as failed.
    coordinator->handleStableCandidate(source, candidate, {});
    run.executor.runUntilIdle();
    ASSERT_EQ(pending(), std::vector<std::string>{candidate.native()});
    scheduler->cancelAll();
    // Handled now (its version in hand): it is accounted for once the database takes the record.
    handlerAction = [] {};
    // The handler succeeds, but the baseline cannot be written yet. The fingerprint is kept in
    // memory and must reach the database later, or a restart would import this version twice.
    coordinator->handleStableCandidate(source, candidate, {});
    // Another candidate fails for good: reported, its writes kept.
    f.clock.advance(Seconds(10));
    const Date failedAt = f.clock.now();
    handlerAction = [] { throw std::runtime_error("The disk is full."); };
    coordinator->handleStableCandidate(source, f.folder / "A" / "AutoRecovery save of Failing.asd", {});

    EXPECT_TRUE(f.log("sqlite").empty()) << "no write waited for the holder";
    // Read during the hold: the processing status, the later failure, its event and the
    // fingerprint are all still waiting in the coordinator.
    EXPECT_EQ(f.reload(source.id), before);
    EXPECT_TRUE(f.events().empty());
    EXPECT_FALSE(accounted().contains(candidate.native()));
    const auto failures = f.log("candidate_processing_failed");
    ASSERT_EQ(failures.size(), 1u) << "the held database failed no candidate";
    EXPECT_EQ(failures[0].details.at("candidate_path"),
              (f.folder / "A" / "AutoRecovery save of Failing.asd").native());
    const auto told = f.log("watch_database_held");
    ASSERT_EQ(told.size(), 1u) << "the hold is told once";
    EXPECT_EQ(told[0].severity, "WARNING");

    // Free again: the next pass (over another folder) writes what was kept first.
    holder.exec("ROLLBACK;");
    // The batch names another source, which shows that kept writes go out at the start of the next
    // pass whichever folder it covers.
    coordinator->handleDirectoryActivity({other.id});
    const auto stored = f.reload(source.id);
    EXPECT_EQ(stored.status, RecoverySourceStatus::needsAttention) << "the latest status kept";
    EXPECT_EQ(stored.lastErrorCode, "candidate_processing_failed");
    // Two statuses were kept for this source, ten seconds apart. The stored time is that of the
    // failure, so the later one won and was written with the moment it was made.
    EXPECT_EQ(stored.lastActivityAt, failedAt);
    EXPECT_EQ(eventTypes(f.events()), std::vector<std::string>{"candidate_processing_failed"});
    EXPECT_EQ(accounted()[candidate.native()], candidateFingerprint(candidate).value());
    EXPECT_NE(f.reload(other.id).lastActivityAt, otherBefore.lastActivityAt) << "the pass wrote its own";
    const auto toldAgain = f.log("watch_database_held");
    // One hold gives two entries: a WARNING when it is first met, however many writes it stops,
    // and an INFO once the kept writes are through.
    ASSERT_EQ(toldAgain.size(), 2u);
    EXPECT_EQ(toldAgain[1].severity, "INFO");
}

TEST_F(WatchCoordinatorTest, AStatusKeptForAHeldDatabaseIsWrittenOnlyWhileNoLaterStatusWasWritten) {
    const auto folder = f.makeFolder("A");
    const auto source = f.addSource(folder);
    coordinator->reconcileWatches();
    // A pass during a hold: its "processing" is kept.
    const auto passDuringAHold = [&](const std::string& version) {
        testing::RawDatabase holder(f.paths.metadataDatabaseURL());
        holder.exec("BEGIN IMMEDIATE;");
        // The pass happens ten seconds after the lambda starts, and ten more follow once the hold
        // has ended. The kept status therefore carries a time ten seconds before the clock the
        // caller sees.
        f.clock.advance(Seconds(10));
        writeFile(folder / "AutoRecovery save of New.asd", version);
        coordinator->handleDirectoryActivity({source.id});
        scheduler->cancelAll();
        holder.exec("ROLLBACK;");
        f.clock.advance(Seconds(10));
    };

    // Its version is captured after the hold, before the watch writes what it kept: the capture's
    // "ready" is the newer status and stays.
    passDuringAHold("version 1");
    // Written ten seconds after the kept status was made, directly through the repository. Writing
    // the kept one over it would put a finished source back to processing.
    f.sources().updateStatus(source.id, RecoverySourceStatus::ready, std::nullopt, std::nullopt,
                             f.clock.now(), f.clock.now(), f.clock.now());
    f.clock.advance(Seconds(10));
    coordinator->reconcileWatches();
    EXPECT_EQ(f.reload(source.id).status, RecoverySourceStatus::ready);
    // Ten seconds ago is the moment of the capture; the kept status was made twenty seconds ago.
    // The check tells which of the two writes stands.
    EXPECT_EQ(f.reload(source.id).lastActivityAt, f.clock.now() - Seconds(10));

    // Nothing written since: the kept status is written.
    passDuringAHold("version 2");
    // The lambda advanced the clock by ten seconds after its pass, so subtracting them gives the
    // time of that pass, which the late write must preserve.
    const Date madeAt = f.clock.now() - Seconds(10);
    coordinator->reconcileWatches();
    EXPECT_EQ(f.reload(source.id).status, RecoverySourceStatus::processing);
    EXPECT_EQ(f.reload(source.id).lastActivityAt, madeAt);
    // Two holds with a start and an end each. The first hold's end is told even though its kept
    // status was not needed any more.
    ASSERT_EQ(f.log("watch_database_held").size(), 4u) << "each hold told, and each end";
}

TEST_F(WatchCoordinatorTest, TheBrokersCopiesWhileTheDatabaseIsHeldFailNoCandidate) {
    // Kept apart from run.executor so that the staging service's deferred work waits until the
    // test runs it, after the database has been released.
    ManualExecutor drains;
    BrokerStagingService staging(f.paths, f.sources(), *f.stagedCandidates, BookmarkAccessManager(),
                                 CandidateClassifier(), *f.healthEvents, f.logger, f.clock, f.uuids,
                                 FileManager::defaultManager(), SystemSleeper::shared(), drains);
    const auto broker = f.makeCoordinator(
        *scheduler, std::make_shared<RecordingWatchBackend>(),
        [](const RecoverySource&, const std::filesystem::path&, std::stop_token) {
            // Would surface as a candidate_processing_failed entry, so the checks for that
            // category also show that candidates went to the staging handler.
            throw std::logic_error("the broker's coordinator never ingests directly");
        },
        [&](const RecoverySource& source, const std::filesystem::path& candidateURL, std::stop_token) {
            (void)staging.stageWatchedCandidate(source, candidateURL);
        },
        run.executor, files);
    const auto folder = f.makeFolder("Word");
    const auto source = f.addSource(folder);
    broker->reconcileWatches();
    const auto candidate = folder / "AutoRecovery save of Report.asd";

    testing::RawDatabase holder(f.paths.metadataDatabaseURL());
    holder.exec("BEGIN IMMEDIATE;");
    for (int version = 1; version <= 3; ++version) {
        // The number of dots grows with the version, giving 10, 11 and 12 characters. The versions
        // differ in length as well as in content.
        writeFile(candidate, "version " + std::to_string(version) + std::string(std::size_t(version), '.'));
        broker->handleDirectoryActivity({source.id});
        // Moves time as well as tasks, so each version is stable and copied before the next one
        // overwrites it. Writing the three in a row would leave just the last to copy.
        run.runUntilIdle();  // stable: copied
    }
    const auto copies = testing::stagedCopyFiles(f.paths.stagingDirectory());
    EXPECT_EQ(copies.size(), 3u) << "every version is copied while the database is held";
    EXPECT_TRUE(f.log("candidate_processing_failed").empty());
    EXPECT_TRUE(f.log("sqlite").empty());

    holder.exec("ROLLBACK;");
    // Runs after the lock is gone and turns the copies already on disk into staged records; the
    // count below reads those records, not the files.
    drains.runUntilIdle();
    // This pass writes what the coordinator kept during the hold, including the fingerprint of the
    // last version that the baseline check below looks for.
    broker->handleDirectoryActivity({source.id});
    EXPECT_EQ(f.staged().size(), 3u);
    EXPECT_TRUE(f.log("candidate_processing_failed").empty());
    for (const auto& event : f.events()) {
        EXPECT_NE(event.eventType, "candidate_processing_failed");
    }
    EXPECT_NE(f.reload(source.id).status, RecoverySourceStatus::needsAttention);
    const auto baseline = WatchBaselineRepository(f.store()).baseline(source.id);
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->fingerprints.at(candidate.native()), candidateFingerprint(candidate).value())
        << "the last version in hand is accounted for";
    // TearDown stops the fixture's own coordinator, not this one. It has to be stopped and its
    // tasks run out here, while the staging service its handler refers to still exists.
    broker->stopAll();
    run.runUntilIdle();
}

}  // namespace
}  // namespace inkvault
