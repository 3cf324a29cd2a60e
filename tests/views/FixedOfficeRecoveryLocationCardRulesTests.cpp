/*
 * Checks how the card of a fixed Office folder is derived from the state of its location and,
 * where a source is saved, from that source's status presentation. The card tests start from
 * `excel()`, an installed app with a readable folder and nothing saved, and change only the fields
 * they are about. Without a saved source they pass no presentation; with one, they pass the
 * presentation in directly, so its own derivation is not tested here. The last test covers the
 * title of the open button by itself.
 */
#include <gtest/gtest.h>

#include "InkvaultApp/app/DateText.hpp"
#include "InkvaultApp/views/FixedOfficeRecoveryLocationCardRules.hpp"

namespace inkvault {
namespace {

// Shared by the status, the default saved source and the expected path line, so by default the
// saved path and the expected folder agree.
const std::filesystem::path expectedFolder =
    "/home/ada/Library/Containers/com.microsoft.Excel/Data/Library/Application Support/Microsoft";

/// Excel's location: installed, folder present, nothing saved.
FixedOfficeRecoveryLocationStatus excel() {
    FixedOfficeRecoveryLocationStatus status;
    // The label, symbol and colour expected below rest on Excel's definition being the first; at()
    // throws if the list is empty.
    status.definition = FixedOfficeRecoveryLocationDefinition::all().at(0);
    status.applicationURL = "/usr/share/applications/com.microsoft.Excel.desktop";
    status.version = "16.80";
    status.folderExists = true;
    status.folderIsReadable = true;
    status.expectedFolderURL = expectedFolder;
    return status;
}

RecoverySource savedSource(std::string path = expectedFolder.native()) {
    RecoverySource source;
    // A random identifier will do, as no expectation looks at it.
    source.id = UUID::random();
    source.displayPath = std::move(path);
    source.sourceType = RecoverySourceType::excelAutoRecoveryFixed;
    source.enabled = true;
    source.status = RecoverySourceStatus::ready;
    return source;
}

TEST(FixedOfficeLocationCardViewTest, NotInstalled) {
    auto status = excel();
    // Takes away only the app. The folder still exists, yet the card reports the missing app and
    // disables both buttons.
    status.applicationURL.reset();
    const auto card = fixedOfficeLocationCard(status, std::nullopt);
    EXPECT_EQ(card.badgeText, "App Not Found");
    EXPECT_EQ(card.badgeTint, StatusColor::orange);
    EXPECT_EQ(card.explanationColor, ExplanationColor::orange);
    // The first flag is true in the tests with nothing saved and false with a saved source; the
    // second tells whether the button is enabled. The extra parentheses keep the macro from
    // splitting the braces at their commas.
    EXPECT_EQ(card.primaryButton, (FixedLocationPrimaryButton{"Authorize Folder\u2026", true, false}));
    EXPECT_EQ(card.openButtonTitle, "Open Excel");
    EXPECT_FALSE(card.openButtonEnabled);
    EXPECT_EQ(card.installedVersion, "Not installed");
}

TEST(FixedOfficeLocationCardViewTest, InstalledWithNothingSavedAsksForAuthorization) {
    const auto card = fixedOfficeLocationCard(excel(), std::nullopt);
    EXPECT_EQ(card.typeLabel, "Excel AutoRecovery");
    EXPECT_EQ(card.appearance.symbol, "tablecells.fill");
    EXPECT_EQ(card.appearance.color, (SRGBColor{16, 124, 65}));
    EXPECT_EQ(card.badgeText, "Needs Permission");
    EXPECT_EQ(card.badgeTint, StatusColor::orange);
    EXPECT_EQ(card.explanation,
              "This fixed Office folder exists. Authorize it once so Quillstash keeps watching it.");
    EXPECT_EQ(card.explanationColor, ExplanationColor::orange);
    EXPECT_EQ(card.primaryButton, (FixedLocationPrimaryButton{"Authorize Folder\u2026", true, true}));
    EXPECT_FALSE(card.hasSavedSource);
    // Nothing saved means no snapshot line at all, whereas a saved source without a snapshot shows
    // "None", as the table test below expects.
    EXPECT_EQ(card.lastSnapshot, std::nullopt);
    EXPECT_TRUE(card.openButtonEnabled);
    EXPECT_EQ(card.folderExists, "Yes");
    EXPECT_EQ(card.expectedFolderPath, expectedFolder.native());
}

TEST(FixedOfficeLocationCardViewTest, ASavedSourceTakesItsPresentation) {
    // The two flags and the presentation are the input of a row; the fields after them are what
    // the card should show.
    struct Case {
        const char* name;
        bool matchesExpected;
        bool folderExists;
        SourceStatusPresentation presentation;
        std::string_view badge;
        StatusColor tint;
        ExplanationColor explanationColor;
        std::string_view primary;
        bool primaryEnabled;
    };
    // Has no explanation, so the rows that use it make the card fall back to the location's own
    // detail text.
    const SourceStatusPresentation ready{"Ready", SourceStatusTone::green, std::nullopt};
    const SourceStatusPresentation notMonitoring{
        "Not Monitoring", SourceStatusTone::gray,
        "Monitoring is off, so Quillstash will not capture new changes from this location."};
    const SourceStatusPresentation starting{
        "Starting", SourceStatusTone::orange,
        "Monitoring is enabled, but the background monitor is still starting or rechecking its heartbeat."};
    // The last two rows each change one input of the first. A source saved elsewhere changes only
    // the primary button; a missing folder turns the explanation orange and disables the button,
    // while the badge stays green.
    const Case cases[] = {
        {"healthy, no sentence", true, true, ready, "Ready", StatusColor::green, ExplanationColor::secondary,
         "Reauthorize", true},
        {"ready with monitoring off", true, true, notMonitoring, "Not Monitoring", StatusColor::gray,
         ExplanationColor::secondary, "Reauthorize", true},
        {"starting", true, true, starting, "Starting", StatusColor::orange, ExplanationColor::orange,
         "Reauthorize", true},
        {"saved elsewhere", false, true, ready, "Ready", StatusColor::green, ExplanationColor::secondary,
         "Repair Location\u2026", true},
        {"folder gone, no sentence", true, false, ready, "Ready", StatusColor::green,
         ExplanationColor::orange, "Reauthorize", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto status = excel();
        // The path and the match flag are separate fields of the status, so both are set here to
        // tell the same story.
        status.source = savedSource(c.matchesExpected ? expectedFolder.native() : "/home/ada/Elsewhere");
        status.sourcePathMatchesExpectedFolder = c.matchesExpected;
        status.folderExists = c.folderExists;
        const auto card = fixedOfficeLocationCard(status, c.presentation);
        EXPECT_EQ(card.badgeText, c.badge);
        EXPECT_EQ(card.badgeTint, c.tint);
        // The presentation's sentence comes first, the status detail second. The fallback is
        // computed from the same status, so this checks which text is chosen, not how it is
        // worded.
        EXPECT_EQ(card.explanation, c.presentation.explanation.value_or(status.statusDetail()));
        EXPECT_EQ(card.explanationColor, c.explanationColor);
        EXPECT_EQ(card.primaryButton, (FixedLocationPrimaryButton{c.primary, false, c.primaryEnabled}));
        EXPECT_TRUE(card.hasSavedSource);
        EXPECT_TRUE(card.sourceEnabled);
        EXPECT_EQ(card.lastSnapshot, "None");
        EXPECT_EQ(card.folderExists, c.folderExists ? "Yes" : "No");
        // Holds for the source saved elsewhere too: the card shows the fixed folder, not the saved
        // path.
        EXPECT_EQ(card.expectedFolderPath, expectedFolder.native()) << "the path line names the fixed folder";
    }
}

TEST(FixedOfficeLocationCardViewTest, LastSnapshotOfTheSavedSource) {
    auto status = excel();
    status.source = savedSource();
    status.source->lastSnapshotAt = Date(1'700'000'000.0);
    // A disabled source still counts as saved and keeps its snapshot date; only `sourceEnabled`
    // changes.
    status.source->enabled = false;
    const auto card =
        fixedOfficeLocationCard(status, SourceStatusPresentation{"Disabled", SourceStatusTone::gray, {}});
    // Formatted by the app's own function, so the expectation does not depend on the locale or
    // time zone of the machine.
    EXPECT_EQ(card.lastSnapshot, abbreviatedDateAndShortTime(Date(1'700'000'000.0)));
    EXPECT_FALSE(card.sourceEnabled);
}

TEST(FixedOfficeLocationCardViewTest, TheOpenButtonDropsEveryMicrosoftPrefix) {
    EXPECT_EQ(openApplicationButtonTitle("Microsoft Excel"), "Open Excel");
    EXPECT_EQ(openApplicationButtonTitle("Microsoft PowerPoint"), "Open PowerPoint");
    // The prefix is removed as often as it occurs at the start, so both go here. It includes the
    // space, which is why "MicrosoftExcel" below stays whole.
    EXPECT_EQ(openApplicationButtonTitle("Microsoft Microsoft Word"), "Open Word");
    EXPECT_EQ(openApplicationButtonTitle("Keynote"), "Open Keynote");
    EXPECT_EQ(openApplicationButtonTitle("MicrosoftExcel"), "Open MicrosoftExcel");
}

}  // namespace
}  // namespace inkvault
