#pragma once

#include <QColor>
#include <QLabel>
#include <QWidget>
#include <string_view>

#include "InkvaultApp/window/WindowStyle.hpp"

// Labels the setup, watched-locations and history screens share, in the window's text styles.
namespace inkvault {

/// A wrapping label in `style` and a colour of its own (an explanation, a notice, an error).
QLabel* makeColoredLabel(std::string_view text, TextStyle style, const QColor& color,
                         QWidget* parent = nullptr);

/// An empty state: a symbol over a title over a message, centred, at least `minimumHeight` high.
QWidget* makeEmptyState(std::string_view symbol, std::string_view title, std::string_view message,
                        int minimumHeight, QWidget* parent = nullptr);

}  // namespace inkvault
