/*
 * Fixes the stored forms of ProtectedActionRequest and its two enums: raw texts, JSON keys and
 * column names. The JSON tests encode a sample request, then remove or change keys and decode
 * again, which shows what may be absent and what must be there. Changing one of these texts means
 * that JSON written with the old one no longer decodes.
 */
#include <gtest/gtest.h>

#include "InkvaultCore/model/ProtectedActionRequest.hpp"
#include "tests/model/RecordTestSupport.hpp"

namespace inkvault {
namespace {

using testing::fieldColumns;
using testing::keysOf;
using testing::uuid;

// Leaves cleanupRecordID and errorMessage empty, which the expected key set below depends on. The
// identifiers carry different numbers, so a swap between two of them is noticed.
ProtectedActionRequest recoveryRequest() {
    return ProtectedActionRequest{
        uuid(1),      ProtectedActionKind::recoverThroughWord, uuid(2),   uuid(3),   uuid(4),
        std::nullopt, ProtectedActionStatus::queued,           Date(100), Date(100), std::nullopt};
}

TEST(ProtectedActionEnumsTest, RawValuesAreTheCaseNamesExactly) {
    using enum ProtectedActionKind;
    // Compares the order as well as the cases, so adding or moving one fails here.
    EXPECT_EQ(allCases<ProtectedActionKind>(), (std::array{scanSource, recoverThroughWord, cleanupArtifact}));
    for (auto kind : allCases<ProtectedActionKind>()) {
        EXPECT_EQ(fromRawValue<ProtectedActionKind>(rawValue(kind)), kind);
    }
    EXPECT_EQ(rawValue(recoverThroughWord), "recoverThroughWord");
    // Word is the one application with a recovery kind of its own; names formed the same way for
    // Excel and PowerPoint are refused, as are changed letter case, a shortened name and the empty
    // text.
    for (const char* text : {"recoverThroughExcel", "recoverThroughPowerPoint", "RecoverThroughWord",
                             "scansource", "cleanup", ""}) {
        EXPECT_FALSE(fromRawValue<ProtectedActionKind>(text)) << text;
    }

    const std::pair<ProtectedActionStatus, const char*> statuses[] = {
        {ProtectedActionStatus::queued, "queued"},
        {ProtectedActionStatus::running, "running"},
        {ProtectedActionStatus::completed, "completed"},
        {ProtectedActionStatus::failed, "failed"},
    };
    // Has to stop the test on a mismatch, because the loop indexes allCases() by the length of
    // this table and could run past its end.
    ASSERT_EQ(allCases<ProtectedActionStatus>().size(), std::size(statuses));
    for (std::size_t i = 0; i < std::size(statuses); ++i) {
        EXPECT_EQ(allCases<ProtectedActionStatus>()[i], statuses[i].first);
        EXPECT_EQ(rawValue(statuses[i].first), statuses[i].second);
        EXPECT_EQ(fromRawValue<ProtectedActionStatus>(statuses[i].second), statuses[i].first);
    }
    EXPECT_FALSE(fromRawValue<ProtectedActionStatus>("Queued"));
}

TEST(ProtectedActionRequestTest, JSONLeavesOutAbsentIdentifiers) {
    const auto request = recoveryRequest();
    const auto json = encodeJSON(request);
    // Eight of the ten fields appear. The two empty optionals leave no key at all, not a key with
    // null.
    EXPECT_EQ(keysOf(json),
              (std::set<std::string>{"id", "kind", "sourceID", "snapshotID", "recoveryOperationID", "status",
                                     "createdAt", "updatedAt"}));
    EXPECT_EQ(json["kind"], "recoverThroughWord");
    // The sample gives the source number 2 and the snapshot number 3, so the final 3 shows that
    // the two were not exchanged.
    EXPECT_EQ(json["snapshotID"], "00000000-0000-0000-0000-000000000003");
    EXPECT_EQ(decodeJSON<ProtectedActionRequest>(json), request);
}

TEST(ProtectedActionRequestTest, DecodingNeedsKindButNoOptionalIdentifier) {
    auto json = encodeJSON(recoveryRequest());
    // The last two keys are already missing from this JSON. Erasing an absent key does nothing in
    // nlohmann::json, so one list can name all five optionals.
    for (const char* key :
         {"sourceID", "snapshotID", "recoveryOperationID", "cleanupRecordID", "errorMessage"}) {
        json.erase(key);
    }
    const auto decoded = decodeJSON<ProtectedActionRequest>(json);
    EXPECT_FALSE(decoded.sourceID);
    EXPECT_FALSE(decoded.snapshotID);
    EXPECT_FALSE(decoded.recoveryOperationID);
    EXPECT_FALSE(decoded.cleanupRecordID);
    EXPECT_FALSE(decoded.errorMessage);

    // The object has just decoded without its optionals, so the missing kind is the single cause
    // of this exception.
    json.erase("kind");
    EXPECT_THROW(decodeJSON<ProtectedActionRequest>(json), JSONDecodingError);

    // Needs a fresh encoding, since json has lost its optional keys and its kind by now.
    auto badKind = encodeJSON(recoveryRequest());
    badKind["kind"] = "RecoverThroughWord";
    EXPECT_THROW(decodeJSON<ProtectedActionRequest>(badKind), JSONDecodingError);
}

TEST(ProtectedActionRequestTest, FailedCleanupRoundTripsAndEqualityCoversOptionals) {
    // The counterpart of the first sample: it fills the cleanup record and the error message and
    // leaves the recovery operation empty. Date(2.5) also checks that half a second survives the
    // JSON text.
    ProtectedActionRequest cleanup{
        uuid(5), ProtectedActionKind::cleanupArtifact, uuid(2), uuid(3),   std::nullopt,
        uuid(6), ProtectedActionStatus::failed,        Date(1), Date(2.5), "Folder is gone."};
    EXPECT_EQ(decodeJSON<ProtectedActionRequest>(encodeJSON(cleanup)), cleanup);
    auto other = cleanup;
    other.errorMessage.reset();
    EXPECT_NE(cleanup, other);
    // Restores the error message first, so the cleanup record is the one difference left.
    other = cleanup;
    other.cleanupRecordID = uuid(7);
    EXPECT_NE(cleanup, other);
}

TEST(ProtectedActionRequestTest, Columns) {
    using Columns = std::vector<std::pair<std::string, std::string>>;
    // Pairs come in declaration order. A trailing ID becomes one word in the column: sourceID
    // gives source_id, not source_i_d.
    EXPECT_EQ(fieldColumns<ProtectedActionRequest>(),
              (Columns{{"id", "id"},
                       {"kind", "kind"},
                       {"sourceID", "source_id"},
                       {"snapshotID", "snapshot_id"},
                       {"recoveryOperationID", "recovery_operation_id"},
                       {"cleanupRecordID", "cleanup_record_id"},
                       {"status", "status"},
                       {"createdAt", "created_at"},
                       {"updatedAt", "updated_at"},
                       {"errorMessage", "error_message"}}));
}

}  // namespace
}  // namespace inkvault
