/*
 * Shows the settings screen as a scrolling form and keeps it in step with the model. The
 * constructor builds the fixed widgets once; render() then fills in whatever depends on the model,
 * and runs again when an observed field that matters here changes. User actions go the other way,
 * as model tasks, a section change or shell callbacks, and their results come back through the
 * observation. Maintenance statistics are requested each time the screen is shown, and that task
 * is cancelled when it is hidden or destroyed.
 */
#include "InkvaultApp/window/SettingsWidget.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "InkvaultApp/views/SoftwareUpdate.hpp"
#include "InkvaultApp/window/SharedSmallViewWidget.hpp"
#include "InkvaultApp/window/ViewStyle.hpp"

namespace inkvault {

namespace {

// Returns the box and, through `rows`, the layout to fill; the box owns that layout, so the
// pointer is valid as long as the box is.
QGroupBox* makeSection(std::string_view header, QVBoxLayout*& rows) {
    auto* section = new QGroupBox(qTitle(header));
    rows = new QVBoxLayout(section);
    rows->setSpacing(10);
    return section;
}

/// A section's first row: its title and an info button, pushed to the leading edge.
QHBoxLayout* makeHeaderRow(std::string_view title, InfoPopoverButton info) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(makeViewLabel(qText(title), TextStyle::headline));
    row->addWidget(new InfoPopoverButtonWidget(std::move(info), nullptr, /*togglesOnClick=*/false));
    row->addStretch(1);
    return row;
}

// Puts a blank line between entries but none before the first or after the last: "A" and "B"
// become "A", an empty line, "B". An empty list gives an empty string.
std::string joinedLines(const std::vector<std::string_view>& lines) {
    std::string text;
    for (const auto line : lines) {
        text += (text.empty() ? "" : "\n\n") + std::string(line);
    }
    return text;
}

// The model fields that lead to a redraw. When render() starts to depend on another field, add it
// here too, or the screen keeps the old value until one of these changes.
bool isSettingsField(AppModelField field) {
    switch (field) {
        case AppModelField::settings:
        case AppModelField::serviceState:
        case AppModelField::maintenanceStats:
        case AppModelField::maintenanceStatsIsLoading:
        case AppModelField::maintenanceStatsError:
        case AppModelField::recoveryArtifactCleanupSummary:
        case AppModelField::recoveryArtifactCleanupIsRunning:
            return true;
        default:
            return false;
    }
}

}  // namespace

