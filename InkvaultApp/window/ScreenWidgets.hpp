#pragma once

#include <QBoxLayout>
#include <QCheckBox>
#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <string_view>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/OfficeKindAppearance.hpp"
#include "InkvaultApp/views/WatchedLocationsView.hpp"

// The small Qt pieces the setup, status, watched-locations and history screens are built from: text
// styles, colours, badges, buttons, the model-bound switch and the row-or-column container.
namespace inkvault::screen {

/// The platform's text styles the screens name.
enum class TextStyle { largeTitle, title2, title3, headline, subheadline, body, callout, caption };

QString qText(std::string_view text);
QColor statusColor(StatusColor color);
QColor explanationColor(ExplanationColor color);
QColor srgbColor(const SRGBColor& color);
/// The secondary text colour of the current palette.
QColor secondaryTextColor(const QWidget* widget);

/// A wrapping label in `style`, optionally bold and in a colour.
QLabel* makeLabel(std::string_view text, TextStyle style, QWidget* parent = nullptr);
void setTextStyle(QLabel* label, TextStyle style, bool bold = false);
void setTextColor(QLabel* label, const QColor& color);
/// Monospaced and selectable with the mouse: a path the user may copy by hand.
void makePathLabel(QLabel* label);

/// A button in the bordered style, or the prominent one (the default button's look).
QPushButton* makeButton(std::string_view title, bool prominent, QWidget* parent = nullptr);

/// A short status text on a capsule of its tint.
class BadgeLabel final : public QLabel {
  public:
    explicit BadgeLabel(QWidget* parent = nullptr);
    void setBadge(const QString& text, StatusColor tint);
    StatusColor tint() const { return tint_; }

  private:
    StatusColor tint_ = StatusColor::gray;
};

/// A switch that shows the model's value and starts a model operation only when the user flips it
/// away from that value; a value the model publishes moves it without running anything.
class ModelSwitch final : public QCheckBox {
  public:
    using Action = std::function<void(bool)>;
    ModelSwitch(std::string_view title, QWidget* parent = nullptr);

    void setAction(Action action) { action_ = std::move(action); }
    /// The model published `value`.
    void setModelValue(bool value);

  private:
    Action action_;
    bool modelValue_ = false;
};

/// An info button ("i") whose popup shows a title over a message, `width` points wide.
class InfoButton final : public QToolButton {
  public:
    InfoButton(std::string_view title, std::string_view message, int width, QWidget* parent = nullptr);
    const QString& title() const { return title_; }
    const QString& message() const { return message_; }

  private:
    void showPopup();

    QString title_;
    QString message_;
    int width_;
};

/// Lays its widgets out in a row when the row fits the width it has, otherwise in a column (the
/// first of the two layouts that fits).
class RowOrColumn final : public QWidget {
  public:
    RowOrColumn(int rowSpacing, int columnSpacing, QWidget* parent = nullptr);
    void addWidget(QWidget* widget);
    bool isRow() const { return layout_->direction() == QBoxLayout::LeftToRight; }
    QSize minimumSizeHint() const override;
    /// Deletes every widget it holds.
    void clear();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    int rowWidth() const;
    void arrange(int width);

    QBoxLayout* layout_;
    int rowSpacing_;
    int columnSpacing_;
};

/// Takes every item out of a layout and deletes it, widgets (hidden at once, deleted at the next turn of
/// the event loop) and nested layouts included.
void clearLayout(QLayout* layout);

/// A caption over a value, 4 points apart: one fact of a detail row.
QLayout* makeMetadataLabel(std::string_view title, std::string_view value, const QWidget* palette);

/// A titled group box whose content is a vertical stack with the given spacing.
QWidget* makeGroupBox(std::string_view title, QVBoxLayout*& content, int spacing, QWidget* parent = nullptr);

/// "Reveal in Finder" of a source: opens its folder under the source's access, in a task of the
/// model's; the outcome is not shown.
void revealSourceFolder(AppModel& model, const RecoverySource& source);

}  // namespace inkvault::screen
