// The window by keyboard alone: Tab goes through the history screen's controls in the order the
// screen shows them, the read-only values of the snapshot detail are passed by, and a focused list
// shows that it has the focus.
#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>

#include <gtest/gtest.h>

#include "InkvaultApp/window/HistoryBrowserWidget.hpp"
#include "InkvaultApp/window/HistoryListRowWidget.hpp"
#include "InkvaultApp/window/SnapshotDetailColumnWidget.hpp"
#include "InkvaultApp/window/SnapshotPreviewWidget.hpp"
#include "InkvaultApp/window/SnapshotRecoveryActionsWidget.hpp"
#include "tests/window/ScreenTestSupport.hpp"
#include "tests/window/WindowApplicationFixture.hpp"

namespace inkvault {
namespace {

std::string describe(const QWidget* widget) {
    std::string text = widget->metaObject()->className();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        text += " \"" + button->text().toStdString() + "\"";
    } else if (!widget->objectName().isEmpty()) {
        text += " " + widget->objectName().toStdString();
    }
    return text;
}

class KeyboardFocusTest : public ::testing::Test, public testing::WindowApplicationFixture {
  protected:
    void SetUp() override {
        LaunchOptions options;
        options.trayAvailable = false;
        application = launch(options);
        application->applicationDidFinishLaunching();
        AppModel& model = *application->model();
        addSource(RecoverySourceType::wordAutoRecoverySuggested, home / "Documents/WordAutorecovery");
        const auto history = addHistory("AutoRecovery save of Quarterly Report");
        const auto older = addSnapshot(history, now() - 3600);
        savePreview(older.id, SnapshotPreviewKind::text, "Quarterly Report\nRevenue grew 4 percent.");
        const auto newest = addSnapshot(history, now() - 120);
        savePreview(newest.id, SnapshotPreviewKind::text,
                    "Quarterly Report\nRevenue grew 6 percent.\nNext steps\nHire two engineers.\nShip it.");
        addOperation(newest, RecoveryOperationKind::recoverThroughWord, RecoveryOperationStatus::failed,
                     now() - 30);
        addSnapshot(addHistory("Minutes"), now() - 7200);
        refresh(model.shared_from_this());
        model.selectedSection.set(AppSection::wordHistory);
        QMainWindow& window = application->mainWindow();
        window.resize(1280, 820);
        window.show();
        window.activateWindow();
        settleAll();
        browser = window.findChild<HistoryBrowserWidget*>();
        ASSERT_NE(browser, nullptr);
        ASSERT_EQ(model.selectedSnapshotID(), newest.id);
    }

    void settleAll() {
        for (int turn = 0; turn < 6; ++turn) {
            settle();
            QCoreApplication::processEvents();
        }
    }

    /// Presses Tab (or Shift+Tab) where the focus is; the widget that has it afterwards.
    static QWidget* tab(bool forward = true) {
        QWidget* focused = QApplication::focusWidget();
        QKeyEvent press(QEvent::KeyPress, forward ? Qt::Key_Tab : Qt::Key_Backtab,
                        forward ? Qt::NoModifier : Qt::ShiftModifier);
        QApplication::sendEvent(focused, &press);
        QCoreApplication::processEvents();
        return QApplication::focusWidget();
    }

    /// The stops Tab reaches from the history list until it comes back to it.
    std::vector<QWidget*> tabRound(bool forward) {
        browser->historyList()->setFocus(Qt::MouseFocusReason);
        QCoreApplication::processEvents();
        EXPECT_EQ(QApplication::focusWidget(), browser->historyList());
        std::vector<QWidget*> stops;
        for (int step = 0; step < 80; ++step) {
            QWidget* focused = tab(forward);
            if (focused == nullptr || focused == browser->historyList()) {
                break;
            }
            stops.push_back(focused);
        }
        return stops;
    }

