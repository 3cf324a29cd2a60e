/*
 * Drives the monitoring status screen through values set on the model and checks what its badge,
 * labels, switch and buttons do in answer. A test sets a model value, lets the event loop settle
 * where the check needs redrawn widgets, then finds the controls by their texts. Clicks go the
 * other way, from a button through the view to the model, the fixture's pasteboard or the callback
 * that records opened files.
 */
#include <gtest/gtest.h>

#include "InkvaultApp/window/MonitoringStatusWidget.hpp"
#include "tests/app/AppModelFixture.hpp"
#include "tests/window/ScreenTestSupport.hpp"

namespace inkvault {
namespace {

using testing::AppModelFixture;

// Member order matters: the model is made from the fixture, and the view takes both the model and
// the fixture's logs directory. Destruction runs in reverse, so the view goes first.
class MonitoringStatusViewTest : public ::testing::Test {
  protected:
    AppModelFixture fixture;
    std::shared_ptr<AppModel> model = fixture.makeModel();
    std::vector<std::filesystem::path> opened;
    // The callback records the path instead of opening a file, so a test can compare what the
    // screen asked for.
    MonitoringStatusWidget view{model,
                                {fixture.paths.logsDirectory(),
                                 [this](const std::filesystem::path& file) { opened.push_back(file); }}};
};

HealthEvent event(int number) {
    HealthEvent result;
    result.id = UUID::random();
    result.eventType = "snapshot_accepted";
    result.message = "event " + std::to_string(number);
    // A higher number gives an earlier time: event(0) is at 1'900'000'000 and event(7) at
    // 1'899'999'993. A list built by counting up is therefore newest first.
    result.createdAt = Date(1'900'000'000.0 - number);
    return result;
}

TEST_F(MonitoringStatusViewTest, FollowsTheModel) {
    test::showAtSize(&view, 900, 700);
    EXPECT_TRUE(test::showsLabel(&view, "No recent events yet."));
    EXPECT_TRUE(test::showsLabel(&view, "None"));
    EXPECT_FALSE(test::showsLabel(&view, "Approval Required"));
    // The button is there from the start and only hidden, which is why it is counted first and
    // then checked for being shown.
    EXPECT_EQ(test::buttonCount(&view, "Open Login Items Settings"), 1);
    EXPECT_FALSE(test::isShownWithin(test::button(&view, "Open Login Items Settings"), &view));

    std::vector<HealthEvent> events;
    // Fifteen events are more than the screen lists. The checks below pin the limit at eight rows:
    // "event 7" is the eighth and shows, "event 8" does not.
    for (int number = 0; number < 15; ++number) {
        events.push_back(event(number));
    }
    model->recentEvents.set(events);
    ServiceState state;
    state.aggregateStatus = AggregateMonitoringStatus::needsAttention;
    state.helperRegistrationState = HelperRegistrationState::requiresApproval;
    model->serviceState.set(state);
    test::settleWidgets();

    EXPECT_EQ(view.content().badgeText, "Recovery Folder Needs Attention");
    EXPECT_TRUE(test::showsLabel(&view, "Recovery Folder Needs Attention"));
    EXPECT_TRUE(test::showsLabel(&view, "Requires Approval"));
    EXPECT_TRUE(test::showsLabel(&view, "event 7"));
    EXPECT_FALSE(test::showsLabel(&view, "event 8"));
    EXPECT_FALSE(test::showsLabel(&view, "No recent events yet."));
    EXPECT_TRUE(test::isShownWithin(test::button(&view, "Open Login Items Settings"), &view));

    model->monitoringTransitionState.set(MonitoringTransitionState::enabling);
    test::settleWidgets();
    EXPECT_TRUE(
        test::showsLabel(&view, "Quillstash is turning monitoring on and checking the recovery folder."));
    EXPECT_EQ(test::cutLabelTexts(&view), std::vector<std::string>{}) << "the badge grew with its text";
}

TEST_F(MonitoringStatusViewTest, AStatePublishedAgainUnchangedIsNotDrawnAgain) {
    ServiceState state;
    state.aggregateStatus = AggregateMonitoringStatus::needsAttention;
    model->serviceState.set(state);
    model->recentEvents.set({event(1)});
    test::showAtSize(&view, 900, 700);

    // Created after the first showing, so the styling done while the screen is built is not
    // counted.
    const test::RestyleCounter restyles(&view);
    model->serviceState.set(state);
    model->recentEvents.set(model->recentEvents());
    test::settleWidgets();
    EXPECT_EQ(restyles.count(), 0);

    // A real change must raise the count, which proves that the zero above did not come from a
    // counter that sees nothing.
    state.aggregateStatus = AggregateMonitoringStatus::monitoring;
    model->serviceState.set(state);
    test::settleWidgets();
    EXPECT_GT(restyles.count(), 0) << "the badge follows a changed state";
}

TEST_F(MonitoringStatusViewTest, OnlyTheUsersFlipRunsTheMonitoringSwitch) {
    test::showAtSize(&view, 900, 700);
    auto* toggle = test::button(&view, "Enable monitoring");
    ASSERT_NE(toggle, nullptr);

    // The model switches monitoring on: the switch follows and nothing is started.
    AppSettings settings = model->settings();
    settings.monitoringEnabled = true;
    model->settings.set(settings);
    fixture.settle();
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(toggle->text(), "Monitoring enabled");
    // An empty log shows that following the model did not pass through the code that runs for a
    // click.
    EXPECT_EQ(fixture.log("monitoring_transition_started").size(), 0U);

    // The user switches it off: the model's switch runs once.
    toggle->click();
    fixture.settle();
    EXPECT_FALSE(model->settings().monitoringEnabled);
    EXPECT_EQ(fixture.log("monitoring_transition_started").size(), 1U);
    EXPECT_EQ(toggle->text(), "Enable monitoring");
}

TEST_F(MonitoringStatusViewTest, ButtonsCopyEventsAndOpenTheRuntimeLogFile) {
    model->recentEvents.set({event(1)});
    test::button(&view, "Copy Recent Events")->click();
    ASSERT_EQ(fixture.pasteboard.strings.size(), 1U);
    EXPECT_NE(fixture.pasteboard.strings[0].find("event 1"), std::string::npos);

    test::button(&view, "Open Runtime Log")->click();
    EXPECT_EQ(opened, (std::vector<std::filesystem::path>{fixture.paths.logsDirectory() / "runtime.log"}));
}

}  // namespace
}  // namespace inkvault
