/*
 * Draws the pieces that setup and help screens are put together from: numbered badges, titled
 * panels, step lists, status rows and a path pill. What to show is decided by plain functions such
 * as stepAvailability and setupStatusRowLook; the widgets here turn their answers into fonts,
 * colours and layout. A locked step keeps its box as it is and gets a veil and a message laid on
 * top, which an event filter puts back in place when the box changes. Later state changes go
 * through setters that restyle the existing widgets.
 */
#include "InkvaultApp/window/SetupBuildingBlocks.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include "InkvaultApp/views/SetupBuildingBlocks.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"

namespace inkvault {

namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// Sets the text colour in both directions. The primary colour is read from the application's
// palette, because the label's own palette may still hold the secondary colour from an earlier
// call.
void setSecondary(QLabel& label, bool secondary) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText,
                     secondary ? secondaryTextColor() : QApplication::palette().color(QPalette::WindowText));
    label.setPalette(palette);
}

}  // namespace

OnboardingStepBadge::OnboardingStepBadge(std::int64_t number, QWidget* parent)
    : QWidget(parent), text_(qt(setupStepNumberText(number))) {
    setFixedSize(38, 38);
    setAccessibleName(text_);
}

void OnboardingStepBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The gradient runs corner to corner, from the palette's highlight colour to a blue at 80%
    // opacity.
    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    gradient.setColorAt(0, palette().color(QPalette::Highlight));
    QColor blue = statusColor(StatusColor::blue);
    blue.setAlphaF(0.8);
    gradient.setColorAt(1, blue);
    painter.setBrush(gradient);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(rect());
    // Text is drawn with the pen, which was switched off so that the circle has no outline; it has
    // to be set again before the number is drawn.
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
    explicit LockedVeil(QWidget* box) : QWidget(box) {
        // Mouse events pass through to the widgets underneath, so the veil changes how the box
        // looks and not what it receives.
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
        // Covering the box with the window colour at the remaining opacity looks the same as
        // fading the box itself. At a box opacity of 0.4 the veil is painted at 0.6, leaving 40%
        // of the box's colour and 60% background.
        veil.setAlphaF(static_cast<float>(1.0 - boxOpacity_));
        painter.fillRect(rect(), veil);  // the whole rectangle, every time: nothing stale is left
    }

  private:
    double boxOpacity_ = 1.0;
};

}  // namespace

OnboardingStepAvailability::OnboardingStepAvailability(QWidget* box, const QString& lockedMessage)
    : QObject(box), box_(box), veil_(new LockedVeil(box)), label_(new QLabel(lockedMessage, box)) {
    label_->setFont(textFont(TextStyle::caption, /*semibold=*/true));
    label_->setStyleSheet(
        QStringLiteral("QLabel { background: rgba(255, 255, 255, 0.9); border-radius: 11px; "
                       "padding: 6px 10px; color: %1; }")
            .arg(cssColor(secondaryTextColor())));
    // Installed once the veil and the label exist, since the filter calls place(), which uses
    // both; their own ChildAdded events have passed by then.
    box_->installEventFilter(this);
    setEnabled(true);
}

// Applies the look that stepAvailability gives for this state. Only the veil and the label change
// here; the box's own enabled flag is not touched.
void OnboardingStepAvailability::setEnabled(bool isEnabled) {
    const auto availability = stepAvailability(isEnabled);
    opacity_ = availability.opacity;
    static_cast<LockedVeil*>(veil_)->setBoxOpacity(availability.opacity);
    // At full opacity the veil would paint nothing, so it is hidden.
    veil_->setVisible(availability.opacity < 1.0);
    label_->setVisible(availability.showsLockedMessage);
    place();
}

void OnboardingStepAvailability::setLockedMessage(const QString& lockedMessage) {
    label_->setText(lockedMessage);
    // The label is anchored by its right edge, so a text of another length needs a new position.
    place();
}

bool OnboardingStepAvailability::eventFilter(QObject* watched, QEvent* event) {
    // A resize moves the right edge the label hangs from, and a child added later would be stacked
    // above the veil until place() raises it again.
    if (watched == box_ && (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded ||
                            event->type() == QEvent::LayoutRequest)) {
        place();
    }
    // The event is only observed: returning false lets the box handle it as usual.
    return false;
}

