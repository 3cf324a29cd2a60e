/*
 * Checks how cleanup records for recovery artifacts are stored, marked, listed and derived from
 * past recovery runs. Ids are built from small numbers, so rows and lists compare as short text or
 * integers. The tests write through the repository and read back through it or straight from the
 * table; raw SQL plants values that the typed interface cannot express. The last test runs two
 * processes on one database and uses marker files to fix the order in which they meet at the write
 * lock.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/RepositorySupport.hpp"
#include "tests/support/RepositoryTestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using enum RecoveryArtifactCleanupState;
using testing::uuidNumber;
using testing::RepositoryFixture;

const UUID snapshotA = uuidNumber(101);
const UUID sourceA = uuidNumber(201);

// The number fixes both ids: 1 gives record 1 and run 301, 90 gives record 90 and run 390. Error
// and completion time start absent, so a test that needs them sets them before the upsert.
RecoveryArtifactCleanupRecord makeRecord(int number, const std::string& path,
                                         RecoveryArtifactCleanupState state, double eligibleAt,
                                         double createdAt, double updatedAt) {
    return RecoveryArtifactCleanupRecord{
        .id = uuidNumber(number),
        .recoveryOperationID = uuidNumber(300 + number),
        .snapshotID = snapshotA,
        .sourceID = sourceA,
        .artifactPath = path,
        .eligibleAt = Date(eligibleAt),
        .state = state,
        .lastErrorMessage = std::nullopt,
        .createdAt = Date(createdAt),
        .updatedAt = Date(updatedAt),
        .completedAt = std::nullopt,
    };
}

// The creation time lies 50 seconds before the update time. Run 502, updated at 200, is created at
// 150, so the backfill test can tell which of the two a new record takes.
RecoveryOperation makeRun(int number, RecoveryOperationKind kind, std::optional<std::string> path,
                          double updatedAt,
                          RecoveryOperationStatus status = RecoveryOperationStatus::completed) {
    return RecoveryOperation{
        .id = uuidNumber(number),
        .snapshotID = snapshotA,
        .sourceID = sourceA,
        .kind = kind,
        .status = status,
        .message = "Run " + std::to_string(number),
        .artifactPath = std::move(path),
        .createdAt = Date(updatedAt - 50),
        .updatedAt = Date(updatedAt),
    };
}

// Turns ids back into the numbers they were built from. The first 24 characters are the four
// leading groups with their hyphens, and the rest is twelve decimal digits: "000000000007" gives
// 7.
std::vector<int> numbers(const std::vector<RecoveryArtifactCleanupRecord>& records) {
    std::vector<int> result;
    for (const auto& record : records) {
        result.push_back(std::stoi(record.id.uuidString().substr(24)));
    }
    return result;
}

struct RecoveryArtifactCleanupRepositoryTest : ::testing::Test {
    RepositoryFixture fixture;
    RecoveryArtifactCleanupRepository repository{fixture.store(), fixture.uuids};
};

// Each case starts from the same two rows, applies one mutation and compares the whole table, so a
// write to the wrong row or column shows as well as a missing one.
TEST_F(RecoveryArtifactCleanupRepositoryTest, Mutations) {
    struct Case {
        const char* name;
        std::function<void(RecoveryArtifactCleanupRepository&)> mutation;
        std::vector<std::string> expected;
    };
    const std::string one = "'/Office/One.asd'|600.0|";
    const std::string two = "'/Office/Two.asd'|700.0|";
    const std::string storedOne = "1|301|101|201|" + one + "'scheduled'|NULL|0.0|0.0|NULL";
    const std::string storedTwo = "2|302|101|201|" + two + "'completed'|NULL|1.0|50.0|50.0";
    const std::vector<Case> cases = {
        {"a new path is inserted with every value",
         [](auto& r) {
             auto record = makeRecord(3, "/Office/Three.asd", failed, 800, 7, 8);
             record.recoveryOperationID = std::nullopt;
             record.lastErrorMessage = "Permission denied";
             record.completedAt = Date(9);
             r.upsert(record);
         },
         {storedOne, storedTwo,
          "3|NULL|101|201|'/Office/Three.asd'|800.0|'failed'|'Permission denied'|7.0|8.0|9.0"}},
        {"a tracked path keeps its id, path and creation time and takes every other value",
         [](auto& r) {
             // The path decides the match, not the id. The record offers id 9 and creation time
             // 99, but the row keeps 1 and 0.0, while update time 60, eligibility 650 and the
             // absent run replace what was stored.
             auto record = makeRecord(9, "/Office/One.asd", requested, 650, 99, 60);
             record.recoveryOperationID = std::nullopt;
             record.snapshotID = uuidNumber(102);
             record.sourceID = uuidNumber(202);
             r.upsert(record);
             EXPECT_EQ(r.record(std::string_view("/Office/One.asd"))->id, uuidNumber(1));
         },
         {"1|NULL|102|202|'/Office/One.asd'|650.0|'requested'|NULL|0.0|60.0|NULL", storedTwo}},
        {"an id stored under another path fails and writes nothing",
         [](auto& r) {
             // Id 1 already belongs to /Office/One.asd. A clash of paths turns the insert into an
             // update, but a clash of ids under a new path surfaces as an error.
             EXPECT_THROW(r.upsert(makeRecord(1, "/Office/Other.asd", scheduled, 1, 1, 1)),
                          MetadataStoreError);
         },
         {storedOne, storedTwo}},
        {"listed records become requested whatever their state; unknown ids are ignored",
         [](auto& r) {
             // Id 1 is listed twice and 77 has no row; neither disturbs the result. Row 2 was
             // completed at 50, and going back to requested also empties its completion time.
             r.markRequested({uuidNumber(1), uuidNumber(2), uuidNumber(77), uuidNumber(1)}, Date(70));
         },
         {"1|301|101|201|" + one + "'requested'|NULL|0.0|70.0|NULL",
          "2|302|101|201|" + two + "'requested'|NULL|1.0|70.0|NULL"}},
        {"an empty list changes nothing",
         [](auto& r) { r.markRequested({}, Date(70)); },
         {storedOne, storedTwo}},
        {"completion clears the error and sets both times",
         [](auto& r) {
             // The failure comes first to give the completion an error to clear. Without it the
             // message would be NULL before and after, and the case would show nothing about
             // clearing.
             r.markFailed(uuidNumber(1), "Busy", Date(75));
             r.markCompleted(uuidNumber(1), Date(80));
         },
         {"1|301|101|201|" + one + "'completed'|NULL|0.0|80.0|80.0", storedTwo}},
        {"failure records the message and clears the completion time",
         [](auto& r) { r.markFailed(uuidNumber(2), "Permission denied", Date(90)); },
         {storedOne, "2|302|101|201|" + two + "'failed'|'Permission denied'|1.0|90.0|NULL"}},
        {"marks of an unknown id change nothing",
         [](auto& r) {
             r.markCompleted(uuidNumber(77), Date(80));
             r.markFailed(uuidNumber(77), "Gone", Date(90));
         },
         {storedOne, storedTwo}},
    };
    for (const auto& c : cases) {
        RepositoryFixture local;
        RecoveryArtifactCleanupRepository r(local.store(), local.uuids);
        r.upsert(makeRecord(1, "/Office/One.asd", scheduled, 600, 0, 0));
        // The state is spelled out with its type because the variable is already in scope in its
        // own initialiser and hides the enumerator of the same name.
        auto completed =
            makeRecord(2, "/Office/Two.asd", RecoveryArtifactCleanupState::completed, 700, 1, 50);
        completed.completedAt = Date(50);
        r.upsert(completed);

        c.mutation(r);
        // SQLite counts characters from 1, so substr(id, 25) takes the same twelve digits as
        // substr(24) in numbers(). The cast leaves an absent run as NULL.
        EXPECT_EQ(local.dump("recovery_artifact_cleanup",
                             {"CAST(substr(id, 25) AS INTEGER)",
                              "CAST(substr(recovery_operation_id, 25) AS INTEGER)",
                              "CAST(substr(snapshot_id, 25) AS INTEGER)",
                              "CAST(substr(source_id, 25) AS INTEGER)", "artifact_path", "eligible_at",
                              "state", "last_error_message", "created_at", "updated_at", "completed_at"}),
                  c.expected)
            << c.name;
    }
}

TEST_F(RecoveryArtifactCleanupRepositoryTest, ListsByStateAndOrder) {
    const double now = 1000;
    // Eligible at exactly now counts as due, while the next record, a thousandth of a second
    // later, does not.
    repository.upsert(makeRecord(1, "/o/due-exactly", scheduled, now, 10, 30));
    repository.upsert(makeRecord(2, "/o/due-later", scheduled, now + 0.001, 10, 10));
    repository.upsert(makeRecord(3, "/o/failed-future", failed, now + 5000, 10, 20));
    // A failed record is actionable whatever its eligibility time: this one has 6000 and is still
    // listed at 1000.
    repository.upsert(makeRecord(4, "/o/requested-old", requested, 0, 5, 40));
    repository.upsert(makeRecord(5, "/o/requested-new", requested, 0, 6, 40));
    repository.upsert(makeRecord(6, "/o/completed", completed, 0, 1, 1));
    repository.upsert(makeRecord(7, "/o/due-first", scheduled, 1, 9, 20));

    // Records 7 and 3 were both updated at 20, and 7 was created first, at 9 against 10; record 1
    // was updated at 30. Sorting by eligibility would give 7, 1, 3 instead.
    EXPECT_EQ(numbers(repository.actionableRecords(Date(now))), (std::vector<int>{7, 3, 1}));
    EXPECT_EQ(numbers(repository.requestedRecords()), (std::vector<int>{4, 5}));
    // Here the latest update leads and the later creation breaks a tie: 5 and 4 share 40 and were
    // created at 6 and 5, then come 1 with 30, 3 and 7 with 20, and 2 with 10.
    EXPECT_EQ(numbers(repository.nonCompletedRecords()), (std::vector<int>{5, 4, 1, 3, 7, 2}));

    // A state that is not a raw value (letter case counts) is left out everywhere.
    fixture.raw->exec(
        "UPDATE recovery_artifact_cleanup SET state = 'Scheduled' WHERE artifact_path = '/o/due-exactly';");
    EXPECT_EQ(numbers(repository.actionableRecords(Date(now))), (std::vector<int>{7, 3}));
    EXPECT_EQ(numbers(repository.nonCompletedRecords()), (std::vector<int>{5, 4, 3, 7, 2}));
    EXPECT_FALSE(repository.record(uuidNumber(1)));
    EXPECT_FALSE(repository.record(std::string_view("/o/due-exactly")));

    // An unusable run identifier is only absent.
    fixture.raw->exec(
        "UPDATE recovery_artifact_cleanup SET recovery_operation_id = 'not-a-uuid' WHERE id = '" +
        uuidNumber(2).uuidString() + "';");
    const auto record = repository.record(uuidNumber(2));
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->recoveryOperationID);
    EXPECT_EQ(record->artifactPath, "/o/due-later");

    EXPECT_FALSE(repository.record(std::string_view("/O/due-later")));
    EXPECT_EQ(repository.record(std::string_view("/o/due-later")), record);
}

TEST_F(RecoveryArtifactCleanupRepositoryTest, MarkRequestedPastTheBatchSize) {
    // Two full batches and one more id, so an update that stopped after the first batch, or lost
    // the short last one, would leave listed records in the failed state.
    const int count = static_cast<int>(2 * listParameterBatchSize + 1);
    std::vector<UUID> ids;
    for (int number = 1; number <= count + 1; ++number) {
        repository.upsert(makeRecord(number, "/o/" + std::to_string(number), failed, 0, 0, 0));
        ids.push_back(uuidNumber(number));
    }
    // The last record keeps its row but loses its place in the list, so it must stay failed.
    ids.pop_back();
    repository.markRequested(ids, Date(5));
    EXPECT_EQ(
        fixture.rows("SELECT state || ' ' || COUNT(*) FROM recovery_artifact_cleanup GROUP BY state ORDER BY "
                     "state;"),
        (std::vector<std::string>{"failed 1", "requested " + std::to_string(count)}));
}

// Three of the nine runs lead to a new record: 502, 505 and 509. A new record takes the run's
// update time as both its creation and its update time, and adds the delay for its eligibility:
// 200 + 600 = 800.
TEST_F(RecoveryArtifactCleanupRepositoryTest, BackfillTracksUntrackedRecoverThroughFiles) {
    using enum RecoveryOperationKind;
    RecoveryOperationRepository runs(fixture.store(), fixture.clock, fixture.uuids);
    runs.save(makeRun(501, recoverThroughWord, "/Office/A.asd", 100));
    runs.save(makeRun(502, recoverThroughWord, "/Office/A.asd", 200));  // the more recent run of the path
    runs.save(makeRun(503, recoverThroughWord, "   ", 900));
    runs.save(makeRun(504, restoreCopy, "/Copies/B.docx", 900));
    runs.save(makeRun(505, recoverThroughWord, "/Office/C.asd", 300, RecoveryOperationStatus::failed));
    runs.save(makeRun(506, recoverThroughWord, "/Office/Tracked.asd", 900));
    runs.save(makeRun(507, recoverThroughWord, "/Office/D.asd", 900));
    runs.save(makeRun(508, recoverThroughWord, std::nullopt, 900));
    runs.save(makeRun(509, recoverThroughWord, "/office/a.asd", 150, RecoveryOperationStatus::running));
    fixture.raw->exec("UPDATE recovery_operation SET status = 'Bogus' WHERE artifact_path = '/Office/D.asd';");
    // Tracked under run 390. Run 506 names the same path and is newer, yet this row must come out
    // unchanged.
    auto tracked = makeRecord(90, "/Office/Tracked.asd", completed, 0, 0, 0);
    repository.upsert(tracked);

    EXPECT_EQ(repository.backfillFromRecoveryOperations(RecoveryArtifactCleanupPolicy::eligibilityDelay), 3);
    // New ids went out as 1 for C, 2 for A and 3 for the lower-case path, which follows the runs
    // from latest to earliest update: 300, 200, 150.
    EXPECT_EQ(fixture.dump("recovery_artifact_cleanup",
                           {"artifact_path", "CAST(substr(id, 25) AS INTEGER)",
                            "CAST(substr(recovery_operation_id, 25) AS INTEGER)", "eligible_at", "state",
                            "last_error_message", "created_at", "updated_at", "completed_at"}),
              (std::vector<std::string>{
                  "'/Office/A.asd'|2|502|800.0|'scheduled'|NULL|200.0|200.0|NULL",
                  "'/Office/C.asd'|1|505|900.0|'scheduled'|NULL|300.0|300.0|NULL",
                  "'/Office/Tracked.asd'|90|390|0.0|'completed'|NULL|0.0|0.0|NULL",
                  "'/office/a.asd'|3|509|750.0|'scheduled'|NULL|150.0|150.0|NULL",
              }));
    EXPECT_EQ(numbers(repository.actionableRecords(Date(800))), (std::vector<int>{3, 2}));

    EXPECT_EQ(repository.backfillFromRecoveryOperations(std::chrono::minutes(10)), 0);
    for (const auto& record : repository.nonCompletedRecords()) {
        repository.markCompleted(record.id, Date(1000));
    }
    // A completed record stays in the table and keeps its path tracked. If completion deleted the
    // row, the backfill would find the old run again and schedule the file anew.
    EXPECT_EQ(repository.backfillFromRecoveryOperations(std::chrono::minutes(10)), 0);
    EXPECT_TRUE(repository.nonCompletedRecords().empty());
}

// A backfill that looked for tracked paths before it held the write lock would miss the other
// process's uncommitted row and go on to schedule a file that is already cleaned up.
TEST(RecoveryArtifactCleanupConcurrencyTest, BackfillNeverResetsAPathAnotherProcessTracksMeanwhile) {
    testing::TemporaryDirectory root;
    const auto databaseURL = root / "Metadata" / "inkvault.sqlite";
    {
        MetadataStore store(databaseURL, nullptr);
        RecoveryOperationRepository(store).save(
            makeRun(501, RecoveryOperationKind::recoverThroughWord, "/Office/A.asd", 100));
    }
    auto cleaned = makeRecord(7, "/Office/A.asd", RecoveryArtifactCleanupState::completed, 700, 100, 650);
    cleaned.completedAt = Date(650);

    // The two processes take turns through marker files, so the order holds however loaded the machine.
    const auto insideTransaction = root / "inside-transaction";
    const auto backfillStarting = root / "backfill-starting";
    const auto signal = [](const std::filesystem::path& marker) { std::ofstream{marker}.put('1'); };
    const auto awaitSignal = [](const std::filesystem::path& marker) {
        // Gives up after 6000 waits of 10 ms, about a minute, so a process that died makes the
        // test fail instead of hang.
        for (int attempt = 0; attempt < 6000; ++attempt) {
            if (std::filesystem::exists(marker)) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    // Exit code 0 is success, 1 means that the backfill added a record, and 2 that the other
    // process did not signal in time.
    const auto statuses = testing::runInChildProcesses(2, [&](int process) {
        MetadataStore store(databaseURL, nullptr);
        RecoveryArtifactCleanupRepository repository(store);
        if (process == 0) {
            // The broker tracks the file and cleans it up, inside a transaction that stays open until the
            // other process has started its backfill (which then waits for the write lock).
            bool backfillStarted = false;
            store.withImmediateTransaction([&] {
                repository.upsert(cleaned);
                signal(insideTransaction);
                backfillStarted = awaitSignal(backfillStarting);
                // The marker is written just before the backfill call, so this pause gives the
                // call time to reach the lock. A slower process finds the committed row instead,
                // and the result is the same.
                std::this_thread::sleep_for(200ms);
            });
            return backfillStarted ? 0 : 2;
        }
        // Start-up maintenance of another process runs the backfill meanwhile.
        if (!awaitSignal(insideTransaction)) {
            return 2;
        }
        // Has to come before the call: the backfill blocks on the lock, which the first process
        // holds while it waits for this marker.
        signal(backfillStarting);
        return repository.backfillFromRecoveryOperations(std::chrono::minutes(10)) == 0 ? 0 : 1;
    });
    EXPECT_EQ(statuses, (std::vector<int>{0, 0}));

    MetadataStore store(databaseURL, nullptr);
    EXPECT_EQ(RecoveryArtifactCleanupRepository(store).record(std::string_view("/Office/A.asd")), cleaned);
}

}  // namespace
}  // namespace inkvault
