/*
 * Builds the first-run setup screen as one scrolling page: a folder card, a Word guide and a
 * confirm-and-enable guide, plus the small badges, panels, rows and pills they are made of.
 * Constructors lay out widgets whose changing texts start blank, and the render methods then fill
 * them from content computed out of the shared model. Most clicks go to the model rather than to
 * widgets; a model notification runs the page's render, which works out the progress, then updates
 * the card, the two step locks and both guides. The troubleshooting toggle is the exception and
 * lives in the Word guide alone. The page must have created its children before its first render,
 * which uses them unchecked.
 */
#include "InkvaultApp/window/OnboardingWidget.hpp"

#include <QApplication>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <array>

#include "InkvaultApp/window/SafeAutoRecoverySetupCardWidget.hpp"
#include "InkvaultApp/window/SharedSmallViewWidget.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"

namespace inkvault {

namespace {

// Reads the bytes as UTF-8, so texts passed in here must be in that encoding.
QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// The primary colour comes from the application palette, not from the label: after an earlier call
// with true the label's own palette already holds the secondary colour, and the switch back would
// have no effect.
void setSecondary(QLabel& label, bool secondary) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText,
                     secondary ? secondaryTextColor() : QApplication::palette().color(QPalette::WindowText));
    label.setPalette(palette);
}

}  // namespace

// The number is painted rather than held in a label, so the accessible name is what gives a screen
// reader something to say.
OnboardingStepBadge::OnboardingStepBadge(std::int64_t number, QWidget* parent)
    : QWidget(parent), text_(qt(setupStepNumberText(number))) {
    setFixedSize(38, 38);
    setAccessibleName(text_);
}

// Circle and numeral are both laid out in rect(), so a caller may set another fixed size and the
// badge still fills it. Only the circle scales; the numeral keeps its headline font size.
void OnboardingStepBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    gradient.setColorAt(0, palette().color(QPalette::Highlight));
    QColor blue = statusColor(StatusColor::blue);
    blue.setAlphaF(0.8);
    gradient.setColorAt(1, blue);
    painter.setBrush(gradient);
    // Without this the ellipse would get an outline from the painter's default pen.
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(rect());
    // Text is drawn with the pen, so a visible one has to replace NoPen before drawText or the
    // numeral would not appear.
    painter.setPen(Qt::white);
    QFont font = textFont(TextStyle::headline);
    font.setWeight(QFont::Bold);
    painter.setFont(font);
    painter.drawText(rect(), Qt::AlignCenter, text_);
}

namespace {

/// The window's background over a locked box, at the opacity that leaves the box showing at its own.
class LockedVeil final : public QWidget {
  public:
    // The veil only changes how the box looks. Mouse events pass through to the controls below it,
    // so a locked step's controls have to be disabled separately, which the guides do in their
    // render methods.
    explicit LockedVeil(QWidget* box) : QWidget(box) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }
    void setBoxOpacity(double opacity) {
        boxOpacity_ = opacity;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QColor veil = palette().color(QPalette::Window);
        // Covering the box with the window colour at the remaining share looks like fading the box
        // itself. For a box opacity of 0.6 the veil's alpha is 0.4, so 60 % of the box's own
        // colour shows through; at 1.0 the veil is fully transparent.
        veil.setAlphaF(static_cast<float>(1.0 - boxOpacity_));
        painter.fillRect(rect(), veil);  // the whole rectangle, every time: nothing stale is left
    }

  private:
    double boxOpacity_ = 1.0;
};

}  // namespace

// The box is the parent of this object, the veil and the label, and so deletes all three. Veil and
// label are deliberately not in the box's layout: they float over its contents, and place() has to
// position them by hand.
OnboardingStepAvailability::OnboardingStepAvailability(QWidget* box, const QString& lockedMessage)
    : QObject(box), box_(box), veil_(new LockedVeil(box)), label_(new QLabel(lockedMessage, box)) {
    label_->setFont(textFont(TextStyle::caption, /*semibold=*/true));
    label_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 11px; "
                                         "padding: 6px 10px; color: %2; }")
                              .arg(cssColor(surfaceColor(0.9)), cssColor(secondaryTextColor())));
    // Installed once veil and label exist, because place(), which the filter calls, uses both.
    box_->installEventFilter(this);
    // A step starts unlocked. The call also gives veil and label their first geometry, through
    // place().
    setEnabled(true);
}

