#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/HistoryBrowserView.hpp"
#include "InkvaultApp/views/SoftwareUpdate.hpp"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class QHBoxLayout;

namespace inkvault {

class SnapshotDetailColumnWidget;
class StatusBadgeLabel;
class InfoPopoverButtonWidget;

/// The histories of one Office application: search and grouping filter, the list, the selected
/// history with its snapshots and the selected snapshot's detail, and the confirmation before a
/// history is deleted. It keeps the model's selection on a history of its application.
class HistoryBrowserView final : public QWidget {
    Q_OBJECT

  public:
    /// `mainExecutor`, `clock` and `pasteboard` serve the snapshot detail; `alerts` asks before deleting.
    HistoryBrowserView(std::shared_ptr<AppModel> model, QuillstashKind kind, MainExecutor& mainExecutor,
                       const Clock& clock, Pasteboard& pasteboard, Alerts& alerts, QWidget* parent = nullptr);

    QuillstashKind kind() const { return kind_; }
    /// Shows another application's histories; its selection check runs again.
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

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void render();
    void renderList(const std::vector<HistorySummary>& filtered, const std::optional<UUID>& selectedID);
    void renderFilters(const std::vector<BindingFilterOption>& available, BindingFilterOption effective);
    void renderDetail(const std::optional<HistorySummary>& selected);
    /// Selects the application's newest history unless the selection is already one of its own.
    void ensureKindSelection();
    void askToDelete(const HistorySummary& summary);

    std::shared_ptr<AppModel> model_;
    QuillstashKind kind_;
    Alerts& alerts_;
    AppModel::Observation observation_;

    std::string searchText_;
    BindingFilterOption filter_ = BindingFilterOption::all;
    std::optional<HistorySummary> pendingDeletion_;

    bool appeared_ = false;
    std::optional<std::vector<UUID>> kindHistoryIDs_;
    std::vector<HistorySummary> shownHistories_;
    std::optional<std::pair<std::vector<HistorySummary>, std::optional<UUID>>> shownList_;
    std::vector<BindingFilterOption> shownFilters_;
    std::optional<std::tuple<std::optional<HistorySummary>, std::vector<SnapshotRecord>, std::optional<UUID>>>
        shownDetail_;

    QLabel* icon_;
    QLabel* title_;
    QLabel* subtitle_;
    QLineEdit* search_;
    QWidget* grouping_;
    QHBoxLayout* segments_;
    QButtonGroup* segmentGroup_;
    QWidget* listBox_;
    QVBoxLayout* list_;
    QWidget* noSelection_;
    QWidget* selection_;
    QLabel* selectionTitle_;
    QLabel* selectionDetail_;
    StatusBadgeLabel* groupingBadge_;
    InfoPopoverButtonWidget* groupingInfo_;
    QVBoxLayout* snapshots_;
    SnapshotDetailColumnWidget* snapshotDetail_;
};

}  // namespace inkvault
