/*
 * Measures the contrast between two colours with the WCAG luminance formula and moves a text
 * colour toward black or white until it is readable on its background. Mixing rounds to whole
 * channel values, and contrast is measured on those rounded results.
 */
#include "InkvaultApp/views/TextContrast.hpp"

#include <algorithm>
#include <cmath>

namespace inkvault {

namespace {

double linearComponent(int value) {
    // Channels outside 0 to 255 are clamped here, for the luminance only; mixing uses them as
    // given.
    const double channel = std::clamp(value, 0, 255) / 255.0;
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// Going from 255 to 0 by 0.25 gives 191.25, rounded to 191.
int mixComponent(int from, int to, double amount) {
    return static_cast<int>(std::lround(from + (to - from) * amount));
}

RGBColor mixed(RGBColor from, RGBColor to, double amount) {
    return {mixComponent(from.red, to.red, amount), mixComponent(from.green, to.green, amount),
            mixComponent(from.blue, to.blue, amount)};
}

}  // namespace

RGBColor standardColor(StatusColor color) {
    switch (color) {
        case StatusColor::green:
            return {52, 199, 89};
        case StatusColor::blue:
            return {0, 122, 255};
        case StatusColor::gray:
            return {142, 142, 147};
        case StatusColor::orange:
            return {255, 149, 0};
        case StatusColor::red:
            return {255, 59, 48};
    }
    return {142, 142, 147};
}

double relativeLuminance(RGBColor color) {
    return 0.2126 * linearComponent(color.red) + 0.7152 * linearComponent(color.green) +
           0.0722 * linearComponent(color.blue);
}

// The argument order does not matter. Black and white give 1.05 / 0.05 = 21, the highest ratio
// possible.
double contrastRatio(RGBColor first, RGBColor second) {
    const double a = relativeLuminance(first);
    const double b = relativeLuminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

RGBColor composited(RGBColor color, double opacity, RGBColor background) {
    return mixed(background, color, std::clamp(opacity, 0.0, 1.0));
}

RGBColor readableTextColor(RGBColor color, RGBColor background, double minimumContrast) {
    if (contrastRatio(color, background) >= minimumContrast) {
        return color;
    }
    constexpr RGBColor black{0, 0, 0};
    constexpr RGBColor white{255, 255, 255};
    // The end with more contrast against the background is the target; a tie goes to black.
    const RGBColor extreme =
        contrastRatio(black, background) >= contrastRatio(white, background) ? black : white;
    // In hundredths: the first mix that reaches the contrast (checked after rounding to whole values).
    for (int step = 1; step < 100; ++step) {
        const RGBColor candidate = mixed(color, extreme, step / 100.0);
        if (contrastRatio(candidate, background) >= minimumContrast) {
            return candidate;
        }
    }
    // Returned even if it misses the minimum, as with any minimum above 21.
    return extreme;
}

}  // namespace inkvault
