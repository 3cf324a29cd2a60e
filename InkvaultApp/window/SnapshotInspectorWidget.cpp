/*
 * Shows the selected snapshot's metadata and its recovery history as two group boxes that follow
 * the model. In both, an observation filters the changed field, then a render computes a
 * presentation from the model and rebuilds the widgets only if it differs from the one shown last.
 * The history box also keeps an expanded state that a click on its header flips, and it passes
 * clicks on its action buttons back to the model.
 */
#include "InkvaultApp/window/SnapshotInspectorWidget.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "InkvaultApp/window/SharedSmallViewWidget.hpp"
#include "InkvaultApp/window/SnapshotRecoveryActionsWidget.hpp"
#include "InkvaultApp/window/ViewStyle.hpp"

namespace inkvault {

namespace {

// Both boxes use this filter. A field that is not listed triggers no redraw in either, so a
// presentation that comes to depend on another model field needs that field added here.
bool isSelectionField(AppModelField field) {
    switch (field) {
        case AppModelField::selectedSnapshotID:
        case AppModelField::snapshotsForSelection:
        case AppModelField::recoverySources:
        case AppModelField::selectedSnapshotRecoveryOperations:
        case AppModelField::restoreIsRunning:
        case AppModelField::recoverThroughWordIsRunning:
            return true;
        default:
            return false;
    }
}

}  // namespace

SnapshotDetailInspectorWidget::SnapshotDetailInspectorWidget(std::shared_ptr<AppModel> model, QWidget* parent)
    : QGroupBox(qTitle(SnapshotDetailInspectorPresentation::title), parent), model_(std::move(model)) {
    content_ = new QVBoxLayout(this);
    content_->setSpacing(12);
    // The callback captures `this`, so the observation is held as a member and its lifetime is
    // tied to the widget's.
    observation_ = model_->observe([this](AppModelField field) {
        if (isSelectionField(field)) {
            render();
        }
    });
    render();
}

void SnapshotDetailInspectorWidget::render() {
    const auto presentation = snapshotDetailInspectorPresentation(snapshotInspectorInput(*model_));
    // An empty `shown_` equals no presentation, so the first call from the constructor always gets
    // past this test.
    if (shown_ == presentation) {
        return;  // nothing it shows changed: nothing is drawn again
    }
    shown_ = presentation;
    clearLayout(content_);
    labels_ = presentation.labels;
    if (!presentation.hasSnapshot) {
        content_->addWidget(makeViewLabel(qText(SnapshotDetailInspectorPresentation::noSelectionText),
                                          TextStyle::body, ViewColor::secondary, true));
        return;
    }
    for (const auto& label : presentation.labels) {
        content_->addWidget(makeMetadataLabelWidget(label));
    }
}

SnapshotRecoveryHistoryWidget::SnapshotRecoveryHistoryWidget(std::shared_ptr<AppModel> model, QWidget* parent)
    : QGroupBox(parent), model_(std::move(model)) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    header_ = new QPushButton;
    header_->setFlat(true);
    // The title is a child label and the button itself has no text, so assistive tools need the
    // name set here.
    header_->setAccessibleName(qText(SnapshotRecoveryHistoryPresentation::title));
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(8);
    row->addWidget(makeViewLabel(qText(SnapshotRecoveryHistoryPresentation::title), TextStyle::headline));
    row->addStretch(1);
    count_ = makeViewLabel({}, TextStyle::caption, ViewColor::secondary);
    row->addWidget(count_);
    chevron_ = new QLabel;
    row->addWidget(chevron_);
    // A push button sizes itself from its own text and icon, not from a layout placed inside it.
    // With neither set, this minimum keeps room for the labels.
    header_->setMinimumHeight(28);
    column->addWidget(header_);
    body_ = new QVBoxLayout;
    body_->setContentsMargins(0, 4, 0, 0);
    body_->setSpacing(12);
    column->addLayout(body_);

    connect(header_, &QPushButton::clicked, this, [this] {
        state_.toggleExpanded();
        render();
    });
    state_.selectedSnapshotChanged(model_->selectedSnapshotID());
    observation_ = model_->observe([this](AppModelField field) {
        // The state learns of the new selection before the redraw, because render reads
        // `isExpanded` from it.
        if (field == AppModelField::selectedSnapshotID) {
            state_.selectedSnapshotChanged(model_->selectedSnapshotID());
        }
        if (isSelectionField(field)) {
            render();
        }
    });
    render();
}

void SnapshotRecoveryHistoryWidget::render() {
    const auto input = snapshotInspectorInput(*model_);
    const auto presentation = snapshotRecoveryHistoryPresentation(input, state_.isExpanded());
    if (shown_ == presentation) {
        return;
    }
    shown_ = presentation;
    count_->setVisible(presentation.countText.has_value());
    count_->setText(qText(presentation.countText.value_or("")));
    chevron_->setPixmap(systemIcon(presentation.chevronSystemImage).pixmap(12, 12));
    clearLayout(body_);
    // These two describe the body that was just emptied, so they are reset with it. A collapsed
    // box returns below with no buttons and a row count of 0.
    actionButtons_.clear();
    rowCount_ = 0;
    if (!presentation.isExpanded) {
        return;
    }
    if (!presentation.actions.empty()) {
        auto* actions = new QHBoxLayout;
        actions->setSpacing(10);
        for (const auto& action : presentation.actions) {
            auto* button = new QPushButton(qTitle(action.title));
            button->setEnabled(action.isEnabled);
            // The kind is captured by value: `action` refers into a local presentation that is
            // gone by the time of a click.
            connect(button, &QPushButton::clicked, this, [this, kind = action.action] { run(kind); });
            actions->addWidget(button);
            actionButtons_ << button;
        }
        actions->addStretch(1);
        body_->addLayout(actions);
    }
    if (presentation.showsEmptyText) {
        body_->addWidget(makeViewLabel(qText(SnapshotRecoveryHistoryPresentation::emptyText),
                                       TextStyle::subheadline, ViewColor::secondary, true));
    }
    auto* rows = new QVBoxLayout;
    rows->setSpacing(8);
    for (const auto& row : presentation.rows) {
        rows->addWidget(makeRecoveryOperationActivityRowWidget(row));
        ++rowCount_;
    }
    body_->addLayout(rows);
}

// Nothing is redrawn here. The box changes only when the model publishes one of the filtered
// fields as a result of the call.
void SnapshotRecoveryHistoryWidget::run(RecoveryHistoryAction action) {
    switch (action) {
        case RecoveryHistoryAction::revealRecoveryArtifact:
            model_->revealRecoveryArtifact();
            return;
        case RecoveryHistoryAction::openRecoveryFolder:
            model_->openRecoveryFolder();
            return;
        case RecoveryHistoryAction::openInApplicationAgain:
            model_->recoverSelectedSnapshotThroughOfficeApp();
            return;
    }
}

}  // namespace inkvault
