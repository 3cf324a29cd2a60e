/*
 * Checks the rules behind the watched locations screen as plain functions from data to data, with
 * no window and no file system. A `RecoverySource` built by the `source` helper goes in; titles,
 * colours, buttons or a yes-or-no answer come out. The box tests bring the smaller rules together,
 * since `sourceBoxContent` returns the title, tone colours, notice and buttons in one value. The
 * last test covers the fixed buttons of the setup card.
 */
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/app/DateText.hpp"
#include "InkvaultApp/views/SafeAutoRecoverySetupCardRules.hpp"
#include "InkvaultApp/views/WatchedLocationsRules.hpp"

namespace inkvault {
namespace {

const std::filesystem::path recommended = "/home/ada/Documents/WordAutorecovery";

// Gives an enabled source with a fresh random id. No error, snapshot or activity time is set, so a
// test adds just the fields it is about.
RecoverySource source(std::string path, RecoverySourceType type = RecoverySourceType::customFolder) {
    RecoverySource result;
    result.id = UUID::random();
    result.displayPath = std::move(path);
    result.sourceType = type;
    result.enabled = true;
    return result;
}

// Reduces the buttons to their titles in order, so one comparison covers both which buttons appear
// and their sequence. The views are meant for immediate comparison; the strings they point to must
// outlive them.
std::vector<std::string_view> titles(const std::vector<SourceBoxButton>& buttons) {
    std::vector<std::string_view> result;
    std::transform(buttons.begin(), buttons.end(), std::back_inserter(result),
                   [](const SourceBoxButton& button) { return button.title; });
    return result;
}

TEST(WatchedLocationsViewTest, RecommendedSetupWhileTheWordFolderIsMissingOrManagedByWord) {
    const auto custom = source("/home/ada/Documents/Recovery");
    const auto legacy =
        source("/home/ada/Library/Containers/com.microsoft.Word/Data/Library/Preferences/AutoRecovery",
               RecoverySourceType::wordAutoRecoverySuggested);
    struct Case {
        const char* name;
        std::vector<RecoverySource> word;
        std::vector<RecoverySource> legacy;
        bool expected;
    };
    // One folder managed by Word is enough to bring the setup back: the third row has a
    // user-managed folder as well and still expects true. With no legacy folder, the answer
    // depends on whether there is a Word folder at all.
    const Case cases[] = {
        {"no sources", {}, {}, true},
        {"a Word folder the user manages", {custom}, {}, false},
        {"a Word folder Word manages", {custom, legacy}, {legacy}, true},
        {"only a legacy folder", {legacy}, {legacy}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(showsRecommendedSetup(c.word, c.legacy), c.expected) << c.name;
    }
}

TEST(WatchedLocationsViewTest, TheDocumentsTitleNeedsExactlyTheRecommendedPath) {
    struct Case {
        std::string path;
        std::string_view expected;
    };
    // The paths are compared after tidying: a trailing slash or a `.` component makes no
    // difference. Letter case does, and so does a longer name that merely begins with the
    // recommended path.
    const Case cases[] = {
        {"/home/ada/Documents/WordAutorecovery", "Documents Recovery Source"},
        {"/home/ada/Documents/WordAutorecovery/", "Documents Recovery Source"},
        {"/home/ada/Documents/./WordAutorecovery", "Documents Recovery Source"},
        {"/home/ada/Documents/wordautorecovery", "Recovery Source"},
        {"/home/ada/Documents/WordAutorecovery2", "Recovery Source"},
        {"/home/ada/Documents", "Recovery Source"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sourceBoxTitle(source(c.path), recommended), c.expected) << c.path;
    }
}

TEST(WatchedLocationsViewTest, ToneColours) {
    using enum SourceStatusTone;
    struct Case {
        SourceStatusTone tone;
        SourceToneColors expected;
    };
    // The explanation does not simply repeat the badge colour: blue is explained in orange, while
    // green and gray use the secondary colour.
    for (const Case& c : {Case{green, {StatusColor::green, ExplanationColor::secondary}},
                          Case{blue, {StatusColor::blue, ExplanationColor::orange}},
                          Case{gray, {StatusColor::gray, ExplanationColor::secondary}},
                          Case{orange, {StatusColor::orange, ExplanationColor::orange}},
                          Case{red, {StatusColor::red, ExplanationColor::red}}}) {
        EXPECT_EQ(sourceToneColors(c.tone), c.expected) << static_cast<int>(c.tone);
    }
}

TEST(WatchedLocationsViewTest, ASourceBoxAtTheRecommendedFolder) {
    auto documents = source(recommended.native());
    // Set but empty, which is not the same as having no message; the box must treat both as
    // nothing to show.
    documents.lastErrorMessage = "";
    documents.lastSnapshotAt = Date(1'700'000'000.0);
    const SourceStatusPresentation disabled{"Disabled", SourceStatusTone::gray,
                                            "This location is saved, but it is disabled."};
    // The third argument is false here and true in the next test, and the legacy notice follows
    // it.
    const auto box = sourceBoxContent(documents, disabled, false, recommended);
    EXPECT_EQ(box.title, "Documents Recovery Source");
    EXPECT_EQ(box.typeLabel, "Custom Folder");
    EXPECT_EQ(box.badgeText, "Disabled");
    EXPECT_EQ(box.badgeTint, StatusColor::gray);
    EXPECT_EQ(box.explanation, "This location is saved, but it is disabled.");
    EXPECT_EQ(box.explanationColor, ExplanationColor::secondary);
    EXPECT_FALSE(box.showsLegacyNotice);
    EXPECT_EQ(box.errorLine, std::nullopt) << "an empty error shows no line";
    EXPECT_EQ(box.lastActivity, "None");
    // The expected text comes from the app's own formatter, so the check holds under whatever
    // locale and time zone the test runs in.
    EXPECT_EQ(box.lastSnapshot, abbreviatedDateAndShortTime(Date(1'700'000'000.0)));
    EXPECT_EQ(titles(box.buttons), (std::vector<std::string_view>{"Re-point Folder", "Reauthorize",
                                                                  "Show in Folder", "Scan Now", "Remove"}));
    // The indexes rely on the title order checked just above: 3 is "Scan Now" and 4 is "Remove".
    // Together with the count below, this makes "Remove" the single destructive button.
    EXPECT_TRUE(box.buttons[3].prominent);
    EXPECT_TRUE(box.buttons[4].destructive);
    EXPECT_EQ(std::count_if(box.buttons.begin(), box.buttons.end(), [](auto& b) { return b.destructive; }),
              1);
}

TEST(WatchedLocationsViewTest, AFolderWordManagesGetsTheNoticeAndTheMoveButtonFirst) {
    auto legacy = source("/home/ada/Library/Group Containers/UBF8T346G9.Office/AutoRecovery",
                         RecoverySourceType::wordAutoRecoverySuggested);
    legacy.lastErrorMessage = "The folder could not be read.";
    const auto box =
        sourceBoxContent(legacy, {"Ready", SourceStatusTone::green, std::nullopt}, true, recommended);
    EXPECT_EQ(box.title, "Recovery Source");
    EXPECT_EQ(box.typeLabel, "Legacy Folder");
    EXPECT_TRUE(box.showsLegacyNotice);
    EXPECT_EQ(box.explanation, std::nullopt);
    EXPECT_EQ(box.errorLine, "The folder could not be read.");
    // Stops the test before indexing if the count is off. Six is one more than the five buttons of
    // the box above, the extra one being the move button.
    ASSERT_EQ(box.buttons.size(), 6U);
    EXPECT_EQ(box.buttons[0], (SourceBoxButton{"Move to Documents Folder\u2026",
                                               SourceBoxAction::moveToDocumentsFolder, true, false}));
}

TEST(WatchedLocationsViewTest, TheRecommendedSetupCardCreatesTheFolderWithoutAChooser) {
    const auto& buttons = SafeAutoRecoverySetupCardContent::buttons;
    EXPECT_EQ(buttons[0].title, "Use Documents Folder\u2026");
    EXPECT_EQ(buttons[0].action, SetupCardAction::createRecommendedFolder);
    EXPECT_TRUE(buttons[0].prominent);
    EXPECT_EQ(buttons[1].action, SetupCardAction::chooseAnotherFolder);
    EXPECT_EQ(buttons[3].title, "Copy Recommended Path");
    EXPECT_EQ(buttons[3].action, SetupCardAction::copyRecommendedPath);
    EXPECT_EQ(buttons[4].action, SetupCardAction::revealRecommendedFolder);
    // The header's button of the same title opens the chooser instead (the screen binds it apart).
    EXPECT_EQ(WatchedLocationsText::useDocumentsFolderButton, buttons[0].title);
}

}  // namespace
}  // namespace inkvault
