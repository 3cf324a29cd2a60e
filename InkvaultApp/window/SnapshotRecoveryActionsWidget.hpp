#pragma once

#include <QGroupBox>
#include <memory>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/SnapshotRecoveryActionsRules.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

// The "Recovery Actions" box and the row of one recovery operation, as Qt widgets.
namespace inkvault {

class InfoPopoverButtonWidget;
class StatusBadgeLabel;
namespace screen {
class RowOrColumn;
}

/// The box, bound to the model; its times come from `clock` (the model's).
class SnapshotRecoveryActionsWidget final : public QGroupBox {
    Q_OBJECT
  public:
    SnapshotRecoveryActionsWidget(std::shared_ptr<AppModel> model, const Clock& clock,
                                  QWidget* parent = nullptr);

    /// Absent without a snapshot of an Office application.
    QPushButton* recoverButton() const { return recoverButton_; }
    QPushButton* restoreButton() const { return restoreButton_; }
    /// The recover and restore clusters: a row when it fits, else a column; absent without a snapshot.
    screen::RowOrColumn* buttonGroup() const { return buttonGroup_; }
    /// Absent without a card or without a retry.
    QPushButton* retryButton() const { return retryButton_; }
    /// The card's frame; absent without an operation to show.
    QWidget* card() const { return card_; }
    /// Redraws with the model's state at the clock's current time.
    void render();

  private:
    QWidget* makeCard(const RecoveryOperationCard& card);

    std::shared_ptr<AppModel> model_;
    const Clock& clock_;
    AppModel::Observation observation_;
    QVBoxLayout* content_ = nullptr;
    QPushButton* recoverButton_ = nullptr;
    QPushButton* restoreButton_ = nullptr;
    screen::RowOrColumn* buttonGroup_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QWidget* card_ = nullptr;
    std::optional<SnapshotRecoveryActionsPresentation> shown_;
};

/// One operation in the recovery history: kind, status, time, and its message below.
QWidget* makeRecoveryOperationActivityRowWidget(const RecoveryOperationActivityRow& row,
                                                QWidget* parent = nullptr);

}  // namespace inkvault
