#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/watch/FSEventsWatchBackend.hpp"
#include "platform/SafeFileIO.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/watch/WatchTestSupport.hpp"

namespace inkvault {
namespace {

using testing::eventually;
using testing::readFile;
using testing::setModificationTime;
using testing::writeFile;

/// The broker's side of a capture over a real folder: a watched Word folder, the inotify-based
/// backend with a short latency, the stabilization scheduler with short timings, the broker's watch
/// coordinator and its staging service, all on one storage root. The helper's side (claim, ingest,
/// snapshot) reads the same root.
class WatchToStagingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        source = f.addSource(folder, RecoverySourceType::wordAutoRecoverySuggested);
        coordinator->reconcileWatches();
    }

    void TearDown() override { coordinator->stopAll(); }

    std::size_t passesWithNothingNew() const {
        return f.log("directory_activity_no_changed_candidates").size();
    }

    testing::CapturePipelineFixture f;
    std::filesystem::path folder = f.makeFolder("Documents Elsewhere/WordAutorecovery");
    RecoverySource source;
    std::unique_ptr<StabilizationScheduler> scheduler = f.makeScheduler(0.1, 0.05);
    std::shared_ptr<FSEventsWatchBackend> backend = std::make_shared<FSEventsWatchBackend>(
        FSEventsWatchBackend::Options{std::chrono::milliseconds(100), {}, {}});
    std::shared_ptr<BrokerStagingService> staging = f.makeStagingService();
    std::shared_ptr<WatchCoordinator> coordinator = f.makeBrokerCoordinator(*scheduler, backend, staging);
};

TEST_F(WatchToStagingTest, AWordRecoveryFileIsStabilizedAndStaged) {
    const auto candidate = folder / "AutoRecovery save of Report.asd";
    writeFile(candidate, "The first draft of the report.");

    ASSERT_TRUE(eventually([&] { return f.staged().size() == 1; }));
    const auto row = f.staged()[0];
    EXPECT_EQ(row.sourceID, source.id);
    EXPECT_EQ(row.originalDisplayPath, candidate.native());
    EXPECT_EQ(row.status, StagedCandidateStatus::staged);
    EXPECT_EQ(row.observedSize, 30);
    EXPECT_EQ(row.observedMtime, itemStatus(candidate)->modificationDate);
    EXPECT_TRUE(row.stagedRelativePath.ends_with(".asd"));
    EXPECT_EQ(readFile(f.paths.stagingDirectory() / row.stagedRelativePath),
              "The first draft of the report.");
    EXPECT_EQ(testing::fileNamesIn(f.paths.stagingDirectory()),
              std::vector<std::string>{row.stagedRelativePath});
    EXPECT_EQ(f.log("candidate_stable").size(), 1u);
    EXPECT_EQ(f.log("broker_watch_staged_candidate").size(), 2u);

    // Activity that leaves the candidate as it was stages nothing new: another file appears, and
    // the same bytes are written again under the same modification time.
    const auto original = itemStatus(candidate)->modificationDate.timeIntervalSince1970();
    auto passes = passesWithNothingNew();
    writeFile(folder / "notes.txt", "unrelated");
    ASSERT_TRUE(eventually([&] { return passesWithNothingNew() > passes; }));
    passes = passesWithNothingNew();
    writeFile(candidate, "The first draft of the report.");
    setModificationTime(candidate, original);
    ASSERT_TRUE(eventually([&] { return passesWithNothingNew() > passes; }));
    EXPECT_EQ(f.staged().size(), 1u);
    EXPECT_EQ(f.log("candidate_scheduled").size(), 1u);

    // The same bytes under a new modification time are a new version to the watch side; the
    // helper's ingest suppresses the duplicate content.
    setModificationTime(candidate, original + 60);
    ASSERT_TRUE(eventually([&] { return f.staged().size() == 2; }));
    EXPECT_EQ(readFile(f.paths.stagingDirectory() / f.staged()[1].stagedRelativePath),
              "The first draft of the report.");
}

TEST_F(WatchToStagingTest, ADeletedWatchedFolderNeedsAttentionUntilItIsBack) {
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(
        eventually([&] { return f.reload(source.id).status == RecoverySourceStatus::needsAttention; }));
    EXPECT_EQ(f.reload(source.id).lastErrorCode, "missing_folder");
    coordinator->reconcileWatches();
    EXPECT_EQ(f.reload(source.id).status, RecoverySourceStatus::needsAttention);
    ASSERT_EQ(f.events().size(), 1u);
    EXPECT_EQ(f.events()[0].eventType, "source_invalid");

    std::filesystem::create_directories(folder);
    coordinator->reconcileWatches();
    // A pass for the folder's return may still be on its way; it ends with the folder ready too.
    EXPECT_TRUE(eventually([&] { return f.reload(source.id).status == RecoverySourceStatus::ready; }));
    writeFile(folder / "AutoRecovery save of Report.asd", "back again");
    EXPECT_TRUE(eventually([&] { return f.staged().size() == 1; }));
}

}  // namespace
}  // namespace inkvault
