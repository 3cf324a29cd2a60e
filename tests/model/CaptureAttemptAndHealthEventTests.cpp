/*
 * Checks the records for capture attempts and health events, mainly how their optional fields
 * behave in JSON and in equality. Each record has a builder that returns it with its optional
 * fields empty; tests take a fresh one, change a few fields, encode, and decode back. The enum
 * tests settle which texts those records may contain, and the decoding tests show that other texts
 * are refused.
 */
#include <set>

#include <gtest/gtest.h>

#include "InkvaultCore/model/CaptureAttempt.hpp"
#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/JSONCoding.hpp"

namespace inkvault {
namespace {

// Both results are dereferenced without a check while the program starts, so these texts must
// remain well-formed UUIDs.
const UUID eventID = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const UUID sourceID = *UUID::fromString("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");

// Collects names into a set, so a comparison ignores key order but still catches an extra key as
// well as a missing one.
std::set<std::string> keys(const nlohmann::json& object) {
    std::set<std::string> result;
    for (const auto& [key, value] : object.items()) {
        result.insert(key);
    }
    return result;
}

// Baseline with no stabilization time and no failure reason. It returns a new value on each call,
// so a test may change its own copy freely.
CaptureAttempt scheduledAttempt() {
    return CaptureAttempt{eventID,
                          sourceID,
                          "/recovery/AutoRecovery save of Budget.asd",
                          "classifier-3",
                          Date(1000.5),
                          std::nullopt,
                          CaptureAttemptOutcome::scheduled,
                          std::nullopt};
}

HealthEvent sourcelessEvent() {
    return HealthEvent{
        eventID, std::nullopt, "maintenance_pruned", HealthSeverity::info, "Pruned 2 snapshots.", Date(1000)};
}

TEST(CaptureAttemptOutcomeTest, RawValues) {
    using enum CaptureAttemptOutcome;
    const std::pair<CaptureAttemptOutcome, const char*> rows[] = {
        {scheduled, "scheduled"}, {stabilized, "stabilized"},
        {accepted, "accepted"},   {duplicateSuppressed, "duplicateSuppressed"},
        {failed, "failed"},
    };
    // Ends the test if the counts differ; the loop below indexes both lists together.
    ASSERT_EQ(allCases<CaptureAttemptOutcome>().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& [outcome, raw] = rows[i];
        EXPECT_EQ(allCases<CaptureAttemptOutcome>()[i], outcome);
        EXPECT_EQ(rawValue(outcome), raw);
        EXPECT_EQ(fromRawValue<CaptureAttemptOutcome>(raw), outcome);
        EXPECT_EQ(nlohmann::json(outcome), raw);
    }
    // The empty text is refused like any other unknown one and does not fall back to a first or
    // default outcome.
    for (const char* text : {"Scheduled", "duplicatesuppressed", "duplicate_suppressed", ""}) {
        EXPECT_FALSE(fromRawValue<CaptureAttemptOutcome>(text)) << text;
        EXPECT_THROW(nlohmann::json(text).get<CaptureAttemptOutcome>(), JSONDecodingError) << text;
    }
}

TEST(HealthSeverityTest, RawValuesAreExact) {
    EXPECT_EQ(fromRawValue<HealthSeverity>("warning"), HealthSeverity::warning);
    EXPECT_FALSE(fromRawValue<HealthSeverity>("Info"));
}

TEST(CaptureAttemptTest, MinimalJSONHasExactlyTheRequiredKeys) {
    const auto json = encodeJSON(scheduledAttempt());
    // The empty stabilization time and failure reason must be absent, not written as null.
    EXPECT_EQ(keys(json), (std::set<std::string>{"id", "sourceID", "candidatePath", "classifierVersion",
                                                 "firstSeenAt", "outcome"}));
    EXPECT_EQ(json["sourceID"], "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
    EXPECT_EQ(json["outcome"], "scheduled");
    EXPECT_EQ(decodeJSON<CaptureAttempt>(json), scheduledAttempt());
}

TEST(CaptureAttemptTest, FullJSONRoundTrips) {
    auto attempt = scheduledAttempt();
    attempt.stabilizedAt = Date(1002.25);
    attempt.outcome = CaptureAttemptOutcome::failed;
    attempt.failureReason = "The file disappeared.";
    const auto json = encodeJSON(attempt);
    // 1002.25 seconds is 16 minutes (960 seconds) plus 42.25 seconds.
    EXPECT_EQ(json["stabilizedAt"], "1970-01-01T00:16:42.25Z");
    EXPECT_EQ(json["failureReason"], "The file disappeared.");
    EXPECT_EQ(decodeJSON<CaptureAttempt>(json), attempt);
}

TEST(CaptureAttemptTest, DecodingFailsOnAnUnknownOutcomeOrAMissingKey) {
    auto json = encodeJSON(scheduledAttempt());
    json["outcome"] = "Accepted";
    EXPECT_THROW(decodeJSON<CaptureAttempt>(json), JSONDecodingError);
    // Encoded afresh, so that the bad outcome from the step before can't be what makes the next
    // decode throw.
    json = encodeJSON(scheduledAttempt());
    json.erase("classifierVersion");
    EXPECT_THROW(decodeJSON<CaptureAttempt>(json), JSONDecodingError);
}

TEST(CaptureAttemptTest, EqualityCoversOptionalFields) {
    auto stabilized = scheduledAttempt();
    stabilized.stabilizedAt = Date(1001);
    EXPECT_NE(scheduledAttempt(), stabilized);
    EXPECT_EQ(scheduledAttempt(), scheduledAttempt());
    auto otherReason = stabilized;
    // An empty reason is still a reason: it differs from having none.
    otherReason.failureReason = "";
    EXPECT_NE(stabilized, otherReason);
}

TEST(HealthEventTest, EventWithoutSourceLeavesTheKeyOut) {
    const auto json = encodeJSON(sourcelessEvent());
    EXPECT_EQ(keys(json), (std::set<std::string>{"id", "eventType", "severity", "message", "createdAt"}));
    EXPECT_EQ(json["severity"], "info");
    EXPECT_EQ(decodeJSON<HealthEvent>(json), sourcelessEvent());

    // Decoding is more lenient than encoding: null stands for an absent source, and a key the
    // record doesn't know is ignored. The result equals the event decoded without them.
    auto withNull = json;
    withNull["sourceID"] = nullptr;
    withNull["unlisted"] = 5;
    EXPECT_EQ(decodeJSON<HealthEvent>(withNull), sourcelessEvent());
}

TEST(HealthEventTest, SourceRoundTripsAndBadSeverityFails) {
    auto event = sourcelessEvent();
    event.sourceID = sourceID;
    event.severity = HealthSeverity::error;
    auto json = encodeJSON(event);
    EXPECT_EQ(json["sourceID"], "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
    EXPECT_EQ(decodeJSON<HealthEvent>(json), event);
    // The event differs from the baseline in both source and severity here, so this doesn't show
    // which of them decides.
    EXPECT_NE(event, sourcelessEvent());

    // The rest of the JSON decoded correctly above, and each pass overwrites only the severity, so
    // that value alone causes the exception.
    for (const char* severity : {"Error", "critical", ""}) {
        json["severity"] = severity;
        EXPECT_THROW(decodeJSON<HealthEvent>(json), JSONDecodingError) << severity;
    }
}

}  // namespace
}  // namespace inkvault
