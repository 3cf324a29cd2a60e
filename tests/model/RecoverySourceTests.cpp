/*
 * Checks recovery sources in three respects: their status texts and confirmation rule, their JSON
 * form, and how a resolver picks the source that a snapshot should go back to. Two helpers build
 * the records, and the number given to each becomes an id, so a snapshot belongs to a source when
 * both use the same number. The resolver cases rest on this: a number that no source has forces
 * the choice to be made from the snapshot's kind and the sources at hand.
 */
#include <gtest/gtest.h>

#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "tests/model/RecordTestSupport.hpp"

namespace inkvault {
namespace {

using testing::keysOf;
using testing::uuid;

// The defaults describe a usable source, enabled and confirmed. All are paused, so a source chosen
// by the resolver below also shows that this status does not rule it out.
RecoverySource source(std::uint8_t n, RecoverySourceType type, bool enabled = true, bool confirmed = true) {
    RecoverySource s;
    s.id = uuid(n);
    s.displayPath = "/folders/" + std::to_string(n);
    s.sourceType = type;
    s.isUserConfirmedDefault = confirmed;
    s.enabled = enabled;
    s.status = RecoverySourceStatus::paused;
    s.createdAt = Date(1);
    s.updatedAt = Date(2);
    return s;
}

// `sourceNumber` links the snapshot to source() with the same number. The kind is free text here,
// which lets a case pass one with unexpected capitals.
SnapshotRecord snapshot(std::uint8_t sourceNumber, std::string kind) {
    SnapshotRecord record;
    record.id = uuid(200);
    record.historyID = uuid(201);
    record.sourceID = uuid(sourceNumber);
    record.sourceKind = std::move(kind);
    return record;
}

TEST(RecoverySourceStatusTest, TableOfTexts) {
    using enum RecoverySourceStatus;
    // Kept in the order of allCases, since the loop compares by index.
    const std::tuple<RecoverySourceStatus, const char*, const char*> rows[] = {
        {ready, "ready", "Ready"},
        {processing, "processing", "Processing"},
        {paused, "paused", "Paused"},
        {needsPermission, "needsPermission", "Needs Permission"},
        {invalid, "invalid", "Invalid"},
        {needsAttention, "needsAttention", "Recovery Folder Needs Attention"},
    };
    // Ends the test before the loop can index past the shorter list.
    ASSERT_EQ(allCases<RecoverySourceStatus>().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& [status, raw, display] = rows[i];
        EXPECT_EQ(allCases<RecoverySourceStatus>()[i], status);
        EXPECT_EQ(rawValue(status), raw);
        EXPECT_EQ(fromRawValue<RecoverySourceStatus>(raw), status);
        EXPECT_EQ(displayName(status), display);
    }
    EXPECT_FALSE(fromRawValue<RecoverySourceStatus>("Ready"));
}

// The confirmation flag matters only for the suggested Word folder. A custom folder and the fixed
// Excel folder count as confirmed even with the flag off.
TEST(RecoverySourceTest, IsConfirmed) {
    using enum RecoverySourceType;
    EXPECT_FALSE(source(1, wordAutoRecoverySuggested, true, false).isConfirmed());
    EXPECT_TRUE(source(1, wordAutoRecoverySuggested, true, true).isConfirmed());
    EXPECT_TRUE(source(1, customFolder, true, false).isConfirmed());
    EXPECT_TRUE(source(1, excelAutoRecoveryFixed, true, false).isConfirmed());
}

TEST(RecoverySourceTest, MinimalJSONHasOnlyTheRequiredKeys) {
    const auto minimal = source(1, RecoverySourceType::customFolder);
    const auto json = encodeJSON(minimal);
    // The bookmark, the last-activity dates and the last error are unset, and their keys must be
    // absent rather than null.
    EXPECT_EQ(keysOf(json), (std::set<std::string>{"id", "displayPath", "sourceType", "isUserConfirmedDefault", "enabled",
                                           "status", "createdAt", "updatedAt"}));
    EXPECT_EQ(json["id"], "00000000-0000-0000-0000-000000000001");
    EXPECT_EQ(decodeJSON<RecoverySource>(json), minimal);
}

TEST(RecoverySourceTest, FullJSONRoundTrips) {
    auto full = source(1, RecoverySourceType::excelAutoRecoveryFixed);
    full.bookmarkData = Bytes{1, 2, 3};
    full.lastSuccessfulAccessAt = Date(10);
    full.lastActivityAt = Date(11);
    // The half second checks that fractions survive the round trip.
    full.lastSnapshotAt = Date(12.5);
    full.lastErrorCode = "folder_missing";
    full.lastErrorMessage = "The folder is gone.";
    const auto json = encodeJSON(full);
    // Bytes are written as Base64: 1, 2, 3 become "AQID".
    EXPECT_EQ(json["bookmarkData"], "AQID");
    EXPECT_EQ(decodeJSON<RecoverySource>(json), full);
}

TEST(RecoverySourceTest, DecodingRejectsBadEnumerations) {
    auto json = encodeJSON(source(1, RecoverySourceType::customFolder));
    json["status"] = "Paused";
    EXPECT_THROW(decodeJSON<RecoverySource>(json), JSONDecodingError);
    // Restores the valid status first, so the second exception can come only from the source type.
    json["status"] = "paused";
    json["sourceType"] = "folder";
    EXPECT_THROW(decodeJSON<RecoverySource>(json), JSONDecodingError);
}

// The cases fix an order of rules. The snapshot's own source wins, even when disabled. Otherwise
// only a "wordRecoveryFile" snapshot may go elsewhere, and never to a fixed folder. Among the
// remaining sources, a single enabled and confirmed one is taken; a source that is the only one
// left is taken even if disabled or unconfirmed.
TEST(RecoverySourceResolverTest, Cases) {
    using enum RecoverySourceType;
    const auto word1 = source(1, customFolder);
    const auto word2 = source(2, wordAutoRecoverySuggested, true, true);
    const auto disabledWord = source(3, customFolder, false);
    const auto unconfirmedWord = source(4, wordAutoRecoverySuggested, true, false);
    const auto excel = source(5, excelAutoRecoveryFixed);
    const auto powerPoint = source(6, powerPointAutoRecoveryFixed);
    // Matches none of the sources above, as if the snapshot's own source had been deleted.
    const std::uint8_t removed = 99;

    struct Case {
        const char* name;
        SnapshotRecord snapshot;
        std::vector<RecoverySource> sources;
        std::optional<RecoverySource> expected;
    };
    // With disabledWord, word1 and unconfirmedWord, only word1 is usable, so it is chosen. With
    // word1 and word2 both usable the choice is ambiguous, and the result is empty rather than the
    // first match. With disabledWord and excel, the fixed folder is discounted, leaving
    // disabledWord as the single candidate.
    const Case cases[] = {
        {"own source, even disabled", snapshot(3, "wordRecoveryFile"), {word1, disabledWord}, disabledWord},
        {"own source of an Excel snapshot", snapshot(5, "excelRecoveryFile"), {word1, excel}, excel},
        {"two usable Word sources", snapshot(removed, "wordRecoveryFile"), {word1, word2}, std::nullopt},
        {"one usable Word source among several", snapshot(removed, "wordRecoveryFile"),
         {disabledWord, word1, unconfirmedWord}, word1},
        {"single disabled source", snapshot(removed, "wordRecoveryFile"), {disabledWord}, disabledWord},
        {"single unconfirmed source", snapshot(removed, "wordRecoveryFile"), {unconfirmedWord}, unconfirmedWord},
        {"Excel snapshot never goes elsewhere", snapshot(removed, "excelRecoveryFile"), {excel}, std::nullopt},
        {"PowerPoint snapshot never goes elsewhere", snapshot(removed, "powerPointRecoveryFile"), {word1},
         std::nullopt},
        {"kind differing in case is not Word", snapshot(removed, "WordRecoveryFile"), {word1}, std::nullopt},
        {"empty list", snapshot(removed, "wordRecoveryFile"), {}, std::nullopt},
        {"fixed folders never take a Word snapshot", snapshot(removed, "wordRecoveryFile"), {excel, powerPoint},
         std::nullopt},
        {"fixed folder is not counted as a second usable source", snapshot(removed, "wordRecoveryFile"),
         {excel, word1}, word1},
        {"single Word source beside a fixed folder", snapshot(removed, "wordRecoveryFile"),
         {disabledWord, excel}, disabledWord},
        {"single fixed folder", snapshot(removed, "wordRecoveryFile"), {excel}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Compares whole records, not just ids, so the chosen source must come back unchanged.
        EXPECT_EQ(RecoverySourceResolver::resolve(c.snapshot, c.sources), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace inkvault
