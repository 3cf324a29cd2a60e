// The window at its smallest size and with a desktop font one step larger: the history browser's
// detail column keeps every control inside its own width (nothing scrolls sideways, no button is
// squeezed, no text is cut), and the history rows show their grouping and snapshot count whole.
#include <QAbstractButton>
#include <QApplication>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include "InkvaultApp/window/HistoryBrowserWidget.hpp"
#include "InkvaultApp/window/HistoryListRowWidget.hpp"
#include "InkvaultApp/window/SnapshotDetailColumnWidget.hpp"
#include "InkvaultApp/window/SnapshotPreviewWidget.hpp"
#include "InkvaultApp/window/SnapshotRecoveryActionsWidget.hpp"
#include "InkvaultApp/window/ScreenWidgets.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"
#include "tests/window/ScreenTestSupport.hpp"
#include "tests/window/WindowApplicationFixture.hpp"

namespace inkvault {
namespace {

struct WindowSize {
    const char* name;
    int width;
    int height;
    /// Points added to the desktop's font.
    double fontStep;
    /// The desktop's font size in points instead, when not 0.
    double pointSize = 0;
};

void PrintTo(const WindowSize& size, std::ostream* out) {
    *out << size.name;
}

/// Puts the application's font back when the test ends.
class FontGuard {
  public:
    FontGuard() : font_(QApplication::font()) {}
    ~FontGuard() { QApplication::setFont(font_); }
    FontGuard(const FontGuard&) = delete;
    FontGuard& operator=(const FontGuard&) = delete;

  private:
    QFont font_;
};

class WindowSizeTest : public ::testing::TestWithParam<WindowSize>, public testing::WindowApplicationFixture {
  protected:
    void settleAll() {
        for (int turn = 0; turn < 6; ++turn) {
            settle();
            QCoreApplication::processEvents();
        }
    }

