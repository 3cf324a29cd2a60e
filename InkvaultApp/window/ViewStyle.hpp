#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <optional>
#include <string_view>

#include "InkvaultApp/views/SharedSmallViewRules.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"

class QFrame;
class QLabel;
class QLayout;

// How the widgets of the snapshot detail column and the settings screen draw their rules' colours
// and texts, over the window's shared look (WindowStyle.hpp).
namespace inkvault {

QString qText(std::string_view text);
/// The text as the title of a button, check box or group box: an "&" is shown, not taken as the
/// marker of a keyboard shortcut.
QString qTitle(std::string_view text);

/// The colour of a semantic style or standard colour.
QColor qColor(ViewColor color);
QColor qColor(ViewTint tint);

/// A plain-text label in a text style and colour; `wraps` lets it grow over several lines.
QLabel* makeViewLabel(const QString& text, TextStyle style, ViewColor color = ViewColor::primary,
                      bool wraps = false, bool semibold = false);
/// Draws the label's text in `color`, made readable on the window it lies on (`readableOn`).
void setLabelColor(QLabel* label, const QColor& color);

/// Names the frame `name` and draws it as a rounded rectangle filled with `fill`, outlined 1 point in
/// `outline` when given.
void styleRoundedFrame(QFrame* frame, const QString& name, ViewTint fill, int cornerRadius,
                       std::optional<ViewTint> outline = std::nullopt);
/// A new frame drawn so.
QFrame* makeRoundedFrame(const QString& name, ViewTint fill, int cornerRadius,
                         std::optional<ViewTint> outline = std::nullopt);

/// Removes every item of the layout; their widgets are deleted once control returns to the event
/// loop, so a widget may clear the layout that holds the button whose click it is handling.
void clearLayout(QLayout* layout);

/// The icon of a symbol the snapshot and settings screens name (`symbolIcon`): from the icon theme
/// where it has one, else the program's own drawing of that symbol.
QIcon systemIcon(std::string_view name);

}  // namespace inkvault
