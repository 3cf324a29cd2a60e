/*
 * Tests runSnapshotRecoverThroughWord, which hands a stored snapshot back to its Office
 * application. RecoverFixture seeds a recovery source whose folder lies inside the test root, and
 * the tests compare the returned result or CLIError with the stored operations, the protected
 * action requests and the files in that folder. The cases run from a hand-off that this run
 * completes itself, through one left queued by a held lock, to one that fails and to snapshots
 * refused before a request is stored.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/cli/CLIRecoverThroughOffice.hpp"
#include "tests/cli/CLIRouteTestSupport.hpp"
#include "tests/support/StoreSeeding.hpp"

namespace inkvault {
namespace {

using testing::CLIActionFixture;
using testing::cliErrorOf;
using testing::StoreSeeder;

struct RecoverFixture : CLIActionFixture {
    // Member initialisers have finished before this body runs, so the directory is created at the
    // very path the seeded source already records.
    RecoverFixture() { std::filesystem::create_directories(folder); }

    // Each call seeds a history of its own but shares the one source, so snapshots from one
    // fixture recover into the same folder.
    SnapshotRecord snapshotOf(const std::string& sourceKind, const std::string& fileName) {
        return seed.snapshot({.historyID = seed.history().id,
                              .sourceID = source.id,
                              .content = "document bytes",
                              .sourceKind = sourceKind,
                              .fileName = fileName});
    }
    CLIRecoveryActionResult recover(const SnapshotRecord& snapshot) {
        return runSnapshotRecoverThroughWord(snapshot.id, context(), environment());
    }
    std::vector<RecoveryOperation> operations(const SnapshotRecord& snapshot) {
        return container().recoveryOperationRepository().recentOperations(snapshot.id, 10);
    }
    std::vector<ProtectedActionRequest> requests() {
        return container().protectedActionRequestRepository().list();
    }
    // Directory iteration has no fixed order, so an element is taken by position only after a
    // check that there is exactly one.
    std::vector<std::filesystem::path> placedFiles() {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            files.push_back(entry.path());
        }
        return files;
    }

    // The order of these members matters: source comes last because its initialiser uses both seed
    // and folder.
    StoreSeeder seed{container()};
    std::filesystem::path folder = root.folder / "Recovery";
    RecoverySource source = seed.source({.displayPath = folder.string()});
};

TEST(CLIRecoverThroughOfficeTest, WithoutABrokerThisRunPlacesTheFileAndHandsItToTheApplication) {
    RecoverFixture fixture;
    fixture.workspace.install("com.microsoft.Word", "/apps/word.desktop");
    const auto snapshot = fixture.snapshotOf("wordRecoveryFile", "AutoRecovery save of Report.asd");
    const auto result = fixture.recover(snapshot);

    ASSERT_EQ(fixture.placedFiles().size(), 1u);
    // The name is read from the disk instead of being predicted, so the request and the artifact
    // path below are checked against the file really there.
    const auto placed = fixture.placedFiles().front();
    EXPECT_EQ(fixture.workspace.requests(), std::vector{"open-with /apps/word.desktop " + placed.string()});
    EXPECT_EQ(result.action, "snapshot.recoverThroughWord");
    EXPECT_EQ(result.operation.status, "openedInWord");
    EXPECT_EQ(result.message, result.operation.message);
    EXPECT_EQ(result.operation.artifactPath, placed.string());
    EXPECT_EQ(fixture.requests().front().status, ProtectedActionStatus::completed);
    EXPECT_FALSE(fixture.lock());
}

TEST(CLIRecoverThroughOfficeTest, PowerPointIsOnlyLaunchedAndAMissingApplicationStillCompletes) {
    RecoverFixture fixture;
    fixture.workspace.install("com.Microsoft.Powerpoint", "/apps/powerpoint.desktop");
    auto result = fixture.recover(fixture.snapshotOf("powerpointRecoveryFile", "Deck.pptx"));
    // A launch request carries no file path, unlike the open-with request for Word. The element
    // type is spelled out because a lone literal would deduce a vector of const char*.
    EXPECT_EQ(fixture.workspace.requests(), std::vector<std::string>{"launch /apps/powerpoint.desktop"});
    // The status string is the same for PowerPoint as for Word.
    EXPECT_EQ(result.operation.status, "openedInWord");

    result =
        fixture.recover(fixture.snapshotOf("excelRecoveryFile", "Budget.xlsx"));  // Excel is not installed
    EXPECT_EQ(result.operation.status, "completed");
    EXPECT_TRUE(result.message.starts_with("Placed the recovery artifact in ")) << result.message;
    // The single request is still the PowerPoint launch from the first half, so the Excel run
    // added none.
    EXPECT_EQ(fixture.workspace.requests().size(), 1u);
}

TEST(CLIRecoverThroughOfficeTest, AnAmbiguousLockLeavesOneQueuedHandOffThatALaterRunReuses) {
    RecoverFixture fixture;
    fixture.holdLock("app-1", 102, 1);
    const auto snapshot = fixture.snapshotOf("wordRecoveryFile", "Report.asd");
    // The second run meets the same held lock and must fail in the same way. If it queued its own
    // work, the size checks below would find two entries instead of one.
    for (int run = 0; run < 2; ++run) {
        const auto error = cliErrorOf([&] { fixture.recover(snapshot); });
        EXPECT_EQ(error.details(),
                  (CLIError::Details{{"reason", "ambiguous_broker_lock"}, {"brokerPID", "102"}}));
    }
    ASSERT_EQ(fixture.operations(snapshot).size(), 1u);
    EXPECT_EQ(fixture.operations(snapshot)[0].status, RecoveryOperationStatus::queued);
    EXPECT_EQ(fixture.operations(snapshot)[0].message, "Queued handoff to Word for Report.asd.");
    ASSERT_EQ(fixture.requests().size(), 1u);
    // The request points at its operation by ID, which ties the two queued records together.
    EXPECT_EQ(fixture.requests()[0].recoveryOperationID, fixture.operations(snapshot)[0].id);
    EXPECT_EQ(fixture.requests()[0].status, ProtectedActionStatus::queued);
    EXPECT_TRUE(fixture.placedFiles().empty());
}

TEST(CLIRecoverThroughOfficeTest, AHandOffThatFailsInTheBrokerIsRecoverThroughOfficeAppFailed) {
    RecoverFixture fixture;
    // The plain remove succeeds because the folder is still empty; it would throw for a directory
    // with entries. The source keeps its path, which now names a regular file.
    std::filesystem::remove(fixture.folder);  // a file stands where the recovery folder was
    testing::writeFile(fixture.folder, "not a folder");
    const auto snapshot = fixture.snapshotOf("wordRecoveryFile", "Report.asd");
    const auto error = cliErrorOf([&] { fixture.recover(snapshot); });
    // The operation is read after the failure, and at(0) throws if none was stored. The error must
    // repeat this record's message and ID.
    const auto operation = fixture.operations(snapshot).at(0);
    EXPECT_EQ(error.code(), "recover_through_office_app_failed");
    EXPECT_EQ(error.exitCode(), CLIExitCode::failed);
    EXPECT_EQ(error.message(), operation.message);
    EXPECT_EQ(error.details(), (CLIError::Details{{"operationId", operation.id.uuidString()},
                                                  {"snapshotId", snapshot.id.uuidString()}}));
    EXPECT_EQ(operation.status, RecoveryOperationStatus::failed);
}

TEST(CLIRecoverThroughOfficeTest, SnapshotsThatCannotBeHandedBackWriteNothing) {
    RecoverFixture fixture;
    // The source exists here, so the snapshot's kind is what gets it refused.
    auto error = cliErrorOf([&] { fixture.recover(fixture.snapshotOf("rtfDocument", "Notes.rtf")); });
    EXPECT_EQ(error.code(), "recover_through_office_app_unsupported");
    EXPECT_EQ(error.exitCode(), CLIExitCode::usage);

    // The kind is a supported one, but no source was seeded under this ID, so the run gets as far
    // as looking for the recovery folder.
    auto orphan = fixture.seed.snapshot({.historyID = fixture.seed.history().id,
                                         .sourceID = testing::uuid(90),
                                         .sourceKind = "excelRecoveryFile",
                                         .fileName = "Budget.xlsx"});
    error = cliErrorOf([&] { fixture.recover(orphan); });
    EXPECT_EQ(error.code(), "recovery_source_unavailable");
    EXPECT_EQ(error.message(), "The original recovery folder for this snapshot is no longer available.");
    EXPECT_EQ(error.details(), (CLIError::Details{{"snapshotId", orphan.id.uuidString()}}));

    error = cliErrorOf(
        [&] { runSnapshotRecoverThroughWord(testing::uuid(91), fixture.context(), fixture.environment()); });
    EXPECT_EQ(error.code(), "snapshot_not_found");
    // Checked once for the three refusals together, since they share one fixture and its store.
    EXPECT_TRUE(fixture.requests().empty());
}

}  // namespace
}  // namespace inkvault
