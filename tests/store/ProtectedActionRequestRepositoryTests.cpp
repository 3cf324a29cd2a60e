/*
 * Tests a SQLite-backed queue of work requests: queuing, matching against equal outstanding
 * requests, status changes, putting back stale work, failing a whole operation and listing.
 * Results are checked through the repository and, in many places, by raw SQL, so that a wrong
 * stored value can't hide behind the code that reads it back. The fixture's clock moves only when
 * a test advances it, which makes stored times exact. The concurrency tests open further stores on
 * the fixture's database file and check that competing callers still end up with one row or one
 * winner.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/store/ProtectedActionRequestRepository.hpp"
#include "tests/support/RepositoryTestSupport.hpp"

namespace inkvault {
namespace {

using testing::RepositoryFixture;
using testing::uuidNumber;

// The base class is constructed before the members, so the store, clock and UUID source already
// exist when `repository` is built from them.
struct RequestFixture : RepositoryFixture {
    ProtectedActionRequestRepository repository{store(), clock, uuids};

    /// A recovery hand-off of snapshot `number`, as the application enqueues it.
    ProtectedActionRequest enqueueRecovery(int number) {
        // The source is fixed while the operation follows the number: 1 gives operation 701, 2
        // gives 702. Two calls with the same number therefore agree in all identifiers and count
        // as the same work.
        return repository.enqueue(ProtectedActionKind::recoverThroughWord, uuidNumber(500),
                                  uuidNumber(number), uuidNumber(700 + number), std::nullopt);
    }
    // Counts in SQL rather than through list(), because list() leaves out rows it cannot decode.
    std::size_t rowCount() { return std::stoul(scalar("SELECT COUNT(*) FROM protected_action_request;")); }
};

// Reduces requests to their ids, keeping the order, so that one comparison checks both which
// requests were returned and how they were sorted.
std::vector<UUID> idsOf(const std::vector<ProtectedActionRequest>& requests) {
    std::vector<UUID> ids;
    for (const auto& request : requests) {
        ids.push_back(request.id);
    }
    return ids;
}

TEST(ProtectedActionRequestRepositoryTest, EnqueueStoresANewQueuedRequest) {
    RequestFixture fixture;
    const auto request = fixture.enqueueRecovery(1);
    // The new row's id and the snapshot number are both 1 here, but they are independent: the id
    // comes from the fixture's UUID source. Creation and update time are equal because the clock
    // has not moved.
    const ProtectedActionRequest expected{uuidNumber(1),
                                          ProtectedActionKind::recoverThroughWord,
                                          uuidNumber(500),
                                          uuidNumber(1),
                                          uuidNumber(701),
                                          std::nullopt,
                                          ProtectedActionStatus::queued,
                                          fixture.clock.now(),
                                          fixture.clock.now(),
                                          std::nullopt};
    EXPECT_EQ(request, expected);
    EXPECT_EQ(fixture.repository.list(), std::vector{expected});
    // typeof() tells a real NULL from an empty string, and the query also pins the text under
    // which the kind and status are stored.
    EXPECT_EQ(fixture.scalar("SELECT typeof(cleanup_record_id) || ' ' || kind || ' ' || status "
                             "FROM protected_action_request;"),
              "null recoverThroughWord queued");
}

TEST(ProtectedActionRequestRepositoryTest, EnqueueReturnsTheOutstandingEqualRequest) {
    RequestFixture fixture;
    const auto first = fixture.enqueueRecovery(1);
    // Moves the clock so that a newly inserted row, or an old one with refreshed times, would no
    // longer equal `first`.
    fixture.clock.advance(Seconds(10));
    EXPECT_EQ(fixture.enqueueRecovery(1), first);  // queued: same request, times unchanged
    ASSERT_TRUE(fixture.repository.markStatus(first.id, ProtectedActionStatus::running, std::nullopt,
                                              fixture.clock.now()));
    // A running request still counts as outstanding, so it is returned with its current status
    // instead of being queued a second time.
    const auto running = fixture.enqueueRecovery(1);
    EXPECT_EQ(running.id, first.id);
    EXPECT_EQ(running.status, ProtectedActionStatus::running);
    EXPECT_EQ(fixture.rowCount(), 1u);

    // Identifiers that differ only in being absent are different requests; so are other kinds.
    const auto withoutOperation = fixture.repository.enqueue(
        ProtectedActionKind::recoverThroughWord, uuidNumber(500), uuidNumber(1), std::nullopt, std::nullopt);
    EXPECT_NE(withoutOperation.id, first.id);
    const auto cleanup = fixture.repository.enqueue(ProtectedActionKind::cleanupArtifact, uuidNumber(500),
                                                    uuidNumber(1), std::nullopt, std::nullopt);
    EXPECT_NE(cleanup.id, withoutOperation.id);
    // Repeats the request that has no operation. In SQL, `NULL = NULL` is not true, so a lookup
    // comparing with plain `=` would miss the stored row and add a fourth one.
    EXPECT_EQ(fixture.repository
                  .enqueue(ProtectedActionKind::recoverThroughWord, uuidNumber(500), uuidNumber(1),
                           std::nullopt, std::nullopt)
                  .id,
              withoutOperation.id);
    // One row each for the recovery with an operation, the recovery without one, and the cleanup.
    EXPECT_EQ(fixture.rowCount(), 3u);

    // Once finished, the same work is queued anew.
    for (const auto status : {ProtectedActionStatus::completed, ProtectedActionStatus::failed}) {
        // In the first pass this returns the request left running above; in the second it returns
        // the one queued at the end of the first pass. Each pass therefore settles one request and
        // adds one.
        const auto outstanding = fixture.enqueueRecovery(1);
        fixture.repository.markStatus(outstanding.id, status, std::nullopt, fixture.clock.now());
        const auto again = fixture.enqueueRecovery(1);
        EXPECT_NE(again.id, outstanding.id);
        EXPECT_EQ(again.status, ProtectedActionStatus::queued);
    }
}

TEST(ProtectedActionRequestRepositoryTest, DuplicatesAreFoundBehindAnyNumberOfOlderRequests) {
    RequestFixture fixture;
    // Puts 250 settled requests in front of the one under test. Sharing one transaction avoids a
    // commit for each of the 500 writes, and it means enqueue and markStatus must also work while
    // a transaction is already open.
    fixture.store().withImmediateTransaction([&] {
        for (int number = 1; number <= 250; ++number) {
            const auto request = fixture.enqueueRecovery(number);
            fixture.repository.markStatus(request.id, ProtectedActionStatus::completed, std::nullopt,
                                          fixture.clock.now());
            fixture.clock.advance(Seconds(1));
        }
    });
    // A lookup that examined just a limited number of the oldest rows would see settled requests
    // alone, miss this one and add row 252.
    const auto first = fixture.enqueueRecovery(1000);
    fixture.clock.advance(Seconds(1));
    EXPECT_EQ(fixture.enqueueRecovery(1000), first);
    EXPECT_EQ(fixture.rowCount(), 251u);
}

TEST(ProtectedActionRequestRepositoryTest, ListByStatusWithLimitOldestFirst) {
    RequestFixture fixture;
    std::vector<UUID> all;
    for (int number = 1; number <= 4; ++number) {
        all.push_back(fixture.enqueueRecovery(number).id);
        // Insertion order and time order now run opposite ways, so a list sorted by insertion
        // would fail.
        fixture.clock.advance(Seconds(-1));  // each newer request is stored with an earlier time
    }
    // The clock now stands one second before the creation of all[3], so all[1] gets the earliest
    // update time of the four. It is still expected between all[2] and all[0], which shows that
    // sorting uses the creation time.
    fixture.repository.markStatus(all[1], ProtectedActionStatus::failed, "Gone.", fixture.clock.now());
    // Created at time 1, this is the oldest row, but its id cannot be parsed, so it can never
    // appear in a result.
    fixture.exec(
        "INSERT INTO protected_action_request VALUES ('bad', 'scanSource', NULL, NULL, NULL, NULL, "
        "'queued', 1, 1, NULL);");
    // Here only the optional source identifier is malformed. The row stays readable and the source
    // is reported as absent.
    fixture.exec("INSERT INTO protected_action_request VALUES ('" + uuidNumber(77).uuidString() +
                 "', 'scanSource', 'not-a-uuid', NULL, NULL, NULL, 'queued', 2, 2, NULL);");

    EXPECT_EQ(idsOf(fixture.repository.list()),
              (std::vector<UUID>{uuidNumber(77), all[3], all[2], all[1], all[0]}));
    // The limit applies before rows are decoded: the unreadable oldest row takes one place.
    EXPECT_EQ(idsOf(fixture.repository.list(ProtectedActionStatus::queued, 2)),
              std::vector<UUID>{uuidNumber(77)});
    // The three oldest queued rows are 'bad', 77 and all[3]; dropping the first leaves two
    // results.
    EXPECT_EQ(idsOf(fixture.repository.list(ProtectedActionStatus::queued, 3)),
              (std::vector<UUID>{uuidNumber(77), all[3]}));
    EXPECT_EQ(idsOf(fixture.repository.list(ProtectedActionStatus::failed)), std::vector<UUID>{all[1]});
    EXPECT_TRUE(fixture.repository.list(std::nullopt, 0).empty());
    // SQLite treats a negative LIMIT as no limit. Of the six rows, the five readable ones come
    // back.
    EXPECT_EQ(fixture.repository.list(std::nullopt, -1).size(), 5u);
    EXPECT_FALSE(fixture.repository.list(ProtectedActionStatus::queued, 2).at(0).sourceID);
}

TEST(ProtectedActionRequestRepositoryTest, OnlyAQueuedRequestCanBeMarkedRunning) {
    RequestFixture fixture;
    const auto request = fixture.enqueueRecovery(1);
    const Date later = fixture.clock.now() + 5;
    EXPECT_TRUE(
        fixture.repository.markStatus(request.id, ProtectedActionStatus::running, std::nullopt, later));
    // The refused call passes a later time, so the query below also proves that a refusal leaves
    // the update time alone: it stays at 1800000005, not 1800000006.
    EXPECT_FALSE(
        fixture.repository.markStatus(request.id, ProtectedActionStatus::running, std::nullopt, later + 1));
    EXPECT_EQ(fixture.scalar("SELECT status || ' ' || updated_at FROM protected_action_request;"),
              "running 1800000005.0");

    // The other transitions are set whatever the status is.
    EXPECT_TRUE(
        fixture.repository.markStatus(request.id, ProtectedActionStatus::failed, "Folder is gone.", later));
    // A failed request cannot go straight to running; it has to be queued again first, as the next
    // steps do.
    EXPECT_FALSE(
        fixture.repository.markStatus(request.id, ProtectedActionStatus::running, std::nullopt, later));
    EXPECT_TRUE(
        fixture.repository.markStatus(request.id, ProtectedActionStatus::queued, std::nullopt, later));
    // Going back to queued with no message must clear "Folder is gone.", otherwise the old error
    // would stay on a request that is waiting to run.
    EXPECT_EQ(fixture.scalar("SELECT status || typeof(error_message) FROM protected_action_request;"),
              "queuednull");
    EXPECT_TRUE(
        fixture.repository.markStatus(request.id, ProtectedActionStatus::running, std::nullopt, later));
    // An unknown id matches no row, and that is reported as false rather than as success.
    EXPECT_FALSE(fixture.repository.markStatus(uuidNumber(999), ProtectedActionStatus::completed,
                                               std::nullopt, later));
}

TEST(ProtectedActionRequestRepositoryTest, OnlyARequestRunningSinceBeforeTheLimitIsPutBack) {
    RequestFixture fixture;
    const auto request = fixture.enqueueRecovery(1);
    const Date t0 = fixture.clock.now();
    // The limit is compared with the time the request was marked running, and only an earlier time
    // counts as stale. With the limit at t0 + 10 and the request marked at t0 + 10, the call does
    // nothing; raising the limit by half a second makes it act.
    const Date limit = t0 + 10;
    // Still queued: there is nothing to put back.
    EXPECT_FALSE(fixture.repository.requeueStaleRunningRequest(request.id, limit, t0 + 20));
    ASSERT_TRUE(
        fixture.repository.markStatus(request.id, ProtectedActionStatus::running, std::nullopt, limit));
    // Running since exactly the limit is not stale yet.
    EXPECT_FALSE(fixture.repository.requeueStaleRunningRequest(request.id, limit, t0 + 20));
    EXPECT_TRUE(fixture.repository.requeueStaleRunningRequest(request.id, limit + 0.5, t0 + 20));
    // The update time becomes the third argument, t0 + 20, not the limit.
    EXPECT_EQ(fixture.scalar("SELECT status || ' ' || updated_at || ' ' || typeof(error_message) "
                             "FROM protected_action_request;"),
              "queued 1800000020.0 null");
    // Once back in the queue, a second waiter finds nothing to put back.
    EXPECT_FALSE(fixture.repository.requeueStaleRunningRequest(request.id, limit + 100, t0 + 21));

    // A settled request is never put back, however old.
    ASSERT_TRUE(fixture.repository.markStatus(request.id, ProtectedActionStatus::failed, "Gone.", t0 + 1));
    // Its update time, t0 + 1, lies far before the limit, so only the failed status keeps it from
    // being put back.
    EXPECT_FALSE(fixture.repository.requeueStaleRunningRequest(request.id, limit + 100, t0 + 22));
    EXPECT_EQ(fixture.scalar("SELECT status FROM protected_action_request;"), "failed");
}

TEST(ProtectedActionRequestRepositoryTest, FailingTheOutstandingRequestsOfAnOperation) {
    RequestFixture fixture;
    const auto queued = fixture.enqueueRecovery(1);
    // Shares operation 701 with `queued` but has another source and snapshot, so it is stored as a
    // request of its own.
    const auto running = fixture.repository.enqueue(ProtectedActionKind::recoverThroughWord, uuidNumber(501),
                                                    uuidNumber(2), uuidNumber(701), std::nullopt);
    fixture.repository.markStatus(running.id, ProtectedActionStatus::running, std::nullopt,
                                  fixture.clock.now());
    const auto completed =
        fixture.repository.enqueue(ProtectedActionKind::recoverThroughWord, uuidNumber(502), uuidNumber(3),
                                   uuidNumber(701), std::nullopt);
    fixture.repository.markStatus(completed.id, ProtectedActionStatus::completed, std::nullopt,
                                  fixture.clock.now());
    // Belongs to operation 702, so the call for 701 must leave it alone. The next request has no
    // operation at all and must not match either.
    const auto otherOperation = fixture.enqueueRecovery(2);
    const auto withoutOperation = fixture.repository.enqueue(
        ProtectedActionKind::cleanupArtifact, uuidNumber(500), uuidNumber(1), std::nullopt, uuidNumber(800));

    fixture.repository.failOutstandingRequests(uuidNumber(701), "Recovery stalled.", Date(1'900'000'000));
    // Joining text with NULL gives NULL in SQL, so a missing message is replaced by '-' to keep
    // the status readable.
    const auto statusOf = [&](const UUID& id) {
        return fixture.scalar(
            "SELECT status || ' ' || IFNULL(error_message, '-') FROM protected_action_request "
            "WHERE id = '" +
            id.uuidString() + "';");
    };
    EXPECT_EQ(statusOf(queued.id), "failed Recovery stalled.");
    EXPECT_EQ(statusOf(running.id), "failed Recovery stalled.");
    EXPECT_EQ(statusOf(completed.id), "completed -");
    EXPECT_EQ(statusOf(otherOperation.id), "queued -");
    EXPECT_EQ(statusOf(withoutOperation.id), "queued -");
}

TEST(ProtectedActionRequestRepositoryTest, OfSeveralProcessorsExactlyOneRunsARequest) {
    RequestFixture fixture;
    constexpr int processes = 6;
    const auto request = fixture.enqueueRecovery(1);
    const auto statuses = testing::runInChildProcesses(processes, [&](int) {
        // An SQLite connection must not be carried into a child process, so each child opens its
        // own on the shared file.
        MetadataStore store(fixture.databaseURL(), nullptr);
        const ProtectedActionRequestRepository repository(store);
        return repository.markStatus(request.id, ProtectedActionStatus::running, std::nullopt,
                                     Date(1'900'000'000))
                   ? 0
                   : 1;
    });
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), 1);
    // Together with the count above this accounts for all six children: one winner and five
    // refusals, with no child ending in some other way.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 1), processes - 1);
}

TEST(ProtectedActionRequestRepositoryTest, AnEnqueueWaitsForAnEqualRequestAnotherProcessIsQueuing) {
    RequestFixture fixture;
    MetadataStore otherStore(fixture.databaseURL(), nullptr);
    // Random identifiers: the two processes never make the same one.
    const ProtectedActionRequestRepository other(otherStore, fixture.clock, RandomUUIDSource::shared());
    // Declared outside the lambdas so that both results outlive them. The assertion below makes
    // sure both enqueues ran before the values are read.
    std::optional<ProtectedActionRequest> queuedByOther;
    std::optional<ProtectedActionRequest> queuedHere;

    testing::interleave(
        otherStore,
        [&] {
            queuedByOther = other.enqueue(ProtectedActionKind::recoverThroughWord, uuidNumber(500),
                                          uuidNumber(1), uuidNumber(701), std::nullopt);
        },
        [&] { queuedHere = fixture.enqueueRecovery(1); });

    ASSERT_TRUE(queuedByOther && queuedHere);
    // Compares whole records, not just ids. The times can agree because both repositories use the
    // fixture's clock.
    EXPECT_EQ(*queuedHere, *queuedByOther);
    EXPECT_EQ(fixture.rowCount(), 1u);
}

TEST(ProtectedActionRequestRepositoryTest, ProcessesEnqueuingTheSameWorkAtOnceGetOneRequest) {
    RequestFixture fixture;
    constexpr int processes = 6;
    const auto statuses = testing::runInChildProcesses(processes, [&](int) {
        MetadataStore store(fixture.databaseURL(), nullptr);
        const ProtectedActionRequestRepository repository(store);
        // Three of the four identifiers are absent, so the match between processes also has to
        // treat missing values as equal.
        repository.enqueue(ProtectedActionKind::scanSource, uuidNumber(500), std::nullopt, std::nullopt,
                           std::nullopt);
        return 0;
    });
    // Checks that each child got past its enqueue; otherwise a single row could simply mean that
    // the others had failed.
    EXPECT_EQ(statuses, std::vector<int>(processes, 0));
    EXPECT_EQ(fixture.rowCount(), 1u);
}

}  // namespace
}  // namespace inkvault
