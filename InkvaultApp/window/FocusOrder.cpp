/*
 * Works out the Tab order of a screen afresh on each call and moves the focus along it. A
 * recursive walk collects the stops, then the move finds the focused stop in that list, steps with
 * wrap-around and scrolls the new stop into view. Nothing is cached, so rebuilt controls need no
 * registration.
 */
#include "InkvaultApp/window/FocusOrder.hpp"

#include <QApplication>
#include <QLayout>
#include <QScrollArea>
#include <QSet>
#include <QSplitter>
#include <QWidget>

namespace inkvault {

namespace {

// All the bits of Qt::TabFocus must be set, so StrongFocus passes and ClickFocus does not. A
// widget with a focus proxy is skipped because the proxy takes the focus in its place.
bool isTabStop(const QWidget* widget) {
    return (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && widget->isEnabled() &&
           widget->focusProxy() == nullptr;
}

// Good for one walk: the visited set and the stops are kept, so a second call would return the
// same list.
class ReadingOrderWalk {
  public:
    explicit ReadingOrderWalk(QWidget* root) : root_(root) {}

    QList<QWidget*> stops() {
        visit(root_);
        return stops_;
    }

  private:
    // The first visit fixes a widget's place. Laid-out widgets are also among their parent's
    // children, and the visited set keeps them from being listed twice.
    void visit(QWidget* widget) {
        if (visited_.contains(widget)) {
            return;
        }
        visited_.insert(widget);
        // Returning here leaves out the whole subtree, so controls inside a hidden section are no
        // stops either. The root may itself be a window.
        if ((widget != root_ && widget->isWindow()) || !widget->isVisibleTo(root_->window())) {
            return;
        }
        if (widget != root_ && isTabStop(widget)) {
            stops_ << widget;
        }
        if (QLayout* layout = widget->layout()) {
            visitLayout(layout);
        }
        // A splitter keeps its panes in its own order (its children's order changes as they are
        // raised); a scroll area its content.
        if (auto* splitter = qobject_cast<QSplitter*>(widget)) {
            for (int index = 0; index < splitter->count(); ++index) {
                visit(splitter->widget(index));
            }
        } else if (auto* area = qobject_cast<QScrollArea*>(widget); area && area->widget()) {
            visit(area->widget());
        }
        // Comes last so that layout order wins; only widgets not reached above are added here.
        for (QObject* child : widget->children()) {
            if (auto* childWidget = qobject_cast<QWidget*>(child)) {
                visit(childWidget);
            }
        }
    }

    void visitLayout(QLayout* layout) {
        for (int index = 0; index < layout->count(); ++index) {
            QLayoutItem* item = layout->itemAt(index);
            if (QWidget* widget = item->widget()) {
                // A spacer has neither widget nor layout and is passed over.
                visit(widget);
            } else if (QLayout* inner = item->layout()) {
                visitLayout(inner);
            }
        }
    }

    QWidget* root_;
    QSet<QWidget*> visited_;
    QList<QWidget*> stops_;
};

}  // namespace

QList<QWidget*> tabStopsInReadingOrder(QWidget* root) {
    return ReadingOrderWalk(root).stops();
}

bool moveFocusInReadingOrder(QWidget* root, bool forward) {
    const QList<QWidget*> stops = tabStopsInReadingOrder(root);
    // The focus may lie inside a stop (a list's viewport): it counts as that stop.
    QWidget* focused = QApplication::focusWidget();
    // Climbs until a stop, the root or no parent is left. The root is never a stop, so the last
    // two cases give index -1 and the function returns false.
    while (focused && focused != root && !stops.contains(focused)) {
        focused = focused->parentWidget();
    }
    const auto at = stops.indexOf(focused);
    if (at < 0 || stops.isEmpty()) {
        return false;
    }
    const auto count = stops.size();
    // Going back adds count - 1 instead of subtracting 1, which keeps the index from going
    // negative: with three stops, index 0 goes to (0 + 2) % 3 = 2.
    QWidget* next = stops[(at + (forward ? 1 : count - 1)) % count];
    next->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    for (QWidget* parent = next->parentWidget(); parent && parent != root; parent = parent->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(parent)) {
            area->ensureWidgetVisible(next);
        }
    }
    return true;
}

}  // namespace inkvault
