/*
 * Maps an Office kind to its fixed symbol, colour and names.
 */
#include "InkvaultApp/views/OfficeKindAppearance.hpp"

namespace inkvault {

OfficeKindAppearance officeKindAppearance(QuillstashKind kind) {
    switch (kind) {
        case QuillstashKind::word:
            return {"doc.text.fill", {24, 90, 189}, "Word", "Document"};
        case QuillstashKind::excel:
            return {"tablecells.fill", {16, 124, 65}, "Excel", "Workbook"};
        case QuillstashKind::powerPoint:
            return {"play.rectangle.fill", {210, 71, 38}, "PowerPoint", "Presentation"};
    }
    // Reached by a value outside the three kinds; its texts are empty views.
    return {};
}

}  // namespace inkvault
