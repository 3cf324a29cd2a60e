/*
 * Drives four store repositories over rows whose identifiers have been rewritten in lower case by
 * raw SQL. Each test saves a row through its repository, lowers the stored text, then takes the
 * row through its changes by UUID and reads the table back with SQL. The stored id is part of the
 * compared text, so a check passes only when the change reached the lower-case row and left its
 * spelling alone. Within a test the steps build on each other: every call starts from the status
 * the previous one left.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/store/ProtectedActionRequestRepository.hpp"
#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "tests/support/RepositoryTestSupport.hpp"

// Rows whose identifier another writer stored in lower case: every operation that reads such a row
// and then changes it changes that row (instead of binding the upper-case text and changing none),
// and no operation adds a second row beside it.

namespace inkvault {
namespace {

using testing::RepositoryFixture;

// The text needs letters among its digits: lower() would leave an all-digit identifier as it is,
// and the tests would then prove nothing. The result is dereferenced unchecked, so the literal has
// to parse.
const UUID rowID = *UUID::fromString("ABCDEF01-2345-4678-9ABC-DEF012345678");
// Has to stay the same identifier as rowID, since it is compared with the raw column text.
const std::string lowerCaseID = "abcdef01-2345-4678-9abc-def012345678";
const UUID otherID = *UUID::fromString("FEDCBA98-7654-4321-8FED-CBA987654321");
// Seconds. Steps add small offsets so that a stored time tells which call wrote it: t0 + 5 reads
// back as 1800000005.0.
constexpr double t0 = 1'800'000'000;

// lowerIdentifiers changes the id column alone. A table that holds the identifier in a second
// column needs its own UPDATE, as in the request test.
struct LowerCaseFixture : RepositoryFixture {
    /// Rewrites every identifier of the table in lower case, as another writer would store it.
    void lowerIdentifiers(const std::string& table) { exec("UPDATE " + table + " SET id = lower(id);"); }
    /// The status (or other expression) of the one row of `table`, and how many rows there are.
    std::string only(const std::string& table, const std::string& expression) {
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns
        // a string.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + table + ";"), "1");
        // In SQL, joining with NULL gives NULL, so the expression should name only columns that
        // are set at that step.
        return scalar("SELECT id || ' ' || " + expression + " FROM " + table + ";");
    }
};

TEST(LowerCaseIdentifierTest, AStagedRowIsClaimedOnceAndMarkedLikeAnyOther) {
    LowerCaseFixture fixture;
    const StagedCandidateRepository queue(fixture.store());
    StagedCandidate candidate;
    candidate.id = rowID;
    candidate.sourceID = otherID;
    candidate.originalDisplayPath = "/Users/a/Word/Doc.asd";
    candidate.stagedRelativePath = rowID.uuidString() + ".asd";
    candidate.observedSize = 10;
    candidate.status = StagedCandidateStatus::staged;
    candidate.stagedAt = Date(t0);
    candidate.updatedAt = Date(t0);
    queue.insert(candidate);
    fixture.lowerIdentifiers("staged_candidate");

    // Claiming reads the row and then updates it. Were the update to match nothing, the row would
    // stay staged and the second claim below would hand it out again.
    const auto claimed = queue.claimNext("helper", Date(t0 + 1));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->id, rowID);
    EXPECT_EQ(fixture.only("staged_candidate", "status || ' ' || attempt_count"),
              lowerCaseID + " ingesting 1");
    EXPECT_FALSE(queue.claimNext("helper", Date(t0 + 2)));  // the queue moves on

    // Puts the row back in the queue so that it can be claimed a second time.
    queue.markStaged(rowID, Date(t0 + 3));
    EXPECT_EQ(fixture.only("staged_candidate", "status"), lowerCaseID + " staged");
    ASSERT_TRUE(queue.claimNext("helper", Date(t0 + 4)));
    queue.markFailed(rowID, "could not read", Date(t0 + 5));
    EXPECT_EQ(fixture.only("staged_candidate", "status || ' ' || error_message"),
              lowerCaseID + " failed could not read");
    // Accepted after a failure too. The count ends at 2 because the row was claimed twice; the
    // marks in between add nothing to it.
    queue.markIngested(rowID, "hash", Date(t0 + 6));
    EXPECT_EQ(fixture.only("staged_candidate", "status || ' ' || sha256 || ' ' || attempt_count"),
              lowerCaseID + " ingested hash 2");
}

TEST(LowerCaseIdentifierTest, AQueuedRequestIsRunOnceAndSettled) {
    LowerCaseFixture fixture;
    const ProtectedActionRequestRepository requests(fixture.store(), fixture.clock, fixture.uuids);
    requests.save(ProtectedActionRequest{rowID, ProtectedActionKind::recoverThroughWord, otherID, otherID,
                                         otherID, std::nullopt, ProtectedActionStatus::queued, Date(t0),
                                         Date(t0), std::nullopt});
    // Both columns get the lowered id, since the right-hand sides read the row as it was before
    // the update. The row can then be found by rowID through either column.
    fixture.exec("UPDATE protected_action_request SET id = lower(id), recovery_operation_id = lower(id);");

    const auto queued = requests.list(ProtectedActionStatus::queued);
    // Stops the test here on an empty list, as front() below would be undefined.
    ASSERT_EQ(queued.size(), 1u);
    // Uses the identifier as read back from the lower-case row, the way a caller working through
    // the list would.
    EXPECT_TRUE(
        requests.markStatus(queued.front().id, ProtectedActionStatus::running, std::nullopt, Date(t0 + 1)));
    EXPECT_TRUE(requests.list(ProtectedActionStatus::queued).empty());  // taken, so never run again
    // The row is already running, so a second start changes nothing and returns false.
    EXPECT_FALSE(requests.markStatus(rowID, ProtectedActionStatus::running, std::nullopt, Date(t0 + 2)));
    EXPECT_EQ(fixture.only("protected_action_request", "status"), lowerCaseID + " running");

    // The request is running by now, not queued, and still counts as outstanding.
    requests.failOutstandingRequests(rowID, "The recovery was given up.", Date(t0 + 3));
    EXPECT_EQ(fixture.only("protected_action_request", "status || ' ' || error_message"),
              lowerCaseID + " failed The recovery was given up.");
    EXPECT_TRUE(requests.markStatus(rowID, ProtectedActionStatus::completed, std::nullopt, Date(t0 + 4)));
    EXPECT_EQ(fixture.only("protected_action_request", "status"), lowerCaseID + " completed");
}

TEST(LowerCaseIdentifierTest, ARecoveryOperationIsUpdatedInPlace) {
    LowerCaseFixture fixture;
    RecoveryOperationRepository operations(fixture.store(), fixture.clock, fixture.uuids);
    operations.save(RecoveryOperation{rowID, otherID, otherID, RecoveryOperationKind::recoverThroughWord,
                                      RecoveryOperationStatus::queued, "Queued.", std::nullopt, Date(t0),
                                      Date(t0)});
    fixture.lowerIdentifiers("recovery_operation");
    // update() is given no time, so it takes updated_at from this clock; the move from t0 to t0 +
    // 5 makes the new value tell apart from the saved one.
    fixture.clock.set(Date(t0 + 5));

    const auto updated = operations.update(rowID, RecoveryOperationStatus::copiedToRecoveryFolder, "Copied.",
                                           "/Word/file.asd");

    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->id, rowID);
    EXPECT_EQ(updated->createdAt, Date(t0));
    // The returned value has to match what a fresh read finds, so it cannot be a result that was
    // never stored.
    EXPECT_EQ(operations.operation(rowID), updated);
    EXPECT_EQ(fixture.only("recovery_operation",
                           "status || ' ' || message || ' ' || artifact_path || ' ' || updated_at"),
              lowerCaseID + " copiedToRecoveryFolder Copied. /Word/file.asd 1800000005.0");
}

TEST(LowerCaseIdentifierTest, ACleanupRecordIsFoundRequestedAndSettled) {
    LowerCaseFixture fixture;
    RecoveryArtifactCleanupRepository records(fixture.store(), fixture.uuids);
    records.upsert(RecoveryArtifactCleanupRecord{rowID, std::nullopt, otherID, otherID, "/Word/file.asd",
                                                 Date(t0), RecoveryArtifactCleanupState::scheduled,
                                                 std::nullopt, Date(t0), Date(t0), std::nullopt});
    fixture.lowerIdentifiers("recovery_artifact_cleanup");

    // A plain lookup comes first, so that a failure further down points at the writes and not at
    // the read.
    ASSERT_TRUE(records.record(rowID));
    records.markRequested({rowID}, Date(t0 + 1));
    EXPECT_EQ(fixture.only("recovery_artifact_cleanup", "state"), lowerCaseID + " requested");
    records.markFailed(rowID, "no access", Date(t0 + 2));
    EXPECT_EQ(fixture.only("recovery_artifact_cleanup", "state || ' ' || last_error_message"),
              lowerCaseID + " failed no access");
    records.markCompleted(rowID, Date(t0 + 3));
    // completed_at was saved empty; t0 + 3 shows that this call filled it in.
    EXPECT_EQ(fixture.only("recovery_artifact_cleanup", "state || ' ' || completed_at"),
              lowerCaseID + " completed 1800000003.0");
}

}  // namespace
}  // namespace inkvault
