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

/// The colour to draw a text (or a symbol) of `color` in on `background`: `color` where it reaches
/// a contrast of 3.5 there (3 with a margin for anti-aliased strokes), else the nearest darker or
/// lighter shade of it that does (`readableTextColor`). A translucent `color` is judged as laid over
/// `background`; a fully transparent one is left as it is.
QColor readableOn(const QColor& color, const QColor& background);
/// The palette's window colour, what most texts are drawn on.
QColor windowColor();
/// A state colour as the colour of a text drawn on the palette's window.
QColor statusTextColor(StatusColor color);
/// The title colour of a destructive action's button ("Remove"): its red, readable on the palette's
/// button face (between its button and light colours).
QColor destructiveTitleColor();
/// `color` at `opacity` laid over `background`, opaque.
QColor compositedOver(const QColor& color, double opacity, const QColor& background);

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
/// it has one, else the program's own drawing, which is filled with the palette's text colour so
/// that it reads on light and dark palettes alike. Filled with `tint` instead when given (made
/// readable on the palette's window). `size` in device-independent pixels. A null icon for a symbol
/// without a freedesktop name.
QIcon symbolIcon(std::string_view symbol, std::optional<QColor> tint = std::nullopt, int size = 16);

/// A style-sheet colour with its alpha: "rgba(r, g, b, a)".
QString cssColor(const QColor& color, double opacity = 1.0);

}  // namespace inkvault
