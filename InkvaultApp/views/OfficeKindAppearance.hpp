#pragma once

#include <string_view>

#include "InkvaultApp/app/AppModelTypes.hpp"
#include "InkvaultApp/views/TextContrast.hpp"

namespace inkvault {

/// A colour given by its sRGB components out of 255, fully opaque.
using SRGBColor = RGBColor;

/// How the window draws an Office application: its symbol, colour and names.
struct OfficeKindAppearance {
    /// The symbol's name in the platform's symbol set.
    std::string_view symbol;
    SRGBColor color;
    /// "Word", "Excel", "PowerPoint".
    std::string_view applicationName;
    /// What one file of the application is called: "Document", "Workbook", "Presentation".
    std::string_view noun;

    bool operator==(const OfficeKindAppearance&) const = default;
};

OfficeKindAppearance officeKindAppearance(QuillstashKind kind);

}  // namespace inkvault
