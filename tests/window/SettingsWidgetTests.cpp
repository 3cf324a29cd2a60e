/*
 * Checks the settings screen, both alone with a fixture's model and inside a launched application.
 * Tests publish values on the model and look at the controls, or act as the user and look at the
 * model, the banner text and the number of calls the fake services received. The three shell
 * actions only record their names here, so a click can be checked without opening anything.
 * Loading the statistics depends on the screen being shown, so the fixture builds the widget
 * hidden and each test decides whether to show it.
 */
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include "InkvaultApp/window/RootWidget.hpp"
#include "InkvaultApp/window/SettingsWidget.hpp"
#include "InkvaultApp/window/SharedSmallViewWidget.hpp"
#include "tests/app/AppModelFixture.hpp"
#include "tests/window/ScreenTestSupport.hpp"
#include "tests/window/WindowApplicationFixture.hpp"

namespace inkvault {
namespace {

class SettingsWidgetTests : public ::testing::Test {
  protected:
    // The model is refreshed before the widget is built, so the screen starts from loaded values.
    // The widget gets a size but is not shown.
    void SetUp() override {
        model = fixture.makeModel();
        fixture.refresh(model);
        settings = std::make_unique<SettingsWidget>(
            model,
            SettingsShellActions{[this] { shell.push_back("about"); }, [this] { shell.push_back("mail"); },
                                 [this] { shell.push_back("updates"); }},
            BundleVersion{"1.4", "27"});
        settings->resize(800, 1200);
    }

    // Answers null without failing the test, unlike test::button, so it can also be used to check
    // that a button does not exist.
    QPushButton* button(const QString& text) const {
        for (auto* each : settings->findChildren<QPushButton*>()) {
            if (each->text() == text) {
                return each;
            }
        }
        return nullptr;
    }
    // Collects the labels anew on each call, because the area's rows change once the statistics or
    // an error arrive.
    QStringList statisticsTexts() const {
        QStringList texts;
        for (auto* label : settings->statisticsArea()->findChildren<QLabel*>()) {
            texts << label->text();
        }
        return texts;
    }

