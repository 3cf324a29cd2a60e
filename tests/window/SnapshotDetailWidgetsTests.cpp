/*
 * Drives the snapshot detail column and three smaller widgets by clicks and model changes, then
 * reads back their texts, row counts and enabled states. The column tests share one setup: stored
 * records first, then a model refreshed from them, then the column built on that model. Stored
 * data reaches the screen through the model, so a test that adds a recovery operation has to run
 * the selected snapshot's loader before it checks the widgets. Timed behaviour is reached by
 * advancing the fixture's clock. The last three tests build their widget directly and need no
 * model.
 */
#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "InkvaultApp/window/ScreenWidgets.hpp"
#include "InkvaultApp/window/SharedSmallViewWidget.hpp"
#include "InkvaultApp/window/SnapshotDetailColumnWidget.hpp"
#include "InkvaultApp/window/SnapshotInspectorWidget.hpp"
#include "InkvaultApp/window/SnapshotPreviewWidget.hpp"
#include "InkvaultApp/window/SnapshotRecoveryActionsWidget.hpp"
#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;

/// A Word history with two snapshots, the newer selected, whose preview has six lines.
class SnapshotDetailWidgetsTests : public ::testing::Test {
  protected:
    void SetUp() override {
        history = fixture.addHistory("Report");
        older = fixture.addSnapshot(history, fixture.now() - 600);
        newer = fixture.addSnapshot(history, fixture.now() - 300);
        // Six lines against the four rows expected while collapsed: one text reaches both the
        // truncated and the expanded state.
        fixture.savePreview(newer.id, SnapshotPreviewKind::text, "one\ntwo\nthree\nfour\nfive\nsix");
        model = fixture.makeModel();
        fixture.refresh(model);
        // The snapshot aged 300 s wins over the one aged 600 s. If this fails, GoogleTest skips
        // the test body, so the tests can count on the newer one being selected.
        ASSERT_EQ(model->selectedSnapshotID(), newer.id);
        column = std::make_unique<SnapshotDetailColumnWidget>(model, fixture.mainExecutor, fixture.clock,
                                                              fixture.pasteboard);
        column->resize(700, 900);
        column->show();
    }

    // Gives -1 when the content is missing or of another type, which keeps that case apart from a
    // paper with no rows. The content is looked up on each call, so a paper rebuilt by a click is
    // not read through an old pointer.
    int paperRows() const {
        auto* paper = qobject_cast<SnapshotPreviewPaperWidget*>(column->preview()->content());
        return paper ? paper->lineList()->model()->rowCount() : -1;
    }
    // An empty string means either no note or no paper at all; pair it with paperRows() to tell
    // the two apart.
    QString truncationNote() const {
        auto* paper = qobject_cast<SnapshotPreviewPaperWidget*>(column->preview()->content());
        return paper && paper->truncationNote() ? paper->truncationNote()->text() : QString();
    }

    // Declaration order matters: members are destroyed in reverse, so the column goes first, then
    // the model, and the fixture that lent them its executor, clock and pasteboard goes last.
    testing::AppModelFixture fixture;
    DocumentHistory history;
    SnapshotRecord older, newer;
    std::shared_ptr<AppModel> model;
    std::unique_ptr<SnapshotDetailColumnWidget> column;
};

TEST_F(SnapshotDetailWidgetsTests, PreviewExpandsAndCopiesWithItsConfirmation) {
    auto* preview = column->preview();
    EXPECT_EQ(paperRows(), 4);
    EXPECT_EQ(truncationNote(), "Showing 4 of 6 lines. Use Show More for the full preview.");
    // Compares the first two capsules alone, so further ones may follow without failing this.
    EXPECT_EQ(preview->capsuleTexts().mid(0, 2), (QStringList{"Full Text", "6 lines"}));

    preview->expandButton()->click();
    EXPECT_EQ(paperRows(), 6);
    EXPECT_EQ(truncationNote(), QString());
    EXPECT_EQ(preview->expandButton()->text(), "Show Less");

    preview->copyButton()->click();
    ASSERT_EQ(fixture.pasteboard.strings.size(), 1u);
    EXPECT_EQ(fixture.pasteboard.strings[0], "one\ntwo\nthree\nfour\nfive\nsix");
    EXPECT_EQ(preview->copyButton()->text(), "Copied");
    fixture.advance(1600ms);
    EXPECT_EQ(preview->copyButton()->text(), "Copy Preview Text");
}

TEST_F(SnapshotDetailWidgetsTests, SelectingAnotherSnapshotCollapsesPreviewAndHistory) {
    // Moves all three pieces of per-snapshot state away from their defaults; otherwise the checks
    // after the selection change would pass without any reset.
    column->preview()->expandButton()->click();
    column->preview()->copyButton()->click();
    column->recoveryHistory()->header()->click();
    ASSERT_TRUE(column->recoveryHistory()->isExpanded());

    model->selectSnapshot(older.id);
    // Checked before settle() and without advancing the clock, so the reset has to happen within
    // selectSnapshot() itself, and "Copied" cannot have gone by its own timeout.
    EXPECT_EQ(column->preview()->copyButton()->text(), "Copy Preview Text");
    EXPECT_EQ(column->preview()->expandButton()->text(), "Show More");
    EXPECT_FALSE(column->recoveryHistory()->isExpanded());
    fixture.settle();
    // No preview was saved for the older snapshot, yet once pending work is done some content
    // widget must still be there.
    EXPECT_NE(column->preview()->content(), nullptr);
}

