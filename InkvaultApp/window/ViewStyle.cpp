#include "InkvaultApp/window/ViewStyle.hpp"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QPalette>
#include <QStyle>
#include <map>

namespace inkvault {

QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QColor qColor(ViewColor color) {
    const QPalette palette = QApplication::palette();
    switch (color) {
        case ViewColor::primary:
            return palette.color(QPalette::WindowText);
        case ViewColor::secondary: {
            QColor secondary = palette.color(QPalette::WindowText);
            secondary.setAlphaF(0.6f);
            return secondary;
        }
        case ViewColor::accent:
            return palette.color(QPalette::Highlight);
        case ViewColor::clear:
            return Qt::transparent;
        case ViewColor::textBackground:
            return palette.color(QPalette::Base);
        case ViewColor::green:
            return QColor(52, 168, 83);
        case ViewColor::blue:
            return QColor(10, 122, 255);
        case ViewColor::gray:
            return QColor(142, 142, 147);
        case ViewColor::orange:
            return QColor(255, 149, 0);
        case ViewColor::red:
            return QColor(230, 60, 50);
    }
    return palette.color(QPalette::WindowText);
}

QColor qColor(ViewTint tint) {
    QColor color = qColor(tint.color);
    color.setAlphaF(static_cast<float>(color.alphaF() * tint.opacity));
    return color;
}

QColor qColor(StatusColor color) {
    return qColor(viewColor(color));
}

QString cssColor(const QColor& color) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alphaF(), 0, 'f', 3);
}

QFont textFont(TextStyle style, bool semibold) {
    QFont font = QApplication::font();
    const qreal base = font.pointSizeF() > 0 ? font.pointSizeF() : 10;
    switch (style) {
        case TextStyle::caption:
            font.setPointSizeF(base * 0.85);
            break;
        case TextStyle::callout:
            font.setPointSizeF(base * 0.95);
            break;
        case TextStyle::body:
            break;
        case TextStyle::subheadline:
            font.setPointSizeF(base * 0.92);
            break;
        case TextStyle::headline:
            font.setWeight(QFont::DemiBold);
            break;
        case TextStyle::title3:
            font.setPointSizeF(base * 1.3);
            break;
    }
    if (semibold) {
        font.setWeight(QFont::DemiBold);
    }
    return font;
}

void setLabelColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

QLabel* makeLabel(const QString& text, TextStyle style, ViewColor color, bool wraps, bool semibold) {
    auto* label = new QLabel(text);
    label->setFont(textFont(style, semibold));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wraps);
    setLabelColor(label, qColor(color));
    return label;
}

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        } else if (QLayout* child = item->layout()) {
            clearLayout(child);
        }
        delete item;
    }
}

QIcon systemIcon(std::string_view name) {
    // The platform's symbol names, mapped to the freedesktop icon theme where one fits.
    static const std::map<std::string_view, std::pair<const char*, QStyle::StandardPixmap>> icons{
        {"info.circle", {"dialog-information", QStyle::SP_MessageBoxInformation}},
        {"doc.on.doc", {"edit-copy", QStyle::SP_FileIcon}},
        {"checkmark", {"object-select", QStyle::SP_DialogApplyButton}},
        {"chevron.down", {"go-down", QStyle::SP_ArrowDown}},
        {"chevron.up", {"go-up", QStyle::SP_ArrowUp}},
        {"chevron.right", {"go-next", QStyle::SP_ArrowRight}},
        {"trash", {"edit-delete", QStyle::SP_TrashIcon}},
        {"clock", {"appointment-soon", QStyle::SP_FileDialogDetailedView}},
        {"hourglass", {"process-working", QStyle::SP_BrowserReload}},
        {"doc.plaintext", {"text-x-generic", QStyle::SP_FileIcon}},
        {"doc.richtext", {"x-office-document", QStyle::SP_FileIcon}},
        {"doc.text.magnifyingglass", {"edit-find", QStyle::SP_FileDialogContentsView}},
        {"plus.forwardslash.minus", {"view-refresh", QStyle::SP_FileDialogListView}},
        {"text.alignleft", {"format-justify-left", QStyle::SP_FileDialogListView}},
    };
    const auto found = icons.find(name);
    if (found == icons.end()) {
        return {};
    }
    return QIcon::fromTheme(QString::fromLatin1(found->second.first),
                            QApplication::style()->standardIcon(found->second.second));
}

}  // namespace inkvault
