/*
 * Checks the rules for recovering or restoring a selected snapshot: button titles and emphasis,
 * the card about an operation, what a retry repeats, and the activity row. Most tests build an
 * operation of a given age, wrap it in an input and compare the resulting presentation, all
 * relative to one fixed time. The last test takes the input from an app model instead and runs on
 * the fixture's clock.
 */
#include <gtest/gtest.h>

#include "InkvaultApp/views/SnapshotRecoveryActionsRules.hpp"
#include "tests/app/AppModelFixture.hpp"
#include "tests/views/ViewTestSupport.hpp"

namespace inkvault {
namespace {

using enum RecoveryOperationStatus;
using enum RecoveryOperationKind;

// A fixed time makes ages exact and the expected texts stable: 1'900'000'000 is 5:46 PM on March
// 17, 2030 in UTC.
constexpr Date now{1'900'000'000};

// The age is in seconds before the fixed time and sets both the creation and the update time. The
// default message matters too, as a failed card shows it as its guidance.
RecoveryOperation operation(RecoveryOperationKind kind, RecoveryOperationStatus status, double age,
                            std::string message = "The recovery folder is not available.") {
    RecoveryOperation result;
    result.id = UUID::random();
    result.kind = kind;
    result.status = status;
    result.message = std::move(message);
    result.createdAt = now - age;
    result.updatedAt = now - age;
    return result;
}

/// A selected snapshot of `sourceKind` whose latest operations are `operations` (most recent first).
SnapshotRecoveryActionsInput inputFor(const std::string& sourceKind,
                                      std::vector<RecoveryOperation> operations = {}) {
    SnapshotRecoveryActionsInput input;
    SnapshotRecord snapshot;
    snapshot.id = UUID::random();
    snapshot.sourceKind = sourceKind;
    input.snapshot = snapshot;
    input.application = fromSnapshotSourceKind(sourceKind);
    input.now = now;
    // The first entry becomes the latest operation, and the first of each kind the latest of that
    // kind; later entries never replace them. Nothing is sorted, so callers must list the newest
    // first.
    for (const auto& each : operations) {
        if (!input.latestOperation) {
            input.latestOperation = each;
            // Set whatever the age of the operation, so tests using this helper get a card for old
            // operations too.
            input.visibleOperation = each;
        }
        // A reference, so the assignment below fills the input's own field for this kind and not a
        // local copy.
        auto& latestOfKind = each.kind == restoreCopy ? input.latestRestoreCopyOperation
                                                      : input.latestRecoverThroughOfficeOperation;
        if (!latestOfKind) {
            latestOfKind = each;
        }
    }
    return input;
}

TEST(SnapshotRecoveryActionsViewTests, NoSelectionShowsOnlyItsText) {
    const auto presentation = snapshotRecoveryActionsPresentation({});
    EXPECT_FALSE(presentation.hasSnapshot);
    EXPECT_FALSE(presentation.recoverButton.has_value());
    EXPECT_FALSE(presentation.card.has_value());
    EXPECT_EQ(SnapshotRecoveryActionsPresentation::noSelectionText,
              "Select a snapshot to recover or restore it.");
}

TEST(SnapshotRecoveryActionsViewTests, ButtonTitlesFollowRunningFlagsThenRetryThenDefault) {
    struct Case {
        const char* name;
        SnapshotRecoveryActionsInput input;
        std::optional<std::string> recoverTitle;
        std::string restoreTitle;
        bool enabled;
    };
    // The kind recoverThroughWord is used for every Office application; the source kind supplies
    // the name. That is why this Excel snapshot expects "Retry Recover Through Excel".
    auto failedBoth = inputFor("excelRecoveryFile",
                               {operation(restoreCopy, failed, 5), operation(recoverThroughWord, failed, 9)});
    // Both variants start from two failed operations, so each title shows what wins. A running
    // flag replaces the retry title of its own button only, but it disables both buttons.
    auto restoring = failedBoth;
    restoring.restoreIsRunning = true;
    auto recovering = failedBoth;
    recovering.recoverThroughWordIsRunning = true;
    // A retry is also offered for a recovery that never finished: one still at
    // copiedToRecoveryFolder after 121 seconds counts as stalled. Completed runs go back to the
    // default titles. For customFile there is no recover button at all, which nullopt stands for.
    const Case cases[] = {
        {"word, nothing yet", inputFor("wordRecoveryFile"), "Recover Through Word", "Restore as Copy\u2026",
         true},
        {"powerpoint", inputFor("powerPointRecoveryFile"), "Recover Through PowerPoint",
         "Restore as Copy\u2026", true},
        {"no office application", inputFor("customFile"), std::nullopt, "Restore as Copy\u2026", true},
        {"both failed", failedBoth, "Retry Recover Through Excel", "Retry Restore as Copy\u2026", true},
        {"restoring", restoring, "Retry Recover Through Excel", "Restoring\u2026", false},
        {"recovering", recovering, "Preparing for Excel\u2026", "Retry Restore as Copy\u2026", false},
        {"recover-through stalled past its timeout",
         inputFor("wordRecoveryFile", {operation(recoverThroughWord, copiedToRecoveryFolder, 121)}),
         "Retry Recover Through Word", "Restore as Copy\u2026", true},
        {"completed runs offer no retry",
         inputFor("wordRecoveryFile",
                  {operation(recoverThroughWord, completed, 1), operation(restoreCopy, completed, 2)}),
         "Recover Through Word", "Restore as Copy\u2026", true},
    };
    for (const auto& c : cases) {
        const auto presentation = snapshotRecoveryActionsPresentation(c.input);
        ASSERT_TRUE(presentation.hasSnapshot) << c.name;
        // Turns the optional button into an optional title, so a missing button and a wrong title
        // are caught by the same comparison.
        EXPECT_EQ(
            presentation.recoverButton ? std::optional(presentation.recoverButton->title) : std::nullopt,
            c.recoverTitle)
            << c.name;
        EXPECT_EQ(presentation.restoreButton.title, c.restoreTitle) << c.name;
        EXPECT_EQ(presentation.restoreButton.isEnabled, c.enabled) << c.name;
        // The customFile case has no recover button to look into.
        if (presentation.recoverButton) {
            EXPECT_EQ(presentation.recoverButton->isEnabled, c.enabled) << c.name;
        }
    }
}

TEST(SnapshotRecoveryActionsViewTests, RestoreIsProminentOnlyWithoutARecoverAction) {
    // Where a recover button exists it is the prominent one and restoring steps back, so the two
    // are not emphasised together.
    const auto word = snapshotRecoveryActionsPresentation(inputFor("wordRecoveryFile"));
    EXPECT_FALSE(word.restoreButton.isProminent);
    EXPECT_TRUE(word.recoverButton->isProminent);
    EXPECT_EQ(word.recoverButton->info,
              (InfoPopoverButton{
                  "Recover Through Word",
                  "Hands the stored recovery artifact back to Word using the recovery folder Word is "
                  "already set to use.",
                  280}));
    const auto other = snapshotRecoveryActionsPresentation(inputFor("customFile"));
    EXPECT_TRUE(other.restoreButton.isProminent);
    EXPECT_EQ(
        other.restoreButton.info,
        (InfoPopoverButton{"Restore as Copy",
                           "Exports a standalone file from the stored snapshot bytes. It does not overwrite "
                           "the original document.",
                           280}));
}

TEST(SnapshotRecoveryActionsViewTests, CardOfAFailedRecoverThrough) {
    testing::useEnglishInUTC();
    // An age of 3600 seconds puts the update an hour before the fixed time, hence 4:46 PM on the
    // card and not 5:46.
    const auto presentation = snapshotRecoveryActionsPresentation(
        inputFor("wordRecoveryFile", {operation(recoverThroughWord, failed, 3600)}));
    // Stops the test when there is no card, since the next line dereferences the optional.
    ASSERT_TRUE(presentation.card.has_value()) << "a failed operation shows whatever its age";
    const auto& card = *presentation.card;
    EXPECT_EQ(card.badge, (StatusBadge{"Failed", StatusColor::red}));
    EXPECT_EQ(card.kindText, "Recover Through Word");
    EXPECT_EQ(card.updatedAtText, "Mar 17, 2030, 4:46\u202fPM");
    EXPECT_EQ(card.statusLine, "Recover Through Word failed.");
    EXPECT_EQ(card.retryTitle, "Retry Recover Through Word");
    EXPECT_TRUE(card.retryIsEnabled);
    // For a failed operation the guidance is its own message, in red. The status line above it is
    // made from the kind and does not contain the message.
    EXPECT_EQ(card.guidance, "The recovery folder is not available.");
    EXPECT_EQ(card.guidanceColor, ViewColor::red);
    ASSERT_TRUE(card.detailInfo.has_value());
    EXPECT_EQ(card.detailInfo->title, "Recover Through Word");
}

TEST(SnapshotRecoveryActionsViewTests, CardWithoutAnApplicationNamesNone) {
    // The card is copied out of the temporary presentation, so it can still be used after this
    // statement. A reference to the temporary's optional would need more care.
    const auto card = snapshotRecoveryActionsPresentation(
                          inputFor("customFile", {operation(recoverThroughWord, openedInWord, 1)}))
                          .card;
    ASSERT_TRUE(card.has_value());
    // Kind and status both carry Word in their names, but without an application the texts must
    // say "Office App". As the operation succeeded, the guidance is not red and no retry is
    // offered.
    EXPECT_EQ(card->badge, (StatusBadge{"Opened in Office App", StatusColor::green}));
    EXPECT_EQ(card->kindText, "Recover Through Office App");
    EXPECT_EQ(card->guidanceColor, ViewColor::secondary);
    EXPECT_EQ(card->retryTitle, std::nullopt);
}

TEST(SnapshotRecoveryActionsViewTests, EmptyGuidanceAndDetailShowNothing) {
    // A restore that reached a status it never takes itself shows its message alone.
    const auto card = snapshotRecoveryActionsPresentation(
                          inputFor("wordRecoveryFile", {operation(restoreCopy, openedInWord, 1, "")}))
                          .card;
    ASSERT_TRUE(card.has_value());
    // An empty message must give no value at all. An empty string would count as present and
    // differ from nullopt.
    EXPECT_EQ(card->guidance, std::nullopt);
    EXPECT_EQ(card->detailInfo, std::nullopt);
    // A failed restore takes its guidance from the message as well, so the same rule has to hold
    // on this path.
    auto failedWithoutMessage = inputFor("wordRecoveryFile", {operation(restoreCopy, failed, 1, "")});
    EXPECT_EQ(snapshotRecoveryActionsPresentation(failedWithoutMessage).card->guidance, std::nullopt)
        << "an empty guidance text shows no line";
}

TEST(SnapshotRecoveryActionsViewTests, RetryIsRefusedWhileEitherRecoveryActionRuns) {
    // Covers each combination with at least one action running; the idle case is checked with the
    // failed card above. The operation is a restore, so the pair with only the other action
    // running shows that either one blocks the retry.
    for (const auto& [restoring, recovering] : {std::pair{true, false}, {false, true}, {true, true}}) {
        auto input = inputFor("wordRecoveryFile", {operation(restoreCopy, failed, 1)});
        input.restoreIsRunning = restoring;
        input.recoverThroughWordIsRunning = recovering;
        const auto card = snapshotRecoveryActionsPresentation(input).card;
        ASSERT_TRUE(card.has_value());
        // The title stays the retry title while the button is refused. Only the enabled flag
        // changes.
        EXPECT_EQ(card->retryTitle, "Retry Restore as Copy\u2026");
        EXPECT_FALSE(card->retryIsEnabled) << "restoring " << restoring << ", recovering " << recovering;
    }
}

// The retry repeats the kind of the operation passed in, whichever application it went through.
// Without an operation there is nothing to repeat.
TEST(SnapshotRecoveryActionsViewTests, RetryRepeatsTheLatestOperationsKind) {
    EXPECT_EQ(recoveryRetryAction(operation(recoverThroughWord, failed, 1)),
              RecoveryRetryAction::recoverThroughOfficeApp);
    EXPECT_EQ(recoveryRetryAction(operation(restoreCopy, failed, 1)), RecoveryRetryAction::restoreCopy);
    EXPECT_EQ(recoveryRetryAction(std::nullopt), std::nullopt);
}

TEST(SnapshotRecoveryActionsViewTests, StatusTints) {
    // The colours group the statuses: the two steps under way are blue, the two successful ends
    // green. A failure message prints the raw status to tell the rows apart.
    const std::pair<RecoveryOperationStatus, StatusColor> cases[] = {
        {queued, StatusColor::orange},
        {running, StatusColor::blue},
        {copiedToRecoveryFolder, StatusColor::blue},
        {openedInWord, StatusColor::green},
        {completed, StatusColor::green},
        {failed, StatusColor::red},
    };
    for (const auto& [status, tint] : cases) {
        EXPECT_EQ(recoveryOperationStatusTint(status), tint) << rawValue(status);
    }
}

TEST(SnapshotRecoveryActionsViewTests, ActivityRowShowsMessageAndNamesTheApplication) {
    testing::useEnglishInUTC();
    // The application passed in decides the wording: kind and status have Word in their names, yet
    // both texts say Excel. The stored message is passed on unchanged.
    const auto row = recoveryOperationActivityRow(
        operation(recoverThroughWord, openedInWord, 0, "Opened in Excel."), OfficeRecoveryApplication::excel);
    EXPECT_EQ(row,
              (RecoveryOperationActivityRow{"Recover Through Excel", "Opened in Excel", StatusColor::green,
                                            "Mar 17, 2030, 5:46\u202fPM", "Opened in Excel."}));
}

TEST(SnapshotRecoveryActionsModelTests, CardOfAFinishedOperationShowsFor45Seconds) {
    testing::AppModelFixture fixture;
    const auto history = fixture.addHistory("Report");
    const auto snapshot = fixture.addSnapshot(history, fixture.now() - 600);
    const auto model = fixture.makeModel();
    fixture.refresh(model);
    // Nothing selects the snapshot explicitly, so the test relies on the refresh having done it.
    // The operations set below are read as those of the selected snapshot.
    ASSERT_EQ(model->selectedSnapshotID(), snapshot.id);

    struct Case {
        RecoveryOperationKind kind;
        RecoveryOperationStatus status;
        double age;
        bool shown;
    };
    // The limit is inclusive: 45 seconds still shows the card and 46 does not, for openedInWord as
    // for completed. A failed operation stays, here after 86,400 seconds, a full day.
    const Case cases[] = {
        {restoreCopy, completed, 45, true},
        {restoreCopy, completed, 46, false},
        {recoverThroughWord, openedInWord, 46, false},
        {recoverThroughWord, failed, 86'400, true},
    };
    for (const auto& c : cases) {
        auto latest = operation(c.kind, c.status, 0);
        // The helper stamps times from this file's fixed time, but the model runs on the fixture's
        // clock. The update time is therefore set again from that clock, or the ages would mean
        // nothing.
        latest.updatedAt = fixture.now() - c.age;
        // Replaces the whole list, so no operation from an earlier case can influence this one.
        model->selectedSnapshotRecoveryOperations.set({latest});
        const auto presentation =
            snapshotRecoveryActionsPresentation(snapshotRecoveryActionsInput(*model, fixture.now()));
        EXPECT_EQ(presentation.card.has_value(), c.shown) << rawValue(c.status) << " " << c.age << " s ago";
    }
}

}  // namespace
}  // namespace inkvault
