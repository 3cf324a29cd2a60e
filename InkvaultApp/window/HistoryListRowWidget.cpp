#include "InkvaultApp/window/HistoryListRowWidget.hpp"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPersistentModelIndex>
#include <QResizeEvent>
#include <QScrollBar>
#include <QToolTip>
#include <cmath>

#include "InkvaultApp/window/ViewStyle.hpp"

namespace inkvault {

namespace {

// The rows' geometry, in points: rows lie 8 apart inside 8 of padding, like the stacks they draw.
constexpr int listPadding = 8;
constexpr int rowGap = 8;
constexpr int historyInset = 12;
constexpr int historyRadius = 12;
constexpr int snapshotInset = 10;
constexpr int snapshotRadius = 10;
constexpr int lineSpacing = 4;
constexpr int deleteButtonSize = 24;

/// The rectangle a row draws in, inside the slot the view gives it.
QRect rowRect(const QRect& slot) {
    return slot.adjusted(listPadding, rowGap / 2, -listPadding, -rowGap / 2);
}

/// The width the view lays its rows out at: the slot's when it has one, else the viewport's.
int slotWidth(const QStyleOptionViewItem& option, const QListView* view) {
    if (option.rect.width() > 0) {
        return option.rect.width();
    }
    return view ? view->viewport()->width() : 320;
}

int wrappedHeight(const QString& text, const QFont& font, int width) {
    return QFontMetrics(font)
        .boundingRect(QRect(0, 0, std::max(width, 1), 1 << 20), Qt::TextWordWrap | Qt::AlignLeft, text)
        .height();
}

/// Draws `text` wrapped in `width` from `top`; returns the height it took.
int drawWrapped(QPainter& painter, const QString& text, const QFont& font, const QColor& color, int left,
                int top, int width) {
    const int height = wrappedHeight(text, font, width);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRect(left, top, width, height), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text);
    return height;
}

int lineHeight(const QFont& font) {
    return QFontMetrics(font).height();
}

void paintChrome(QPainter& painter, const QRect& rect, const HistoryRowChrome& chrome, int radius) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter.fillPath(shape, qColor(chrome.fill));
    const QColor outline = qColor(chrome.outline);
    if (outline.alpha() > 0) {
        painter.setPen(QPen(outline, 1));
        painter.drawPath(shape);
    }
}

// The fonts follow the application's font as it is now: a desktop that changes its font size
// changes the rows too.
QFont titleFont() {
    return textFont(TextStyle::headline);
}

QFont captionFont() {
    return textFont(TextStyle::caption);
}

QFont bodyFont() {
    return textFont(TextStyle::body);
}

int historyTextWidth(int rowWidth) {
    return rowWidth - 2 * historyInset - deleteButtonSize - historyInset;
}

constexpr int groupingGap = 8;

/// Where the grouping label and the snapshot count go in a text column `width` wide from
/// (`left`, `top`): side by side, 8 apart, when they fit, else one above the other.
std::pair<QRect, QRect> groupingRects(const HistorySummaryRowView& row, int left, int top, int width) {
    // Whole pixels up: a rectangle the text's exact width does not fit is one that cuts it.
    const QFontMetricsF caption(captionFont());
    const int grouping = static_cast<int>(std::ceil(caption.horizontalAdvance(qText(row.groupingLabel))));
    const int count = static_cast<int>(std::ceil(caption.horizontalAdvance(qText(row.snapshotCountText))));
    const int height = static_cast<int>(std::ceil(caption.height()));
    if (firstStackThatFits({grouping, count}, groupingGap, width) == StackAxis::row) {
        return {QRect(left, top, grouping, height), QRect(left + grouping + groupingGap, top, count, height)};
    }
    // A text longer than the whole width (a very narrow list) is cut to it.
    return {QRect(left, top, std::min(grouping, width), height),
            QRect(left, top + height, std::min(count, width), height)};
}

int groupingHeight(const HistorySummaryRowView& row, int width) {
    const auto [grouping, count] = groupingRects(row, 0, 0, width);
    return std::max(grouping.bottom(), count.bottom()) + 1;
}

}  // namespace

template <>
QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const HistorySummaryRowView& view = row(index.row()).view;
    switch (role) {
        case Qt::DisplayRole:
            return qText(view.title);
        case Qt::AccessibleTextRole: {
            QStringList parts{qText(view.title)};
            if (view.note) {
                parts << qText(*view.note);
            }
            parts << qText(view.groupingLabel) << qText(view.snapshotCountText);
            return parts.join(QStringLiteral(", "));
        }
        default:
            return {};
    }
}

template <>
QVariant SnapshotListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const SnapshotSelectionRowView& view = row(index.row()).view;
    switch (role) {
        case Qt::DisplayRole:
            return qText(view.fileName);
        case Qt::AccessibleTextRole:
            return qText(view.fileName) + QStringLiteral(", ") + qText(view.capturedAtText);
        default:
            return {};
    }
}

// MARK: History rows.