// The lock's appearance comes from stepAvailability: the veil is hidden at full opacity, and the
// message is shown or hidden on its own flag. This does not enable or disable the box or its
// children.
void OnboardingStepAvailability::setEnabled(bool isEnabled) {
    const auto availability = stepAvailability(isEnabled);
    opacity_ = availability.opacity;
    // The cast holds because the constructor puts a LockedVeil in veil_; code that stores another
    // widget there must change this line too.
    static_cast<LockedVeil*>(veil_)->setBoxOpacity(availability.opacity);
    veil_->setVisible(availability.opacity < 1.0);
    label_->setVisible(availability.showsLockedMessage);
    place();
}

// A new text changes the label's size, and its position is counted from the right edge, so it has
// to be placed again.
void OnboardingStepAvailability::setLockedMessage(const QString& lockedMessage) {
    label_->setText(lockedMessage);
    place();
}

// Keeps the overlay fitted to the box. A resize changes the area to cover, an added child would
// otherwise lie above the veil, and a layout request can mean that the contents have changed size.
// Returning false lets the box handle the event as usual.
bool OnboardingStepAvailability::eventFilter(QObject* watched, QEvent* event) {
    if (watched == box_ && (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded ||
                            event->type() == QEvent::LayoutRequest)) {
        place();
    }
    return false;
}

// Works in the box's own coordinates and can be called at any time, as it computes everything
// afresh. The label is raised after the veil; the other way round the veil would dim the message
// too.
void OnboardingStepAvailability::place() {
    veil_->setGeometry(box_->rect());
    veil_->raise();
    // The width must be current before the next line uses it. In a box 900 wide, a label 200 wide
    // goes to x = 900 - 200 - 12 = 688, which leaves a 12 pixel gap on the right.
    label_->adjustSize();
    label_->move(box_->width() - label_->width() - 12, 10);
    label_->raise();
}

// The kind selects the object name, background opacity and heading style: an inset panel gets a
// small upper-case secondary heading, a troubleshooting card a plain headline. Callers add their
// widgets to the inner content layout, so the heading stays on top.
TitledSetupPanel::TitledSetupPanel(Kind kind, const QString& title, QWidget* parent) : QFrame(parent) {
    const bool inset = kind == Kind::onboardingInsetPanel;
    // The style sheet below selects by this name, which keeps the border and rounded corners on
    // the panel and off the widgets inside it. The name must therefore be set before objectName()
    // is read there.
    setObjectName(inset ? "OnboardingInsetPanel" : "HelpTroubleshootingCard");
    setStyleSheet(
        QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 18px; }")
            .arg(objectName(), cssColor(surfaceColor(inset ? 0.85 : 0.9)), cssColor(hairlineColor(0.06))));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    QLabel* heading =
        inset ? makeLabel(title.toUpper(), TextStyle::caption, this, /*secondary=*/true, /*semibold=*/true)
              : makeLabel(title, TextStyle::headline, this);
    layout->addWidget(heading);
    content_ = new QVBoxLayout();
    content_->setSpacing(12);
    layout->addLayout(content_);
}

// Each step becomes a line with its marker at the top left and the text taking the remaining
// width, so wrapped text stays clear of the marker. With a null parent, the widget gets its owner
// from the layout it is added to.
QWidget* makeHelpStepList(const std::vector<std::string>& steps, QWidget* parent) {
    auto* list = new QWidget(parent);
    auto* layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    for (const auto& row : helpStepRows(steps)) {
        auto* line = new QHBoxLayout();
        line->setSpacing(8);
        line->addWidget(makeLabel(qt(row.marker), TextStyle::callout, list, false, /*semibold=*/true), 0,
                        Qt::AlignTop);
        line->addWidget(makeLabel(qt(row.text), TextStyle::callout, list), 1, Qt::AlignTop);
        layout->addLayout(line);
    }
    return list;
}

