/*
 * Turns the view rules' texts, colours and tints into Qt strings, colours, labels and frames, and
 * empties layouts for widgets that rebuild their content. A ViewTint becomes a QColor through the
 * ViewColor overload, which reads the application palette at the time of the call.
 */
#include "InkvaultApp/window/ViewStyle.hpp"

#include <QApplication>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QPalette>

namespace inkvault {

// A string_view need not end in a null byte, so its length is passed along.
QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// "Save & Quit" becomes "Save && Quit", which Qt draws with a single "&".
QString qTitle(std::string_view text) {
    return qText(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QColor qColor(ViewColor color) {
    const QPalette palette = QApplication::palette();
    switch (color) {
        case ViewColor::primary:
            return palette.color(QPalette::WindowText);
        case ViewColor::secondary:
            return secondaryTextColor();
        case ViewColor::accent:
            return palette.color(QPalette::Highlight);
        case ViewColor::clear:
            return Qt::transparent;
        case ViewColor::textBackground:
            return palette.color(QPalette::Base);
        case ViewColor::green:
            return statusColor(StatusColor::green);
        case ViewColor::blue:
            return statusColor(StatusColor::blue);
        case ViewColor::gray:
            return statusColor(StatusColor::gray);
        case ViewColor::orange:
            return statusColor(StatusColor::orange);
        case ViewColor::red:
            return statusColor(StatusColor::red);
    }
    // Reached only by a value outside the listed enumerators.
    return palette.color(QPalette::WindowText);
}

// Multiplies the opacity into the colour's own alpha: an opaque colour at 0.06 ends at 0.06, one
// at half alpha at 0.03, and the clear colour stays at 0.
QColor qColor(ViewTint tint) {
    QColor color = qColor(tint.color);
    color.setAlphaF(static_cast<float>(color.alphaF() * tint.opacity));
    return color;
}

void setLabelColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, readableOn(color, palette.color(QPalette::Window)));
    label->setPalette(palette);
}

// The label has no parent until the caller adds it to a layout.
QLabel* makeViewLabel(const QString& text, TextStyle style, ViewColor color, bool wraps, bool semibold) {
    auto* label = makeLabel(text, style, nullptr, false, semibold);
    label->setWordWrap(wraps);
    setLabelColor(label, qColor(color));
    return label;
}

void styleRoundedFrame(QFrame* frame, const QString& name, ViewTint fill, int cornerRadius,
                       std::optional<ViewTint> outline) {
    // QLabel derives from QFrame, so a bare QFrame selector would also draw the fill and border on
    // labels inside the frame. The object name limits the style to this one.
    frame->setObjectName(name);
    frame->setStyleSheet(
        QStringLiteral("QFrame#%1 { background: %2; border: %3; border-radius: %4px; }")
            .arg(name, cssColor(qColor(fill)),
                 outline ? QStringLiteral("1px solid ") + cssColor(qColor(*outline)) : QStringLiteral("none"))
            .arg(cornerRadius));
}

QFrame* makeRoundedFrame(const QString& name, ViewTint fill, int cornerRadius,
                         std::optional<ViewTint> outline) {
    auto* frame = new QFrame;
    styleRoundedFrame(frame, name, fill, cornerRadius, outline);
    return frame;
}

void clearLayout(QLayout* layout) {
    // takeAt hands the item over, hence the delete below. Deleting a widget's item leaves the
    // widget alone, while a nested layout is its own item and goes with it, so its contents are
    // cleared first.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Hiding the widget that has the keyboard focus would pass the focus on to the next
            // one, and a scroll area around it would scroll to that one: the focus is let go instead.
            if (QWidget* focus = QApplication::focusWidget();
                focus && (focus == widget || widget->isAncestorOf(focus))) {
                focus->clearFocus();
            }
            // Until it is deleted the widget remains a child of its parent and would show among
            // the new content.
            widget->hide();
            widget->deleteLater();
        } else if (QLayout* child = item->layout()) {
            clearLayout(child);
        }
        delete item;
    }
}

QIcon systemIcon(std::string_view name) {
    return symbolIcon(name);
}

}  // namespace inkvault
