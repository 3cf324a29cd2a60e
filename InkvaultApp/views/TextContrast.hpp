#pragma once

#include "InkvaultApp/app/AppModelTypes.hpp"

namespace inkvault {

/// An sRGB colour, components 0–255.
struct RGBColor {
    int red = 0;
    int green = 0;
    int blue = 0;
    bool operator==(const RGBColor&) const = default;
};

/// The sRGB values of the desktop's standard state colours.
RGBColor standardColor(StatusColor color);

/// The red of a destructive action's title ("Remove").
inline constexpr RGBColor destructiveColor{215, 48, 39};

/// The relative luminance of a colour (0 black … 1 white), as the WCAG contrast formula defines it.
double relativeLuminance(RGBColor color);

/// The contrast ratio of two colours (1 … 21): the lighter luminance plus 0.05 over the darker
/// luminance plus 0.05.
double contrastRatio(RGBColor first, RGBColor second);

/// `color` laid at `opacity` (0 … 1) over `background`.
RGBColor composited(RGBColor color, double opacity, RGBColor background);

/// The least contrast a text reaches against what it is drawn on.
inline constexpr double minimumTextContrast = 3.0;

/// The colour to draw a text of `color` in on `background`: `color` itself when it reaches
/// `minimumContrast` there, else the least mix of it with black (on a ground that black contrasts
/// more with) or white (otherwise) that does, so the text keeps its hue as far as it can. Black or
/// white reach at least 4.5 on any ground, so every result reaches a minimum up to that.
RGBColor readableTextColor(RGBColor color, RGBColor background, double minimumContrast = minimumTextContrast);

}  // namespace inkvault