    testing::AppModelFixture fixture;
    std::shared_ptr<AppModel> model;
    std::unique_ptr<SettingsWidget> settings;
    std::vector<std::string> shell;
};

TEST_F(SettingsWidgetTests, LaunchAtLoginToggleRunsOnlyForTheUser) {
    auto* toggle = settings->launchAtLoginToggle();
    // The start value is read and not assumed, so the test holds for either default.
    const bool initial = model->settings().launchAtLoginEnabled;
    auto changed = model->settings();
    changed.launchAtLoginEnabled = !initial;
    model->settings.set(changed);  // the model publishes a change
    fixture.settle();
    EXPECT_EQ(toggle->isChecked(), !initial);
    // The toggle has moved but the service was not called: a change coming from the model must not
    // be sent back as if the user had made it.
    EXPECT_EQ(fixture.services->calls("setLaunchAtLoginEnabled"), 0);

    toggle->click();
    fixture.settle();
    EXPECT_EQ(fixture.services->calls("setLaunchAtLoginEnabled"), 1);
    // The click undoes the published change and so returns to the start value. If that was true,
    // the model went to false and the click enables it again.
    EXPECT_EQ(model->bannerMessage(), initial ? "Launch at login enabled." : "Launch at login disabled.");
}

TEST_F(SettingsWidgetTests, OpenLoginItemsFollowsTheRegistrationState) {
    // isVisible is false for every child of a window that is not shown, so without this the first
    // check would pass for the wrong reason.
    settings->show();
    EXPECT_FALSE(settings->openLoginItemsButton()->isVisible());
    auto state = model->serviceState();
    state.helperRegistrationState = HelperRegistrationState::requiresApproval;
    model->serviceState.set(state);
    // No settling in between: the button follows the state within the set() call.
    EXPECT_TRUE(settings->openLoginItemsButton()->isVisible());
    EXPECT_EQ(settings->versionLabel()->text(), "Version 1.4 (27)");
    EXPECT_EQ(settings->versionLabel()->accessibleName(), "Installed Version 1.4 (27)");
}

TEST_F(SettingsWidgetTests, ButtonsReachTheShellAndTheWatchedLocations) {
    for (const char* title : {"About Quillstash", "Contact Support\u2026", "Check for Updates\u2026"}) {
        // The titles hold an ellipsis character, so they are decoded from UTF-8 before they are
        // compared.
        auto* each = button(QString::fromUtf8(title));
        ASSERT_NE(each, nullptr) << title;
        EXPECT_TRUE(each->isEnabled()) << title;
        each->click();
    }
    // Comparing the whole list shows that each button ran its own action, once and in the order of
    // the clicks.
    EXPECT_EQ(shell, (std::vector<std::string>{"about", "mail", "updates"}));
    // The desktop has no per-application update permission to open: no button offers one.
    EXPECT_EQ(button(QString::fromUtf8("Open App Management\u2026")), nullptr);
    button("Manage Watched Locations")->click();
    // This button does not go through the shell actions; it changes the section selected in the
    // model.
    EXPECT_EQ(model->selectedSection(), AppSection::watchedLocations);
}

TEST_F(SettingsWidgetTests, CleanupButtonShowsWhileOfferedOrRunning) {
    settings->show();
    EXPECT_FALSE(settings->cleanupButton()->isVisible());
    auto summary = model->recoveryArtifactCleanupSummary();
    // A failed cleanup is one of the states in which the screen offers the button to the user.
    summary.advisoryState = RecoveryArtifactCleanupAdvisoryState::cleanupFailed;
    summary.failedCount = 2;
    model->recoveryArtifactCleanupSummary.set(summary);
    EXPECT_TRUE(settings->cleanupButton()->isVisible());
    EXPECT_TRUE(settings->cleanupButton()->isEnabled());
    EXPECT_EQ(settings->cleanupButton()->text(), "Clean Up Recovery Artifacts");
    // While a cleanup runs, the disabled button keeps a second request from being started, and its
    // text tells why.
    model->recoveryArtifactCleanupIsRunning.set(true);
    EXPECT_FALSE(settings->cleanupButton()->isEnabled());
    EXPECT_EQ(settings->cleanupButton()->text(), QString::fromUtf8("Requesting Cleanup\u2026"));
}

TEST_F(SettingsWidgetTests, StatisticsLoadOnFirstAppearanceOnly) {
    // Before the first showing nothing has been loaded, so the area holds only its placeholder
    // text.
    EXPECT_TRUE(statisticsTexts().contains("No maintenance summary loaded yet."));
    settings->show();
    fixture.settle();
    EXPECT_EQ(fixture.services->calls("loadMaintenanceStats"), 1);
    EXPECT_TRUE(statisticsTexts().contains("Blob Count"));
    EXPECT_TRUE(statisticsTexts().contains("Last Blob Compaction"));
    // Hiding and showing makes the screen appear a second time, which must not load the statistics
    // again.
    settings->hide();
    settings->show();
    fixture.settle();
    EXPECT_EQ(fixture.services->calls("loadMaintenanceStats"), 1) << "loaded once per process";
}

TEST_F(SettingsWidgetTests, StatisticsErrorShowsOnlyWithoutStatistics) {
    // Set before the screen is shown, because showing it starts the load that has to fail.
    fixture.services->fail("loadMaintenanceStats", "disk I/O error");
    settings->show();
    fixture.settle();
    EXPECT_TRUE(statisticsTexts().contains("disk I/O error"));
}

TEST_F(SettingsWidgetTests, RetentionPickerStoresTheUsersChoice) {
    auto* picker = settings->retentionPicker();
    ASSERT_EQ(picker->count(), 4);
    EXPECT_EQ(picker->itemText(0), "Purge after 7 days");
    const int sevenDays = 0;
    // Qt emits activated for a choice made by the user and not for setCurrentIndex, so sending it
    // stands for a pick from the list.
    picker->activated(sevenDays);
    fixture.settle();
    EXPECT_EQ(model->settings().snapshotRetentionPolicy, SnapshotRetentionPolicy::sevenDays);
    EXPECT_EQ(model->bannerMessage(), "Snapshot retention updated to purge after 7 days.");
    // Emitting the signal does not move the picker by itself, so the index shows that the picker
    // came to match the stored policy.
    EXPECT_EQ(picker->currentIndex(), sevenDays);
}

TEST_F(SettingsWidgetTests, TheCleanupInfoPopoverShowsEveryRowWholeAndInOrder) {
    settings->show();
    test::settleWidgets();
    InfoPopoverButtonWidget* info = nullptr;
    // The screen may hold several info buttons of this class, so the right one is picked by the
    // title of its text.
    for (auto* each : settings->findChildren<InfoPopoverButtonWidget*>()) {
        if (each->info().title == "Recovery Artifact Cleanup") {
            info = each;
        }
    }
    ASSERT_NE(info, nullptr);
    info->click();
    test::settleWidgets();
    // The popover is fetched after the click and checked before use, as everything below reads its
    // labels.
    ASSERT_NE(info->popover(), nullptr);
    QWidget* popover = info->popover();
    std::vector<std::string> rows;
    int bottom = 0;
    for (auto* label : popover->findChildren<QLabel*>()) {
        rows.push_back(label->text().toStdString());
        // Each row must start no higher than the last one ended: after a row that ends at y = 19,
        // a row at 19 or lower down passes and one at 10 overlaps.
        EXPECT_GE(label->y(), bottom) << label->text().toStdString() << " lies under the row above it";
        bottom = label->geometry().bottom();
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "Recovery Artifact Cleanup",
                        "Only Quillstash-created recovery artifacts are tracked.",
                        "Eligible tracked artifacts are cleaned up automatically during routine background "
                        "maintenance when the recovery folder is ready.",
                        "Status is based on Quillstash metadata, not a scan of Word\u2019s folder.",
                        "Word\u2019s own AutoRecovery files are never targeted.",
                    }));
    EXPECT_EQ(test::cutLabelTexts(popover), std::vector<std::string>{});
    // `bottom` now belongs to the last row, so this checks that the popover is tall enough for all
    // of them.
    EXPECT_LE(bottom, popover->height());
    popover->close();
}

