/*
 * Checks the text and controls of the settings screens: the installed version, the login item
 * state, recovery artifact cleanup, maintenance statistics and the retention picker. Most tests
 * build an input struct by hand and compare the presentation made from it. One goes the longer
 * way, from a refreshed model through settingsInput into settingsPresentation, and so covers the
 * step that reads the model. The cleanup tests share the cleanupInput helper, while the statistics
 * test changes one input step by step, so its checks must stay in order.
 */
#include <gtest/gtest.h>

#include "InkvaultApp/views/SettingsRules.hpp"
#include "tests/app/AppModelFixture.hpp"
#include "tests/views/ViewTestSupport.hpp"

namespace inkvault {
namespace {

// An empty component counts as absent: version "2.0" with build "" reads "2.0", just as with no
// build at all. The build gets its "Build" prefix only when it stands alone, and the fallback
// needs both parts to be missing or empty.
TEST(SettingsViewTests, InstalledVersionText) {
    using V = std::optional<std::string>;
    struct Case {
        std::optional<BundleVersion> version;
        std::string text;
    };
    const Case cases[] = {
        {BundleVersion{V("1.4"), V("27")}, "1.4 (27)"},
        {BundleVersion{V("2.0"), V("")}, "2.0"},
        {BundleVersion{V("2.0"), std::nullopt}, "2.0"},
        {BundleVersion{V(""), V("15")}, "Build 15"},
        {BundleVersion{std::nullopt, V("15")}, "Build 15"},
        {BundleVersion{V(""), V("")}, "Development build"},
        {BundleVersion{}, "Development build"},
        {std::nullopt, "Development build"},
    };
    for (const auto& c : cases) {
        // An absent part prints as "-" and an empty one as nothing, so a failure shows which of
        // the otherwise equal cases broke.
        EXPECT_EQ(installedVersionText(c.version), c.text)
            << c.version.value_or(BundleVersion{}).shortVersion.value_or("-") << " / "
            << c.version.value_or(BundleVersion{}).build.value_or("-");
    }
    // The last field is the version. With none given, the fallback text is still put after the
    // "Version" prefix, which explains the odd wording expected below.
    const auto presentation =
        settingsPresentation({false, HelperRegistrationState::enabled, "Running", std::nullopt});
    EXPECT_EQ(presentation.versionText, "Version Development build");
    EXPECT_EQ(presentation.versionAccessibilityLabel, "Installed Version Development build");
}

TEST(SettingsViewTests, OpenLoginItemsSettingsOnlyWhileApprovalIsNeeded) {
    // Walking allCases means a newly added state is checked without touching this test; the raw
    // value names the failing one.
    for (const auto state : allCases<HelperRegistrationState>()) {
        const auto presentation = settingsPresentation({true, state, "Running", std::nullopt});
        EXPECT_EQ(presentation.showsOpenLoginItemsSettings,
                  state == HelperRegistrationState::requiresApproval)
            << rawValue(state);
        EXPECT_EQ(presentation.registrationState.title, "Registration State");
        EXPECT_EQ(presentation.registrationState.value, displayName(state));
    }
}

TEST(SettingsViewTests, ReadsTheModel) {
    testing::AppModelFixture fixture;
    // The state is set before the model is made and refreshed, so the model never has to notice a
    // later change.
    fixture.serviceManager->setState(HelperRegistrationState::requiresApproval);
    const auto model = fixture.makeModel();
    fixture.refresh(model);
    const auto presentation = settingsPresentation(settingsInput(*model, BundleVersion{"1.0.0", "7"}));
    EXPECT_EQ(presentation.registrationState.value, "Requires Approval");
    // The registration row says "Requires Approval" at the same time, so the monitor row must not
    // simply repeat the registration state.
    EXPECT_EQ(presentation.menuBarMonitor,
              (MetadataLabel{"Background Monitor", "Stopped until monitoring is enabled"}))
        << "monitoring is off: whatever the registration state";
    EXPECT_TRUE(presentation.showsOpenLoginItemsSettings);
    // Compared with the model's own setting instead of a literal, so the check does not depend on
    // what the fixture stores by default.
    EXPECT_EQ(presentation.launchAtLoginEnabled, model->settings().launchAtLoginEnabled);
    EXPECT_EQ(presentation.versionText, "Version 1.0.0 (7)");
}

// Builds a cleanup input from the few values the cases vary. The stale artifact count stays at 1
// throughout, even for the clean state.
CleanupStorageMaintenanceInput cleanupInput(RecoveryArtifactCleanupAdvisoryState state,
                                            std::int64_t failedCount, bool hasNonReadySources,
                                            bool isRunning) {
    CleanupStorageMaintenanceInput input;
    input.cleanupSummary.advisoryState = state;
    input.cleanupSummary.failedCount = failedCount;
    input.cleanupSummary.hasNonReadySources = hasNonReadySources;
    input.cleanupSummary.staleTrackedArtifactCount = 1;
    input.cleanupIsRunning = isRunning;
    // Cleanup is offered when something failed or a folder is not ready: (2, false) and (0, true)
    // offer it, (0, false) does not.
    input.shouldOfferCleanup = failedCount > 0 || hasNonReadySources;
    return input;
}

TEST(CleanupStorageMaintenanceViewTests, CleanupButtonByOfferAndRequest) {
    using enum RecoveryArtifactCleanupAdvisoryState;
    struct Case {
        const char* name;
        CleanupStorageMaintenanceInput input;
        std::string title;
        std::optional<CleanupButton> button;
    };
    // The button depends on two things, the offer and a running request. The last case offers
    // nothing yet still has a button, because a running request shows a disabled one with its own
    // title. The two actionRequired cases differ only in hasNonReadySources, which changes both
    // the title and the button.
    const Case cases[] = {
        {"two failed", cleanupInput(cleanupFailed, 2, false, false), "Cleanup needs attention",
         CleanupButton{"Clean Up Recovery Artifacts", true}},
        {"pending, folders ready", cleanupInput(actionRequired, 0, false, false), "Cleanup pending",
         std::nullopt},
        {"pending, a folder needs the user", cleanupInput(actionRequired, 0, true, false),
         "Cleanup needs attention", CleanupButton{"Clean Up Recovery Artifacts", true}},
        {"clean while a request runs", cleanupInput(clean, 0, false, true), "No cleanup needed",
         CleanupButton{"Requesting Cleanup\u2026", false}},
    };
    for (const auto& c : cases) {
        const auto section = recoveryArtifactCleanupSection(c.input);
        EXPECT_EQ(section.statusTitle, c.title) << c.name;
        // The section must pass on the summary's own message. This comparison alone would accept
        // any wording, so the literal after the loop fixes the text for two failures.
        EXPECT_EQ(section.statusMessage, c.input.cleanupSummary.settingsMessage()) << c.name;
        EXPECT_EQ(section.button, c.button) << c.name;
    }
    EXPECT_EQ(recoveryArtifactCleanupSection(cleanupInput(cleanupFailed, 2, false, false)).statusMessage,
              "Quillstash could not finish cleaning up 2 tracked artifacts.");
}

TEST(CleanupStorageMaintenanceViewTests, StatisticsAreaHasThreeStates) {
    // The expected date text below depends on language and time zone, so both are fixed before
    // anything is formatted.
    testing::useEnglishInUTC();
    // One input collects fields and none is cleared again. Each check therefore proves that the
    // newest field outranks those set before it: an error over the empty message, loading over the
    // error, statistics over both.
    CleanupStorageMaintenanceInput input;
    EXPECT_EQ(std::get<MaintenanceStatisticsMessage>(maintenanceStatisticsArea(input)).text,
              "No maintenance summary loaded yet.");
    input.maintenanceStatsError = "disk I/O error";
    EXPECT_EQ(std::get<MaintenanceStatisticsMessage>(maintenanceStatisticsArea(input)).text,
              "disk I/O error");
    input.maintenanceStatsIsLoading = true;
    EXPECT_TRUE(std::holds_alternative<MaintenanceStatisticsLoading>(maintenanceStatisticsArea(input)));

    // Default statistics hold zeros and no dates, which read as "Zero KB", "0" and "Never".
    input.maintenanceStats = MaintenanceStats{};
    EXPECT_EQ(std::get<MaintenanceStatistics>(maintenanceStatisticsArea(input)),
              (MaintenanceStatistics{{{"Metadata DB", "Zero KB"},
                                      {"Blob Bytes", "Zero KB"},
                                      {"Blob Count", "0"},
                                      {"Capture Attempts", "0"}},
                                     {"Last Maintenance Run", "Never"},
                                     {"Last Blob Compaction", "Never"}}))
        << "statistics win over loading and over an error of a later load";

    // Sizes use decimal units: 2,500,000 bytes are 2.5 MB and 987,654,321 round to 987.7 MB. The
    // inner pair is blob count, then blob bytes, the reverse of the displayed order. Counts appear
    // without grouping separators. 1,800,000,000 seconds after the Unix epoch is 08:00 UTC on 15
    // January 2027, and a narrow no-break space stands before AM.
    input.maintenanceStats =
        MaintenanceStats{2'500'000, {12'345, 987'654'321}, 4'321, Date(1'800'000'000), std::nullopt};
    EXPECT_EQ(std::get<MaintenanceStatistics>(maintenanceStatisticsArea(input)),
              (MaintenanceStatistics{{{"Metadata DB", "2.5 MB"},
                                      {"Blob Bytes", "987.7 MB"},
                                      {"Blob Count", "12345"},
                                      {"Capture Attempts", "4321"}},
                                     {"Last Maintenance Run", "Jan 15, 2027, 8:00\u202fAM"},
                                     {"Last Blob Compaction", "Never"}}));
}

TEST(CleanupStorageMaintenanceViewTests, RetentionPickerListsEveryPolicyAndShowsTheStoredOne) {
    CleanupStorageMaintenanceInput input;
    input.retentionPolicy = SnapshotRetentionPolicy::thirtyDays;
    const auto section = storageMaintenanceSection(input);
    // The whole list is compared, so a missing, added or reordered policy fails here.
    EXPECT_EQ(section.options,
              (std::vector<RetentionOption>{{SnapshotRetentionPolicy::sevenDays, "Purge after 7 days"},
                                            {SnapshotRetentionPolicy::thirtyDays, "Purge after 30 days"},
                                            {SnapshotRetentionPolicy::ninetyDays, "Purge after 90 days"},
                                            {SnapshotRetentionPolicy::indefinite, "Store indefinitely"}}));
    EXPECT_EQ(section.selectedPolicy, SnapshotRetentionPolicy::thirtyDays);
    // The subtitle follows the selected policy and words it differently from the option:
    // thirtyDays is "30 days" in the list and "one month" here.
    EXPECT_EQ(section.policySubtitle, "Older snapshots are removed after one month.");
}

}  // namespace
}  // namespace inkvault
