/*
 * Lays out a fixed Office folder's card from widgets that take their whole content when they are
 * made or in a single call. The constructor stores the model and status, derives the content from
 * them through the card rules, and only then builds the rows, since the widgets and their handlers
 * read those members. Clicks and switch changes are passed to the model, and nothing here
 * refreshes the card afterwards.
 */
#include "InkvaultApp/window/FixedOfficeRecoveryLocationCardWidget.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "InkvaultApp/window/SharedSmallViewWidget.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"

namespace inkvault {

using namespace screen;

FixedOfficeRecoveryLocationCard::FixedOfficeRecoveryLocationCard(std::shared_ptr<AppModel> model,
                                                                 FixedOfficeRecoveryLocationStatus status,
                                                                 QWidget* parent)
    : QWidget(parent), model_(std::move(model)), status_(std::move(status)) {
    using Content = FixedOfficeLocationCardContent;
    std::optional<SourceStatusPresentation> presentation;
    if (status_.source) {
        presentation = model_->sourceStatusExplanation(*status_.source);
    }
    // Must come before any widget is made: the rows below read their texts, colours and enabled
    // states from this one result.
    content_ = fixedOfficeLocationCard(status_, presentation);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(12);

    auto* top = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    const SRGBColor& color = content_.appearance.color;
    // The symbol is rendered once into an 18 by 18 pixmap in its own colour, so a later palette
    // change does not recolour it.
    auto* icon = new QLabel;
    icon->setPixmap(symbolIcon(content_.appearance.symbol, QColor(color.red, color.green, color.blue), 18)
                        .pixmap(18, 18));
    titleRow->addWidget(icon);
    titleRow->addWidget(makeLabel(qText(content_.typeLabel), TextStyle::headline));
    auto* badge = new StatusBadgeLabel;
    badge->setBadge({content_.badgeText, content_.badgeTint});
    titleRow->addWidget(badge);
    titleRow->addStretch(1);
    texts->addLayout(titleRow);
    texts->addWidget(makePathLabel(content_.expectedFolderPath));
    auto* explanation = makeLabel(QString::fromStdString(content_.explanation), TextStyle::callout);
    // A copy of the label's palette is changed and set back, so only the text colour differs and
    // the other roles stay as they were.
    QPalette palette = explanation->palette();
    palette.setColor(QPalette::WindowText, explanationColor(content_.explanationColor));
    explanation->setPalette(palette);
    texts->addWidget(explanation);
    top->addLayout(texts, 1);
    // The toggle exists only for a saved source, because its callback dereferences the stored one.
    // It receives its starting value and callback together, and the card becomes its parent
    // through the layout.
    if (content_.hasSavedSource) {
        top->addWidget(
            new AsyncToggleWidget(
                std::string(Content::enabledSwitchTitle), content_.sourceEnabled,
                [this](bool value) { model_->startTask(model_->setRecoverySource(*status_.source, value)); }),
            0, Qt::AlignTop);
    }
    column->addLayout(top);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(12);
    auto* primary = makeButton(content_.primaryButton.title, content_.primaryButton.prominent);
    // When the action does not apply, the button stays in place but disabled, so the row keeps its
    // shape.
    primary->setEnabled(content_.primaryButton.enabled);
    connect(primary, &QPushButton::clicked, this,
            [this] { model_->authorizeFixedOfficeRecoveryFolder(status_); });
    actions->addWidget(primary);
    // These two buttons need a source to act on, so the same flag that guards the toggle guards
    // them. Without one, the row holds just the primary and open buttons.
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
    // The handler passes the whole status, not its source, so this button also works on a card
    // without a saved source.
    connect(open, &QPushButton::clicked, this, [this] { model_->openOfficeApplication(status_); });
    actions->addWidget(open);
    actions->addStretch(1);
    column->addLayout(actions);

    auto* details = new QHBoxLayout;
    details->setSpacing(24);
    // The titles are string views, so they are copied into strings for the label's content.
    details->addWidget(
        makeMetadataLabelWidget({std::string(Content::installedVersionTitle), content_.installedVersion}));
    details->addWidget(makeMetadataLabelWidget(
        {std::string(Content::folderExistsTitle), std::string(content_.folderExists)}));
    // Testing the optional first makes the dereference valid; with no value, the row ends after
    // the folder field.
    if (content_.lastSnapshot) {
        details->addWidget(
            makeMetadataLabelWidget({std::string(Content::lastSnapshotTitle), *content_.lastSnapshot}));
    }
    details->addStretch(1);
    column->addLayout(details);
}

}  // namespace inkvault
