/*
 * Builds two kinds of clickable list rows, one for a history summary and one for a snapshot. Each
 * constructor turns its record into a ready-to-show view value, styles the frame through
 * applyChrome and lays out labels from that value. A left click released inside a row runs its
 * selection callback, and the summary row also has a delete button with a callback of its own. The
 * rows are not refreshed after construction, so a changed record or selection needs a new row.
 */
#include "InkvaultApp/window/HistoryListRowWidgets.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "InkvaultApp/window/ViewStyle.hpp"

namespace inkvault {

namespace {

void applyChrome(QFrame* frame, const HistoryRowChrome& chrome, int radius) {
    frame->setObjectName(QStringLiteral("HistoryRow"));
    // The selector names the object because QLabel is itself a QFrame: a plain QFrame rule would
    // also draw the border round the labels inside the row. The two-string arg fills %1 and %2 in
    // one pass; the next arg fills %3 with the radius.
    frame->setStyleSheet(
        QStringLiteral("QFrame#HistoryRow { background: %1; border: 1px solid %2; border-radius: %3px; }")
            .arg(cssColor(qColor(chrome.fill)), cssColor(qColor(chrome.outline)))
            .arg(radius));
    frame->setCursor(Qt::PointingHandCursor);
}

}  // namespace

HistorySummaryRowWidget::HistorySummaryRowWidget(const HistorySummary& summary, bool isSelected,
                                                 std::function<void()> onSelect,
                                                 std::function<void()> onDelete, QWidget* parent)
    : QFrame(parent), row_(historySummaryRowView(summary, isSelected)), onSelect_(std::move(onSelect)) {
    applyChrome(this, row_.chrome, 12);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->addWidget(makeLabel(qText(row_.title), TextStyle::headline, ViewColor::primary, true));
    if (row_.note) {
        column->addWidget(makeLabel(qText(*row_.note), TextStyle::caption, ViewColor::secondary, true));
    }
    auto* grouping = new QHBoxLayout;
    grouping->setSpacing(8);
    grouping->addWidget(makeLabel(qText(row_.groupingLabel), TextStyle::caption, ViewColor::secondary));
    grouping->addWidget(makeLabel(qText(row_.snapshotCountText), TextStyle::caption, ViewColor::secondary));
    grouping->addStretch(1);
    column->addLayout(grouping);
    layout->addLayout(column, 1);
    deleteButton_ = new QToolButton;
    deleteButton_->setAutoRaise(true);
    deleteButton_->setIcon(systemIcon(HistorySummaryRowView::deleteSystemImage));
    deleteButton_->setToolTip(qText(HistorySummaryRowView::deleteHelp));
    deleteButton_->setAccessibleName(qText(HistorySummaryRowView::deleteHelp));
    // The callback lives in the connection, not in a member. The button accepts its own left
    // clicks, so pressing it does not select the row as well.
    connect(deleteButton_, &QToolButton::clicked, this, [onDelete = std::move(onDelete)] {
        if (onDelete) {
            onDelete();
        }
    });
    layout->addWidget(deleteButton_, 0, Qt::AlignTop);
}

void HistorySummaryRowWidget::mouseReleaseEvent(QMouseEvent* event) {
    // Qt sends the release to the widget that got the press even when the pointer has left it, so
    // the rect test lets the user cancel by dragging off the row. The row must still exist when
    // the callback returns, because the base handler runs on it next.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onSelect_) {
        onSelect_();
    }
    QFrame::mouseReleaseEvent(event);
}

SnapshotSelectionRowWidget::SnapshotSelectionRowWidget(const SnapshotRecord& snapshot, bool isSelected,
                                                       std::function<void()> onSelect, QWidget* parent)
    : QFrame(parent), row_(snapshotSelectionRowView(snapshot, isSelected)), onSelect_(std::move(onSelect)) {
    applyChrome(this, row_.chrome, 10);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(4);
    column->addWidget(makeLabel(qText(row_.fileName), TextStyle::body));
    column->addWidget(makeLabel(qText(row_.capturedAtText), TextStyle::caption, ViewColor::secondary));
}

void SnapshotSelectionRowWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onSelect_) {
        onSelect_();
    }
    QFrame::mouseReleaseEvent(event);
}

}  // namespace inkvault
