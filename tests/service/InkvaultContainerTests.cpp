/*
 * Checks the container that builds Inkvault's services over one storage root, using real files, a
 * real SQLite database and, in one test, real child processes. The fixture points the environment
 * into a temporary folder and supplies a clock that the tests move by hand. ContainerRoot builds
 * the container first and then opens a second, raw connection, through which tests plant rows and
 * read results back. For start-up maintenance, StartupWork plants one piece of work for each step
 * before the run, and its stepsDone reads afterwards which steps left their mark. The remaining
 * tests cover the choice of bundle paths, refusals to open a store, the watch coordinators, the
 * Word opener and the queue of protected actions.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultCore/capture/BlobStore.hpp"
#include "InkvaultCore/capture/CandidateClassifier.hpp"
#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "InkvaultCore/capture/StabilizationScheduler.hpp"
#include "InkvaultCore/capture/StagingManager.hpp"
#include "InkvaultCore/maintenance/InterruptedWorkCleanup.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/service/BackgroundServiceManager.hpp"
#include "InkvaultCore/service/HelperLoginItem.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/service/ProtectedActionRequestProcessor.hpp"
#include "InkvaultCore/service/ServiceController.hpp"
#include "InkvaultCore/service/StartupMaintenanceSummary.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/ProtectedActionRequestRepository.hpp"
#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/watch/WatchCoordinator.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/LoginItem.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/watch/WatchTestSupport.hpp"

namespace inkvault {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RawDatabase;
using testing::readFile;
using testing::ScopedEnvironmentVariable;
using testing::writeFile;

// In UTC this is 2030-03-17 17:46:40, ahead of the real clock. Expected values further down are
// worked out from it by hand, such as 1899999100.0 for 900 s earlier, so a change here has to be
// carried into those strings.
constexpr Date startTime(1'900'000'000);

/// A login-item manager that answers with a fixed state and counts the questions.
class FixedServiceManager final : public BackgroundServiceManaging {
  public:
    HelperRegistrationState helperRegistrationState() override {
        // The register, start and unregister calls go through this method too, so the count covers
        // them as well as plain queries.
        ++questions;
        // A state that needs the user's consent differs from the notFound and enabled that the
        // default manager reports in these tests, so seeing it proves that this object was the one
        // asked.
        return HelperRegistrationState::requiresApproval;
    }
    HelperRegistrationState registerHelper() override { return helperRegistrationState(); }
    HelperRegistrationState startHelper() override { return helperRegistrationState(); }
    HelperRegistrationState unregisterHelper() override { return helperRegistrationState(); }
    void openSystemSettingsLoginItems() override {}

    int questions = 0;
};

/// A storage root with its container (over a given clock and sequential identifiers) and a raw
/// connection to its database.
struct ContainerRoot {
    // The order matters: the folders must exist before the container opens its store, and the
    // container must have set up the database before the raw connection can find its tables. The
    // clock and the identifier source come from the caller, who keeps them alive.
    ContainerRoot(const std::filesystem::path& root, const Clock& clock, UUIDSource& uuids)
        : paths(root), manager(std::make_shared<FixedServiceManager>()) {
        paths.prepareDirectories(FileManager::defaultManager());
        container = std::make_shared<InkvaultContainer>(paths, manager, clock, uuids);
        raw = std::make_unique<RawDatabase>(paths.metadataDatabaseURL());
    }

    // Results come back as text, so expected numbers are written as SQLite prints them: a count as
    // "1", a time stored as a real number as "1900000000.0".
    std::string scalar(const std::string& sql) { return raw->scalar(sql); }

    StoragePaths paths;
    // Shared with the container, so that a test can read how often the container's services asked
    // it.
    std::shared_ptr<FixedServiceManager> manager;
    std::shared_ptr<InkvaultContainer> container;
    // Declared last and so destroyed first: the raw connection closes before this struct lets go
    // of its container.
    std::unique_ptr<RawDatabase> raw;
};

/// What one start-up maintenance finds to do, one piece for each of its steps, planted at `now`.
struct StartupWork {
    std::filesystem::path sourceFolder;
    // Takes firstID itself; the other identifiers lie up to 15 above it. One instance therefore
    // uses 16 numbers, 0xC0 to 0xCF by default, and a second one in the same root has to start at
    // 0xD0 or later. A firstID above 0xF0 would wrap round in the eight-bit sum.
    std::string templateHistoryID;
    std::string snapshotID;
    std::string operationID;
    // Named in the planted operation's row but not created on disk; the backfill is judged by the
    // cleanup record it writes for this path.
    std::filesystem::path backfilledPath;
    std::string staleCandidateID;
    // Exactly at the age limit, and so the control for the stale claim: it has to survive the run
    // unchanged.
    std::string boundaryCandidateID;
    std::filesystem::path dueArtifact;
    UUID dueRecordID;
    std::string abandonedRequestID;
    // The control for the abandoned request, aged exactly one hour and expected to stay running.
    std::string boundaryRequestID;
    std::string abandonedRestoreCopyID;
    std::string interruptedAttemptID;
    // A source of its own, apart from the one the other rows use, because step 7 has to change its
    // status from processing to ready.
    std::string processingSourceID;
    // Its lineage key is left null and must still be null after the run, since another history
    // already holds the key it would be given.
    std::string conflictingHistoryID;
    // Empty when no orphan was planted; stepsDone then counts step 8 as done.
    std::optional<std::filesystem::path> orphanedStagingFile;
    // Its initialiser reads staleCandidateID, so it has to stay declared after that member.
    std::filesystem::path queuedStagingFile;

    /// Identifiers are numbered from `firstID` (clear of the container's sequential ones). A staging
    /// file can be made old only against a clock ahead of the real one, so `withOrphanedStagingFile`
    /// is for tests whose `now` is.
    StartupWork(ContainerRoot& root, const std::filesystem::path& folder, Date now,
                std::uint8_t firstID = 0xC0, bool withOrphanedStagingFile = true)
        : sourceFolder(folder),
          templateHistoryID(testing::uuid(firstID).uuidString()),
          snapshotID(testing::uuid(static_cast<std::uint8_t>(firstID + 1)).uuidString()),
          operationID(testing::uuid(static_cast<std::uint8_t>(firstID + 2)).uuidString()),
          staleCandidateID(testing::uuid(static_cast<std::uint8_t>(firstID + 3)).uuidString()),
          boundaryCandidateID(testing::uuid(static_cast<std::uint8_t>(firstID + 4)).uuidString()),
          dueRecordID(testing::uuid(static_cast<std::uint8_t>(firstID + 5))),
          abandonedRequestID(testing::uuid(static_cast<std::uint8_t>(firstID + 8)).uuidString()),
          boundaryRequestID(testing::uuid(static_cast<std::uint8_t>(firstID + 9)).uuidString()),
          abandonedRestoreCopyID(testing::uuid(static_cast<std::uint8_t>(firstID + 15)).uuidString()),
          interruptedAttemptID(testing::uuid(static_cast<std::uint8_t>(firstID + 10)).uuidString()),
          processingSourceID(testing::uuid(static_cast<std::uint8_t>(firstID + 11)).uuidString()),
          conflictingHistoryID(testing::uuid(static_cast<std::uint8_t>(firstID + 12)).uuidString()),
          queuedStagingFile(root.paths.stagingDirectory() / (staleCandidateID + ".asd")) {
        std::filesystem::create_directories(sourceFolder);
        auto sources = root.container->recoverySourceRepository();
        // The planted rows that name a source refer to this one, except the interrupted capture of
        // step 7, which brings its own.
        const auto source =
            sources.createSource(sourceFolder, std::nullopt, RecoverySourceType::customFolder, true);
        sources.updateStatus(source.id, RecoverySourceStatus::ready, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt);
        const std::string sourceID = source.id.uuidString();
        // Gives the time that many seconds before `now` as an SQL literal. With the fixture's
        // clock, before(901) is 1899999099 and before(900) is 1899999100, which puts the two
        // claims on either side of the limit.
        const auto before = [&](int seconds) {
            return std::to_string(now.timeIntervalSince1970() - seconds);
        };

        // 1. A history that holds only a capture of Word's Normal template.
        root.raw->exec(
            "INSERT INTO document_history (id, title, binding_state) VALUES ('" + templateHistoryID +
            "', 'Normal', 'unbound');"
            "INSERT INTO snapshot (id, history_id, blob_sha256, source_id, source_kind, file_name, "
            "accepted_at, observed_source_mtime, byte_size, ingest_version) VALUES ('" +
            snapshotID + "', '" + templateHistoryID + "', '" + testing::sha256Hex("normal") + "', '" +
            sourceID + "', 'wordRecoveryFile', 'Normal', " + before(100) + ", " + before(101) +
            ", 42, 'v1');");
        //    Beside it, a Word lineage whose canonical key a history without an identity holds:
        //    it is left as it is, and the rest of the cleanup and of start-up goes on.
        const std::string memoKey = sourceID + "::autorecovery-save-of-memo";
        // This history has no snapshot and exists to occupy the key. Its identifier serves again
        // in step 8 as the name of a staging file, because no staged_candidate row bears it.
        const std::string holderID = testing::uuid(static_cast<std::uint8_t>(firstID + 13)).uuidString();
        // The Memo history is inserted without a lineage_key, while its snapshot's source and file
        // name lead to memoKey. Giving it that key would clash with the holder inserted last,
        // which is the conflict the cleanup has to step over.
        root.raw->exec(
            "INSERT INTO document_history (id, title, binding_state) VALUES ('" + conflictingHistoryID +
            "', 'Memo', 'highConfidence');"
            "INSERT INTO snapshot (id, history_id, blob_sha256, source_id, source_kind, file_name, "
            "accepted_at, observed_source_mtime, byte_size, ingest_version) VALUES ('" +
            testing::uuid(static_cast<std::uint8_t>(firstID + 14)).uuidString() + "', '" +
            conflictingHistoryID + "', '" + testing::sha256Hex("memo") + "', '" + sourceID +
            "', 'wordRecoveryFile', 'AutoRecovery save of Memo.asd', " + before(50) + ", " + before(51) +
            ", 42, 'v1');"
            "INSERT INTO document_history (id, title, binding_state, lineage_key) VALUES ('" +
            holderID + "', 'Unrelated', 'highConfidence', '" + memoKey + "');");
        // 3. An earlier hand-off to Word whose file is not tracked yet (of another snapshot: the
        //    cleanup of step 1 removes the operations of the snapshots it deletes).
        backfilledPath = sourceFolder / "Quillstash Recovery of Earlier.asd";
        // The last update lies 10 s back. With the wait of 600 s the backfilled record falls due
        // 590 s after `now`, so step 9 of the same run finds it and leaves it scheduled.
        root.raw->exec(
            "INSERT INTO recovery_operation (id, snapshot_id, source_id, kind, status, message, "
            "artifact_path, "
            "created_at, updated_at) VALUES ('" +
            operationID + "', '" + testing::uuid(static_cast<std::uint8_t>(firstID + 7)).uuidString() +
            "', '" + sourceID + "', 'recoverThroughWord', 'copiedToRecoveryFolder', 'Copied.', '" +
            backfilledPath.string() + "', " + before(20) + ", " + before(10) + ");");
        // 4. Two claims: one older than 900 s, one exactly 900 s old.
        for (const auto& [id, age] :
             {std::pair{staleCandidateID, 901}, std::pair{boundaryCandidateID, 900}}) {
            // Both rows name a staged copy after their own identifier, but a file is written just
            // for the stale one. Apart from identifier and file name the rows differ in nothing
            // but age, so a different outcome can come from the age alone.
            root.raw->exec(
                "INSERT INTO staged_candidate (id, source_id, original_display_path, staged_relative_path, "
                "observed_size, status, claimed_by, claimed_at, attempt_count, staged_at, updated_at) VALUES "
                "('" +
                id + "', '" + sourceID + "', '/word/Report.asd', '" + id +
                ".asd', 5, 'ingesting', "
                "'InkvaultMonitor', " +
                before(age) + ", 1, " + before(1000) + ", " + before(age) + ");");
        }
        // 5. Two requests taken by a broker: one an hour and a second ago, whose process has
        //    ended, and one exactly an hour ago, which is left to its processor.
        for (const auto& [id, age] :
             {std::pair{abandonedRequestID, 3601}, std::pair{boundaryRequestID, 3600}}) {
            // Each request was created five seconds before its last update. The boundary request
            // is thus 3605 s old by creation and 3600 s by update, and since it must stay running,
            // the hour has to be counted from the update.
            root.raw->exec(
                "INSERT INTO protected_action_request (id, kind, source_id, status, created_at, updated_at) "
                "VALUES ('" +
                id + "', 'scanSource', '" + sourceID + "', 'running', " + before(age + 5) + ", " +
                before(age) + ");");
        }
        // 6. A restore copy whose end its command never recorded, an hour and a second ago.
        root.raw->exec(
            "INSERT INTO recovery_operation (id, snapshot_id, source_id, kind, status, message, created_at, "
            "updated_at) VALUES ('" +
            abandonedRestoreCopyID + "', '" +
            testing::uuid(static_cast<std::uint8_t>(firstID + 7)).uuidString() + "', '" + sourceID +
            "', 'restoreCopy', 'running', 'Creating a restored copy.', " + before(3602) + ", " +
            before(3601) + ");");
        // 7. A capture a killed process left unfinished, with its source still processing.
        root.raw->exec(
            "INSERT INTO capture_attempt (id, source_id, candidate_path, classifier_version, first_seen_at, "
            "stabilized_at, outcome) VALUES ('" +
            interruptedAttemptID + "', '" + processingSourceID + "', '/word/Report.asd', 'v1', " +
            before(3601) + ", " + before(3601) +
            ", 'stabilized');"
            "INSERT INTO recovery_source (id, display_path, source_type, status, created_at, updated_at) "
            "VALUES ('" +
            processingSourceID + "', '/word', 'customFolder', 'processing', 1, " + before(3601) + ");");
        // 8. A staged copy whose row was never written, beside the copy of a queued row.
        writeFile(queuedStagingFile, "queued copy");
        if (withOrphanedStagingFile) {
            // The name has the form of a real staged copy, yet no row refers to it. The queued
            // copy above does have a row, so the sweep must tell the two apart by the table and
            // not by the look of the name.
            orphanedStagingFile = root.paths.stagingDirectory() / (holderID + ".asd.partial");
            writeFile(*orphanedStagingFile, "half a copy");
        }
        // 9. A placed recovery file that is due for removal.
        dueArtifact = sourceFolder / "Quillstash Recovery of Report.asd";
        writeFile(dueArtifact, "recovered words");
        ManagedRecoveryArtifactMarker::mark(dueArtifact);
        // Due one second before `now`, so a run at `now` finds it ready for removal. It names no
        // recovery operation, which shows that a record without one is cleaned up as well.
        root.container->recoveryArtifactCleanupRepository().upsert(RecoveryArtifactCleanupRecord{
            .id = dueRecordID,
            .recoveryOperationID = std::nullopt,
            .snapshotID = testing::uuid(static_cast<std::uint8_t>(firstID + 6)),
            .sourceID = source.id,
            .artifactPath = dueArtifact.string(),
            .eligibleAt = now - 1,
            .state = RecoveryArtifactCleanupState::scheduled,
            .lastErrorMessage = std::nullopt,
            .createdAt = now - 700,
            .updatedAt = now - 700,
            .completedAt = std::nullopt,
        });
    }

    /// Whether each of the nine steps has done its work.
    std::array<bool, 9> stepsDone(ContainerRoot& root) const {
        // Entry 0 stands for step 1 and entry 8 for step 9. Where a step has two effects, both
        // must be there: a removed artifact whose record is not yet completed counts as undone.
        // The entry for step 2 and the version check of step 1 read app_settings, which belongs to
        // the whole root, so they can't tell apart the work of two instances planted in one root.
        return {
            root.scalar("SELECT history_cleanup_version FROM app_settings;") == "5" &&
                root.scalar("SELECT COUNT(*) FROM document_history WHERE id = '" + templateHistoryID +
                            "';") == "0",
            root.scalar("SELECT last_maintenance_at IS NOT NULL FROM app_settings;") == "1",
            root.scalar("SELECT COUNT(*) FROM recovery_artifact_cleanup WHERE artifact_path = '" +
                        backfilledPath.string() + "';") == "1",
            root.scalar("SELECT status FROM staged_candidate WHERE id = '" + staleCandidateID + "';") ==
                "staged",
            root.scalar("SELECT status FROM protected_action_request WHERE id = '" + abandonedRequestID +
                        "';") == "failed",
            root.scalar("SELECT status FROM recovery_operation WHERE id = '" + abandonedRestoreCopyID +
                        "';") == "failed",
            root.scalar("SELECT outcome FROM capture_attempt WHERE id = '" + interruptedAttemptID + "';") ==
                    "failed" &&
                root.scalar("SELECT status FROM recovery_source WHERE id = '" + processingSourceID + "';") ==
                    "ready",
            !(orphanedStagingFile && std::filesystem::exists(*orphanedStagingFile)),
            !std::filesystem::exists(dueArtifact) &&
                root.scalar("SELECT state FROM recovery_artifact_cleanup WHERE id = '" +
                            dueRecordID.uuidString() + "';") == "completed",
        };
    }
};

// Each test gets a fresh temporary folder and an environment that leads into it, so that a default
// container neither reads nor writes the files of the person running the tests.
class InkvaultContainerTest : public ::testing::Test {
  protected:
    // Must stay the first member: the variables below build their values from it, and it is
    // destroyed after they have been put back.
    testing::TemporaryDirectory folder;
    ScopedEnvironmentVariable home{"HOME", (folder / "home").string()};
    ScopedEnvironmentVariable configHome{"XDG_CONFIG_HOME", (folder / "config").string()};
    ScopedEnvironmentVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
    // Names the same folder that the ContainerRoot tests use as their root. A container from
    // makeDefault, also one in a child process, therefore opens the very store the test has
    // planted.
    ScopedEnvironmentVariable storageRoot{"INKVAULT_STORAGE_ROOT", (folder / "Inkvault").string()};
    // Carries no value, so that a setting in the surrounding shell doesn't decide which login-item
    // behaviour is tested.
    ScopedEnvironmentVariable managedHelper{"INKVAULT_USE_MANAGED_HELPER", std::nullopt};
    // Stands still until a test advances it, which makes stored times exact enough to compare as
    // strings.
    ManualClock clock{startTime};
    SequentialUUIDSource uuids;
};

// Pure path arithmetic: none of the executables named here has to exist.
TEST(InkvaultContainerHelperPathTest, TheHelperLiesInTheBundleOfTheRunningExecutable) {
    // The suffix is the same whether or not the executable lies in a bundle, so one expected
    // bundle folder per case settles both results.
    const std::string helper =
        "/Contents/Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor";
    struct Case {
        std::string executable;
        std::string bundle;
    };
    // A bundle is recognised by Contents/MacOS directly above the executable. For the first case,
    // dropping InkvaultApp, MacOS and Contents leaves /opt/Quillstash/InkvaultApp.app. The last
    // two cases each have one of the two folder names but not the pair, so the result is just the
    // parent folder, even where that lies inside something called .app.
    const std::vector<Case> cases{
        {"/opt/Quillstash/InkvaultApp.app/Contents/MacOS/InkvaultApp", "/opt/Quillstash/InkvaultApp.app"},
        // The kernel's name for an executable replaced since it started.
        {"/opt/Quillstash/InkvaultApp.app/Contents/MacOS/InkvaultApp (deleted)",
         "/opt/Quillstash/InkvaultApp.app"},
        {"/opt/InkvaultApp.app/Contents/./MacOS//InkvaultApp", "/opt/InkvaultApp.app"},
        // Outside a bundle the main bundle is the executable's own folder.
        {"/work/build/tests/service/inkvault_service_tests", "/work/build/tests/service"},
        {"/opt/InkvaultApp.app/MacOS/InkvaultApp", "/opt/InkvaultApp.app/MacOS"},
        {"/opt/Contents/Resources/InkvaultApp", "/opt/Contents/Resources"},
    };
    for (const auto& [executable, bundle] : cases) {
        EXPECT_EQ(mainBundleURL(executable), std::filesystem::path(bundle)) << executable;
        EXPECT_EQ(bundledHelperExecutableURL(executable), std::filesystem::path(bundle + helper))
            << executable;
    }
}

TEST(InkvaultContainerHelperPathTest, TheRunningExecutableComesFromTheKernel) {
    const auto executable = currentExecutableURL();
    ASSERT_TRUE(executable.has_value());
    EXPECT_TRUE(executable->is_absolute());
    // Tied to the name of the test program: renaming the build target means changing this string
    // as well.
    EXPECT_EQ(executable->filename(), "inkvault_service_tests");
    EXPECT_TRUE(std::filesystem::is_regular_file(*executable));
    // The test program lies in no bundle: its helper path names nothing.
    EXPECT_FALSE(std::filesystem::exists(bundledHelperExecutableURL(*executable)));
}

TEST_F(InkvaultContainerTest, DefaultContainerOpensTheStoreAndPreparesTheFoldersOnly) {
    // Takes no arguments; the storage root and the handling of the login item come from the
    // variables the fixture has set.
    const auto container = InkvaultContainer::makeDefault();

    const auto root = folder / "Inkvault";
    EXPECT_EQ(container->storagePaths(), StoragePaths(root));
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        entries.insert(entry.path().filename().string());
    }
    // The whole set is compared, so a further file or folder placed directly in the storage root
    // fails the test until it is added here.
    EXPECT_EQ(entries, (std::set<std::string>{"Blobs", "Commands", "Logs", "Metadata", "Staging"}));
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "Metadata/inkvault.sqlite"));
    // The log file is created at once but stays empty, as opening a healthy store is not an event
    // worth a line.
    EXPECT_EQ(std::filesystem::file_size(root / "Logs/runtime.log"), 0u);
    RawDatabase raw(root / "Metadata/inkvault.sqlite");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM health_event;"), "0");
    EXPECT_FALSE(std::filesystem::exists(folder / "config"));  // no autostart entry

    // The helper's login item is managed, for the helper of this program's bundle, which has none;
    // the root is not the default one, so its item is its own.
    const auto manager =
        std::dynamic_pointer_cast<BackgroundServiceManager>(container->backgroundServiceManager());
    // The cast gives null for another kind of manager, and the checks that follow would then
    // dereference it, so the test has to stop here.
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->helperBundleIdentifier(), helperLoginItemConfiguration(root).identifier);
    EXPECT_TRUE(manager->helperBundleIdentifier().starts_with("dev.inkvault.monitor-"));
    EXPECT_TRUE(manager->useManagedLoginItem());
    EXPECT_EQ(manager->helperRegistrationState(), HelperRegistrationState::notFound);
    // There is no helper executable to start at login, so registering fails. The check after it
    // makes sure that the failed attempt left no autostart entry behind.
    EXPECT_THROW((void)manager->registerHelper(), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(folder / "config"));
}

// Without management the helper counts as enabled, although the previous test shows that this
// program's bundle has no helper at all. The manager and the service controller must agree on that
// answer.
TEST_F(InkvaultContainerTest, DefaultContainerLeavesTheLoginItemAloneWhenTheEnvironmentSaysSo) {
    // Set before the container is made, and over the fixture's own setting of the same variable,
    // which comes back when this object goes out of scope.
    ScopedEnvironmentVariable unmanaged("INKVAULT_USE_MANAGED_HELPER", std::string("0"));
    const auto container = InkvaultContainer::makeDefault();

    EXPECT_EQ(container->backgroundServiceManager()->helperRegistrationState(),
              HelperRegistrationState::enabled);
    EXPECT_EQ(container->serviceController()->refreshHelperRegistrationState().helperRegistrationState,
              HelperRegistrationState::enabled);
}

TEST_F(InkvaultContainerTest, DefaultContainerPassesOnTheStorageRootsError) {
    writeFile(folder / "occupied", "a file where the root should be");
    ScopedEnvironmentVariable occupied("INKVAULT_STORAGE_ROOT", (folder / "occupied").string());

    // Caught by hand rather than with EXPECT_THROW, because the problem code and the path inside
    // the message are checked too.
    try {
        (void)InkvaultContainer::makeDefault();
        ADD_FAILURE() << "a container was made over a file";
    } catch (const MetadataDatabaseUnavailableError& error) {
        EXPECT_EQ(error.problem(), MetadataDatabaseProblem::folderUnavailable);
        EXPECT_NE(error.message().find((folder / "occupied").string()), std::string::npos) << error.message();
    }
}

TEST_F(InkvaultContainerTest, AStoreThatCannotBeOpenedFailsConstructionAfterTheLogExists) {
    // Nothing here creates the Logs folder. The container has to do so itself, and before it opens
    // the store, or the log file checked below would be missing.
    const StoragePaths paths(folder / "Broken");
    std::filesystem::create_directories(paths.metadataDatabaseURL());  // a folder in the database's place
    auto manager = std::make_shared<FixedServiceManager>();

    EXPECT_THROW((void)std::make_shared<InkvaultContainer>(paths, manager, clock, uuids), MetadataStoreError);

    EXPECT_TRUE(std::filesystem::is_regular_file(paths.logsDirectory() / "runtime.log"));
    EXPECT_EQ(manager.use_count(), 1);  // the container let go of what it was given
}

// A new database beside existing blobs would hide the stored snapshots, so the container may
// create one only where no blob file is found. The cases pair blobs or none with a missing or an
// empty database, and each refusal is checked in the error, on disk and in the log.
TEST_F(InkvaultContainerTest, ANewDatabaseIsRefusedBesideStoredBlobsAndMadeWhereThereAreNone) {
    const std::string hash = testing::sha256Hex("captured");
    struct Case {
        // Also used as the folder name of the case's storage root, so names have to differ for
        // each case to start from nothing.
        std::string name;
        /// Blob files to store (names below `Blobs`); hidden files are no blobs.
        std::vector<std::string> blobs;
        /// The database file's content before the container is made; none for no file.
        std::optional<std::string> database;
        // Without a value the container must open normally; otherwise this is the problem the
        // error has to report.
        std::optional<MetadataDatabaseProblem> refusal;
        /// The write-ahead log of the database that is gone lies beside it.
        bool logLeft = false;
    };
    const std::vector<Case> cases{
        {"two blobs, no database",
         {"ab/" + hash, "cd/" + std::string(64, 'c')},
         std::nullopt,
         MetadataDatabaseProblem::missing},
        {"a blob, an emptied database", {"ab/" + hash}, std::string(), MetadataDatabaseProblem::empty},
        {"a blob, no database but its log",
         {"ab/" + hash},
         std::nullopt,
         MetadataDatabaseProblem::missing,
         true},
        {"no blob, no database", {"ab/.half-stored"}, std::nullopt, std::nullopt},
        {"no blob, an empty database", {}, std::string(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StoragePaths paths(folder / c.name);
        paths.prepareDirectories(FileManager::defaultManager());
        for (const auto& blob : c.blobs) {
            // The content does not hash to the file's name, and the file is still counted: what
            // matters is that blob files are there, not whether they match their names.
            writeFile(paths.blobsDirectory() / blob, "content");
        }
        // An empty string is not the same as no value: it produces a database file of zero bytes,
        // which is the "empty" problem and not the "missing" one.
        if (c.database) {
            writeFile(paths.metadataDatabaseURL(), *c.database);
        }
        // SQLite keeps its write-ahead log beside the database under the same name with -wal
        // added. Such a log belongs to one database, so the error has to ask for its removal
        // before a backup is put back.
        if (c.logLeft) {
            writeFile(paths.metadataDirectory() / "inkvault.sqlite-wal", "frames of the gone database");
        }
        const auto make = [&] {
            return std::make_shared<InkvaultContainer>(paths, std::make_shared<FixedServiceManager>(), clock,
                                                       uuids);
        };
        if (!c.refusal) {
            const auto container = make();
            // One settings row shows that the new database was really set up and not merely
            // created as a file.
            EXPECT_EQ(RawDatabase(paths.metadataDatabaseURL()).scalar("SELECT COUNT(*) FROM app_settings;"),
                      "1");
            continue;
        }

        const auto count = static_cast<std::int64_t>(c.blobs.size());
        try {
            (void)make();
            ADD_FAILURE() << "a new database was made beside stored blobs";
            // Without an error there is nothing to compare, so the case ends here and the next one
            // still runs.
            continue;
        } catch (const MetadataDatabaseUnavailableError& error) {
            EXPECT_EQ(error.problem(), *c.refusal);
            EXPECT_EQ(error.blobFileCount(), count);
            EXPECT_EQ(error.databaseURL(), paths.metadataDatabaseURL());
            // The noun follows the number, "1 blob file" but "2 blob files", and the cases cover
            // both forms.
            const std::string found = "Quillstash found " + std::to_string(count) +
                                      (count == 1 ? " blob file" : " blob files") +
                                      " (the stored snapshot contents) in " + paths.blobsDirectory().string();
            // The two wordings follow the state on disk: a file that exists but is empty, or no
            // file at all.
            const std::string refusal =
                c.database
                    ? ", but the metadata database " + paths.metadataDatabaseURL().string() +
                          " is empty, so it did not set up a new database there, which would hide them."
                    : " but no metadata database at " + paths.metadataDatabaseURL().string() +
                          ", so it did not create a new, empty one, which would hide them.";
            // Stays empty unless a log was left behind; otherwise it brings its own leading space,
            // since it is joined directly to the full stop before it.
            const std::string leftovers = c.logLeft ? " Before you put a backup back, remove "
                                                      "inkvault.sqlite-wal and inkvault.sqlite-shm from " +
                                                          paths.metadataDirectory().string() +
                                                          ": they belong to the database that is gone."
                                                    : "";
            // The message is compared in full because it tells the user how to recover. A change
            // to its wording has to be made in these pieces too.
            EXPECT_EQ(error.message(), found + refusal + " Put the database file inkvault.sqlite back into " +
                                           paths.metadataDirectory().string() +
                                           " from a backup, or, to start afresh, move the folder " +
                                           paths.blobsDirectory().string() +
                                           " out of the storage root; then try again." + leftovers);
        }
        // A refusal must leave the root as it was: a missing database stays missing, and an empty
        // one stays at zero bytes. Otherwise the next start would meet a different state and might
        // give another answer.
        EXPECT_EQ(std::filesystem::exists(paths.metadataDatabaseURL()), c.database.has_value());
        if (c.database) {
            EXPECT_EQ(std::filesystem::file_size(paths.metadataDatabaseURL()), 0u) << "nothing is written";
        }
        // Found although construction failed, so the line was written before the error left the
        // constructor. The count is kept in the log as text, hence the conversion below.
        const auto logged =
            testing::readRuntimeLog(paths.logsDirectory() / "runtime.log", "metadata_database");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged.front().severity, "ERROR");
        EXPECT_EQ(logged.front().details.at("blob_file_count"), std::to_string(count));
        EXPECT_EQ(logged.front().details.at("problem"), metadataDatabaseProblemName(*c.refusal));
    }
}

TEST_F(InkvaultContainerTest, ServicesShareTheContainersStoreLogAndCollaborators) {
    ContainerRoot root(folder / "Inkvault", clock, uuids);
    const auto& container = *root.container;

    // These are the settings the container itself chooses for its services. The coordinator test
    // further down waits on this scheduler, so longer times here may call for longer limits there.
    const auto& scheduler = *container.stabilizationScheduler();
    EXPECT_EQ(scheduler.debounceNanoseconds(), std::chrono::milliseconds(1500));
    EXPECT_EQ(scheduler.observationIntervalNanoseconds(), std::chrono::milliseconds(750));
    EXPECT_EQ(scheduler.observationsPerAttempt(), 3);
    EXPECT_EQ(scheduler.maxRetryCount(), 4);
    EXPECT_EQ(container.previewExtractor().characterLimit(), 12'000);
    EXPECT_EQ(container.candidateClassifier().version(), "v1");
    EXPECT_EQ(container.blobStore().storagePaths(), root.paths);
    EXPECT_EQ(container.stagingManager().storagePaths(), root.paths);
    EXPECT_EQ(container.metadataStore()->databaseURL(), root.paths.metadataDatabaseURL());

    // The service controller asks the container's login-item manager and stores through its store.
    EXPECT_EQ(container.serviceController()->refreshHelperRegistrationState().helperRegistrationState,
              HelperRegistrationState::requiresApproval);
    // One refresh asks once, and since the same counter ran while the container was built,
    // construction asked nothing.
    EXPECT_EQ(root.manager->questions, 1);
    // Read over the raw connection, so the state and its explanation must have been committed to
    // the database and not just kept in memory.
    EXPECT_EQ(
        root.scalar("SELECT helper_registration_state || ' ' || last_startup_result FROM service_state;"),
        "requiresApproval The helper's autostart entry is switched off in the desktop's startup settings.");

    // Events go to the store and, with the clock's time, to the runtime log.
    container.healthEventRepository().append(HealthEvent{
        .id = uuids.next(),
        .sourceID = std::nullopt,
        .eventType = "container_probe",
        .severity = HealthSeverity::info,
        .message = "Probe.",
        .createdAt = clock.now(),
    });
    EXPECT_EQ(root.scalar("SELECT message FROM health_event WHERE event_type = 'container_probe';"),
              "Probe.");
    // The same event has to turn up in the log as well. The expected time is startTime in UTC,
    // which shows that the value came from the given clock.
    const auto logged =
        testing::readRuntimeLog(root.paths.logsDirectory() / "runtime.log", "container_probe");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged.front().details.at("created_at"), "2030-03-17T17:46:40Z");
}

TEST_F(InkvaultContainerTest, StartupMaintenanceRunsEveryStepInOrderAndReturnsTheCleanupSummary) {
    ContainerRoot root(folder / "Inkvault", clock, uuids);
    StartupWork work(root, folder / "Word", clock.now());

    // This form of the call returns the counts of the repair steps beside the history cleanup. The
    // second run below uses the plain form, which hands back the cleanup result alone.
    const auto summary = root.container->runStartupMaintenanceWithSummary();

    ASSERT_TRUE(summary.historyCleanup.has_value());
    // Three histories were planted, but one is counted: the Memo history is left alone because of
    // its key, and the one holding that key isn't a template.
    EXPECT_EQ(summary.historyCleanup->deletedTemplateHistoryCount, 1);
    // What the run put right of the work processes left unfinished is counted step by step.
    EXPECT_EQ(summary.staleClaimsReset, 1);
    // Two running requests were planted and one is counted, as for the claims above: the one
    // exactly at its limit isn't touched.
    EXPECT_EQ(summary.abandonedRequestsFailed, 1);
    EXPECT_EQ(summary.abandonedRestoreCopiesFailed, 1);
    EXPECT_EQ(summary.interruptedCaptureAttemptsFailed, 1);
    EXPECT_EQ(summary.interruptedSourcesSettled, 1);
    EXPECT_EQ(summary.orphanedStagingFilesRemoved, 1);
    EXPECT_EQ(work.stepsDone(root),
              (std::array<bool, 9>{true, true, true, true, true, true, true, true, true}));
    // The lineage whose key another history holds is left as it was and named in the log.
    EXPECT_EQ(root.scalar("SELECT title || ' ' || binding_state || ' ' || quote(lineage_key) FROM "
                          "document_history WHERE id = '" +
                          work.conflictingHistoryID + "';"),
              "Memo highConfidence NULL");
    const auto unmerged =
        testing::readRuntimeLog(root.paths.logsDirectory() / "runtime.log", "history_cleanup");
    ASSERT_EQ(unmerged.size(), 1u);
    EXPECT_EQ(unmerged.front().details.at("history_ids"), work.conflictingHistoryID);
    // A request taken exactly an hour ago is still its processor's; the older one has failed.
    EXPECT_EQ(root.scalar("SELECT status FROM protected_action_request WHERE id = '" +
                          work.boundaryRequestID + "';"),
              "running");
    EXPECT_EQ(root.scalar("SELECT error_message FROM protected_action_request WHERE id = '" +
                          work.abandonedRequestID + "';"),
              InterruptedWorkCleanupService::abandonedRequestMessage);
    // The sweep of step 8 must spare this file, whose row still needs it. By then step 4 has put
    // that row back in the queue.
    EXPECT_EQ(readFile(work.queuedStagingFile), "queued copy");
    // The clock has not moved since the fixture was made, so the stored time is exactly startTime.
    EXPECT_EQ(root.scalar("SELECT last_maintenance_at FROM app_settings;"), "1900000000.0");
    // The backfilled record is due 600 s after its operation's last update, and so not yet removed.
    EXPECT_EQ(root.scalar("SELECT eligible_at || ' ' || state || ' ' || recovery_operation_id FROM "
                          "recovery_artifact_cleanup WHERE artifact_path = '" +
                          work.backfilledPath.string() + "';"),
              "1900000590.0 scheduled " + work.operationID);
    // A claim exactly 900 s old is kept; one a second older goes back to the queue.
    EXPECT_EQ(root.scalar("SELECT status || ' ' || quote(claimed_at) || ' ' || error_message FROM "
                          "staged_candidate WHERE id = '" +
                          work.staleCandidateID + "';"),
              "staged NULL Reset stale ingest claim.");
    // 1900000000 less 900 is 1899999100: the claim keeps its own time and is not renewed by the
    // run.
    EXPECT_EQ(root.scalar("SELECT status || ' ' || claimed_at FROM staged_candidate WHERE id = '" +
                          work.boundaryCandidateID + "';"),
              "ingesting 1899999100.0");

    // Once the cleanup version is stored, a run returns no summary and still does the other steps.
    StartupWork again(root, folder / "Excel", clock.now(), 0xD0);
    clock.advance(Seconds(21'600));  // retention is due again
    // Claims the same candidate again, at one second after the epoch and so far beyond the 900 s
    // limit. This gives the second run a stale claim to reset.
    root.raw->exec("UPDATE staged_candidate SET status = 'ingesting', claimed_at = 1 WHERE id = '" +
                   work.staleCandidateID + "';");
    // Kept from the first run, so that the check below can tell a renewed time from the old one.
    const std::string lastMaintenance = root.scalar("SELECT last_maintenance_at FROM app_settings;");

    // The result carries the history cleanup alone, and that is skipped once its version is
    // stored. No value therefore doesn't mean that nothing was done, as the checks below show.
    EXPECT_EQ(root.container->runStartupMaintenance(), std::nullopt);

    EXPECT_NE(root.scalar("SELECT last_maintenance_at FROM app_settings;"), lastMaintenance);
    EXPECT_EQ(
        root.scalar("SELECT COUNT(*) FROM document_history WHERE id = '" + again.templateHistoryID + "';"),
        "1");  // cleanup version 5 ran before this history appeared
    EXPECT_EQ(root.scalar("SELECT status FROM staged_candidate WHERE id = '" + work.staleCandidateID + "';"),
              "staged");
    // Planted after the first run, so it can only have been removed by the second.
    EXPECT_FALSE(std::filesystem::exists(again.dueArtifact));
}

// Each case makes the database refuse the one write its step depends on. The steps before it must
// have finished, and the steps from it onwards must have left no trace.
TEST_F(InkvaultContainerTest, AFailingStepEndsStartupMaintenanceWithItsErrorAndNoLaterStepRuns) {
    struct Case {
        std::string name;
        // The middle of a CREATE TRIGGER statement: the event, the table and, where needed, a
        // condition.
        std::string trigger;
        // Counted from 1, as in StartupWork.
        int failingStep;
    };
    // Steps 1 and 2 both update app_settings, so their triggers look at the column that changes;
    // IS NOT also works where the old value is null. Steps 3 and 9 share a table as well and are
    // told apart by insert and update. Step 8 has no case, as its work is removing a file, which a
    // trigger can't refuse.
    const std::vector<Case> cases{
        {"history cleanup",
         "BEFORE UPDATE ON app_settings WHEN NEW.history_cleanup_version IS NOT OLD.history_cleanup_version",
         1},
        {"retention",
         "BEFORE UPDATE ON app_settings WHEN NEW.last_maintenance_at IS NOT OLD.last_maintenance_at", 2},
        {"backfill", "BEFORE INSERT ON recovery_artifact_cleanup", 3},
        {"claim reset", "BEFORE UPDATE ON staged_candidate", 4},
        {"abandoned requests", "BEFORE UPDATE ON protected_action_request", 5},
        {"abandoned restore copies", "BEFORE UPDATE ON recovery_operation", 6},
        {"interrupted captures", "BEFORE UPDATE ON capture_attempt", 7},
        {"artifact cleanup", "BEFORE UPDATE ON recovery_artifact_cleanup", 9},
    };
    for (const auto& [name, trigger, failingStep] : cases) {
        // Every case has its own root, so neither the trigger nor the finished steps of one case
        // reach the next.
        ContainerRoot root(folder / ("Root " + name), clock, uuids);
        StartupWork work(root, folder / ("Word " + name), clock.now());
        // Created after the work is planted, because planting writes to the same tables. An insert
        // trigger on recovery_artifact_cleanup set up earlier would already stop StartupWork's own
        // record.
        root.raw->exec("CREATE TRIGGER refuse " + trigger +
                       " BEGIN SELECT RAISE(ABORT, 'step refused'); END;");

        try {
            (void)root.container->runStartupMaintenance();
            ADD_FAILURE() << name << ": the run should have failed";
        } catch (const MetadataStoreError& error) {
            // The text given to RAISE must come through in the error, which proves that the run
            // ended at this trigger and not for some other reason.
            EXPECT_THAT(error.what(), ::testing::HasSubstr("step refused")) << name;
        }

        // Starts with nine times false. For "claim reset", failing at step 4, the loop sets
        // entries 0 to 2 and leaves 3 to 8 false.
        std::array<bool, 9> expected{};
        for (int step = 1; step < failingStep; ++step) {
            expected[static_cast<std::size_t>(step - 1)] = true;
        }
        EXPECT_EQ(work.stepsDone(root), expected) << name;
    }
}

// Several processes may start on one storage root at the same moment. Between them they have to do
// the planted work once, and none may fail because another got there first.
TEST_F(InkvaultContainerTest, ProcessesRunningStartupMaintenanceTogetherDoEachStepOnce) {
    // The children use the wall clock, so the work is planted at the current time.
    ContainerRoot root(folder / "Inkvault", SystemClock::shared(), uuids);
    // Without the orphan, because a file written just now looks fresh to the real clock. Step 8
    // then counts as done below without having been put to the test.
    StartupWork work(root, folder / "Word", SystemClock::shared().now(), 0xC0,
                     /*withOrphanedStagingFile=*/false);

    constexpr int processes = 4;
    // Each child opens its own container through the environment, which names the same root
    // folder, so the processes meet in the database and on disk and not through shared objects.
    const auto statuses = testing::runInChildProcesses(processes, [&](int) {
        const auto container = InkvaultContainer::makeDefault();
        // The exit status tells who ran the history cleanup: 0 for the process that got a result,
        // 1 for one that found it already done.
        return container->runStartupMaintenance().has_value() ? 0 : 1;
    });

    // Which child wins is a matter of chance, so the statuses are compared in sorted order.
    std::vector<int> sorted = statuses;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 1, 1, 1}));  // one cleanup pass, no failure
    EXPECT_EQ(work.stepsDone(root),
              (std::array<bool, 9>{true, true, true, true, true, true, true, true, true}));
    // One record is the planted one that was due, the other the backfilled one. A backfill done
    // twice could show up here as a third.
    EXPECT_EQ(root.scalar("SELECT COUNT(*) FROM recovery_artifact_cleanup;"), "2");
    // A cleanup pass records its completion as an event, so a second pass would leave a second row
    // even if it found nothing more to delete.
    EXPECT_EQ(
        root.scalar("SELECT COUNT(*) FROM health_event WHERE event_type = 'history_cleanup_completed';"),
        "1");
    EXPECT_EQ(
        root.scalar(
            "SELECT COUNT(*) FROM health_event WHERE event_type = 'recovery_artifact_cleanup_completed';"),
        "1");
}