SettingsWidget::SettingsWidget(std::shared_ptr<AppModel> model, SettingsShellActions actions,
                               std::optional<BundleVersion> bundleVersion, QWidget* parent)
    : QScrollArea(parent),
      model_(std::move(model)),
      actions_(std::move(actions)),
      bundleVersion_(std::move(bundleVersion)) {
    setWindowTitle(qText(SettingsPresentation::navigationTitle));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    auto* form = new QVBoxLayout(page);
    form->setContentsMargins(24, 24, 24, 24);
    form->setSpacing(18);
    form->addWidget(makeViewLabel(qText(SettingsPresentation::navigationTitle), TextStyle::title3,
                                  ViewColor::primary, false, true));

    // App Behavior
    form->addWidget(makeSection(SettingsPresentation::appBehaviorHeader, appBehavior_));
    // The callback holds the model weakly, so the toggle does not keep it alive; once the model is
    // gone, a switch does nothing. setModelValue() in render() later brings the toggle to the
    // model's value.
    launchAtLogin_ = new AsyncToggleWidget(
        std::string(SettingsPresentation::launchAtLoginTitle), model_->settings().launchAtLoginEnabled,
        [model = std::weak_ptr(model_)](bool enabled) {
            if (const auto strong = model.lock()) {
                strong->startTask(strong->setLaunchAtLoginEnabled(enabled));
            }
        });
    appBehavior_->addWidget(launchAtLogin_);
    appBehavior_->addWidget(makeViewLabel(qText(SettingsPresentation::helperExplanation), TextStyle::callout,
                                          ViewColor::secondary, true));
    openLoginItems_ = new QPushButton(qTitle(SettingsPresentation::openLoginItemsTitle));
    // At this point the button has index 2. The first render() inserts the two state labels at 2
    // and 3, which moves it to index 4.
    appBehavior_->addWidget(openLoginItems_, 0, Qt::AlignLeft);  // the fifth row, shown only when needed
    connect(openLoginItems_, &QPushButton::clicked, this,
            [this] { model_->startTask(model_->openLoginItemsSettings()); });

    // Recovery Sources
    QVBoxLayout* sources = nullptr;
    form->addWidget(makeSection(SettingsPresentation::recoverySourcesHeader, sources));
    sources->addWidget(makeViewLabel(qText(SettingsPresentation::recoverySourcesText), TextStyle::body,
                                     ViewColor::secondary, true));
    auto* manage = new QPushButton(qTitle(SettingsPresentation::manageWatchedLocationsTitle));
    // Navigation goes through the model: the main window follows `selectedSection`, so this screen
    // needs no pointer to the window.
    connect(manage, &QPushButton::clicked, this,
            [this] { model_->selectedSection.set(AppSection::watchedLocations); });
    sources->addWidget(manage, 0, Qt::AlignLeft);

    // About & Support
    QVBoxLayout* about = nullptr;
    form->addWidget(makeSection(SettingsPresentation::aboutHeader, about));
    about->addWidget(makeViewLabel(qText(SettingsPresentation::aboutText), TextStyle::callout,
                                   ViewColor::secondary, true));
    auto* aboutRow = new QHBoxLayout;
    aboutRow->setSpacing(12);
    // Buttons join the row in the order of the calls, which is why the version label, added
    // between two calls, stands before the update button. An empty action is accepted: the button
    // appears and its click does nothing.
    const auto addButton = [this, aboutRow](std::string_view title, std::function<void()> action) {
        auto* button = new QPushButton(qTitle(title));
        connect(button, &QPushButton::clicked, this, [action = std::move(action)] {
            if (action) {
                action();
            }
        });
        aboutRow->addWidget(button);
    };
    addButton(SettingsPresentation::aboutButtonTitle, actions_.showAboutPanel);
    addButton(SettingsPresentation::contactSupportTitle, actions_.openSupportMail);
    version_ = makeViewLabel({}, TextStyle::callout, ViewColor::secondary);
    aboutRow->addWidget(version_);
    addButton(SettingsPresentation::checkForUpdatesTitle, actions_.checkForUpdates);
    aboutRow->addStretch(1);
    about->addLayout(aboutRow);

    // Recovery artifact cleanup
    auto* cleanup = new QGroupBox;
    auto* cleanupRows = new QVBoxLayout(cleanup);
    cleanupRows->setSpacing(12);
    cleanupRows->addLayout(makeHeaderRow(RecoveryArtifactCleanupSection::title,
                                         {std::string(RecoveryArtifactCleanupSection::title),
                                          joinedLines(RecoveryArtifactCleanupSection::infoLines()),
                                          RecoveryArtifactCleanupSection::infoWidth}));
    // Title, message and button start without text; render() supplies it from the cleanup section.
    cleanupTitle_ = makeViewLabel({}, TextStyle::subheadline, ViewColor::primary, true, true);
    cleanupRows->addWidget(cleanupTitle_);
    cleanupMessage_ = makeViewLabel({}, TextStyle::body, ViewColor::secondary, true);
    cleanupRows->addWidget(cleanupMessage_);
    cleanupButton_ = new QPushButton;
    connect(cleanupButton_, &QPushButton::clicked, this,
            [this] { model_->startTask(model_->requestRecoveryArtifactCleanup()); });
    cleanupRows->addWidget(cleanupButton_, 0, Qt::AlignLeft);
    form->addWidget(cleanup);

    // Storage & Maintenance
    auto* storage = new QGroupBox;
    auto* storageRows = new QVBoxLayout(storage);
    storageRows->setSpacing(14);
    storageRows->addLayout(makeHeaderRow(
        StorageMaintenanceSection::title,
        {std::string(StorageMaintenanceSection::title), std::string(StorageMaintenanceSection::infoText),
         StorageMaintenanceSection::infoWidth}));
    auto* picker = new QHBoxLayout;
    picker->addWidget(makeViewLabel(qText(StorageMaintenanceSection::pickerLabel), TextStyle::body));
    retentionPicker_ = new QComboBox;
    // An empty input is enough here because just the list of options is used. Each item stores its
    // policy as an integer, so render() finds the row by policy and not by its position.
    for (const auto& option : storageMaintenanceSection({}).options) {
        retentionPicker_->addItem(qText(option.label), static_cast<int>(option.policy));
    }
    picker->addWidget(retentionPicker_);
    picker->addStretch(1);
    storageRows->addLayout(picker);
    // Only a choice of the user (`activated`) is stored; the picker itself keeps showing the stored
    // policy until the model publishes the new one.
    connect(retentionPicker_, &QComboBox::activated, this, [this](int index) {
        const auto policy = static_cast<SnapshotRetentionPolicy>(retentionPicker_->itemData(index).toInt());
        // Moves the picker back to the stored policy. The choice was read from `index` beforehand,
        // and setCurrentIndex() does not emit `activated`, so this handler is not entered again.
        render();
        model_->startTask(model_->setSnapshotRetentionPolicy(policy));
    });
    retentionSubtitle_ = makeViewLabel({}, TextStyle::callout, ViewColor::secondary, true);
    storageRows->addWidget(retentionSubtitle_);
    storageRows->addWidget(makeViewLabel(qText(StorageMaintenanceSection::manualDeletionText),
                                         TextStyle::callout, ViewColor::secondary, true));
    // Holds at most one widget, which renderStatistics() replaces as a whole; a layout of its own
    // keeps that swap away from the rows above.
    statisticsSlot_ = new QVBoxLayout;
    statisticsSlot_->setContentsMargins(0, 0, 0, 0);
    storageRows->addLayout(statisticsSlot_);
    form->addWidget(storage);
    form->addStretch(1);
    // The scroll area takes ownership of the page. Qt requires the page's layout to be in place
    // before this call.
    setWidget(page);

    // Observation starts after every widget above exists, since render() uses their pointers
    // without checking them. The direct call below draws the first state without waiting for a
    // change.
    observation_ = model_->observe([this](AppModelField field) {
        if (isSettingsField(field)) {
            render();
        }
    });
    render();
}