void OnboardingStepAvailability::place() {
    veil_->setGeometry(box_->rect());
    // The order of the two raise() calls matters: the veil goes above the box's content, then the
    // label above the veil, so the message is not faded with the rest.
    veil_->raise();
    label_->adjustSize();
    // Keeps 12 pixels to the right edge and 10 to the top. In a box 400 wide, a label 120 wide
    // starts at x = 268.
    label_->move(box_->width() - label_->width() - 12, 10);
    label_->raise();
}

TitledSetupPanel::TitledSetupPanel(Kind kind, const QString& title, QWidget* parent) : QFrame(parent) {
    const bool inset = kind == Kind::onboardingInsetPanel;
    // The name doubles as the style sheet's selector below, which keeps the background and border
    // on this panel and off the widgets inside it.
    setObjectName(inset ? "OnboardingInsetPanel" : "HelpTroubleshootingCard");
    setStyleSheet(
        QStringLiteral("#%1 { background: rgba(255, 255, 255, %2); border: 1px solid rgba(0, 0, 0, 0.06); "
                       "border-radius: 18px; }")
            .arg(objectName(), inset ? "0.85" : "0.9"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    QLabel* heading =
        inset ? makeLabel(title.toUpper(), TextStyle::caption, this, /*secondary=*/true, /*semibold=*/true)
              : makeLabel(title, TextStyle::headline, this);
    layout->addWidget(heading);
    // A nested layout under the heading takes the panel's content, so what is added there cannot
    // end up above the title.
    content_ = new QVBoxLayout();
    content_->setSpacing(12);
    layout->addLayout(content_);
}

QWidget* makeHelpStepList(const std::vector<std::string>& steps, QWidget* parent) {
    auto* list = new QWidget(parent);
    auto* layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // Each step is a line of its own. The marker has stretch 0 and the text stretch 1, so the text
    // takes the remaining width, and both are aligned to the top so the marker stays beside the
    // first line of a wrapped step.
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

SetupStatusRow::SetupStatusRow(std::int64_t number, const QString& title, bool isComplete, QWidget* parent)
    : QWidget(parent),
      number_(number),
      mark_(new QLabel(this)),
      title_(makeLabel(title, TextStyle::callout, this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    // The fixed 30 by 30 size goes with the 15 pixel radius set in setComplete(): half the side
    // makes the mark a circle.
    mark_->setFixedSize(30, 30);
    mark_->setAlignment(Qt::AlignCenter);
    layout->addWidget(mark_, 0, Qt::AlignVCenter);
    layout->addWidget(title_, 1, Qt::AlignVCenter);
    setComplete(isComplete);
}

// Restyles the row for either state and can be called repeatedly. With a checkmark the mark is
// bold green on an 18% green fill; otherwise it shows the number text in the secondary colour on a
// 6% black fill.
void SetupStatusRow::setComplete(bool isComplete) {
    const auto look = setupStatusRowLook(number_, isComplete);
    const QColor green = statusColor(StatusColor::green);
    mark_->setText(look.showsCheckmark ? QStringLiteral("\u2713") : qt(look.numberText));
    mark_->setFont(textFont(TextStyle::callout, /*semibold=*/true));
    mark_->setStyleSheet(
        QStringLiteral("QLabel { border-radius: 15px; background: %1; color: %2; font-weight: %3; }")
            .arg(look.showsCheckmark ? cssColor(green, 0.18) : cssColor(QColor(0, 0, 0), 0.06),
                 look.showsCheckmark ? cssColor(green) : cssColor(secondaryTextColor()),
                 look.showsCheckmark ? "bold" : "600"));
    setSecondary(*title_, !look.titleIsPrimary);
}

RecommendedPathPill::RecommendedPathPill(const QString& path, QWidget* parent) : QFrame(parent) {
    setObjectName("RecommendedPathPill");
    setStyleSheet(
        "#RecommendedPathPill { background: rgba(255, 255, 255, 0.85); border: 1px solid rgba(0, 0, 0, "
        "0.05); "
        "border-radius: 16px; }");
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
    // Plain text keeps Qt from reading characters such as < or & in a folder name as markup, so
    // the path shows exactly as given.
    path_->setTextFormat(Qt::PlainText);
    path_->setFont(textFont(TextStyle::callout, false, /*monospaced=*/true));
    path_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    texts->addWidget(path_);
    layout->addLayout(texts);
    layout->addStretch(1);
}

QString RecommendedPathPill::path() const {
    // The label's text is where the pill keeps its path, so this returns what the user sees and
    // can select.
    return path_->text();
}

}  // namespace inkvault
