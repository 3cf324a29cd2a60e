/*
 * Shows the watched recovery locations on a scrolling page: cards for the fixed locations, a
 * recommended setup, an empty state and one box per other source. The constructor builds the
 * lasting frame once, and every model change then calls render(), which switches parts on or off
 * and rebuilds the cards or boxes whose shown data differ. User actions go to the model, some of
 * them as tasks it starts, and their results return through render().
 */
#include "InkvaultApp/window/WatchedLocationsWidget.hpp"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "InkvaultApp/window/FixedOfficeRecoveryLocationCardWidget.hpp"
#include "InkvaultApp/window/SafeAutoRecoverySetupCardWidget.hpp"
#include "InkvaultApp/window/ScreenLabels.hpp"
#include "InkvaultApp/window/SharedSmallViewWidget.hpp"

namespace inkvault {

using namespace screen;

namespace {

// Scanning and removing yield a task that has to be handed to startTask; the other actions are
// plain calls. Passing the source to chooseWordRecoveryFolder ties the choice to that source,
// whereas the page's header button passes none.
void runSourceBoxAction(AppModel& model, SourceBoxAction action, const RecoverySource& source) {
    switch (action) {
        case SourceBoxAction::moveToDocumentsFolder:
            model.chooseWordRecoveryFolder(source);
            break;
        case SourceBoxAction::repoint:
            model.repointRecoverySource(source);
            break;
        case SourceBoxAction::reauthorize:
            model.reauthorizeRecoverySource(source);
            break;
        case SourceBoxAction::reveal:
            revealSourceFolder(model, source);
            break;
        case SourceBoxAction::scanNow:
            model.startTask(model.scanRecoverySourceNow(source));
            break;
        case SourceBoxAction::remove:
            model.startTask(model.removeRecoverySource(source));
            break;
    }
}

}  // namespace

// All members that render() touches must be in place before the observation starts and the first
// render() runs.
WatchedLocationsWidget::WatchedLocationsWidget(std::shared_ptr<AppModel> model, QWidget* parent)
    : QScrollArea(parent), model_(std::move(model)) {
    using Text = WatchedLocationsText;
    QVBoxLayout* column = makeScrollingPage(*this, Text::title);
    QHBoxLayout* header = makeScreenHeader(Text::title, Text::subtitle);
    auto* refresh = makeButton(Text::refreshButton, false);
    connect(refresh, &QPushButton::clicked, this, [this] { model_->startTask(model_->refresh(false)); });
    // Unlike the setup card's button of the same title, this one lets the user choose the folder.
    auto* useDocuments = makeButton(Text::useDocumentsFolderButton, true);
    connect(useDocuments, &QPushButton::clicked, this,
            [this] { model_->chooseWordRecoveryFolder(std::nullopt); });
    header->addWidget(refresh);
    header->addWidget(useDocuments);
    column->addLayout(header);

    // makeGroupBox hands back the box's inner layout through its second argument, so fixedCards_
    // is set here for render() to fill.
    column->addWidget(makeGroupBox(Text::fixedLocationsBoxTitle, fixedCards_, 14));

    QVBoxLayout* recommended = nullptr;
    recommendedBox_ = makeGroupBox(Text::recommendedSetupBoxTitle, recommended, 12);
    recommendedCard_ = new SafeAutoRecoverySetupCard(model_);
    recommended->addWidget(recommendedCard_);
    column->addWidget(recommendedBox_);

    emptyState_ = makeEmptyState(Text::emptySymbol, Text::emptyTitle, Text::emptyMessage, 160);
    column->addWidget(emptyState_);

    sourceBoxes_ = new QVBoxLayout;
    sourceBoxes_->setSpacing(16);
    column->addLayout(sourceBoxes_);
    column->addStretch(1);

    // The changed field is ignored: render() depends on many of them and finds out by comparison
    // what needs drawing.
    observation_ = model_->observe([this](AppModelField) { render(); });
    render();
}

// Reports what render() last set. isVisible() would also be false while the window around the page
// is not shown, which says nothing about the setup box.
bool WatchedLocationsWidget::showsRecommendedSetup() const {
    return !recommendedBox_->isHidden();
}

// The cards and the boxes are compared separately, so a change to one group leaves the widgets of
// the other standing.
void WatchedLocationsWidget::render() {
    const std::vector<RecoverySource> wordSources = model_->nonFixedRecoverySources();
    const std::vector<RecoverySource> legacySources = model_->legacyWordManagedSources();
    // The qualified name picks the free rule function; inside the class the plain name would find
    // the member without parameters.
    recommendedBox_->setVisible(inkvault::showsRecommendedSetup(wordSources, legacySources));
    emptyState_->setVisible(wordSources.empty());

    // The fixed cards show the source's presentation too, which follows settings and service state.
    const auto& locations = model_->fixedOfficeRecoveryLocations();
    // Locations without a source add nothing here, so this list can be shorter than `locations`.
    // With three locations of which one has no source it holds two entries, in the same order.
    std::vector<SourceStatusPresentation> presentations;
    for (const FixedOfficeRecoveryLocationStatus& location : locations) {
        if (location.source) {
            presentations.push_back(model_->sourceStatusExplanation(*location.source));
        }
    }
    // Either difference rebuilds all the cards. The locations alone would miss a new status text
    // for an unchanged location.
    if (shownLocations_ != locations || shownPresentations_ != presentations) {
        shownLocations_ = locations;
        shownPresentations_ = std::move(presentations);
        clearLayout(fixedCards_);
        for (const FixedOfficeRecoveryLocationStatus& location : locations) {
            fixedCards_->addWidget(new FixedOfficeRecoveryLocationCard(model_, location));
        }
    }

    const std::filesystem::path recommended = model_->recommendedRecoveryFolder();
    std::vector<SourceBoxContent> boxes;
    // A source counts as legacy when its id is among the legacy sources; the other fields of the
    // two entries are not compared. One entry is added per source, so boxes[i] describes
    // wordSources[i], which the drawing loop below relies on.
    for (const RecoverySource& source : wordSources) {
        const bool isLegacy =
            std::any_of(legacySources.begin(), legacySources.end(),
                        [&](const RecoverySource& legacy) { return legacy.id == source.id; });
        boxes.push_back(
            sourceBoxContent(source, model_->sourceStatusExplanation(source), isLegacy, recommended));
    }
    // The flag lets the first pass through even if both lists are empty; after that, equal content
    // keeps the existing boxes.
    if (boxesShown_ && boxes == shownBoxes_) {
        return;
    }
    boxesShown_ = true;
    // Copied, not moved, because the loop below still reads `boxes`.
    shownBoxes_ = boxes;
    clearLayout(sourceBoxes_);
    for (std::size_t index = 0; index < wordSources.size(); ++index) {
        sourceBoxes_->addWidget(makeSourceBox(wordSources[index], boxes[index]));
    }
}

// Lays out one source from top to bottom: the texts with the switch beside them, the action
// buttons, then the two times. The explanation, legacy notice and error line are each left out
// when the content has none.
QWidget* WatchedLocationsWidget::makeSourceBox(const RecoverySource& source,
                                               const SourceBoxContent& content) {
    QVBoxLayout* column = nullptr;
    QWidget* box = makeGroupBox(content.title, column, 14);

    auto* top = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    titleRow->addWidget(makeLabel(qText(content.typeLabel), TextStyle::headline));
    auto* badge = new StatusBadgeLabel;
    badge->setBadge({content.badgeText, content.badgeTint});
    titleRow->addWidget(badge);
    titleRow->addStretch(1);
    texts->addLayout(titleRow);
    texts->addWidget(makePathLabel(content.path));
    if (content.explanation) {
        texts->addWidget(makeColoredLabel(*content.explanation, TextStyle::callout,
                                          explanationColor(content.explanationColor)));
    }
    if (content.showsLegacyNotice) {
        texts->addWidget(makeColoredLabel(SourceBoxContent::legacyNotice, TextStyle::callout,
                                          statusColor(StatusColor::orange)));
    }
    if (content.errorLine) {
        texts->addWidget(
            makeColoredLabel(*content.errorLine, TextStyle::callout, statusColor(StatusColor::orange)));
    }
    // The texts take the spare width, which pushes the switch to the right edge; its top alignment
    // keeps it level with the title row.
    top->addLayout(texts, 1);
    // The handler holds its own copy of the source, since the reference points into a list local
    // to render() that is gone by the time the switch is used.
    auto* enabled = new AsyncToggleWidget(
        std::string(SourceBoxContent::enabledSwitchTitle), content.enabled,
        [this, source](bool value) { model_->startTask(model_->setRecoverySource(source, value)); });
    top->addWidget(enabled, 0, Qt::AlignTop);
    column->addLayout(top);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(12);
    for (const SourceBoxButton& button : content.buttons) {
        auto* widget = makeButton(button.title, button.prominent);
        // The style sheet changes only the title's colour; what the button does depends on its
        // action, not on this flag.
        if (button.destructive) {
            widget->setStyleSheet(
                QStringLiteral("QPushButton { color: %1; }").arg(cssColor(destructiveTitleColor())));
        }
        // The source and the action are copied into the handler for the same reason as with the
        // switch: `button` belongs to content that does not outlive render().
        connect(widget, &QPushButton::clicked, this,
                [this, source, action = button.action] { runSourceBoxAction(*model_, action, source); });
        actions->addWidget(widget);
    }
    actions->addStretch(1);
    column->addLayout(actions);

    auto* times = new QHBoxLayout;
    times->setSpacing(24);
    times->addWidget(
        makeMetadataLabelWidget({std::string(SourceBoxContent::lastActivityTitle), content.lastActivity}));
    times->addWidget(
        makeMetadataLabelWidget({std::string(SourceBoxContent::lastSnapshotTitle), content.lastSnapshot}));
    times->addStretch(1);
    column->addLayout(times);
    return box;
}

}  // namespace inkvault
