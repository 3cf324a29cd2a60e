/*
 * Stacks four snapshot sections into one column and builds that column from a window context. The
 * sections share the model but exchange nothing here: each is handed the same pointer, and the
 * column keeps plain pointers to them while Qt's parent tree owns them.
 */
#include "InkvaultApp/window/SnapshotDetailColumnWidget.hpp"

#include <QVBoxLayout>

#include "InkvaultApp/window/SnapshotInspectorWidget.hpp"
#include "InkvaultApp/window/SnapshotPreviewWidget.hpp"
#include "InkvaultApp/window/SnapshotRecoveryActionsWidget.hpp"

namespace inkvault {

SnapshotDetailColumnWidget::SnapshotDetailColumnWidget(std::shared_ptr<AppModel> model,
                                                       MainExecutor& mainExecutor, const Clock& clock,
                                                       Pasteboard& pasteboard, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    recoveryActions_ = new SnapshotRecoveryActionsWidget(model, clock);
    preview_ = new SnapshotPreviewSectionWidget(model, mainExecutor, pasteboard);
    inspector_ = new SnapshotDetailInspectorWidget(model);
    recoveryHistory_ = new SnapshotRecoveryHistoryWidget(model);
    layout->addWidget(recoveryActions_);
    layout->addWidget(preview_);
    layout->addWidget(inspector_);
    layout->addWidget(recoveryHistory_);
    // The stretch takes up spare height, so the sections stay packed at the top when the column is
    // taller than they are.
    layout->addStretch(1);
}

SnapshotDetailColumnWidget* makeSnapshotDetailColumn(const WindowContext& context, QWidget* parent) {
    // `shared_from_this` needs a model that a shared pointer already owns. The constructor takes
    // references, so a null clock or pasteboard is replaced here.
    return new SnapshotDetailColumnWidget(context.model.shared_from_this(), context.mainExecutor,
                                          context.clock ? *context.clock : SystemClock::shared(),
                                          context.pasteboard ? *context.pasteboard : Pasteboard::none(),
                                          parent);
}

}  // namespace inkvault
