#pragma once

#include <QWidget>
#include <memory>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/window/WindowContext.hpp"

// The history browser's snapshot detail column: recovery actions, preview, inspector and recovery
// history, stacked in that order. It does not scroll itself: it grows with what it shows, inside the
// one scroll of the browser's detail column.
namespace inkvault {

class SnapshotRecoveryActionsWidget;
class SnapshotPreviewSectionWidget;
class SnapshotDetailInspectorWidget;
class SnapshotRecoveryHistoryWidget;

class SnapshotDetailColumnWidget final : public QWidget {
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

/// The column over the window's context (the history browser's detail).
SnapshotDetailColumnWidget* makeSnapshotDetailColumn(const WindowContext& context, QWidget* parent = nullptr);

}  // namespace inkvault
