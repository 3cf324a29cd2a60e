#include "InkvaultApp/window/WindowStyle.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <algorithm>
#include <set>

#include "InkvaultApp/views/TextContrast.hpp"
#include "InkvaultApp/window/ApplicationIcons.hpp"

namespace inkvault {

QColor statusColor(StatusColor color) {
    const RGBColor standard = standardColor(color);
    return QColor(standard.red, standard.green, standard.blue);
}

namespace {

RGBColor rgb(const QColor& color) {
    return {color.red(), color.green(), color.blue()};
}

QColor qt(RGBColor color) {
    return QColor(color.red, color.green, color.blue);
}

}  // namespace

QColor compositedOver(const QColor& color, double opacity, const QColor& background) {
    return qt(composited(rgb(color), color.alphaF() * opacity, rgb(background)));
}

/// What the window asks of a coloured text: a margin above the least contrast, as the anti-aliased
/// edges of thin strokes never reach their full colour.
constexpr double windowTextContrast = minimumTextContrast + 0.5;

QColor readableOn(const QColor& color, const QColor& background) {
    if (color.alpha() == 0) {
        return color;
    }
    const RGBColor ground = rgb(background);
    const RGBColor drawn = composited(rgb(color), color.alphaF(), ground);
    const RGBColor readable = readableTextColor(drawn, ground, windowTextContrast);
    return readable == drawn ? color : qt(readable);
}

QColor windowColor() {
    return QApplication::palette().color(QPalette::Window);
}

QColor destructiveTitleColor() {
    // The style shades a button's face between its button colour and its light colour: the title
    // reads on whichever of the two is nearer to it.
    const QPalette palette = QApplication::palette();
    const QColor red = qt(destructiveColor);
    const QColor button = palette.color(QPalette::Button);
    const QColor light = palette.color(QPalette::Light);
    const bool lightIsNearer =
        contrastRatio(destructiveColor, rgb(light)) < contrastRatio(destructiveColor, rgb(button));
    return readableOn(red, lightIsNearer ? light : button);
}

QColor statusTextColor(StatusColor color) {
    return readableOn(statusColor(color), windowColor());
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
    const QString name = freedesktopIconName(symbol);
    if (name.isEmpty()) {
        return {};
    }
    const bool fromTheme = QIcon::hasThemeIcon(name);
    const QIcon icon = fromTheme ? QIcon::fromTheme(name) : bundledIcon(name);
    if (icon.isNull()) {
        return icon;
    }
    std::optional<QColor> fill;
    if (tint) {
        fill = readableOn(*tint, windowColor());
    } else if (!fromTheme) {
        // The program's own drawings are one-coloured shapes: drawn in the palette's text colour.
        fill = QApplication::palette().color(QPalette::WindowText);
    }
    if (!fill) {
        return icon;
    }
    // Filled at the size asked for and at the sizes the screens draw symbols at, so that a larger
    // picture of the icon is a drawing of its own rather than a blown-up small one.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QIcon filled;
    for (const int side : std::set<int>{size, 12, 16, 24, 32, 48, 64}) {
        QPixmap pixmap = icon.pixmap(QSize(side, side), ratio);
        QPainter painter(&pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), *fill);
        painter.end();
        filled.addPixmap(pixmap);
    }
    return filled;
}

}  // namespace inkvault
