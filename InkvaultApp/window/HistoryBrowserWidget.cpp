/*
 * Shows the histories of one kind in a list beside a scrolling detail pane, drawing rows through
 * item models and delegates in place of one widget per row. Model notifications are sorted by
 * field: a change of histories or of the selected history runs render(), while a change of
 * snapshots runs renderDetail() alone. Both list steps keep the texts of rows whose record did not
 * change and work out the selection colours anew each time. selectionSchedule_ is told about
 * shows, hides, kind changes and listed histories, and its answers decide when
 * ensureKindSelection() runs. Deleting goes through an alert whose event loop can change the model
 * or destroy this widget, so the code checks both afterwards.
 */
#include "InkvaultApp/window/HistoryBrowserWidget.hpp"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <unordered_map>

#include "InkvaultApp/app/HistoryDisplayName.hpp"
#include "InkvaultApp/views/OfficeKindAppearance.hpp"
#include "InkvaultApp/window/ScreenLabels.hpp"
#include "InkvaultApp/window/ScreenWidgets.hpp"
#include "InkvaultApp/window/SharedSmallViewWidget.hpp"
#include "InkvaultApp/window/SnapshotDetailColumnWidget.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"

namespace inkvault {

namespace {

// The order of the histories is kept, so whoever receives the identifiers can also tell a
// reordering.
std::vector<UUID> identifiers(const std::vector<HistorySummary>& histories) {
    std::vector<UUID> ids;
    std::transform(histories.begin(), histories.end(), std::back_inserter(ids),
                   [](const HistorySummary& summary) { return summary.id(); });
    return ids;
}

/// The snapshots box's list: as tall as its rows, at least 140 and at most 220 points.
constexpr int snapshotListMinimumHeight = 140;
constexpr int snapshotListMaximumHeight = 220;

}  // namespace

// Builds the tree once, then draws it through setKind, then starts observing. Models and delegates
// are created as children of their list views and go away with them.
HistoryBrowserWidget::HistoryBrowserWidget(std::shared_ptr<AppModel> model, QuillstashKind kind,
                                           MainExecutor& mainExecutor, const Clock& clock,
                                           Pasteboard& pasteboard, Alerts& alerts, QWidget* parent)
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
    // Keeps the title on a single line, so a narrow window does not break it into several.
    title_->setWordWrap(false);
    subtitle_ = makeLabel({}, TextStyle::body, nullptr, true);
    titles->addWidget(title_);
    titles->addWidget(subtitle_);
    // The stretch here and on the next line gives the titles the spare width, while the search
    // field and the segments keep their fixed widths.
    header->addLayout(titles, 1);
    top->addLayout(header, 1);
    auto* controls = new QHBoxLayout;
    controls->setSpacing(12);
    search_ = new QLineEdit;
    search_->setPlaceholderText(screen::qText(Text::searchPlaceholder));
    search_->setFixedWidth(240);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        searchText_ = text.toStdString();  // as typed, not trimmed
        render();
    });
    controls->addWidget(search_, 0, Qt::AlignVCenter);
    grouping_ = new QWidget;
    auto* groupingRow = new QHBoxLayout(grouping_);
    groupingRow->setContentsMargins(0, 0, 0, 0);
    groupingRow->setSpacing(6);
    auto* groupingLabel = makeLabel(screen::qText(Text::groupingLabel), TextStyle::callout);
    groupingLabel->setWordWrap(false);
    groupingRow->addWidget(groupingLabel);
    groupingRow->addWidget(new InfoPopoverButtonWidget(
        {std::string(Text::groupingInfoTitle), std::string(Text::groupingInfoMessage), 280}));
    auto* segmentsHolder = new QWidget;
    segmentsHolder->setFixedWidth(400);
    segmentsHolder->setAccessibleName(screen::qText(Text::groupingLabel));
    segments_ = new QHBoxLayout(segmentsHolder);
    segments_->setContentsMargins(0, 0, 0, 0);
    segments_->setSpacing(0);
    // Owned by the widget itself, because renderFilters throws the buttons away and fills the same
    // group again.
    segmentGroup_ = new QButtonGroup(this);
    segmentGroup_->setExclusive(true);
    groupingRow->addWidget(segmentsHolder);
    controls->addWidget(grouping_, 0, Qt::AlignVCenter);
    top->addLayout(controls);
    column->addLayout(top);

    auto* split = new QSplitter(Qt::Horizontal);
    // Stops the user from dragging either pane down to nothing; the minimum widths of 280 and 420
    // hold instead.
    split->setChildrenCollapsible(false);

    // The list column: the list of histories is its one scroll.
    auto* listGroup = new QGroupBox;
    // setKind casts this pointer back to QGroupBox for the title, so the type created here has to
    // match.
    listBox_ = listGroup;
    listGroup->setMinimumWidth(280);
    auto* listLayout = new QVBoxLayout(listGroup);
    listLayout->setContentsMargins(4, 4, 4, 4);
    // Holds the list and, once one was needed, the empty message; renderList chooses which page is
    // in front. The list page stays alive behind the message.
    listStack_ = new QStackedWidget;
    historyList_ = new RowListView;
    historyRows_ = new HistoryListModel(historyList_);
    historyList_->setModel(historyRows_);
    // The delegate's callback and the view's second action below both go to askToDeleteRow, so
    // each way of deleting gets the same row check and the same alert.
    historyList_->setItemDelegate(
        new HistorySummaryRowDelegate(historyList_, [this](int row) { askToDeleteRow(row); }));
    historyList_->setActions(
        [this](int row) {
            // The row number is turned into an identifier at once, because rows can move while the
            // selection task runs.
            const UUID id = historyRows_->row(row).id;
            // Choosing the row that is already selected starts no task, so the model is not asked
            // to load the same history again.
            if (model_->selectedHistoryID() != id) {
                model_->startTask(model_->selectHistory(id));
            }
        },
        [this](int row) { askToDeleteRow(row); });
    // The view gets the button's rectangle from the delegate's own function, so the two cannot
    // disagree about where the button lies.
    historyList_->setButtonArea(&HistorySummaryRowDelegate::deleteButtonRect);
    listStack_->addWidget(historyList_);
    listLayout->addWidget(listStack_);
    split->addWidget(listGroup);

    // The detail column: header, snapshots and the snapshot's sections scroll together.
    detailScroll_ = new QScrollArea;
    detailScroll_->setWidgetResizable(true);
    detailScroll_->setFrameShape(QFrame::NoFrame);
    detailScroll_->setMinimumWidth(420);
    auto* detail = new QWidget;
    auto* detailColumn = new QVBoxLayout(detail);
    detailColumn->setContentsMargins(22, 4, 18, 8);
    detailColumn->setSpacing(16);
    // Sits in the same column as selection_; renderDetail hides one when it shows the other.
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
    // Created with an empty explanation, which renderDetail replaces once a history is selected.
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
    snapshotsLayout->setContentsMargins(4, 4, 4, 4);
    snapshotList_ = new RowListView;
    // Lets the view measure one row and use that size for all, so the delegate must give every
    // snapshot row the same height.
    snapshotList_->setUniformItemSizes(true);
    snapshotRows_ = new SnapshotListModel(snapshotList_);
    snapshotList_->setModel(snapshotRows_);
    snapshotList_->setItemDelegate(new SnapshotSelectionRowDelegate(snapshotList_));
    snapshotList_->setActions([this](int row) {
        const UUID id = snapshotRows_->row(row).id;
        // Skips the model when the snapshot is already the selected one, which avoids a needless
        // round of notifications.
        if (model_->selectedSnapshotID() != id) {
            model_->selectSnapshot(id);
        }
    });
    // A starting height only; fitSnapshotList adjusts it at the end of each renderDetail.
    snapshotList_->setFixedHeight(snapshotListMinimumHeight);
    snapshotsLayout->addWidget(snapshotList_);
    selectionColumn->addWidget(snapshotsBox);
    // Uses the member, since the parameter model was emptied by the move in the initializer list.
    snapshotDetail_ = new SnapshotDetailColumnWidget(model_, mainExecutor, clock, pasteboard);
    selectionColumn->addWidget(snapshotDetail_);
    detailColumn->addWidget(selection_);
    // Takes up the space left under short content, so the header and the boxes stay at the top of
    // the pane.
    detailColumn->addStretch(1);
    detailScroll_->setWidget(detail);
    split->addWidget(detailScroll_);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    // These are starting widths; with stretch factors 0 and 1, room gained later goes to the
    // detail pane.
    split->setSizes({320, 900});
    column->addWidget(split, 1);

    // Must follow the construction above, because it renders into those members, and must precede
    // observe, so that the first notification meets a finished screen.
    setKind(kind);
    observation_ = model_->observe([this](AppModelField field) {
        // Each field that render or renderDetail reads from the model needs a case here; without
        // one, its changes would not reach the screen until something else caused a drawing.
        switch (field) {
            case AppModelField::histories:
            // Both change the rows as well as the pane, so they need the full render, which itself
            // ends by drawing the detail.
            case AppModelField::selectedHistoryID:
                render();
                break;
            case AppModelField::snapshotsForSelection:
            case AppModelField::selectedSnapshotID:
                renderDetail();
                break;
            default:
                break;
        }
    });
}

