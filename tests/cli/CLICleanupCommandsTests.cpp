/*
 * Drives runCleanupRun against real folders and checks the outcome on disk, in the cleanup records
 * and in the protected action requests. A test tracks files first, then changes a source status,
 * queues folder answers or takes the lock, and calls run last. Together the cases pin the order of
 * the command's checks: anything due, folders matching no source, folders needing reauthorization,
 * then the lock. A stop at the second or third leaves the records scheduled, while a stop at the
 * lock comes after they are marked requested.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/cli/CLICleanupCommands.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"
#include "tests/cli/CLIRouteTestSupport.hpp"

namespace inkvault {
namespace {

using testing::CLIActionFixture;
using testing::cliErrorOf;
using testing::writeFile;

/// Two recovery folders, each with tracked recovery files the system placed there.
struct CleanupFixture : CLIActionFixture {
    CleanupFixture() {
        for (const auto& folder : {wordFolder, otherFolder}) {
            std::filesystem::create_directories(folder);
        }
        auto sources = container().recoverySourceRepository();
        word = sources.createSource(wordFolder, std::nullopt, RecoverySourceType::customFolder, false);
        other = sources.createSource(otherFolder, std::nullopt, RecoverySourceType::customFolder, false);
        // Both sources start as ready, so a run gets as far as the lock unless a test changes a
        // status afterwards.
        for (const auto& source : {word, other}) {
            sources.updateStatus(source.id, RecoverySourceStatus::ready, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt);
        }
    }

    /// A placed, marked file tracked for cleanup, due `dueAgo` seconds ago.
    RecoveryArtifactCleanupRecord track(const RecoverySource& source, const std::string& name,
                                        double dueAgo = 5) {
        const auto path = std::filesystem::path(source.displayPath) / name;
        writeFile(path, "placed");
        ManagedRecoveryArtifactMarker::mark(path);
        // A positive dueAgo puts the due time in the past and a negative one in the future: the
        // default 5 gives now - 5, already due, while -300 gives now + 300.
        const Date now = root.clock.now();
        RecoveryArtifactCleanupRecord record{root.uuids.next(),
                                             std::nullopt,
                                             testing::uuid(200),
                                             source.id,
                                             path.string(),
                                             now - dueAgo,
                                             RecoveryArtifactCleanupState::scheduled,
                                             std::nullopt,
                                             now - 700,
                                             now - 700,
                                             std::nullopt};
        container().recoveryArtifactCleanupRepository().upsert(record);
        return record;
    }
    void setStatus(const RecoverySource& source, RecoverySourceStatus status) {
        container().recoverySourceRepository().updateStatus(source.id, status, std::nullopt, std::nullopt,
                                                            std::nullopt, std::nullopt, std::nullopt);
    }
    // Completed records are left out, so after a successful run an empty list is the expected
    // answer.
    std::vector<std::string> states() {
        std::vector<std::string> states;
        for (const auto& record : container().recoveryArtifactCleanupRepository().nonCompletedRecords()) {
            states.emplace_back(rawValue(record.state));
        }
        return states;
    }
    std::size_t requestCount() { return container().protectedActionRequestRepository().list().size(); }
    CLICleanupActionResult run(bool interactive = false) {
        return runCleanupRun(
            CLIGlobalOptions{.timeoutSeconds = std::nullopt, .interactive = interactive, .force = true},
            context(), environment());
    }

    // The base class and its root are built before these initializers, and the constructor body
    // runs after them, which is why it can already create both folders.
    std::filesystem::path wordFolder = root.folder / "Word";
    std::filesystem::path otherFolder = root.folder / "Other";
    RecoverySource word;
    RecoverySource other;
};

TEST(CLICleanupRunTest, NothingDueIsAnsweredWithoutLookingAtTheLock) {
    CleanupFixture fixture;
    fixture.track(fixture.word, "Later.asd", -300);  // due in five minutes
    // A run that consulted this lock would throw, as in the last test of the group, so getting a
    // result at all shows it was not reached.
    fixture.holdLock("app-1", 102, 1);               // ambiguous
    const auto result = fixture.run();
    EXPECT_EQ(result.action, "cleanup.run");
    EXPECT_EQ(result.message, "No tracked recovery artifacts need cleanup right now.");
    EXPECT_EQ(result.summary.scheduledSoonCount, 1);
    EXPECT_EQ(fixture.states(), std::vector<std::string>{"scheduled"});
    EXPECT_EQ(fixture.requestCount(), 0u);
}

TEST(CLICleanupRunTest, FoldersToReauthorizeWithoutInteractiveAreExitFourWithOneSuggestionPerRecord) {
    CleanupFixture fixture;
    fixture.track(fixture.word, "A.asd");
    fixture.track(fixture.other, "B.asd");
    fixture.track(fixture.word, "C.asd");
    // Only the word folder is blocked, which affects A and C. B is due in a ready folder, yet it
    // stays scheduled too, because one blocked folder stops the whole run.
    fixture.setStatus(fixture.word, RecoverySourceStatus::needsPermission);
    const auto error = cliErrorOf([&] { fixture.run(); });
    EXPECT_EQ(error.code(), "cleanup_reauthorization_required");
    EXPECT_EQ(error.message(),
              "One or more recovery folders need to be reauthorized before cleanup can continue.");
    EXPECT_EQ(error.exitCode(), CLIExitCode::permissionRequired);
    EXPECT_TRUE(error.details().empty());
    const std::string suggestion = "source reauthorize --source-id " +
                                   fixture.word.id.uuidString() + " --interactive";
    CLIAgentGuidance expected;
    expected.canRetry = true;
    // A and C share a source and the list is built per record without removing duplicates, so the
    // same command appears twice. B adds nothing.
    expected.suggestedCommands = {suggestion, suggestion};
    expected.requiresUserInput = true;
    expected.reason = "macos_privacy_prompt";
    expected.suggestedPrompt = "Approve the folder reauthorization panel for the affected recovery folder.";
    EXPECT_EQ(error.agent(), expected);
    EXPECT_EQ(fixture.states(), (std::vector<std::string>(3, "scheduled")));
    EXPECT_EQ(fixture.requestCount(), 0u);
}

TEST(CLICleanupRunTest, AnUnmatchedFolderChangesNothing) {
    CleanupFixture fixture;
    fixture.track(fixture.word, "A.asd");
    auto orphan = fixture.track(fixture.other, "B.asd");
    fixture.setStatus(fixture.word, RecoverySourceStatus::needsPermission);
    // Without its source row and folder, the record for B.asd has nothing to match. The word
    // folder needs reauthorization at the same time, so the test shows which problem is reported.
    fixture.container().recoverySourceRepository().removeSource(fixture.other.id);
    std::filesystem::remove_all(fixture.otherFolder);
    const auto error = cliErrorOf([&] { fixture.run(/*interactive=*/true); });
    EXPECT_EQ(error.code(), "cleanup_source_unresolved");
    EXPECT_EQ(error.exitCode(), CLIExitCode::failed);
    // No panel opened, although the run was interactive and the word folder needed one: the
    // unmatched folder is found first, so the user is not asked to approve anything for a run that
    // cannot go ahead.
    EXPECT_TRUE(fixture.folderPicker.requests.empty());
    EXPECT_EQ(fixture.states(), (std::vector<std::string>(2, "scheduled")));
}