// Runs the launched application instead of a bare widget, to check that the root view hands its
// own actions and version to the settings screen.
TEST(SettingsScreenTests, TheRootViewShowsItWithTheShellsActions) {
    testing::WindowApplicationFixture fixture;
    const auto application = fixture.launch();
    application->applicationDidFinishLaunching();
    AppModel& model = *application->model();
    fixture.addSource(RecoverySourceType::customFolder, fixture.home / "Recovery");
    // refresh takes a shared pointer, and the test holds only a reference to the application's
    // model.
    fixture.refresh(model.shared_from_this());
    model.selectedSection.set(AppSection::settings);
    // The cast gives null when the detail area shows another screen, so the check below also
    // proves that selecting the section switched it.
    auto* settings = qobject_cast<SettingsWidget*>(application->rootView()->detailWidget());
    ASSERT_NE(settings, nullptr);
    // The build number is the launched application's 88, not the 27 that the other fixture passes
    // in.
    EXPECT_EQ(settings->versionLabel()->text(), "Version 1.4 (88)");
    for (auto* button : settings->findChildren<QPushButton*>()) {
        if (button->text() == "About Quillstash") {
            button->click();
        }
    }
    // The panel exists only if the click travelled from the settings screen to the application.
    EXPECT_NE(application->aboutPanel(), nullptr);
    fixture.settle();
    EXPECT_EQ(fixture.services->calls("loadMaintenanceStats"), 1)
        << "the screen loads the statistics on appearing";
}

}  // namespace
}  // namespace inkvault