    std::unique_ptr<InkvaultWindowApplication> application;
    HistoryBrowserWidget* browser = nullptr;
};

TEST_F(KeyboardFocusTest, TabFollowsTheScreenTopToBottomAndLeftToRightAndPassesReadOnlyValues) {
    // The recovery section draws its buttons again once the operation is known: new buttons, which
    // the focus chain of their making would put after everything else.
    const std::vector<QWidget*> stops = tabRound(true);
    ASSERT_FALSE(stops.empty());
    std::vector<std::string> names;
    for (QWidget* stop : stops) {
        names.push_back(describe(stop));
    }
    SCOPED_TRACE(::testing::PrintToString(names));

    QWidget* detail = browser->detailScroll()->widget();
    EXPECT_TRUE(stops.front() == browser->detailScroll() || detail->isAncestorOf(stops.front()))
        << "the detail column follows the list beside it, not " << describe(stops.front());
    const auto last = std::find(stops.begin(), stops.end(), application->mainWindow().findChild<QListWidget*>());
    ASSERT_NE(last, stops.end()) << "the sidebar";
    EXPECT_EQ(stops.end() - last, 2) << "the sidebar and the search field, then the list again";

    std::vector<QWidget*> inDetail;
    for (QWidget* stop : stops) {
        EXPECT_EQ(qobject_cast<QTextEdit*>(stop), nullptr) << describe(stop) << " is a read-only value";
        if (detail->isAncestorOf(stop)) {
            inDetail.push_back(stop);
        }
    }
    // The detail column's stops, each below the one before or on its row to its right.
    const auto rectOf = [&](QWidget* widget) { return QRect(widget->mapTo(detail, QPoint(0, 0)), widget->size()); };
    for (std::size_t index = 1; index < inDetail.size(); ++index) {
        const QRect before = rectOf(inDetail[index - 1]);
        const QRect after = rectOf(inDetail[index]);
        const bool below = after.top() >= before.bottom() - 1;
        const bool sameRowRight =
            after.top() <= before.bottom() && after.bottom() >= before.top() && after.left() >= before.right();
        EXPECT_TRUE(below || sameRowRight)
            << describe(inDetail[index]) << " at " << after.x() << "," << after.y() << " follows "
            << describe(inDetail[index - 1]) << " at " << before.x() << "," << before.y();
    }
    auto* column = browser->snapshotDetail();
    const auto position = [&](QWidget* widget) {
        return std::find(inDetail.begin(), inDetail.end(), widget) - inDetail.begin();
    };
    ASSERT_NE(column->recoveryActions()->restoreButton(), nullptr);
    EXPECT_LT(position(column->recoveryActions()->recoverButton()), position(column->preview()->copyButton()));
    EXPECT_LT(position(column->recoveryActions()->restoreButton()), position(column->preview()->copyButton()));
    EXPECT_LT(position(column->preview()->copyButton()), position(column->preview()->expandButton()));
    EXPECT_LT(position(column->preview()->expandButton()), static_cast<long>(inDetail.size()));

    // Shift+Tab goes the same way back.
    std::vector<QWidget*> back = tabRound(false);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, stops);
}

TEST_F(KeyboardFocusTest, AFocusedListShowsAFrameThatAnUnfocusedOneDoesNot) {
    RowListView* list = browser->historyList();
    const QColor highlight = list->palette().color(QPalette::Active, QPalette::Highlight);
    // The frame's colour along the list's left edge, half way down.
    const auto edgeColour = [&] {
        const QImage image = list->grab().toImage();
        return image.pixelColor(1, image.height() / 2);
    };
    browser->snapshotList()->setFocus(Qt::TabFocusReason);
    settleAll();
    EXPECT_NE(edgeColour(), highlight);
    list->setFocus(Qt::TabFocusReason);
    settleAll();
    ASSERT_TRUE(list->hasFocus());
    EXPECT_EQ(edgeColour(), highlight);
    // The rows keep their place: the frame is there, clear, when the list has no focus.
    const QRect focusedRow = list->visualRect(list->model()->index(0, 0));
    browser->snapshotList()->setFocus(Qt::TabFocusReason);
    settleAll();
    EXPECT_EQ(list->visualRect(list->model()->index(0, 0)), focusedRow);
}

}  // namespace
}  // namespace inkvault
