#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QTextEdit>
#include <QToolButton>
#include <QWidget>

#include "InkvaultApp/views/SharedSmallViewRules.hpp"

class QVBoxLayout;

// The shared small views as Qt widgets: each binds the value its rule gives and nothing more.
namespace inkvault {

/// The platform toggle bound to an `AsyncToggle`: only a click by the user is a flip; a change of
/// the box by the program (the model's value arriving) runs nothing.
class AsyncToggleWidget final : public QCheckBox {
    Q_OBJECT
  public:
    AsyncToggleWidget(std::string title, bool value, AsyncToggle::Action action, QWidget* parent = nullptr);

    /// The model published `value`.
    void setModelValue(bool value);
    const AsyncToggle& toggle() const { return toggle_; }

  private:
    void showLocalValue();
    AsyncToggle toggle_;
};

/// A coloured capsule with a short status text.
class StatusBadgeLabel final : public QLabel {
    Q_OBJECT
  public:
    explicit StatusBadgeLabel(QWidget* parent = nullptr);
    void setBadge(const StatusBadge& badge);
    const StatusBadge& badge() const { return badge_; }

  private:
    StatusBadge badge_;
};

/// The info icon: a click shows its popover (title over the message, laid out at the given width);
/// the popover closes the platform's way (a click elsewhere, Escape).
class InfoPopoverButtonWidget final : public QToolButton {
    Q_OBJECT
  public:
    /// `togglesOnClick`: a click while the popover shows closes it (the shared small view); without it
    /// a click only ever shows the popover (the settings sections' info buttons).
    explicit InfoPopoverButtonWidget(InfoPopoverButton info, QWidget* parent = nullptr,
                                     bool togglesOnClick = true);
    void setInfo(InfoPopoverButton info);
    const InfoPopoverButton& info() const { return info_; }
    /// The popover while it is shown.
    QWidget* popover() const;
    bool isPresented() const;

  private:
    void present();
    InfoPopoverButton info_;
    QPointer<QFrame> popover_;
};

/// A text the user may select and copy that wraps at word boundaries and, where one word is wider than
/// the line (a hash, a long path), anywhere inside that word: it is never wider than the room it has.
/// As tall as its lines at its width; the copied text is the text as given.
class WrappingValueText final : public QTextEdit {
    Q_OBJECT
  public:
    WrappingValueText(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    /// The text laid out `width` wide (its natural width when negative).
    QSizeF laidOut(double width) const;
};

/// A caption over a value; the value is a `WrappingValueText`.
QWidget* makeMetadataLabelWidget(const MetadataLabel& label, QWidget* parent = nullptr);
/// A title over a larger value.
QWidget* makeSummaryMetricWidget(const SummaryMetric& metric, QWidget* parent = nullptr);
/// A recovery source: its type label over its path, and its status badge.
QWidget* makeSourceSummaryRowWidget(const RecoverySource& source, QWidget* parent = nullptr);

}  // namespace inkvault
