// The maintenance commands over a real store: their messages, what they report and their checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultApp/cli/CLIMaintenanceCommands.hpp"
#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"
#include "tests/cli/CLIAdminTestSupport.hpp"
#include "tests/support/StoreSeeding.hpp"

namespace inkvault {
namespace {

using ::testing::ElementsAre;
using testing::errorOf;
using ::testing::IsEmpty;

// Gives each test a store of its own; googletest builds a new fixture object per test, so nothing
// carries over between them.
class MaintenanceCommandsTest : public ::testing::Test {
  protected:
    testing::AdminFixture fixture;
    // Built from fixture, so it has to stay declared after it: members are initialised in
    // declaration order.
    CLIHandlerEnvironment environment = fixture.environment();
};

TEST_F(MaintenanceCommandsTest, ARunOnACleanStoreSaysSoAndReportsTheStatisticsAfterIt) {
    const auto result = runMaintenanceRun(*fixture.context, environment, true);
    EXPECT_EQ(result.action, "maintenance.run");
    EXPECT_EQ(result.message, "Maintenance finished. Nothing needed pruning or compaction.");
    // A default-constructed summary stands for a run that pruned and compacted nothing, so one
    // nonzero count would fail the comparison.
    EXPECT_EQ(result.summary, CLIManualMaintenanceSummaryRecord{});
    EXPECT_EQ(result.stats.lastMaintenanceAt, fixture.clock.now()) << "statistics are read after the run";
    EXPECT_EQ(result.stats.lastBlobCompactionAt, fixture.clock.now());
    // The exact list shows that the guard was consulted once, under the command's dotted name.
    EXPECT_THAT(fixture.guardedCommands, ElementsAre("maintenance.run"));
}

// Tells "ran and changed nothing" from "did not run": the first is a present historyCleanup with
// didChange false, the second an absent one. The top-level message follows the cleanup's own text
// in the first case and falls back to a general sentence in the second.
TEST_F(MaintenanceCommandsTest, StartupReportsTheHistoryCleanupOnlyWhenItRan) {
    const auto first = runMaintenanceStartup(*fixture.context, environment, true);
    EXPECT_EQ(first.action, "maintenance.startup");
    ASSERT_TRUE(first.historyCleanup.has_value());
    EXPECT_FALSE(first.historyCleanup->didChange);
    EXPECT_EQ(first.historyCleanup->message, "Recovery-history cleanup did not need to change anything.");
    EXPECT_EQ(first.message, first.historyCleanup->message);

    // Uses the same store and clock as the first call, so only what that call left behind can make
    // the cleanup be skipped.
    const auto second = runMaintenanceStartup(*fixture.context, environment, true);
    EXPECT_EQ(second.historyCleanup, std::nullopt);
    EXPECT_EQ(second.message, "Startup maintenance did not need to change anything.");
}

TEST_F(MaintenanceCommandsTest, StartupSaysWhatItSettledOfTheWorkThatProcessesLeftUnfinished) {
    testing::StoreSeeder seed(*fixture.container);
    const auto source = seed.source();
    // A claim of a helper that ended 1000 s ago, a request a broker took two hours ago, and a
    // restore copy whose end its command could not record two hours ago.
    seed.stagedCandidate({.sourceID = source.id,
                          .status = StagedCandidateStatus::ingesting,
                          .claimedBy = std::string("InkvaultMonitor:1"),
                          .claimedAt = seed.at(-1000),
                          .stagedAt = -2000});
    seed.request({.sourceID = source.id, .status = ProtectedActionStatus::running, .createdAt = -7200});
    seed.operation({.sourceID = source.id, .status = RecoveryOperationStatus::running, .createdAt = -7200});

    // The cleanup runs here too but changes nothing, so the message speaks only of the settled
    // work. Each seeded row accounts for one "1" in it: the candidate goes back in the queue,
    // while the request and the restore copy are marked failed.
    const auto first = runMaintenanceStartup(*fixture.context, environment, true);
    ASSERT_TRUE(first.historyCleanup.has_value());
    EXPECT_FALSE(first.historyCleanup->didChange);
    EXPECT_EQ(first.message,
              "Startup maintenance settled interrupted work: put 1 stale ingest claim back in the queue, "
              "failed 1 protected-action request left running and failed 1 restore copy whose end was never "
              "recorded.");

    // Settled rows must no longer match, or this run would report them a second time.
    const auto second = runMaintenanceStartup(*fixture.context, environment, true);
    EXPECT_EQ(second.message, "Startup maintenance did not need to change anything.");
}

TEST_F(MaintenanceCommandsTest, TheScanCountsBlobFilesWithoutAnyCheck) {
    // One file of five characters, which gives the expected count of 1 and total of 5 bytes.
    testing::writeFile(fixture.paths.blobsDirectory() / "ab" / std::string(64, 'b'), "12345");
    // With this set, run and startup are refused with busy_foreground_app; the scan has to succeed
    // regardless and leave no entry in guardedCommands.
    fixture.foregroundBusy = true;
    const auto result = CLIPhaseTwoExecutor::runMaintenanceScanBlobStore(*fixture.context);
    EXPECT_EQ(result.action, "maintenance.scanBlobStore");
    EXPECT_EQ(result.scan.blobFileCount, 1);
    EXPECT_EQ(result.scan.totalBytes, 5);
    EXPECT_EQ(result.scan.scannedAt, fixture.clock.now());
    EXPECT_THAT(fixture.guardedCommands, IsEmpty());
}

TEST_F(MaintenanceCommandsTest, RunAndStartupCheckTheBundleThenTheForegroundBeforeAnyWork) {
    // Pairs each command with a callable that takes only the bundle flag, so both go through the
    // same steps.
    for (const auto& [command, run] : std::vector<std::pair<std::string, std::function<void(bool)>>>{
             {"maintenance.run",
              [&](bool bundled) { runMaintenanceRun(*fixture.context, environment, bundled); }},
             {"maintenance.startup",
              [&](bool bundled) { runMaintenanceStartup(*fixture.context, environment, bundled); }}}) {
        // The extra parentheses keep the macro from splitting the braced initialiser at its comma.
        EXPECT_EQ(errorOf([&] { run(false); }).details(), (CLIError::Details{{"command", command}}));
        fixture.foregroundBusy = true;
        EXPECT_EQ(errorOf([&] { run(true); }).code(), "busy_foreground_app");
        // Cleared so that the next command's unbundled call is not made with the foreground still
        // busy.
        fixture.foregroundBusy = false;
    }
    // Read after four refused calls, two for each command; a run that got through would have
    // stamped a time here.
    EXPECT_EQ(fixture.core->loadSettings().lastMaintenanceAt, std::nullopt) << "nothing ran";
}

}  // namespace
}  // namespace inkvault
