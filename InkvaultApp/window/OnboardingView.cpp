/*
 * Leads the user through setup in three numbered steps: a card for the recovery folder, an
 * illustrated guide for Word, and a panel that confirms sources and enables monitoring.
 * OnboardingView alone subscribes to the model; on each notification it derives one SetupProgress,
 * and from that the locks of the second and third step, then calls render() on the three parts.
 * The parts do not observe the model themselves, so they stay current only through that call.
 * Their buttons and switches act on the shared model, whose notifications bring the result back.
 */
#include "InkvaultApp/window/OnboardingView.hpp"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "InkvaultApp/window/SafeAutoRecoverySetupCard.hpp"
#include "InkvaultApp/window/SetupBuildingBlocks.hpp"
#include "InkvaultApp/window/SharedSmallViewWidgets.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"

namespace inkvault {

using screen::makeButton;
using screen::qText;
using screen::RowOrColumn;

namespace {

// Copies both views into strings, so the popover does not depend on the caller's storage. The
// button has no parent yet; the layout it is added to provides one.
InfoPopoverButtonWidget* infoButton(std::string_view title, std::string_view message) {
    return new InfoPopoverButtonWidget({std::string(title), std::string(message), 280});
}

/// A title over a subtitle beside a step badge, with an info button at the trailing end.
QHBoxLayout* stepHeader(QWidget* badge, QLabel* title, QLabel* subtitle, QWidget* info) {
    // The widgets passed in get their Qt parent only when this layout is attached to one that
    // belongs to a widget, so each caller must add the returned header. The stretch on the titles
    // pushes the info button to the far edge.
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(badge, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(6);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    header->addWidget(info, 0, Qt::AlignTop);
    return header;
}

// The size is part of the type: a card with other than six steps will not compile until this
// signature changes.
std::vector<std::string> texts(const std::array<std::string_view, 6>& values) {
    return {values.begin(), values.end()};
}

}  // namespace

DocumentsFirstSetupCard::DocumentsFirstSetupCard(std::shared_ptr<AppModel> model, QWidget* parent)
    : QFrame(parent), model_(std::move(model)) {
    using Content = DocumentsFirstSetupCardContent;
    setObjectName("DocumentsFirstSetupCard");
    setStyleSheet(
        "QFrame#DocumentsFirstSetupCard { border: 1px solid rgba(0, 0, 0, 15); border-radius: 26px; "
        "background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 rgb(250, 245, 235), stop:0.5 white, "
        "stop:1 rgb(235, 245, 255)); }");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(24, 24, 24, 24);
    row->setSpacing(18);

    auto* steps = new QVBoxLayout;
    steps->setSpacing(14);
    title_ = makeLabel({}, TextStyle::title2, nullptr, false, true);
    subtitle_ = makeLabel({}, TextStyle::callout, nullptr, true);
    steps->addLayout(stepHeader(new OnboardingStepBadge(1), title_, subtitle_,
                                infoButton(Content::infoTitle, Content::infoMessage)));
    // The folder is read once, here; render() does not update the pill. Passing native() to
    // fromStdString needs paths stored as std::string, as on POSIX systems, and reads them as
    // UTF-8.
    steps->addWidget(
        new RecommendedPathPill(QString::fromStdString(model_->recommendedRecoveryFolder().native())));
    buttons_ = new RowOrColumn(12, 10);
    steps->addWidget(buttons_);
    steps->addStretch(1);
    row->addLayout(steps, 1);

    auto* checklist = new QWidget;
    checklist->setMaximumWidth(250);
    auto* checklistColumn = new QVBoxLayout(checklist);
    checklistColumn->setContentsMargins(0, 0, 0, 0);
    checklistColumn->setSpacing(10);
    // Numbers and titles come from the card's content for empty progress and stay as they are.
    // Each row starts as not complete, and render() changes nothing but that mark, by position, so
    // the checklist must keep its order for every progress value.
    const auto rows = documentsFirstSetupCard({}).checklist;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        checklist_[index] = new SetupStatusRow(rows[index].number, qText(rows[index].title), false);
        checklistColumn->addWidget(checklist_[index]);
    }
    checklistColumn->addStretch(1);
    row->addWidget(checklist, 0, Qt::AlignTop);
}

// Works out the card's content for the given progress, updates the texts and checklist in place,
// and replaces the buttons only if their list differs from the one shown.
void DocumentsFirstSetupCard::render(const SetupProgress& progress) {
    DocumentsFirstSetupCardContent content = documentsFirstSetupCard(progress);
    // shown_ is empty before the first render, which forces the buttons to be built. Later calls
    // with the same buttons keep the existing widgets, and with them the keyboard focus.
    const bool buttonsChanged = !shown_ || shown_->buttons != content.buttons;
    title_->setText(qText(content.title));
    subtitle_->setText(qText(content.subtitle));
    for (std::size_t index = 0; index < content.checklist.size(); ++index) {
        checklist_[index]->setComplete(content.checklist[index].isComplete);
    }
    if (buttonsChanged) {
        buttons_->clear();
        for (const SetupCardButton& button : content.buttons) {
            auto* widget = makeButton(button.title, button.prominent);
            // The action is captured by value because the loop variable refers to content that is
            // local to this call.
            connect(widget, &QPushButton::clicked, this,
                    [this, action = button.action] { runSetupCardAction(*model_, action); });
            buttons_->addWidget(widget);
        }
    }
    // Moved last, since the loops above still read content; from here on it is the basis for the
    // next comparison.
    shown_ = std::move(content);
}

WordSetupVisualGuide::WordSetupVisualGuide(std::shared_ptr<AppModel> model, std::filesystem::path resources,
                                           QWidget* parent)
    : QWidget(parent), model_(std::move(model)), resources_(std::move(resources)) {
    using Text = WordSetupGuideText;
    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    column->addLayout(stepHeader(new OnboardingStepBadge(2),
                                 makeLabel(qText(Text::title), TextStyle::title3, nullptr, false, true),
                                 makeLabel(qText(Text::subtitle), TextStyle::callout, nullptr, true),
                                 infoButton(Text::infoTitle, Text::infoMessage)));

    auto* cards = new QWidget;
    auto* cardRow = new QHBoxLayout(cards);
    cardRow->setContentsMargins(0, 0, 0, 4);
    cardRow->setSpacing(10);
    for (const OnboardingGuideStep& step : onboardingGuideSteps()) {
        cardRow->addWidget(makeScreenshotCard(step), 0, Qt::AlignTop);
    }
    auto* scroller = new QScrollArea;
    scroller->setWidget(cards);
    scroller->setFrameShape(QFrame::NoFrame);
    // The cards lie on the box itself: the scroll area draws no background of its own.
    scroller->viewport()->setAutoFillBackground(false);
    // QScrollArea::setWidget switches this property on for the widget it is given, so it has to be
    // switched off after that call, not before.
    cards->setAutoFillBackground(false);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With the vertical bar switched off, nothing would hint at a card cut off at the bottom. The
    // minimum height is therefore that of the cards, measured once they have all been added.
    scroller->setMinimumHeight(cards->sizeHint().height());
    column->addWidget(scroller);

    troubleshooting_ = new QWidget;
    auto* troubleRow = new QHBoxLayout(troubleshooting_);
    troubleRow->setContentsMargins(0, 0, 0, 0);
    troubleRow->setSpacing(14);
    for (const HelpTroubleshootingContent& card : wordSetupTroubleshootingCards()) {
        auto* panel =
            new TitledSetupPanel(TitledSetupPanel::Kind::helpTroubleshootingCard, qText(card.title));
        panel->contentLayout()->addWidget(makeHelpStepList(texts(card.steps)));
        panel->contentLayout()->addWidget(makeHelpSectionTitle(qText(Text::catchesTitle)));
        for (const std::string_view bullet : card.bullets) {
            panel->contentLayout()->addWidget(makeHelpBullet(qText(bullet)));
        }
        troubleRow->addWidget(panel, 1, Qt::AlignTop);
    }
    // An explicit hide() is needed because Qt otherwise shows child widgets together with their
    // parent. The panels are built up front, so the button below only has to switch their
    // visibility.
    troubleshooting_->hide();
    column->addWidget(troubleshooting_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    done_ = makeButton(Text::doneButton, true);
    connect(done_, &QPushButton::clicked, this, [this] { model_->confirmWordSetupCompleted(); });
    lost_ = makeButton(Text::lostButton, false);
    connect(lost_, &QPushButton::clicked, this, [this] {
        // The choice is kept in a flag because isVisible() is also false while a parent is hidden,
        // and so cannot tell whether the help was opened.
        showLostHelp_ = !showLostHelp_;
        troubleshooting_->setVisible(showLostHelp_);
    });
    buttons->addWidget(done_);
    buttons->addWidget(lost_);
    buttons->addStretch(1);
    column->addLayout(buttons);
}

// Builds one guide card from top to bottom: a header with an optional badge, then the step's
// picture or a placeholder. The card is returned without a parent, and the caller's layout takes
// it over.
QWidget* WordSetupVisualGuide::makeScreenshotCard(const OnboardingGuideStep& step) {
    auto* card = new QFrame;
    card->setObjectName("WordSetupScreenshotCard");
    card->setStyleSheet(
        "QFrame#WordSetupScreenshotCard { background: palette(window); border: 1px solid "
        "rgba(0, 0, 0, 15); border-radius: 22px; }");
    card->setFixedWidth(292);
    card->setMinimumHeight(332);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    // A step without a number gets no badge, and its titles then start at the left edge.
    if (step.badgeNumber) {
        auto* badge = new OnboardingStepBadge(*step.badgeNumber);
        badge->setFixedSize(30, 30);  // the badge at 80 %
        header->addWidget(badge, 0, Qt::AlignTop);
    }
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(makeLabel(qText(step.title), TextStyle::headline));
    titles->addWidget(makeLabel(qText(step.summary), TextStyle::callout, nullptr, true));
    header->addLayout(titles, 1);
    header->addWidget(infoButton(step.title, step.detail), 0, Qt::AlignTop);
    // A layout cannot be given a minimum height, so a widget carries it. Headers that need no more
    // than 78 pixels all end at the same height, which lines up the pictures of neighbouring
    // cards.
    auto* headerHolder = new QWidget;
    headerHolder->setLayout(header);
    headerHolder->setMinimumHeight(78);
    column->addWidget(headerHolder);

    // Looked up each time the card is made; nothing is cached.
    const QPixmap picture(
        QString::fromStdString((resources_ / (std::string(step.imageName) + ".png")).native()));
    // A QPixmap is null when the file is missing or cannot be decoded; both cases lead to the
    // placeholder, so the guide still works without its pictures.
    if (!picture.isNull()) {
        auto* image = new QLabel;
        image->setObjectName("screenshot");
        image->setAlignment(Qt::AlignCenter);
        // 264 is the card's 292 less two margins of 14. The picture is fitted into 264 by 204
        // without distortion: one of 1600 by 800 is scaled by 0.165, the smaller of 264/1600 and
        // 204/800, to 264 by 132. The label keeps its height of 204 and centres the picture in it.
        image->setPixmap(picture.scaled(264, 204, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        image->setFixedHeight(204);
        column->addWidget(image);
    } else {
        auto* placeholder = new QFrame;
        placeholder->setObjectName("screenshotPlaceholder");
        placeholder->setStyleSheet(
            "QFrame#screenshotPlaceholder { background: rgba(128, 128, 128, 20); "
            "border-radius: 18px; }");
        placeholder->setFixedHeight(180);
        auto* centred = new QVBoxLayout(placeholder);
        centred->setAlignment(Qt::AlignCenter);
        centred->setSpacing(8);
        auto* symbol = new QLabel;
        symbol->setPixmap(symbolIcon("photo", secondaryTextColor(), 28).pixmap(28, 28));
        symbol->setAlignment(Qt::AlignCenter);
        auto* text =
            makeLabel(qText(WordSetupGuideText::screenshotUnavailable), TextStyle::callout, nullptr, true);
        text->setAlignment(Qt::AlignCenter);
        centred->addWidget(symbol);
        centred->addWidget(text);
        column->addWidget(placeholder);
    }
    // Takes up the spare height, so header and picture stay at the top when a card is taller than
    // its content.
    column->addStretch(1);
    return card;
}

// Combines the lock state from the caller with the model's pending Word setup, read afresh on each
// call, to decide which of the two buttons can be pressed.
void WordSetupVisualGuide::render(bool isEnabled) {
    const WordSetupGuideButtons buttons = wordSetupGuideButtons(isEnabled, model_->pendingInitialWordSetup());
    done_->setEnabled(buttons.doneEnabled);
    lost_->setEnabled(buttons.lostEnabled);
}

ConfirmAndEnableGuide::ConfirmAndEnableGuide(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    using Text = ConfirmAndEnableContent;
    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    subtitle_ = makeLabel({}, TextStyle::callout, nullptr, true);
    column->addLayout(stepHeader(new OnboardingStepBadge(3),
                                 makeLabel(qText(Text::title), TextStyle::title3, nullptr, false, true),
                                 subtitle_, infoButton(Text::infoTitle, Text::infoMessage)));

    panels_ = new RowOrColumn(14, 14);
    auto* sourcesPanel =
        new TitledSetupPanel(TitledSetupPanel::Kind::onboardingInsetPanel, qText(Text::sourcesPanelTitle));
    sources_ = new QVBoxLayout;
    sources_->setSpacing(12);
    sourcesPanel->contentLayout()->addLayout(sources_);
    auto* enablePanel =
        new TitledSetupPanel(TitledSetupPanel::Kind::onboardingInsetPanel, qText(Text::enablePanelTitle));
    sourcesPanel->setMinimumWidth(320);
    enablePanel->setMinimumWidth(320);
    helperSwitch_ = new AsyncToggleWidget(
        std::string(Text::helperSwitchTitle), model_->settings().launchAtLoginEnabled,
        [this](bool enabled) { model_->startTask(model_->setLaunchAtLoginEnabled(enabled)); });
    // This button only ever asks for monitoring to be turned on; turning it off is not offered
    // here.
    enable_ = makeButton(Text::enableMonitoringButton, true);
    connect(enable_, &QPushButton::clicked, this,
            [this] { model_->startTask(model_->setMonitoringEnabled(true)); });
    hint_ = makeLabel({}, TextStyle::callout, nullptr, true);
    loginItems_ = makeButton(Text::loginItemsButton, false);
    connect(loginItems_, &QPushButton::clicked, this,
            [this] { model_->startTask(model_->openLoginItemsSettings()); });
    auto* enable = enablePanel->contentLayout();
    enable->addWidget(helperSwitch_);
    enable->addWidget(enable_, 0, Qt::AlignLeft);
    enable->addWidget(hint_);
    enable->addWidget(loginItems_, 0, Qt::AlignLeft);
    panels_->addWidget(sourcesPanel);
    panels_->addWidget(enablePanel);
    column->addWidget(panels_);
}

// Updates the texts, switch and buttons on every call but rebuilds the source rows only when the
// list has changed. The state comes from the model, while isEnabled is the caller's verdict on
// whether this step is unlocked.
void ConfirmAndEnableGuide::render(bool isEnabled) {
    const auto& sources = model_->recoverySources();
    const ConfirmAndEnableContent content =
        confirmAndEnableContent(isEnabled, !sources.empty(), model_->hasConfirmedRecoverySource(),
                                model_->serviceState().helperRegistrationState);
    subtitle_->setText(qText(content.subtitle));
    hint_->setText(qText(content.hint));
    helperSwitch_->setModelValue(model_->settings().launchAtLoginEnabled);
    helperSwitch_->setEnabled(content.helperSwitchEnabled);
    enable_->setEnabled(content.enableMonitoringEnabled);
    loginItems_->setVisible(content.showsLoginItemsButton);
    loginItems_->setEnabled(content.loginItemsButtonEnabled);

    // Everything above must stay before this exit, as it can change while the sources do not, for
    // instance when only the helper's registration changes. Before the first render shownSources_
    // must not equal an empty list, or the placeholder would not be added.
    if (shownSources_ == sources) {
        return;
    }
    // Recorded before the rebuild so that both ways out below, placeholder or rows, leave it
    // matching the screen.
    shownSources_ = sources;
    screen::clearLayout(sources_);
    // Reached only when the list has changed, so this flag must follow from the list alone; a
    // change in isEnabled would not bring the placeholder in or take it out.
    if (content.showsSourcePlaceholder) {
        auto* placeholder =
            makeLabel(qText(ConfirmAndEnableContent::sourcesPlaceholder), TextStyle::callout, nullptr, true);
        placeholder->setContentsMargins(0, 6, 0, 6);
        sources_->addWidget(placeholder);
        return;
    }
    for (const RecoverySource& source : sources) {
        sources_->addWidget(makeSourceSummaryRowWidget(source));
    }
}

OnboardingView::OnboardingView(std::shared_ptr<AppModel> model, std::filesystem::path resources,
                               QWidget* parent)
    : QScrollArea(parent), model_(std::move(model)) {
    using Text = OnboardingScreenText;
    setWindowTitle(qText(Text::navigationTitle));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    // 960 for the content plus the 28-pixel margins on both sides, 1016 in all. A change to the
    // margins below needs the 56 adjusted too.
    page->setMaximumWidth(960 + 56);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(24);
    column->setAlignment(Qt::AlignTop);

    auto* header = new QVBoxLayout;
    header->setSpacing(10);
    header->addWidget(makeLabel(qText(Text::title), TextStyle::largeTitle, nullptr, false, true));
    header->addWidget(makeLabel(qText(Text::subtitle), TextStyle::title3, nullptr, true));
    column->addLayout(header);

    card_ = new DocumentsFirstSetupCard(model_);
    column->addWidget(card_);

    auto* wordBox = new QGroupBox(qText(Text::wordGuideBoxTitle));
    auto* wordLayout = new QVBoxLayout(wordBox);
    wordGuide_ = new WordSetupVisualGuide(model_, std::move(resources));
    wordLayout->addWidget(wordGuide_);
    column->addWidget(wordBox);
    // The lock covers the whole group box and starts without a message; render() supplies both the
    // message and the state.
    wordLock_ = new OnboardingStepAvailability(wordBox, {});

    auto* confirmBox = new QGroupBox(qText(Text::confirmBoxTitle));
    auto* confirmLayout = new QVBoxLayout(confirmBox);
    confirm_ = new ConfirmAndEnableGuide(model_);
    confirmLayout->addWidget(confirm_);
    column->addWidget(confirmBox);
    confirmLock_ = new OnboardingStepAvailability(confirmBox, {});
    column->addStretch(1);

    // The width limit belongs to the page, so the scroll area gets this holder instead, which can
    // grow with the viewport while the page stops at its maximum.
    auto* holder = new QWidget;
    auto* centring = new QHBoxLayout(holder);
    centring->setContentsMargins(0, 0, 0, 0);
    centring->addWidget(page, 1);
    centring->addStretch(0);
    setWidget(holder);

    // Comes last because render() reaches into all three parts and both locks. Which field changed
    // is ignored, since progress depends on several of them.
    observation_ = model_->observe([this](AppModelField) { render(); });
    render();
}

void OnboardingView::render() {
    // One progress value feeds the card and both locks, so the three steps cannot disagree within
    // a pass. It is derived again from sources, pending Word setup and the monitoring setting each
    // time, and no step counter is stored that could go stale.
    const SetupProgress progress = setupProgress(model_->recoverySources(), model_->pendingInitialWordSetup(),
                                                 model_->settings().monitoringEnabled);
    card_->render(progress);
    const SetupStepLock word = wordGuideAvailability(progress);
    const SetupStepLock confirm = confirmAndEnableAvailability(progress);
    wordLock_->setLockedMessage(qText(word.lockedMessage));
    wordLock_->setEnabled(word.isEnabled);
    confirmLock_->setLockedMessage(qText(confirm.lockedMessage));
    confirmLock_->setEnabled(confirm.isEnabled);
    // The guides get the same verdict as their locks, so the controls inside a box match the state
    // of the box around them.
    wordGuide_->render(word.isEnabled);
    confirm_->render(confirm.isEnabled);
}

}  // namespace inkvault