// Covers destruction while the screen is still visible: the base class destructors can no longer
// reach this class's hideEvent(), so the task is cancelled here.
SettingsWidget::~SettingsWidget() {
    if (appearanceTask_) {
        appearanceTask_->cancel();
    }
}

void SettingsWidget::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    appearanceTask_ = model_->startTask(model_->loadMaintenanceStats(false));
}

// The handle is dropped after the cancel, so the destructor does not cancel the same task a second
// time.
void SettingsWidget::hideEvent(QHideEvent* event) {
    if (appearanceTask_) {
        appearanceTask_->cancel();
        appearanceTask_.reset();
    }
    QScrollArea::hideEvent(event);
}

// Derives everything shown from the model's current state, so it can run at any time and any
// number of times. Metadata labels and statistics are compared with what was drawn last and
// rebuilt on a difference; the other widgets are simply set again.
void SettingsWidget::render() {
    const auto settings = settingsPresentation(settingsInput(*model_, bundleVersion_));
    launchAtLogin_->setModelValue(settings.launchAtLoginEnabled);
    // Swaps one metadata label in place. `shown` is empty before the first call and so differs
    // from any label, which makes that call build the widget.
    const auto replace = [this](QWidget*& slot, std::optional<MetadataLabel>& shown,
                                const MetadataLabel& label, int index) {
        if (shown == label) {
            return;
        }
        shown = label;
        if (slot) {
            // The old widget leaves the layout before the new one goes in, so `index` still counts
            // the right rows. It is hidden at once because deleteLater() keeps it until control
            // returns to the event loop.
            appBehavior_->removeWidget(slot);
            slot->hide();
            slot->deleteLater();
        }
        slot = makeMetadataLabelWidget(label);
        appBehavior_->insertWidget(index, slot);
    };
    // On the first run the order matters: the rows are toggle 0, explanation 1, button 2, and
    // index 3 exists as a place between the label and the button just after the first insertion.
    // Later, replacing the label at 2 briefly moves the other to 2, and the insertion pushes it
    // back to 3.
    replace(registrationState_, shownRegistrationState_, settings.registrationState, 2);
    replace(menuBarMonitor_, shownMenuBarMonitor_, settings.menuBarMonitor, 3);
    openLoginItems_->setVisible(settings.showsOpenLoginItemsSettings);
    version_->setText(qText(settings.versionText));
    version_->setAccessibleName(qText(settings.versionAccessibilityLabel));

    // Both sections below are computed from this one input, so they describe the same state of the
    // model.
    const auto input = cleanupStorageMaintenanceInput(*model_);
    const auto cleanup = recoveryArtifactCleanupSection(input);
    cleanupTitle_->setText(qText(cleanup.statusTitle));
    cleanupMessage_->setText(qText(cleanup.statusMessage));
    // Without a button in the section, the widget is hidden and keeps its last title and enabled
    // state until a later section has one.
    cleanupButton_->setVisible(cleanup.button.has_value());
    if (cleanup.button) {
        cleanupButton_->setText(qTitle(cleanup.button->title));
        cleanupButton_->setEnabled(cleanup.button->isEnabled);
    }

    const auto storage = storageMaintenanceSection(input);
    // findData() gives -1 for a policy that is not among the items, and setCurrentIndex(-1) leaves
    // the picker with no selection.
    retentionPicker_->setCurrentIndex(retentionPicker_->findData(static_cast<int>(storage.selectedPolicy)));
    retentionSubtitle_->setText(qText(storage.policySubtitle));
    renderStatistics(storage.statistics);
}

