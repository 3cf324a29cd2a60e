// The sanitizer of PreviewExtractor: decides, line by line and segment by segment, which parts of
// an extracted text read as prose.

#include <unicode/uchar.h>

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "InkvaultCore/capture/PreviewUnicode.hpp"

namespace inkvault {
namespace {

using namespace preview_unicode;

constexpr std::string_view omittedSectionsNotice = "Preview omitted unreadable sections from this snapshot.";

// Letters from here on (IPA, combining marks and every non-Latin script) end a segment.
constexpr char32_t firstDroppedLetter = 0x0250;

enum class ScalarAction { append, appendSpace, flush };

ScalarAction actionFor(char32_t c) {
    if (c < 0x80) {
        if (c == 0x09) {
            return ScalarAction::appendSpace;  // a control character that is white space
        }
        if (c < 0x20 || c == 0x7F) {
            // Line feeds and the like end the line before a line gets here; the rest are controls.
            return isNewline(c) ? ScalarAction::appendSpace : ScalarAction::flush;
        }
        return ScalarAction::append;
    }
    const std::uint32_t category = U_GET_GC_MASK(static_cast<UChar32>(c));
    if (category & (U_GC_CC_MASK | U_GC_CF_MASK)) {
        return isWhiteSpace(c) || isNewline(c) ? ScalarAction::appendSpace : ScalarAction::flush;
    }
    if (category & (U_GC_L_MASK | U_GC_M_MASK)) {
        return c >= firstDroppedLetter ? ScalarAction::flush : ScalarAction::append;
    }
    if (category & (U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) {
        return ScalarAction::append;
    }
    if (isWhiteSpaceOrNewline(c)) {
        return ScalarAction::append;
    }
    return ScalarAction::flush;  // private use, unassigned, surrogates
}

std::string cleanedLine(const std::vector<std::string>& segments) {
    std::string joined;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) {
            joined += ' ';
        }
        joined += segments[i];
    }
    return std::string(trimWhiteSpaceAndNewlines(collapsePatternWhiteSpace(joined)));
}

}  // namespace

PreviewExtractor::SanitizedText PreviewExtractor::sanitizeText(std::string_view text) {
    std::vector<std::string> lines;
    bool omitted = false;

    std::size_t lineStart = 0;
    for (;;) {
        std::size_t lineEnd = lineStart;
        std::size_t newline = 0;
        while (lineEnd < text.size() && (newline = newlineLengthAt(text, lineEnd)) == 0) {
            ++lineEnd;
        }
        const std::string_view line = trimWhiteSpace(text.substr(lineStart, lineEnd - lineStart));
        if (line.empty()) {
            if (!lines.empty() && !lines.back().empty()) {
                lines.emplace_back();
            }
        } else {
            const auto segments = readableSegments(line);
            std::string cleaned = segments.empty() ? std::string() : cleanedLine(segments);
            if (cleaned.empty()) {
                omitted = true;
            } else {
                omitted = omitted || cleaned != line;
                lines.push_back(std::move(cleaned));
            }
        }
        if (lineEnd >= text.size()) {
            break;
        }
        lineStart = lineEnd + newline;
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }

    SanitizedText result;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            result.text += '\n';
        }
        result.text += lines[i];
    }
    if (omitted) {
        result.notice = std::string(omittedSectionsNotice);
    }
    return result;
}

std::vector<std::string> PreviewExtractor::readableSegments(std::string_view line) {
    std::vector<std::string> segments;
    std::string segment;
    std::size_t index = 0;
    while (index < line.size()) {
        const std::size_t start = index;
        const char32_t c = nextScalar(line, index);
        switch (actionFor(c)) {
            case ScalarAction::append:
                segment.append(line.substr(start, index - start));
                break;
            case ScalarAction::appendSpace:
                segment.push_back(' ');
                break;
            case ScalarAction::flush:
                flushSegment(segment, segments);
                break;
        }
    }
    flushSegment(segment, segments);
    return segments;
}

void PreviewExtractor::flushSegment(std::string& segment, std::vector<std::string>& segments) {
    if (segment.empty()) {
        return;
    }
    std::string collapsed(trimWhiteSpaceAndNewlines(collapsePatternWhiteSpace(segment)));
    if (isReadableSegment(collapsed)) {
        segments.push_back(std::move(collapsed));
    }
    segment.clear();
}

bool PreviewExtractor::isReadableSegment(std::string_view segment) {
    segment = trimWhiteSpaceAndNewlines(segment);
    std::size_t letters = 0;
    std::size_t words = 0;
    bool inWord = false;
    std::size_t index = 0;
    while (index < segment.size()) {
        const char32_t c = nextScalar(segment, index);
        letters += isLetter(c);
        const bool wordSeparator =
            c < 0x80 ? (c == 0x20 || (c >= 0x09 && c <= 0x0D)) : u_isUWhiteSpace(static_cast<UChar32>(c));
        if (wordSeparator) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return (words >= 3 && letters >= 8) || (words >= 2 && letters >= 12) || letters >= 20;
}

}  // namespace inkvault
