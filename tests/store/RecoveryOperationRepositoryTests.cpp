/*
 * Checks how recovery runs are created, replaced, updated, looked up and pruned. Runs are mostly
 * saved with fixed times, and the fixture's clock moves when a test advances it, so a stored time
 * tells which call wrote it. Raw SQL changes one row to show what happens to a value that does not
 * decode. The last test lets two processes write different columns of one run at overlapping times
 * and expects both writes to survive.
 */
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "tests/support/RepositoryTestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using enum RecoveryOperationStatus;
using testing::uuidNumber;
using testing::RepositoryFixture;

const UUID snapshotA = uuidNumber(101);
const UUID snapshotB = uuidNumber(102);
const UUID sourceA = uuidNumber(201);
const UUID sourceB = uuidNumber(202);
// The time at which the fixture's clock starts. The stale-run test relies on it, and the literal
// 1800000000.0 in the expected rows is the same value.
constexpr double t0 = 1'800'000'000;

// Equal arguments give equal runs, message included, so a test can build the expected value with a
// second call instead of keeping the first.
RecoveryOperation makeOperation(int number, RecoveryOperationKind kind, RecoveryOperationStatus status,
                                double createdAt, double updatedAt, const UUID& snapshotID = snapshotA,
                                const UUID& sourceID = sourceA) {
    return RecoveryOperation{
        .id = uuidNumber(number),
        .snapshotID = snapshotID,
        .sourceID = sourceID,
        .kind = kind,
        .status = status,
        .message = "Message " + std::to_string(number),
        .artifactPath = std::nullopt,
        .createdAt = Date(createdAt),
        .updatedAt = Date(updatedAt),
    };
}

/// A clock that moves one second forward every time it is read.
class SteppingClock final : public Clock {
  public:
    Date now() const override { return Date(next_++); }

  private:
    // now() is const in the interface, so the counter has to be mutable to advance on a read.
    mutable double next_ = 1;
};

struct RecoveryOperationRepositoryTest : ::testing::Test {
    RepositoryFixture fixture;
    RecoveryOperationRepository repository{fixture.store(), fixture.clock, fixture.uuids};

    std::vector<int> numbers(const std::vector<RecoveryOperation>& operations) {
        std::vector<int> result;
        for (const auto& operation : operations) {
            result.push_back(std::stoi(operation.id.uuidString().substr(24)));
        }
        return result;
    }
};

