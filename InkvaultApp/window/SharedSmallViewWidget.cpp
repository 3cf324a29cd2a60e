/*
 * Provides small widgets for several screens: a toggle that follows a separate value holder, a
 * status badge, an info button with a popover, selectable wrapping text and a few label rows. The
 * toggle sends a user's click to its AsyncToggle and then redraws from it, and values from the
 * model take the same way back. The wrapping text measures itself in a separate document and
 * reports its height for a given width, which lets layouts show it without scroll bars. The make
 * functions return finished widgets owned by the given parent.
 */
#include "InkvaultApp/window/SharedSmallViewWidget.hpp"

#include <QHBoxLayout>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "InkvaultApp/window/ViewStyle.hpp"

namespace inkvault {

// The base class reads the title before it is moved into toggle_; bases are initialised before
// members, so the move cannot empty it too early.
AsyncToggleWidget::AsyncToggleWidget(std::string title, bool value, AsyncToggle::Action action,
                                     QWidget* parent)
    : QCheckBox(qTitle(title), parent), toggle_(std::move(title), value, std::move(action)) {
    showLocalValue();
    // `clicked` comes only from the user (mouse or keyboard), never from `setChecked`.
    connect(this, &QCheckBox::clicked, this, [this](bool checked) {
        // Qt has already flipped the box when this runs. The new value goes to toggle_, and the
        // box is then set from what toggle_ holds, so the two cannot drift apart.
        toggle_.setLocalValue(checked);
        showLocalValue();
    });
}

void AsyncToggleWidget::setModelValue(bool value) {
    toggle_.setValue(value);
    showLocalValue();
}

void AsyncToggleWidget::showLocalValue() {
    // Keeps setChecked from emitting toggled or stateChanged, so a value coming from the model
    // does not look like a change made on the widget.
    const QSignalBlocker blocker(this);
    setChecked(toggle_.localValue());
}

StatusBadgeLabel::StatusBadgeLabel(QWidget* parent) : QLabel(parent) {
    setFont(textFont(TextStyle::caption, true));
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusBadgeLabel::setBadge(const StatusBadge& badge) {
    badge_ = badge;
    setText(qText(badge.text));
    QColor background = statusColor(badge.tint);
    background.setAlphaF(0.15f);
    // The fill is only 15% opaque, so the text colour is chosen against the fill as it appears
    // over the window colour, not against the bare tint.
    const QColor text = readableOn(statusColor(badge.tint), compositedOver(background, 1.0, windowColor()));
    setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: %2; border-radius: 10px; padding: 6px 10px; }")
            .arg(cssColor(text), cssColor(background)));
}

InfoPopoverButtonWidget::InfoPopoverButtonWidget(InfoPopoverButton info, QWidget* parent, bool togglesOnClick)
    : QToolButton(parent) {
    setAutoRaise(true);
    setIcon(systemIcon(InfoPopoverButton::systemImage));
    setInfo(std::move(info));
    connect(this, &QToolButton::clicked, this, [this, togglesOnClick] {
        // An open popover is closed by a click only if togglesOnClick was set; otherwise the click
        // leaves it as it is, and no second one is created.
        if (!isPresented()) {
            present();
        } else if (togglesOnClick) {
            popover_->close();
        }
    });
}

void InfoPopoverButtonWidget::setInfo(InfoPopoverButton info) {
    info_ = std::move(info);
    setToolTip(qText(info_.title));
    setAccessibleName(qText(info_.title));
}

QWidget* InfoPopoverButtonWidget::popover() const {
    return popover_;
}

bool InfoPopoverButtonWidget::isPresented() const {
    return popover_ && popover_->isVisible();
}

// Builds a new popover from the current info on each call, so a title or message set through
// setInfo() shows the next time it opens.
void InfoPopoverButtonWidget::present() {
    auto* popover = new QFrame(this, Qt::Popup);
    // Closing deletes the popover, so old ones do not pile up as children of the button.
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(popover);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    auto* title = makeViewLabel(qText(info_.title), TextStyle::headline, ViewColor::primary, true);
    title->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(title);
    // Each paragraph of the message is a row of its own, wrapped at the popover's width.
    for (const QString& paragraph : qText(info_.message).split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
        auto* row = makeViewLabel(paragraph, TextStyle::callout, ViewColor::secondary, true);
        row->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        column->addWidget(row);
    }
    // The extra 32 are the left and right margins of 16 each, so the text gets info_.width: a
    // value of 280 makes the popover 312 wide.
    const int width = static_cast<int>(info_.width) + 32;
    popover->setFixedWidth(width);
    // A window is not measured at its own width by itself: its height is the layout's at that width,
    // so every row shows whole and none is pushed under another.
    popover->setFixedHeight(popover->heightForWidth(width));
    // Centres the popover under the button. With a button 24 wide and a popover 312 wide, x is 12
    // - 156 = -144 from the button's left edge, and y is its bottom edge.
    popover->move(mapToGlobal(QPoint(this->width() / 2 - width / 2, height())));
    popover_ = popover;
    popover->show();
}

