#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/cli/CLISourceScan.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"
#include "platform/Errors.hpp"
#include "tests/cli/CLIRouteTestSupport.hpp"

namespace inkvault {
namespace {

using testing::CLIActionFixture;
using testing::cliErrorOf;
using testing::CoreRun;
using testing::writeFile;

struct ScanFixture : CLIActionFixture {
    ScanFixture() {
        std::filesystem::create_directories(folder);
        source = container().recoverySourceRepository().createSource(folder, std::nullopt,
                                                                     RecoverySourceType::customFolder, false);
    }
    CLISourceScanActionResult scan() { return runSourceScan(source.id, context(), environment()); }
    std::size_t stagedRows() {
        return container().stagedCandidateRepository().candidates(StagedCandidateStatus::staged).size();
    }

    std::filesystem::path folder = root.folder / "Recovery";
    RecoverySource source;
};

TEST(CLISourceScanTest, TheMessageTellsTheStagedOrElseTheSkippedCount) {
    const struct {
        std::int64_t staged;
        std::int64_t skipped;
        const char* message;
    } cases[] = {
        {1, 0, "Broker staged 1 recovery file."},
        {3, 2, "Broker staged 3 recovery files."},
        {0, 1, "Scan skipped 1 Quillstash-managed recovery artifact."},
        {0, 2, "Scan skipped 2 Quillstash-managed recovery artifacts."},
        {0, 0, "Broker scan found no recovery candidates to stage."},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(sourceScanMessage(BrokerScanResult{row.staged, row.skipped, {}}), row.message);
    }
}

TEST(CLISourceScanTest, StagesTheFolderAndLetsGoOfTheLockBeforeTheHelperStarts) {
    ScanFixture fixture;
    writeFile(fixture.folder / "Document1.asd", "recovery");
    std::optional<BrokerLock> lockAtLaunch{BrokerLock{}};
    auto environment = fixture.environment();
    environment.launchBrokerAppIfNeeded = [&] { lockAtLaunch = fixture.lock(); };
    const auto result = runSourceScan(fixture.source.id, fixture.context(), environment);

    EXPECT_EQ(result.action, "source.scan");
    EXPECT_EQ(result.message, "Broker staged 1 recovery file.");
    EXPECT_EQ(result.scan.stagedCount, 1);
    EXPECT_EQ(result.scan.managedArtifactsSkippedCount, 0);
    EXPECT_EQ(result.source.status, "ready");  // as the scan left it
    EXPECT_EQ(fixture.stagedRows(), 1u);
    EXPECT_EQ(lockAtLaunch, std::nullopt);  // a hidden broker could take the lock at once
    EXPECT_FALSE(fixture.lock());
}

TEST(CLISourceScanTest, OnlyTheSystemsOwnFilesOrNoneStartNothing) {
    ScanFixture fixture;
    writeFile(fixture.folder / "Marked.asd", "placed by us");
    ManagedRecoveryArtifactMarker::mark(fixture.folder / "Marked.asd");
    auto result = fixture.scan();
    EXPECT_EQ(result.message, "Scan skipped 1 Quillstash-managed recovery artifact.");
    EXPECT_EQ(result.scan.managedArtifactsSkippedCount, 1);

    std::filesystem::remove(fixture.folder / "Marked.asd");
    result = fixture.scan();
    EXPECT_EQ(result.message, "Broker scan found no recovery candidates to stage.");
    EXPECT_EQ(fixture.launchCount, 0);
    EXPECT_EQ(fixture.stagedRows(), 0u);
}

TEST(CLISourceScanTest, AFolderThatCannotBeReadIsAFailedCommandWithTheSourcesState) {
    ScanFixture fixture;
    std::filesystem::remove(fixture.folder);
    const auto error = cliErrorOf([&] { fixture.scan(); });
    EXPECT_EQ(error.code(), "source_scan_failed");
    EXPECT_EQ(error.exitCode(), CLIExitCode::failed);
    const auto stored = fixture.container().recoverySourceRepository().source(fixture.source.id);
    ASSERT_TRUE(stored && stored->lastErrorMessage && stored->lastErrorCode);
    EXPECT_EQ(error.message(), *stored->lastErrorMessage);
    EXPECT_EQ(error.details(), (CLIError::Details{{"sourceId", fixture.source.id.uuidString()},
                                                  {"status", std::string(rawValue(stored->status))},
                                                  {"lastErrorCode", *stored->lastErrorCode}}));
    EXPECT_FALSE(fixture.lock());
    EXPECT_EQ(fixture.launchCount, 0);
}

TEST(CLISourceScanTest, AScanIsJudgedByWhatItFoundNotByAStatusAnotherProcessWroteSince) {
    ScanFixture fixture;
    writeFile(fixture.folder / "Document1.asd", "recovery");
    // Once the scan has ended, another process's pass over the folder sets the source processing
    // before this command looks at the source again.
    int sourceReads = 0;
    CoreRun run(fixture.root.container, fixture.table, fixture.root.clock, 4242,
                [&](std::string_view operation) {
                    if (operation == "source" && ++sourceReads == 2) {
                        fixture.container().recoverySourceRepository().updateStatus(
                            fixture.source.id, RecoverySourceStatus::processing, std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt);
                    }
                });
    const auto result = runSourceScan(fixture.source.id, run.context, fixture.environment());
    EXPECT_EQ(result.message, "Broker staged 1 recovery file.");
    EXPECT_EQ(result.scan.stagedCount, 1);
    EXPECT_EQ(sourceReads, 2);
    EXPECT_EQ(fixture.stagedRows(), 1u);
}

TEST(CLISourceScanTest, TheCommandsStopRequestEndsTheScanAndTheLockGoes) {
    ScanFixture fixture;
    writeFile(fixture.folder / "Document1.asd", "recovery");
    fixture.stop.request_stop();
    EXPECT_THROW(fixture.scan(), CancellationError);
    EXPECT_EQ(fixture.stagedRows(), 0u);
    EXPECT_FALSE(fixture.lock());
    EXPECT_EQ(fixture.launchCount, 0);
}

TEST(CLISourceScanTest, ADisabledSourceIsNotAFailure) {
    ScanFixture fixture;
    fixture.container().recoverySourceRepository().setEnabled(false, fixture.source.id);
    writeFile(fixture.folder / "Document1.asd", "recovery");
    EXPECT_EQ(fixture.scan().message, "Broker scan found no recovery candidates to stage.");
}

TEST(CLISourceScanTest, ScansOnlyWhileNoOtherProcessHoldsTheLock) {
    ScanFixture fixture;
    writeFile(fixture.folder / "Document1.asd", "recovery");
    fixture.holdLock("app-1", 4242, 1);
    EXPECT_EQ(cliErrorOf([&] { fixture.scan(); }).details().at("reason"), "healthy_broker_lock");
    // An earlier command-line run that ended without letting go: doubtful until its row is stale.
    fixture.holdLock("cli-scan-old", 31337, 19);
    auto error = cliErrorOf([&] { fixture.scan(); });
    EXPECT_EQ(error.details(),
              (CLIError::Details{{"reason", "ambiguous_broker_lock"}, {"brokerPID", "31337"}}));
    EXPECT_EQ(fixture.stagedRows(), 0u);
    fixture.root.clock.advance(Seconds(1.5));
    EXPECT_EQ(fixture.scan().scan.stagedCount, 1);
}

TEST(CLISourceScanTest, ChecksTheBundleThenTheSource) {
    ScanFixture fixture;
    auto error =
        cliErrorOf([&] { runSourceScan(testing::uuid(99), fixture.context(), fixture.environment(false)); });
    EXPECT_EQ(error.code(), "bundled_app_required");
    EXPECT_EQ(error.details().at("command"), "source.scan");
    error = cliErrorOf([&] { runSourceScan(testing::uuid(99), fixture.context(), fixture.environment()); });
    EXPECT_EQ(error.code(), "source_not_found");
    EXPECT_EQ(error.details().at("sourceId"), testing::uuid(99).uuidString());
}

}  // namespace
}  // namespace inkvault