HistoryBrowserWidget::~HistoryBrowserWidget() = default;

void HistoryBrowserWidget::setKind(QuillstashKind kind) {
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
    // The schedule hears of the new kind before render hands it that kind's identifiers. Its
    // answer is kept until after the drawing, so the selection request follows the new list.
    const bool check = selectionSchedule_.kindChanged();
    // Forces a fresh empty message for the new kind if its list turns out to be empty.
    shownEmptyState_.reset();
    render();
    if (check) {
        ensureKindSelection();
    }
}

void HistoryBrowserWidget::setFilter(BindingFilterOption filter) {
    // The choice is kept even if the present histories do not offer it; the filter in effect is
    // derived again at each render.
    filter_ = filter;
    render();
}

std::vector<BindingFilterOption> HistoryBrowserWidget::shownFilters() const {
    // Asks for the explicit hidden flag and not for isVisible, which would be false while the
    // window itself is not shown.
    return grouping_->isHidden() ? std::vector<BindingFilterOption>{} : shownFilters_;
}

void HistoryBrowserWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Every show is reported, and the schedule answers whether this one calls for a selection
    // check.
    if (selectionSchedule_.screenShown()) {
        ensureKindSelection();
    }
}

void HistoryBrowserWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Tells the schedule that the screen is gone, so that its later answers can take this into
    // account.
    selectionSchedule_.screenHidden();
}