WrappingValueText::WrappingValueText(const QString& text, const QFont& font, const QColor& color,
                                     QWidget* parent)
    : QTextEdit(parent) {
    setFrameShape(QFrame::NoFrame);
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A value to read and copy, not a control: a click gives it the focus (for the copy shortcut),
    // Tab passes it by.
    setFocusPolicy(Qt::ClickFocus);
    // No scroll bars are needed, because the widget asks for the height its wrapped text takes.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    // Breaks between words where possible and inside a word otherwise, so a long path without
    // spaces still fits the width.
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(0);
    setFont(font);
    QPalette colors = palette();
    colors.setColor(QPalette::Base, Qt::transparent);
    colors.setColor(QPalette::Text, color);
    setPalette(colors);
    viewport()->setAutoFillBackground(false);
    setPlainText(text);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Layouts consult heightForWidth() only when the size policy carries this flag.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Measures the text in a temporary document, leaving the displayed one alone. Font, margin and
// wrap mode must match those set in the constructor, or the height would not fit what is shown. A
// negative width means no wrapping, and the text's ideal width is returned.
QSizeF WrappingValueText::laidOut(double width) const {
    QTextDocument measure;
    measure.setDefaultFont(font());
    measure.setDocumentMargin(0);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    measure.setDefaultTextOption(option);
    measure.setPlainText(toPlainText());
    measure.setTextWidth(width);
    return {width < 0 ? measure.idealWidth() : width, measure.size().height()};
}

int WrappingValueText::heightForWidth(int width) const {
    const int frame = 2 * frameWidth();
    // The inner width is held at 1 or more, because a negative one would make laidOut() measure
    // the text unwrapped. The height is rounded up so the last line is not cut.
    return static_cast<int>(std::ceil(laidOut(std::max(width - frame, 1)).height())) + frame;
}

QSize WrappingValueText::sizeHint() const {
    // Asks for the unwrapped width, rounded up, plus the frame and one spare pixel. An ideal width
    // of 80.3 without a frame gives 81 + 1 = 82.
    const int width = static_cast<int>(std::ceil(laidOut(-1).width())) + 2 * frameWidth() + 1;
    return {width, heightForWidth(width)};
}

QSize WrappingValueText::minimumSizeHint() const {
    // A few characters: narrower than that, nothing reads anyway.
    const int width = std::min(sizeHint().width(), fontMetrics().averageCharWidth() * 6);
    return {width, fontMetrics().height()};
}

void WrappingValueText::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    // Reacts only to a change of width that calls for another height. A change of height alone
    // asks for nothing, so the layout's answer does not start another round.
    if (event->size().width() != event->oldSize().width() && heightForWidth(width()) != height()) {
        updateGeometry();  // its lines wrap anew: its height follows
    }
}

QWidget* makeMetadataLabelWidget(const MetadataLabel& label, QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(makeViewLabel(qText(label.title), TextStyle::caption, ViewColor::secondary));
    column->addWidget(
        new WrappingValueText(qText(label.value), textFont(TextStyle::callout), qColor(ViewColor::primary)));
    // The title also becomes the object name, by which the widget can be looked up among its
    // parent's children.
    widget->setObjectName(qText(label.title));
    return widget;
}

QWidget* makeSummaryMetricWidget(const SummaryMetric& metric, QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(makeViewLabel(qText(metric.title), TextStyle::headline));
    column->addWidget(makeViewLabel(qText(metric.value), TextStyle::title3, ViewColor::primary, false, true));
    widget->setObjectName(qText(metric.title));
    return widget;
}

QWidget* makeSourceSummaryRowWidget(const RecoverySource& source, QWidget* parent) {
    const auto row = sourceSummaryRow(source);
    auto* widget = new QWidget(parent);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    column->addWidget(makeViewLabel(qText(row.typeLabel), TextStyle::headline));
    auto* path = makeViewLabel(qText(row.displayPath), TextStyle::callout);
    // Replaces the label's font with the monospaced one for the path.
    path->setFont(textFont(TextStyle::callout, false, true));
    column->addWidget(path);
    layout->addLayout(column);
    // The stretch takes the spare width and pushes the badge to the right edge.
    layout->addStretch(1);
    auto* badge = new StatusBadgeLabel;
    badge->setBadge(row.badge);
    layout->addWidget(badge);
    return widget;
}

}  // namespace inkvault
