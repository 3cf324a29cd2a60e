#pragma once

#include <QList>

class QWidget;

// The keyboard's way through a screen: Tab goes from one control to the next in the order the
// screen shows them, top to bottom and left to right, whatever order they were made in (a section
// that draws its buttons again makes new ones, which Qt would put at the end of its chain).
namespace inkvault {

/// The Tab stops under `root` in reading order: the widgets that take the focus by Tab, are shown
/// and enabled, found by walking each widget's layout in its order (a row from left to right, a
/// column from top to bottom), a splitter's panes in order, a scroll area's content, then the
/// children no layout holds in their order. Windows of their own (popovers, dialogs) are left out, and so is
/// a widget that hands its focus to another.
QList<QWidget*> tabStopsInReadingOrder(QWidget* root);

/// Moves the focus from the widget that has it to the next (or, with `forward` false, the previous)
/// stop of `root` in reading order, around at the ends, and scrolls every scroll area around the
/// new stop to it. False when the focus is on no stop of `root`, so the caller moves it its own way.
bool moveFocusInReadingOrder(QWidget* root, bool forward);

}  // namespace inkvault
