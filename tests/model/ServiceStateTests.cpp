/*
 * Checks the texts of two status enumerations, the runtime time limits, and how ServiceState goes
 * to JSON and back. The enumeration tests walk a table that pairs a case with its raw and display
 * text, and try the raw text in both directions. The ServiceState tests encode a default or filled
 * value, then decode it and compare the result with the starting value. Optional fields that are
 * unset leave no key behind, whereas a required key that is missing makes decoding fail.
 */
#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/model/JSONCoding.hpp"

namespace inkvault {
namespace {

// Collects the member names in a set, so a comparison ignores their order and catches missing and
// surplus keys alike. It expects an object: items() on an array would yield the indexes as keys.
std::set<std::string> keys(const nlohmann::json& object) {
    std::set<std::string> result;
    for (const auto& [key, value] : object.items()) {
        result.insert(key);
    }
    return result;
}

TEST(AggregateMonitoringStatusTest, TableOfTexts) {
    using enum AggregateMonitoringStatus;
    const std::tuple<AggregateMonitoringStatus, const char*, const char*> rows[] = {
        {paused, "paused", "Paused"},
        {uncertain, "uncertain", "Uncertain"},
        {monitoring, "monitoring", "Monitoring"},
        {needsAttention, "needsAttention", "Recovery Folder Needs Attention"},
    };
    // A mismatch must end the test here, because the loop uses the row number as an index into
    // allCases. Row order is thus part of the check: row 3 has to be needsAttention.
    ASSERT_EQ(allCases<AggregateMonitoringStatus>().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& [status, raw, display] = rows[i];
        EXPECT_EQ(allCases<AggregateMonitoringStatus>()[i], status);
        EXPECT_EQ(rawValue(status), raw);
        EXPECT_EQ(fromRawValue<AggregateMonitoringStatus>(raw), status);
        EXPECT_EQ(displayName(status), display);
    }
    // Lookup is exact. Other capitals, an underscore or an empty text give no value rather than
    // the nearest case.
    for (const char* text : {"NeedsAttention", "needs_attention", "needsattention", ""}) {
        EXPECT_FALSE(fromRawValue<AggregateMonitoringStatus>(text)) << text;
    }
}

TEST(HelperRegistrationStateTest, TableOfTexts) {
    using enum HelperRegistrationState;
    const std::tuple<HelperRegistrationState, const char*, const char*> rows[] = {
        {notRegistered, "notRegistered", "Not Registered"},
        {enabled, "enabled", "Enabled"},
        {requiresApproval, "requiresApproval", "Requires Approval"},
        {notFound, "notFound", "Not Found"},
    };
    ASSERT_EQ(allCases<HelperRegistrationState>().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& [state, raw, display] = rows[i];
        EXPECT_EQ(allCases<HelperRegistrationState>()[i], state);
        EXPECT_EQ(rawValue(state), raw);
        EXPECT_EQ(fromRawValue<HelperRegistrationState>(raw), state);
        EXPECT_EQ(displayName(state), display);
    }
    EXPECT_FALSE(fromRawValue<HelperRegistrationState>("not_found"));
    // This is the display text of enabled, one capital away from its raw text, and it must not be
    // accepted in its place.
    EXPECT_FALSE(fromRawValue<HelperRegistrationState>("Enabled"));
}

TEST(RuntimeLivenessPolicyTest, Windows) {
    using namespace std::chrono;
    // Comparing durations converts the units, so seconds(5) equals 5,000,000,000 nanoseconds. The
    // 75-second helper window below spans two idle sleeps of 30 seconds with 15 to spare.
    EXPECT_EQ(RuntimeLivenessPolicy::helperActiveCycleSleepNanoseconds, seconds(5));
    EXPECT_EQ(RuntimeLivenessPolicy::helperIdleCycleSleepNanoseconds, seconds(30));
    EXPECT_EQ(RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow, seconds(20));
    EXPECT_EQ(RuntimeLivenessPolicy::brokerLaunchFreshnessWindow, seconds(12));
    EXPECT_EQ(RuntimeLivenessPolicy::helperHeartbeatFreshnessWindow, seconds(75));
}

TEST(ServiceStateTest, EmptyStateHasOnlyTheRequiredKeys) {
    const ServiceState empty;
    EXPECT_EQ(empty.aggregateStatus, AggregateMonitoringStatus::paused);
    EXPECT_EQ(empty.helperRegistrationState, HelperRegistrationState::notRegistered);
    EXPECT_EQ(empty.brokerMode, BrokerMode::inactive);

    const auto json = encodeJSON(empty);
    EXPECT_EQ(keys(json),
              (std::set<std::string>{"aggregateStatus", "helperRegistrationState", "brokerMode"}));
    EXPECT_EQ(json["aggregateStatus"], "paused");
    EXPECT_EQ(decodeJSON<ServiceState>(json), empty);
}

TEST(ServiceStateTest, FullJSONRoundTrips) {
    // The values go in by position, so their order must follow the fields. Fields of the same type
    // get different values, which lets a mix-up between them show.
    const ServiceState state{AggregateMonitoringStatus::needsAttention,
                             HelperRegistrationState::requiresApproval,
                             Date(10),
                             "Helper started.",
                             4242,
                             Date(11.5),
                             "Hidden broker is alive.",
                             -1,
                             "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
                             BrokerMode::hidden};
    const auto json = encodeJSON(state);
    // Three required keys plus seven optional ones, all set here. The two key checks that follow
    // pin down spellings that a round trip alone would not notice.
    EXPECT_EQ(json.size(), 10u);
    EXPECT_EQ(json["helperPID"], 4242);
    EXPECT_EQ(json["brokerMode"], "hidden");
    EXPECT_EQ(decodeJSON<ServiceState>(json), state);
}

TEST(ServiceStateTest, DecodingEnumerationsAndNulls) {
    auto json = encodeJSON(ServiceState{});
    // An explicit null reads the same as a missing key for an optional field.
    json["helperPID"] = nullptr;
    EXPECT_EQ(decodeJSON<ServiceState>(json).helperPID, std::nullopt);
    json["brokerMode"] = "Hidden";
    EXPECT_THROW(decodeJSON<ServiceState>(json), JSONDecodingError);
    // Back to a valid mode, so that only the erased key can cause the next exception.
    json["brokerMode"] = "hidden";
    json.erase("helperRegistrationState");
    EXPECT_THROW(decodeJSON<ServiceState>(json), JSONDecodingError);
}

TEST(ServiceStateTest, OptionalFieldsTakePartInEquality) {
    ServiceState withInstance;
    withInstance.brokerInstanceID = "instance";
    EXPECT_NE(ServiceState{}, withInstance);
    ServiceState emptyInstance;
    // An empty string is a value, so it differs both from another text and from an unset field.
    emptyInstance.brokerInstanceID = "";
    EXPECT_NE(withInstance, emptyInstance);
    EXPECT_NE(ServiceState{}, emptyInstance);
}

}  // namespace
}  // namespace inkvault
