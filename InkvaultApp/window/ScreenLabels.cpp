#include "InkvaultApp/window/ScreenLabels.hpp"

#include <QPalette>
#include <QVBoxLayout>

namespace inkvault {

namespace {

QString text(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

}  // namespace

QLabel* makeColoredLabel(std::string_view value, TextStyle style, const QColor& color, QWidget* parent) {
    auto* label = makeLabel(text(value), style, parent);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, readableOn(color, palette.color(QPalette::Window)));
    label->setPalette(palette);
    return label;
}

QWidget* makeEmptyState(std::string_view symbol, std::string_view title, std::string_view message,
                        int minimumHeight, QWidget* parent) {
    auto* state = new QWidget(parent);
    state->setMinimumHeight(minimumHeight);
    auto* column = new QVBoxLayout(state);
    // Centred by stretches rather than by the layout's alignment, so the texts take the whole width
    // and their wrapped height is measured at the width they are drawn at.
    column->addStretch(1);
    auto* icon = new QLabel;
    icon->setPixmap(symbolIcon(symbol, secondaryTextColor(), 32).pixmap(32, 32));
    icon->setAlignment(Qt::AlignCenter);
    auto* titleLabel = makeLabel(text(title), TextStyle::title3, nullptr, false, true);
    titleLabel->setAlignment(Qt::AlignCenter);
    auto* messageLabel = makeLabel(text(message), TextStyle::body, nullptr, true);
    messageLabel->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    column->addWidget(titleLabel);
    column->addWidget(messageLabel);
    column->addStretch(1);
    return state;
}

QVBoxLayout* makeScrollingPage(QScrollArea& area, std::string_view title) {
    area.setWindowTitle(text(title));
    area.setWidgetResizable(true);
    area.setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(24);
    column->setAlignment(Qt::AlignTop);
    area.setWidget(page);
    return column;
}

QHBoxLayout* makeScreenHeader(std::string_view title, std::string_view subtitle) {
    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->addWidget(makeLabel(text(title), TextStyle::largeTitle, nullptr, false, true));
    titles->addWidget(makeLabel(text(subtitle), TextStyle::body, nullptr, true));
    titles->addStretch(1);  // a row taller than the texts leaves its room below them, not between them
    header->addLayout(titles, 1);
    return header;
}

}  // namespace inkvault
