/*
 * Runs the two admin processing actions inside the test process, over a store seeded with requests
 * or cleanup records. Each action passes the bundle check, then the guard against a foreground
 * app, and works under a broker lock that must be gone afterwards. A test calls the same action
 * several times on one fixture, so each result has to cover just what that run settled and not
 * what earlier runs left in the store.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/cli/CLIAdminProcessing.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"
#include "tests/cli/CLIRouteTestSupport.hpp"
#include "tests/support/StoreSeeding.hpp"

namespace inkvault {
namespace {

using testing::CLIActionFixture;
using testing::cliErrorOf;
using testing::StoreSeeder;

TEST(CLIAdminProcessProtectedActionsTest, ReportsTheRequestsThisRunSettled) {
    CLIActionFixture fixture;
    StoreSeeder seed(fixture.container());
    auto result = runAdminProcessProtectedActions(fixture.context(), fixture.environment());
    EXPECT_EQ(result.message, "No queued protected actions required processing.");
    EXPECT_EQ(result.processedRequestCount, 0);
    EXPECT_EQ(result.remainingActiveRequestCount, 0);
    EXPECT_TRUE(result.requests.empty());
    // The guard is asked even when there turns out to be nothing to do.
    EXPECT_EQ(fixture.guardedCommands, std::vector<std::string>{"admin.processProtectedActions"});

    const auto disabled = seed.source({.enabled = false});
    // Already completed before the run, so it must not be counted: the result below holds one
    // request, the scan, although the store has two.
    seed.request({.kind = ProtectedActionKind::scanSource, .status = ProtectedActionStatus::completed});
    const auto scan =
        seed.request({.kind = ProtectedActionKind::scanSource, .sourceID = disabled.id, .createdAt = 1});
    result = runAdminProcessProtectedActions(fixture.context(), fixture.environment());
    EXPECT_EQ(result.message, "Processed 1 protected action request.");
    ASSERT_EQ(result.requests.size(), 1u);
    EXPECT_EQ(result.requests[0].id, scan.id);
    EXPECT_EQ(result.requests[0].status, "completed");

    // A scan without a source fails, and counts.
    seed.request({.kind = ProtectedActionKind::scanSource, .createdAt = 2});
    // The creation times 2 and 3 fix the order of the results, so entry 0 is the scan without a
    // source. Its failure does not stop this one from being processed.
    seed.request({.kind = ProtectedActionKind::scanSource, .sourceID = disabled.id, .createdAt = 3});
    result = runAdminProcessProtectedActions(fixture.context(), fixture.environment());
    EXPECT_EQ(result.message, "Processed 2 protected action requests.");
    ASSERT_EQ(result.requests.size(), 2u);
    EXPECT_EQ(result.requests[0].status, "failed");
    EXPECT_TRUE(result.requests[0].errorMessage);
    EXPECT_EQ(result.remainingActiveRequestCount, 0);
    // The lock must be released even after a run in which a request failed.
    EXPECT_FALSE(fixture.lock());
}

TEST(CLIAdminProcessProtectedActionsTest, AnotherBrokerMakesItBusyAndNothingRuns) {
    CLIActionFixture fixture;
    StoreSeeder seed(fixture.container());
    seed.request();
    // The holder's process number, 4242, has to come back in the error's details, and the seeded
    // request has to stay queued.
    fixture.holdLock("app-1", 4242, 2);
    const auto error =
        cliErrorOf([&] { runAdminProcessProtectedActions(fixture.context(), fixture.environment()); });
    EXPECT_EQ(error.details(), (CLIError::Details{{"reason", "healthy_broker_lock"}, {"brokerPID", "4242"}}));
    EXPECT_EQ(fixture.container().protectedActionRequestRepository().list().front().status,
              ProtectedActionStatus::queued);
}

TEST(CLIAdminProcessCleanupsTest, RemovesTheRequestedFilesUnderItsOwnLock) {
    CLIActionFixture fixture;
    StoreSeeder seed(fixture.container());
    auto result = runAdminProcessCleanups(fixture.context(), fixture.environment());
    EXPECT_EQ(result.message, "No requested cleanup artifacts needed processing.");
    EXPECT_EQ(result.processedCleanupCount, 0);

    const auto folder = fixture.root.folder / "Word";
    const auto source = seed.source({.displayPath = folder.string()});
    for (const auto* name : {"A.asd", "B.asd"}) {
        testing::writeFile(folder / name, "placed");
        // Each file gets the marker of a managed artifact before the record asking for its removal
        // is seeded.
        ManagedRecoveryArtifactMarker::mark(folder / name);
        seed.cleanupRecord({.sourceID = source.id,
                            .artifactPath = (folder / name).string(),
                            .state = RecoveryArtifactCleanupState::requested});
    }
    result = runAdminProcessCleanups(fixture.context(), fixture.environment());
    EXPECT_EQ(result.message, "Processed 2 requested cleanup artifacts.");
    EXPECT_EQ(result.processedCleanupCount, 2);
    EXPECT_EQ(result.summary.requestedCount, 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "A.asd"));
    EXPECT_FALSE(fixture.lock());
    // Two entries, one for each run, the empty one included.
    EXPECT_EQ(fixture.guardedCommands, (std::vector<std::string>(2, "admin.processCleanups")));
}

TEST(CLIAdminProcessingTest, TheBundleComesFirst) {
    CLIActionFixture fixture;
    // Two lambdas never share a type, so both are wrapped in std::function to fit one list.
    for (const auto& run :
         {std::function<void()>(
              [&] { runAdminProcessProtectedActions(fixture.context(), fixture.environment(false)); }),
          std::function<void()>(
              [&] { runAdminProcessCleanups(fixture.context(), fixture.environment(false)); })}) {
        EXPECT_EQ(cliErrorOf(run).code(), "bundled_app_required");
    }
    // An empty list shows that the bundle check comes before the foreground guard.
    EXPECT_TRUE(fixture.guardedCommands.empty());
}

}  // namespace
}  // namespace inkvault
