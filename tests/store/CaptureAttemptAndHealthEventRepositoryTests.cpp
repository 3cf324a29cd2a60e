/*
 * Tests two append-style records, capture attempts and health events, which share the rules for
 * reading and pruning. An attempt is recorded as scheduled and later updated in place by its
 * identifier, with times from the fixture's clock. A health event carries its own time and is
 * stored first and then mirrored into the runtime log. For both, rows that cannot be decoded still
 * take their place in the order, and pruning keeps rows exactly at the cut-off.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "tests/support/RepositoryTestSupport.hpp"

namespace inkvault {
namespace {

using testing::RepositoryFixture;
using testing::uuidNumber;

// The clock and the identifier source come from the fixture, so times and identifiers of new
// attempts can be predicted.
struct AttemptFixture : RepositoryFixture {
    CaptureAttemptRepository repository{store(), clock, uuids};
};

TEST(CaptureAttemptRepositoryTest, AnAttemptFromScheduledToItsOutcome) {
    AttemptFixture fixture;
    EXPECT_FALSE(fixture.repository.latestAttempt());
    EXPECT_EQ(fixture.repository.count(), 0);

    fixture.clock.set(Date(1'800'000'000.25));
    const auto attempt = fixture.repository.recordScheduled(uuidNumber(500), "/Word/Doc.asd", "classifier-3");
    // The fixture hands out numbered identifiers, so the first attempt recorded gets
    // uuidNumber(1).
    const CaptureAttempt expected{uuidNumber(1),
                                  uuidNumber(500),
                                  "/Word/Doc.asd",
                                  "classifier-3",
                                  Date(1'800'000'000.25),
                                  std::nullopt,
                                  CaptureAttemptOutcome::scheduled,
                                  std::nullopt};
    EXPECT_EQ(attempt, expected);
    EXPECT_EQ(fixture.repository.latestAttempt(), expected);

    fixture.clock.advance(Seconds(2));
    // The time is read from the clock at this call: 2 seconds after .25 gives the 1800000002.25
    // expected below.
    fixture.repository.markStabilized(attempt.id);
    fixture.repository.finish(attempt.id, CaptureAttemptOutcome::failed, "Locked by Word.");
    auto current = fixture.repository.latestAttempt();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->stabilizedAt, Date(1'800'000'002.25));
    EXPECT_EQ(current->outcome, CaptureAttemptOutcome::failed);
    EXPECT_EQ(current->failureReason, "Locked by Word.");

    // An attempt can be finished again. The later outcome replaces the earlier one and an absent
    // reason clears the old text, while the stabilisation time stays.
    fixture.repository.finish(attempt.id, CaptureAttemptOutcome::accepted, std::nullopt);
    current = fixture.repository.latestAttempt();
    EXPECT_EQ(current->stabilizedAt, Date(1'800'000'002.25));
    EXPECT_FALSE(current->failureReason);
    // The loaded value could be empty for other reasons; the type shows that NULL was stored and
    // not an empty string.
    EXPECT_EQ(fixture.scalar("SELECT typeof(failure_reason) || outcome FROM capture_attempt;"),
              "nullaccepted");

    // Updates for an unknown identifier neither fail nor create a row.
    fixture.repository.markStabilized(uuidNumber(999));
    fixture.repository.finish(uuidNumber(999), CaptureAttemptOutcome::failed, "x");
    EXPECT_EQ(fixture.repository.count(), 1);
}

TEST(CaptureAttemptRepositoryTest, TheLatestAttemptIsTheNewestRowEvenWhenItCannotBeRead) {
    AttemptFixture fixture;
    fixture.repository.recordScheduled(uuidNumber(500), "/a", "v");
    fixture.clock.advance(Seconds(1));
    const auto newer = fixture.repository.recordScheduled(uuidNumber(500), "/b", "v");
    // The third attempt is inserted last but seen 9 seconds before the first, so the latest is
    // decided by first_seen_at and not by insertion order.
    fixture.clock.advance(Seconds(-10));
    fixture.repository.recordScheduled(uuidNumber(500), "/c", "v");
    EXPECT_EQ(fixture.repository.latestAttempt()->id, newer.id);

    // The capital letter makes the outcome unreadable. The lookup then gives nothing and does not
    // fall back to the older '/a'.
    fixture.exec("UPDATE capture_attempt SET outcome = 'Accepted' WHERE candidate_path = '/b';");
    EXPECT_FALSE(fixture.repository.latestAttempt());
}

TEST(CaptureAttemptRepositoryTest, PruneDeletesOnlyStrictlyOlderAttempts) {
    AttemptFixture fixture;
    for (const double at : {100.0, 199.5, 200.0, 300.0}) {
        fixture.clock.set(Date(at));
        fixture.repository.recordScheduled(uuidNumber(500), "/a", "v");
    }
    EXPECT_EQ(fixture.repository.prune(Date(50)), 0);
    // Removes the attempts at 100 and 199.5; the one at exactly 200 stays.
    EXPECT_EQ(fixture.repository.prune(Date(200)), 2);
    EXPECT_EQ(fixture.repository.count(), 2);
    EXPECT_EQ(fixture.raw->column("SELECT first_seen_at FROM capture_attempt ORDER BY first_seen_at;"),
              (std::vector<std::string>{"200.0", "300.0"}));
}

struct EventFixture : RepositoryFixture {
    // Passing the logger is what turns on mirroring; a repository built from the store alone just
    // stores events.
    HealthEventRepository repository{store(), logger};

    HealthEvent event(int number, double createdAt, std::optional<UUID> sourceID = std::nullopt) {
        return HealthEvent{uuidNumber(number),
                           sourceID,
                           "snapshot_accepted",
                           HealthSeverity::warning,
                           "Captured Doc " + std::to_string(number) + ".",
                           Date(createdAt)};
    }
    std::vector<std::string> logLines() { return testing::readLines(logger->logFileURL()); }
};

TEST(HealthEventRepositoryTest, AppendStoresTheEventAndMirrorsItIntoTheRuntimeLog) {
    EventFixture fixture;
    const auto withSource = fixture.event(1, 1'772'356'542.75, uuidNumber(500));
    const auto withoutSource = fixture.event(2, 1'772'356'543);
    fixture.repository.append(withSource);
    fixture.repository.append(withoutSource);
    // Newest first: the second event is a quarter of a second later than the first.
    EXPECT_EQ(fixture.repository.recentEvents(10), (std::vector<HealthEvent>{withoutSource, withSource}));
    EXPECT_EQ(fixture.scalar("SELECT typeof(source_id) FROM health_event WHERE id LIKE '%2';"), "null");

    const auto lines = fixture.logLines();
    ASSERT_EQ(lines.size(), 4u);
    // Just the end of the line is compared, as its beginning is not predictable here.
    EXPECT_TRUE(lines[0].ends_with("[WARNING] [snapshot_accepted] Captured Doc 1.")) << lines[0];
    // Each event takes two lines, the second with its details. The time is cut to whole seconds
    // and not rounded: 1772356542.75 is shown as second 42.
    EXPECT_EQ(lines[1], "  created_at=2026-03-01T09:15:42Z source_id=00000000-0000-0000-0000-000000000500");
    EXPECT_EQ(lines[3], "  created_at=2026-03-01T09:15:43Z source_id=none");

    // The same identifier again replaces the row and is logged again.
    auto replaced = withSource;
    replaced.message = "Replaced.";
    replaced.severity = HealthSeverity::error;
    fixture.repository.append(replaced);
    // There are still two events, but the log has grown from 4 lines to 6: the table holds the
    // current state while the log keeps both appends.
    EXPECT_EQ(fixture.repository.recentEvents(10), (std::vector<HealthEvent>{withoutSource, replaced}));
    EXPECT_EQ(fixture.logLines().size(), 6u);
}

TEST(HealthEventRepositoryTest, WithoutALoggerEventsAreOnlyStored) {
    EventFixture fixture;
    const HealthEventRepository silent(fixture.store());
    silent.append(fixture.event(1, 1000));
    EXPECT_EQ(silent.recentEvents(5).size(), 1u);
    EXPECT_TRUE(fixture.logLines().empty());
}

TEST(HealthEventRepositoryTest, AFailedInsertIsThrownAndNotLogged) {
    EventFixture fixture;
    fixture.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON health_event BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_THROW(fixture.repository.append(fixture.event(1, 1000)), MetadataStoreError);
    // The refused statement may itself be logged by the store, so the test looks for the event
    // type instead of expecting an empty log.
    for (const auto& line : fixture.logLines()) {
        EXPECT_EQ(line.find("snapshot_accepted"), std::string::npos) << line;
    }
}

TEST(HealthEventRepositoryTest, RecentEventsNewestFirstWithinTheLimit) {
    EventFixture fixture;
    for (int number = 1; number <= 5; ++number) {
        fixture.repository.append(fixture.event(number, 1000 + number, uuidNumber(500)));
    }
    // An unreadable source costs the event just its source, while the unreadable severity in the
    // next statement makes the whole event undecodable.
    fixture.exec("UPDATE health_event SET source_id = 'nowhere' WHERE id LIKE '%4';");
    fixture.exec("UPDATE health_event SET severity = 'Info' WHERE id LIKE '%3';");

    // The limit applies to rows before decoding: 5, 4 and 3 are fetched, 3 is dropped, and two
    // remain instead of event 2 moving up.
    const auto recent = fixture.repository.recentEvents(3);  // the unreadable third takes a place
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].id, uuidNumber(5));
    EXPECT_EQ(recent[1].id, uuidNumber(4));
    EXPECT_FALSE(recent[1].sourceID);
    EXPECT_TRUE(fixture.repository.recentEvents(0).empty());
    // SQLite treats a negative LIMIT as no limit, so all five rows are read and the four that
    // decode are returned.
    EXPECT_EQ(fixture.repository.recentEvents(-1).size(), 4u);
}

TEST(HealthEventRepositoryTest, PruneDeletesOnlyStrictlyOlderEvents) {
    EventFixture fixture;
    for (int number = 1; number <= 3; ++number) {
        fixture.repository.append(fixture.event(number, 100.0 * number));
    }
    // The event at exactly 100 survives a cut-off of 100; the next call with 200 removes it and
    // keeps the one at 200.
    EXPECT_EQ(fixture.repository.prune(Date(100)), 0);
    EXPECT_EQ(fixture.repository.prune(Date(200)), 1);
    EXPECT_EQ(fixture.repository.recentEvents(10).size(), 2u);
}

}  // namespace
}  // namespace inkvault
