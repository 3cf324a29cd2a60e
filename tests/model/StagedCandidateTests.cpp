/*
 * Checks the staged candidate record: the raw texts of its status, its JSON form and the database
 * column names of its fields. The JSON tests build on one freshly staged candidate that has only
 * the nine required fields set, then add optional ones and compare the record after a round trip.
 * The column test covers all fifteen fields, so adding or renaming a field means changing its
 * table too.
 */
#include <gtest/gtest.h>

#include "InkvaultCore/model/StagedCandidate.hpp"
#include "tests/model/RecordTestSupport.hpp"

namespace inkvault {
namespace {

using testing::fieldColumns;
using testing::keysOf;
using testing::uuid;

/// A candidate as the broker stages it: no claim, no hash, no error.
StagedCandidate freshlyStaged() {
    // The six fields not assigned here stay unset: observedMtime, sha256, claimedBy, claimedAt,
    // lastErrorAt and errorMessage. The key test relies on that, so setting one of them here would
    // break it.
    StagedCandidate candidate;
    candidate.id = uuid(1);
    candidate.sourceID = uuid(2);
    candidate.originalDisplayPath = "/Users/ada/Documents/WordAutorecovery/AutoRecovery save of Report.asd";
    candidate.stagedRelativePath = "00000000-0000-0000-0000-000000000009.asd";
    candidate.observedSize = 2048;
    candidate.status = StagedCandidateStatus::staged;
    candidate.attemptCount = 0;
    candidate.stagedAt = Date(1'700'000'000);
    candidate.updatedAt = Date(1'700'000'000);
    return candidate;
}

TEST(StagedCandidateStatusTest, RawValuesAreTheCaseNamesExactly) {
    using enum StagedCandidateStatus;
    const std::pair<StagedCandidateStatus, const char*> rows[] = {
        {copying, "copying"},   {staged, "staged"}, {ingesting, "ingesting"},
        {ingested, "ingested"}, {failed, "failed"},
    };
    // Guards the indexing below: allCases must have exactly as many entries as the table and list
    // them in the same order.
    ASSERT_EQ(allCases<StagedCandidateStatus>().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(allCases<StagedCandidateStatus>()[i], rows[i].first);
        EXPECT_EQ(rawValue(rows[i].first), rows[i].second);
        EXPECT_EQ(fromRawValue<StagedCandidateStatus>(rows[i].second), rows[i].first);
    }
    EXPECT_FALSE(fromRawValue<StagedCandidateStatus>("Staged"));
    EXPECT_FALSE(fromRawValue<StagedCandidateStatus>(""));
    // Reading from JSON reports an unknown text by an exception, whereas fromRawValue returns an
    // empty result for it.
    EXPECT_THROW(nlohmann::json("STAGED").get<StagedCandidateStatus>(), JSONDecodingError);
}

TEST(StagedCandidateTest, FreshlyStagedJSONHasExactlyTheRequiredKeys) {
    auto candidate = freshlyStaged();
    const std::set<std::string> required = {
        "id",           "sourceID", "originalDisplayPath", "stagedRelativePath",
        "observedSize", "status",   "attemptCount",        "stagedAt",
        "updatedAt"};
    EXPECT_EQ(keysOf(encodeJSON(candidate)), required);
    EXPECT_EQ(decodeJSON<StagedCandidate>(encodeJSON(candidate)), candidate);

    // Half a second before the staging time. The fraction has to survive the round trip, and .5 is
    // exact in binary floating point, so plain equality can be used.
    candidate.observedMtime = Date(1'699'999'999.5);
    // Copies the nine names and adds one, which shows that setting a single optional field adds
    // its own key and no other.
    auto withMtime = required;
    withMtime.insert("observedMtime");
    EXPECT_EQ(keysOf(encodeJSON(candidate)), withMtime);
    EXPECT_EQ(decodeJSON<StagedCandidate>(encodeJSON(candidate)), candidate);
}

TEST(StagedCandidateTest, EveryOptionalFieldRoundTripsAndTakesPartInEquality) {
    auto claimed = freshlyStaged();
    claimed.observedMtime = Date(1);
    // A SHA-256 digest has 256 bits, which makes 64 hexadecimal digits.
    claimed.sha256 = std::string(64, 'c');
    claimed.status = StagedCandidateStatus::failed;
    claimed.claimedBy = "helper-42";
    claimed.claimedAt = Date(2);
    claimed.attemptCount = 3;
    claimed.lastErrorAt = Date(3);
    claimed.errorMessage = "The staged copy is missing.";
    EXPECT_EQ(decodeJSON<StagedCandidate>(encodeJSON(claimed)), claimed);

    // Only claimedAt differs between the two records, with claimedBy still set in both, so the
    // inequality can come from no other field.
    auto unclaimed = claimed;
    unclaimed.claimedAt.reset();
    EXPECT_NE(claimed, unclaimed);

    // The rest of the object is valid, so the exception is due to the missing count. Decoding does
    // not fall back to a default such as 0.
    auto missingRequired = encodeJSON(claimed);
    missingRequired.erase("attemptCount");
    EXPECT_THROW(decodeJSON<StagedCandidate>(missingRequired), JSONDecodingError);
}

TEST(StagedCandidateTest, Columns) {
    using Columns = std::vector<std::pair<std::string, std::string>>;
    // The pairs are compared as a list, so the order of the fields counts as well as the names. A
    // run of capitals is one word in a column name: sourceID becomes source_id, not source_i_d.
    EXPECT_EQ(fieldColumns<StagedCandidate>(), (Columns{{"id", "id"},
                                                        {"sourceID", "source_id"},
                                                        {"originalDisplayPath", "original_display_path"},
                                                        {"stagedRelativePath", "staged_relative_path"},
                                                        {"observedSize", "observed_size"},
                                                        {"observedMtime", "observed_mtime"},
                                                        {"sha256", "sha256"},
                                                        {"status", "status"},
                                                        {"claimedBy", "claimed_by"},
                                                        {"claimedAt", "claimed_at"},
                                                        {"attemptCount", "attempt_count"},
                                                        {"stagedAt", "staged_at"},
                                                        {"updatedAt", "updated_at"},
                                                        {"lastErrorAt", "last_error_at"},
                                                        {"errorMessage", "error_message"}}));
}

}  // namespace
}  // namespace inkvault