HistorySummaryRowDelegate::HistorySummaryRowDelegate(QListView* view, std::function<void(int)> onDelete)
    : QStyledItemDelegate(view), view_(view), onDelete_(std::move(onDelete)) {}

std::pair<QRect, QRect> HistorySummaryRowDelegate::groupingTextRects(const HistorySummaryRowView& view,
                                                                     const QRect& slot) {
    const QRect rect = rowRect(slot);
    const int width = historyTextWidth(rect.width());
    int top = rect.top() + historyInset + wrappedHeight(qText(view.title), titleFont(), width);
    if (view.note) {
        top += lineSpacing + wrappedHeight(qText(*view.note), captionFont(), width);
    }
    return groupingRects(view, rect.left() + historyInset, top + lineSpacing, width);
}

QRect HistorySummaryRowDelegate::deleteButtonRect(const QRect& slot) {
    const QRect row = rowRect(slot);
    return {row.right() - historyInset - deleteButtonSize + 1, row.top() + historyInset - 4, deleteButtonSize,
            deleteButtonSize};
}

QSize HistorySummaryRowDelegate::sizeHint(const QStyleOptionViewItem& option,
                                          const QModelIndex& index) const {
    const auto& model = static_cast<const HistoryListModel&>(*index.model());
    const HistorySummaryRowView& row = model.row(index.row()).view;
    const int width = slotWidth(option, view_);
    const int textWidth = historyTextWidth(width - 2 * listPadding);
    int height = wrappedHeight(qText(row.title), titleFont(), textWidth);
    if (row.note) {
        height += lineSpacing + wrappedHeight(qText(*row.note), captionFont(), textWidth);
    }
    height += lineSpacing + groupingHeight(row, textWidth);
    height = std::max(height, deleteButtonSize);
    return {width, height + 2 * historyInset + rowGap};
}

void HistorySummaryRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const {
    const auto& model = static_cast<const HistoryListModel&>(*index.model());
    const HistorySummaryRowView& row = model.row(index.row()).view;
    const QRect rect = rowRect(option.rect);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    paintChrome(*painter, rect, row.chrome, historyRadius);

    const int left = rect.left() + historyInset;
    const int width = historyTextWidth(rect.width());
    int top = rect.top() + historyInset;
    top += drawWrapped(*painter, qText(row.title), titleFont(), qColor(ViewColor::primary), left, top, width);
    if (row.note) {
        top += lineSpacing;
        top += drawWrapped(*painter, qText(*row.note), captionFont(), qColor(ViewColor::secondary), left, top,
                           width);
    }
    painter->setFont(captionFont());
    painter->setPen(qColor(ViewColor::secondary));
    const QFontMetrics caption(captionFont());
    const auto [groupingRect, countRect] = groupingTextRects(row, option.rect);
    painter->drawText(groupingRect, Qt::AlignLeft | Qt::AlignTop,
                      caption.elidedText(qText(row.groupingLabel), Qt::ElideRight, groupingRect.width()));
    painter->drawText(countRect, Qt::AlignLeft | Qt::AlignTop,
                      caption.elidedText(qText(row.snapshotCountText), Qt::ElideRight, countRect.width()));

    const QRect button = deleteButtonRect(option.rect);
    const QPoint cursor = view_ ? view_->viewport()->mapFromGlobal(QCursor::pos()) : QPoint(-1, -1);
    if ((option.state & QStyle::State_MouseOver) && button.contains(cursor)) {
        QPainterPath hover;
        hover.addRoundedRect(QRectF(button), 6, 6);
        painter->fillPath(hover, qColor(ViewTint{ViewColor::secondary, 0.15}));
    }
    systemIcon(HistorySummaryRowView::deleteSystemImage)
        .paint(painter, button.adjusted(4, 4, -4, -4), Qt::AlignCenter);
    painter->restore();
}

bool HistorySummaryRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                            const QStyleOptionViewItem& option, const QModelIndex& index) {
    const bool press =
        event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
    const bool release = event->type() == QEvent::MouseButtonRelease;
    if (press || release) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton &&
            deleteButtonRect(option.rect).contains(mouse->position().toPoint())) {
            // The trash button takes the click whole: it neither selects the row nor moves the current one.
            // The question opens once the view has finished with this click: opened inside it, the
            // alert's event loop could move the row (a refresh), and the view would then go on with
            // the click at whatever row lies under the pointer by then. The row is followed by a
            // persistent index, so the question is about the history that was clicked, wherever it
            // is listed when the question opens, and about nothing when it is gone.
            if (release && onDelete_) {
                QMetaObject::invokeMethod(
                    this,
                    [this, row = QPersistentModelIndex(index)] {
                        if (row.isValid()) {
                            onDelete_(row.row());
                        }
                    },
                    Qt::QueuedConnection);
            }
            return true;
        }
    }
    if (event->type() == QEvent::MouseMove && view_) {
        view_->viewport()->update(option.rect);  // the trash button's hover
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

bool HistorySummaryRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                          const QStyleOptionViewItem& option, const QModelIndex&) {
    if (event->type() == QEvent::ToolTip && deleteButtonRect(option.rect).contains(event->pos())) {
        QToolTip::showText(event->globalPos(), qText(HistorySummaryRowView::deleteHelp), view);
        return true;
    }
    QToolTip::hideText();
    return true;
}

