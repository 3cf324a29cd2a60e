/*
 * Reads a live widget tree for the screen tests: it finds labels and buttons by their texts, tells
 * whether a text is cut, how many lines it takes and how well it stands out, and counts style
 * changes. The searches go through all descendants of a root, and those for labels leave out
 * hidden ones with isShownWithin. Sizes and visibility mean something only once layouts have
 * settled, so showAtSize ends with settleWidgets, and tests call that again after changing the
 * model.
 */
#include "tests/window/ScreenTestSupport.hpp"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "InkvaultApp/views/TextContrast.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"

namespace inkvault::test {

double drawnTextContrast(const QImage& picture, const QRect& area, const QColor& ground) {
    // Clipped so that no pixel outside the picture is read. An area wholly outside leaves nothing
    // to count and answers 0, which is below any real contrast.
    const QRect inside = area.intersected(picture.rect());
    const auto opaque = [&](int x, int y) {
        const QColor pixel = picture.pixelColor(x, y);
        return compositedOver(QColor(pixel.red(), pixel.green(), pixel.blue()), pixel.alphaF(), ground);
    };
    // Counts how often each colour occurs. With 900 white, 60 grey and 40 black pixels the fill is
    // white, and the result is black's contrast, not that of the grey edges of the letters.
    std::map<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            ++counts[opaque(x, y).rgb()];
        }
    }
    if (counts.empty()) {
        return 0;
    }
    const QColor fill = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                            return a.second < b.second;
                        })->first;
    const RGBColor fillRGB{fill.red(), fill.green(), fill.blue()};
    // 1 is the ratio of a colour with itself, so an area of a single colour answers 1.
    double best = 1;
    for (const auto& [rgb, count] : counts) {
        best = std::max(best, contrastRatio({qRed(rgb), qGreen(rgb), qBlue(rgb)}, fillRGB));
    }
    return best;
}

bool isShownWithin(const QWidget* widget, const QWidget* root) {
    for (const QWidget* current = widget; current; current = current->parentWidget()) {
        // Reads each widget's own hidden flag. The root is tested too before the walk ends, so
        // nothing counts as shown within a hidden root.
        if (current->isHidden()) {
            return false;
        }
        if (current == root) {
            return true;
        }
    }
    // Reached when the parents run out before `root` is met: no hidden widget was found on the
    // way. A null widget also ends here.
    return true;
}

std::vector<std::string> shownLabelTexts(const QWidget* root) {
    std::vector<std::string> texts;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (isShownWithin(label, root)) {
            texts.push_back(label->text().toStdString());
        }
    }
    return texts;
}

bool showsLabel(const QWidget* root, std::string_view text) {
    const auto texts = shownLabelTexts(root);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

int buttonCount(const QWidget* root, std::string_view title) {
    const auto buttons = root->findChildren<QAbstractButton*>();
    return static_cast<int>(std::count_if(buttons.begin(), buttons.end(), [&](const QAbstractButton* button) {
        return button->text().toStdString() == title;
    }));
}

QAbstractButton* button(const QWidget* root, std::string_view title) {
    QAbstractButton* found = nullptr;
    int count = 0;
    for (QAbstractButton* candidate : root->findChildren<QAbstractButton*>()) {
        if (candidate->text().toStdString() == title) {
            found = candidate;
            ++count;
        }
    }
    // A failed expectation does not stop the test, so the caller gets null and not one of several
    // matches.
    EXPECT_EQ(count, 1) << "buttons titled \"" << title << "\"";
    return count == 1 ? found : nullptr;
}

void settleWidgets() {
    // A layout request climbs one widget that lays itself out (a stack that chooses its row or column
    // again, a scroll area's page) per turn, so nested layouts take several turns to settle.
    for (int turn = 0; turn < 20; ++turn) {
        QCoreApplication::processEvents();
        // processEvents leaves deferred deletions alone. Without this call, widgets released with
        // deleteLater would still be found by their texts.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

namespace {

bool isViewport(const QWidget* widget) {
    const auto* area =
        widget->parentWidget() ? qobject_cast<const QAbstractScrollArea*>(widget->parentWidget()) : nullptr;
    return area && area->viewport() == widget;
}

/// Whether a widget between the label and `root` cuts the label's rectangle.
bool isCutByAncestors(const QLabel* label, const QWidget* root) {
    QRect rect(label->mapTo(root, QPoint(0, 0)), label->size());
    for (const QWidget* ancestor = label->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        // Checked before the bounds, so neither the viewport nor anything around it can make a
        // scrolled label count as cut.
        if (isViewport(ancestor)) {
            return false;
        }
        const QRect bounds(ancestor->mapTo(root, QPoint(0, 0)), ancestor->size());
        // Both rectangles are in the root's coordinates. A label reaching to x = 120 in a parent
        // that ends at 100 is cut.
        if (!bounds.contains(rect)) {
            return true;
        }
        if (ancestor == root) {
            break;
        }
    }
    return false;
}

}  // namespace

std::vector<std::string> cutLabelTexts(const QWidget* root) {
    std::vector<std::string> cut;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(root) || label->text().isEmpty() || !isShownWithin(label, root)) {
            continue;
        }
        const QRect content = label->contentsRect();
        const QFontMetrics metrics(label->font());
        bool isCut = false;
        if (label->wordWrap()) {
            // A wrapping label may be narrow, but it needs the height its text takes at the
            // present width.
            isCut = label->height() < label->heightForWidth(label->width());
        } else {
            const QSize needed = metrics.size(0, label->text());
            // One pixel of rounding is allowed: a text that needs 100 passes in a width of 99 and
            // is cut at 98.
            isCut = content.width() + 1 < needed.width() || content.height() + 1 < metrics.height();
        }
        if (isCut || isCutByAncestors(label, root)) {
            cut.push_back(label->text().toStdString());
        }
    }
    return cut;
}

int lineCount(const QLabel* label) {
    if (!label->wordWrap()) {
        return static_cast<int>(label->text().count(QLatin1Char('\n'))) + 1;
    }
    const QFontMetrics metrics(label->font());
    const QMargins margins = label->contentsMargins();
    // The label's height for its width includes its margins, so they are taken off to leave the
    // text alone.
    const int textHeight =
        label->heightForWidth(label->width()) - margins.top() - margins.bottom() - 2 * label->margin();
    // Adding half a line rounds to the nearest count. With a line spacing of 16, a height of 30
    // gives (30 + 8) / 16 = 2, and at least one line is reported.
    return std::max(1, (textHeight + metrics.lineSpacing() / 2) / metrics.lineSpacing());
}

// Watches the widgets that exist now. One added later is not counted, so create the counter after
// the screen is built.
RestyleCounter::RestyleCounter(QWidget* root) {
    root->installEventFilter(this);
    for (QWidget* child : root->findChildren<QWidget*>()) {
        child->installEventFilter(this);
    }
}

bool RestyleCounter::eventFilter(QObject*, QEvent* event) {
    if (event->type() == QEvent::StyleChange) {
        ++count_;
    }
    // False lets the event go on to its widget, so counting does not change how the screen
    // behaves.
    return false;
}

void showAtSize(QWidget* root, int width, int height) {
    root->resize(width, height);
    root->show();
    settleWidgets();
}

}  // namespace inkvault::test
