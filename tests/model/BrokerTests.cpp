/*
 * Checks the rules for launching a hidden broker, the enums around them and the JSON form of the
 * broker lock. The policy tests pass a fixed current time into evaluate, so results don't depend
 * on the real clock. One table sets several rules against each other to show which wins; two
 * helpers then hold the other inputs still and move a single time across the edge of its interval.
 * The decisions that come back are compared by value, and PrintTo makes them readable when a
 * comparison fails.
 */
#include <ostream>
#include <set>

#include <gtest/gtest.h>

#include "InkvaultCore/model/Broker.hpp"
#include "InkvaultCore/model/JSONCoding.hpp"

namespace inkvault {

// GoogleTest finds this through argument-dependent lookup in the namespace of the decision type.
// It has to stay outside the unnamed namespace below, because that lookup doesn't see functions
// declared there and failures would lose this text.
void PrintTo(const HiddenBrokerLaunchDecision& decision, std::ostream* out) {
    // The reason may be dereferenced only in the other branch, since a launch decision carries
    // none.
    if (decision.isLaunch()) {
        *out << "launch";
    } else {
        *out << "suppress(" << rawValue(*decision.suppressionReason()) << ")";
    }
}

namespace {

using std::chrono::seconds;

using Decision = HiddenBrokerLaunchDecision;
using Reason = HiddenBrokerLaunchSuppressionReason;

TEST(BrokerModeTest, TableOfTexts) {
    using enum BrokerMode;
    // Comparing with a std::array fixes the number of modes as well as their order.
    EXPECT_EQ(allCases<BrokerMode>(), (std::array{inactive, hidden, foreground}));
    const std::tuple<BrokerMode, const char*, const char*> rows[] = {
        {inactive, "inactive", "Inactive"},
        {hidden, "hidden", "Hidden"},
        {foreground, "foreground", "Foreground"}};
    for (const auto& [mode, raw, display] : rows) {
        EXPECT_EQ(rawValue(mode), raw);
        EXPECT_EQ(fromRawValue<BrokerMode>(raw), mode);
        EXPECT_EQ(displayName(mode), display);
    }
    // "Hidden" is the display text of a mode whose raw value is "hidden", so text shown to the
    // user can't be read back as a mode.
    EXPECT_FALSE(fromRawValue<BrokerMode>("Hidden"));
    EXPECT_THROW(nlohmann::json("Hidden").get<BrokerMode>(), JSONDecodingError);
}

TEST(ProtectedFolderAccessReasonTest, RawValuesAreSnakeCase) {
    using enum ProtectedFolderAccessReason;
    const std::pair<ProtectedFolderAccessReason, const char*> rows[] = {
        {watchInstall, "watch_install"},       {directoryEvent, "directory_event"},
        {scanSource, "scan_source"},           {recoverThroughWord, "recover_through_word"},
        {cleanupArtifact, "cleanup_artifact"},
    };
    // Stops the test on a count mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(allCases<ProtectedFolderAccessReason>().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& [reason, raw] = rows[i];
        EXPECT_EQ(allCases<ProtectedFolderAccessReason>()[i], reason);
        EXPECT_EQ(rawValue(reason), raw);
        EXPECT_EQ(fromRawValue<ProtectedFolderAccessReason>(raw), reason);
        // nlohmann/json turns an enum into a number unless it is given a conversion, so this line
        // holds the stored form to text.
        EXPECT_EQ(nlohmann::json(reason), raw);
    }
    // Neither the C++ spelling of the enumerator nor an upper-case form of the raw value is
    // accepted.
    EXPECT_FALSE(fromRawValue<ProtectedFolderAccessReason>("scanSource"));
    EXPECT_FALSE(fromRawValue<ProtectedFolderAccessReason>("SCAN_SOURCE"));
}

TEST(HiddenBrokerLaunchSuppressionReasonTest, RawValuesAreSnakeCase) {
    using enum HiddenBrokerLaunchSuppressionReason;
    const std::pair<HiddenBrokerLaunchSuppressionReason, const char*> rows[] = {
        {monitoringDisabled, "monitoring_disabled"},  {brokerHeartbeatFresh, "broker_heartbeat_fresh"},
        {brokerProcessAlive, "broker_process_alive"}, {foregroundAppRunning, "foreground_app_running"},
        {withinStartupGrace, "within_startup_grace"}, {launchCooldownActive, "launch_cooldown_active"},
    };
    ASSERT_EQ(allCases<HiddenBrokerLaunchSuppressionReason>().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& [reason, raw] = rows[i];
        EXPECT_EQ(allCases<HiddenBrokerLaunchSuppressionReason>()[i], reason);
        EXPECT_EQ(rawValue(reason), raw);
        EXPECT_EQ(fromRawValue<HiddenBrokerLaunchSuppressionReason>(raw), reason);
    }
    EXPECT_FALSE(fromRawValue<HiddenBrokerLaunchSuppressionReason>("monitoringDisabled"));
    EXPECT_THROW(nlohmann::json("Within_Startup_Grace").get<HiddenBrokerLaunchSuppressionReason>(),
                 JSONDecodingError);
}

TEST(HiddenBrokerLaunchDecisionTest, Equality) {
    EXPECT_EQ(Decision::launch(), Decision::launch());
    EXPECT_EQ(Decision::suppress(Reason::withinStartupGrace), Decision::suppress(Reason::withinStartupGrace));
    // Two suppressions are equal only if their reasons are, which lets the policy tests below tell
    // the rules apart.
    EXPECT_NE(Decision::suppress(Reason::withinStartupGrace),
              Decision::suppress(Reason::launchCooldownActive));
    EXPECT_NE(Decision::suppress(Reason::withinStartupGrace), Decision::launch());
    EXPECT_TRUE(Decision::launch().isLaunch());
    EXPECT_EQ(Decision::launch().suppressionReason(), std::nullopt);
    EXPECT_EQ(Decision::suppress(Reason::monitoringDisabled).suppressionReason(), Reason::monitoringDisabled);
}

// These two constants are initialized in order of declaration, so the one derived from the current
// time must stay second.
const Date now(1'800'000'000);
// An hour is far beyond the 15-second grace interval used below, so a broker missing since then is
// never held back by it.
const Date missingLongAgo = now - 3600;

TEST(HiddenBrokerLaunchPolicyTest, FirstMatchingRuleDecides) {
    // With 15 seconds of grace and 30 of cooldown, a time one second ago falls inside both
    // intervals, which is what the row on grace against cooldown needs.
    const HiddenBrokerLaunchPolicy policy(seconds(15), seconds(30));
    EXPECT_EQ(policy.startupGraceInterval(), seconds(15));
    EXPECT_EQ(policy.retryCooldownInterval(), seconds(30));
    struct Case {
        const char* name;
        bool monitoringEnabled;
        bool brokerHeartbeatFresh;
        bool brokerPIDAlive;
        bool foregroundAppRunning;
        // This input switches the grace rule on. With it false, a broker missing only since now is
        // launched at once, yet an attempt one second ago still suppresses through the cooldown.
        bool applicationRuns;
        // Empty means that no missing time is known yet. While the application runs, this counts
        // as having just gone missing, so the grace interval applies.
        std::optional<Date> missingBrokerSince;
        std::optional<Date> lastLaunchAttemptAt;
        Decision expected;
    };
    // The rows fix this precedence: monitoring off, fresh heartbeat, foreground application,
    // startup grace, retry cooldown, and launch if none applies. Moving a rule in evaluate changes
    // the reason reported wherever two rules match; for example, missing and attempted one second
    // ago must report the grace, not the cooldown.
    const Case cases[] = {
        {"ready to launch", true, false, false, false, true, missingLongAgo, std::nullopt,
         Decision::launch()},
        {"monitoring off", false, false, false, false, false, missingLongAgo, std::nullopt,
         Decision::suppress(Reason::monitoringDisabled)},
        {"monitoring off beats a fresh heartbeat", false, true, true, true, true, std::nullopt, now,
         Decision::suppress(Reason::monitoringDisabled)},
        {"fresh heartbeat beats a running window", true, true, false, true, true, missingLongAgo,
         std::nullopt, Decision::suppress(Reason::brokerHeartbeatFresh)},
        {"running window", true, false, false, true, true, missingLongAgo, std::nullopt,
         Decision::suppress(Reason::foregroundAppRunning)},
        {"running window beats the grace interval", true, false, false, true, true, std::nullopt,
         std::nullopt, Decision::suppress(Reason::foregroundAppRunning)},
        {"a live broker process alone does not suppress", true, false, true, false, true, missingLongAgo,
         std::nullopt, Decision::launch()},
        {"grace beats cooldown", true, false, false, false, true, now - 1, now - 1,
         Decision::suppress(Reason::withinStartupGrace)},
        {"cooldown after the grace", true, false, false, false, true, missingLongAgo, now - 1,
         Decision::suppress(Reason::launchCooldownActive)},
        // Nothing of the application runs, so nothing is starting that could record itself.
        {"no grace while no process of the application runs", true, false, false, false, false, now,
         std::nullopt, Decision::launch()},
        {"nor when missing only from now on", true, false, false, false, false, std::nullopt, std::nullopt,
         Decision::launch()},
        {"the cooldown still holds while none runs", true, false, false, false, false, now, now - 1,
         Decision::suppress(Reason::launchCooldownActive)},
        {"monitoring off while none runs", false, false, false, false, false, now, std::nullopt,
         Decision::suppress(Reason::monitoringDisabled)},
        {"a fresh heartbeat while none runs", true, true, false, false, false, now, std::nullopt,
         Decision::suppress(Reason::brokerHeartbeatFresh)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy.evaluate(c.monitoringEnabled, c.brokerHeartbeatFresh, c.brokerPIDAlive,
                                  c.foregroundAppRunning, c.applicationRuns, c.missingBrokerSince,
                                  c.lastLaunchAttemptAt, now),
                  c.expected)
            << c.name;
    }
}

// Leaves the startup grace as the only rule able to suppress: monitoring is on, there is no
// heartbeat or foreground application, and no earlier attempt. The application must count as
// running, or the grace would not apply.
Decision evaluateMissingSince(const HiddenBrokerLaunchPolicy& policy,
                              std::optional<Date> missingBrokerSince) {
    return policy.evaluate(true, false, false, false, true, missingBrokerSince, std::nullopt, now);
}

// The broker has been missing for an hour here, so the grace has run out and the cooldown alone
// decides.
Decision evaluateLastAttempt(const HiddenBrokerLaunchPolicy& policy, Date lastLaunchAttemptAt) {
    return policy.evaluate(true, false, false, false, true, missingLongAgo, lastLaunchAttemptAt, now);
}

TEST(HiddenBrokerLaunchPolicyTest, StartupGraceBoundary) {
    const HiddenBrokerLaunchPolicy policy(seconds(15), seconds(30));
    // The grace ends exactly at its length: 15 seconds missing launches, 14.9 does not. A missing
    // time 60 seconds ahead gives an elapsed time of -60, which is also below 15, so it
    // suppresses.
    const std::pair<std::optional<Date>, Decision> cases[] = {
        {now - 15, Decision::launch()},
        {now - 15.5, Decision::launch()},
        {now - 14.9, Decision::suppress(Reason::withinStartupGrace)},
        {now, Decision::suppress(Reason::withinStartupGrace)},
        {now + 60, Decision::suppress(Reason::withinStartupGrace)},
        {std::nullopt, Decision::suppress(Reason::withinStartupGrace)},
    };
    for (const auto& [missingSince, expected] : cases) {
        // The -1.0 is only a label in the failure text for the row without a time.
        EXPECT_EQ(evaluateMissingSince(policy, missingSince), expected)
            << (missingSince ? now - *missingSince : -1.0);
    }

    // With zero grace an unknown missing time launches, since 0 elapsed is not below 0. A time one
    // second ahead gives -1, which is, so even this policy suppresses it.
    const HiddenBrokerLaunchPolicy noGrace(seconds(0), seconds(30));
    EXPECT_EQ(evaluateMissingSince(noGrace, std::nullopt), Decision::launch());
    EXPECT_EQ(evaluateMissingSince(noGrace, now + 1), Decision::suppress(Reason::withinStartupGrace));
}

TEST(HiddenBrokerLaunchPolicyTest, RetryCooldownBoundary) {
    const HiddenBrokerLaunchPolicy policy(seconds(15), seconds(30));
    // Same edge as the grace: 30 seconds after an attempt launches, 29.9 does not. An attempt
    // dated 5 seconds ahead suppresses too, as its elapsed time is negative.
    const std::pair<Date, Decision> cases[] = {
        {now - 30, Decision::launch()},
        {now - 30.5, Decision::launch()},
        {now - 29, Decision::suppress(Reason::launchCooldownActive)},
        {now - 29.9, Decision::suppress(Reason::launchCooldownActive)},
        {now, Decision::suppress(Reason::launchCooldownActive)},
        {now + 5, Decision::suppress(Reason::launchCooldownActive)},
    };
    for (const auto& [lastAttempt, expected] : cases) {
        EXPECT_EQ(evaluateLastAttempt(policy, lastAttempt), expected) << now - lastAttempt;
    }

    // A zero cooldown permits a retry at the very instant of the last attempt.
    const HiddenBrokerLaunchPolicy noCooldown(seconds(15), seconds(0));
    EXPECT_EQ(evaluateLastAttempt(noCooldown, now), Decision::launch());
}

TEST(BrokerLockTest, JSONHasAllSixKeys) {
    const BrokerLock lock{std::string(BrokerLock::mainLockID),
                          321,
                          "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
                          Date(100),
                          Date(120.5),
                          "1.4 (27)"};
    EXPECT_EQ(BrokerLock::mainLockID, "main");
    const auto json = encodeJSON(lock);
    // The raw string needs its own delimiter because the version text ends in a parenthesis
    // followed by a quote, which would close a plain raw string early. In the times, a whole
    // second has no fraction, while 120.5 seconds keeps its .5.
    EXPECT_EQ(json, nlohmann::json::parse(R"json({
        "lockID": "main", "brokerPID": 321, "brokerInstanceID": "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
        "acquiredAt": "1970-01-01T00:01:40Z", "heartbeatAt": "1970-01-01T00:02:00.5Z", "appVersion": "1.4 (27)"})json"));
    EXPECT_EQ(decodeJSON<BrokerLock>(json), lock);

    for (const auto& [key, value] : json.items()) {
        // The erase works on a copy, since removing a key from the object being iterated would
        // invalidate the loop.
        auto missing = json;
        missing.erase(key);
        EXPECT_THROW(decodeJSON<BrokerLock>(missing), JSONDecodingError) << key;
    }
    auto refreshed = lock;
    // A heartbeat moved from 120.5 to 121 is enough to make two locks unequal, even with the same
    // owner.
    refreshed.heartbeatAt = Date(121);
    EXPECT_NE(lock, refreshed);
}

}  // namespace
}  // namespace inkvault