// MARK: Snapshot rows.

SnapshotSelectionRowDelegate::SnapshotSelectionRowDelegate(QListView* view)
    : QStyledItemDelegate(view), view_(view) {}

QSize SnapshotSelectionRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const int height = lineHeight(bodyFont()) + lineSpacing + lineHeight(captionFont());
    return {slotWidth(option, view_), height + 2 * snapshotInset + rowGap};
}

void SnapshotSelectionRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                         const QModelIndex& index) const {
    const auto& model = static_cast<const SnapshotListModel&>(*index.model());
    const SnapshotSelectionRowView& row = model.row(index.row()).view;
    const QRect rect = rowRect(option.rect);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    paintChrome(*painter, rect, row.chrome, snapshotRadius);
    const QRect text = rect.adjusted(snapshotInset, snapshotInset, -snapshotInset, -snapshotInset);
    const QFontMetrics body(bodyFont());
    painter->setFont(bodyFont());
    painter->setPen(qColor(ViewColor::primary));
    painter->drawText(QRect(text.left(), text.top(), text.width(), body.height()),
                      Qt::AlignLeft | Qt::AlignTop,
                      body.elidedText(qText(row.fileName), Qt::ElideMiddle, text.width()));
    const QFontMetrics caption(captionFont());
    painter->setFont(captionFont());
    painter->setPen(qColor(ViewColor::secondary));
    painter->drawText(
        QRect(text.left(), text.top() + body.height() + lineSpacing, text.width(), caption.height()),
        Qt::AlignLeft | Qt::AlignTop,
        caption.elidedText(qText(row.capturedAtText), Qt::ElideRight, text.width()));
    painter->restore();
}

// MARK: The list.

RowListView::RowListView(QWidget* parent) : QListView(parent) {
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setResizeMode(QListView::Adjust);
    setMouseTracking(true);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(24);
    connect(this, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (!index.isValid() || !onChoose_ || releasedOnButton_) {
            return;  // the row's own button took the click
        }
        onChoose_(index.row());
    });
    // A focused list shows it with a frame in the palette's highlight colour; unfocused, the same
    // frame is drawn clear, so the rows do not move when the focus comes and goes.
    setStyleSheet(QStringLiteral("QListView { background: transparent; border: 2px solid transparent; "
                                 "border-radius: 6px; }"
                                 "QListView:focus { border-color: palette(highlight); }"));
}

void RowListView::setActions(std::function<void(int)> onChoose, std::function<void(int)> onDelete) {
    onChoose_ = std::move(onChoose);
    onDelete_ = std::move(onDelete);
}

void RowListView::showChosenRow(std::optional<int> row) {
    if (!model()) {
        return;
    }
    const QModelIndex target = row ? model()->index(*row, 0) : QModelIndex();
    if (target != currentIndex()) {
        selectionModel()->setCurrentIndex(target, QItemSelectionModel::NoUpdate);
    }
}

int RowListView::contentHeight(int atMost) const {
    const int rows = model() ? model()->rowCount() : 0;
    if (rows > 0 && uniformItemSizes()) {
        return static_cast<int>(
            std::min<long long>(static_cast<long long>(rows) * sizeHintForRow(0), atMost));
    }
    int height = 0;
    for (int row = 0; row < rows && height < atMost; ++row) {
        height += sizeHintForRow(row);
    }
    return std::min(height, atMost);
}

void RowListView::mouseReleaseEvent(QMouseEvent* event) {
    // Judged before the view handles the release, on the rows as they lie under the pointer now.
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    releasedOnButton_ = buttonArea_ && index.isValid() && buttonArea_(visualRect(index)).contains(at);
    QListView::mouseReleaseEvent(event);
    releasedOnButton_ = false;
}

bool RowListView::viewportEvent(QEvent* event) {
    const bool handled = QListView::viewportEvent(event);
    if (event->type() == QEvent::Resize) {
        // A row's height depends on the width its texts wrap in; the list lays its rows out again
        // only when its height changes, so a change of width is passed on here.
        const auto* resize = static_cast<QResizeEvent*>(event);
        if (resize->size().width() != resize->oldSize().width()) {
            scheduleDelayedItemsLayout();
        }
    }
    return handled;
}

void RowListView::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) && onDelete_) {
        if (currentIndex().isValid()) {
            onDelete_(currentIndex().row());
        }
        return;
    }
    const QModelIndex before = currentIndex();
    QListView::keyPressEvent(event);
    if (currentIndex().isValid() && currentIndex() != before && onChoose_) {
        onChoose_(currentIndex().row());
    }
}

}  // namespace inkvault
