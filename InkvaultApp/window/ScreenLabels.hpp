#pragma once

#include <QBoxLayout>
#include <QColor>
#include <QLabel>
#include <QScrollArea>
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

/// Makes `area` a borderless scroll view titled `title` around a page whose column (inset and spaced
/// 24 points, top-aligned) it returns; the page is set as the area's widget.
QVBoxLayout* makeScrollingPage(QScrollArea& area, std::string_view title);

/// A screen's header row: its large title over a secondary line, stretching, for the caller to add
/// what stands at its trailing end.
QHBoxLayout* makeScreenHeader(std::string_view title, std::string_view subtitle);

}  // namespace inkvault
