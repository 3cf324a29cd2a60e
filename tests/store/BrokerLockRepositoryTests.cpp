/*
 * Tests the broker_lock row through which competing broker instances agree on one holder.
 * LockFixture passes explicit times to acquireOrRefresh(), so staleness is tested without waiting,
 * and row() shows the whole stored row after each attempt. The tests follow a lock from taking and
 * refreshing to takeover and release, then through an unreadable row and a surrounding
 * transaction. The last one lets several processes compete for the same stale lock.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "tests/support/RepositoryTestSupport.hpp"

namespace inkvault {
namespace {

using testing::RepositoryFixture;

constexpr std::string_view mainLock = BrokerLock::mainLockID;
constexpr std::chrono::seconds staleThreshold{20};

// The base class is constructed before the member, so store() is ready when the repository is
// initialised from it.
struct LockFixture : RepositoryFixture {
    BrokerLockRepository repository{store()};

    // True means that the instance holds the lock after the call, whether it took it, refreshed it
    // or took it over.
    bool acquire(std::string_view instance, std::int64_t pid, double at, std::string_view version = "1.0") {
        return repository.acquireOrRefresh(instance, pid, version, Date(at), staleThreshold, mainLock);
    }
    // In SQL, joining with a NULL gives NULL, so a missing column would spoil the whole text
    // instead of going unnoticed.
    std::string row() {
        return scalar(
            "SELECT lock_id || ' ' || broker_pid || ' ' || broker_instance_id || ' ' || acquired_at || ' ' "
            "|| "
            "heartbeat_at || ' ' || app_version FROM broker_lock;");
    }
};

TEST(BrokerLockRepositoryTest, TakeRefreshHoldAndTakeOverAtTheStaleThreshold) {
    LockFixture fixture;
    constexpr double t = 1'800'000'000;
    struct Step {
        std::string instance;
        std::int64_t pid;
        double at;
        std::string version;
        bool acquired;
        std::string row;
    };
    // The steps build on each other and must stay in this order. A refresh by the holder replaces
    // pid, version and heartbeat but keeps acquired_at, as in step two, where it stays at t while
    // the heartbeat moves to t + 5. A takeover sets both times anew.
    const std::vector<Step> steps = {
        {"A", 100, t, "1.0", true, "main 100 A 1800000000.0 1800000000.0 1.0"},
        {"A", 101, t + 5, "1.1", true, "main 101 A 1800000000.0 1800000005.0 1.1"},
        {"B", 200, t + 25, "2.0", false, "main 101 A 1800000000.0 1800000005.0 1.1"},   // age exactly 20
        {"a", 300, t + 25, "2.0", false, "main 101 A 1800000000.0 1800000005.0 1.1"},   // letter case counts
        {"B", 200, t + 25.5, "2.0", true, "main 200 B 1800000025.5 1800000025.5 2.0"},  // age 20.5
        {"B", 201, t + 500, "2.0", true,
         "main 201 B 1800000025.5 1800000500.0 2.0"},  // stale holder refreshes
        {"C", 300, t + 480, "3.0", false,
         "main 201 B 1800000025.5 1800000500.0 2.0"},  // heartbeat exactly 20 s in the future
        {"C", 300, t + 479.5, "3.0", true,
         "main 300 C 1800000479.5 1800000479.5 3.0"},  // further ahead: the clock was set back
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.instance + " at +" + std::to_string(step.at - t));
        EXPECT_EQ(fixture.acquire(step.instance, step.pid, step.at, step.version), step.acquired);
        // The row is compared after refusals too, since a refused attempt must not leave traces in
        // it.
        EXPECT_EQ(fixture.row(), step.row);
    }
    const auto lock = fixture.repository.load(mainLock);
    ASSERT_TRUE(lock);
    EXPECT_EQ(*lock, (BrokerLock{"main", 300, "C", Date(t + 479.5), Date(t + 479.5), "3.0"}));
    EXPECT_FALSE(fixture.repository.load("other"));
}

TEST(BrokerLockRepositoryTest, OwnershipAndReleaseOnlyByTheHolder) {
    LockFixture fixture;
    EXPECT_FALSE(fixture.repository.ownsLock("A", mainLock));
    fixture.repository.releaseIfOwned("A", mainLock);  // no row: no error

    ASSERT_TRUE(fixture.acquire("A", 1, 1000));
    // The heartbeat is 100 seconds old here, well past the threshold of 20.
    ASSERT_TRUE(fixture.acquire("B", 2, 1100));  // takes over the stale lock
    EXPECT_FALSE(fixture.repository.ownsLock("A", mainLock));
    EXPECT_TRUE(fixture.repository.ownsLock("B", mainLock));
    EXPECT_FALSE(fixture.repository.ownsLock("b", mainLock));
    EXPECT_FALSE(fixture.repository.ownsLock("B", "other"));

    // Releasing a lock held by someone else, or under a name in different letter case, is ignored
    // without an error.
    fixture.repository.releaseIfOwned("A", mainLock);
    fixture.repository.releaseIfOwned("b", mainLock);
    EXPECT_TRUE(fixture.repository.ownsLock("B", mainLock));

    fixture.repository.releaseIfOwned("B", mainLock);
    EXPECT_FALSE(fixture.repository.load(mainLock));
    EXPECT_FALSE(fixture.repository.ownsLock("B", mainLock));
    // B's heartbeat at 1100 is just one second old, so C can get the lock only because it was
    // released.
    EXPECT_TRUE(fixture.acquire("C", 3, 1101));  // free again
}

TEST(BrokerLockRepositoryTest, ARowThatCannotBeReadCountsAsNoLock) {
    LockFixture fixture;
    fixture.exec("INSERT INTO broker_lock VALUES ('main', 1, 'A', 1800000000, 'not a number', '1.0');");
    EXPECT_FALSE(fixture.repository.load(mainLock));
    EXPECT_FALSE(fixture.repository.ownsLock("A", mainLock));
    // One second after the row's acquired_at the lock would still be fresh, but with an unreadable
    // heartbeat it does not block B, which overwrites the row.
    EXPECT_TRUE(fixture.acquire("B", 2, 1'800'000'001));
    EXPECT_EQ(fixture.row(), "main 2 B 1800000001.0 1800000001.0 1.0");
}

TEST(BrokerLockRepositoryTest, InsideAnOuterTransactionTheWriteJoinsIt) {
    LockFixture fixture;
    auto& store = fixture.store();
    // The result inside the transaction is true, yet the lock is gone after the rollback. A caller
    // may rely on the result only once its own transaction has committed.
    EXPECT_THROW(store.withImmediateTransaction([&] {
        EXPECT_TRUE(fixture.acquire("A", 1, 1000));
        throw std::runtime_error("outer failed");
    }),
                 std::runtime_error);
    EXPECT_FALSE(fixture.repository.load(mainLock));

    store.withImmediateTransaction([&] { EXPECT_TRUE(fixture.acquire("A", 1, 1000)); });
    EXPECT_TRUE(fixture.repository.ownsLock("A", mainLock));
    // A second "BEGIN IMMEDIATE" inside the outer transaction would have failed and been logged.
    EXPECT_TRUE(testing::readLines(fixture.logger->logFileURL()).empty());
}

TEST(BrokerLockRepositoryTest, ExactlyOneOfSeveralProcessesWinsAtTheSameInstant) {
    LockFixture fixture;
    constexpr int processes = 6;
    constexpr int rounds = 5;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round starts from a lock that went stale, so every contender may take it over.
        const double now = 1'800'000'000 + 100.0 * round;
        // The lock is 30 seconds old at `now`, so it is stale. This call also has to displace the
        // winner of the previous round, whose heartbeat is then 70 seconds old.
        ASSERT_TRUE(fixture.acquire("stale", 1, now - 30));
        const auto statuses = testing::runInChildProcesses(processes, [&](int process) {
            MetadataStore store(fixture.databaseURL(), nullptr);
            const BrokerLockRepository repository(store);
            return repository.acquireOrRefresh("child-" + std::to_string(process), 1000 + process, "1.0",
                                               Date(now), staleThreshold, mainLock)
                       ? 0
                       : 1;
        });
        int winners = 0;
        int winner = -1;
        for (int process = 0; process < processes; ++process) {
            // Any status other than 0 or 1 means that a child failed instead of winning or losing,
            // and must not be counted as a loser.
            ASSERT_TRUE(statuses[process] == 0 || statuses[process] == 1) << statuses[process];
            if (statuses[process] == 0) {
                ++winners;
                winner = process;
            }
        }
        ASSERT_EQ(winners, 1);
        const auto lock = fixture.repository.load(mainLock);
        ASSERT_TRUE(lock);
        EXPECT_EQ(lock->brokerInstanceID, "child-" + std::to_string(winner));
        EXPECT_EQ(lock->brokerPID, 1000 + winner);
        // All children use the same time, so once one has won, the others see a heartbeat of age 0
        // and are refused.
        EXPECT_EQ(lock->acquiredAt, Date(now));
    }
}

}  // namespace
}  // namespace inkvault
