/*
 * Takes staged files through their queue: a claim picks the oldest staged row, makes it ingesting
 * and raises its attempt count, and from there the row ends as ingested or failed or goes back to
 * staged for another try. Tests insert rows through the fixture, force unusual values with plain
 * SQL, and pass the time of each change as an argument, so pauses and cut-offs are tested without
 * waiting. Whole candidates or joined column texts are compared, to catch changes to other fields.
 * The last test has several processes empty one queue, where each row must go to exactly one of
 * them.
 */
#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "tests/support/RepositoryTestSupport.hpp"

namespace inkvault {
namespace {

using testing::RepositoryFixture;
using testing::uuidNumber;

// A whole number of seconds, which SQLite writes as 1800000000.0. The text comparisons below rely
// on that form.
constexpr double t0 = 1'800'000'000;

struct StagingFixture : RepositoryFixture {
    StagedCandidateRepository repository{store()};

    /// A freshly staged candidate, as the broker inserts it.
    StagedCandidate staged(int number, double stagedAt) {
        // The number decides the row's ID, path and size, so a test can name a row by its number.
        // The LIKE patterns in the tests count on the ID ending in those digits.
        StagedCandidate candidate;
        candidate.id = uuidNumber(number);
        candidate.sourceID = uuidNumber(900);
        candidate.originalDisplayPath = "/Users/a/Word/Doc " + std::to_string(number) + ".asd";
        candidate.stagedRelativePath = candidate.id.uuidString() + ".asd";
        candidate.observedSize = 1000 + number;
        candidate.observedMtime = Date(stagedAt - 1);
        candidate.status = StagedCandidateStatus::staged;
        candidate.stagedAt = Date(stagedAt);
        candidate.updatedAt = Date(stagedAt);
        repository.insert(candidate);
        return candidate;
    }

