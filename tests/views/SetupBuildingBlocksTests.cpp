/*
 * Checks how setup steps look: dimming while locked, numbered help steps, and a number that gives
 * way to a check mark.
 */
#include <gtest/gtest.h>

#include "InkvaultApp/views/SetupBuildingBlocks.hpp"

namespace inkvault {
namespace {

TEST(SetupBuildingBlocksTests, ALockedStepIsDimmedAndLabelledAnOpenOneIsNot) {
    EXPECT_EQ(stepAvailability(true), (StepAvailability{1.0, false}));
    EXPECT_EQ(stepAvailability(false), (StepAvailability{0.45, true}));
}

TEST(SetupBuildingBlocksTests, HelpStepsAreNumberedFromOneInListOrder) {
    EXPECT_TRUE(helpStepRows({}).empty());
    EXPECT_EQ(helpStepRows({"Open Word", "Choose Preferences", "Pick the folder"}),
              (std::vector<HelpStepRow>{
                  {"1.", "Open Word"}, {"2.", "Choose Preferences"}, {"3.", "Pick the folder"}}));
}

TEST(SetupBuildingBlocksTests, AChecklistRowShowsItsNumberUntilCompleteThenACheckMark) {
    EXPECT_EQ(setupStatusRowLook(2, false), (SetupStatusRowLook{false, "2", false}));
    // Completion empties the number text, so the row cannot show "2" beside its check mark.
    EXPECT_EQ(setupStatusRowLook(2, true), (SetupStatusRowLook{true, "", true}));
    // The number is printed as given, without clamping negatives.
    EXPECT_EQ(setupStepNumberText(-3), "-3");
}

}  // namespace
}  // namespace inkvault
