/*
 * Shows the monitoring state on a scrolling page built from the shared screen helpers. The
 * constructor creates the boxes and controls, subscribes to the model and renders once; each later
 * notification runs render() again. That method derives a full MonitoringStatusContent from the
 * model, stops if it equals the one on screen, and otherwise updates the simple widgets in place
 * and rebuilds the metrics and events only where they differ. The switch and buttons call the
 * model and do not touch the screen themselves.
 */
#include "InkvaultApp/window/MonitoringStatusWidget.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "InkvaultApp/window/ScreenLabels.hpp"
#include "InkvaultApp/window/ScreenWidgets.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"

namespace inkvault {

using screen::makeButton;
using screen::makeGroupBox;
using screen::qText;

MonitoringStatusWidget::MonitoringStatusWidget(std::shared_ptr<AppModel> model, RuntimeLogAccess runtimeLog,
                                               QWidget* parent)
    : QScrollArea(parent), model_(std::move(model)), runtimeLog_(std::move(runtimeLog)) {
    using Text = MonitoringStatusContent;
    // Returns the page's column, to which every box below is added from top to bottom.
    QVBoxLayout* column = makeScrollingPage(*this, Text::title);
    QHBoxLayout* header = makeScreenHeader(Text::title, Text::subtitle);
    badge_ = new StatusBadgeLabel;
    header->addWidget(badge_, 0, Qt::AlignTop);
    column->addLayout(header);

    QVBoxLayout* controls = nullptr;
    column->addWidget(makeGroupBox(Text::controlsBoxTitle, controls, 12));
    // Starts with the stored setting and no text; the first render supplies the title and sets the
    // value again from the derived content.
    monitoringSwitch_ = new AsyncToggleWidget({}, model_->settings().monitoringEnabled, [this](bool enabled) {
        model_->startTask(model_->setMonitoringEnabled(enabled));
    });
    explanation_ = makeLabel({}, TextStyle::body, nullptr, true);
    controls->addWidget(monitoringSwitch_);
    controls->addWidget(explanation_);

    QVBoxLayout* summary = nullptr;
    column->addWidget(makeGroupBox(Text::summaryBoxTitle, summary, 12));
    metrics_ = new QHBoxLayout;
    metrics_->setSpacing(20);
    summary->addLayout(metrics_);

    QVBoxLayout* events = nullptr;
    column->addWidget(makeGroupBox(Text::eventsBoxTitle, events, 12));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* copy = makeButton(Text::copyEventsButton, false);
    connect(copy, &QPushButton::clicked, this, [this] { model_->copyRecentEvents(); });
    auto* openLog = makeButton(Text::openLogButton, false);
    connect(openLog, &QPushButton::clicked, this, [this] {
        // Without an opener the button stays clickable but has no effect, as calling an empty
        // std::function would throw.
        if (runtimeLog_.openFile) {
            runtimeLog_.openFile(runtimeLogFile(runtimeLog_.logsDirectory));
        }
    });
    buttons->addWidget(copy);
    buttons->addWidget(openLog);
    buttons->addStretch(1);
    events->addLayout(buttons);
    events_ = new QVBoxLayout;
    events_->setSpacing(12);
    events->addLayout(events_);

    QVBoxLayout* approval = nullptr;
    approvalBox_ = makeGroupBox(Text::approvalBoxTitle, approval, 12);
    auto* approvalText = makeLabel(qText(Text::approvalText), TextStyle::body, nullptr, true);
    auto* loginItems = makeButton(Text::loginItemsButton, true);
    connect(loginItems, &QPushButton::clicked, this,
            [this] { model_->startTask(model_->openLoginItemsSettings()); });
    approval->addWidget(approvalText);
    approval->addWidget(loginItems, 0, Qt::AlignLeft);
    column->addWidget(approvalBox_);
    column->addStretch(1);

    // Subscribed only once every pointer that render() uses has been set. The explicit render()
    // then fills the metrics and events layouts, which are still empty at this point.
    observation_ = model_->observe([this](AppModelField) { render(); });
    render();
}

void MonitoringStatusWidget::render() {
    const MonitoringStatusInput input{
        .monitoringEnabled = model_->settings().monitoringEnabled,
        .transitionState = model_->monitoringTransitionState(),
        .serviceState = model_->serviceState(),
        .recentEvents = model_->recentEvents(),
        .healthySourceCount = model_->activeSourceCount(),
        .attentionSourceCount = model_->attentionSourceCount(),
    };
    MonitoringStatusContent content = monitoringStatusContent(input);
    // The model reports changes of fields this screen may not show, so equal content is the cheap
    // way out. The rendered_ test comes first because content_ holds only its default before the
    // first pass, and a match with that must not leave the screen blank.
    if (rendered_ && content == content_) {
        return;  // nothing it shows changed: nothing is drawn again
    }
    // Both flags compare old with new and so must be computed before the move. After it, only
    // content_ may be read.
    const bool eventsChanged = !rendered_ || content.events != content_.events;
    const bool metricsChanged = !rendered_ || content.metrics != content_.metrics;
    content_ = std::move(content);
    rendered_ = true;

    badge_->setBadge({std::string(content_.badgeText), content_.badgeTint});
    monitoringSwitch_->setText(qText(content_.toggleTitle));
    monitoringSwitch_->setModelValue(content_.toggleValue);
    explanation_->setText(qText(content_.explanation));
    // Metrics are replaced as whole widgets, title and value together, so their number may differ
    // from one render to the next. The equal stretch of 1 shares the width among them.
    if (metricsChanged) {
        screen::clearLayout(metrics_);
        for (const SummaryMetricValue& metric : content_.metrics) {
            metrics_->addWidget(makeSummaryMetricWidget({std::string(metric.title), metric.value}), 1);
        }
    }
    approvalBox_->setVisible(content_.showsApprovalBox);

    // Rebuilt only on a real change, for example a new event. When just the badge changes, the
    // labels survive and a text selection in them is kept.
    if (eventsChanged) {
        screen::clearLayout(events_);
        // With an empty list the placeholder is the only item, as the loop below then runs zero
        // times.
        if (content_.events.empty()) {
            events_->addWidget(
                makeLabel(qText(MonitoringStatusContent::noEventsText), TextStyle::body, nullptr, true));
        }
        for (const RecentEventEntry& event : content_.events) {
            auto* message = makeLabel(QString::fromStdString(event.message), TextStyle::body);
            message->setTextInteractionFlags(Qt::TextSelectableByMouse);
            auto* time = makeLabel(QString::fromStdString(event.time), TextStyle::caption, nullptr, true);
            time->setTextInteractionFlags(Qt::TextSelectableByMouse);
            auto* entry = new QVBoxLayout;
            entry->setSpacing(4);
            entry->addWidget(message);
            entry->addWidget(time);
            events_->addLayout(entry);
        }
    }
}

}  // namespace inkvault
