/*
 * Shows the monitoring state as a scrolling page and keeps it in step with the model. The
 * constructor builds the fixed frame of boxes, buttons and empty labels once, then subscribes to
 * the model and renders. Each notification makes render() collect the model's state, turn it into
 * a MonitoringStatusContent and write that into the existing widgets; only the event list is torn
 * down and rebuilt. User actions go the other way, straight to the model, and come back to the
 * screen through the next render.
 */
#include "InkvaultApp/window/MonitoringStatusView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace inkvault {

using namespace screen;

MonitoringStatusView::MonitoringStatusView(std::shared_ptr<AppModel> model, RuntimeLogAccess runtimeLog,
                                           QWidget* parent)
    : QScrollArea(parent), model_(std::move(model)), runtimeLog_(std::move(runtimeLog)) {
    using Text = MonitoringStatusContent;
    setWindowTitle(qText(Text::title));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(24);
    column->setAlignment(Qt::AlignTop);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    auto* title = makeLabel(Text::title, TextStyle::largeTitle);
    setTextStyle(title, TextStyle::largeTitle, true);
    auto* subtitle = makeLabel(Text::subtitle, TextStyle::body);
    setTextColor(subtitle, secondaryTextColor(this));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    badge_ = new BadgeLabel;
    header->addWidget(badge_, 0, Qt::AlignTop);
    column->addLayout(header);

    // Null until makeGroupBox fills it in with the layout inside the new box; the other boxes
    // below use the same pattern.
    QVBoxLayout* controls = nullptr;
    column->addWidget(makeGroupBox(Text::controlsBoxTitle, controls, 12));
    monitoringSwitch_ = new ModelSwitch("");
    // setMonitoringEnabled only yields the work to do; startTask hands that work to the model to
    // run. The value the switch shows is set from the model in render().
    monitoringSwitch_->setAction(
        [this](bool enabled) { model_->startTask(model_->setMonitoringEnabled(enabled)); });
    explanation_ = makeLabel("", TextStyle::body);
    setTextColor(explanation_, secondaryTextColor(this));
    controls->addWidget(monitoringSwitch_);
    controls->addWidget(explanation_);

    QVBoxLayout* summary = nullptr;
    column->addWidget(makeGroupBox(Text::summaryBoxTitle, summary, 12));
    auto* metrics = new QHBoxLayout;
    metrics->setSpacing(20);
    summary->addLayout(metrics);
    // The titles are taken from the content for an empty input, as they are laid out only once;
    // render() later writes just the values. Both loops go by position, so the content must
    // deliver its metrics in the same order for every input and at least as many as metricValues_
    // has slots.
    const auto metricTitles = monitoringStatusContent({}).metrics;
    for (std::size_t index = 0; index < metricValues_.size(); ++index) {
        auto* metric = new QVBoxLayout;
        metric->setSpacing(8);
        metric->addWidget(makeLabel(metricTitles[index].title, TextStyle::headline));
        metricValues_[index] = makeLabel("", TextStyle::title3);
        setTextStyle(metricValues_[index], TextStyle::title3, true);
        metric->addWidget(metricValues_[index]);
        metrics->addLayout(metric, 1);
    }

    QVBoxLayout* events = nullptr;
    column->addWidget(makeGroupBox(Text::eventsBoxTitle, events, 12));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* copy = makeButton(Text::copyEventsButton, false);
    connect(copy, &QPushButton::clicked, this, [this] { model_->copyRecentEvents(); });
    auto* openLog = makeButton(Text::openLogButton, false);
    connect(openLog, &QPushButton::clicked, this, [this] {
        // An empty std::function would throw when called, so without an opener the click does
        // nothing. The file path is worked out at each click.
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
    auto* approvalText = makeLabel(Text::approvalText, TextStyle::body);
    setTextColor(approvalText, secondaryTextColor(this));
    auto* loginItems = makeButton(Text::loginItemsButton, true);
    connect(loginItems, &QPushButton::clicked, this,
            [this] { model_->startTask(model_->openLoginItemsSettings()); });
    approval->addWidget(approvalText);
    approval->addWidget(loginItems, 0, Qt::AlignLeft);
    // The box has to be in the page before the first render: setVisible(true) on a widget without
    // a parent would open it as a window of its own.
    column->addWidget(approvalBox_);
    column->addStretch(1);
    setWidget(page);

    // The subscription comes after all widgets exist, since render() writes to them without null
    // checks. The changed field is ignored and the whole screen is worked out anew; the direct
    // call fills the labels that were created empty.
    observation_ = model_->observe([this](AppModelField) { render(); });
    render();
}

void MonitoringStatusView::render() {
    const MonitoringStatusInput input{
        .monitoringEnabled = model_->settings().monitoringEnabled,
        .transitionState = model_->monitoringTransitionState(),
        .serviceState = model_->serviceState(),
        .recentEvents = model_->recentEvents(),
        .healthySourceCount = model_->activeSourceCount(),
        .attentionSourceCount = model_->attentionSourceCount(),
    };
    MonitoringStatusContent content = monitoringStatusContent(input);
    // Must be compared before content_ is overwritten on the next line. The rendered_ flag forces
    // the first build: with no events yet, the new list could equal the initial one, and the "no
    // events" text would never be added.
    const bool eventsChanged = !rendered_ || content.events != content_.events;
    content_ = std::move(content);
    rendered_ = true;

    badge_->setBadge(qText(content_.badgeText), content_.badgeTint);
    monitoringSwitch_->setText(qText(content_.toggleTitle));
    monitoringSwitch_->setModelValue(content_.toggleValue);
    explanation_->setText(qText(content_.explanation));
    for (std::size_t index = 0; index < metricValues_.size(); ++index) {
        metricValues_[index]->setText(QString::fromStdString(content_.metrics[index].value));
    }
    approvalBox_->setVisible(content_.showsApprovalBox);

    // The event labels allow text selection, and replacing them would drop what the user has
    // selected. Changes elsewhere on the screen therefore leave the list alone.
    if (eventsChanged) {
        clearLayout(events_);
        if (content_.events.empty()) {
            auto* none = makeLabel(MonitoringStatusContent::noEventsText, TextStyle::body);
            setTextColor(none, secondaryTextColor(this));
            events_->addWidget(none);
        }
        for (const RecentEventEntry& event : content_.events) {
            auto* message = makeLabel(event.message, TextStyle::body);
            message->setTextInteractionFlags(Qt::TextSelectableByMouse);
            auto* time = makeLabel(event.time, TextStyle::caption);
            time->setTextInteractionFlags(Qt::TextSelectableByMouse);
            setTextColor(time, secondaryTextColor(this));
            // Each entry is a layout nested in events_, so clearing the list has to reach the
            // labels inside nested layouts, not only direct items.
            auto* entry = new QVBoxLayout;
            entry->setSpacing(4);
            entry->addWidget(message);
            entry->addWidget(time);
            events_->addLayout(entry);
        }
    }
}

}  // namespace inkvault
