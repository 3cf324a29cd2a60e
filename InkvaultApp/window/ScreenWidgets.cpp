#include "InkvaultApp/window/ScreenWidgets.hpp"

#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QGroupBox>
#include <QPalette>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace inkvault::screen {

QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QColor statusColor(StatusColor color) {
    switch (color) {
        case StatusColor::green:
            return QColor(52, 168, 83);
        case StatusColor::blue:
            return QColor(10, 132, 255);
        case StatusColor::gray:
            return QColor(142, 142, 147);
        case StatusColor::orange:
            return QColor(230, 126, 0);
        case StatusColor::red:
            return QColor(215, 48, 39);
    }
    return {};
}

QColor explanationColor(ExplanationColor color) {
    switch (color) {
        case ExplanationColor::secondary:
            return QPalette().color(QPalette::PlaceholderText);
        case ExplanationColor::orange:
            return statusColor(StatusColor::orange);
        case ExplanationColor::red:
            return statusColor(StatusColor::red);
    }
    return {};
}

QColor srgbColor(const SRGBColor& color) {
    return QColor(color.red, color.green, color.blue);
}

QColor secondaryTextColor(const QWidget* widget) {
    return widget->palette().color(QPalette::PlaceholderText);
}

void setTextStyle(QLabel* label, TextStyle style, bool bold) {
    QFont font = label->font();
    const qreal base = QFont().pointSizeF() > 0 ? QFont().pointSizeF() : 10;
    qreal scale = 1;
    switch (style) {
        case TextStyle::largeTitle:
            scale = 2.0;
            break;
        case TextStyle::title2:
            scale = 1.6;
            break;
        case TextStyle::title3:
            scale = 1.35;
            break;
        case TextStyle::headline:
            scale = 1.0;
            bold = true;
            break;
        case TextStyle::subheadline:
            scale = 0.95;
            break;
        case TextStyle::body:
            scale = 1.0;
            break;
        case TextStyle::callout:
            scale = 0.95;
            break;
        case TextStyle::caption:
            scale = 0.85;
            break;
    }
    font.setPointSizeF(base * scale);
    font.setBold(bold);
    label->setFont(font);
}

void setTextColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

QLabel* makeLabel(std::string_view text, TextStyle style, QWidget* parent) {
    auto* label = new QLabel(qText(text), parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    setTextStyle(label, style);
    return label;
}

void makePathLabel(QLabel* label) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(label->font().pointSizeF());
    label->setFont(font);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
}

QPushButton* makeButton(std::string_view title, bool prominent, QWidget* parent) {
    auto* button = new QPushButton(qText(title), parent);
    button->setDefault(prominent);
    button->setAutoDefault(false);
    button->setProperty("prominent", prominent);
    return button;
}

BadgeLabel::BadgeLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void BadgeLabel::setBadge(const QString& text, StatusColor tint) {
    tint_ = tint;
    setText(text);
    const QColor color = statusColor(tint);
    setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2, %3, %4, 38); border-radius: 9px;"
                                 " padding: 3px 10px; font-weight: 600; }")
                      .arg(color.name())
                      .arg(color.red())
                      .arg(color.green())
                      .arg(color.blue()));
}

ModelSwitch::ModelSwitch(std::string_view title, QWidget* parent) : QCheckBox(qText(title), parent) {
    // `clicked` comes only from the user, never from `setChecked`.
    connect(this, &QCheckBox::clicked, this, [this](bool checked) {
        if (checked != modelValue_ && action_) {
            action_(checked);
        }
    });
}

void ModelSwitch::setModelValue(bool value) {
    const bool changed = value != modelValue_;
    modelValue_ = value;
    if (changed && isChecked() != value) {
        setChecked(value);
    }
}

InfoButton::InfoButton(std::string_view title, std::string_view message, int width, QWidget* parent)
    : QToolButton(parent), title_(qText(title)), message_(qText(message)), width_(width) {
    setText(QStringLiteral("\u24D8"));
    setAutoRaise(true);
    setToolTip(title_);
    connect(this, &QToolButton::clicked, this, [this] { showPopup(); });
}

