#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "InkvaultApp/views/HistoryListRowRules.hpp"
#include "platform/UUID.hpp"

// The history browser's two lists, histories and the selected history's snapshots, as item models
// that a list view draws row by row through a delegate: only the rows in sight are painted, and a
// list of a thousand rows makes no widget per row. A new list is applied to the model in place (rows
// changed, removed, moved or inserted, never a reset), so the view keeps its scroll position and
// current row through a refresh, and a refresh that changes nothing touches nothing.
namespace inkvault {

/// One history of the list: what its row shows, as the row rule gives it.
struct HistoryListRow {
    UUID id;
    HistorySummaryRowView view;

    bool operator==(const HistoryListRow&) const = default;
};

/// One snapshot of the list.
struct SnapshotListRow {
    UUID id;
    SnapshotSelectionRowView view;

    bool operator==(const SnapshotListRow&) const = default;
};

/// Rows identified by `Row::id`, kept in the order last given.
template <class Row>
class KeyedRowListModel : public QAbstractListModel {
  public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override;

    const std::vector<Row>& rows() const { return rows_; }
    const Row& row(int index) const { return rows_[static_cast<std::size_t>(index)]; }
    std::optional<int> indexOf(const UUID& id) const {
        const auto found =
            std::find_if(rows_.begin(), rows_.end(), [&](const Row& row) { return row.id == id; });
        return found == rows_.end() ? std::nullopt : std::optional(static_cast<int>(found - rows_.begin()));
    }

    /// Makes the model hold `next`: removes the rows whose identifier is gone, then walks `next`,
    /// keeping a row that is in place, moving one that is further down, inserting one that is new
    /// and announcing a row whose content changed. Equal lists announce nothing.
    void setRows(std::vector<Row> next) {
        if (next == rows_) {
            return;
        }
        removeRowsNotIn(next);
        for (std::size_t position = 0; position < next.size(); ++position) {
            const int at = static_cast<int>(position);
            if (position < rows_.size() && rows_[position].id == next[position].id) {
                replace(at, std::move(next[position]));
                continue;
            }
            const auto later =
                std::find_if(rows_.begin() + static_cast<std::ptrdiff_t>(std::min(position, rows_.size())),
                             rows_.end(), [&](const Row& row) { return row.id == next[position].id; });
            if (later != rows_.end()) {
                const int from = static_cast<int>(later - rows_.begin());
                beginMoveRows({}, from, from, {}, at);
                Row moved = std::move(*later);
                rows_.erase(later);
                rows_.insert(rows_.begin() + at, std::move(moved));
                endMoveRows();
                replace(at, std::move(next[position]));
                continue;
            }
            beginInsertRows({}, at, at);
            rows_.insert(rows_.begin() + at, std::move(next[position]));
            endInsertRows();
        }
        if (rows_.size() > next.size()) {  // an identifier the old list held twice
            beginRemoveRows({}, static_cast<int>(next.size()), static_cast<int>(rows_.size()) - 1);
            rows_.resize(next.size());
            endRemoveRows();
        }
    }

  private:
    void removeRowsNotIn(const std::vector<Row>& next) {
        std::unordered_set<UUID> kept;
        for (const Row& row : next) {
            kept.insert(row.id);
        }
        for (int last = static_cast<int>(rows_.size()) - 1; last >= 0;) {
            if (kept.contains(rows_[static_cast<std::size_t>(last)].id)) {
                --last;
                continue;
            }
            int first = last;
            while (first > 0 && !kept.contains(rows_[static_cast<std::size_t>(first - 1)].id)) {
                --first;
            }
            beginRemoveRows({}, first, last);
            rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
            endRemoveRows();
            last = first - 1;
        }
    }

    void replace(int at, Row row) {
        auto& held = rows_[static_cast<std::size_t>(at)];
        if (held == row) {
            return;
        }
        held = std::move(row);
        const QModelIndex changed = index(at);
        emit dataChanged(changed, changed);
    }

    std::vector<Row> rows_;
};

using HistoryListModel = KeyedRowListModel<HistoryListRow>;
using SnapshotListModel = KeyedRowListModel<SnapshotListRow>;

// A row's texts for the view's accessibility and tool tips (`Qt::DisplayRole`: the title or file name;
// `Qt::AccessibleTextRole`: everything the row shows).
template <>
QVariant HistoryListModel::data(const QModelIndex& index, int role) const;
template <>
QVariant SnapshotListModel::data(const QModelIndex& index, int role) const;

/// Draws a history row: title, optional note, grouping and snapshot count on the row's rounded
/// background, and the trash button at the trailing top corner. A click on the trash button deletes
/// (through `onDelete`) instead of selecting.
class HistorySummaryRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
  public:
    explicit HistorySummaryRowDelegate(QListView* view, std::function<void(int row)> onDelete);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    /// Where the trash button of the row drawn in `rowRect` lies.
    static QRect deleteButtonRect(const QRect& rowRect);
    /// Where the row drawn in `rowRect` shows its grouping label and its snapshot count, each as wide
    /// as its text unless the row is too narrow for even one of them alone.
    static std::pair<QRect, QRect> groupingTextRects(const HistorySummaryRowView& view, const QRect& rowRect);

  private:
    QListView* view_;
    std::function<void(int)> onDelete_;
};

/// Draws a snapshot row: its recovery file name over its capture time.
class SnapshotSelectionRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
  public:
    explicit SnapshotSelectionRowDelegate(QListView* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  private:
    QListView* view_;
};

/// A list of rows drawn by a delegate. A click on a row, or moving to a row with the arrow keys,
/// chooses it (`onChoose`); Delete or Backspace asks to delete the current row (`onDelete`, when
/// given). A focused list is framed in the palette's highlight colour. The row the model has selected is shown by the rows themselves; `showChosenRow` only
/// moves the keyboard's current row to it.
class RowListView final : public QListView {
    Q_OBJECT
  public:
    explicit RowListView(QWidget* parent = nullptr);

    void setActions(std::function<void(int row)> onChoose, std::function<void(int row)> onDelete = {});
    /// The part of a row (given the row's slot) that a click does not choose it by: its own button.
    void setButtonArea(std::function<QRect(const QRect& slot)> buttonArea) {
        buttonArea_ = std::move(buttonArea);
    }
    void showChosenRow(std::optional<int> row);
    /// The height the rows need, for a list as tall as its content; counted no further than `atMost`.
    int contentHeight(int atMost = std::numeric_limits<int>::max()) const;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    /// A change of the viewport's width lays the rows out again at the new width.
    bool viewportEvent(QEvent* event) override;

  private:
    std::function<void(int)> onChoose_;
    std::function<void(int)> onDelete_;
    std::function<QRect(const QRect&)> buttonArea_;
    /// While the view handles a release on a row's button: it reports that click as a click on
    /// the row too, which must not choose the row.
    bool releasedOnButton_ = false;
};

}  // namespace inkvault
