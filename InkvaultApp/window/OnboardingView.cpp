#include "InkvaultApp/window/OnboardingView.hpp"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPixmap>
#include <QScrollArea>
#include <QVBoxLayout>

#include "InkvaultApp/window/SafeAutoRecoverySetupCard.hpp"

namespace inkvault {

using namespace screen;

namespace {

QLabel* secondaryLabel(std::string_view text, TextStyle style, const QWidget* palette) {
    auto* label = makeLabel(text, style);
    setTextColor(label, secondaryTextColor(palette));
    return label;
}

/// A title over a subtitle beside a step badge, with an info button at the trailing end.
QHBoxLayout* stepHeader(int number, QLabel* title, QLabel* subtitle, InfoButton* info) {
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(new StepBadge(number), 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(6);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    header->addWidget(info, 0, Qt::AlignTop);
    return header;
}

/// A titled panel: the title in upper-case caption letters above the content.
QFrame* insetPanel(std::string_view title, QVBoxLayout*& content, const QWidget* palette) {
    auto* panel = new QFrame;
    panel->setObjectName("insetPanel");
    panel->setStyleSheet(
        "QFrame#insetPanel { background: rgba(255, 255, 255, 217); border: 1px solid rgba(0, 0, "
        "0, 15); border-radius: 18px; }");
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    auto* caption = makeLabel(qText(title).toUpper().toStdString(), TextStyle::caption);
    setTextStyle(caption, TextStyle::caption, true);
    setTextColor(caption, secondaryTextColor(palette));
    column->addWidget(caption);
    content = new QVBoxLayout;
    content->setSpacing(12);
    column->addLayout(content);
    column->addStretch(1);
    return panel;
}

}  // namespace

StepBadge::StepBadge(int number, QWidget* parent) : QLabel(QString::number(number), parent) {
    setAlignment(Qt::AlignCenter);
    setFixedSize(38, 38);
    setStyleSheet(
        "QLabel { color: white; font-weight: bold; border-radius: 19px; background: "
        "qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #0a84ff, stop:1 rgba(0, 0, 255, 204)); }");
}

StepLock::StepLock(QWidget* box)
    : QObject(box), box_(box), effect_(new QGraphicsOpacityEffect(box)), label_(new QLabel(box)) {
    box_->setGraphicsEffect(effect_);
    box_->installEventFilter(this);
    setTextStyle(label_, TextStyle::caption, true);
    label_->setStyleSheet(
        "QLabel { color: #6e6e73; background: rgba(255, 255, 255, 230); border-radius: 10px; "
        "padding: 6px 10px; }");
    label_->hide();
}

void StepLock::apply(const SetupStepLock& availability) {
    locked_ = !availability.isEnabled;
    effect_->setOpacity(locked_ ? 0.45 : 1.0);
    label_->setText(qText(availability.lockedMessage));
    label_->adjustSize();
    place();
    label_->setVisible(locked_);
    label_->raise();
}

void StepLock::place() {
    label_->move(box_->width() - label_->width() - 12, 10);
}

bool StepLock::eventFilter(QObject* watched, QEvent* event) {
    if (watched == box_ && event->type() == QEvent::Resize) {
        place();
    }
    return QObject::eventFilter(watched, event);
}

DocumentsFirstSetupCard::DocumentsFirstSetupCard(std::shared_ptr<AppModel> model, QWidget* parent)
    : QFrame(parent), model_(std::move(model)) {
    setObjectName("documentsFirstSetupCard");
    setStyleSheet(
        "QFrame#documentsFirstSetupCard { border: 1px solid rgba(0, 0, 0, 15); border-radius: 26px; "
        "background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 rgb(250, 245, 235), stop:0.5 white, "
        "stop:1 rgb(235, 245, 255)); }");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(24, 24, 24, 24);
    row->setSpacing(18);

    auto* steps = new QVBoxLayout;
    steps->setSpacing(14);
    title_ = makeLabel("", TextStyle::title2);
    setTextStyle(title_, TextStyle::title2, true);
    subtitle_ = secondaryLabel("", TextStyle::callout, this);
    steps->addLayout(stepHeader(1, title_, subtitle_,
                                new InfoButton(DocumentsFirstSetupCardContent::infoTitle,
                                               DocumentsFirstSetupCardContent::infoMessage, 280)));

    auto* pill = new QFrame;
    pill->setObjectName("recommendedPathPill");
    pill->setStyleSheet(
        "QFrame#recommendedPathPill { background: rgba(255, 255, 255, 217); border: 1px solid "
        "rgba(0, 0, 0, 13); border-radius: 16px; }");
    auto* pillColumn = new QVBoxLayout(pill);
    pillColumn->setContentsMargins(14, 12, 14, 12);
    pillColumn->setSpacing(4);
    auto* caption = secondaryLabel("Use this exact folder in Word", TextStyle::caption, this);
    setTextStyle(caption, TextStyle::caption, true);
    path_ = makeLabel("", TextStyle::callout);
    makePathLabel(path_);
    pillColumn->addWidget(caption);
    pillColumn->addWidget(path_);
    steps->addWidget(pill);

    buttons_ = new RowOrColumn(12, 10);
    steps->addWidget(buttons_);
    steps->addStretch(1);
    row->addLayout(steps, 1);

    auto* checklist = new QVBoxLayout;
    checklist->setSpacing(10);
    for (std::size_t index = 0; index < checkMarks_.size(); ++index) {
        auto* line = new QHBoxLayout;
        line->setSpacing(10);
        checkMarks_[index] = new QLabel;
        checkMarks_[index]->setAlignment(Qt::AlignCenter);
        checkMarks_[index]->setFixedSize(30, 30);
        checkTitles_[index] = makeLabel("", TextStyle::callout);
        line->addWidget(checkMarks_[index]);
        line->addWidget(checkTitles_[index], 1);
        checklist->addLayout(line);
    }
    checklist->addStretch(1);
    auto* checklistHolder = new QWidget;
    checklistHolder->setLayout(checklist);
    checklistHolder->setMaximumWidth(250);
    row->addWidget(checklistHolder, 0, Qt::AlignTop);
}

void DocumentsFirstSetupCard::render(const SetupProgress& progress) {
    path_->setText(QString::fromStdString(model_->recommendedRecoveryFolder().native()));
    DocumentsFirstSetupCardContent content = documentsFirstSetupCard(progress);
    const bool buttonsChanged = !shown_ || shown_->buttons != content.buttons;
    title_->setText(qText(content.title));
    subtitle_->setText(qText(content.subtitle));
    for (std::size_t index = 0; index < content.checklist.size(); ++index) {
        const SetupChecklistRow& row = content.checklist[index];
        checkMarks_[index]->setText(row.isComplete ? QStringLiteral("\u2713") : QString::number(row.number));
        checkMarks_[index]->setStyleSheet(
            row.isComplete ? "QLabel { color: rgb(52, 168, 83); font-weight: bold; border-radius: 15px; "
                             "background: rgba(52, 168, 83, 46); }"
                           : "QLabel { color: #6e6e73; font-weight: 600; border-radius: 15px; "
                             "background: rgba(0, 0, 0, 15); }");
        checkTitles_[index]->setText(qText(row.title));
        setTextColor(checkTitles_[index],
                     row.isComplete ? palette().color(QPalette::WindowText) : secondaryTextColor(this));
    }
    if (buttonsChanged) {
        buttons_->clear();
        for (const SetupCardButton& button : content.buttons) {
            auto* widget = makeButton(button.title, button.prominent);
            connect(widget, &QPushButton::clicked, this,
                    [this, action = button.action] { runSetupCardAction(*model_, action); });
            buttons_->addWidget(widget);
        }
    }
    shown_ = std::move(content);
}

WordSetupVisualGuide::WordSetupVisualGuide(std::shared_ptr<AppModel> model, std::filesystem::path resources,
                                           QWidget* parent)
    : QWidget(parent), model_(std::move(model)), resources_(std::move(resources)) {
    using Text = WordSetupGuideText;
    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    auto* title = makeLabel(Text::title, TextStyle::title3);
    setTextStyle(title, TextStyle::title3, true);
    column->addLayout(stepHeader(2, title, secondaryLabel(Text::subtitle, TextStyle::callout, this),
                                 new InfoButton(Text::infoTitle, Text::infoMessage, 280)));

    auto* cards = new QWidget;
    auto* cardRow = new QHBoxLayout(cards);
    cardRow->setContentsMargins(0, 0, 0, 4);
    cardRow->setSpacing(10);
    for (const OnboardingGuideStep& step : onboardingGuideSteps()) {
        cardRow->addWidget(makeScreenshotCard(step), 0, Qt::AlignTop);
    }
    auto* scroller = new QScrollArea;
    scroller->setWidget(cards);
    scroller->setWidgetResizable(false);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setMinimumHeight(cards->sizeHint().height());
    column->addWidget(scroller);

    troubleshooting_ = new QWidget;
    auto* troubleRow = new QHBoxLayout(troubleshooting_);
    troubleRow->setContentsMargins(0, 0, 0, 0);
    troubleRow->setSpacing(14);
    for (const HelpTroubleshootingContent& card : wordSetupTroubleshootingCards()) {
        auto* frame = new QFrame;
        frame->setObjectName("helpTroubleshootingCard");
        frame->setStyleSheet(
            "QFrame#helpTroubleshootingCard { background: rgba(255, 255, 255, 230); border: 1px "
            "solid rgba(0, 0, 0, 15); border-radius: 18px; }");
        auto* content = new QVBoxLayout(frame);
        content->setContentsMargins(16, 16, 16, 16);
        content->setSpacing(12);
        content->addWidget(makeLabel(card.title, TextStyle::headline));
        int position = 1;
        for (const std::string_view step : card.steps) {
            auto* line = new QHBoxLayout;
            line->setSpacing(8);
            auto* number = makeLabel(QString("%1.").arg(position++).toStdString(), TextStyle::callout);
            setTextStyle(number, TextStyle::callout, true);
            number->setWordWrap(false);
            line->addWidget(number, 0, Qt::AlignTop);
            line->addWidget(makeLabel(step, TextStyle::callout), 1);
            content->addLayout(line);
        }
        auto* catches = makeLabel(Text::catchesTitle, TextStyle::subheadline);
        setTextStyle(catches, TextStyle::subheadline, true);
        catches->setContentsMargins(0, 4, 0, 0);
        content->addWidget(catches);
        for (const std::string_view bullet : card.bullets) {
            auto* line = new QHBoxLayout;
            line->setSpacing(8);
            auto* mark = secondaryLabel("\u2022", TextStyle::callout, this);
            line->addWidget(mark, 0, Qt::AlignTop);
            line->addWidget(secondaryLabel(bullet, TextStyle::callout, this), 1);
            content->addLayout(line);
        }
        troubleRow->addWidget(frame, 1, Qt::AlignTop);
    }
    troubleshooting_->hide();
    column->addWidget(troubleshooting_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    done_ = makeButton(Text::doneButton, true);
    connect(done_, &QPushButton::clicked, this, [this] { model_->confirmWordSetupCompleted(); });
    lost_ = makeButton(Text::lostButton, false);
    connect(lost_, &QPushButton::clicked, this, [this] {
        showLostHelp_ = !showLostHelp_;
        troubleshooting_->setVisible(showLostHelp_);
    });
    buttons->addWidget(done_);
    buttons->addWidget(lost_);
    buttons->addStretch(1);
    column->addLayout(buttons);
}

QWidget* WordSetupVisualGuide::makeScreenshotCard(const OnboardingGuideStep& step) {
    auto* card = new QFrame;
    card->setObjectName("wordSetupScreenshotCard");
    card->setStyleSheet(
        "QFrame#wordSetupScreenshotCard { background: palette(window); border: 1px solid "
        "rgba(0, 0, 0, 15); border-radius: 22px; }");
    card->setFixedWidth(292);
    card->setMinimumHeight(332);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    if (step.badgeNumber) {
        auto* badge = new StepBadge(*step.badgeNumber);
        badge->setFixedSize(30, 30);  // the badge at 80 %
        header->addWidget(badge, 0, Qt::AlignTop);
    }
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(makeLabel(step.title, TextStyle::headline));
    titles->addWidget(secondaryLabel(step.summary, TextStyle::callout, this));
    header->addLayout(titles, 1);
    header->addWidget(new InfoButton(step.title, step.detail, 280), 0, Qt::AlignTop);
    auto* headerHolder = new QWidget;
    headerHolder->setLayout(header);
    headerHolder->setMinimumHeight(78);
    column->addWidget(headerHolder);

    // Looked up each time the card is made; nothing is cached.
    const QPixmap picture(
        QString::fromStdString((resources_ / (std::string(step.imageName) + ".png")).native()));
    auto* image = new QLabel;
    image->setAlignment(Qt::AlignCenter);
    if (!picture.isNull()) {
        image->setObjectName("screenshot");
        image->setPixmap(picture.scaled(264, 204, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        image->setFixedHeight(204);
    } else {
        image->setObjectName("screenshotPlaceholder");
        image->setText(QStringLiteral("\U0001F5BC\n") + qText(WordSetupGuideText::screenshotUnavailable));
        image->setStyleSheet(
            "QLabel { color: #6e6e73; background: rgba(128, 128, 128, 20); border-radius: 18px; }");
        image->setFixedHeight(180);
    }
    column->addWidget(image);
    column->addStretch(1);
    return card;
}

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
    auto* title = makeLabel(Text::title, TextStyle::title3);
    setTextStyle(title, TextStyle::title3, true);
    subtitle_ = secondaryLabel("", TextStyle::callout, this);
    column->addLayout(
        stepHeader(3, title, subtitle_, new InfoButton(Text::infoTitle, Text::infoMessage, 280)));

    panels_ = new RowOrColumn(14, 14);
    QVBoxLayout* sources = nullptr;
    auto* sourcesPanel = insetPanel(Text::sourcesPanelTitle, sources, this);
    sources_ = sources;
    QVBoxLayout* enable = nullptr;
    auto* enablePanel = insetPanel(Text::enablePanelTitle, enable, this);
    sourcesPanel->setMinimumWidth(320);
    enablePanel->setMinimumWidth(320);
    helperSwitch_ = new ModelSwitch(Text::helperSwitchTitle);
    helperSwitch_->setAction(
        [this](bool enabled) { model_->startTask(model_->setLaunchAtLoginEnabled(enabled)); });
    enable_ = makeButton(Text::enableMonitoringButton, true);
    connect(enable_, &QPushButton::clicked, this,
            [this] { model_->startTask(model_->setMonitoringEnabled(true)); });
    hint_ = secondaryLabel("", TextStyle::callout, this);
    loginItems_ = makeButton(Text::loginItemsButton, false);
    connect(loginItems_, &QPushButton::clicked, this,
            [this] { model_->startTask(model_->openLoginItemsSettings()); });
    enable->addWidget(helperSwitch_);
    enable->addWidget(enable_, 0, Qt::AlignLeft);
    enable->addWidget(hint_);
    enable->addWidget(loginItems_, 0, Qt::AlignLeft);
    panels_->addWidget(sourcesPanel);
    panels_->addWidget(enablePanel);
    column->addWidget(panels_);
}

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

    if (shownSources_ == sources) {
        return;
    }
    shownSources_ = sources;
    clearLayout(sources_);
    if (content.showsSourcePlaceholder) {
        auto* placeholder =
            secondaryLabel(ConfirmAndEnableContent::sourcesPlaceholder, TextStyle::callout, this);
        placeholder->setContentsMargins(0, 6, 0, 6);
        sources_->addWidget(placeholder);
        return;
    }
    for (const RecoverySource& source : sources) {
        const SourceStatusPresentation status = basicStatusPresentation(source.status);
        auto* row = new QHBoxLayout;
        auto* texts = new QVBoxLayout;
        texts->setSpacing(6);
        texts->addWidget(makeLabel(displayName(source.sourceType), TextStyle::headline));
        auto* path = makeLabel(source.displayPath, TextStyle::callout);
        makePathLabel(path);
        texts->addWidget(path);
        row->addLayout(texts, 1);
        auto* badge = new BadgeLabel;
        badge->setBadge(QString::fromStdString(status.label), sourceToneColors(status.tone).badgeTint);
        row->addWidget(badge);
        sources_->addLayout(row);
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
    page->setMaximumWidth(960 + 56);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(24);
    column->setAlignment(Qt::AlignTop);

    auto* header = new QVBoxLayout;
    header->setSpacing(10);
    auto* title = makeLabel(Text::title, TextStyle::largeTitle);
    setTextStyle(title, TextStyle::largeTitle, true);
    header->addWidget(title);
    header->addWidget(secondaryLabel(Text::subtitle, TextStyle::title3, this));
    column->addLayout(header);

    card_ = new DocumentsFirstSetupCard(model_);
    column->addWidget(card_);

    auto* wordBox = new QGroupBox(qText(Text::wordGuideBoxTitle));
    auto* wordLayout = new QVBoxLayout(wordBox);
    wordGuide_ = new WordSetupVisualGuide(model_, std::move(resources));
    wordLayout->addWidget(wordGuide_);
    column->addWidget(wordBox);
    wordLock_ = new StepLock(wordBox);

    auto* confirmBox = new QGroupBox(qText(Text::confirmBoxTitle));
    auto* confirmLayout = new QVBoxLayout(confirmBox);
    confirm_ = new ConfirmAndEnableGuide(model_);
    confirmLayout->addWidget(confirm_);
    column->addWidget(confirmBox);
    confirmLock_ = new StepLock(confirmBox);
    column->addStretch(1);

    auto* holder = new QWidget;
    auto* centring = new QHBoxLayout(holder);
    centring->setContentsMargins(0, 0, 0, 0);
    centring->addWidget(page, 1);
    centring->addStretch(0);
    setWidget(holder);

    observation_ = model_->observe([this](AppModelField) { render(); });
    render();
}

void OnboardingView::render() {
    const SetupProgress progress = setupProgress(model_->recoverySources(), model_->pendingInitialWordSetup(),
                                                 model_->settings().monitoringEnabled);
    card_->render(progress);
    const SetupStepLock word = wordGuideAvailability(progress);
    const SetupStepLock confirm = confirmAndEnableAvailability(progress);
    wordLock_->apply(word);
    confirmLock_->apply(confirm);
    wordGuide_->render(word.isEnabled);
    confirm_->render(confirm.isEnabled);
}

}  // namespace inkvault
