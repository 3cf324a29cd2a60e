// The seeding helper writes rows that the repositories read back as they were seeded.
#include <gtest/gtest.h>

#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/ProtectedActionRequestRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/StoreSeeding.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

// One row of each kind is seeded, and the value the seeder returns is compared with what the
// matching repository reads from the same container.
TEST(StoreSeederTest, SeededRowsReadBackThroughTheRepositories) {
    testing::ContainerRoot root;
    auto& container = *root.container;
    testing::StoreSeeder seed(container);

    // The source and the history come first because the snapshots below carry their ids; the
    // preview and the operation in turn need the ids of the snapshots.
    const auto source = seed.source({.displayPath = "/folder"});
    const auto history = seed.history({.title = "Budget", .bindingState = BindingState::lowConfidence});
    // The two times differ, 10 and 20, so that the order of the snapshots and the time of the last
    // one are unambiguous.
    const auto older =
        seed.snapshot({.historyID = history.id, .sourceID = source.id, .acceptedAt = 10, .content = "a"});
    const auto newer =
        seed.snapshot({.historyID = history.id, .sourceID = source.id, .acceptedAt = 20, .content = "b"});
    seed.preview({.snapshotID = older.id, .plainText = "Older text"});
    const auto operation = seed.operation({.snapshotID = newer.id, .sourceID = source.id, .createdAt = 5});
    const auto event = seed.event({.severity = HealthSeverity::warning, .createdAt = 3});
    const auto candidate = seed.stagedCandidate({.sourceID = source.id, .stagedAt = 7});
    const auto request = seed.request({.sourceID = source.id, .createdAt = 8});
    const auto attempt = seed.captureAttempt({.sourceID = source.id, .firstSeenAt = 9});

    EXPECT_EQ(container.recoverySourceRepository().source(source.id), source);
    auto histories = container.historyRepository().listHistories();
    ASSERT_EQ(histories.size(), 1U);
    EXPECT_EQ(histories[0].history.title, "Budget");
    EXPECT_EQ(histories[0].history.bindingState, BindingState::lowConfidence);
    // The later of the two snapshots decides; seed.at turns the plain 20 into the time value that
    // the row holds.
    EXPECT_EQ(histories[0].history.lastSnapshotAt, seed.at(20));
    EXPECT_EQ(histories[0].snapshotCount, 2);
    // Only the older snapshot was given a preview, so this text shows that the first one is meant.
    EXPECT_EQ(histories[0].firstSnapshotPreviewText, "Older text");
    // Newest first, the reverse of the order in which they were seeded.
    EXPECT_EQ(container.historyRepository().snapshots(history.id), (std::vector{newer, older}));
    // The content is kept in a file of its own, found through the hash stored in the snapshot.
    EXPECT_EQ(testing::readFile(container.storagePaths().blobURL(older.blobSHA256)), "a");
    EXPECT_EQ(container.recoveryOperationRepository().latestOperation(newer.id), operation);
    // The whole list is compared, so a second event left by any other seeding call would fail
    // here.
    EXPECT_EQ(container.healthEventRepository().recentEvents(5), std::vector{event});
    EXPECT_EQ(container.stagedCandidateRepository().candidates(StagedCandidateStatus::staged),
              std::vector{candidate});
    EXPECT_EQ(container.protectedActionRequestRepository().list(), std::vector{request});
    EXPECT_EQ(container.captureAttemptRepository().latestAttempt(), attempt);
    // Seeded ids are predictable: the source is the first row seeded and has the id ending in 1.
    EXPECT_EQ(source.id.uuidString(), "5EED0000-0000-0000-0000-000000000001");
}

}  // namespace
}  // namespace inkvault
