/*
 * Drives the widget-based history browser, largely through simulated mouse and key events, and
 * checks what the model has selected, what the list models hold and announce, and what is on
 * screen. Rows are drawn by a delegate and are not widgets of their own, so clicks go to the
 * list's viewport at a place computed from the row's rectangle. Deletion tests change the data
 * from inside the open alert through `whileOpen`. Tests that depend on geometry fill the model or
 * the repository, show the view at a fixed size and settle it before they act, then settle again
 * before checking.
 */
#include <QAbstractItemModel>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStyleOptionViewItem>
#include <QStackedWidget>
#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>

#include <gtest/gtest.h>

#include "InkvaultApp/window/HistoryBrowserWidget.hpp"
#include "InkvaultApp/window/HistoryListRowWidget.hpp"
#include "InkvaultApp/window/SnapshotDetailColumnWidget.hpp"
#include "InkvaultApp/window/SnapshotPreviewWidget.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "tests/app/AppModelFixture.hpp"
#include "tests/window/ScreenTestSupport.hpp"

namespace inkvault {
namespace {

using testing::AppModelFixture;

/// Alerts answered from the test. `whileOpen`, when set, runs while the alert is open (what the
/// desktop's event loop runs meanwhile: a refresh, another process's change); then the widgets the
/// screen replaced meanwhile are deleted, as the alert's own event loop deletes them.
class RecordingAlerts final : public Alerts {
  public:
    // The alert is recorded before `whileOpen` runs, so `shown` holds the question as it was asked
    // even when the data behind it changes meanwhile. `answer` is read afterwards, so the callback
    // could still set it.
    std::size_t show(const AlertContent& alert) override {
        shown.push_back(alert);
        if (whileOpen) {
            whileOpen();
            // Qt holds deferred deletions back until control returns to a suitable event loop.
            // Sending them explicitly makes replaced widgets vanish while the code that opened the
            // alert is still on the stack, so that code may not rely on them afterwards.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        return answer;
    }
    std::vector<AlertContent> shown;
    std::size_t answer = 1;
    std::function<void()> whileOpen;
};

// The defaults describe a Word history grouped with low confidence, listed under the
// recoveryFilename filter. The id is random, so a summary that must stay the same history across
// two lists is kept in a variable and reused.
HistorySummary summary(std::string title, BindingState state = BindingState::lowConfidence,
                       std::vector<std::string> kinds = {"wordRecoveryFile"}) {
    HistorySummary result;
    result.history.id = UUID::random();
    result.history.title = std::move(title);
    result.history.bindingState = state;
    result.snapshotCount = 2;
    result.sourceKinds = std::move(kinds);
    return result;
}

std::vector<std::string> titles(const std::vector<HistorySummary>& histories) {
    std::vector<std::string> result;
    for (const auto& entry : histories) {
        result.push_back(entry.history.title);
    }
    return result;
}

/// Counts what a list model announces.
struct ModelChanges {
    // The lambdas write to this object, and the connections are tied to `context`, a member, so
    // they end with it. Rows and signals are counted apart: a removal of rows 1 to 2 adds 2 to
    // `removed` and 1 to `count`.
    explicit ModelChanges(const QAbstractItemModel& model) {
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, &context,
                         [this](const QModelIndex&, int first, int last) {
                             inserted += last - first + 1;
                             ++count;
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &context,
                         [this](const QModelIndex&, int first, int last) {
                             removed += last - first + 1;
                             ++count;
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved, &context, [this] { ++moved, ++count; });
        QObject::connect(&model, &QAbstractItemModel::modelReset, &context, [this] { ++resets, ++count; });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, &context,
                         [this](const QModelIndex& first, const QModelIndex& last) {
                             changed += last.row() - first.row() + 1;
                             ++count;
                         });
    }
    QObject context;
    int inserted = 0, removed = 0, moved = 0, resets = 0, changed = 0, count = 0;
};

// `at` is in the target's own coordinates. The state of the buttons describes what is held after
// the event, so a release carries none although it still names the left button as its cause.
// sendEvent returns after delivery, so the event may live on the stack.
void sendMouse(QWidget* target, QEvent::Type type, QPoint at) {
    QMouseEvent event(type, at, target->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// The viewport, not the list itself, receives the mouse input of an item view, and visualRect
// gives positions in its coordinates.
void clickAt(QListView& list, QPoint at) {
    sendMouse(list.viewport(), QEvent::MouseButtonPress, at);
    sendMouse(list.viewport(), QEvent::MouseButtonRelease, at);
}

/// A click on the trash button of a history row, where the row draws it; the question opens once
/// the click has been handled, at the next turn of the event loop.
void clickDeleteButton(QListView& list, int row) {
    // The row must be laid out and scrolled into view, or its rectangle lies outside the visible
    // viewport. Asking the delegate for the button's rectangle keeps the click on the button when
    // the row's width or height changes.
    clickAt(
        list,
        HistorySummaryRowDelegate::deleteButtonRect(list.visualRect(list.model()->index(row, 0))).center());
    QCoreApplication::processEvents();
}

void clickRow(QListView& list, int row) {
    const QRect slot = list.visualRect(list.model()->index(row, 0));
    clickAt(list, QPoint(slot.left() + 40, slot.center().y()));
}

void sendKey(QWidget* target, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
}

class HistoryBrowserViewTest : public ::testing::Test {
  protected:
    // Declaration order matters: the view takes the model, executor, clock, pasteboard and alerts
    // declared before it, and being last it is destroyed first.
    AppModelFixture fixture;
    std::shared_ptr<AppModel> model = fixture.makeModel();
    RecordingAlerts alerts;
    HistoryBrowserWidget view{model,         QuillstashKind::word, fixture.mainExecutor,
                              fixture.clock, fixture.pasteboard,   alerts};
};

TEST_F(HistoryBrowserViewTest, GroupingFiltersAppearWithTwoKindsOfGrouping) {
    using enum BindingFilterOption;
    model->histories.set({summary("A"), summary("B")});
    EXPECT_TRUE(view.shownFilters().empty());
    EXPECT_EQ(titles(view.shownHistories()), (std::vector<std::string>{"A", "B"}));

    // Each kind of grouping present adds its filter next to "all": highConfidence gives
    // strongMatch, shown as "Same Document", and lowConfidence gives recoveryFilename. With one
    // kind, as above, the list of filters stays empty.
    model->histories.set({summary("A"), summary("Same", BindingState::highConfidence)});
    EXPECT_EQ(view.shownFilters(), (std::vector<BindingFilterOption>{all, strongMatch, recoveryFilename}));
    test::button(&view, "Same Document")->click();
    EXPECT_EQ(view.filter(), strongMatch);
    EXPECT_EQ(titles(view.shownHistories()), (std::vector<std::string>{"Same"}));
}

TEST_F(HistoryBrowserViewTest, AFilterWithoutHistoriesShowsEverythingAndComesBack) {
    using enum BindingFilterOption;
    const auto grouped = summary("Grouped");
    const auto same = summary("Same", BindingState::highConfidence);
    model->histories.set({grouped, same, summary("Alone", BindingState::unbound)});
    view.setFilter(notGrouped);
    EXPECT_EQ(titles(view.shownHistories()), (std::vector<std::string>{"Alone"}));

    model->histories.set({grouped, same});
    EXPECT_EQ(view.filter(), notGrouped) << "the choice is kept";
    EXPECT_EQ(titles(view.shownHistories()), (std::vector<std::string>{"Grouped", "Same"}));
    test::settleWidgets();
    ASSERT_NE(test::button(&view, "All"), nullptr);
    EXPECT_TRUE(test::button(&view, "All")->isChecked());

    model->histories.set({grouped, summary("Later", BindingState::unbound), same});
    EXPECT_EQ(titles(view.shownHistories()), (std::vector<std::string>{"Later"}));
}

TEST_F(HistoryBrowserViewTest, SearchAsTypedOverShownAndTemporaryNames) {
    auto temporary = summary("Document 4");
    temporary.firstSnapshotPreviewText = "Minutes of the board meeting";
    model->histories.set({temporary, summary("Budget")});
    test::showAtSize(&view, 1200, 800);
    struct Case {
        QString search;
        std::vector<std::string> expected;
    };
    // " " matches "Document 4" because of its space, while "Budget" has none, and "budget " fails
    // as the trailing space is kept. Matching covers the title and the first snapshot's preview
    // text.
    for (const Case& c :
         {Case{"MINUTES", {"Document 4"}}, Case{"document 4", {"Document 4"}}, Case{" ", {"Document 4"}},
          Case{"budget ", {}}, Case{"", {"Document 4", "Budget"}}}) {
        view.searchField()->setText(c.search);
        EXPECT_EQ(view.searchText(), c.search.toStdString());
        EXPECT_EQ(titles(view.shownHistories()), c.expected) << c.search.toStdString();
    }
    view.searchField()->setText("zebra");
    test::settleWidgets();
    EXPECT_TRUE(test::showsLabel(&view, "No matching histories"));
    EXPECT_TRUE(test::showsLabel(&view, "Try a different search or binding filter."));
}

TEST_F(HistoryBrowserViewTest, TheSelectionMovesToTheShownApplication) {
    const auto excel = summary("Budget", BindingState::lowConfidence, {"excelRecoveryFile"});
    const auto newest = summary("Newest");
    // The Excel history stays in the model but outside this Word view, so having it selected
    // forces a new choice: the first Word entry in the list.
    model->histories.set({excel, newest, summary("Older")});
    model->selectedHistoryID.set(excel.id());
    test::showAtSize(&view, 1200, 800);
    fixture.settle();
    EXPECT_EQ(model->selectedHistoryID(), newest.id());

    // The application's list changes and the selected history is gone: its newest is selected.
    const auto captured = summary("Captured");
    model->histories.set({captured, excel});
    fixture.settle();
    EXPECT_EQ(model->selectedHistoryID(), captured.id());

    // No Word history is left, so the selection becomes empty and does not fall back to the Excel
    // history that the model still holds.
    model->histories.set({excel});
    fixture.settle();
    EXPECT_EQ(model->selectedHistoryID(), std::nullopt);
    test::settleWidgets();
    EXPECT_TRUE(test::showsLabel(&view, "No Word histories yet"));
    EXPECT_TRUE(test::showsLabel(&view, "No history selected"));
}

TEST_F(HistoryBrowserViewTest, TheEmptyStatesAndTheHeaderShowTheirWholeTexts) {
    for (const auto& [width, height] : {std::pair{1200, 800}, std::pair{800, 560}}) {
        test::showAtSize(&view, width, height);
        EXPECT_TRUE(test::showsLabel(&view, "No Word histories yet"));
        EXPECT_TRUE(test::showsLabel(&view, "No history selected"));
        EXPECT_EQ(test::cutLabelTexts(&view), std::vector<std::string>{}) << width << " wide";
    }
    test::showAtSize(&view, 1200, 800);
    for (auto* label : view.findChildren<QLabel*>()) {
        if (label->text() == "Browse immutable snapshots by grouped document history.") {
            EXPECT_EQ(test::lineCount(label), 1) << "with room for one line it takes one";
        }
    }
}

TEST_F(HistoryBrowserViewTest, DeletingAsksFirstWithCancelAsTheDefaultAndTheEscape) {
    const auto history = fixture.addHistory("Quarterly Report");
    fixture.addSnapshot(history, fixture.now());
    fixture.refresh(model, false);
    test::showAtSize(&view, 1200, 800);
    fixture.settle();
    ASSERT_EQ(view.historyRows().rowCount(), 1);

    alerts.answer = 1;  // Cancel
    clickDeleteButton(*view.historyList(), 0);
    ASSERT_EQ(alerts.shown.size(), 1U);
    EXPECT_EQ(alerts.shown[0].messageText, "Delete document history?");
    EXPECT_EQ(alerts.shown[0].informativeText,
              "This will permanently remove \"Quarterly Report\" and its 1 snapshot from Quillstash.");
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Delete History", "Cancel"}));
    // Both indexes point into the button list checked above, where 1 is "Cancel", so a stray
    // Return or Escape deletes nothing.
    EXPECT_EQ(alerts.shown[0].defaultButton, 1U) << "Return cancels";
    EXPECT_EQ(alerts.shown[0].cancelButton, 1U) << "Escape and the close button cancel";
    EXPECT_EQ(view.pendingDeletion(), std::nullopt);
    fixture.settle();
    EXPECT_EQ(fixture.services->calls("deleteHistoryBundle"), 0);

    alerts.answer = 0;
    view.historyList()->setFocus();
    // The key acts on the list's current row, here the single history, which the view selected by
    // itself.
    sendKey(view.historyList(), Qt::Key_Delete);  // the keyboard's way to the same question
    ASSERT_EQ(alerts.shown.size(), 2U);
    fixture.settle();
    EXPECT_EQ(fixture.services->calls("deleteHistoryBundle"), 1);
    EXPECT_TRUE(model->histories().empty());
    EXPECT_TRUE(view.shownHistories().empty());
}

TEST_F(HistoryBrowserViewTest, ClickingARowSelectsItAndItsTrashButtonOnlyAsks) {
    const auto first = fixture.addHistory("Budget");
    fixture.addSnapshot(first, fixture.now() - 60);
    const auto second = fixture.addHistory("Minutes");
    fixture.addSnapshot(second, fixture.now());
    fixture.refresh(model, false);
    test::showAtSize(&view, 1200, 800);
    fixture.settle();
    ASSERT_EQ(view.historyRows().rowCount(), 2);
    const UUID selected = *model->selectedHistoryID();
    // The test does not assume which history starts out selected and works with whichever of the
    // two rows is not.
    const int other = view.historyRows().row(0).id == selected ? 1 : 0;

    alerts.answer = 1;
    clickDeleteButton(*view.historyList(), other);
    fixture.settle();
    EXPECT_EQ(alerts.shown.size(), 1U);
    EXPECT_EQ(model->selectedHistoryID(), selected) << "the trash button does not select its row";

    clickRow(*view.historyList(), other);
    fixture.settle();
    EXPECT_EQ(model->selectedHistoryID(), view.historyRows().row(other).id);
    EXPECT_EQ(alerts.shown.size(), 1U);
}

/// Histories with these titles, one snapshot each, ten seconds apart with the first the newest.
std::map<std::string, DocumentHistory> addHistoriesNewestFirst(AppModelFixture& fixture,
                                                              std::initializer_list<std::string> titles) {
    // Titles serve as keys and must differ, or a later history would replace an earlier one in the
    // map. With the first snapshot 10 seconds old and each next one 10 older, the order of the
    // titles is the order of the rows, from row 0 down.
    std::map<std::string, DocumentHistory> histories;
    double age = 10;
    for (const std::string& title : titles) {
        histories[title] = fixture.addHistory(title);
        fixture.addSnapshot(histories[title], fixture.now() - age);
        age += 10;
    }
    return histories;
}

TEST(HistoryBrowserDeletionTest, TheConfirmationAppliesToTheHistoryItShowedThoughTheListChanged) {
    // Both ways to the question, the trash button and the Delete key, are crossed with three
    // courses of events during the alert. The deletion has to follow the id of the history asked
    // about, since a remembered row number would point elsewhere after the list moved.
    enum class Road { trashButton, deleteKey };
    enum class Meanwhile { refresh, reorder, gone };
    struct Case {
        Road road;
        Meanwhile meanwhile;
    };
    for (const Case c :
         {Case{Road::trashButton, Meanwhile::refresh}, Case{Road::trashButton, Meanwhile::reorder},
          Case{Road::trashButton, Meanwhile::gone}, Case{Road::deleteKey, Meanwhile::refresh},
          Case{Road::deleteKey, Meanwhile::reorder}, Case{Road::deleteKey, Meanwhile::gone}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.road)) + "/" +
                     std::to_string(static_cast<int>(c.meanwhile)));
        AppModelFixture fixture;
        auto histories = addHistoriesNewestFirst(fixture, {"Alpha Notes", "Beta Notes", "Gamma Notes", "Delta Notes"});
        const UUID gamma = histories["Gamma Notes"].id;
        auto model = fixture.makeModel();
        fixture.refresh(model, false);
        RecordingAlerts alerts;
        HistoryBrowserWidget view(model, QuillstashKind::word, fixture.mainExecutor, fixture.clock,
                                  fixture.pasteboard, alerts);
        test::showAtSize(&view, 1200, 800);
        fixture.settle();
        const auto gammaRow = view.historyRows().indexOf(gamma);
        // Ages of 10, 20, 30 and 40 seconds put Gamma, the third title, in row 2.
        ASSERT_EQ(gammaRow, 2);

        alerts.answer = 0;  // "Delete History"
        // After a reorder the rows are Delta, Alpha, Beta, Gamma, so the old row 2 holds Beta.
        // When Gamma is gone, row 2 holds Delta. Deleting by row would therefore hit a wrong
        // history in both cases.
        alerts.whileOpen = [&] {
            switch (c.meanwhile) {
                case Meanwhile::refresh:
                    break;
                case Meanwhile::reorder:  // Delta is captured again and moves to the top
                    fixture.addSnapshot(histories["Delta Notes"], fixture.now());
                    break;
                case Meanwhile::gone:  // deleted or merged by another process
                    fixture.container->historyRepository().deleteHistoryBundle(gamma);
                    break;
            }
            fixture.refresh(model, false);
            if (c.meanwhile != Meanwhile::refresh) {
                EXPECT_NE(view.historyRows().indexOf(gamma), std::optional(2)) << "the rows moved meanwhile";
            }
        };
        if (c.road == Road::trashButton) {
            clickDeleteButton(*view.historyList(), *gammaRow);
        } else {
            // The Delete key works on the current row, so this road first selects Gamma by a
            // click. The trash button needs no selection.
            clickRow(*view.historyList(), *gammaRow);
            fixture.settle();
            view.historyList()->setFocus();
            sendKey(view.historyList(), Qt::Key_Delete);
        }
        ASSERT_EQ(alerts.shown.size(), 1U);
        EXPECT_EQ(alerts.shown[0].informativeText,
                  "This will permanently remove \"Gamma Notes\" and its 1 snapshot from Quillstash.");
        EXPECT_EQ(view.pendingDeletion(), std::nullopt);
        fixture.settle();

        std::vector<std::string> left;
        // Reads the repository rather than the view, so the stored data is judged. Sorting removes
        // the differing order of the cases. The result is equal in each, because in the `gone`
        // case the callback has already removed Gamma.
        for (const auto& summary : fixture.container->historyRepository().listHistories()) {
            left.push_back(summary.history.title);
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"Alpha Notes", "Beta Notes", "Delta Notes"}));
        // A history that vanished during the alert is reported as an error and the service is not
        // called. A success banner would claim work that was not done.
        if (c.meanwhile == Meanwhile::gone) {
            EXPECT_EQ(model->lastErrorMessage(),
                      "\"Gamma Notes\" is no longer in Quillstash, so nothing was deleted.");
            EXPECT_EQ(model->bannerMessage(), std::nullopt);
            EXPECT_EQ(fixture.services->calls("deleteHistoryBundle"), 0);
        } else {
            EXPECT_EQ(model->bannerMessage(), "Deleted Gamma Notes.");
            EXPECT_EQ(model->lastErrorMessage(), std::nullopt);
            EXPECT_EQ(view.historyRows().indexOf(gamma), std::nullopt);
        }
    }
}

TEST(HistoryBrowserDeletionTest, DeletingAHistoryThatIsNotSelectedLeavesTheSelectionWhereItWas) {
    // Delta selected, the trash button of Gamma; while the alert is open Gamma is captured again and
    // moves to the top of the list, under the pointer's old place another row now lies.
    struct Case {
        const char* name;
        std::size_t answer;
        bool reorder;
    };
    // Answer 0 is "Delete History" and 1 is "Cancel", so the four cases cross the answer with
    // whether the list is reordered.
    for (const Case c : {Case{"delete after a reorder", 0, true}, Case{"cancel after a reorder", 1, true},
                         Case{"delete", 0, false}, Case{"cancel", 1, false}}) {
        SCOPED_TRACE(c.name);
        AppModelFixture fixture;
        auto histories = addHistoriesNewestFirst(fixture, {"Alpha Notes", "Beta Notes", "Gamma Notes", "Delta Notes", "Epsilon"});
        const UUID gamma = histories["Gamma Notes"].id;
        const UUID delta = histories["Delta Notes"].id;
        auto model = fixture.makeModel();
        fixture.refresh(model, false);
        RecordingAlerts alerts;
        HistoryBrowserWidget view(model, QuillstashKind::word, fixture.mainExecutor, fixture.clock,
                                  fixture.pasteboard, alerts);
        test::showAtSize(&view, 1200, 800);
        fixture.settle();
        clickRow(*view.historyList(), *view.historyRows().indexOf(delta));
        fixture.settle();
        ASSERT_EQ(model->selectedHistoryID(), delta);

        alerts.answer = c.answer;
        alerts.whileOpen = [&] {
            if (c.reorder) {
                // The new snapshot makes Gamma the newest and moves it from row 2 to row 0. The
                // text checked below still says 1 snapshot, since the alert was recorded before
                // this runs.
                fixture.addSnapshot(histories["Gamma Notes"], fixture.now());
            }
            fixture.refresh(model, false);
        };
        clickDeleteButton(*view.historyList(), *view.historyRows().indexOf(gamma));
        ASSERT_EQ(alerts.shown.size(), 1U);
        EXPECT_EQ(alerts.shown[0].informativeText,
                  "This will permanently remove \"Gamma Notes\" and its 1 snapshot from Quillstash.");
        fixture.settle();
        test::settleWidgets();
        EXPECT_EQ(model->selectedHistoryID(), delta);
        EXPECT_EQ(view.historyRows().indexOf(gamma).has_value(), c.answer != 0);
        // The current row is compared by its id because its number differs by case: Delta starts
        // in row 3 and is still there after cancelling, but moves to row 2 once Gamma is deleted.
        const auto current = view.historyList()->currentIndex();
        ASSERT_TRUE(current.isValid());
        EXPECT_EQ(view.historyRows().row(current.row()).id, delta) << "the keyboard's row is the selected one";
    }
}

TEST(HistoryBrowserSelectionTest, TheSelectionFollowsTheScreenOnScreenOnly) {
    AppModelFixture fixture;
    const auto budget = fixture.addHistory("Budget");
    fixture.addSnapshot(budget, fixture.now() - 30, "excelRecoveryFile");
    const auto letter = fixture.addHistory("Letter");
    fixture.addSnapshot(letter, fixture.now() - 60);
    // The three screens share this one model and its single selectedHistoryID, so a hidden screen
    // that reacted to a change would take the selection from the visible one.
    auto model = fixture.makeModel();
    fixture.refresh(model, false);
    RecordingAlerts alerts;
    // The window's detail keeps one screen per application and shows one at a time.
    QStackedWidget stack;
    // Adding a page hands its ownership to the stack, so the plain `new` below needs no delete.
    // The stack is declared after the fixture, model and alerts and is destroyed before them,
    // taking the screens with it.
    std::map<QuillstashKind, HistoryBrowserWidget*> screens;
    for (const auto kind : {QuillstashKind::word, QuillstashKind::excel, QuillstashKind::powerPoint}) {
        screens[kind] = new HistoryBrowserWidget(model, kind, fixture.mainExecutor, fixture.clock,
                                                 fixture.pasteboard, alerts);
        stack.addWidget(screens[kind]);
    }
    const auto show = [&](QuillstashKind kind) {
        // Widgets are settled before and after the fixture, so that a selection made by showing
        // the page has reached the labels when the checks run.
        stack.setCurrentWidget(screens[kind]);
        test::settleWidgets();
        fixture.settle();
        test::settleWidgets();
    };
    const auto showsSelected = [&](QuillstashKind kind, const std::string& title) {
        EXPECT_TRUE(test::showsLabel(screens[kind], title)) << title;
        EXPECT_FALSE(test::showsLabel(screens[kind], "No history selected"));
    };
    stack.setCurrentWidget(screens[QuillstashKind::excel]);
    test::showAtSize(&stack, 1200, 800);
    fixture.settle();
    test::settleWidgets();
    EXPECT_EQ(model->selectedHistoryID(), budget.id);
    showsSelected(QuillstashKind::excel, "Budget");

    // A Word history captured while Excel's screen is on screen leaves the selection where it is.
    const auto minutes = fixture.addHistory("Minutes");
    // Captured now, Minutes is newer than Letter at 60 seconds, so it is what Word's screen
    // selects later on.
    fixture.addSnapshot(minutes, fixture.now());
    fixture.refresh(model, false);
    test::settleWidgets();
    EXPECT_EQ(model->selectedHistoryID(), budget.id);
    showsSelected(QuillstashKind::excel, "Budget");

    // Each screen shown takes the selection to its application, also the second time.
    show(QuillstashKind::powerPoint);
    EXPECT_EQ(model->selectedHistoryID(), std::nullopt) << "PowerPoint has no history";
    EXPECT_TRUE(test::showsLabel(screens[QuillstashKind::powerPoint], "No history selected"));
    show(QuillstashKind::excel);
    EXPECT_EQ(model->selectedHistoryID(), budget.id);
    showsSelected(QuillstashKind::excel, "Budget");
    show(QuillstashKind::word);
    EXPECT_EQ(model->selectedHistoryID(), minutes.id) << "Word's newest";
    showsSelected(QuillstashKind::word, "Minutes");
    show(QuillstashKind::excel);
    EXPECT_EQ(model->selectedHistoryID(), budget.id);
    EXPECT_EQ(screens[QuillstashKind::excel]->historyRows().row(0).view.chrome, historySummaryRowChrome(true))
        << "its row is drawn selected";
}

TEST(HistoryBrowserRowLayoutTest, RowsTakeTheHeightTheirTextsNeedAtEveryWidthOfTheList) {
    // The splitter dragged to the list's narrowest and back, under the desktop's font and at 12 pt:
    // each row's slot is exactly as tall as its texts need at the list's width now, so rows neither
    // overlap (narrower) nor leave gaps (wider).
    const QFont desktopFont = QApplication::font();
    for (const double pointSize : {0.0, 12.0}) {
        SCOPED_TRACE(pointSize);
        if (pointSize != 0) {
            QFont font = desktopFont;
            font.setPointSizeF(pointSize);
            QApplication::setFont(font);
        }
        {
            // The enclosing block destroys the view before the font is reset, so the view does not
            // have to lay itself out again for it.
            AppModelFixture fixture;
            for (const std::string title : {"Quarterly report for the northern region, second draft",
                                            "Minutes of the planning meeting", "Budget"}) {
                fixture.addSnapshot(fixture.addHistory(title), fixture.now() - 60);
            }
            auto model = fixture.makeModel();
            fixture.refresh(model, false);
            RecordingAlerts alerts;
            HistoryBrowserWidget view(model, QuillstashKind::word, fixture.mainExecutor, fixture.clock,
                                      fixture.pasteboard, alerts);
            test::showAtSize(&view, 1280, 820);
            fixture.settle();
            auto* split = view.findChild<QSplitter*>();
            ASSERT_NE(split, nullptr);
            RowListView* list = view.historyList();
            // 280 comes up twice, both times from a wider list, and 700 lies between, so rows must
            // both grow and shrink in height after the first layout.
            for (const int listWidth : {520, 280, 700, 280}) {
                SCOPED_TRACE(listWidth);
                split->setSizes({listWidth, 1280 - listWidth});
                for (int turn = 0; turn < 4; ++turn) {
                    test::settleWidgets();
                }
                QStyleOptionViewItem option;
                // The delegate is asked for the height at the viewport's present width, the same
                // width the slots must have been laid out for.
                option.rect = QRect(0, 0, list->viewport()->width(), 0);
                // QRect's bottom is its last pixel row: a slot from 0 with height 60 has bottom
                // 59, and the next must begin at 60. Starting at -1 makes the first slot begin at
                // 0.
                int bottom = -1;
                for (int row = 0; row < list->model()->rowCount(); ++row) {
                    const QModelIndex index = list->model()->index(row, 0);
                    const QRect slot = list->visualRect(index);
                    EXPECT_EQ(slot.height(), list->itemDelegate()->sizeHint(option, index).height()) << row;
                    EXPECT_EQ(slot.top(), bottom + 1) << "rows follow each other without gaps";
                    bottom = slot.bottom();
                }
            }
        }
        QApplication::setFont(desktopFont);
    }
}

/// A Word history whose snapshots and neighbours make both columns scroll, with the newest
/// snapshot's preview shown expanded.
class HistoryBrowserScrollTest : public HistoryBrowserViewTest {
  protected:
    void SetUp() override {
        // These 30 histories are at least two hours old, older than the report's snapshots, so the
        // report comes first in the list and is the one the view selects.
        for (int number = 0; number < 30; ++number) {
            fixture.addSnapshot(fixture.addHistory("Notes " + std::to_string(number)),
                                fixture.now() - 7200 - number);
        }
        const auto report = fixture.addHistory("Quarterly Report");
        SnapshotRecord newest;
        for (int number = 0; number < 40; ++number) {
            // Times rise with the number, so the last record returned, 3561 seconds before now, is
            // the newest and gets the preview.
            newest = fixture.addSnapshot(report, fixture.now() - 3600 + number);
        }
        std::string text;
        for (int line = 1; line <= 40; ++line) {
            text += "Line " + std::to_string(line) + " of the quarterly report.\n";
        }
        fixture.savePreview(newest.id, SnapshotPreviewKind::text, text);
        fixture.refresh(model, false);
        test::showAtSize(&view, 1200, 800);
        fixture.settle();
        settleLayouts();
    }

