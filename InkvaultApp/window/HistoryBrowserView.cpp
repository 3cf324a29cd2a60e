/*
 * Builds a two-pane screen for one kind of history, a filtered list beside the selected history
 * and its snapshots, and redraws it from the model. Typing, a new filter, a new kind and every
 * model notification end in render(), which reads the histories afresh and passes them to the
 * filter, list and detail steps. The list and detail steps compare their input with what they drew
 * last and keep their widgets when it is equal. Clicks on rows ask the model to select or delete,
 * and its notifications bring the screen up to date. The screen starts no selection of its own
 * until the first show event has set appeared_.
 */
#include "InkvaultApp/window/HistoryBrowserView.hpp"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>

#include "InkvaultApp/app/HistoryDisplayName.hpp"
#include "InkvaultApp/views/OfficeKindAppearance.hpp"
#include "InkvaultApp/window/HistoryListRowWidgets.hpp"
#include "InkvaultApp/window/ScreenLabels.hpp"
#include "InkvaultApp/window/ScreenWidgets.hpp"
#include "InkvaultApp/window/SharedSmallViewWidgets.hpp"
#include "InkvaultApp/window/SnapshotDetailColumnWidget.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"

namespace inkvault {

namespace {

// Keeps the order of the histories, so comparing two results with != reports a reordering as well
// as an added or removed history.
std::vector<UUID> identifiers(const std::vector<HistorySummary>& histories) {
    std::vector<UUID> ids;
    std::transform(histories.begin(), histories.end(), std::back_inserter(ids),
                   [](const HistorySummary& summary) { return summary.id(); });
    return ids;
}

}  // namespace

// Creates the whole widget tree once, with empty texts; setKind and the render steps fill it in
// later. The pointers kept as members are the places those steps write to.
HistoryBrowserView::HistoryBrowserView(std::shared_ptr<AppModel> model, QuillstashKind kind,
                                       MainExecutor& mainExecutor, const Clock& clock, Pasteboard& pasteboard,
                                       Alerts& alerts, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), kind_(kind), alerts_(alerts) {
    using Text = HistoryBrowserText;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    icon_ = new QLabel;
    icon_->setFixedWidth(36);
    header->addWidget(icon_, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(8);
    title_ = makeLabel({}, TextStyle::largeTitle, nullptr, false, true);
    subtitle_ = makeLabel({}, TextStyle::body, nullptr, true);
    titles->addWidget(title_);
    titles->addWidget(subtitle_);
    header->addLayout(titles);
    top->addLayout(header);
    top->addStretch(1);
    auto* controls = new QHBoxLayout;
    controls->setSpacing(12);
    search_ = new QLineEdit;
    search_->setPlaceholderText(screen::qText(Text::searchPlaceholder));
    search_->setFixedWidth(240);
    // textChanged also fires when the text is set from code, so a programmatic search takes the
    // same path as typing.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        searchText_ = text.toStdString();  // as typed, not trimmed
        render();
    });
    controls->addWidget(search_);
    grouping_ = new QWidget;
    auto* groupingRow = new QHBoxLayout(grouping_);
    groupingRow->setContentsMargins(0, 0, 0, 0);
    groupingRow->setSpacing(6);
    groupingRow->addWidget(makeLabel(screen::qText(Text::groupingLabel), TextStyle::callout));
    groupingRow->addWidget(new InfoPopoverButtonWidget(
        {std::string(Text::groupingInfoTitle), std::string(Text::groupingInfoMessage), 280}));
    auto* segmentsHolder = new QWidget;
    segmentsHolder->setFixedWidth(400);
    segmentsHolder->setAccessibleName(screen::qText(Text::groupingLabel));
    segments_ = new QHBoxLayout(segmentsHolder);
    segments_->setContentsMargins(0, 0, 0, 0);
    segments_->setSpacing(0);
    // The group belongs to the view and not to the row of segments, so it outlives the buttons,
    // which renderFilters replaces when the offered filters change.
    segmentGroup_ = new QButtonGroup(this);
    segmentGroup_->setExclusive(true);
    groupingRow->addWidget(segmentsHolder);
    controls->addWidget(grouping_);
    top->addLayout(controls);
    column->addLayout(top);