    FontGuard fontGuard;
};

TEST_P(WindowSizeTest, TheDetailColumnAndTheHistoryRowsShowEverythingWithinTheirWidth) {
    const WindowSize size = GetParam();
    if (size.fontStep != 0 || size.pointSize != 0) {
        QFont larger = QApplication::font();
        larger.setPointSizeF(size.pointSize != 0 ? size.pointSize : larger.pointSizeF() + size.fontStep);
        QApplication::setFont(larger);
    }
    LaunchOptions options;
    options.trayAvailable = false;
    const auto application = launch(options);
    application->applicationDidFinishLaunching();
    AppModel& model = *application->model();

    // A Word history whose newest snapshot has a long preview and a failed recovery: every part of
    // the detail column shows, the operation card with its retry button too.
    addSource(RecoverySourceType::wordAutoRecoverySuggested, home / "Documents/WordAutorecovery");
    const auto history = addHistory("AutoRecovery save of Quarterly Report");
    // Two readable snapshots: the newest shows its changes, with the legend over them.
    const auto older = addSnapshot(history, now() - 3600);
    savePreview(older.id, SnapshotPreviewKind::text, "Quarterly Report\nRevenue grew 4 percent.\nNext steps");
    const auto newest = addSnapshot(history, now() - 120);
    savePreview(newest.id, SnapshotPreviewKind::text,
                "Quarterly Report\nRevenue grew 6 percent over the quarter, driven by renewals in the "
                "northern region.\nNext steps\nHire two engineers.\nReview pricing in May.\nShip it.");
    addOperation(newest, RecoveryOperationKind::recoverThroughWord, RecoveryOperationStatus::failed,
                 now() - 30);
    refresh(model.shared_from_this());
    // A history of hundreds of snapshots: its count takes three digits.
    auto histories = model.histories();
    ASSERT_FALSE(histories.empty());
    for (auto& summary : histories) {
        summary.snapshotCount = 343;
    }
    model.histories.set(histories);
    model.selectedSection.set(AppSection::wordHistory);
    settleAll();

    // Shown larger first, then made smaller by the user: the layouts must give the room back.
    QMainWindow& window = application->mainWindow();
    window.resize(1400, 900);
    window.show();
    settleAll();
    window.resize(size.width, size.height);
    settleAll();
    auto* browser = window.findChild<HistoryBrowserWidget*>();
    ASSERT_NE(browser, nullptr);
    ASSERT_EQ(model.selectedSnapshotID(), newest.id);
    ASSERT_EQ(model.selectedSnapshotPreviewMode(), SnapshotPreviewDisplayMode::textChanges);
    SnapshotDetailColumnWidget* column = browser->snapshotDetail();
    QWidget* viewport = browser->detailScroll()->viewport();

    // Nothing makes the detail column wider than the room it has: it never scrolls sideways.
    EXPECT_EQ(browser->detailScroll()->horizontalScrollBar()->maximum(), 0);
    for (QWidget* child : column->findChildren<QWidget*>()) {
        if (!test::isShownWithin(child, column) || child->isWindow()) {
            continue;
        }
        const QRect rect(child->mapTo(viewport, QPoint(0, 0)), child->size());
        EXPECT_GE(rect.left(), 0) << child->metaObject()->className() << " "
                                  << child->objectName().toStdString();
        EXPECT_LE(rect.right(), viewport->width() - 1)
            << child->metaObject()->className() << " " << child->objectName().toStdString() << " ends at "
            << rect.right() << " of " << viewport->width();
    }
    // Every button shows whole: none narrower than its title and icon.
    for (QAbstractButton* button : column->findChildren<QAbstractButton*>()) {
        if (test::isShownWithin(button, column)) {
            EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
        }
    }
    for (QWidget* button : std::initializer_list<QWidget*>{
             column->preview()->copyButton(), column->preview()->expandButton(),
             column->recoveryActions()->recoverButton(), column->recoveryActions()->restoreButton(),
             column->recoveryActions()->retryButton()}) {
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(test::isShownWithin(button, column));
    }
    // Every text shows whole, a wrapping one at the height its lines need: the screen's header, the
    // legend's caption, the truncation note over the fade.
    EXPECT_EQ(test::cutLabelTexts(browser), std::vector<std::string>{});
    auto* paper = column->findChild<SnapshotPreviewPaperWidget*>();
    ASSERT_NE(paper, nullptr);
    ASSERT_NE(paper->truncationNote(), nullptr);
    EXPECT_TRUE(test::isShownWithin(paper->truncationNote(), column));
    // A row or column holds its items in a row whenever they fit side by side, with the spaces between
    // them, inside its margins; in a row they never need more. Also after its items changed at the
    // same width: the preview loads again (other capsules) and comes back.
    const auto rowsWhereTheyFit = [&] {
    for (QWidget* child : browser->findChildren<QWidget*>()) {
        auto* stack = dynamic_cast<screen::RowOrColumn*>(child);
        if (!stack || !test::isShownWithin(stack, browser)) {
            continue;
        }
        int needed = 0;
        int count = 0;
        for (QWidget* item : stack->widgets()) {
            if (!item->isHidden()) {
                needed += item->sizeHint().width();
                ++count;
            }
        }
        needed += stack->rowSpacing() * std::max(0, count - 1);
        const QMargins margins = stack->contentsMargins();
        const int inside = stack->width() - margins.left() - margins.right();
        EXPECT_EQ(stack->isRow(), needed <= inside)
            << stack->objectName().toStdString() << ": " << needed << " needed, " << inside << " inside "
            << stack->width();
    }
    };
    rowsWhereTheyFit();
    for (const bool loading : {true, false}) {
        model.selectedSnapshotPreviewIsLoading.set(loading);
        settleAll();
        rowsWhereTheyFit();
    }

    // Each history row shows its grouping label and its count at their full width, side by side or
    // one above the other, clear of the trash button.
    RowListView* list = browser->historyList();
    const auto& rows = static_cast<const HistoryListModel&>(*list->model());
    ASSERT_GT(rows.rowCount(), 0);
    const QFontMetrics caption(textFont(TextStyle::caption));
    for (int row = 0; row < rows.rowCount(); ++row) {
        const HistorySummaryRowView& view = rows.row(row).view;
        ASSERT_EQ(view.snapshotCountText, "343 snapshots");
        const QRect slot = list->visualRect(rows.index(row));
        const auto [grouping, count] = HistorySummaryRowDelegate::groupingTextRects(view, slot);
        const int trash = HistorySummaryRowDelegate::deleteButtonRect(slot).left();
        // Drawn in their rectangles, neither text is cut.
        for (const auto& [text, rect] :
             {std::pair{view.groupingLabel, grouping}, std::pair{view.snapshotCountText, count}}) {
            const QString whole = QString::fromStdString(text);
            EXPECT_EQ(caption.elidedText(whole, Qt::ElideRight, rect.width()), whole);
        }
        EXPECT_LT(grouping.right(), trash);
        EXPECT_LT(count.right(), trash);
        EXPECT_FALSE(grouping.intersects(count));
        EXPECT_LE(std::max(grouping.bottom(), count.bottom()), slot.bottom()) << "the row is tall enough";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WindowSizeTest,
                         ::testing::Values(WindowSize{"minimum", 1100, 779, 0},
                                           WindowSize{"default size with a larger font", 1280, 820, 1},
                                           WindowSize{"minimum with a larger font", 1100, 779, 1},
                                           WindowSize{"default size at 12 pt", 1280, 820, 0, 12},
                                           WindowSize{"minimum at 12 pt", 1100, 779, 0, 12}),
                         [](const auto& size) {
                             const auto& p = size.param;
                             return std::string(p.pointSize != 0 ? "Font" + std::to_string(int(p.pointSize)) + "pt"
                                                : p.fontStep == 0 ? "Minimum"
                                                                  : "LargerFont") +
                                    std::to_string(p.width);
                         });

}  // namespace
}  // namespace inkvault
