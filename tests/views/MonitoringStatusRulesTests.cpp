/*
 * Checks what the monitoring screen says for a given state of the service. One test calls
 * monitoringExplanation directly with the four values that choose its sentence. Most of the others
 * fill a MonitoringStatusInput, pass it to monitoringStatusContent and look at one part of the
 * result, such as the badge, the events, the metrics or the switch. Fields a test does not set
 * keep their defaults, so a result can be traced to the few values it does set.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/app/DateText.hpp"
#include "InkvaultApp/views/MonitoringStatusRules.hpp"

namespace inkvault {
namespace {

using enum AggregateMonitoringStatus;

// The sentences are written out again here rather than taken from the rules, so a change of
// wording shows up as a failed test.
constexpr std::string_view enablingSentence =
    "Quillstash is turning monitoring on and checking the recovery folder.";
constexpr std::string_view disablingSentence = "Quillstash is shutting monitoring down.";
constexpr std::string_view pausedSentence =
    "Monitoring is paused. The background monitor is stopped until you enable monitoring.";
constexpr std::string_view uncertainSentence =
    "The helper is starting or its heartbeat is stale. The app will keep re-checking.";
constexpr std::string_view registrationOffSentence =
    "Monitoring is active. Background helper registration is off, so Quillstash will not relaunch the helper "
    "automatically after login.";
constexpr std::string_view healthySentence =
    "The helper is healthy and at least one confirmed recovery source is being monitored.";
constexpr std::string_view attentionSentence =
    "A confirmed recovery source needs attention. Open Watched Locations to re-point or reauthorize it.";

TEST(MonitoringStatusViewTest, TheSentenceNamesATransitionFirstThenTheStatus) {
    using T = MonitoringTransitionState;
    using R = HelperRegistrationState;
    struct Case {
        T transition;
        AggregateMonitoringStatus status;
        BrokerMode broker;
        R registration;
        std::string_view expected;
    };
    // The order of the checks matters. A transition wins over each status, so enabling hides
    // needsAttention. Only then does the status count, and the sentence about registration needs
    // three things together: monitoring, a foreground broker and a registration that is not
    // enabled. With a hidden broker the same notRegistered gives the healthy sentence, and with
    // needsAttention the attention sentence wins.
    const Case cases[] = {
        {T::enabling, needsAttention, BrokerMode::foreground, R::notRegistered, enablingSentence},
        {T::enabling, paused, BrokerMode::inactive, R::enabled, enablingSentence},
        {T::disabling, monitoring, BrokerMode::foreground, R::notRegistered, disablingSentence},
        {T::idle, paused, BrokerMode::inactive, R::enabled, pausedSentence},
        {T::idle, uncertain, BrokerMode::hidden, R::enabled, uncertainSentence},
        {T::idle, monitoring, BrokerMode::foreground, R::notRegistered, registrationOffSentence},
        {T::idle, monitoring, BrokerMode::foreground, R::requiresApproval, registrationOffSentence},
        {T::idle, monitoring, BrokerMode::foreground, R::enabled, healthySentence},
        {T::idle, monitoring, BrokerMode::hidden, R::notRegistered, healthySentence},
        {T::idle, needsAttention, BrokerMode::foreground, R::notRegistered, attentionSentence},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(monitoringExplanation(c.transition, c.status, c.broker, c.registration), c.expected)
            << rawValue(c.transition) << " " << rawValue(c.status) << " " << rawValue(c.broker) << " "
            << rawValue(c.registration);
    }
}

TEST(MonitoringStatusViewTest, TheBadgeFollowsTheAggregateStatus) {
    struct Case {
        AggregateMonitoringStatus status;
        std::string_view text;
        StatusColor tint;
    };
    for (const Case& c :
         {Case{paused, "Paused", StatusColor::gray}, Case{uncertain, "Uncertain", StatusColor::orange},
          Case{monitoring, "Monitoring", StatusColor::green},
          Case{needsAttention, "Recovery Folder Needs Attention", StatusColor::red}}) {
        // A new input for each case with only the status set, so nothing carries over from the
        // case before.
        MonitoringStatusInput input;
        input.serviceState.aggregateStatus = c.status;
        const auto content = monitoringStatusContent(input);
        EXPECT_EQ(content.badgeText, c.text);
        EXPECT_EQ(content.badgeTint, c.tint);
    }
}

HealthEvent event(int number) {
    HealthEvent result;
    result.id = UUID::random();
    result.message = "event " + std::to_string(number);
    // Each higher number is one minute older: event 3 lies 180 seconds before event 0. A list
    // built by counting up is therefore newest first.
    result.createdAt = Date(1'700'000'000.0 - number * 60.0);
    return result;
}

TEST(MonitoringStatusViewTest, OnlyTheFirstEightEventsAreListedInOrder) {
    MonitoringStatusInput input;
    for (int number = 0; number < 15; ++number) {
        input.recentEvents.push_back(event(number));
    }
    const auto content = monitoringStatusContent(input);
    // Fifteen events go in and numbers 0 to 7 come out. ASSERT ends the test on any other size,
    // because the loop below would read past the end of a shorter list.
    ASSERT_EQ(content.events.size(), 8U);
    for (std::size_t index = 0; index < 8; ++index) {
        EXPECT_EQ(content.events[index].message, input.recentEvents[index].message);
        // The expected time comes from the same formatter, so the check does not depend on the
        // language or time zone of the machine.
        EXPECT_EQ(content.events[index].time,
                  abbreviatedDateAndShortTime(input.recentEvents[index].createdAt));
    }

    // Below eight the list is neither padded nor read past its end: three events give three rows,
    // and none give an empty list.
    input.recentEvents.resize(3);
    EXPECT_EQ(monitoringStatusContent(input).events.size(), 3U);
    input.recentEvents.clear();
    EXPECT_TRUE(monitoringStatusContent(input).events.empty());
}

TEST(MonitoringStatusViewTest, FiguresAndTheApprovalBox) {
    using enum HelperRegistrationState;
    struct Case {
        HelperRegistrationState registration;
        std::string_view value;
        bool approvalBox;
    };
    // Only requiresApproval opens the approval box. notRegistered and notFound also mean that the
    // helper is not enabled, but they show just their text.
    for (const Case& c :
         {Case{notRegistered, "Not Registered", false}, Case{enabled, "Enabled", false},
          Case{requiresApproval, "Requires Approval", true}, Case{notFound, "Not Found", false}}) {
        MonitoringStatusInput input;
        input.serviceState.helperRegistrationState = c.registration;
        input.healthySourceCount = 2;
        input.attentionSourceCount = 0;
        const auto content = monitoringStatusContent(input);
        // Metrics are looked up by position, so their order is part of the check. A count of zero
        // is shown as "0" and not left out.
        EXPECT_EQ(content.metrics[0], (SummaryMetricValue{"Healthy Sources", "2"}));
        EXPECT_EQ(content.metrics[1], (SummaryMetricValue{"Needs Attention", "0"}));
        EXPECT_EQ(content.metrics[2], (SummaryMetricValue{"Helper Registration", std::string(c.value)}));
        EXPECT_EQ(content.showsApprovalBox, c.approvalBox);
    }
}

TEST(MonitoringStatusViewTest, AMissingHeartbeatReadsNone) {
    MonitoringStatusInput input;
    // A default input has no heartbeat, and the metric then stays in its place with a word instead
    // of a time.
    EXPECT_EQ(monitoringStatusContent(input).metrics[3], (SummaryMetricValue{"Last Heartbeat", "None"}));
    input.serviceState.lastHeartbeatAt = Date(1'700'000'000.0);
    const auto metric = monitoringStatusContent(input).metrics[3];
    EXPECT_EQ(metric.value, shortTime(Date(1'700'000'000.0)));
    // Rules out that the comparison above passed because both sides read "None".
    EXPECT_NE(metric.value, "None");
}

TEST(MonitoringStatusViewTest, TheSwitchIsTitledByTheSetting) {
    MonitoringStatusInput input;
    // The title follows monitoringEnabled alone: the status is the same default before and after
    // the setting changes.
    EXPECT_EQ(monitoringStatusContent(input).toggleTitle, "Enable monitoring");
    EXPECT_FALSE(monitoringStatusContent(input).toggleValue);
    input.monitoringEnabled = true;
    EXPECT_EQ(monitoringStatusContent(input).toggleTitle, "Monitoring enabled");
    EXPECT_TRUE(monitoringStatusContent(input).toggleValue);
}

TEST(MonitoringStatusViewTest, TheRuntimeLogIsAFileInTheLogsFolder) {
    EXPECT_EQ(runtimeLogFile("/store/Logs"), std::filesystem::path("/store/Logs/runtime.log"));
    // A trailing slash on the folder must not change the result. Paths are compared element by
    // element, so this checks which file is named and not how the separators are written.
    EXPECT_EQ(runtimeLogFile("/store/Logs/"), std::filesystem::path("/store/Logs/runtime.log"));
}

}  // namespace
}  // namespace inkvault
