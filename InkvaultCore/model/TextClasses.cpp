/*
 * Trims text by stepping over whole scalars, first from the front and then from the back, and
 * copies what lies between.
 */
#include "InkvaultCore/model/TextClasses.hpp"

#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault {

bool isNonASCIIWhitespaceOrNewline(char32_t c) {
    return c == 0x85 || inCategories(c, categories::separator);
}

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const DecodedScalar c = decodeUTF8(text, start);
        if (c.value < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c.value))) {
            break;
        }
        start += c.length;
    }
    std::size_t end = text.size();
    // The first scan's stop bounds this one, so text of white space alone ends with end equal to
    // start and gives an empty string.
    while (end > start) {
        const DecodedScalar c = decodeUTF8Backward(text, start, end);
        if (c.value < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c.value))) {
            break;
        }
        end -= c.length;
    }
    return std::string(text.substr(start, end - start));
}

}  // namespace inkvault