void HistoryBrowserWidget::ensureKindSelection() {
    const auto change =
        kindSelectionChange(inkvault::kindHistories(kind_, model_->histories()), model_->selectedHistoryID());
    // No value means that the present selection may stay, and then no task is started.
    if (change) {
        model_->startTask(model_->selectHistory(change->historyID));
    }
}

void HistoryBrowserWidget::render() {
    const std::vector<HistorySummary> histories = inkvault::kindHistories(kind_, model_->histories());
    // A change of the application's histories (captured, deleted, merged) checks the selection
    // again while the screen is on screen.
    const bool check = selectionSchedule_.historiesListed(identifiers(histories));

    const std::vector<BindingFilterOption> available = availableFilters(histories);
    const BindingFilterOption effective = effectiveFilter(filter_, available);
    renderFilters(available, effective);
    // Gets all histories of the kind and filters them itself, because the empty message needs the
    // unfiltered list as well.
    renderList(histories);
    renderDetail();
    // The answer was taken before the drawing but is acted on after it, so a render caused by the
    // selection request starts from a finished one.
    if (check) {
        ensureKindSelection();
    }
}

void HistoryBrowserWidget::renderFilters(const std::vector<BindingFilterOption>& available,
                                         BindingFilterOption effective) {
    grouping_->setVisible(showsGroupingControls(available));
    // Clicking a segment does not change the set on offer, so the button that sent the click is
    // not removed while its signal is being handled.
    if (available != shownFilters_) {
        shownFilters_ = available;
        // The loop runs over a list returned by value, so taking buttons out of the group does not
        // upset it.
        for (QAbstractButton* button : segmentGroup_->buttons()) {
            segmentGroup_->removeButton(button);
        }
        screen::clearLayout(segments_);
        for (const BindingFilterOption option : available) {
            auto* segment = new QPushButton(screen::qText(label(option)));
            segment->setCheckable(true);
            segment->setProperty("filter", QString::fromUtf8(rawValue(option).data()));
            // Listens to clicked and not to toggled, because the setChecked calls below would
            // otherwise come back here as user choices.
            connect(segment, &QPushButton::clicked, this, [this, option] { setFilter(option); });
            segmentGroup_->addButton(segment);
            segments_->addWidget(segment);
        }
    }
    // The stored choice stays as it is; the segment of the filter in effect is the one shown.
    for (QAbstractButton* button : segmentGroup_->buttons()) {
        // The raw value stored on the button identifies its filter, so no table from buttons to
        // options has to be kept in step.
        const bool checked = button->property("filter").toString().toStdString() == rawValue(effective);
        if (button->isChecked() != checked) {
            // When the effective filter moves from the first segment to the second, the exclusive
            // group refuses to uncheck the first, then checking the second releases it.
            button->setChecked(checked);
        }
    }
}

