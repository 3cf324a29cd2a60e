#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/HistoryBrowserRules.hpp"
#include "InkvaultApp/views/SoftwareUpdate.hpp"
#include "InkvaultApp/window/HistoryListRowWidget.hpp"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class QHBoxLayout;
class QScrollArea;
class QStackedWidget;

namespace inkvault {

class SnapshotDetailColumnWidget;
class StatusBadgeLabel;
class InfoPopoverButtonWidget;

/// The histories of one Office application: search and grouping filter, the list, the selected
/// history with its snapshots and the selected snapshot's detail, and the confirmation before a
/// history is deleted. It keeps the model's selection on a history of its application.
///
/// Each column scrolls as one: the list of histories, and the detail (header, snapshots and the
/// snapshot's sections). Both lists are item models drawn by delegates and updated in place, and
/// every part redraws only when what it shows changed, so a refresh that changes nothing moves
/// nothing.
class HistoryBrowserWidget final : public QWidget {
    Q_OBJECT

  public:
    /// `mainExecutor`, `clock` and `pasteboard` serve the snapshot detail; `alerts` asks before deleting.
    HistoryBrowserWidget(std::shared_ptr<AppModel> model, QuillstashKind kind, MainExecutor& mainExecutor,
                         const Clock& clock, Pasteboard& pasteboard, Alerts& alerts,
                         QWidget* parent = nullptr);
    ~HistoryBrowserWidget() override;

    QuillstashKind kind() const { return kind_; }
    /// Shows another application's histories; its selection check runs again while on screen.
    void setKind(QuillstashKind kind);

    // The view's own state.
    const std::string& searchText() const { return searchText_; }
    BindingFilterOption filter() const { return filter_; }
    void setFilter(BindingFilterOption filter);
    const std::optional<HistorySummary>& pendingDeletion() const { return pendingDeletion_; }

    /// What the list shows now.
    const std::vector<HistorySummary>& shownHistories() const { return shownHistories_; }
    /// The grouping filters offered now; empty while the controls are hidden.
    std::vector<BindingFilterOption> shownFilters() const;
    QLineEdit* searchField() const { return search_; }

    // The parts, for tests and pictures.
    RowListView* historyList() const { return historyList_; }
    RowListView* snapshotList() const { return snapshotList_; }
    const HistoryListModel& historyRows() const { return *historyRows_; }
    const SnapshotListModel& snapshotRows() const { return *snapshotRows_; }
    /// The detail column's one scroll area.
    QScrollArea* detailScroll() const { return detailScroll_; }
    SnapshotDetailColumnWidget* snapshotDetail() const { return snapshotDetail_; }

  protected:
    /// Each time the screen comes on screen it checks that the selection is on its application;
    /// while hidden it leaves the selection to the screen on screen.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void render();
    void renderList(const std::vector<HistorySummary>& kindHistories);
    void renderFilters(const std::vector<BindingFilterOption>& available, BindingFilterOption effective);
    void renderDetail();
    void fitSnapshotList();
    /// Selects the application's newest history unless the selection is already one of its own.
    void ensureKindSelection();
    /// Asks before deleting the history as shown now; the list may be refreshed and reordered
    /// while the alert is open, so the answer applies to that history, looked up again by its
    /// identifier, and to nothing when it is gone meanwhile (the error banner says so).
    void askToDelete(HistorySummary summary);
    /// Asks about the history of the list's row (its trash button, the Delete key).
    void askToDeleteRow(int row);

    std::shared_ptr<AppModel> model_;
    QuillstashKind kind_;
    Alerts& alerts_;
    AppModel::Observation observation_;

    std::string searchText_;
    BindingFilterOption filter_ = BindingFilterOption::all;
    std::optional<HistorySummary> pendingDeletion_;

    KindSelectionSchedule selectionSchedule_;
    std::vector<HistorySummary> shownHistories_;
    std::vector<BindingFilterOption> shownFilters_;
    std::optional<HistoryEmptyState> shownEmptyState_;
    /// The selected history as the detail's header shows it; none while "No history selected" shows.
    std::optional<std::optional<HistorySummary>> shownHeader_;
    /// The texts of the rows shown, by identifier, with the record they were made from.
    std::unordered_map<UUID, std::pair<HistorySummary, HistorySummaryRowView>> historyRowTexts_;
    std::unordered_map<UUID, std::pair<SnapshotRecord, SnapshotSelectionRowView>> snapshotRowTexts_;

    QLabel* icon_;
    QLabel* title_;
    QLabel* subtitle_;
    QLineEdit* search_;
    QWidget* grouping_;
    QHBoxLayout* segments_;
    QButtonGroup* segmentGroup_;
    QWidget* listBox_;
    QStackedWidget* listStack_;
    RowListView* historyList_;
    HistoryListModel* historyRows_;
    QWidget* emptyList_ = nullptr;
    QScrollArea* detailScroll_;
    QWidget* noSelection_;
    QWidget* selection_;
    QLabel* selectionTitle_;
    QLabel* selectionDetail_;
    StatusBadgeLabel* groupingBadge_;
    InfoPopoverButtonWidget* groupingInfo_;
    RowListView* snapshotList_;
    SnapshotListModel* snapshotRows_;
    SnapshotDetailColumnWidget* snapshotDetail_;
};

}  // namespace inkvault