TEST(CLICleanupRunTest, InteractiveReauthorizationAsksOncePerRecordAndACancelStopsBeforeAnyRequest) {
    CleanupFixture fixture;
    fixture.track(fixture.word, "A.asd");
    fixture.track(fixture.word, "B.asd");
    fixture.setStatus(fixture.word, RecoverySourceStatus::needsPermission);
    fixture.folderPicker.answers = {fixture.wordFolder};  // the second panel is cancelled
    const auto error = cliErrorOf([&] { fixture.run(/*interactive=*/true); });
    EXPECT_EQ(error.code(), "interactive_cancelled");
    EXPECT_EQ(error.message(), "The folder selection was cancelled.");
    EXPECT_EQ(error.details(), (CLIError::Details{{"command", "cleanup.run"}}));
    // Two panels for one folder: the first answer already moved the source out of needsPermission,
    // yet the second record still asks. ASSERT ends the test on a wrong count, because the next
    // lines index into the vector.
    ASSERT_EQ(fixture.folderPicker.requests.size(), 2u);
    EXPECT_EQ(fixture.folderPicker.requests[0].prompt, "Reauthorize Folder");
    EXPECT_EQ(fixture.folderPicker.requests[0].message,
              "To clean up tracked recovery artifacts, select this same recovery folder again so Quillstash "
              "can reach it.");
    EXPECT_EQ(fixture.folderPicker.requests[0].startDirectory, fixture.wordFolder);
    // The first answer was saved: the folder is paused with its error gone.
    const auto stored = fixture.container().recoverySourceRepository().source(fixture.word.id);
    EXPECT_EQ(stored->status, RecoverySourceStatus::paused);
    EXPECT_EQ(fixture.states(), (std::vector<std::string>(2, "scheduled")));
    EXPECT_EQ(fixture.requestCount(), 0u);
}

