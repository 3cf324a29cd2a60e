#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>
#include <optional>
#include <string_view>

#include "InkvaultApp/app/AppModelTypes.hpp"

class QLabel;
class QWidget;

namespace inkvault {

// The window's shared look: the desktop's standard state colours, the text styles the screens name
// (title, headline, callout, caption, secondary) and the symbols the screens use by name.

QColor statusColor(StatusColor color);
/// The secondary text colour of the current palette.
QColor secondaryTextColor();

/// Whether the application's palette draws light text on a dark ground (a dark desktop theme).
bool isDarkPalette();
/// A card's surface where the design asks for white at `opacity`: the palette's base colour (white
/// in a light palette, dark in a dark one) at that opacity, so the palette's text reads on it.
QColor surfaceColor(double opacity = 1.0);
/// A hairline or faint shade where the design asks for black at `opacity`: the palette's text colour
/// at that opacity (black in a light palette, light in a dark one).
QColor hairlineColor(double opacity);

enum class TextStyle { largeTitle, title2, title3, headline, subheadline, body, callout, caption };
QFont textFont(TextStyle style, bool semibold = false, bool monospaced = false);

/// A label in a text style, optionally in the secondary colour; word-wrapped, but only when its line
/// is full: it asks for its text on as few lines as it takes, up to 80 average characters a line.
QLabel* makeLabel(const QString& text, TextStyle style, QWidget* parent = nullptr, bool secondary = false,
                  bool semibold = false);

/// The icon of a symbol the screens name (`freedesktopIconName`): from the desktop's icon theme where
/// it has one, else the program's own drawing; filled with `tint` when given. `size` in
/// device-independent pixels. A null icon for a symbol without a freedesktop name.
QIcon symbolIcon(std::string_view symbol, std::optional<QColor> tint = std::nullopt, int size = 16);

/// A style-sheet colour with its alpha: "rgba(r, g, b, a)".
QString cssColor(const QColor& color, double opacity = 1.0);

}  // namespace inkvault