    /// A change of size travels up the nested layouts one turn of the event loop per level: enough
    /// turns for it to reach the scroll areas.
    static void settleLayouts() {
        for (int round = 0; round < 10; ++round) {
            test::settleWidgets();
        }
    }
};

TEST_F(HistoryBrowserScrollTest, ARefreshThatChangesNothingMovesNothing) {
    auto* preview = view.snapshotDetail()->preview();
    preview->expandButton()->click();
    settleLayouts();
    QScrollBar* detail = view.detailScroll()->verticalScrollBar();
    QScrollBar* snapshots = view.snapshotList()->verticalScrollBar();
    QScrollBar* histories = view.historyList()->verticalScrollBar();
    // Without something to scroll, the values below would be 0 before and after, and equal for no
    // reason.
    ASSERT_GT(detail->maximum(), 0);
    ASSERT_GT(snapshots->maximum(), 0);
    ASSERT_GT(histories->maximum(), 0);
    detail->setValue(detail->maximum());
    snapshots->setValue(snapshots->maximum());
    histories->setValue(histories->maximum());
    preview->expandButton()->setFocus();  // what the user pressed last keeps the focus
    // QPointer turns null if the widget is deleted, so a preview rebuilt by the refresh cannot
    // pass as the old one, even at the same address.
    const QPointer<QWidget> paper = preview->content();
    const auto selectedHistory = model->selectedHistoryID();
    const auto selectedSnapshot = model->selectedSnapshotID();
    const QModelIndex currentSnapshot = view.snapshotList()->currentIndex();
    const int detailBottom = detail->value();
    const int snapshotsBottom = snapshots->value();
    const int historiesBottom = histories->value();
    // Attached after the clicks and the scrolling, so both counters cover just the refresh and the
    // five seconds that follow it.
    ModelChanges historyChanges(view.historyRows());
    ModelChanges snapshotChanges(view.snapshotRows());

    fixture.refresh(model, false);
    fixture.advance(std::chrono::seconds(5));
    settleLayouts();

    EXPECT_EQ(detail->value(), detailBottom);
    EXPECT_EQ(snapshots->value(), snapshotsBottom);
    EXPECT_EQ(histories->value(), historiesBottom);
    EXPECT_EQ(model->selectedHistoryID(), selectedHistory);
    EXPECT_EQ(model->selectedSnapshotID(), selectedSnapshot);
    EXPECT_EQ(view.snapshotList()->currentIndex(), currentSnapshot);
    EXPECT_EQ(preview->content(), paper.data()) << "the preview is not drawn again";
    EXPECT_EQ(preview->expandButton()->text(), "Show Less");
    EXPECT_EQ(historyChanges.count, 0);
    EXPECT_EQ(snapshotChanges.count, 0);
}

TEST_F(HistoryBrowserScrollTest, EachColumnScrollsAsOne) {
    auto* preview = view.snapshotDetail()->preview();
    preview->expandButton()->click();
    settleLayouts();
    // The detail's sections and the expanded preview grow the column instead of scrolling inside it.
    for (auto* area : view.snapshotDetail()->findChildren<QAbstractScrollArea*>()) {
        // Hidden areas are skipped. For a shown one, a maximum of 0 means its whole content fits
        // and its own scroll bar has nothing to move.
        if (test::isShownWithin(area, &view)) {
            EXPECT_EQ(area->verticalScrollBar()->maximum(), 0) << area->metaObject()->className();
        }
    }
    auto* paper = qobject_cast<SnapshotPreviewPaperWidget*>(preview->content());
    ASSERT_NE(paper, nullptr);
    // The text has 40 lines, each ended by a newline, and the last newline must not add an empty
    // forty-first row.
    EXPECT_EQ(paper->lineList()->model()->rowCount(), 40);
    EXPECT_EQ(paper->lineList()->verticalScrollBar()->maximum(), 0) << "every line shows";
    EXPECT_TRUE(view.snapshotDetail()->isAncestorOf(preview));
    EXPECT_TRUE(view.detailScroll()->widget()->isAncestorOf(view.snapshotList()))
        << "the snapshots scroll with the detail";
    // The snapshot list is the exception: its height is held between 140 and 220 pixels, so with
    // 40 rows it keeps its own scrolling, which the test above relies on.
    EXPECT_GE(view.snapshotList()->height(), 140);
    EXPECT_LE(view.snapshotList()->height(), 220);
}

TEST_F(HistoryBrowserViewTest, AThousandSnapshotsAreRowsOfAModelUpdatedInPlace) {
    auto history = summary("Thesis");
    history.snapshotCount = 1000;
    std::vector<SnapshotRecord> snapshots;
    for (int number = 0; number < 1000; ++number) {
        // Records are set straight on the model, without the repository, a minute apart and newest
        // first. Each needs its own id, since rows are recognised by id.
        SnapshotRecord snapshot;
        snapshot.id = UUID::random();
        snapshot.historyID = history.id();
        snapshot.fileName = "AutoRecovery save of Thesis " + std::to_string(number) + ".asd";
        snapshot.acceptedAt = Date(1'700'000'000.0 - number * 60.0);
        snapshots.push_back(snapshot);
    }
    model->histories.set({history});
    model->selectedHistoryID.set(history.id());
    model->snapshotsForSelection.set(snapshots);
    model->selectedSnapshotID.set(snapshots[0].id);
    test::showAtSize(&view, 1200, 800);
    ASSERT_EQ(view.snapshotRows().rowCount(), 1000);
    EXPECT_EQ(view.snapshotRows().data(view.snapshotRows().index(999), Qt::DisplayRole).toString(),
              "Thesis 999.asd");
    EXPECT_LT(view.findChildren<QWidget*>().size(), 300) << "no widget per row";

    // A new snapshot at the top and one gone at the bottom: one row inserted, one removed.
    ModelChanges changes(view.snapshotRows());
    // Qt ties a persistent index to the row and not to its number: one insertion above it moves
    // 500 to 501, whereas a model reset would have invalidated it.
    const QPersistentModelIndex kept = view.snapshotRows().index(500);
    SnapshotRecord captured = snapshots[0];
    captured.id = UUID::random();
    captured.fileName = "AutoRecovery save of Thesis new.asd";
    snapshots.insert(snapshots.begin(), captured);
    snapshots.pop_back();
    model->snapshotsForSelection.set(snapshots);
    EXPECT_EQ(changes.inserted, 1);
    EXPECT_EQ(changes.removed, 1);
    EXPECT_EQ(changes.resets, 0);
    EXPECT_EQ(changes.changed, 0);
    EXPECT_EQ(kept.row(), 501);

    // Selecting another snapshot recolours two rows.
    model->selectedSnapshotID.set(snapshots[10].id);
    EXPECT_EQ(changes.changed, 2);
    EXPECT_EQ(view.snapshotList()->currentIndex().row(), 10);
}

TEST(KeyedRowListModelTests, EachNewListIsAppliedInPlaceAndAnnouncedRowByRow) {
    std::vector<UUID> ids;
    for (int number = 0; number < 6; ++number) {
        ids.push_back(UUID::random());
    }
    /// Row `n`, its text marked with a star when its content changed.
    const auto rows = [&](std::vector<std::string> keys) {
        // A key's first character picks the id, so keys begin with a digit from 0 to 5, while the
        // whole key is the row's text. "2*" is thus the row of "2" with other content, not another
        // row.
        std::vector<SnapshotListRow> result;
        for (const auto& key : keys) {
            result.push_back({ids[static_cast<std::size_t>(key[0] - '0')], {key, "", {}}});
        }
        return result;
    };
    struct Case {
        std::vector<std::string> from;
        std::vector<std::string> to;
        int expectedSignals;
    };
    // Adjacent removals share one signal: 1 2 3 4 to 1 4 costs 1, but two insertions cost 2. The
    // last case adds up to 5: one removal for 5 and 1 together, two insertions for 0 and 4, and
    // one move and one content change for 3.
    const std::vector<Case> cases{
        {{"1", "2", "3"}, {"1", "2", "3"}, 0},
        {{"1", "2", "3"}, {"0", "1", "2", "3"}, 1},
        {{"1", "2", "3"}, {"1", "3"}, 1},
        {{"1", "2", "3", "4"}, {"1", "4"}, 1},
        {{"1", "2", "3"}, {"3", "1", "2"}, 1},
        {{"1", "2", "3"}, {"2", "3", "4", "1"}, 3},
        {{"1", "2", "3"}, {"1", "2*", "3"}, 1},
        {{}, {"1", "2"}, 2},
        {{"1", "2"}, {}, 1},
        {{"5", "1", "2", "3"}, {"0", "3*", "2", "4"}, 5},
    };
    for (const Case& c : cases) {
        SnapshotListModel model;
        model.setRows(rows(c.from));
        std::vector<QPersistentModelIndex> persistent;
        for (int row = 0; row < model.rowCount(); ++row) {
            persistent.emplace_back(model.index(row));
        }
        // A copy kept only through what the model announces must end as the model's rows.
        std::vector<QString> mirror;
        for (int row = 0; row < model.rowCount(); ++row) {
            mirror.push_back(model.data(model.index(row), Qt::DisplayRole).toString());
        }
        // Ends the connections below when the round is over. It is declared after `mirror`, so it
        // goes first and no lambda is left with a dead reference.
        QObject context;
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, &context,
                         [&](const QModelIndex&, int first, int last) {
                             // Reads the model while the signal is being handled, so the rows must
                             // already hold their content when rowsInserted is emitted.
                             for (int row = first; row <= last; ++row) {
                                 mirror.insert(mirror.begin() + row,
                                               model.data(model.index(row), Qt::DisplayRole).toString());
                             }
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &context,
                         [&](const QModelIndex&, int first, int last) {
                             mirror.erase(mirror.begin() + first, mirror.begin() + last + 1);
                         });
        QObject::connect(
            &model, &QAbstractItemModel::rowsMoved, &context,
            [&](const QModelIndex&, int start, int, const QModelIndex&, int destination) {
                // Qt gives the destination as counted before the move. Moving down, erasing the
                // row first shifts what follows up by one, so 1 is taken off. Moving row 2 to the
                // front, as in 1 2 3 to 3 1 2, uses destination 0 as it is. The copy carries a
                // single row, so moves must be announced one row at a time.
                QString moved = mirror[static_cast<std::size_t>(start)];
                mirror.erase(mirror.begin() + start);
                mirror.insert(mirror.begin() + (destination > start ? destination - 1 : destination), moved);
            });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, &context,
                         [&](const QModelIndex& first, const QModelIndex& last) {
                             for (int row = first.row(); row <= last.row(); ++row) {
                                 mirror[static_cast<std::size_t>(row)] =
                                     model.data(model.index(row), Qt::DisplayRole).toString();
                             }
                         });
        ModelChanges changes(model);
        model.setRows(rows(c.to));

        const std::string name = std::to_string(c.from.size()) + " to " + std::to_string(c.to.size());
        std::vector<QString> expected;
        for (const auto& key : c.to) {
            expected.push_back(QString::fromStdString(key));
        }
        EXPECT_EQ(mirror, expected) << name;
        EXPECT_EQ(model.rows(), rows(c.to)) << name;
        EXPECT_EQ(changes.resets, 0) << name;
        EXPECT_EQ(changes.count, c.expectedSignals) << name;
        // A row that left must have an invalid index, matching indexOf's nullopt, and one that
        // stayed must report the row where its id now is. A model that removed and reinserted a
        // moved row would fail here.
        for (std::size_t index = 0; index < persistent.size(); ++index) {
            const UUID id = ids[static_cast<std::size_t>(c.from[index][0] - '0')];
            const auto now = model.indexOf(id);
            EXPECT_EQ(persistent[index].isValid() ? std::optional(persistent[index].row()) : std::nullopt,
                      now)
                << name << ": row " << c.from[index] << " is followed where it went";
        }
    }
}

}  // namespace
}  // namespace inkvault
