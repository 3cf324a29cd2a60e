#include "InkvaultApp/window/ScreenWidgets.hpp"

#include <QFontDatabase>
#include <QGroupBox>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "InkvaultApp/window/ViewStyle.hpp"

namespace inkvault::screen {

QString qText(std::string_view text) {
    return inkvault::qText(text);
}

void clearLayout(QLayout* layout) {
    inkvault::clearLayout(layout);
}

QColor explanationColor(ExplanationColor color) {
    switch (color) {
        case ExplanationColor::secondary:
            return qColor(ViewColor::secondary);
        case ExplanationColor::orange:
            return statusTextColor(StatusColor::orange);
        case ExplanationColor::red:
            return statusTextColor(StatusColor::red);
    }
    return {};
}

QLabel* makePathLabel(std::string_view path, QWidget* parent) {
    auto* label = new QLabel(qText(path), parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(textFont(TextStyle::callout).pointSizeF());
    label->setFont(font);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

QPushButton* makeButton(std::string_view title, bool prominent, QWidget* parent) {
    auto* button = new QPushButton(qText(title), parent);
    button->setDefault(prominent);
    button->setAutoDefault(false);
    button->setProperty("prominent", prominent);
    return button;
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
}

void RowOrColumn::addWidget(QWidget* widget, int rowStretch, Qt::Alignment alignment) {
    layout_->addWidget(widget, isRow() ? rowStretch : 0, rowStretch > 0 ? Qt::Alignment() : alignment);
    widget->setProperty("rowStretch", rowStretch);
    // Items that do not stretch sit together at the leading edge of a row with room to spare; an
    // item that stretches takes that room instead.
    bool stretches = false;
    for (int index = 0; index < layout_->count(); ++index) {
        if (QWidget* item = layout_->itemAt(index)->widget()) {
            stretches = stretches || item->property("rowStretch").toInt() > 0;
        }
    }
    layout_->setAlignment(stretches ? Qt::Alignment() : Qt::AlignLeft | Qt::AlignVCenter);
    arrange(contentsRect().width());
}

QList<QWidget*> RowOrColumn::widgets() const {
    QList<QWidget*> widgets;
    for (int index = 0; index < layout_->count(); ++index) {
        if (QWidget* widget = layout_->itemAt(index)->widget()) {
            widgets << widget;
        }
    }
    return widgets;
}

void RowOrColumn::clear() {
    clearLayout(layout_);
}

std::vector<int> RowOrColumn::idealWidths() const {
    std::vector<int> widths;
    for (int index = 0; index < layout_->count(); ++index) {
        if (QWidget* widget = layout_->itemAt(index)->widget(); widget && !widget->isHidden()) {
            widths.push_back(widget->sizeHint().width());
        }
    }
    return widths;
}

int RowOrColumn::rowWidth() const {
    const std::vector<int> widths = idealWidths();
    int total = 0;
    for (const int width : widths) {
        total += width;
    }
    return total + rowSpacing_ * std::max(0, static_cast<int>(widths.size()) - 1);
}

QSize RowOrColumn::sizeHint() const {
    const QMargins margins = contentsMargins();
    return {rowWidth() + margins.left() + margins.right(), layout_->totalSizeHint().height()};
}

QSize RowOrColumn::minimumSizeHint() const {
    // Narrow enough to stack: as wide as the widest child.
    int widest = 0;
    for (int index = 0; index < layout_->count(); ++index) {
        if (QWidget* widget = layout_->itemAt(index)->widget(); widget && !widget->isHidden()) {
            widest = std::max(widest, widget->minimumSizeHint().width());
        }
    }
    const QMargins margins = contentsMargins();
    return {widest + margins.left() + margins.right(), layout_->totalMinimumSize().height()};
}

bool RowOrColumn::arrange(int width) {
    const bool row = firstStackThatFits(idealWidths(), rowSpacing_, width) == StackAxis::row;
    const auto direction = row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (layout_->direction() != direction) {
        layout_->setDirection(direction);
        layout_->setSpacing(row ? rowSpacing_ : columnSpacing_);
        // An item that stretches takes the spare width of the row, never spare height in the column.
        for (int index = 0; index < layout_->count(); ++index) {
            if (QWidget* widget = layout_->itemAt(index)->widget()) {
                layout_->setStretch(index, row ? widget->property("rowStretch").toInt() : 0);
            }
        }
        updateGeometry();
        return true;
    }
    return false;
}

void RowOrColumn::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange(contentsRect().width());
}

bool RowOrColumn::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // The layout has just placed the items in the old stack; a new one is placed at once, in the
    // same turn, rather than at a request of its own.
    if (event->type() == QEvent::LayoutRequest && arrange(contentsRect().width())) {
        layout_->activate();
    }
    return handled;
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