QWidget* makeHelpSectionTitle(const QString& title, QWidget* parent) {
    QLabel* label = makeLabel(title, TextStyle::subheadline, parent, false, /*semibold=*/true);
    label->setContentsMargins(0, 4, 0, 0);
    return label;
}

QWidget* makeHelpBullet(const QString& text, QWidget* parent) {
    auto* bullet = new QWidget(parent);
    auto* layout = new QHBoxLayout(bullet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(makeLabel(QStringLiteral("\u2022"), TextStyle::callout, bullet, /*secondary=*/true), 0,
                      Qt::AlignTop);
    layout->addWidget(makeLabel(text, TextStyle::callout, bullet, /*secondary=*/true), 1, Qt::AlignTop);
    return bullet;
}

// The number is stored because setComplete needs it again whenever a row goes back from complete
// to incomplete.
SetupStatusRow::SetupStatusRow(std::int64_t number, const QString& title, bool isComplete, QWidget* parent)
    : QWidget(parent),
      number_(number),
      mark_(new QLabel(this)),
      title_(makeLabel(title, TextStyle::callout, this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    mark_->setFixedSize(30, 30);
    mark_->setAlignment(Qt::AlignCenter);
    layout->addWidget(mark_, 0, Qt::AlignVCenter);
    layout->addWidget(title_, 1, Qt::AlignVCenter);
    setComplete(isComplete);
}

// Sets the mark's text, font and colours and the title's colour anew on each call, so it can be
// called repeatedly and in either direction. Row 2, for instance, swaps its number text for a
// check mark when complete and gets it back when not.
void SetupStatusRow::setComplete(bool isComplete) {
    const auto look = setupStatusRowLook(number_, isComplete);
    const QColor green = statusColor(StatusColor::green);
    mark_->setText(look.showsCheckmark ? QStringLiteral("\u2713") : qt(look.numberText));
    mark_->setFont(textFont(TextStyle::callout, /*semibold=*/true));
    // A radius of 15 on the 30 by 30 mark makes it a circle. The check mark's colour is chosen
    // against green at 18 % laid over the window colour, since that blend, not pure green, is the
    // background it is seen on.
    mark_->setStyleSheet(
        QStringLiteral("QLabel { border-radius: 15px; background: %1; color: %2; font-weight: %3; }")
            .arg(look.showsCheckmark ? cssColor(green, 0.18) : cssColor(hairlineColor(0.06)),
                 look.showsCheckmark ? cssColor(readableOn(green, compositedOver(green, 0.18, windowColor())))
                                     : cssColor(secondaryTextColor()),
                 look.showsCheckmark ? "bold" : "600"));
    setSecondary(*title_, !look.titleIsPrimary);
}

RecommendedPathPill::RecommendedPathPill(const QString& path, QWidget* parent) : QFrame(parent) {
    setObjectName("RecommendedPathPill");
    setStyleSheet(QStringLiteral("#RecommendedPathPill { background: %1; border: 1px solid %2; "
                                 "border-radius: 16px; }")
                      .arg(cssColor(surfaceColor(0.85)), cssColor(hairlineColor(0.05))));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(10);
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon("folder.badge.gearshape", statusColor(StatusColor::blue), 22).pixmap(22, 22));
    layout->addWidget(icon, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    texts->addWidget(makeLabel(tr("Use this exact folder in Word"), TextStyle::caption, this,
                               /*secondary=*/true,
                               /*semibold=*/true));
    path_ = new QLabel(path, this);
    // A path may contain characters that look like markup; plain text mode shows them as they are
    // instead of letting the label detect rich text.
    path_->setTextFormat(Qt::PlainText);
    path_->setFont(textFont(TextStyle::callout, false, /*monospaced=*/true));
    path_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // This has to follow setTextInteractionFlags, which sets a focus policy of its own.
    path_->setFocusPolicy(Qt::ClickFocus);  // a value to read and copy: Tab passes it by
    texts->addWidget(path_);
    layout->addLayout(texts);
    layout->addStretch(1);
}

// The label is the only place the path is kept. It is not changed after construction, so this
// returns the text the pill was given.
QString RecommendedPathPill::path() const {
    return path_->text();
}

using screen::makeButton;
using screen::qText;
using screen::RowOrColumn;

namespace {

/// The setup card's gradient from its top-leading to its bottom-trailing corner: a warm white, white
/// and a cool white on a light palette; on a dark one the palette's base colour, warmed and cooled
/// as faintly, so the palette's text reads on every part of it.
std::array<QColor, 3> setupCardGradient() {
    // The light palette uses fixed colours; the dark one derives all three from the current
    // surface colour.
    if (!isDarkPalette()) {
        return {QColor(250, 245, 235), QColor(Qt::white), QColor(235, 245, 255)};
    }
    const QColor base = surfaceColor();
    // Mixes each channel in a straight line, with share as the tint's part. A base red of 30 and a
    // tint red of 250 at 0.08 give 30 * 0.92 + 250 * 0.08 = 47.6. Any alpha in the base is
    // dropped, so the result is opaque.
    const auto blended = [&base](const QColor& tint, double share) {
        return QColor::fromRgbF(static_cast<float>(base.redF() * (1 - share) + tint.redF() * share),
                                static_cast<float>(base.greenF() * (1 - share) + tint.greenF() * share),
                                static_cast<float>(base.blueF() * (1 - share) + tint.blueF() * share));
    };
    return {blended(QColor(250, 200, 140), 0.08), base, blended(QColor(120, 170, 255), 0.1)};
}

// Copies both views into strings, so the button does not depend on the lifetime of the caller's
// text.
InfoPopoverButtonWidget* infoButton(std::string_view title, std::string_view message) {
    return new InfoPopoverButtonWidget({std::string(title), std::string(message), 280});
}

/// A title over a subtitle beside a step badge, with an info button at the trailing end.
QHBoxLayout* stepHeader(QWidget* badge, QLabel* title, QLabel* subtitle, QWidget* info) {
    // The layout starts without a parent. Its widgets get one when the caller adds the header to a
    // layout that belongs to a widget.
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

// Turns the fixed array of views into the owned strings that makeHelpStepList takes. The array
// type pins the count: a card with a number of steps other than six would not compile.
std::vector<std::string> texts(const std::array<std::string_view, 6>& values) {
    return {values.begin(), values.end()};
}

}  // namespace

// Title, subtitle and buttons stay empty until the first render, which always fills them because
// shown_ has no value yet.
DocumentsFirstSetupCard::DocumentsFirstSetupCard(std::shared_ptr<AppModel> model, QWidget* parent)
    : QFrame(parent), model_(std::move(model)) {
    using Content = DocumentsFirstSetupCardContent;
    // The style sheet's selector uses this name, so the gradient and border apply to the card and
    // not to frames inside it.
    setObjectName("DocumentsFirstSetupCard");
    const auto [warm, middle, cool] = setupCardGradient();
    setStyleSheet(
        QStringLiteral("QFrame#DocumentsFirstSetupCard { border: 1px solid %1; border-radius: 26px; "
                       "background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 %2, stop:0.5 %3, "
                       "stop:1 %4); }")
            .arg(cssColor(hairlineColor(0.06)), cssColor(warm), cssColor(middle), cssColor(cool)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(24, 24, 24, 24);
    row->setSpacing(18);

    auto* steps = new QVBoxLayout;
    steps->setSpacing(14);
    title_ = makeLabel({}, TextStyle::title2, nullptr, false, true);
    subtitle_ = makeLabel({}, TextStyle::callout, nullptr, true);
    steps->addLayout(stepHeader(new OnboardingStepBadge(1), title_, subtitle_,
                                infoButton(Content::infoTitle, Content::infoMessage)));
    // The folder is read once, here; render does not update the pill.
    steps->addWidget(
        new RecommendedPathPill(QString::fromStdString(model_->recommendedRecoveryFolder().native())));
    buttons_ = new RowOrColumn(12, 10);
    steps->addWidget(buttons_);
    steps->addStretch(1);
    // Joining the card's own layout gives the widgets gathered in steps the card as their parent.
    // Until then title_, subtitle_ and buttons_ have none.
    row->addLayout(steps, 1);

    auto* checklist = new QWidget;
    checklist->setMaximumWidth(250);
    auto* checklistColumn = new QVBoxLayout(checklist);
    checklistColumn->setContentsMargins(0, 0, 0, 0);
    checklistColumn->setSpacing(10);
    // Empty progress is enough here because only numbers and titles are taken from it. render
    // later changes nothing but completion, so those two must not depend on progress. The list
    // must also fit the three slots of checklist_, which are indexed without a check.
    const auto rows = documentsFirstSetupCard({}).checklist;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        checklist_[index] = new SetupStatusRow(rows[index].number, qText(rows[index].title), false);
        checklistColumn->addWidget(checklist_[index]);
    }
    checklistColumn->addStretch(1);
    row->addWidget(checklist, 0, Qt::AlignTop);
}

// Compares the new content with what was last shown and touches only what it has to. When a
// checklist item completes but the buttons stay the same, for example, the texts and marks are set
// again while the button widgets live on.
void DocumentsFirstSetupCard::render(const SetupProgress& progress) {
    DocumentsFirstSetupCardContent content = documentsFirstSetupCard(progress);
    if (shown_ && *shown_ == content) {
        return;  // nothing it shows changed: nothing is drawn again
    }
    // Has to be worked out before shown_ is overwritten at the end. The first render counts as a
    // change, since there are no buttons yet.
    const bool buttonsChanged = !shown_ || shown_->buttons != content.buttons;
    title_->setText(qText(content.title));
    subtitle_->setText(qText(content.subtitle));
    for (std::size_t index = 0; index < content.checklist.size(); ++index) {
        checklist_[index]->setComplete(content.checklist[index].isComplete);
    }
    if (buttonsChanged) {
        // The old buttons go first, or the new ones would be added after them.
        buttons_->clear();
        for (const SetupCardButton& button : content.buttons) {
            auto* widget = makeButton(button.title, button.prominent);
            // The action is captured by value: content is moved away when this method ends, long
            // before a click can arrive.
            connect(widget, &QPushButton::clicked, this,
                    [this, action = button.action] { runSetupCardAction(*model_, action); });
            buttons_->addWidget(widget);
        }
    }
    // Comes last, because the move leaves content unusable for the steps above.
    shown_ = std::move(content);
}

// Builds everything once, including the troubleshooting cards, which merely stay hidden. Later
// calls to render change only whether the two buttons are enabled.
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
    // The cards are made only here, so a picture that is missing now stays a placeholder for as
    // long as this guide exists.
    for (const OnboardingGuideStep& step : onboardingGuideSteps()) {
        cardRow->addWidget(makeScreenshotCard(step), 0, Qt::AlignTop);
    }
    auto* scroller = new QScrollArea;
    scroller->setWidget(cards);
    scroller->setFrameShape(QFrame::NoFrame);
    // The cards lie on the box itself: the scroll area draws no background of its own.
    scroller->viewport()->setAutoFillBackground(false);
    // Must come after setWidget, which turns background filling on for the widget it is given.
    cards->setAutoFillBackground(false);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With both scroll bars off, nothing would hint at cards cut off at the bottom, so the area is
    // kept at least as tall as they ask to be.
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
    // An explicit hide keeps the cards from appearing along with their parent, and matches the
    // initial false in showLostHelp_.
    troubleshooting_->hide();
    column->addWidget(troubleshooting_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    done_ = makeButton(Text::doneButton, true);
    // Changes nothing here directly; the buttons follow when the model's new state is rendered.
    connect(done_, &QPushButton::clicked, this, [this] { model_->confirmWordSetupCompleted(); });
    lost_ = makeButton(Text::lostButton, false);
    // The flag and the visibility change together, so showsLostHelp() agrees with what was last
    // requested. A render does not reset either one.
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
    card->setObjectName("WordSetupScreenshotCard");
    card->setStyleSheet(QStringLiteral("QFrame#WordSetupScreenshotCard { background: palette(window); "
                                       "border: 1px solid %1; border-radius: 22px; }")
                            .arg(cssColor(hairlineColor(0.06))));
    // The fixed width decides the picture size below: 292 less two margins of 14 leaves 264.
    card->setFixedWidth(292);
    card->setMinimumHeight(332);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    // The badge number is optional; a card without one starts with its titles at the left edge.
    if (step.badgeNumber) {
        auto* badge = new OnboardingStepBadge(*step.badgeNumber);
        // The badge's constructor has already fixed a size, so this has to come after it to take
        // effect.
        badge->setFixedSize(30, 30);  // the badge at 80 %
        header->addWidget(badge, 0, Qt::AlignTop);
    }
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(makeLabel(qText(step.title), TextStyle::headline));
    titles->addWidget(makeLabel(qText(step.summary), TextStyle::callout, nullptr, true));
    header->addLayout(titles, 1);
    header->addWidget(infoButton(step.title, step.detail), 0, Qt::AlignTop);
    // A layout has no minimum height to set, so a widget wraps it. Headers with less text are
    // padded to 78, which lets the pictures of neighbouring cards start at the same height.
    auto* headerHolder = new QWidget;
    headerHolder->setLayout(header);
    headerHolder->setMinimumHeight(78);
    column->addWidget(headerHolder);

    // Looked up each time the card is made; nothing is cached.
    const QPixmap picture(
        QString::fromStdString((resources_ / (std::string(step.imageName) + ".png")).native()));
    // The pixmap is null when the file is missing or cannot be read as an image; both cases lead
    // to the placeholder.
    if (!picture.isNull()) {
        auto* image = new QLabel;
        image->setObjectName("screenshot");
        image->setAlignment(Qt::AlignCenter);
        // Fits the picture into 264 by 204 without distorting it. One of 1056 by 612 is scaled by
        // 0.25, the smaller of the two ratios, to 264 by 153, and is centred in the fixed height.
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
    column->addStretch(1);
    return card;
}

// Takes the step's lock from the caller and the pending flag from the model, so it must run again
// when either changes.
void WordSetupVisualGuide::render(bool isEnabled) {
    const WordSetupGuideButtons buttons = wordSetupGuideButtons(isEnabled, model_->pendingInitialWordSetup());
    done_->setEnabled(buttons.doneEnabled);
    lost_->setEnabled(buttons.lostEnabled);
}

// The switch and the buttons start tasks on the model and leave this guide's widgets alone.
// Subtitle and hint are blank until render, and the sources layout is filled there as well.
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
    // The setting read here is only the starting value; each render sets it again.
    helperSwitch_ = new AsyncToggleWidget(
        std::string(Text::helperSwitchTitle), model_->settings().launchAtLoginEnabled,
        [this](bool enabled) { model_->startTask(model_->setLaunchAtLoginEnabled(enabled)); });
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

// The controls are updated on each call, while the source rows are rebuilt only if the list
// differs from the one shown, so the early return must stay below the control updates.
void ConfirmAndEnableGuide::render(bool isEnabled) {
    const auto& sources = model_->recoverySources();
    const ConfirmAndEnableContent content =
        confirmAndEnableContent(isEnabled, !sources.empty(), model_->hasConfirmedRecoverySource(),
                                model_->serviceState().helperRegistrationState);
    subtitle_->setText(qText(content.subtitle));
    hint_->setText(qText(content.hint));
    // Sets the switch from the stored setting, so a change made elsewhere shows up here too.
    helperSwitch_->setModelValue(model_->settings().launchAtLoginEnabled);
    helperSwitch_->setEnabled(content.helperSwitchEnabled);
    enable_->setEnabled(content.enableMonitoringEnabled);
    loginItems_->setVisible(content.showsLoginItemsButton);
    loginItems_->setEnabled(content.loginItemsButtonEnabled);

    // An optional without a value equals no list, so the first render passes this check even with
    // zero sources and can show the placeholder.
    if (shownSources_ == sources) {
        return;
    }
    // Stored before the placeholder branch returns; otherwise an empty list would look new on each
    // render and the placeholder would be rebuilt.
    shownSources_ = sources;
    // Removes the previous rows, or the placeholder, before new ones are added.
    screen::clearLayout(sources_);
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

// Puts together the page, each guide in its own titled box with a lock over it, and subscribes to
// the model once everything is in place.
OnboardingWidget::OnboardingWidget(std::shared_ptr<AppModel> model, std::filesystem::path resources,
                                   QWidget* parent)
    : QScrollArea(parent), model_(std::move(model)) {
    using Text = OnboardingScreenText;
    setWindowTitle(qText(Text::navigationTitle));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    // The 56 is the left and right margin of 28 each, so the content itself can grow to 960 and
    // the whole page to 1016.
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
    // Created after the guide is in the box, so veil and label start out above it. The message is
    // empty until render supplies one.
    wordLock_ = new OnboardingStepAvailability(wordBox, {});

    auto* confirmBox = new QGroupBox(qText(Text::confirmBoxTitle));
    auto* confirmLayout = new QVBoxLayout(confirmBox);
    confirm_ = new ConfirmAndEnableGuide(model_);
    confirmLayout->addWidget(confirm_);
    column->addWidget(confirmBox);
    confirmLock_ = new OnboardingStepAvailability(confirmBox, {});
    column->addStretch(1);

    // The scroll area stretches its widget to the viewport, so a holder takes that role and the
    // page can keep its maximum width. In a viewport 1200 wide the page gets 1016 and the stretch
    // beside it the other 184.
    auto* holder = new QWidget;
    auto* centring = new QHBoxLayout(holder);
    centring->setContentsMargins(0, 0, 0, 0);
    centring->addWidget(page, 1);
    centring->addStretch(0);
    setWidget(holder);

    // The changed field is ignored and any notification renders the whole page. That stays cheap
    // because the card, the locks and the source list each compare before they rebuild.
    observation_ = model_->observe([this](AppModelField) { render(); });
    // Draws the current state at once instead of waiting for the first change.
    render();
}

// Both locks and the card come from one progress value, so the three steps cannot disagree about
// how far the setup has got.
void OnboardingWidget::render() {
    const SetupProgress progress = setupProgress(model_->recoverySources(), model_->pendingInitialWordSetup(),
                                                 model_->settings().monitoringEnabled);
    card_->render(progress);
    const SetupStepLock word = wordGuideAvailability(progress);
    const SetupStepLock confirm = confirmAndEnableAvailability(progress);
    // The veils are painted again only when a step's lock changed.
    if (shownLocks_ != std::pair{word, confirm}) {
        // Both locks are remembered as a pair, so a change in one reapplies both; that is
        // harmless, as setting the same state again gives the same look.
        shownLocks_ = std::pair{word, confirm};
        wordLock_->setLockedMessage(qText(word.lockedMessage));
        wordLock_->setEnabled(word.isEnabled);
        confirmLock_->setLockedMessage(qText(confirm.lockedMessage));
        confirmLock_->setEnabled(confirm.isEnabled);
    }
    // The guides are rendered outside the check above because they depend on more than the lock:
    // the list of sources, for one, can change while both locks stay as they are.
    wordGuide_->render(word.isEnabled);
    confirm_->render(confirm.isEnabled);
}

}  // namespace inkvault
