/*
 * Checks small rules shared by several views: a toggle that runs an action, source row labels and
 * badges, change detection, and the choice between a row and a column. In the toggle tests
 * setLocalValue plays the user and setValue plays the model, and the fixture records each value
 * the action receives. The order of those calls is what these tests are about, since the toggle
 * remembers both its own value and the model's.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultApp/views/SharedSmallViewRules.hpp"

namespace inkvault {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test gets a fresh toggle that starts at false. The action captures the fixture and appends
// to runs, which is declared first and so exists before the toggle does.
class AsyncToggleTests : public ::testing::Test {
  protected:
    std::vector<bool> runs;
    AsyncToggle toggle{"Background helper at login", false, [this](bool value) { runs.push_back(value); }};
};

TEST_F(AsyncToggleTests, AUserFlipRunsTheActionOnceAndTheModelCatchingUpRunsNothing) {
    toggle.setLocalValue(true);
    EXPECT_THAT(runs, ElementsAre(true));
    EXPECT_TRUE(toggle.localValue());
    // The toggle already shows true, so the model arriving there is no new choice and must not run
    // the action a second time.
    toggle.setValue(true);
    EXPECT_THAT(runs, ElementsAre(true));
    EXPECT_TRUE(toggle.localValue());
}

TEST_F(AsyncToggleTests, AModelChangeMovesTheToggleAndRunsNothing) {
    toggle.setValue(true);
    EXPECT_TRUE(toggle.localValue());
    toggle.setValue(false);
    EXPECT_FALSE(toggle.localValue());
    EXPECT_THAT(runs, IsEmpty());
}

TEST_F(AsyncToggleTests, FlippingBackBeforeTheModelChangesRunsOnlyTheFirstChange) {
    toggle.setLocalValue(true);
    // The model still holds false, so flipping back lands on its value and leaves nothing to run.
    toggle.setLocalValue(false);
    EXPECT_THAT(runs, ElementsAre(true));
}

TEST_F(AsyncToggleTests, TheSameModelValuePublishedAgainKeepsTheUsersChoice) {
    toggle.setLocalValue(true);
    // The model's last value was already false, so this is a repeat and not a change.
    toggle.setValue(false);  // a refresh republishes the stored value before the action saved it
    EXPECT_TRUE(toggle.localValue()) << "the toggle never reverts on its own";
    toggle.setLocalValue(true);  // no change
    EXPECT_THAT(runs, ElementsAre(true));
}

TEST(SharedSmallViewsTests, SourceRowLabelsAndBadges) {
    struct Case {
        RecoverySourceType type;
        RecoverySourceStatus status;
        SourceSummaryRow row;
    };
    // The label comes from the type and the badge from the status. customFolder appears with three
    // statuses to show that its label stays the same, and two different statuses share red.
    const Case cases[] = {
        {RecoverySourceType::wordAutoRecoverySuggested,
         RecoverySourceStatus::ready,
         {"Legacy Folder", "/w", {"Ready", StatusColor::green}}},
        {RecoverySourceType::customFolder,
         RecoverySourceStatus::processing,
         {"Custom Folder", "/w", {"Processing", StatusColor::blue}}},
        {RecoverySourceType::excelAutoRecoveryFixed,
         RecoverySourceStatus::paused,
         {"Excel AutoRecovery", "/w", {"Paused", StatusColor::gray}}},
        {RecoverySourceType::powerPointAutoRecoveryFixed,
         RecoverySourceStatus::needsPermission,
         {"PowerPoint AutoRecovery", "/w", {"Needs Permission", StatusColor::orange}}},
        {RecoverySourceType::customFolder,
         RecoverySourceStatus::invalid,
         {"Custom Folder", "/w", {"Invalid", StatusColor::red}}},
        {RecoverySourceType::customFolder,
         RecoverySourceStatus::needsAttention,
         {"Custom Folder", "/w", {"Recovery Folder Needs Attention", StatusColor::red}}},
    };
    for (const auto& c : cases) {
        RecoverySource source;
        source.displayPath = "/w";
        source.sourceType = c.type;
        source.status = c.status;
        EXPECT_EQ(sourceSummaryRow(source), c.row) << rawValue(c.type) << " " << rawValue(c.status);
    }
}

TEST(SharedSmallViewsTests, PublishedChangeIgnoresTheFirstValueAndRepeats) {
    // The first value only sets the baseline; after that, update reports true when the value
    // differs from the previous one.
    PublishedChange<int> change;
    EXPECT_FALSE(change.update(1));
    EXPECT_FALSE(change.update(1));
    EXPECT_TRUE(change.update(2));
    EXPECT_FALSE(change.update(2));
}

TEST(SharedSmallViewsTests, TheRowIsChosenOnlyWhenItsItemsAndGapsFit) {
    struct Case {
        const char* name;
        std::vector<int> widths;
        int gap;
        int available;
        StackAxis expected;
    };
    // A row needs the sum of the widths plus one gap between neighbours: 120 + 80 + 40 + 2 * 12 =
    // 264, which fits 264 but not 263. Two items of 100 with a gap of 30 need 230 and miss 229 by
    // one. An empty list needs 0, so it fits even a width of 0.
    const Case cases[] = {
        {"items and gaps exactly fit", {120, 80, 40}, 12, 264, StackAxis::row},
        {"one point short", {120, 80, 40}, 12, 263, StackAxis::column},
        {"the gaps alone tip it", {100, 100}, 30, 229, StackAxis::column},
        {"one item counts no gap", {200}, 500, 200, StackAxis::row},
        {"neither fits: the column", {400}, 0, 300, StackAxis::column},
        {"nothing to lay out", {}, 12, 0, StackAxis::row},
        {"no width at all (not laid out yet)", {10, 10}, 8, 0, StackAxis::column},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(firstStackThatFits(c.widths, c.gap, c.available), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace inkvault