// Builds the new rows from cached texts where it can, replaces the model's rows, and then brings
// either the list or an empty message to the front.
void HistoryBrowserWidget::renderList(const std::vector<HistorySummary>& kindHistories) {
    std::vector<HistorySummary> filtered = filteredHistories(kindHistories, searchText_, filter_);
    const std::optional<UUID> selectedID = model_->selectedHistoryID();
    // A row's texts are made again only when its history changed; the selection only recolours it.
    std::unordered_map<UUID, std::pair<HistorySummary, HistorySummaryRowView>> made;
    std::vector<HistoryListRow> rows;
    rows.reserve(filtered.size());
    for (const HistorySummary& summary : filtered) {
        // The cached view counts only if the whole summary is equal, not just the identifier, so a
        // history with a changed content gets new texts.
        const auto known = historyRowTexts_.find(summary.id());
        HistorySummaryRowView view = known != historyRowTexts_.end() && known->second.first == summary
                                         ? known->second.second
                                         : historySummaryRowView(summary, false);
        // The view is copied into the cache before its chrome is set, so the cached copy carries
        // no selection and fits the row whether or not it is selected next time.
        made.emplace(summary.id(), std::pair(summary, view));
        // With nothing selected the comparison is false for every row, since an empty optional
        // equals no identifier.
        view.chrome = historySummaryRowChrome(summary.id() == selectedID);
        rows.push_back({summary.id(), std::move(view)});
    }
    // Replaces the cache rather than adding to it, so it holds just the listed histories. A row
    // that a search hides loses its texts and gets them made again when the search is cleared.
    historyRowTexts_ = std::move(made);
    shownHistories_ = std::move(filtered);
    historyRows_->setRows(std::move(rows));
    // Must come after setRows, because indexOf looks in the new rows. A selected history that the
    // filter hides has no row, and the view is then told that none is chosen.
    historyList_->showChosenRow(selectedID ? historyRows_->indexOf(*selectedID) : std::nullopt);

    if (!shownHistories_.empty()) {
        listStack_->setCurrentWidget(historyList_);
        return;
    }
    // Derived from all histories of the kind, as the filtered list is empty here and offers no
    // filters to go by.
    const BindingFilterOption effective = effectiveFilter(filter_, availableFilters(kindHistories));
    const HistoryEmptyState state = historyEmptyState(kind_, searchText_, effective);
    // An equal state keeps the present message widget, so typing on in a search without matches
    // does not rebuild it unless the wording changes.
    if (shownEmptyState_ != state) {
        shownEmptyState_ = state;
        if (emptyList_) {
            listStack_->removeWidget(emptyList_);
            // removeWidget takes the page out of the stack without deleting it, so it has to be
            // released here; deleteLater waits until control is back in the event loop.
            emptyList_->deleteLater();
        }
        emptyList_ = makeEmptyState(HistoryBrowserText::emptyListSymbol, state.title, state.message, 220);
        listStack_->addWidget(emptyList_);
    }
    listStack_->setCurrentWidget(emptyList_);
}

// Runs at the end of render and also alone when just the snapshots or their selection changed. The
// header and the rows are updated separately, so choosing another snapshot leaves the header as it
// is.
void HistoryBrowserWidget::renderDetail() {
    const std::optional<HistorySummary> selected =
        selectedKindSummary(kind_, model_->selectedHistorySummary());
    // An empty shownHeader_ passes this test, so the first call sets the visibility of both panes
    // even when nothing is selected.
    if (!shownHeader_ || *shownHeader_ != selected) {
        shownHeader_ = selected;
        noSelection_->setVisible(!selected);
        selection_->setVisible(selected.has_value());
        if (selected) {
            const HistoryDisplayName name =
                historyDisplayName(selected->history, selected->firstSnapshotPreviewText);
            selectionTitle_->setText(QString::fromStdString(name.title));
            selectionDetail_->setText(QString::fromStdString(name.detail.value_or("")));
            selectionDetail_->setVisible(name.detail.has_value());
            const GroupingBadge badge = groupingBadge(selected->history.bindingState);
            groupingBadge_->setBadge({std::string(badge.label), badge.tint});
            groupingInfo_->setInfo({std::string(HistoryBrowserText::groupingBadgeInfoTitle),
                                    std::string(badge.explanation), 280});
        }
    }

    // Stays empty when no history of this kind is selected, and setRows then clears whatever the
    // previous selection had listed.
    std::vector<SnapshotListRow> rows;
    const std::optional<UUID> selectedSnapshotID = model_->selectedSnapshotID();
    std::unordered_map<UUID, std::pair<SnapshotRecord, SnapshotSelectionRowView>> made;
    if (selected) {
        const auto& snapshots = model_->snapshotsForSelection();
        rows.reserve(snapshots.size());
        // A row's texts (a date each) are made again only when its snapshot changed.
        for (const SnapshotRecord& snapshot : snapshots) {
            const auto known = snapshotRowTexts_.find(snapshot.id);
            SnapshotSelectionRowView view =
                known != snapshotRowTexts_.end() && known->second.first == snapshot
                    ? known->second.second
                    : snapshotSelectionRowView(snapshot, false);
            // Cached before the chrome is applied, as in renderList, so choosing another snapshot
            // recolours rows without formatting their dates again.
            made.emplace(snapshot.id, std::pair(snapshot, view));
            view.chrome = snapshotSelectionRowChrome(snapshot.id == selectedSnapshotID);
            rows.push_back({snapshot.id, std::move(view)});
        }
    }
    // Snapshots of the history shown before drop out here, so the cache does not grow as the user
    // moves through the list.
    snapshotRowTexts_ = std::move(made);
    snapshotRows_->setRows(std::move(rows));
    snapshotList_->showChosenRow(selectedSnapshotID ? snapshotRows_->indexOf(*selectedSnapshotID)
                                                    : std::nullopt);
    // Has to follow setRows, because the height is measured from the rows now in the list.
    fitSnapshotList();
}