void InfoButton::showPopup() {
    auto* popup = new QFrame(this, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    auto* title = new QLabel(title_, popup);
    setTextStyle(title, TextStyle::headline);
    auto* message = new QLabel(message_, popup);
    message->setWordWrap(true);
    setTextStyle(message, TextStyle::callout);
    setTextColor(message, secondaryTextColor(this));
    layout->addWidget(title);
    layout->addWidget(message);
    popup->setFixedWidth(width_ + 32);
    popup->adjustSize();
    popup->move(mapToGlobal(QPoint(0, height())));
    popup->show();
}

RowOrColumn::RowOrColumn(int rowSpacing, int columnSpacing, QWidget* parent)
    : QWidget(parent),
      layout_(new QBoxLayout(QBoxLayout::LeftToRight, this)),
      rowSpacing_(rowSpacing),
      columnSpacing_(columnSpacing) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(rowSpacing);
    // The row's width must not become this widget's minimum, or it could never be narrow enough to stack.
    layout_->setSizeConstraint(QLayout::SetNoConstraint);
    layout_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void RowOrColumn::addWidget(QWidget* widget) {
    layout_->addWidget(widget, 0, Qt::AlignLeft);
    arrange(width());
}

void RowOrColumn::clear() {
    clearLayout(layout_);
}

int RowOrColumn::rowWidth() const {
    int total = 0;
    int count = 0;
    for (int index = 0; index < layout_->count(); ++index) {
        if (QWidget* widget = layout_->itemAt(index)->widget(); widget && !widget->isHidden()) {
            total += widget->sizeHint().width();
            ++count;
        }
    }
    return total + rowSpacing_ * std::max(0, count - 1);
}

QSize RowOrColumn::minimumSizeHint() const {
    // Narrow enough to stack: as wide as the widest child.
    int widest = 0;
    for (int index = 0; index < layout_->count(); ++index) {
        if (QWidget* widget = layout_->itemAt(index)->widget()) {
            widest = std::max(widest, widget->minimumSizeHint().width());
        }
    }
    return {widest, QWidget::minimumSizeHint().height()};
}

void RowOrColumn::arrange(int width) {
    const bool row = rowWidth() <= width;
    const auto direction = row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (layout_->direction() != direction) {
        layout_->setDirection(direction);
        layout_->setSpacing(row ? rowSpacing_ : columnSpacing_);
        updateGeometry();
    }
}

void RowOrColumn::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange(event->size().width());
}

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Later: the widget may be the sender of the signal whose handler changed the screen.
            widget->hide();
            widget->deleteLater();
        } else if (QLayout* nested = item->layout()) {
            clearLayout(nested);
        }
        delete item;
    }
}

QLayout* makeMetadataLabel(std::string_view title, std::string_view value, const QWidget* palette) {
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* caption = makeLabel(title, TextStyle::caption);
    setTextColor(caption, secondaryTextColor(palette));
    column->addWidget(caption);
    column->addWidget(makeLabel(value, TextStyle::callout));
    return column;
}

QWidget* makeGroupBox(std::string_view title, QVBoxLayout*& content, int spacing, QWidget* parent) {
    auto* box = new QGroupBox(qText(title), parent);
    content = new QVBoxLayout(box);
    content->setSpacing(spacing);
    content->setAlignment(Qt::AlignTop);
    return box;
}

namespace {

/// The task holds the model weakly (through `startTask`), so it takes a plain pointer.
MainTask<> revealIgnoringResult(AppModel* model, RecoverySource source) {
    co_await model->revealFolderInFinder(std::filesystem::path(source.displayPath), source);
}

}  // namespace

void revealSourceFolder(AppModel& model, const RecoverySource& source) {
    model.startTask(revealIgnoringResult(&model, source));
}

}  // namespace inkvault::screen