TEST_F(SnapshotDetailWidgetsTests, RetryRestartsTheLatestKindAndIsRefusedWhileAnActionRuns) {
    fixture.addOperation(newer, RecoveryOperationKind::restoreCopy, RecoveryOperationStatus::failed,
                         fixture.now() - 5);
    fixture.run(model,
                AppModelTestPeer::selectedSnapshotLoader(*model).loadSelectedSnapshotRecoveryOperations());
    auto* actions = column->recoveryActions();
    ASSERT_NE(actions->retryButton(), nullptr);
    // The latest operation is a failed restore, so the retry button and the restore button carry
    // the same title, while the recover button keeps its ordinary one.
    EXPECT_EQ(actions->retryButton()->text(), QString::fromUtf8("Retry Restore as Copy\u2026"));
    EXPECT_EQ(actions->restoreButton()->text(), QString::fromUtf8("Retry Restore as Copy\u2026"));
    EXPECT_EQ(actions->recoverButton()->text(), "Recover Through Word");

    actions->retryButton()->click();
    ASSERT_EQ(fixture.folderPicker.panels.size(), 1u) << "a restore asks for its destination";
    EXPECT_EQ(fixture.folderPicker.panels[0].prompt, "Restore Here");

    // Setting the flag stands in for a running action. The checks follow with no settling in
    // between, so the widgets must react to the change directly.
    model->recoverThroughWordIsRunning.set(true);
    EXPECT_FALSE(actions->retryButton()->isEnabled());
    EXPECT_FALSE(actions->restoreButton()->isEnabled());
    EXPECT_FALSE(actions->recoverButton()->isEnabled());
    EXPECT_EQ(actions->recoverButton()->text(), QString::fromUtf8("Preparing for Word\u2026"));

    column->recoveryHistory()->header()->click();
    const auto buttons = column->recoveryHistory()->actionButtons();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[1]->text(), "Open in Word Again");
    EXPECT_FALSE(buttons[1]->isEnabled());
    model->recoverThroughWordIsRunning.set(false);
    // Asks for the buttons again instead of using the list taken above, which may hold old
    // pointers if the row was rebuilt when the flag changed.
    EXPECT_TRUE(column->recoveryHistory()->actionButtons()[1]->isEnabled());
    EXPECT_TRUE(actions->retryButton()->isEnabled());
}

TEST_F(SnapshotDetailWidgetsTests, CardGoesAfterFortyFiveSecondsOnTheNextRedraw) {
    fixture.addOperation(newer, RecoveryOperationKind::restoreCopy, RecoveryOperationStatus::completed,
                         fixture.now());
    fixture.run(model,
                AppModelTestPeer::selectedSnapshotLoader(*model).loadSelectedSnapshotRecoveryOperations());
    EXPECT_NE(column->recoveryActions()->card(), nullptr);
    fixture.advance(45s);
    // The age is judged when the widget renders, hence the explicit call after each step of the
    // clock. The limit is inclusive: at 45 s the card stays, at 45 + 1 = 46 s it is gone.
    column->recoveryActions()->render();
    EXPECT_NE(column->recoveryActions()->card(), nullptr) << "exactly 45 s still shows it";
    fixture.advance(1s);
    column->recoveryActions()->render();
    EXPECT_EQ(column->recoveryActions()->card(), nullptr);
}

TEST_F(SnapshotDetailWidgetsTests, InspectorShowsStoredFactsAndHistoryListsOperations) {
    const auto& labels = column->inspector()->labels();
    ASSERT_GE(labels.size(), 5u);
    EXPECT_EQ(labels[1], (MetadataLabel{"File Name", "Report.docx"}));
    EXPECT_EQ(labels[4], (MetadataLabel{"Source Kind", "wordRecoveryFile"}));

    auto* recoveryHistory = column->recoveryHistory();
    // The history is opened while still empty, so the later counts show that an already expanded
    // list picks up newly loaded operations.
    recoveryHistory->header()->click();
    EXPECT_EQ(recoveryHistory->rowCount(), 0);
    EXPECT_TRUE(recoveryHistory->actionButtons().isEmpty()) << "no latest operation, no action row";
    fixture.addOperation(newer, RecoveryOperationKind::recoverThroughWord, RecoveryOperationStatus::failed,
                         fixture.now());
    fixture.run(model,
                AppModelTestPeer::selectedSnapshotLoader(*model).loadSelectedSnapshotRecoveryOperations());
    EXPECT_EQ(recoveryHistory->rowCount(), 1);
    ASSERT_EQ(recoveryHistory->actionButtons().size(), 2);
    EXPECT_EQ(recoveryHistory->actionButtons()[0]->text(), "Open AutoRecovery Folder");
}

