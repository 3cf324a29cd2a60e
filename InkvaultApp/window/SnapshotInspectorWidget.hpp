#pragma once

#include <QGroupBox>
#include <memory>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/SnapshotInspectorRules.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

// The "Snapshot Detail" box and the collapsible recovery history, as Qt widgets bound to the model.
namespace inkvault {

class SnapshotDetailInspectorWidget final : public QGroupBox {
    Q_OBJECT
  public:
    explicit SnapshotDetailInspectorWidget(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);

    /// The shown labels' titles and values, in order.
    std::vector<MetadataLabel> labels() const { return labels_; }

  private:
    void render();

    std::shared_ptr<AppModel> model_;
    AppModel::Observation observation_;
    QVBoxLayout* content_ = nullptr;
    std::vector<MetadataLabel> labels_;
    std::optional<SnapshotDetailInspectorPresentation> shown_;
};

class SnapshotRecoveryHistoryWidget final : public QGroupBox {
    Q_OBJECT
  public:
    explicit SnapshotRecoveryHistoryWidget(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);

    QPushButton* header() const { return header_; }
    bool isExpanded() const { return state_.isExpanded(); }
    /// The action buttons while expanded, in order.
    QList<QPushButton*> actionButtons() const { return actionButtons_; }
    int rowCount() const { return rowCount_; }

  private:
    void render();
    void run(RecoveryHistoryAction action);

    std::shared_ptr<AppModel> model_;
    SnapshotRecoveryHistoryState state_;
    AppModel::Observation observation_;
    QPushButton* header_ = nullptr;
    QLabel* count_ = nullptr;
    QLabel* chevron_ = nullptr;
    QVBoxLayout* body_ = nullptr;
    QList<QPushButton*> actionButtons_;
    int rowCount_ = 0;
    std::optional<SnapshotRecoveryHistoryPresentation> shown_;
};

}  // namespace inkvault
