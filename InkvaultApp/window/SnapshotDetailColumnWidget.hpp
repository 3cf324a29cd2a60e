#pragma once

#include <QScrollArea>
#include <memory>

#include "InkvaultApp/app/AppModel.hpp"

// The history browser's snapshot detail column: recovery actions, preview, inspector and recovery
// history, stacked in that order.
namespace inkvault {

class SnapshotRecoveryActionsWidget;
class SnapshotPreviewSectionWidget;
class SnapshotDetailInspectorWidget;
class SnapshotRecoveryHistoryWidget;

class SnapshotDetailColumnWidget final : public QScrollArea {
    Q_OBJECT
  public:
    /// `mainExecutor` and `clock` are the model's; `pasteboard` is the desktop's clipboard.
    SnapshotDetailColumnWidget(std::shared_ptr<AppModel> model, MainExecutor& mainExecutor,
                               const Clock& clock, Pasteboard& pasteboard, QWidget* parent = nullptr);

    SnapshotRecoveryActionsWidget* recoveryActions() const { return recoveryActions_; }
    SnapshotPreviewSectionWidget* preview() const { return preview_; }
    SnapshotDetailInspectorWidget* inspector() const { return inspector_; }
    SnapshotRecoveryHistoryWidget* recoveryHistory() const { return recoveryHistory_; }

  private:
    SnapshotRecoveryActionsWidget* recoveryActions_ = nullptr;
    SnapshotPreviewSectionWidget* preview_ = nullptr;
    SnapshotDetailInspectorWidget* inspector_ = nullptr;
    SnapshotRecoveryHistoryWidget* recoveryHistory_ = nullptr;
};

}  // namespace inkvault
