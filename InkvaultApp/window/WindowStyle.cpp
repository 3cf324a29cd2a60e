#include "InkvaultApp/window/WindowStyle.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <algorithm>

#include "InkvaultApp/window/ApplicationIcons.hpp"

namespace inkvault {

QColor statusColor(StatusColor color) {
    switch (color) {
        case StatusColor::green:
            return QColor(52, 199, 89);
        case StatusColor::blue:
            return QColor(0, 122, 255);
        case StatusColor::gray:
            return QColor(142, 142, 147);
        case StatusColor::orange:
            return QColor(255, 149, 0);
        case StatusColor::red:
            return QColor(255, 59, 48);
    }
    return QColor(142, 142, 147);
}

QColor secondaryTextColor() {
    return QApplication::palette().color(QPalette::PlaceholderText);
}

bool isDarkPalette() {
    const QPalette palette = QApplication::palette();
    return palette.color(QPalette::WindowText).lightnessF() > palette.color(QPalette::Window).lightnessF();
}

QColor surfaceColor(double opacity) {
    QColor color = QApplication::palette().color(QPalette::Base);
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

QColor hairlineColor(double opacity) {
    QColor color = QApplication::palette().color(QPalette::WindowText);
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

QFont textFont(TextStyle style, bool semibold, bool monospaced) {
    QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
    const double base = QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10.0;
    double size = base;
    bool bold = false;
    switch (style) {
        case TextStyle::largeTitle:
            size = base * 2.0;
            break;
        case TextStyle::title2:
            size = base * 1.6;
            break;
        case TextStyle::title3:
            size = base * 1.4;
            break;
        case TextStyle::headline:
            size = base * 1.05;
            bold = true;
            break;
        case TextStyle::subheadline:
            size = base * 0.95;
            break;
        case TextStyle::body:
            break;
        case TextStyle::callout:
            size = base * 0.95;
            break;
        case TextStyle::caption:
            size = base * 0.85;
            break;
    }
    font.setPointSizeF(size);
    if (bold) {
        font.setWeight(QFont::Bold);
    } else if (semibold) {
        font.setWeight(QFont::DemiBold);
    }
    return font;
}

namespace {

/// A label that wraps only when it must. A wrapping `QLabel` asks its layout for a narrow, squarish
/// shape (a short text on two or three lines); this one asks for its text on as few lines as it
/// takes, up to 80 average characters a line, and still gives way down to its longest word.
class TextLabel final : public QLabel {
  public:
    using QLabel::QLabel;

    QSize sizeHint() const override {
        if (!wordWrap() || textFormat() == Qt::RichText) {
            return QLabel::sizeHint();
        }
        const QFontMetrics metrics(font());
        int natural = 0;
        for (const QString& line : text().split(QLatin1Char('\n'))) {
            natural = std::max(natural, metrics.horizontalAdvance(line));
        }
        const QMargins margins = contentsMargins();
        const int extra = margins.left() + margins.right() + 2 * margin() + std::max(indent(), 0);
        const int widest = metrics.averageCharWidth() * 80;
        int width = std::min(std::min(natural + 1, widest) + extra, maximumWidth());
        if (natural < widest) {
            // The label lays its text out with fractional advances: where that needs a few pixels
            // more than the metrics' whole ones, the width grows until the lines are the ones that
            // an unbounded width gives, so that the width asked for never wraps a line more.
            const int unbounded = heightForWidth(std::min(widest + extra, maximumWidth()));
            for (int more = 0; more < 16 && width < maximumWidth() && heightForWidth(width) > unbounded; ++more) {
                ++width;
            }
        }
        return {width, heightForWidth(width)};
    }
};

}  // namespace

QLabel* makeLabel(const QString& text, TextStyle style, QWidget* parent, bool secondary, bool semibold) {
    auto* label = new TextLabel(text, parent);
    label->setFont(textFont(style, semibold));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    if (secondary) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, secondaryTextColor());
        label->setPalette(palette);
    }
    return label;
}

QString cssColor(const QColor& color, double opacity) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(color.alphaF() * opacity, 'f', 3));
}

QIcon symbolIcon(std::string_view symbol, std::optional<QColor> tint, int size) {
    const QIcon icon = themedIcon(freedesktopIconName(symbol));
    if (icon.isNull() || !tint) {
        return icon;
    }
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap = icon.pixmap(QSize(size, size), ratio);
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), *tint);
    painter.end();
    return QIcon(pixmap);
}

}  // namespace inkvault
