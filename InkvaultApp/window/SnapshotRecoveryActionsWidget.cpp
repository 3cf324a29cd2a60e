/*
 * Fills a group box with the recover and restore buttons of the selected snapshot and, when there
 * is an operation to show, a card with its status and retry. A change of an observed model field
 * leads to render(), which builds a presentation, compares it with the one drawn last and replaces
 * the whole content if they differ. A click only calls the model; its outcome reaches the box
 * through a later render(). The row for one operation of the history comes from a free function
 * that shares no state with the box.
 */
#include "InkvaultApp/window/SnapshotRecoveryActionsWidget.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "InkvaultApp/window/ScreenWidgets.hpp"
#include "InkvaultApp/window/SharedSmallViewWidget.hpp"
#include "InkvaultApp/window/ViewStyle.hpp"

namespace inkvault {

namespace {

// The fixed horizontal policy holds the button at the width its title needs instead of letting it
// stretch with its row. It has no parent yet: the layout it is put into gives it one.
QPushButton* makeActionButton(const RecoveryActionButton& action) {
    auto* button = new QPushButton(qTitle(action.title));
    button->setEnabled(action.isEnabled);
    button->setDefault(action.isProminent);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    button->setMinimumHeight(32);
    return button;
}

}  // namespace

// The layout has to exist before render() fills it. Only the five fields listed in the switch
// cause a redraw, so a presentation that comes to depend on another field needs a case for it
// here, or the box goes on showing the old state. The call at the end draws the first state
// without waiting for a change.
SnapshotRecoveryActionsWidget::SnapshotRecoveryActionsWidget(std::shared_ptr<AppModel> model,
                                                             const Clock& clock, QWidget* parent)
    : QGroupBox(qTitle(SnapshotRecoveryActionsPresentation::title), parent),
      model_(std::move(model)),
      clock_(clock) {
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(8, 6, 8, 6);
    content_->setSpacing(12);
    observation_ = model_->observe([this](AppModelField field) {
        switch (field) {
            case AppModelField::selectedSnapshotID:
            case AppModelField::snapshotsForSelection:
            case AppModelField::selectedSnapshotRecoveryOperations:
            case AppModelField::restoreIsRunning:
            case AppModelField::recoverThroughWordIsRunning:
                render();
                break;
            default:
                break;
        }
    });
    render();
}

void SnapshotRecoveryActionsWidget::render() {
    // The clock is read afresh on each call, so a call without any model change redraws only if
    // the later time alters the presentation.
    const auto presentation =
        snapshotRecoveryActionsPresentation(snapshotRecoveryActionsInput(*model_, clock_.now()));
    // An empty shown_ is unequal to any presentation, so the first call gets through to the
    // drawing.
    if (shown_ == presentation) {
        return;  // nothing it shows changed: nothing is drawn again
    }
    shown_ = presentation;
    clearLayout(content_);
    // The old widgets live on until the event loop deletes them, but the pointers are dropped now:
    // otherwise the getters would hand out widgets about to die, and a part left out this time
    // would still seem present.
    recoverButton_ = nullptr;
    restoreButton_ = nullptr;
    buttonGroup_ = nullptr;
    retryButton_ = nullptr;
    card_ = nullptr;
    // Without a snapshot the hint is the only content, and the return leaves all the pointers
    // reset above at null.
    if (!presentation.hasSnapshot) {
        content_->addWidget(makeViewLabel(qText(SnapshotRecoveryActionsPresentation::noSelectionText),
                                          TextStyle::body, ViewColor::secondary, true));
        return;
    }
    // The clusters in a row when it fits, else one above the other.
    buttonGroup_ = new screen::RowOrColumn(16, 10);
    // Ties an information button to its action button, so that the two stay side by side even when
    // the group puts its clusters one above the other.
    const auto makeCluster = [](QPushButton* button, const InfoPopoverButton& info) {
        auto* cluster = new QWidget;
        auto* row = new QHBoxLayout(cluster);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addWidget(button);
        row->addWidget(new InfoPopoverButtonWidget(info));
        cluster->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        return cluster;
    };
    // The recover button is optional while the restore button is made for every snapshot, so the
    // group holds one or two clusters.
    if (presentation.recoverButton) {
        recoverButton_ = makeActionButton(*presentation.recoverButton);
        connect(recoverButton_, &QPushButton::clicked, this,
                [this] { model_->recoverSelectedSnapshotThroughOfficeApp(); });
        buttonGroup_->addWidget(makeCluster(recoverButton_, presentation.recoverButton->info));
    }
    restoreButton_ = makeActionButton(presentation.restoreButton);
    connect(restoreButton_, &QPushButton::clicked, this, [this] { model_->restoreSelectedSnapshotCopy(); });
    buttonGroup_->addWidget(makeCluster(restoreButton_, presentation.restoreButton.info));
    content_->addWidget(buttonGroup_);
    if (presentation.card) {
        card_ = makeCard(*presentation.card);
        content_->addWidget(card_);
    }
}

// Builds the card without a parent; render() adds it to the layout, which takes it over. It also
// sets retryButton_ when the card has a retry, so it must run after render() has reset that
// pointer.
QWidget* SnapshotRecoveryActionsWidget::makeCard(const RecoveryOperationCard& card) {
    auto* frame = makeRoundedFrame(QStringLiteral("RecoveryOperationCard"), {ViewColor::secondary, 0.06}, 12);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(8);

    // The badge and kind, then the time and its information button at the trailing end; the time
    // goes below them where the card is too narrow for one line (a large font, a narrow column).
    auto* header = new screen::RowOrColumn(8, 6);
    auto* leading = new QWidget;
    auto* leadingRow = new QHBoxLayout(leading);
    leadingRow->setContentsMargins(0, 0, 0, 0);
    leadingRow->setSpacing(8);
    auto* badge = new StatusBadgeLabel;
    badge->setBadge(card.badge);
    leadingRow->addWidget(badge);
    leadingRow->addWidget(makeViewLabel(qText(card.kindText), TextStyle::caption, ViewColor::secondary));
    // The stretch takes up the spare width, which keeps the badge and the kind together at the
    // left.
    leadingRow->addStretch(1);
    header->addWidget(leading, 1);
    auto* trailing = new QWidget;
    auto* trailingRow = new QHBoxLayout(trailing);
    trailingRow->setContentsMargins(0, 0, 0, 0);
    trailingRow->setSpacing(8);
    trailingRow->addWidget(makeViewLabel(qText(card.updatedAtText), TextStyle::caption, ViewColor::secondary));
    if (card.detailInfo) {
        trailingRow->addWidget(new InfoPopoverButtonWidget(*card.detailInfo));
    }
    header->addWidget(trailing, 0, Qt::AlignLeft | Qt::AlignVCenter);
    column->addWidget(header);

    // The status text takes the spare width and may wrap. Both parts are aligned to the top, so
    // the retry button stays level with the first line of a long text.
    auto* status = new QHBoxLayout;
    status->setSpacing(10);
    status->addWidget(
        makeViewLabel(qText(card.statusLine), TextStyle::subheadline, ViewColor::primary, true, true), 1,
        Qt::AlignTop);
    if (card.retryTitle) {
        retryButton_ = new QPushButton(qTitle(*card.retryTitle));
        retryButton_->setEnabled(card.retryIsEnabled);
        connect(retryButton_, &QPushButton::clicked, this, [this] {
            // The kind of the latest operation when pressed decides what runs again.
            const auto action = recoveryRetryAction(model_->latestSelectedRecoveryOperation());
            // Any other result of the rule leaves the click without effect.
            if (action == RecoveryRetryAction::recoverThroughOfficeApp) {
                model_->recoverSelectedSnapshotThroughOfficeApp();
            } else if (action == RecoveryRetryAction::restoreCopy) {
                model_->restoreSelectedSnapshotCopy();
            }
        });
        status->addWidget(retryButton_, 0, Qt::AlignTop);
    }
    column->addLayout(status);
    // The guidance brings its own colour from the presentation, unlike the other texts of the
    // card, whose colours are fixed here.
    if (card.guidance) {
        column->addWidget(makeViewLabel(qText(*card.guidance), TextStyle::caption, card.guidanceColor, true));
    }
    return frame;
}

// Takes everything from `row` and keeps no reference to it, so the caller may discard the row
// afterwards. A null parent is allowed; the caller then has to place or own the widget.
QWidget* makeRecoveryOperationActivityRowWidget(const RecoveryOperationActivityRow& row, QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(
        makeViewLabel(qText(row.kindText), TextStyle::caption, ViewColor::primary, false, true));
    auto* status = makeViewLabel(qText(row.statusText), TextStyle::caption);
    // Replaces the primary colour that makeViewLabel has just set by default with the one of the
    // status.
    setLabelColor(status, statusTextColor(row.statusTint));
    header->addWidget(status);
    header->addStretch(1);
    header->addWidget(makeViewLabel(qText(row.updatedAtText), TextStyle::caption, ViewColor::secondary));
    column->addLayout(header);
    column->addWidget(makeViewLabel(qText(row.message), TextStyle::caption, ViewColor::secondary, true));
    return widget;
}

}  // namespace inkvault