    // The expression may join several columns with ||, to compare them in one string. A single
    // NULL would make the whole string NULL, so columns that may be empty go in through typeof or
    // ifnull.
    std::string column(const std::string& expression, int number) {
        return scalar("SELECT " + expression + " FROM staged_candidate WHERE id = '" +
                      uuidNumber(number).uuidString() + "';");
    }
};

TEST(StagedCandidateRepositoryTest, ClaimsTakeTheOldestStagedRowsInOrder) {
    StagingFixture fixture;
    EXPECT_FALSE(fixture.repository.claimNext("helper", Date(t0)));

    // Inserted in reverse, so the claim has to go by stagedAt and not by the order of insertion.
    auto second = fixture.staged(2, t0 + 2);
    auto first = fixture.staged(1, t0 + 1);
    // Gives the older row a history of failed attempts. Its last error, at second 5, lies so far
    // back that the pause after an error is long over and does not hold the row up.
    fixture.exec(
        "UPDATE staged_candidate SET attempt_count = 3, error_message = 'earlier', last_error_at = 5 "
        "WHERE id LIKE '%01';");
    first.attemptCount = 3;
    first.errorMessage = "earlier";
    first.lastErrorAt = Date(5);

    const auto claimed = fixture.repository.claimNext("helper-1", Date(t0 + 10));
    // The claim raises the count from 3 to 4 and leaves the earlier error in place. The returned
    // candidate shows the row as it is after the claim, equal to what the listing gives.
    auto expected = first;
    expected.status = StagedCandidateStatus::ingesting;
    expected.claimedBy = "helper-1";
    expected.claimedAt = Date(t0 + 10);
    expected.attemptCount = 4;
    expected.updatedAt = Date(t0 + 10);
    EXPECT_EQ(claimed, expected);
    EXPECT_EQ(fixture.repository.candidates(StagedCandidateStatus::ingesting), std::vector{expected});

    const auto next = fixture.repository.claimNext("helper-2", Date(t0 + 11));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, second.id);
    EXPECT_EQ(next->attemptCount, 1);
    // Four columns run together: ingesting, 1, helper-2 and 1800000011.0.
    EXPECT_EQ(fixture.column("status || attempt_count || claimed_by || claimed_at", 2),
              "ingesting1helper-21800000011.0");
    EXPECT_FALSE(fixture.repository.claimNext("helper", Date(t0 + 12)));
    EXPECT_TRUE(fixture.repository.candidates(StagedCandidateStatus::staged).empty());
}

TEST(StagedCandidateRepositoryTest, MarkingChangesTheNamedRowWhateverItsStatus) {
    struct Case {
        std::string name;
        std::function<void(const StagedCandidateRepository&, const UUID&)> mark;
        std::function<void(StagedCandidate&)> expectedChange;
    };
    const Date now(t0 + 100);
    // No expected change mentions claimedBy, claimedAt or attemptCount: marking keeps the record
    // of who claimed the row and how often it was tried.
    const std::vector<Case> cases = {
        {"markIngested with a hash",
         [&](const auto& r, const UUID& id) { r.markIngested(id, "abc123", now); },
         [&](StagedCandidate& c) {
             c.status = StagedCandidateStatus::ingested;
             c.sha256 = "abc123";
             c.updatedAt = now;
             c.errorMessage = std::nullopt;
             c.lastErrorAt = std::nullopt;
         }},
        {"markIngested without a hash",
         [&](const auto& r, const UUID& id) { r.markIngested(id, std::nullopt, now); },
         [&](StagedCandidate& c) {
             // A missing hash erases the stored "old" rather than keeping it.
             c.status = StagedCandidateStatus::ingested;
             c.sha256 = std::nullopt;
             c.updatedAt = now;
             c.errorMessage = std::nullopt;
             c.lastErrorAt = std::nullopt;
         }},
        {"markFailed",
         [&](const auto& r, const UUID& id) { r.markFailed(id, "Could not read the file.", now); },
         [&](StagedCandidate& c) {
             c.status = StagedCandidateStatus::failed;
             c.updatedAt = now;
             c.lastErrorAt = now;
             c.errorMessage = "Could not read the file.";
         }},
        {"markStaged", [&](const auto& r, const UUID& id) { r.markStaged(id, now); },
         [&](StagedCandidate& c) {
             c.status = StagedCandidateStatus::staged;
             c.updatedAt = now;
             c.errorMessage = std::nullopt;
             c.lastErrorAt = std::nullopt;
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        StagingFixture fixture;
        auto candidate = fixture.staged(1, t0);
        // These fields get values first, so that a mark that clears a field can be told from one
        // that leaves it alone.
        candidate.status = StagedCandidateStatus::ingesting;
        candidate.claimedBy = "helper";
        candidate.claimedAt = Date(t0 + 1);
        candidate.attemptCount = 2;
        candidate.sha256 = "old";
        candidate.errorMessage = "earlier";
        candidate.lastErrorAt = Date(t0 + 2);
        fixture.repository.insert(candidate);  // replaces the row whole

        testCase.mark(fixture.repository, candidate.id);
        testCase.mark(fixture.repository, uuidNumber(999));  // no row: no effect, no error

        auto expected = candidate;
        testCase.expectedChange(expected);
        // candidates() lists one status at a time, so the rows of all statuses are gathered.
        // Exactly one row in the end also shows that marking the unknown ID inserted nothing.
        std::vector<StagedCandidate> all;
        for (const auto status : allCases<StagedCandidateStatus>()) {
            const auto some = fixture.repository.candidates(status);
            all.insert(all.end(), some.begin(), some.end());
        }
        EXPECT_EQ(all, std::vector{expected});
    }
}

TEST(StagedCandidateRepositoryTest, StaleClaimsGoBackToTheQueue) {
    StagingFixture fixture;
    const Date cutoff(t0);
    for (int number = 1; number <= 4; ++number) {
        fixture.staged(number, t0 - 1000 + number);
    }
    // Sets the claim times around the cut-off of 1800000000, chosen by the last character of the
    // ID: row 1 half a second before it, row 2 exactly on it, row 3 without a time, row 4 a
    // thousand seconds before.
    fixture.exec(
        "UPDATE staged_candidate SET status = 'ingesting', claimed_by = 'h', attempt_count = 1, "
        "claimed_at = CASE substr(id, -1) WHEN '1' THEN 1799999999.5 WHEN '2' THEN 1800000000 "
        "WHEN '3' THEN NULL ELSE 1799999000 END;");
    fixture.exec("UPDATE staged_candidate SET error_message = 'Disk full.' WHERE id LIKE '%4';");

    // Only rows 1 and 4 were claimed strictly before the cut-off.
    EXPECT_EQ(fixture.repository.resetStaleClaims(cutoff, Date(t0 + 5)), 2);
    // The claim is dropped but the attempt still counts, so a row whose helper keeps dying does
    // not start again from zero.
    EXPECT_EQ(
        fixture.column("status || ' ' || typeof(claimed_by) || ' ' || error_message || ' ' || attempt_count "
                       "|| ' ' || updated_at",
                       1),
        "staged null Reset stale ingest claim. 1 1800000005.0");
    // The standard message only fills an empty error_message; an earlier, more telling one is
    // kept.
    EXPECT_EQ(fixture.column("status || error_message", 4), "stagedDisk full.");
    EXPECT_EQ(fixture.column("status", 2), "ingesting");  // claimed exactly at the cut-off
    EXPECT_EQ(fixture.column("status", 3), "ingesting");  // no claim time: never reset

    // The rows reset before are staged again and no longer match, so a repeated call leaves even
    // updated_at alone.
    EXPECT_EQ(fixture.repository.resetStaleClaims(cutoff, Date(t0 + 6)), 0);
    EXPECT_EQ(fixture.column("updated_at", 1), "1800000005.0");

    // Two seconds after the reset the row can be claimed again: a reset brings no pause, unlike a
    // requeue after an error.
    const auto reclaimed = fixture.repository.claimNext("h2", Date(t0 + 7));
    ASSERT_TRUE(reclaimed);
    EXPECT_EQ(reclaimed->id, uuidNumber(1));
    EXPECT_EQ(reclaimed->attemptCount, 2);
    EXPECT_EQ(reclaimed->errorMessage, "Reset stale ingest claim.");
}

TEST(StagedCandidateRepositoryTest, ARequeuedRowWaitsAGrowingPauseUntilItsAttemptsAreUsedUp) {
    StagingFixture fixture;
    fixture.staged(1, t0);
    // A whole second as SQLite writes a REAL.
    const auto text = [](Date date) {
        return std::to_string(static_cast<long long>(date.timeIntervalSince1970())) + ".0";
    };
    Date now(t0 + 10);
    // The pause doubles with each attempt: 120 s after the first, then 240, 480 and 960.
    for (const double pause : {120.0, 240.0, 480.0, 960.0}) {
        SCOPED_TRACE(pause);
        // From the second round on, this claim comes exactly when the pause ends, which is already
        // late enough. The requeue below, which accepts only a claimed row, confirms that it was
        // row 1 that was taken.
        ASSERT_TRUE(fixture.repository.claimNext("helper", now));
        EXPECT_EQ(fixture.repository.requeue(uuidNumber(1), "No space left on device", now),
                  StagedCandidateStatus::staged);
        EXPECT_EQ(fixture.column("status || '|' || typeof(claimed_by) || '|' || typeof(claimed_at) || '|' || "
                                 "error_message || '|' || last_error_at || '|' || updated_at",
                                 1),
                  "staged|null|null|No space left on device|" + text(now) + "|" + text(now));
        // Another row is not held up meanwhile.
        const auto other = fixture.staged(100 + static_cast<int>(pause), now.timeIntervalSince1970());
        // One second before the pause ends, row 1 is passed over although it is the oldest. The
        // second claim finds nothing, since the other row is now taken.
        const auto claimed = fixture.repository.claimNext("helper", now + (pause - 1));
        ASSERT_TRUE(claimed);
        EXPECT_EQ(claimed->id, other.id);
        EXPECT_FALSE(fixture.repository.claimNext("helper", now + (pause - 1)));
        now = now + pause;
    }
    // The pauses add up to 1800 s, so this fifth claim comes at t0 + 1810. It reaches the attempt
    // limit, and the requeue that follows gives failed instead of staged.
    const auto last = fixture.repository.claimNext("helper", now);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->attemptCount, StagedCandidateRepository::ingestAttemptLimit);
    EXPECT_EQ(fixture.repository.requeue(uuidNumber(1), "Still full", now + 1),
              StagedCandidateStatus::failed);
    // A row that has failed for good keeps its claimer, while a requeued one loses it.
    EXPECT_EQ(
        fixture.column("status || '|' || claimed_by || '|' || error_message || '|' || last_error_at", 1),
        "failed|helper|Still full|" + text(now + 1));
    // No waiting brings a failed row back into the queue.
    EXPECT_FALSE(fixture.repository.claimNext("helper", now + 100'000));
}

TEST(StagedCandidateRepositoryTest, OnlyAClaimedRowIsRequeuedWhateverTheCaseOfItsStoredIdentifier) {
    StagingFixture fixture;
    fixture.staged(1, t0);
    fixture.staged(2, t0 + 1);
    // Stores the ID of row 2 in lower case. requeue() is given a UUID and has to find the row
    // whatever the case of the stored letters.
    fixture.exec("UPDATE staged_candidate SET id = lower(id) WHERE id LIKE '%2';");
    // Takes row 1, the older one, which stays claimed until it is marked as ingested below.
    ASSERT_TRUE(fixture.repository.claimNext("helper", Date(t0 + 5)));
    const auto claimed = fixture.repository.claimNext("helper", Date(t0 + 5));
    ASSERT_TRUE(claimed);
    ASSERT_EQ(claimed->id, uuidNumber(2));

    EXPECT_EQ(fixture.repository.requeue(uuidNumber(2), "busy", Date(t0 + 6)), StagedCandidateStatus::staged);
    EXPECT_EQ(fixture.scalar("SELECT status FROM staged_candidate WHERE id = lower('" +
                             uuidNumber(2).uuidString() + "');"),
              "staged");
    // Not claimed (any more), or no such row: nothing changes.
    EXPECT_EQ(fixture.repository.requeue(uuidNumber(2), "again", Date(t0 + 7)), std::nullopt);
    EXPECT_EQ(fixture.repository.requeue(uuidNumber(3), "none", Date(t0 + 7)), std::nullopt);
    fixture.repository.markIngested(uuidNumber(1), std::string("hash"), Date(t0 + 8));
    // A failure reported late must not put a finished file back into the queue, where it would be
    // ingested again.
    EXPECT_EQ(fixture.repository.requeue(uuidNumber(1), "late", Date(t0 + 9)), std::nullopt);
    EXPECT_EQ(fixture.column("status || '|' || ifnull(error_message, '-')", 1), "ingested|-");
}

TEST(StagedCandidateRepositoryTest, AStagedRowThatCannotBeReadIsSetAsideAndTheNextOneClaimed) {
    StagingFixture fixture;
    for (int number = 1; number <= 4; ++number) {
        fixture.staged(number, t0 + number);
    }
    // Spoils three rows in different ways, a source and an ID that are no UUIDs and a size that is
    // no number. All three are older than the good row 4, so the claim meets them first.
    fixture.exec("UPDATE staged_candidate SET source_id = 'somewhere' WHERE id LIKE '%1';");
    fixture.exec("UPDATE staged_candidate SET id = 'candidate-2' WHERE id LIKE '%2';");
    fixture.exec("UPDATE staged_candidate SET observed_size = 'big' WHERE id LIKE '%3';");

    // One call sets the three aside and goes on to row 4. If it stopped at the first, that row
    // would stay the oldest and block the queue for good.
    const auto claimed = fixture.repository.claimNext("helper", Date(t0 + 50));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->id, uuidNumber(4));

    // Read with plain SQL, since the repository does not list rows it cannot read.
    const auto failed = fixture.raw->column(
        "SELECT id || '|' || status || '|' || error_message || '|' || last_error_at || '|' || updated_at "
        "FROM staged_candidate WHERE status = 'failed' ORDER BY staged_at;");
    const std::string tail = std::string("|") +
                             std::string(StagedCandidateRepository::unreadableCandidateMessage) +
                             "|1800000050.0|1800000050.0";
    // Row 2 was marked although its ID is no UUID, so the update has to address a row by its
    // stored text and not by a parsed ID.
    EXPECT_EQ(failed, (std::vector<std::string>{uuidNumber(1).uuidString() + "|failed" + tail,
                                                "candidate-2|failed" + tail,
                                                uuidNumber(3).uuidString() + "|failed" + tail}));
    EXPECT_FALSE(fixture.repository.claimNext("helper", Date(t0 + 51)));
    // Listing skips rows that cannot be read.
    EXPECT_TRUE(fixture.repository.candidates(StagedCandidateStatus::failed).empty());
}

TEST(StagedCandidateRepositoryTest, AMissingAttemptCountReadsAsZero) {
    StagingFixture fixture;
    fixture.staged(1, t0);
    // An attempt count that is no number still leaves the row usable, unlike an unreadable size,
    // which sets the row aside.
    fixture.exec("UPDATE staged_candidate SET attempt_count = 'x';");
    const auto listed = fixture.repository.candidates(StagedCandidateStatus::staged);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].attemptCount, 0);
}

TEST(StagedCandidateRepositoryTest, SeveralProcessesDrainingTheQueueClaimEachRowExactlyOnce) {
    StagingFixture fixture;
    constexpr int rows = 200;
    constexpr int processes = 5;
    // One transaction around all inserts saves a commit for each of the 200 rows.
    fixture.store().withImmediateTransaction([&] {
        for (int number = 1; number <= rows; ++number) {
            fixture.staged(number, t0 + number);
        }
    });
    const auto statuses = testing::runInChildProcesses(processes, [&](int process) {
        MetadataStore store(fixture.databaseURL(), nullptr);
        const StagedCandidateRepository repository(store);
        // Memory changed in a child process is not seen by the parent, so each one writes its
        // claims to a file of its own.
        std::ofstream claims(fixture.folder / ("claims-" + std::to_string(process)));
        // The time lies past the last stagedAt, t0 + 200, and the loop ends when no staged row is
        // left.
        while (const auto claimed =
                   repository.claimNext("helper-" + std::to_string(process), Date(t0 + 1000))) {
            claims << claimed->id.uuidString() << '\n';
        }
        return claims ? 0 : 1;
    });
    EXPECT_EQ(statuses, std::vector<int>(processes, 0));

    std::map<std::string, int> claimCount;
    for (int process = 0; process < processes; ++process) {
        for (const auto& id : testing::readLines(fixture.folder / ("claims-" + std::to_string(process)))) {
            ++claimCount[id];
        }
    }
    // 200 different IDs mean that no row was left out, and a count of 1 for each means that none
    // was handed out twice.
    EXPECT_EQ(claimCount.size(), static_cast<std::size_t>(rows));
    EXPECT_TRUE(std::all_of(claimCount.begin(), claimCount.end(),
                            [](const auto& entry) { return entry.second == 1; }));
    // The rows tell the same story: a second claim would have raised an attempt count to 2.
    EXPECT_EQ(fixture.scalar(
                  "SELECT COUNT(*) FROM staged_candidate WHERE status = 'ingesting' AND attempt_count = 1;"),
              std::to_string(rows));
}

}  // namespace
}  // namespace inkvault
