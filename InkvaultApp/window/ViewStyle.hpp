#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <string>
#include <string_view>

#include "InkvaultApp/views/SharedSmallViews.hpp"

class QLabel;
class QLayout;
class QWidget;

// How the window's widgets draw the screen rules' colours, fonts and texts with Qt.
namespace inkvault {

QString qText(std::string_view text);

/// The colour of a semantic style or standard colour, from the application's palette.
QColor qColor(ViewColor color);
QColor qColor(ViewTint tint);
QColor qColor(StatusColor color);
/// "rgba(…)" for style sheets.
QString cssColor(const QColor& color);

/// The platform's text styles.
enum class TextStyle { caption, callout, body, subheadline, headline, title3 };
QFont textFont(TextStyle style, bool semibold = false);

/// A label in a text style and colour; `wraps` lets it grow over several lines.
QLabel* makeLabel(const QString& text, TextStyle style, ViewColor color = ViewColor::primary,
                  bool wraps = false, bool semibold = false);
void setLabelColor(QLabel* label, const QColor& color);

/// Removes every item of the layout; their widgets are deleted once control returns to the event loop,
/// so a widget may clear the layout that holds the button whose click it is handling.
void clearLayout(QLayout* layout);

/// A semantic icon by its platform name, drawn from the theme where it has one.
QIcon systemIcon(std::string_view name);

}  // namespace inkvault