    auto* split = new QSplitter(Qt::Horizontal);
    auto* listGroup = new QGroupBox;
    // Stored as a plain QWidget pointer; setKind casts it back to QGroupBox to set the title, so
    // this must remain a QGroupBox.
    listBox_ = listGroup;
    listGroup->setMinimumWidth(280);
    auto* listLayout = new QVBoxLayout(listGroup);
    auto* listScroll = new QScrollArea;
    listScroll->setWidgetResizable(true);
    listScroll->setFrameShape(QFrame::NoFrame);
    auto* listContent = new QWidget;
    list_ = new QVBoxLayout(listContent);
    list_->setContentsMargins(8, 8, 8, 8);
    list_->setSpacing(8);
    list_->setAlignment(Qt::AlignTop);
    listScroll->setWidget(listContent);
    listLayout->addWidget(listScroll);
    split->addWidget(listGroup);

    auto* detail = new QWidget;
    detail->setMinimumWidth(420);
    auto* detailColumn = new QVBoxLayout(detail);
    detailColumn->setContentsMargins(22, 4, 18, 8);
    detailColumn->setSpacing(16);
    // The placeholder and selection_ share this column, and renderDetail shows exactly one of them
    // at a time.
    noSelection_ =
        makeEmptyState(Text::noSelectionSymbol, Text::noSelectionTitle, Text::noSelectionMessage, 360);
    detailColumn->addWidget(noSelection_);
    selection_ = new QWidget;
    auto* selectionColumn = new QVBoxLayout(selection_);
    selectionColumn->setContentsMargins(0, 0, 0, 0);
    selectionColumn->setSpacing(16);
    auto* selectionHeader = new QVBoxLayout;
    selectionHeader->setSpacing(6);
    selectionTitle_ = makeLabel({}, TextStyle::title2, nullptr, false, true);
    selectionDetail_ = makeLabel({}, TextStyle::subheadline, nullptr, true);
    auto* badgeRow = new QHBoxLayout;
    badgeRow->setSpacing(8);
    groupingBadge_ = new StatusBadgeLabel;
    // The message stays empty until renderDetail knows the grouping state of a selected history
    // and calls setInfo.
    groupingInfo_ = new InfoPopoverButtonWidget({std::string(Text::groupingBadgeInfoTitle), {}, 280});
    badgeRow->addWidget(groupingBadge_);
    badgeRow->addWidget(groupingInfo_);
    badgeRow->addStretch(1);
    selectionHeader->addWidget(selectionTitle_);
    selectionHeader->addWidget(selectionDetail_);
    selectionHeader->addLayout(badgeRow);
    selectionColumn->addLayout(selectionHeader);
    auto* snapshotsBox = new QGroupBox(screen::qText(Text::snapshotsBoxTitle));
    auto* snapshotsLayout = new QVBoxLayout(snapshotsBox);
    auto* snapshotsScroll = new QScrollArea;
    snapshotsScroll->setWidgetResizable(true);
    snapshotsScroll->setFrameShape(QFrame::NoFrame);
    snapshotsScroll->setMinimumHeight(140);
    snapshotsScroll->setMaximumHeight(220);
    auto* snapshotsContent = new QWidget;
    snapshots_ = new QVBoxLayout(snapshotsContent);
    snapshots_->setContentsMargins(8, 8, 8, 8);
    snapshots_->setSpacing(8);
    snapshots_->setAlignment(Qt::AlignTop);
    snapshotsScroll->setWidget(snapshotsContent);
    snapshotsLayout->addWidget(snapshotsScroll);
    selectionColumn->addWidget(snapshotsBox);
    // Takes the member model_, because the constructor's parameter model was already moved from in
    // the initializer list.
    snapshotDetail_ = new SnapshotDetailColumnWidget(model_, mainExecutor, clock, pasteboard);
    selectionColumn->addWidget(snapshotDetail_, 1);
    detailColumn->addWidget(selection_, 1);
    split->addWidget(detail);
    // Pane 1, the detail side, takes the extra width when the window grows.
    split->setStretchFactor(1, 1);
    column->addWidget(split, 1);

    // Runs after the tree is complete, because it renders into the members set above. The
    // setVisible calls in the render steps also need widgets that already have a parent, since
    // showing a parentless widget opens it as a window of its own.
    setKind(kind);
    // Observing starts last, so a notification finds all the widgets in place. The changed field
    // is ignored and everything is rendered; the comparisons in renderList and renderDetail keep
    // that cheap.
    observation_ = model_->observe([this](AppModelField) { render(); });
}