TEST_F(SnapshotDetailWidgetsTests, NoSelectionShowsThePlaceholders) {
    fixture.run(model, model->selectHistory(std::nullopt));
    // Without a selection the restore button does not exist, rather than being disabled, so
    // callers must expect null.
    EXPECT_EQ(column->recoveryActions()->restoreButton(), nullptr);
    auto* placeholder = qobject_cast<SnapshotPreviewPlaceholderWidget*>(column->preview()->content());
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->placeholder().title, "No snapshot selected");
    EXPECT_TRUE(column->inspector()->labels().empty());
}

TEST(RowOrColumnWidgetTests, ChoosesAgainWhenAnItemChangesAtTheSameWidth) {
    // Nothing resizes the stack here: each change of an item alone must choose again.
    screen::RowOrColumn stack(12, 4);
    auto* title = new QLabel("Preview");
    auto* facts = new QLabel("x");
    stack.addWidget(title, 1);
    stack.addWidget(facts);
    stack.resize(400, 200);
    stack.show();
    // Works out the expected choice independently from the size hints. The 12 repeats the first
    // constructor argument above and must change together with it.
    const auto fits = [&] {
        return title->sizeHint().width() + 12 + facts->sizeHint().width() <= stack.contentsRect().width();
    };
    struct Step {
        const char* name;
        std::function<void()> change;
        bool row;
    };
    // The steps build on each other and cannot be reordered: the last two hide and show the item
    // left wide by the font step.
    const Step steps[] = {
        {"short items", [] {}, true},
        {"a longer text", [&] { facts->setText(QString(60, 'w')); }, false},
        {"a shorter text again", [&] { facts->setText("Full Text  6 lines"); }, true},
        {"a larger font", [&] {
             // Twenty letters at three times the size take about the width of sixty at the normal
             // size, so this overflows as the longer text did.
             QFont font = facts->font();
             font.setPointSizeF(font.pointSizeF() * 3);
             facts->setFont(font);
             facts->setText(QString(20, 'w'));
         }, false},
        {"the wide item hidden", [&] { facts->hide(); }, true},
        {"shown again", [&] { facts->show(); }, false},
    };
    for (const auto& step : steps) {
        step.change();
        // Qt posts layout requests instead of handling them at once, so they must be delivered
        // before isRow() is read.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(stack.isRow(), step.row) << step.name;
        // The first check uses the fixed expectation, this one the measured widths; a font that
        // broke the assumption behind a step would make the two disagree. A hidden item takes no
        // room, so the row then fits.
        EXPECT_EQ(stack.isRow(), facts->isHidden() || fits()) << step.name;
    }
}

TEST(AsyncToggleWidgetTests, OnlyAUserClickRunsTheAction) {
    std::vector<bool> runs;
    AsyncToggleWidget box("Background helper at login", false,
                          [&runs](bool value) { runs.push_back(value); });
    // In Qt, setChecked() emits toggled but not clicked, so an action tied to toggled would
    // already run here.
    box.setChecked(true);  // the program moving the box
    EXPECT_TRUE(runs.empty());
    box.setChecked(false);
    box.setModelValue(true);
    EXPECT_TRUE(box.isChecked());
    EXPECT_TRUE(runs.empty()) << "a model change only moves the box";
    // The box was left checked, so the click turns it off and the action receives the new value,
    // false.
    box.click();
    EXPECT_FALSE(box.isChecked());
    EXPECT_EQ(runs, std::vector<bool>{false});
    // The model reporting the value the user just chose must not run the action a second time.
    box.setModelValue(false);
    EXPECT_EQ(runs, std::vector<bool>{false});
}

TEST(InfoPopoverButtonWidgetTests, ClickShowsTheMessageAtItsWidth) {
    InfoPopoverButtonWidget button({"Restore as Copy", std::string(300, 'x'), 280});
    button.show();
    button.click();
    ASSERT_TRUE(button.isPresented());
    const auto labels = button.popover()->findChildren<QLabel*>();
    // Two labels are expected, title first and message second; the index below depends on that
    // order.
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(labels[1]->text().size(), 300) << "wrapped, never cut";
    EXPECT_TRUE(labels[1]->wordWrap());
    EXPECT_EQ(button.toolTip(), "Restore as Copy");
    button.click();
    EXPECT_FALSE(button.isPresented()) << "the shared view's button toggles";

    InfoPopoverButtonWidget settingsInfo({"Storage & Maintenance", "Derived from local data.", 320}, nullptr,
                                         /*togglesOnClick=*/false);
    settingsInfo.show();
    settingsInfo.click();
    // The second click is the telling one: a toggling button would be closed again after it.
    settingsInfo.click();
    EXPECT_TRUE(settingsInfo.isPresented()) << "a settings info button only ever opens its popover";
}

}  // namespace
}  // namespace inkvault
