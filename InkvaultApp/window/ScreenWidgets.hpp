#pragma once

#include <QBoxLayout>
#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <string_view>
#include <vector>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/WatchedLocationsRules.hpp"

// What the setup, status, watched-locations and history screens add to the window's shared look
// (WindowStyle.hpp) and small views (SharedSmallViewWidget.hpp): the explanation colours, the
// bordered buttons, the row-or-column container, titled boxes and the reveal of a source's folder.
namespace inkvault::screen {

// Forwarders to ViewStyle.hpp, whose names clash with WindowStyle.hpp's in one translation unit.
QString qText(std::string_view text);
void clearLayout(QLayout* layout);

QColor explanationColor(ExplanationColor color);

/// A selectable, monospaced, wrapping label: a path the user may copy by hand.
QLabel* makePathLabel(std::string_view path, QWidget* parent = nullptr);

/// A button in the bordered style, or the prominent one (the default button's look).
QPushButton* makeButton(std::string_view title, bool prominent, QWidget* parent = nullptr);

/// Lays its widgets out in a row when the row fits the width it has, otherwise in a column (the
/// first of the two layouts that fits, `firstStackThatFits`). Its ideal width is the row's, so a
/// container around it judges by the row too; its minimum is the widest item, so it can always stack.
class RowOrColumn final : public QWidget {
  public:
    RowOrColumn(int rowSpacing, int columnSpacing, QWidget* parent = nullptr);
    /// Adds `widget`; in the row it takes `rowStretch` of the spare width (an item that stretches is
    /// not aligned), and it sits at `alignment` in either stack.
    void addWidget(QWidget* widget, int rowStretch = 0, Qt::Alignment alignment = Qt::AlignLeft);
    bool isRow() const { return layout_->direction() == QBoxLayout::LeftToRight; }
    /// The space between two items of the row.
    int rowSpacing() const { return rowSpacing_; }
    /// The widgets it holds, in order.
    QList<QWidget*> widgets() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    /// Takes out every widget it holds (deleted at the next turn of the event loop).
    void clear();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    /// An item that changed its size (new text, another font, shown or hidden) asks for a new layout:
    /// the row or the column is chosen again at the same width.
    bool event(QEvent* event) override;

  private:
    /// The ideal widths of the items shown, in order.
    std::vector<int> idealWidths() const;
    int rowWidth() const;
    /// Chooses the row or the column for `width`; whether that changed the stack.
    bool arrange(int width);

    QBoxLayout* layout_;
    int rowSpacing_;
    int columnSpacing_;
};

/// A titled group box whose content is a vertical stack with the given spacing.
QWidget* makeGroupBox(std::string_view title, QVBoxLayout*& content, int spacing, QWidget* parent = nullptr);

/// "Show in Folder" of a source: opens its folder under the source's access, in a task of the
/// model's; the outcome is not shown.
void revealSourceFolder(AppModel& model, const RecoverySource& source);

}  // namespace inkvault::screen
