/*
 * Checks how the cleanup status service condenses tracked recovery files into one summary: counts,
 * advisory state, latest due time and affected sources. A test fills a temporary store through the
 * fixture, builds a service on that same store, calls load with a fixed time and compares the
 * result. One parameterized test covers counts and the ranking of states; separate tests cover how
 * records are matched to sources and what happens when tables cannot be read. Folders on disk
 * matter as well as rows, because the result for a missing source depends on whether its folder
 * exists.
 */
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/maintenance/RecoveryArtifactCleanupStatus.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/FileManager.hpp"
#include "tests/support/RepositoryTestSupport.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

namespace fs = std::filesystem;
using State = RecoveryArtifactCleanupState;
using Advisory = RecoveryArtifactCleanupAdvisoryState;
using testing::RawDatabase;
using testing::TemporaryDirectory;
using testing::uuid;

// Due times are this value or an offset from it, so the outcome doesn't depend on when the tests
// run.
constexpr Date now{1'700'000'000};

// Sources and records must be added before load is called, since the summary is computed from what
// the store holds at that moment.
struct StatusFixture : testing::RepositoryFixture {
    // Gives records of one fixture distinct ids. The cast to eight bits in addRecord leaves room
    // for 156 records (100 to 255) before the ids wrap to 0.
    int nextRecord = 100;

    StatusFixture() { clock.set(now); }

    RecoveryArtifactCleanupStatusService service() {
        // Both repositories share the fixture's store, so a service built here sees rows written
        // through other repository objects, and also sees tables dropped by a test.
        return RecoveryArtifactCleanupStatusService(RecoveryArtifactCleanupRepository(store(), uuids),
                                                    RecoverySourceRepository(store(), clock, uuids),
                                                    FileManager::defaultManager(), clock);
    }

    /// A configured source on `folder` (created on disk).
    void addSource(const UUID& id, const fs::path& folderPath,
                   RecoverySourceStatus status = RecoverySourceStatus::ready) {
        // The folder has to be real, because the service also looks at the disk. Tests that need a
        // source without a folder, or a folder without a source, skip this helper.
        fs::create_directories(folderPath);
        RecoverySource source;
        source.id = id;
        source.displayPath = folderPath.string();
        source.sourceType = RecoverySourceType::customFolder;
        source.enabled = true;
        source.status = status;
        source.createdAt = now;
        source.updatedAt = now;
        RecoverySourceRepository(store(), clock, uuids).save(source);
    }

    /// A tracked file `name` in `folderPath`, of the source `sourceID`.
    void addRecord(const UUID& sourceID, const fs::path& folderPath, const std::string& name, State state,
                   Date eligibleAt) {
        // Only a row is written: neither the file nor its folder is created, and no source with
        // this id has to exist. The tests for deleted sources rely on that.
        RecoveryArtifactCleanupRecord record;
        record.id = uuid(static_cast<std::uint8_t>(nextRecord++));
        record.snapshotID = uuid(200);
        record.sourceID = sourceID;
        record.artifactPath = (folderPath / name).string();
        record.eligibleAt = eligibleAt;
        record.state = state;
        record.createdAt = now;
        record.updatedAt = now;
        RecoveryArtifactCleanupRepository(store(), uuids).upsert(record);
    }
};

struct RecordSpec {
    State state;
    // Negative is already due, 0 is due exactly now, positive is still to come.
    double eligibleOffset;  // seconds from `now`
};

struct CountsCase {
    // Also becomes the test name, so it must be unique and free of spaces and punctuation.
    std::string name;
    std::vector<RecordSpec> records;
    Advisory advisory;
    // Cases fill these by position and the four share one type, so a swapped pair would compile
    // and only show up as a failing or misleading case.
    std::int64_t stale, soon, requested, failed;
    // nullopt means the whole summary must equal a default one. A plain 0 is a real value, meaning
    // the latest due time is `now` itself.
    std::optional<double> latestOffset;
};

// GoogleTest finds this by argument lookup and prints the case name in place of the raw bytes of
// the struct.
void PrintTo(const CountsCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

class RecoveryArtifactCleanupStatusCountsTests : public ::testing::TestWithParam<CountsCase> {};

TEST_P(RecoveryArtifactCleanupStatusCountsTests, CountsAndAdvisoryState) {
    const auto& param = GetParam();
    StatusFixture fixture;
    const fs::path wordFolder = fixture.folder / "Word";
    fixture.addSource(uuid(1), wordFolder);
    int index = 0;
    for (const auto& spec : param.records) {
        fixture.addRecord(uuid(1), wordFolder, "Recovered " + std::to_string(index++) + ".asd", spec.state,
                          now + spec.eligibleOffset);
    }

    const auto summary = fixture.service().load(now);

    EXPECT_EQ(summary.advisoryState, param.advisory);
    EXPECT_EQ(summary.staleTrackedArtifactCount, param.stale);
    EXPECT_EQ(summary.scheduledSoonCount, param.soon);
    EXPECT_EQ(summary.requestedCount, param.requested);
    EXPECT_EQ(summary.failedCount, param.failed);
    if (param.latestOffset) {
        EXPECT_EQ(summary.latestEligibleAt, now + *param.latestOffset);
        EXPECT_EQ(summary.affectedSourceIDs, std::vector<UUID>{uuid(1)});
    } else {
        // Comparing the whole object also proves that no source is listed, even though a
        // configured one exists.
        EXPECT_EQ(summary, RecoveryArtifactCleanupSummary{});
    }
    EXPECT_FALSE(summary.hasNonReadySources);
}

// The cases fix the ranking failed, stale, requested, scheduled, clean. Only scheduled records
// split into stale and soon, and due exactly now is stale. In FailedOutranksStale, -5 gives one
// stale, 60 gives one soon and the failed record at -600 counts only as failed, so the state is
// cleanupFailed and the latest time is now + 60. Requested and failed records still move the
// latest time, as the 900 in the last case shows, while completed ones affect nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryArtifactCleanupStatusCountsTests,
    ::testing::Values(
        CountsCase{"NoRecords", {}, Advisory::clean, 0, 0, 0, 0, std::nullopt},
        CountsCase{"OnlyCompleted", {{State::completed, -50}}, Advisory::clean, 0, 0, 0, 0, std::nullopt},
        CountsCase{"DueExactlyNowIsStale", {{State::scheduled, 0}}, Advisory::actionRequired, 1, 0, 0, 0, 0},
        CountsCase{"DueLaterIsScheduled", {{State::scheduled, 1}}, Advisory::scheduled, 0, 1, 0, 0, 1},
        CountsCase{"RequestedOutranksScheduled",
                   {{State::scheduled, 300}, {State::requested, -20}},
                   Advisory::cleanupInProgress,
                   0,
                   1,
                   1,
                   0,
                   300},
        CountsCase{"StaleOutranksRequested",
                   {{State::requested, -20}, {State::scheduled, -10}},
                   Advisory::actionRequired,
                   1,
                   0,
                   1,
                   0,
                   -10},
        CountsCase{"FailedOutranksStale",
                   {{State::failed, -600}, {State::scheduled, -5}, {State::scheduled, 60}},
                   Advisory::cleanupFailed,
                   1,
                   1,
                   0,
                   1,
                   60},
        CountsCase{"LatestIncludesRequestedAndFailed",
                   {{State::scheduled, -100}, {State::requested, 900}, {State::failed, 400}},
                   Advisory::cleanupFailed,
                   1,
                   0,
                   1,
                   1,
                   900}),
    [](const ::testing::TestParamInfo<CountsCase>& testCase) { return testCase.param.name; });

// Five records name three sources, two of them twice. Neither the order of saving (high, low,
// middle) nor that of the records (high, middle, high, low, middle) matches the expected list, so
// a missing sort or a missing removal of duplicates would fail.
TEST(RecoveryArtifactCleanupStatusServiceTests, AffectedSourcesAreListedOnceInTheOrderOfTheirText) {
    StatusFixture fixture;
    // Created in an order other than that of their identifiers.
    const UUID high = *UUID::fromString("f0000000-0000-0000-0000-000000000000");
    const UUID low = *UUID::fromString("0a000000-0000-0000-0000-000000000000");
    const UUID middle = *UUID::fromString("B0000000-0000-0000-0000-000000000000");
    fixture.addSource(high, fixture.folder / "High");
    fixture.addSource(low, fixture.folder / "Low");
    fixture.addSource(middle, fixture.folder / "Middle");
    fixture.addRecord(high, fixture.folder / "High", "a.asd", State::scheduled, now + 5);
    fixture.addRecord(middle, fixture.folder / "Middle", "b.asd", State::failed, now);
    fixture.addRecord(high, fixture.folder / "High", "c.asd", State::requested, now);
    fixture.addRecord(low, fixture.folder / "Low", "d.asd", State::scheduled, now);
    fixture.addRecord(middle, fixture.folder / "Middle", "e.asd", State::scheduled, now);

    const auto summary = fixture.service().load(now);

    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    EXPECT_EQ(summary.affectedSourceIDs, (std::vector<UUID>{low, middle, high}));
    EXPECT_FALSE(summary.hasNonReadySources);
}

// One paused source among two is enough to set the flag, yet it doesn't raise the advisory state:
// both records are due later, so the state stays scheduled.
TEST(RecoveryArtifactCleanupStatusServiceTests, PausedSourceIsNotReadyWhileTheStateFollowsTheCounts) {
    StatusFixture fixture;
    fixture.addSource(uuid(1), fixture.folder / "Ready");
    fixture.addSource(uuid(2), fixture.folder / "Paused", RecoverySourceStatus::paused);
    fixture.addRecord(uuid(1), fixture.folder / "Ready", "a.asd", State::scheduled, now + 60);
    fixture.addRecord(uuid(2), fixture.folder / "Paused", "b.asd", State::scheduled, now + 90);

    const auto summary = fixture.service().load(now);

    EXPECT_EQ(summary.advisoryState, Advisory::scheduled);
    EXPECT_EQ(summary.scheduledSoonCount, 2);
    EXPECT_EQ(summary.affectedSourceIDs, (std::vector<UUID>{uuid(1), uuid(2)}));
    EXPECT_TRUE(summary.hasNonReadySources);
}

TEST(RecoveryArtifactCleanupStatusServiceTests, DeletedSourceWithoutItsFolderIsAffectedAndNotReady) {
    StatusFixture fixture;
    // No source is saved and "Gone" is never created, so nothing matches the record and its own
    // source id is reported instead.
    fixture.addRecord(uuid(7), fixture.folder / "Gone", "a.asd", State::failed, now);

    const auto summary = fixture.service().load(now);

    EXPECT_EQ(summary.advisoryState, Advisory::cleanupFailed);
    EXPECT_EQ(summary.affectedSourceIDs, std::vector<UUID>{uuid(7)});
    EXPECT_TRUE(summary.hasNonReadySources);
}

TEST(RecoveryArtifactCleanupStatusServiceTests, DeletedSourceWhoseFolderStillExistsAffectsNoSource) {
    StatusFixture fixture;
    // addRecord doesn't create folders, so this call is what separates the case from the one with
    // a missing folder. The record still counts as stale; only the source list and the flag stay
    // empty.
    fs::create_directories(fixture.folder / "Orphaned");
    fixture.addRecord(uuid(7), fixture.folder / "Orphaned", "a.asd", State::scheduled, now);

    const auto summary = fixture.service().load(now);

    EXPECT_EQ(summary.advisoryState, Advisory::actionRequired);
    EXPECT_EQ(summary.staleTrackedArtifactCount, 1);
    EXPECT_TRUE(summary.affectedSourceIDs.empty());
    EXPECT_FALSE(summary.hasNonReadySources);
    EXPECT_EQ(summary.latestEligibleAt, now);
}

// The record carries id 7 but lies in the folder of source 3, and the summary must name 3. The
// flag then comes from that source's needsPermission status.
TEST(RecoveryArtifactCleanupStatusServiceTests, SourceFoundByItsFolderIsTheAffectedOne) {
    StatusFixture fixture;
    // The record names a source that was replaced by another on the same folder.
    fixture.addSource(uuid(3), fixture.folder / "Word", RecoverySourceStatus::needsPermission);
    fixture.addRecord(uuid(7), fixture.folder / "Word", "a.asd", State::requested, now);

    const auto summary = fixture.service().load(now);

    EXPECT_EQ(summary.affectedSourceIDs, std::vector<UUID>{uuid(3)});
    EXPECT_TRUE(summary.hasNonReadySources);
    EXPECT_EQ(summary.advisoryState, Advisory::cleanupInProgress);
}

TEST(RecoveryArtifactCleanupStatusServiceTests, WithoutRecordsTheSourcesAreNotRead) {
    StatusFixture fixture;
    fixture.addRecord(uuid(1), fixture.folder / "Word", "done.asd", State::completed, now);
    // With the table gone, any read of the sources would throw, so a normal return shows that load
    // stops once only completed records are found.
    RawDatabase(fixture.paths.metadataDatabaseURL()).exec("DROP TABLE recovery_source;");

    EXPECT_EQ(fixture.service().load(now), RecoveryArtifactCleanupSummary{});
}

TEST(RecoveryArtifactCleanupStatusServiceTests, ReadErrorsPassThrough) {
    for (const std::string table : {"recovery_artifact_cleanup", "recovery_source"}) {
        SCOPED_TRACE(table);
        // A new fixture per table, because the drop is permanent for that database.
        StatusFixture fixture;
        // The record must be in an open state: with only completed ones the sources are not read,
        // and dropping recovery_source would raise no error.
        fixture.addRecord(uuid(1), fixture.folder / "Word", "a.asd", State::scheduled, now);
        RawDatabase(fixture.paths.metadataDatabaseURL()).exec("DROP TABLE " + table + ";");
        // Built outside the expectation, so that only an exception from load can satisfy it.
        auto service = fixture.service();
        EXPECT_THROW(service.load(now), MetadataStoreError);
    }
}

}  // namespace
}  // namespace inkvault
