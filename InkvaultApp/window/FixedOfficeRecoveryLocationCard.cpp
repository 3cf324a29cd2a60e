/*
 * Builds the card for one fixed Office folder, once, in the constructor. The status and the
 * source's presentation go through the card rules to give the content, and the widgets are then
 * laid out from that content in three rows: texts with the switch, action buttons, and details.
 * User actions go back to the model with the stored status, so a changed status does not show
 * until a card is built from it.
 */
#include "InkvaultApp/window/FixedOfficeRecoveryLocationCard.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace inkvault {

using namespace screen;

FixedOfficeRecoveryLocationCard::FixedOfficeRecoveryLocationCard(std::shared_ptr<AppModel> model,
                                                                 FixedOfficeRecoveryLocationStatus status,
                                                                 QWidget* parent)
    : QWidget(parent), model_(std::move(model)), status_(std::move(status)) {
    using Content = FixedOfficeLocationCardContent;
    // Stays empty without a saved source, which tells the card rules that there is no source state
    // to explain. The member is read because the parameter has already been moved from.
    std::optional<SourceStatusPresentation> presentation;
    if (status_.source) {
        presentation = model_->sourceStatusExplanation(*status_.source);
    }
    content_ = fixedOfficeLocationCard(status_, presentation);

    // Widgets below are created without a parent; the layouts hand them to the card, which then
    // owns and deletes them.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(12);

    auto* top = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    // The icon is a plain filled square in the symbol's colour, with the symbol's name only in the
    // tooltip.
    auto* icon = new QLabel(QStringLiteral("\u25A0"));
    icon->setToolTip(qText(content_.appearance.symbol));
    setTextColor(icon, srgbColor(content_.appearance.color));
    titleRow->addWidget(icon);
    titleRow->addWidget(makeLabel(content_.typeLabel, TextStyle::headline));
    auto* badge = new BadgeLabel;
    badge->setBadge(QString::fromStdString(content_.badgeText), content_.badgeTint);
    titleRow->addWidget(badge);
    titleRow->addStretch(1);
    texts->addLayout(titleRow);
    auto* path = makeLabel(content_.expectedFolderPath, TextStyle::callout);
    makePathLabel(path);
    texts->addWidget(path);
    auto* explanation = makeLabel(content_.explanation, TextStyle::callout);
    setTextColor(explanation, explanationColor(content_.explanationColor));
    texts->addWidget(explanation);
    // The stretch gives the texts all spare width and keeps the switch at the right edge.
    top->addLayout(texts, 1);
    // The handlers for the switch, reveal and scan dereference the status's source, so this flag
    // may be true only when the status holds one.
    if (content_.hasSavedSource) {
        auto* enabled = new ModelSwitch(Content::enabledSwitchTitle);
        // The saved state is set before the action is attached, so filling it in cannot start a
        // task.
        enabled->setModelValue(content_.sourceEnabled);
        enabled->setAction(
            [this](bool value) { model_->startTask(model_->setRecoverySource(*status_.source, value)); });
        top->addWidget(enabled, 0, Qt::AlignTop);
    }
    column->addLayout(top);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(12);
    auto* primary = makeButton(content_.primaryButton.title, content_.primaryButton.prominent);
    primary->setEnabled(content_.primaryButton.enabled);
    // Passing the card as context ends the connection when the card is destroyed, so the handler
    // never runs on a deleted card.
    connect(primary, &QPushButton::clicked, this,
            [this] { model_->authorizeFixedOfficeRecoveryFolder(status_); });
    actions->addWidget(primary);
    if (content_.hasSavedSource) {
        auto* reveal = makeButton(Content::revealButton, false);
        connect(reveal, &QPushButton::clicked, this,
                [this] { revealSourceFolder(*model_, *status_.source); });
        auto* scan = makeButton(Content::scanButton, true);
        connect(scan, &QPushButton::clicked, this,
                [this] { model_->startTask(model_->scanRecoverySourceNow(*status_.source)); });
        actions->addWidget(reveal);
        actions->addWidget(scan);
    }
    auto* open = makeButton(content_.openButtonTitle, false);
    open->setEnabled(content_.openButtonEnabled);
    connect(open, &QPushButton::clicked, this, [this] { model_->openOfficeApplication(status_); });
    actions->addWidget(open);
    actions->addStretch(1);
    column->addLayout(actions);

    auto* details = new QHBoxLayout;
    details->setSpacing(24);
    details->addLayout(makeMetadataLabel(Content::installedVersionTitle, content_.installedVersion, this));
    details->addLayout(makeMetadataLabel(Content::folderExistsTitle, content_.folderExists, this));
    // Without a snapshot the field is left out altogether rather than shown empty.
    if (content_.lastSnapshot) {
        details->addLayout(makeMetadataLabel(Content::lastSnapshotTitle, *content_.lastSnapshot, this));
    }
    details->addStretch(1);
    column->addLayout(details);
}

}  // namespace inkvault