// Rebuilds the area when its content differs from what was drawn last. An equal value returns
// early, so unrelated redraws leave the existing widgets, including a running progress bar,
// untouched.
void SettingsWidget::renderStatistics(const MaintenanceStatisticsArea& area) {
    if (shownStatistics_ == area) {
        return;
    }
    shownStatistics_ = area;
    clearLayout(statisticsSlot_);
    statistics_ = new QWidget;
    auto* column = new QVBoxLayout(statistics_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    // The area holds one of three states: figures, loading or a message. The last branch uses
    // std::get, which throws for any other alternative, so a new state needs a branch before it.
    if (const auto* stats = std::get_if<MaintenanceStatistics>(&area)) {
        auto* grid = new QGridLayout;
        grid->setHorizontalSpacing(12);
        grid->setVerticalSpacing(12);
        for (std::size_t index = 0; index < stats->metrics.size(); ++index) {
            auto* metric = makeSummaryMetricWidget(stats->metrics[index]);
            metric->setMinimumWidth(140);
            // Fills two columns row by row: index 3 goes to row 1, column 1. With five metrics,
            // the last one has index 4 and stands alone in row 2, column 0.
            grid->addWidget(metric, static_cast<int>(index / 2), static_cast<int>(index % 2));
        }
        column->addLayout(grid);
        column->addWidget(makeMetadataLabelWidget(stats->lastMaintenance));
        column->addWidget(makeMetadataLabelWidget(stats->lastBlobCompaction));
        column->addWidget(makeViewLabel(qText(MaintenanceStatistics::footnote), TextStyle::callout,
                                        ViewColor::secondary, true));
    } else if (std::holds_alternative<MaintenanceStatisticsLoading>(area)) {
        auto* row = new QHBoxLayout;
        auto* progress = new QProgressBar;
        // An equal minimum and maximum of 0 makes Qt show a busy indicator instead of a
        // percentage.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setMaximumWidth(80);
        row->addWidget(progress);
        row->addWidget(makeViewLabel(qText(MaintenanceStatisticsLoading::label), TextStyle::caption));
        row->addStretch(1);
        column->addLayout(row);
    } else {
        column->addWidget(makeViewLabel(qText(std::get<MaintenanceStatisticsMessage>(area).text),
                                        TextStyle::body, ViewColor::secondary, true));
    }
    statisticsSlot_->addWidget(statistics_);
}

// The second parameter is accepted but not used. shared_from_this() requires that a shared_ptr
// already owns the model; the widget then shares that ownership. The update service is captured by
// reference instead, so it must outlive the widget.
QWidget* makeSettingsScreen(const WindowContext& context, std::optional<QuillstashKind>, QWidget* parent) {
    SettingsShellActions actions{context.showAboutPanel, context.openSupportMail,
                                 [&updates = context.softwareUpdates] { updates.checkForUpdates(); }};
    return new SettingsWidget(context.model.shared_from_this(), std::move(actions), context.bundleVersion,
                              parent);
}

}  // namespace inkvault