// Each case starts with run 1, created at 1800000000, and acts ten seconds later. A time ending in
// 10.0 was therefore written by the mutation, and one still ending in 00.0 was kept.
TEST_F(RecoveryOperationRepositoryTest, Mutations) {
    struct Case {
        const char* name;
        std::function<void(RecoveryOperationRepository&, ManualClock&)> mutation;
        std::vector<std::string> expected;
    };
    const std::string id1 = "'00000000-0000-0000-0000-000000000001'";
    const std::string id2 = "'00000000-0000-0000-0000-000000000002'";
    const std::string snapshot = "'00000000-0000-0000-0000-000000000101'";
    const std::string source = "'00000000-0000-0000-0000-000000000201'";
    const std::string stored =
        id1 + "|" + snapshot + "|" + source + "|'recoverThroughWord'|'queued'|'Queued'|'/Office/AR.asd'|";
    const std::vector<Case> cases = {
        {"create stores a new run created and updated now",
         [](auto& r, auto&) {
             r.create(snapshotA, sourceA, RecoveryOperationKind::restoreCopy, running, "Copying");
         },
         {stored + "1800000000.0|1800000000.0",
          id2 + "|" + snapshot + "|" + source +
              "|'restoreCopy'|'running'|'Copying'|NULL|1800000010.0|1800000010.0"}},
        {"save replaces every column, an absent path with NULL",
         [](auto& r, auto&) {
             // Saving takes the times 5 and 6 as given, whatever the clock says. Unlike update, it
             // also wipes the stored path when the record has none.
             auto operation =
                 makeOperation(1, RecoveryOperationKind::restoreCopy, completed, 5, 6, snapshotA, sourceA);
             operation.message = "Done";
             r.save(operation);
         },
         {id1 + "|" + snapshot + "|" + source + "|'restoreCopy'|'completed'|'Done'|NULL|5.0|6.0"}},
        {"update without a path keeps the stored one and moves only the update time",
         [](auto& r, auto&) {
             const auto updated = r.update(uuidNumber(1), copiedToRecoveryFolder, "Copied");
             // A failed ASSERT_TRUE leaves just this lambda, so the comparison of the table
             // further down still runs.
             ASSERT_TRUE(updated);
             EXPECT_EQ(updated->artifactPath, "/Office/AR.asd");
         },
         {id1 + "|" + snapshot + "|" + source +
          "|'recoverThroughWord'|'copiedToRecoveryFolder'|'Copied'|'/Office/"
          "AR.asd'|1800000000.0|1800000010.0"}},
        {"update with a path replaces it",
         [](auto& r, auto&) {
             r.update(uuidNumber(1), openedInWord, "Opened", std::string("/Office/New.asd"));
         },
         {id1 + "|" + snapshot + "|" + source +
          "|'recoverThroughWord'|'openedInWord'|'Opened'|'/Office/New.asd'|1800000000.0|1800000010.0"}},
        {"update of an unknown run writes nothing",
         [](auto& r, auto&) { EXPECT_FALSE(r.update(uuidNumber(9), failed, "Failed")); },
         {stored + "1800000000.0|1800000000.0"}},
    };
    for (const auto& c : cases) {
        RepositoryFixture local;
        RecoveryOperationRepository r(local.store(), local.clock, local.uuids);
        r.create(snapshotA, sourceA, RecoveryOperationKind::recoverThroughWord, queued, "Queued",
                 std::string("/Office/AR.asd"));
        local.clock.advance(Seconds(10));
        c.mutation(r, local.clock);
        EXPECT_EQ(local.dump("recovery_operation", {"id", "snapshot_id", "source_id", "kind", "status",
                                                    "message", "artifact_path", "created_at", "updated_at"}),
                  c.expected)
            << c.name;
    }
}

// Creation and update times come from two separate reads of the clock. The stepping clock makes
// them 1 and 2, while a clock that stands still between the reads would hide their order.
TEST_F(RecoveryOperationRepositoryTest, CreateReadsTheClockForCreationFirst) {
    SteppingClock clock;
    RecoveryOperationRepository stepping(fixture.store(), clock, fixture.uuids);
    const auto created =
        stepping.create(snapshotA, sourceA, RecoveryOperationKind::restoreCopy, queued, "Queued");
    EXPECT_EQ(created.createdAt, Date(1));
    EXPECT_EQ(created.updatedAt, Date(2));
    EXPECT_EQ(stepping.operation(created.id), created);
}