// Adds 2 to the height of the rows and clamps the sum to 140 to 220. Rows of 100 give 102 and so
// 140, rows of 180 give 182, and rows of 219 give 221 and so 220, after which the list scrolls.
void HistoryBrowserWidget::fitSnapshotList() {
    const int height = std::clamp(snapshotList_->contentHeight(snapshotListMaximumHeight) + 2,
                                  snapshotListMinimumHeight, snapshotListMaximumHeight);
    // The minimum height is tested too, because height() can match by chance of layout while the
    // fixed height is still another one. Equal values skip the call and the new layout it would
    // cause.
    if (snapshotList_->height() != height || snapshotList_->minimumHeight() != height) {
        snapshotList_->setFixedHeight(height);
    }
}

void HistoryBrowserWidget::askToDeleteRow(int row) {
    // Guards the lookup below against a row number that no longer exists in the model.
    if (row < 0 || row >= historyRows_->rowCount()) {
        return;
    }
    const UUID id = historyRows_->row(row).id;
    // Goes by identifier to get the full summary, which the row itself does not carry. If it is
    // not found, no alert appears.
    const auto found = std::find_if(shownHistories_.begin(), shownHistories_.end(),
                                    [&](const HistorySummary& summary) { return summary.id() == id; });
    if (found != shownHistories_.end()) {
        askToDelete(*found);  // a copy: the alert's event loop renders new lists
    }
}

// Takes its own copy, so the summary named in the alert stays the same while the lists behind it
// are replaced.
void HistoryBrowserWidget::askToDelete(HistorySummary summary) {
    const UUID id = summary.id();
    pendingDeletion_ = summary;
    // Becomes null if this widget is destroyed while the alert is open.
    const QPointer<HistoryBrowserWidget> self(this);
    // Blocks until the alert is answered, running an event loop meanwhile. Index 1, the cancel
    // button, is both the default and the cancel choice, so deleting needs a deliberate choice of
    // button 0.
    const std::size_t answer = alerts_.show({
        AlertContent::Style::warning,
        std::string(HistoryBrowserText::deleteAlertTitle),
        historyDeletionMessage(summary),
        {std::string(HistoryBrowserText::deleteButton), std::string(HistoryBrowserText::cancelButton)},
        /*defaultButton=*/1,
        /*cancelButton=*/1,
    });
    // Has to come before any use of a member, as there is no object left to read or write in this
    // case.
    if (!self) {
        return;
    }
    // However the alert was dismissed, nothing is pending any more.
    pendingDeletion_.reset();
    if (answer != 0) {
        return;
    }
    // The history the alert named, wherever it is listed now; the summary is the one the user saw.
    const auto& histories = model_->histories();
    // Looks through the histories of all kinds, read after the alert closed. If the history was
    // deleted or merged away in the meantime, the user gets a message and no deletion is started.
    if (std::none_of(histories.begin(), histories.end(),
                     [&](const HistorySummary& entry) { return entry.id() == id; })) {
        model_->lastErrorMessage.set(AppModel::deletedHistoryGoneMessage(summary));
        return;
    }
    // The summary is given away in its last use; the message above, which also needs it, is on a
    // path that has already returned.
    model_->startTask(model_->deleteHistory(std::move(summary)));
}

}  // namespace inkvault