TEST(CLICleanupRunTest, AnotherFolderChosenIsRefused) {
    CleanupFixture fixture;
    fixture.track(fixture.word, "A.asd");
    // needsAttention leads to the folder panel just as needsPermission does in the other tests.
    fixture.setStatus(fixture.word, RecoverySourceStatus::needsAttention);
    // This folder is itself a registered, ready source, but the answer must be the path of the
    // source being reauthorized.
    fixture.folderPicker.answers = {fixture.otherFolder};
    const auto error = cliErrorOf([&] { fixture.run(/*interactive=*/true); });
    EXPECT_EQ(error.code(), "reauthorization_requires_same_path");
    EXPECT_EQ(error.details(), (CLIError::Details{{"expectedPath", fixture.wordFolder.string()},
                                                  {"actualPath", fixture.otherFolder.string()}}));
}

TEST(CLICleanupRunTest, WithoutABrokerTheCommandLineRemovesTheFilesItself) {
    CleanupFixture fixture;
    const auto first = fixture.track(fixture.word, "A.asd");
    auto failed = fixture.track(fixture.other, "B.asd");
    // B.asd is marked failed beforehand, so the run has to pick up one scheduled record and one
    // that failed earlier.
    fixture.container().recoveryArtifactCleanupRepository().markFailed(failed.id, "Busy.",
                                                                       fixture.root.clock.now());
    const auto result = fixture.run();
    EXPECT_EQ(result.message, "Requested cleanup for tracked recovery artifacts.");
    EXPECT_FALSE(std::filesystem::exists(first.artifactPath));
    EXPECT_FALSE(std::filesystem::exists(failed.artifactPath));
    EXPECT_TRUE(fixture.states().empty());
    EXPECT_EQ(result.summary.advisoryState, "clean");
    for (const auto& request : fixture.container().protectedActionRequestRepository().list()) {
        EXPECT_EQ(request.kind, ProtectedActionKind::cleanupArtifact);
        EXPECT_EQ(request.status, ProtectedActionStatus::completed);
    }
    // The loop above also passes on an empty list, so this count is what proves that two requests
    // were made, one per file.
    EXPECT_EQ(fixture.requestCount(), 2u);
    EXPECT_FALSE(fixture.lock());
}

TEST(CLICleanupRunTest, AnAmbiguousLockLeavesTheRecordsRequestedAndTheRequestsQueued) {
    CleanupFixture fixture;
    fixture.track(fixture.word, "A.asd");
    fixture.holdLock("app-1", 102, 1);
    const auto error = cliErrorOf([&] { fixture.run(); });
    EXPECT_EQ(error.details(),
              (CLIError::Details{{"reason", "ambiguous_broker_lock"}, {"brokerPID", "102"}}));
    // The record moves from scheduled to requested, and its request is stored, before the lock
    // raises the error. Neither is rolled back, so the work stays queued.
    EXPECT_EQ(fixture.states(), std::vector<std::string>{"requested"});
    ASSERT_EQ(fixture.requestCount(), 1u);
    EXPECT_EQ(fixture.container().protectedActionRequestRepository().list().front().status,
              ProtectedActionStatus::queued);
}

}  // namespace
}  // namespace inkvault
