// The broker-routed commands of the bundle's executable, run as separate processes over a storage
// root that the test seeded: exit statuses, standard output byte for byte, standard error empty, and
// no broker lock left behind.
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIRecords.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/ProtectedActionRequestRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "platform/ExclusiveFileLock.hpp"
#include "tests/cli/CLIProcessFixture.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/StoreSeeding.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/watch/WatchTestSupport.hpp"

namespace inkvault {
namespace {

// Each test seeds a storage root through its own container, starts the program on that root with
// run(), and reads the rows the child process left through the same container. The base class is
// constructed first, so root, folder and environment exist before the members below, which build
// on each other in declaration order: paths, then container, then seed. Moving one above what it
// uses would read an object not yet made.
class CLIRouteExecutableTest : public ::testing::Test, protected testing::CLIProcessFixture {
  protected:
    CLIRouteExecutableTest() { environment["INKVAULT_INTERNAL_CLI"] = "1"; }

    // Tells only whether the lock row is there. It does not ask whether the process named in it is
    // alive, so a row left by a dead process counts as held.
    bool lockHeld() { return container->brokerLockRepository().load(BrokerLock::mainLockID).has_value(); }

    StoragePaths paths{root};
    std::shared_ptr<InkvaultContainer> container = [this] {
        paths.prepareDirectories(FileManager::defaultManager());
        return std::make_shared<InkvaultContainer>(paths, std::make_shared<testing::FixedServiceManager>());
    }();
    testing::StoreSeeder seed{*container};
    std::filesystem::path recoveryFolder = folder / "Recovery";
};

TEST_F(CLIRouteExecutableTest, ScanStagesTheFolderAndAFolderItCannotReadFails) {
    testing::writeFile(recoveryFolder / "Document1.asd", "recovery");
    const auto source = seed.source({.displayPath = recoveryFolder.string()});
    const auto id = source.id.uuidString();

    for (const auto& command : {std::string("source.scan"), std::string("admin.brokerScanSource")}) {
        const auto outcome = command == "source.scan"
                                 ? run({"source", "scan", "--source-id", id})
                                 : run({"admin", "broker-scan-source", "--source-id", id});
        const auto stored = container->recoverySourceRepository().source(source.id);
        // The envelope carries the command that was called, while the action inside stays
        // source.scan for both names. The file is still in the folder on the second pass and is
        // counted again.
        expectSuccess(outcome, command,
                      CLISourceScanActionResult{"source.scan", "Broker staged 1 recovery file.",
                                                CLIRecoverySourceSummary::fromRecoverySource(*stored),
                                                CLIBrokerScanResultRecord{1, 0}});
        EXPECT_FALSE(lockHeld());
    }

    // With the folder gone and the source row kept, the scan has to fail. The expected code and
    // message come from the stored row, so the check is that answer and row agree; value() throws
    // if the failed scan left either unset.
    std::filesystem::remove_all(recoveryFolder);
    const auto outcome = run({"source", "scan", "--source-id", id});
    const auto stored = container->recoverySourceRepository().source(source.id);
    CLIError::Details details{{"sourceId", id}, {"status", std::string(rawValue(stored->status))}};
    details.emplace("lastErrorCode", stored->lastErrorCode.value());
    expectFailure(
        outcome, "source.scan",
        CLIError("source_scan_failed", stored->lastErrorMessage.value(), CLIExitCode::failed, details));
    EXPECT_FALSE(lockHeld());
}

TEST_F(CLIRouteExecutableTest, AScanWhileAnotherProcessWatchesIsLeftToItAndStagesNothingUntilItEnds) {
    // A broker started while the database was held watches before it records its broker lock: a scan
    // run meanwhile would copy into the staging beside it.
    testing::writeFile(recoveryFolder / "Document1.asd", "recovery");
    const auto source = seed.source({.displayPath = recoveryFolder.string()});
    const auto id = source.id.uuidString();
    const auto stagedCopies = [&] { return testing::stagedCopyFiles(paths.stagingDirectory()); };
    {
        // The test process plays the watching broker by holding the file lock. The lock lives as
        // long as this variable, so the end of the block releases it and the later scan can go
        // ahead.
        const auto watching = ExclusiveFileLock::tryAcquire(
            paths.brokerWatchLockURL(), "the broker watch lock", FileManager::defaultManager());
        ASSERT_TRUE(watching.has_value());
        // The pid in the answer is that of the process holding the watch lock, which is this test,
        // not the child that was refused.
        expectFailure(run({"source", "scan", "--source-id", id}), "source.scan",
                      CLIError::busyBroker("watching_broker", static_cast<std::int64_t>(::getpid())));
        EXPECT_EQ(stagedCopies(), std::vector<std::string>{});
        EXPECT_FALSE(lockHeld());
    }
    const auto outcome = run({"source", "scan", "--source-id", id});
    EXPECT_EQ(outcome.status, 0) << outcome.standardOutput;
    EXPECT_EQ(stagedCopies().size(), 1u);
}

// Only two answers are allowed: success with all seven files, or busy_broker. Four pairs give the
// two processes several chances to meet at different moments.
TEST_F(CLIRouteExecutableTest, TwoScansAtOnceEachAnswerWhatTheyFoundThemselves) {
    for (int file = 1; file <= 7; ++file) {
        testing::writeFile(recoveryFolder / ("Document" + std::to_string(file) + ".asd"),
                           "recovery " + std::to_string(file));
    }
    const auto id = seed.source({.displayPath = recoveryFolder.string()}).id.uuidString();
    // Each scan stages the folder, or finds the other one at work and leaves it the scan; the
    // source's status that the other one writes meanwhile never makes a scan that listed the folder
    // fail.
    for (int pair = 0; pair < 4; ++pair) {
        SCOPED_TRACE("pair " + std::to_string(pair));
        // launch::async puts each run on its own thread. Without it the library may defer the call
        // until get(), and the two scans would run one after the other.
        auto first = std::async(std::launch::async, [&] {
            return run({"source", "scan", "--source-id", id});
        });
        auto second = std::async(std::launch::async, [&] {
            return run({"source", "scan", "--source-id", id});
        });
        int staged = 0;
        // Building this list waits for both processes, so nothing below runs while a scan is still
        // at work.
        for (const auto& outcome : {first.get(), second.get()}) {
            const auto envelope = nlohmann::json::parse(outcome.standardOutput, nullptr, false);
            if (outcome.status == 0) {
                EXPECT_EQ(envelope["result"]["scan"]["stagedCount"], 7) << outcome.standardOutput;
                ++staged;
            } else {
                EXPECT_EQ(outcome.status, rawValue(CLIExitCode::busy)) << outcome.standardOutput;
                EXPECT_EQ(envelope["error"]["code"], "busy_broker") << outcome.standardOutput;
            }
        }
        // Both scans may succeed when they do not overlap, and one may be turned away when they
        // do. Two busy answers would mean that nobody staged the folder.
        EXPECT_GE(staged, 1);
        EXPECT_FALSE(lockHeld());
    }
}

// Restoring the same snapshot twice into one folder must not overwrite the first copy, and the
// refusals that follow must leave no trace: neither a folder nor an operation row.
TEST_F(CLIRouteExecutableTest, TwoRestoresGiveTwoCopiesOfTheSnapshotAndInsideTheStoreIsRefused) {
    const auto source = seed.source({.displayPath = recoveryFolder.string()});
    const auto snapshot = seed.snapshot({.historyID = seed.history().id,
                                         .sourceID = source.id,
                                         .content = "workbook",
                                         .sourceKind = "excelRecoveryFile",
                                         .fileName = "Budget.xlsx"});
    const auto destination = folder / "Copies";
    std::vector<std::string> copies;
    for (int run_ = 0; run_ < 2; ++run_) {
        const auto outcome = run({"snapshot", "restore-copy", "--snapshot-id", snapshot.id.uuidString(),
                                  "--destination", destination.string(), "--no-open"});
        // Read inside the loop, since the next restore adds a newer operation. The program chooses
        // the file name, so the expected message is built from the artifact path it stored.
        const auto operation = container->recoveryOperationRepository().latestOperation(snapshot.id).value();
        ASSERT_TRUE(operation.artifactPath);
        const auto name = std::filesystem::path(*operation.artifactPath).filename().string();
        expectSuccess(outcome, "snapshot.restoreCopy",
                      CLIRecoveryActionResult{"snapshot.restoreCopy", "Restored copy as " + name + ".",
                                              CLIRecoveryOperationRecord::fromRecoveryOperation(operation)});
        EXPECT_EQ(testing::sha256Hex(testing::readFile(*operation.artifactPath)), snapshot.blobSHA256);
        copies.push_back(name);
    }
    EXPECT_NE(copies[0], copies[1]);

    const auto inside = paths.rootDirectory() / "Copies";
    const auto outcome = run({"snapshot", "restore-copy", "--snapshot-id", snapshot.id.uuidString(),
                              "--destination", inside.string(), "--no-open"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(nlohmann::json::parse(outcome.standardOutput)["error"]["code"], "path_inside_storage_root");
    EXPECT_FALSE(std::filesystem::exists(inside));
    // The limit of 10 leaves room above the two successful restores, so an operation recorded for
    // the refused one would make the count 3.
    EXPECT_EQ(container->recoveryOperationRepository().recentOperations(snapshot.id, 10).size(), 2u);

    // An empty destination names no folder: a usage error before anything runs.
    expectFailure(run({"snapshot", "restore-copy", "--snapshot-id", snapshot.id.uuidString(), "--destination",
                       "", "--no-open"}),
                  "cli", CLIError::invalidArgument("--destination", ""));
    EXPECT_EQ(container->recoveryOperationRepository().recentOperations(snapshot.id, 10).size(), 2u);
}

// Two phases with one snapshot: with no lock row the command drains the queue itself and
// completes, and with a lock row it cannot judge it answers busy and leaves its request queued.
TEST_F(CLIRouteExecutableTest, RecoveryWithoutABrokerRunsTheQueueHereAndAnAmbiguousLockIsBusy) {
    std::filesystem::create_directories(recoveryFolder);
    const auto source = seed.source({.displayPath = recoveryFolder.string()});
    const auto snapshot = seed.snapshot({.historyID = seed.history().id,
                                         .sourceID = source.id,
                                         .sourceKind = "excelRecoveryFile",
                                         .fileName = "Budget.xlsx"});
    const auto id = snapshot.id.uuidString();

    // Excel is not installed on this desktop: the file is placed and the command still succeeds.
    auto outcome = run({"snapshot", "recover-through-word", "--snapshot-id", id});
    const auto operation = container->recoveryOperationRepository().latestOperation(snapshot.id).value();
    EXPECT_EQ(operation.status, RecoveryOperationStatus::completed);
    expectSuccess(outcome, "snapshot.recoverThroughWord",
                  CLIRecoveryActionResult{"snapshot.recoverThroughWord", operation.message,
                                          CLIRecoveryOperationRecord::fromRecoveryOperation(operation)});
    EXPECT_TRUE(std::filesystem::exists(operation.artifactPath.value()));
    EXPECT_FALSE(lockHeld());

    // A lock row of a process that is gone, written a moment ago.
    seed.brokerLock(BrokerLock{"main", 0, "cli-broker-gone", Date(0), SystemClock::shared().now(), "1"});
    // The heartbeat is fresh, yet the pid is 0, so the row does not settle whether a broker is
    // running. The answer repeats that pid from the row.
    outcome = run({"snapshot", "recover-through-word", "--snapshot-id", id});
    expectFailure(outcome, "snapshot.recoverThroughWord",
                  CLIError::busyBroker("ambiguous_broker_lock", std::int64_t{0}));
    // The first operation was completed, so finding the latest one queued shows that the busy
    // answer did not drop the request.
    EXPECT_EQ(container->recoveryOperationRepository().latestOperation(snapshot.id)->status,
              RecoveryOperationStatus::queued);
}

TEST_F(CLIRouteExecutableTest, CleanupOfAFolderThatNeedsReauthorizationIsExitFour) {
    const auto source = seed.source(
        {.displayPath = recoveryFolder.string(), .status = RecoverySourceStatus::needsPermission});
    std::filesystem::create_directories(recoveryFolder);
    // Due ten seconds before the run, whatever the seeds' base time.
    const double due = SystemClock::shared().now() - seed.at(0) - 10;
    for (const auto* name : {"A.asd", "B.asd"}) {
        seed.cleanupRecord({.sourceID = source.id,
                            .artifactPath = (recoveryFolder / name).string(),
                            .eligibleAt = due,
                            .createdAt = due - 700});
    }
    const auto outcome = run({"cleanup", "run", "--force"});
    EXPECT_EQ(outcome.status, 4);
    EXPECT_EQ(outcome.standardError, "");
    // The program as it runs, by its full path.
    const auto suggestion = std::filesystem::canonical(testing::appExecutable()).string() +
                            " --inkvault-cli source reauthorize --source-id " + source.id.uuidString() +
                            " --interactive";
    const auto error = nlohmann::json::parse(outcome.standardOutput)["error"];
    EXPECT_EQ(error["code"], "cleanup_reauthorization_required");
    // One entry for each due record: both belong to the same source, so the same command appears
    // twice.
    EXPECT_EQ(error["agent"]["suggestedCommands"], nlohmann::json::array({suggestion, suggestion}));
    // Even with --force, the refused cleanup leaves no protected action request waiting for a
    // later drain.
    EXPECT_EQ(container->protectedActionRequestRepository().list().size(), 0u);
}

}  // namespace
}  // namespace inkvault
