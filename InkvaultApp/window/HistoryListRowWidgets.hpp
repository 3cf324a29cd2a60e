/*
 * Declares row widgets that keep their own view value and report clicks through callbacks handed
 * in at construction. The view value is set once and only readable from outside, so the list that
 * shows the rows has to replace a row to change it.
 */
#pragma once

#include <QFrame>
#include <functional>

#include "InkvaultApp/views/HistoryListRowView.hpp"

class QToolButton;

// The history browser's rows as Qt widgets: the whole row selects, the trash button asks for a
// deletion; neither changes anything itself.
namespace inkvault {

class HistorySummaryRowWidget final : public QFrame {
    Q_OBJECT
  public:
    HistorySummaryRowWidget(const HistorySummary& summary, bool isSelected, std::function<void()> onSelect,
                            std::function<void()> onDelete, QWidget* parent = nullptr);

    const HistorySummaryRowView& row() const { return row_; }
    QToolButton* deleteButton() const { return deleteButton_; }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    HistorySummaryRowView row_;
    std::function<void()> onSelect_;
    // The row owns the button as its Qt child; this pointer only gives access and is valid as long
    // as the row.
    QToolButton* deleteButton_ = nullptr;
};

class SnapshotSelectionRowWidget final : public QFrame {
    Q_OBJECT
  public:
    SnapshotSelectionRowWidget(const SnapshotRecord& snapshot, bool isSelected,
                               std::function<void()> onSelect, QWidget* parent = nullptr);

    const SnapshotSelectionRowView& row() const { return row_; }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    SnapshotSelectionRowView row_;
    std::function<void()> onSelect_;
};

}  // namespace inkvault