// Also serves the constructor for the first drawing, when appeared_ is still false and the
// selection is therefore left alone.
void HistoryBrowserView::setKind(QuillstashKind kind) {
    kind_ = kind;
    const OfficeKindAppearance appearance = officeKindAppearance(kind);
    const HistoryBrowserTitles titles = historyBrowserTitles(kind);
    setWindowTitle(QString::fromStdString(titles.title));
    icon_->setPixmap(symbolIcon(appearance.symbol,
                                QColor(appearance.color.red, appearance.color.green, appearance.color.blue),
                                28)
                         .pixmap(28, 28));
    title_->setText(QString::fromStdString(titles.title));
    subtitle_->setText(QString::fromStdString(titles.subtitle));
    static_cast<QGroupBox*>(listBox_)->setTitle(QString::fromStdString(titles.listTitle));
    // Two kinds without histories give the same empty list and perhaps the same selection, so the
    // comparison in renderList would keep the old kind's empty message. Clearing the record forces
    // a redraw.
    shownList_.reset();
    // With no earlier identifiers, the render below does not take the switch of kind for a change
    // of histories. The check then runs once, from this method, and not a second time from render.
    kindHistoryIDs_.reset();
    render();
    if (appeared_) {
        ensureKindSelection();
    }
}

void HistoryBrowserView::setFilter(BindingFilterOption filter) {
    // Stored even when the current histories do not offer this filter; render works out the filter
    // in effect each time, so the choice can apply again later.
    filter_ = filter;
    render();
}

std::vector<BindingFilterOption> HistoryBrowserView::shownFilters() const {
    // isHidden reflects the explicit setVisible call in renderFilters, so the answer is right even
    // before the window itself is on screen, where isVisible would be false.
    return grouping_->isHidden() ? std::vector<BindingFilterOption>{} : shownFilters_;
}

void HistoryBrowserView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Later shows, such as after a hide, skip the check; from here on setKind and render run it
    // when the kind or the list of histories changes.
    if (!appeared_) {
        appeared_ = true;
        ensureKindSelection();
    }
}

void HistoryBrowserView::ensureKindSelection() {
    // An empty result means the selection can stay, and no task is started.
    const auto change =
        kindSelectionChange(inkvault::kindHistories(kind_, model_->histories()), model_->selectedHistoryID());
    if (change) {
        model_->startTask(model_->selectHistory(change->historyID));
    }
}

void HistoryBrowserView::render() {
    const std::vector<HistorySummary> histories = inkvault::kindHistories(kind_, model_->histories());
    // A change of the application's histories (captured, deleted, merged) checks the selection again.
    std::vector<UUID> ids = identifiers(histories);
    // False on the first render and on the one after setKind, when there is nothing to compare
    // with. For example, going from identifiers A, B to B alone gives true, while a changed text
    // in A gives false.
    const bool idsChanged = kindHistoryIDs_ && *kindHistoryIDs_ != ids;
    // Stored before anything is drawn or selected, so a render nested inside the selection request
    // below finds the identifiers already known and does not ask again.
    kindHistoryIDs_ = std::move(ids);

    const std::vector<BindingFilterOption> available = availableFilters(histories);
    const BindingFilterOption effective = effectiveFilter(filter_, available);
    renderFilters(available, effective);
    renderList(filteredHistories(histories, searchText_, filter_), model_->selectedHistoryID());
    renderDetail(selectedKindSummary(kind_, model_->selectedHistorySummary()));
    // Comes last, so the new list is already drawn when the selection request goes out.
    if (idsChanged && appeared_) {
        ensureKindSelection();
    }
}

void HistoryBrowserView::renderFilters(const std::vector<BindingFilterOption>& available,
                                       BindingFilterOption effective) {
    grouping_->setVisible(showsGroupingControls(available));
    // The buttons are rebuilt only for a different set of filters. An ordinary click on a segment
    // leaves the set as it is, so the clicked button survives its own signal.
    if (available != shownFilters_) {
        shownFilters_ = available;
        // buttons() returns a list by value, so removing from the group inside the loop does not
        // disturb the iteration.
        for (QAbstractButton* button : segmentGroup_->buttons()) {
            segmentGroup_->removeButton(button);
        }
        screen::clearLayout(segments_);
        for (const BindingFilterOption option : available) {
            auto* segment = new QPushButton(screen::qText(label(option)));
            segment->setCheckable(true);
            // The raw value kept on the button lets the loop below match it to the filter in
            // effect without a separate map.
            segment->setProperty("filter", QString::fromUtf8(rawValue(option).data()));
            // clicked is not emitted by setChecked, so marking a segment below does not call
            // setFilter and start another render.
            connect(segment, &QPushButton::clicked, this, [this, option] { setFilter(option); });
            segmentGroup_->addButton(segment);
            segments_->addWidget(segment);
        }
    }
    // The stored choice stays as it is; the segment of the filter in effect is the one shown.
    for (QAbstractButton* button : segmentGroup_->buttons()) {
        // The exclusive group ignores unchecking its checked button, but checking the new one
        // unchecks the old. The result is the same whichever of the two the loop reaches first.
        button->setChecked(button->property("filter").toString().toStdString() == rawValue(effective));
    }
}