// Two kinds of coordinator feed one scheduler and part ways after it: the plain one captures a
// settled file as a snapshot, while the broker's stages it for the helper. Each source is reported
// through one backend only, which makes it clear who handled which file.
TEST_F(InkvaultContainerTest, CoordinatorsShareTheSchedulerAndHandTheirCandidatesOnAsTheirKindDoes) {
    ContainerRoot root(folder / "Inkvault", clock, uuids);
    auto& container = *root.container;
    auto sources = container.recoverySourceRepository();
    const auto wordFolder = folder / "Word";
    const auto brokerFolder = folder / "Broker";
    std::filesystem::create_directories(wordFolder);
    std::filesystem::create_directories(brokerFolder);
    const auto direct =
        sources.createSource(wordFolder, std::nullopt, RecoverySourceType::customFolder, true);
    // The clock doesn't run by itself, so without this both sources would be created at the same
    // instant.
    clock.advance(Seconds(1));
    const auto staged =
        sources.createSource(brokerFolder, std::nullopt, RecoverySourceType::customFolder, true);

    // These backends watch nothing on their own; a change reaches the coordinator when the test
    // reports it.
    auto directBackend = std::make_shared<testing::RecordingWatchBackend>();
    auto brokerBackend = std::make_shared<testing::RecordingWatchBackend>();
    const auto directCoordinator = container.makeWatchCoordinator(directBackend);
    const auto brokerCoordinator = container.makeBrokerWatchCoordinator(brokerBackend);
    // Reconciling takes up the sources from the store, so it has to come after they are created
    // and before a change to them is reported.
    directCoordinator->reconcileWatches();
    brokerCoordinator->reconcileWatches();
    const auto directFile = wordFolder / "AutoRecovery save of Thesis.asd";
    const auto stagedFile = brokerFolder / "AutoRecovery save of Budget.asd";
    writeFile(directFile, "thesis words");
    writeFile(stagedFile, "budget words");
    // Asserted, because an undelivered report would otherwise come to light only when the waits
    // below run out.
    ASSERT_TRUE(directBackend->report({direct.id}));
    ASSERT_TRUE(brokerBackend->report({staged.id}));

    // Both wait in the container's one scheduler (each for at least its 1.5 s debounce).
    std::set<std::string> seen;
    // The paths are gathered over many polls, since one candidate may have left the scheduler
    // before the other is seen. A check for both in a single poll could miss them.
    EXPECT_TRUE(testing::eventually([&] {
        for (const auto& path : container.stabilizationScheduler()->pendingCandidatePaths()) {
            seen.insert(path);
        }
        return seen.size() == 2;
    }));
    EXPECT_EQ(seen, (std::set<std::string>{directFile.string(), stagedFile.string()}));

    // The plain coordinator's candidate is captured, the broker's is queued for the helper.
    EXPECT_TRUE(testing::eventually(
        [&] {
            // Both counts must be 1 in the same poll. Reading them over the raw connection means
            // that the rows are already committed when the checks below look at them.
            return root.scalar("SELECT COUNT(*) FROM snapshot;") == "1" &&
                   root.scalar("SELECT COUNT(*) FROM staged_candidate;") == "1";
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(root.scalar("SELECT file_name || ' ' || source_id FROM snapshot;"),
              directFile.filename().string() + " " + direct.id.uuidString());
    EXPECT_EQ(root.scalar("SELECT original_display_path || ' ' || status FROM staged_candidate;"),
              stagedFile.string() + " staged");
    EXPECT_THAT(container.stagedCandidateRepository().candidates(StagedCandidateStatus::staged),
                ElementsAre(::testing::Field(&StagedCandidate::sourceID, staged.id)));

    // Both coordinators are stopped before the final check, which shows that they leave nothing
    // waiting in the scheduler they share.
    directCoordinator->stopAll();
    brokerCoordinator->stopAll();
    EXPECT_THAT(container.stabilizationScheduler()->pendingCandidatePaths(), IsEmpty());
}

// Called without a backend, the factory supplies a real one, so this test depends on the file
// system's own notifications.
TEST_F(InkvaultContainerTest, TheBrokersDefaultCoordinatorWatchesFoldersThroughInotify) {
    ContainerRoot root(folder / "Inkvault", clock, uuids);
    auto& container = *root.container;
    const auto wordFolder = folder / "Word";
    std::filesystem::create_directories(wordFolder);
    (void)container.recoverySourceRepository().createSource(wordFolder, std::nullopt,
                                                            RecoverySourceType::customFolder, true);
    const auto coordinator = container.makeBrokerWatchCoordinator();
    // The folder is already being watched when the file is written, so the write itself sets off
    // what follows.
    coordinator->reconcileWatches();

    // No one reports this write: the backend's own stream sees it.
    const auto file = wordFolder / "AutoRecovery save of Letter.asd";
    writeFile(file, "letter words");

    EXPECT_TRUE(
        testing::eventually([&] { return root.scalar("SELECT COUNT(*) FROM staged_candidate;") == "1"; },
                            std::chrono::seconds(20)));
    EXPECT_EQ(root.scalar("SELECT original_display_path FROM staged_candidate;"), file.string());
    // The broker's coordinator stops at the staged copy; making a snapshot from it is left to the
    // helper.
    EXPECT_EQ(root.scalar("SELECT COUNT(*) FROM snapshot;"), "0");
    coordinator->stopAll();
}

}  // namespace
}  // namespace inkvault

namespace inkvault {
namespace {

// Of the office applications, Word alone has an opener here. The others get false without a call,
// and the mode makes no difference in any case.
TEST(InkvaultContainerWordOpenerTest, AsksWordAloneAndIgnoresTheHandOffMode) {
    std::vector<std::filesystem::path> asked;
    // Read by the callback at the time of the call, so each case can choose Word's answer without
    // building a new opener.
    bool wordOpens = true;
    // The callback refers to the two locals above, so the opener must not be used beyond this
    // test.
    const OpenOfficeFile open =
        InkvaultContainer::officeFileOpenerForWord([&](const std::filesystem::path& url) {
            asked.push_back(url);
            return wordOpens;
        });
    struct Case {
        OfficeRecoveryApplication application;
        OfficeRecoveryHandoffMode mode;
        bool wordOpens;
        bool opened;
        std::size_t asks;
    };
    // For Word the result is whatever the callback answers, after exactly one call in either mode.
    // Excel and PowerPoint get false with no call, although the callback would have answered true.
    for (const Case& c : {
             Case{OfficeRecoveryApplication::word, OfficeRecoveryHandoffMode::openArtifactDirectly, true,
                  true, 1},
             Case{OfficeRecoveryApplication::word, OfficeRecoveryHandoffMode::launchApplicationOnly, true,
                  true, 1},
             Case{OfficeRecoveryApplication::word, OfficeRecoveryHandoffMode::openArtifactDirectly, false,
                  false, 1},
             Case{OfficeRecoveryApplication::excel, OfficeRecoveryHandoffMode::openArtifactDirectly, true,
                  false, 0},
             Case{OfficeRecoveryApplication::powerPoint, OfficeRecoveryHandoffMode::launchApplicationOnly,
                  true, false, 0},
         }) {
        // Emptied for each case, so that the number of calls belongs to that case alone.
        asked.clear();
        wordOpens = c.wordOpens;
        EXPECT_EQ(open("/recovery/Quillstash Recovery of Report.asd", c.application, c.mode), c.opened)
            << rawValue(c.application);
        EXPECT_EQ(asked.size(), c.asks) << rawValue(c.application);
    }
}

// A request goes the whole way here: it is enqueued through the container, taken up by the
// processor the container makes, and ends as a staged candidate in the same store.
TEST_F(InkvaultContainerTest, ItsProtectedActionProcessorDrainsTheQueueThroughTheContainersServices) {
    ContainerRoot root(folder / "Inkvault", clock, uuids);
    auto& container = *root.container;
    const auto recoveryFolder = folder / "Recovery";
    // Written before the request is processed and with no coordinator running, so the scan is what
    // has to find it.
    writeFile(recoveryFolder / "AutoRecovery save of Thesis.asd", "thesis words");
    const auto source = container.recoverySourceRepository().createSource(
        recoveryFolder, std::nullopt, RecoverySourceType::customFolder, true);
    const auto scan = container.protectedActionRequestRepository().enqueue(
        ProtectedActionKind::scanSource, source.id, std::nullopt, std::nullopt, std::nullopt);

    // The callback stands in for opening a file in Word and reports success. Processing runs to
    // its end within this call, so the results can be read straight away without polling.
    container.makeProtectedActionRequestProcessor([](const std::filesystem::path&) { return true; })
        ->processQueuedRequests(clock.now());

    EXPECT_EQ(
        root.scalar("SELECT status FROM protected_action_request WHERE id = '" + scan.id.uuidString() + "';"),
        "completed");
    // The scan puts the file in the queue as a staged candidate, just as the broker's coordinator
    // does for a file it sees change.
    EXPECT_EQ(root.scalar("SELECT original_display_path || ' ' || status FROM staged_candidate;"),
              (recoveryFolder / "AutoRecovery save of Thesis.asd").string() + " staged");
}

}  // namespace
}  // namespace inkvault