// Runs 2 and 3 share update time 200, so the creation times 20 and 30 put 3 first. Run 4 has the
// latest update but belongs to another snapshot.
TEST_F(RecoveryOperationRepositoryTest, NewestFirstByUpdateThenCreation) {
    using enum RecoveryOperationKind;
    repository.save(makeOperation(1, restoreCopy, completed, 10, 100));
    repository.save(makeOperation(2, restoreCopy, completed, 20, 200));
    repository.save(makeOperation(3, recoverThroughWord, failed, 30, 200));
    repository.save(makeOperation(4, restoreCopy, completed, 40, 900, snapshotB));

    EXPECT_EQ(numbers(repository.recentOperations(snapshotA, 10)), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(numbers(repository.recentOperations(snapshotA, 2)), (std::vector<int>{3, 2}));
    EXPECT_TRUE(repository.recentOperations(snapshotA, 0).empty());
    EXPECT_EQ(repository.latestOperation(snapshotA), makeOperation(3, recoverThroughWord, failed, 30, 200));

    // A row that does not decode is left out of lists and stops the latest lookup.
    fixture.raw->exec("UPDATE recovery_operation SET status = 'Failed' WHERE id = '" +
                     uuidNumber(3).uuidString() + "';");
    EXPECT_EQ(numbers(repository.recentOperations(snapshotA, 10)), (std::vector<int>{2, 1}));
    // The limit counts rows before decoding: 3 and 2 fill the two places, 3 is then dropped, and
    // run 1 does not move up.
    EXPECT_EQ(numbers(repository.recentOperations(snapshotA, 2)), (std::vector<int>{2}));
    // The lookup stays with the newest row and does not fall back to run 2 when that row fails to
    // decode.
    EXPECT_FALSE(repository.latestOperation(snapshotA));
    EXPECT_FALSE(repository.operation(uuidNumber(3)));
    EXPECT_EQ(repository.operation(uuidNumber(2)), makeOperation(2, restoreCopy, completed, 20, 200));
}

// Runs 4, 5 and 6 have the latest updates, and each differs from the wanted run in one respect:
// kind, source or snapshot. With true as the last argument, a run counts while it is queued,
// running or copiedToRecoveryFolder, but not once it is opened, completed or failed.
TEST_F(RecoveryOperationRepositoryTest, LatestOperationOfAKindSnapshotAndSource) {
    using enum RecoveryOperationKind;
    repository.save(makeOperation(1, recoverThroughWord, openedInWord, 10, 100));
    repository.save(makeOperation(2, recoverThroughWord, completed, 10, 300));
    repository.save(makeOperation(3, recoverThroughWord, failed, 10, 200));
    repository.save(makeOperation(4, restoreCopy, queued, 10, 900));
    repository.save(makeOperation(5, recoverThroughWord, running, 10, 900, snapshotA, sourceB));
    repository.save(makeOperation(6, recoverThroughWord, queued, 10, 900, snapshotB, sourceA));

    EXPECT_FALSE(repository.latestOperation(recoverThroughWord, snapshotA, sourceA, true));
    EXPECT_EQ(repository.latestOperation(recoverThroughWord, snapshotA, sourceA, false)->id, uuidNumber(2));

    // Saving with id 7 replaces the run of the previous round, so each status is tried alone. Its
    // update time 50 is older than those of the finished runs, which must not hide it.
    for (const auto status : {queued, running, copiedToRecoveryFolder}) {
        repository.save(makeOperation(7, recoverThroughWord, status, 10, 50));
        EXPECT_EQ(repository.latestOperation(recoverThroughWord, snapshotA, sourceA, true)->id,
                  uuidNumber(7));
    }
    EXPECT_EQ(repository.latestOperation(recoverThroughWord, snapshotA, sourceA, false)->id, uuidNumber(2));
    EXPECT_EQ(repository.latestOperation(restoreCopy, snapshotA, sourceA, true)->id, uuidNumber(4));
}

// The first cut-off, 100, applies to completed and opened runs, the second, 70, to failed ones.
// Runs 1 (99), 3 (50) and 5 (60) go. Run 4 at 80 stays although it is older than the first
// cut-off, and the three unfinished runs stay despite an update time of 1.
TEST_F(RecoveryOperationRepositoryTest, PruneBySuccessAndFailureAge) {
    using enum RecoveryOperationKind;
    repository.save(makeOperation(1, restoreCopy, completed, 0, 99));
    repository.save(makeOperation(2, restoreCopy, completed, 0, 100));  // at the cut-off: stays
    repository.save(makeOperation(3, recoverThroughWord, openedInWord, 0, 50));
    repository.save(makeOperation(4, recoverThroughWord, failed, 0, 80));
    repository.save(makeOperation(5, recoverThroughWord, failed, 0, 60));
    repository.save(makeOperation(6, restoreCopy, queued, 0, 1));
    repository.save(makeOperation(7, restoreCopy, running, 0, 1));
    repository.save(makeOperation(8, recoverThroughWord, copiedToRecoveryFolder, 0, 1));

    EXPECT_EQ(repository.prune(Date(100), Date(70)), 3);
    EXPECT_EQ(fixture.rows("SELECT CAST(substr(id, 25) AS INTEGER) FROM recovery_operation ORDER BY id;"),
              (std::vector<std::string>{"2", "4", "6", "7", "8"}));
    EXPECT_EQ(repository.prune(Date(100), Date(70)), 0);
    EXPECT_EQ(fixture.rows("SELECT COUNT(*) FROM recovery_operation;"), (std::vector<std::string>{"5"}));
}

TEST_F(RecoveryOperationRepositoryTest, StaleRunIsMarkedFailedAndStaysNewest) {
    using enum RecoveryOperationKind;
    // The update time falls between the stale run's creation at t0 and its failure mark at t0 +
    // 121, so this run is the newest until the stale one is updated.
    repository.save(makeOperation(50, recoverThroughWord, completed, t0 - 100, t0 + 60));
    const auto stale =
        repository.create(snapshotA, sourceA, recoverThroughWord, queued, "Waiting for the broker.");

    // The repository does not judge staleness: a stalled run still counts as active.
    fixture.clock.advance(Seconds(121));
    EXPECT_EQ(repository.latestOperation(recoverThroughWord, snapshotA, sourceA, true), stale);
    EXPECT_EQ(repository.latestOperation(snapshotA)->id, uuidNumber(50));

    // The run works out the message for a given time, and the caller writes it through update.
    // Once the run has failed, the same question yields no message.
    const auto message = repository.operation(stale.id)->staleFailureMessage(fixture.clock.now());
    ASSERT_TRUE(message);
    const auto failedRun = repository.update(stale.id, failed, *message);
    ASSERT_TRUE(failedRun);
    EXPECT_EQ(failedRun->createdAt, Date(t0));
    EXPECT_EQ(failedRun->updatedAt, Date(t0 + 121));
    EXPECT_EQ(repository.operation(stale.id), failedRun);
    EXPECT_FALSE(failedRun->staleFailureMessage(fixture.clock.now() + 1000));

    EXPECT_EQ(numbers(repository.recentOperations(snapshotA, 10)), (std::vector<int>{1, 50}));
    EXPECT_FALSE(repository.latestOperation(recoverThroughWord, snapshotA, sourceA, true));
    EXPECT_EQ(repository.latestOperation(recoverThroughWord, snapshotA, sourceA, false), failedRun);

    // Its age for pruning counts from when it was marked failed, not from its creation.
    EXPECT_EQ(repository.prune(Date(t0 + 200), Date(t0 + 100)), 1);
    EXPECT_EQ(numbers(repository.recentOperations(snapshotA, 10)), (std::vector<int>{1}));
}

// An update that read the run before it held the write lock would see no path yet, and could write
// that absence over the path the other process commits.
TEST(RecoveryOperationConcurrencyTest, UpdateKeepsWhatAnotherProcessCommitsMeanwhile) {
    testing::TemporaryDirectory root;
    const auto databaseURL = root / "Metadata" / "inkvault.sqlite";
    // Declared outside the block so that the id outlives the store it was created with; each child
    // process then opens a store of its own.
    UUID id;
    {
        MetadataStore store(databaseURL, nullptr);
        id = RecoveryOperationRepository(store)
                 .create(snapshotA, sourceA, RecoveryOperationKind::recoverThroughWord, running, "Copying")
                 .id;
    }
    const auto statuses = testing::runInChildProcesses(2, [&](int process) {
        MetadataStore store(databaseURL, nullptr);
        if (process == 0) {
            // The broker records the placed file and keeps its transaction open for a while.
            std::this_thread::sleep_for(100ms);
            // By these delays the transaction is open from about 100 to 600 ms, and the update at
            // about 300 ms falls inside it. An immediate transaction takes SQLite's write lock at
            // once, so the update has to wait for the commit.
            store.withImmediateTransaction([&] {
                // Sets the path alone and leaves status and message to the other process.
                store.execute("UPDATE recovery_operation SET artifact_path = ? WHERE id = ?;",
                              {"/Office/Recovered.asd", id.uuidString()});
                std::this_thread::sleep_for(500ms);
            });
            return 0;
        }
        // The window marks the run while that transaction is open.
        std::this_thread::sleep_for(300ms);
        // An update that finds no run returns nothing, which becomes exit code 1 here.
        return RecoveryOperationRepository(store).update(id, openedInWord, "Opened in Word.") ? 0 : 1;
    });
    EXPECT_EQ(statuses, (std::vector<int>{0, 0}));

    MetadataStore store(databaseURL, nullptr);
    const auto stored = RecoveryOperationRepository(store).operation(id);
    ASSERT_TRUE(stored);
    // Status and message come from the second process and the path from the first, so neither
    // write undid the other.
    EXPECT_EQ(stored->status, openedInWord);
    EXPECT_EQ(stored->message, "Opened in Word.");
    EXPECT_EQ(stored->artifactPath, "/Office/Recovered.asd");
}

}  // namespace
}  // namespace inkvault
