#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QObject>
#include <QWidget>
#include <string_view>
#include <vector>

// Finding a screen's controls by the texts they show.
namespace inkvault::test {

/// The visible text of every label under `root` that is shown, in creation order.
std::vector<std::string> shownLabelTexts(const QWidget* root);
/// Whether a shown label under `root` reads exactly `text`.
bool showsLabel(const QWidget* root, std::string_view text);
/// The one button under `root` titled `title`; fails the test and answers null unless there is exactly one.
QAbstractButton* button(const QWidget* root, std::string_view title);
/// How many buttons under `root` are titled `title` (shown or hidden).
int buttonCount(const QWidget* root, std::string_view title);
/// Whether `widget` and all its parents up to `root` are not hidden.
bool isShownWithin(const QWidget* widget, const QWidget* root);
/// Serves the event loop until nested layouts settle: widgets added to a shown screen appear at a
/// later turn.
void settleWidgets();
/// Shows `root` offscreen at the given size and lets layouts settle.
void showAtSize(QWidget* root, int width, int height);

/// The texts of the labels shown under `root` that do not show whole: a wrapping label shorter
/// than its text at its width, a label narrower or shorter than its one line, or a label that a
/// widget around it cuts (a scroll area's viewport does not count: scrolled out is not cut).
std::vector<std::string> cutLabelTexts(const QWidget* root);
/// How many lines a shown label takes.
int lineCount(const QLabel* label);

/// The contrast of the text drawn in `area` of `picture` with what it is drawn on: the fill is the
/// colour most of the area's pixels have (translucent pixels laid over `ground`), the text the pixel
/// that differs most from it; 0 for an empty area.
double drawnTextContrast(const QImage& picture, const QRect& area, const QColor& ground);

/// Counts the restyles (a style sheet set again) of `root` and of the widgets under it now, while it
/// lives: a screen that draws again what did not change restyles its badges and marks.
class RestyleCounter final : public QObject {
  public:
    explicit RestyleCounter(QWidget* root);
    int count() const { return count_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    int count_ = 0;
};

}  // namespace inkvault::test