void HistoryBrowserView::renderList(const std::vector<HistorySummary>& filtered,
                                    const std::optional<UUID>& selectedID) {
    // The selection is part of the comparison because each row widget gets its selected state when
    // it is created, so moving the selection needs new rows.
    auto shown = std::make_pair(filtered, selectedID);
    if (shownList_ == shown) {
        return;
    }
    shownList_ = std::move(shown);
    // Set before the branch for an empty list, so shownHistories() reports an empty list there
    // too.
    shownHistories_ = filtered;
    screen::clearLayout(list_);
    if (filtered.empty()) {
        // Worked out from all histories of the kind and not from filtered, which is empty here and
        // would say nothing about the filters on offer.
        const BindingFilterOption effective =
            effectiveFilter(filter_, availableFilters(inkvault::kindHistories(kind_, model_->histories())));
        const HistoryEmptyState state = historyEmptyState(kind_, searchText_, effective);
        list_->addWidget(
            makeEmptyState(HistoryBrowserText::emptyListSymbol, state.title, state.message, 220));
        return;
    }
    for (const HistorySummary& summary : filtered) {
        // The callbacks hold the identifier and the summary by value, because the list being
        // looped over is gone by the time a row is clicked.
        const UUID id = summary.id();
        list_->addWidget(new HistorySummaryRowWidget(
            summary, selectedID == id, [this, id] { model_->startTask(model_->selectHistory(id)); },
            [this, summary] { askToDelete(summary); }));
    }
}

void HistoryBrowserView::renderDetail(const std::optional<HistorySummary>& selected) {
    // Covers all three model values the pane shows. The record starts empty and differs from any
    // tuple, so the first call draws even when nothing is selected.
    auto shown = std::make_tuple(selected, model_->snapshotsForSelection(), model_->selectedSnapshotID());
    if (shownDetail_ == shown) {
        return;
    }
    shownDetail_ = std::move(shown);
    noSelection_->setVisible(!selected);
    selection_->setVisible(selected.has_value());
    // Done before the early return, so that no rows of the previous history stay behind in the
    // hidden pane.
    screen::clearLayout(snapshots_);
    if (!selected) {
        return;
    }
    const HistoryDisplayName name = historyDisplayName(selected->history, selected->firstSnapshotPreviewText);
    selectionTitle_->setText(QString::fromStdString(name.title));
    selectionDetail_->setText(QString::fromStdString(name.detail.value_or("")));
    // A hidden label takes no room in the layout, so a history without a detail text leaves no
    // blank line under its title.
    selectionDetail_->setVisible(name.detail.has_value());
    const GroupingBadge badge = groupingBadge(selected->history.bindingState);
    groupingBadge_->setBadge({std::string(badge.label), badge.tint});
    groupingInfo_->setInfo(
        {std::string(HistoryBrowserText::groupingBadgeInfoTitle), std::string(badge.explanation), 280});
    const auto selectedSnapshotID = model_->selectedSnapshotID();
    for (const SnapshotRecord& snapshot : model_->snapshotsForSelection()) {
        const UUID id = snapshot.id;
        snapshots_->addWidget(new SnapshotSelectionRowWidget(snapshot, selectedSnapshotID == id,
                                                             [this, id] { model_->selectSnapshot(id); }));
    }
}

void HistoryBrowserView::askToDelete(const HistorySummary& summary) {
    // Readable through pendingDeletion() for as long as the alert is open, since show returns only
    // with the answer.
    pendingDeletion_ = summary;
    const std::size_t answer = alerts_.show(
        {AlertContent::Style::warning,
         std::string(HistoryBrowserText::deleteAlertTitle),
         historyDeletionMessage(summary),
         {std::string(HistoryBrowserText::deleteButton), std::string(HistoryBrowserText::cancelButton)}});
    // However the alert was dismissed, nothing is pending any more.
    pendingDeletion_.reset();
    // Answer 0 is the first button in the list above, the one that deletes; any other answer
    // leaves the history alone.
    if (answer == 0) {
        model_->startTask(model_->deleteHistory(summary));
    }
}

}  // namespace inkvault
