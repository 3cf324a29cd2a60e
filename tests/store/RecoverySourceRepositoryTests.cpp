/*
 * Checks how recovery sources are stored, changed, listed and removed. The fixture saves a source
 * with all fields filled and hands back the same record; tests can change that copy as expected
 * and compare it with the stored one, which also reveals unintended changes. Raw SQL plants values
 * that do not decode or decode in part. The last tests let a second connection or process write at
 * the same time, to check that a change keeps the other's values and does not bring back a removed
 * row.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "tests/support/RepositoryTestSupport.hpp"

namespace inkvault {
namespace {

using testing::RepositoryFixture;
using testing::uuidNumber;

// The base holds the store, the clock and the ids, and is complete before the repository member is
// built from them. Tests create the fixture themselves, so each case of a table can have a fresh
// database.
struct SourceFixture : RepositoryFixture {
    RecoverySourceRepository repository{store(), clock, uuids};

    /// A stored source with every field set.
    RecoverySource storedSource(int number = 1) {
        RecoverySource source;
        // The number sets id, path and creation time: 2 gives id 102, "/Users/a/Word 2" and
        // 1,700,000,002. The remaining values are the same for every number.
        source.id = uuidNumber(100 + number);
        source.displayPath = "/Users/a/Word " + std::to_string(number);
        source.bookmarkData = Bytes{1, 2, 3};
        source.sourceType = RecoverySourceType::wordAutoRecoverySuggested;
        source.isUserConfirmedDefault = true;
        source.enabled = true;
        source.status = RecoverySourceStatus::ready;
        source.lastSuccessfulAccessAt = Date(1'700'000'001);
        source.lastActivityAt = Date(1'700'000'002);
        source.lastSnapshotAt = Date(1'700'000'003);
        source.lastErrorCode = "old_code";
        source.lastErrorMessage = "Old message.";
        source.createdAt = Date(1'700'000'000 + number);
        source.updatedAt = Date(1'700'000'010);
        repository.save(source);
        return source;
    }
};

TEST(RecoverySourceRepositoryTest, CreateSourceStoresANewPausedEnabledSource) {
    SourceFixture fixture;
    // The slash at the end of the path is dropped before storing. The new source is enabled but
    // starts as paused.
    const auto created = fixture.repository.createSource("/Users/a/Documents/WordAutorecovery/", Bytes{9},
                                                         RecoverySourceType::customFolder, false);
    EXPECT_EQ(created.id, uuidNumber(1));
    EXPECT_EQ(created.displayPath, "/Users/a/Documents/WordAutorecovery");
    EXPECT_EQ(created.bookmarkData, Bytes{9});
    EXPECT_TRUE(created.enabled);
    EXPECT_EQ(created.status, RecoverySourceStatus::paused);
    EXPECT_FALSE(created.lastErrorCode);
    EXPECT_FALSE(created.lastSnapshotAt);
    EXPECT_EQ(created.createdAt, fixture.clock.now());
    EXPECT_EQ(created.updatedAt, fixture.clock.now());
    EXPECT_EQ(fixture.repository.source(created.id), created);
    EXPECT_EQ(fixture.scalar("SELECT enabled || ' ' || status || ' ' || id FROM recovery_source;"),
              "1 paused 00000000-0000-0000-0000-000000000001");
    // The root keeps its slash, since dropping it would leave an empty path.
    EXPECT_EQ(fixture.repository.createSource("/", std::nullopt, RecoverySourceType::customFolder, false)
                  .displayPath,
              "/");
}

TEST(RecoverySourceRepositoryTest, SaveWritesTheRecordAsGivenAndReplacesByIdentifier) {
    SourceFixture fixture;
    auto source = fixture.storedSource();
    EXPECT_EQ(fixture.repository.source(source.id), source);
    source.bookmarkData = std::nullopt;
    source.lastErrorCode = std::nullopt;
    source.displayPath = "/elsewhere";
    fixture.repository.save(source);
    EXPECT_EQ(fixture.repository.listSources(), std::vector<RecoverySource>{source});
    // Absent values have to be stored as NULL; an empty blob or empty text would make typeof
    // return "blob" or "text".
    EXPECT_EQ(fixture.scalar("SELECT typeof(bookmark_data) || typeof(last_error_code) FROM recovery_source;"),
              "nullnull");
}

// Each change runs on the stored source while the test makes the matching change to its own copy.
// Full equality then also covers the fields a case does not mention, which have to stay as they
// were.
TEST(RecoverySourceRepositoryTest, ChangesOfAStoredSource) {
    struct Case {
        std::string name;
        std::function<void(const RecoverySourceRepository&, const UUID&)> change;
        std::function<void(RecoverySource&)> expectedChange;
    };
    const std::vector<Case> cases = {
        {"setEnabled(true) on a ready source", [](const auto& r, const UUID& id) { r.setEnabled(true, id); },
         [](RecoverySource& s) { s.status = RecoverySourceStatus::paused; }},
        {"setEnabled(false)", [](const auto& r, const UUID& id) { r.setEnabled(false, id); },
         [](RecoverySource& s) {
             // Switching a source on or off sets its status to paused but keeps the old error,
             // which is why no error field appears in these two cases.
             s.enabled = false;
             s.status = RecoverySourceStatus::paused;
         }},
        {"updateStatus without times or error",
         [](const auto& r, const UUID& id) {
             // An absent argument has two meanings here: for the error it clears the stored code
             // and message, for the three times it keeps what is stored.
             r.updateStatus(id, RecoverySourceStatus::needsPermission, std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt);
         },
         [](RecoverySource& s) {
             s.status = RecoverySourceStatus::needsPermission;
             s.lastErrorCode = std::nullopt;
             s.lastErrorMessage = std::nullopt;
         }},
        {"updateStatus with every value",
         [](const auto& r, const UUID& id) {
             // The times go in as activity, snapshot and access. Values ending in 1, 2 and 3 make
             // a mix-up of the three visible.
             r.updateStatus(id, RecoverySourceStatus::needsAttention, "bookmark_stale",
                            "Choose the folder again.", Date(1'750'000'001), Date(1'750'000'002),
                            Date(1'750'000'003));
         },
         [](RecoverySource& s) {
             s.status = RecoverySourceStatus::needsAttention;
             s.lastErrorCode = "bookmark_stale";
             s.lastErrorMessage = "Choose the folder again.";
             s.lastActivityAt = Date(1'750'000'001);
             s.lastSnapshotAt = Date(1'750'000'002);
             s.lastSuccessfulAccessAt = Date(1'750'000'003);
         }},
        {"replaceSource",
         [](const auto& r, const UUID& id) {
             r.replaceSource(id, "/Users/a/Other/", std::nullopt, RecoverySourceType::customFolder, false);
         },
         [](RecoverySource& s) {
             // Bookmark and error are cleared and the status returns to paused, but the enabled
             // flag and the three recorded times carry over from the old folder.
             s.displayPath = "/Users/a/Other";
             s.bookmarkData = std::nullopt;
             s.sourceType = RecoverySourceType::customFolder;
             s.isUserConfirmedDefault = false;
             s.lastErrorCode = std::nullopt;
             s.lastErrorMessage = std::nullopt;
             s.status = RecoverySourceStatus::paused;
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        SourceFixture fixture;
        auto expected = fixture.storedSource();
        // A second row that must stay equal catches a change applied to more than the given id.
        const auto untouched = fixture.storedSource(2);
        fixture.clock.advance(Seconds(30));
        testCase.change(fixture.repository, expected.id);

        testCase.expectedChange(expected);
        // The clock has moved on by 30 seconds, so this value can come from the change alone and
        // not from the seeded record.
        expected.updatedAt = fixture.clock.now();
        EXPECT_EQ(fixture.repository.source(expected.id), expected);
        EXPECT_EQ(fixture.repository.source(untouched.id), untouched);

        // An identifier without a row is no error and creates nothing.
        testCase.change(fixture.repository, uuidNumber(999));
        EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM recovery_source;"), "2");
    }
}

// Replacing does not act as a new start: the row stays switched off and keeps its creation and
// last snapshot times, although path, bookmark and type change.
TEST(RecoverySourceRepositoryTest, ReplacingADisabledSourceKeepsItDisabled) {
    SourceFixture fixture;
    const auto source = fixture.storedSource();
    fixture.repository.setEnabled(false, source.id);
    fixture.repository.replaceSource(source.id, "/new", Bytes{4}, RecoverySourceType::customFolder, true);
    const auto replaced = fixture.repository.source(source.id);
    ASSERT_TRUE(replaced);
    EXPECT_FALSE(replaced->enabled);
    EXPECT_EQ(replaced->createdAt, source.createdAt);
    EXPECT_EQ(replaced->lastSnapshotAt, source.lastSnapshotAt);
}

TEST(RecoverySourceRepositoryTest, RowsThatDoNotDecodeAreMissingEverywhere) {
    SourceFixture fixture;
    const auto good = fixture.storedSource(1);
    fixture.storedSource(2);
    fixture.storedSource(3);
    fixture.storedSource(4);
    // Three kinds of damage follow, one per row: a status in the wrong letter case, an id that is
    // no UUID, and text where a time belongs. LIKE matches the end of the id, which storedSource
    // built from its number.
    fixture.exec("UPDATE recovery_source SET status = 'Ready' WHERE id LIKE '%102';");
    fixture.exec("UPDATE recovery_source SET id = 'folder-3' WHERE id LIKE '%103';");
    fixture.exec("UPDATE recovery_source SET created_at = 'yesterday' WHERE id LIKE '%104';");
    EXPECT_EQ(fixture.repository.listSources(), std::vector<RecoverySource>{good});
    EXPECT_FALSE(fixture.repository.source(uuidNumber(102)));
    EXPECT_FALSE(fixture.repository.source(uuidNumber(104)));
    // Such a row is neither repaired nor deleted, and changing it is a no-op.
    fixture.repository.setEnabled(false, uuidNumber(102));
    // Status and flag are read together: "Ready1" shows that the damaged status is still there and
    // that the flag was not switched to 0.
    EXPECT_EQ(fixture.scalar("SELECT status || enabled FROM recovery_source WHERE id LIKE '%102';"),
              "Ready1");
}

TEST(RecoverySourceRepositoryTest, FlagsAreTrueOnlyForOneAndLowerCaseIdentifiersAreListedButNotFound) {
    SourceFixture fixture;
    fixture.storedSource(1);
    // The table holds a single row, so the statement needs no WHERE. It plants flags of 2, text in
    // place of a blob and an id in lower case. The row still decodes, with both flags false and
    // the bookmark absent.
    fixture.exec(
        "UPDATE recovery_source SET enabled = 2, is_user_confirmed_default = 2, bookmark_data = 'text', "
        "id = 'abcdef00-0000-0000-0000-000000000001';");
    const auto upperCaseID = *UUID::fromString("ABCDEF00-0000-0000-0000-000000000001");
    const auto sources = fixture.repository.listSources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_FALSE(sources[0].enabled);
    EXPECT_FALSE(sources[0].isUserConfirmedDefault);
    EXPECT_FALSE(sources[0].bookmarkData);
    EXPECT_EQ(sources[0].id, upperCaseID);
    // The listed id equals the upper-case one because parsing ignores letter case, but the lookup
    // does not match the lower-case text in the row.
    EXPECT_FALSE(fixture.repository.source(upperCaseID));
}

// An unconfirmed suggestion does not count as a confirmed source, while a custom folder and the
// fixed Excel folder count even though they are created with the confirmation flag false.
TEST(RecoverySourceRepositoryTest, ListsAndConfirmation) {
    SourceFixture fixture;
    EXPECT_FALSE(fixture.repository.hasConfirmedSource());
    const auto suggested = fixture.repository.createSource(
        "/suggested", std::nullopt, RecoverySourceType::wordAutoRecoverySuggested, false);
    EXPECT_FALSE(fixture.repository.hasConfirmedSource());
    // Gives each source its own creation time, so that the expected oldest-first lists do not
    // hinge on a tie.
    fixture.clock.advance(Seconds(1));
    const auto custom =
        fixture.repository.createSource("/custom", std::nullopt, RecoverySourceType::customFolder, false);
    fixture.repository.setEnabled(false, custom.id);
    EXPECT_TRUE(fixture.repository.hasConfirmedSource());  // a disabled custom folder counts
    fixture.clock.advance(Seconds(1));
    const auto excel = fixture.repository.createSource("/excel", std::nullopt,
                                                       RecoverySourceType::excelAutoRecoveryFixed, false);

    const auto ids = [](const std::vector<RecoverySource>& sources) {
        std::vector<UUID> result;
        for (const auto& source : sources) {
            result.push_back(source.id);
        }
        return result;
    };
    EXPECT_EQ(ids(fixture.repository.listSources()), (std::vector<UUID>{suggested.id, custom.id, excel.id}));
    EXPECT_EQ(ids(fixture.repository.enabledSources()), (std::vector<UUID>{suggested.id, excel.id}));
    // The suggested source is enabled but not confirmed and the custom one is confirmed but
    // disabled, which leaves the Excel folder.
    EXPECT_EQ(ids(fixture.repository.confirmedEnabledSources()), (std::vector<UUID>{excel.id}));

    fixture.repository.removeSource(excel.id);
    fixture.repository.removeSource(uuidNumber(999));
    EXPECT_EQ(ids(fixture.repository.listSources()), (std::vector<UUID>{suggested.id, custom.id}));
}

// The removal does not cascade and is not blocked by the snapshot. Code that follows source_id
// must therefore expect that the source may be gone.
TEST(RecoverySourceRepositoryTest, RemovingASourceLeavesRowsThatNameIt) {
    SourceFixture fixture;
    const auto source = fixture.storedSource();
    // The values go in by position, so this statement has to follow the column order of the
    // snapshot table; the source's id stands fourth.
    fixture.exec("INSERT INTO snapshot VALUES ('S', 'H', 'hash', '" + source.id.uuidString() +
                 "', 'wordRecoveryFile', 'a.asd', 1, NULL, 1, 'v1');");
    fixture.repository.removeSource(source.id);
    EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM recovery_source;"), "0");
    EXPECT_EQ(fixture.scalar("SELECT source_id FROM snapshot;"), source.id.uuidString());
}

TEST(RecoverySourceRepositoryTest, AStatusUpdateKeepsADisableMadeMeanwhileByAnotherProcess) {
    SourceFixture fixture;
    const auto source = fixture.storedSource();
    // A second connection to the same database file stands in for the other process.
    MetadataStore otherStore(fixture.databaseURL(), nullptr);
    const RecoverySourceRepository other(otherStore, fixture.clock);

    testing::interleave(
        otherStore, [&] { other.setEnabled(false, source.id); },
        [&] {
            fixture.repository.updateStatus(source.id, RecoverySourceStatus::ready, std::nullopt,
                                            std::nullopt, Date(1'750'000'000), std::nullopt, std::nullopt);
        });

    const auto stored = fixture.repository.source(source.id);
    ASSERT_TRUE(stored);
    // The cleared flag comes from the other connection. Disabling alone leaves the status paused,
    // so the ready status below also tells that the update was applied after the disable.
    EXPECT_FALSE(stored->enabled);
    EXPECT_EQ(stored->status, RecoverySourceStatus::ready);
    EXPECT_EQ(stored->lastActivityAt, Date(1'750'000'000));
}

// A change that saved a whole record read earlier would insert the removed row again. The count of
// 0 shows that these three changes need an existing row.
TEST(RecoverySourceRepositoryTest, ASourceRemovedMeanwhileByAnotherProcessStaysRemoved) {
    const std::vector<
        std::pair<std::string, std::function<void(const RecoverySourceRepository&, const UUID&)>>>
        changes = {
            {"setEnabled", [](const auto& r, const UUID& id) { r.setEnabled(true, id); }},
            {"updateStatus",
             [](const auto& r, const UUID& id) {
                 r.updateStatus(id, RecoverySourceStatus::ready, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt);
             }},
            {"replaceSource",
             [](const auto& r, const UUID& id) {
                 r.replaceSource(id, "/b", std::nullopt, RecoverySourceType::customFolder, false);
             }},
        };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        SourceFixture fixture;
        const auto source = fixture.storedSource();
        MetadataStore otherStore(fixture.databaseURL(), nullptr);
        const RecoverySourceRepository other(otherStore, fixture.clock);

        testing::interleave(
            otherStore, [&] { other.removeSource(source.id); },
            [&] { change(fixture.repository, source.id); });
        EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM recovery_source;"), "0");
    }
}

TEST(RecoverySourceRepositoryTest, StatusUpdatesAndEnableSwitchesOfTwoProcessesNeverUndoEachOther) {
    SourceFixture fixture;
    const auto source = fixture.storedSource();
    constexpr int rounds = 60;
    // Process 0 moves the activity time forward, process 1 flips `enabled`; after each write, each
    // checks that its own field still holds what it wrote.
    const auto statuses = testing::runInChildProcesses(2, [&](int process) {
        // Each process opens its own store instead of using the fixture's, because a SQLite
        // connection must not be carried over into a child process.
        MetadataStore store(fixture.databaseURL(), nullptr);
        const RecoverySourceRepository repository(store);
        for (int round = 1; round <= rounds; ++round) {
            if (process == 0) {
                const Date activity(1'750'000'000 + round);
                repository.updateStatus(source.id, RecoverySourceStatus::ready, std::nullopt, std::nullopt,
                                        activity, std::nullopt, std::nullopt);
                // The other process does not set this time, so a different value means that its
                // switch wrote back an old row. The code 10 then shows up in the statuses. Reading
                // through the result relies on the source not being removed during the test.
                if (repository.source(source.id)->lastActivityAt != activity) {
                    return 10;
                }
            } else {
                // Odd rounds switch off and even ones on. The source starts enabled, so each round
                // changes the stored flag and a lost write cannot pass for a successful one.
                const bool enabled = round % 2 == 0;
                repository.setEnabled(enabled, source.id);
                if (repository.source(source.id)->enabled != enabled) {
                    return 10;
                }
            }
        }
        return 0;
    });
    EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace inkvault
