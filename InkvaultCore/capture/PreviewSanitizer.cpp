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

bool readsAsProse(std::size_t words, std::size_t letters) {
    return (words >= 3 && letters >= 8) || (words >= 2 && letters >= 12) || letters >= 20;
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

// The first newline at or after `from` (the text's end when none), with its length in `length`.
std::size_t findNewline(std::string_view text, std::size_t from, std::size_t& length) {
    for (std::size_t i = from; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if ((byte >= 0x0A && byte <= 0x0D) || byte == 0xC2 || byte == 0xE2) {
            length = newlineLengthAt(text, i);
            if (length > 0) {
                return i;
            }
        }
    }
    length = 0;
    return text.size();
}

/// A trimmed line of printable ASCII (0x20 to 0x7E) only: whether it reads as prose (the segment
/// rules count letters and space-separated words, which collapsing spaces leaves alone), and
/// whether collapsing changes it.
struct PrintableASCIILine {
    bool readable;
    bool hasSpaceRun;
};

/// The judgement of a line of printable ASCII; none for any other line.
std::optional<PrintableASCIILine> judgePrintableASCIILine(std::string_view line) {
    std::size_t letters = 0;
    std::size_t words = 0;
    bool inWord = false;
    bool hasSpaceRun = false;
    for (const char c : line) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            return std::nullopt;
        }
        letters += (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
        const bool separator = byte == ' ';
        words += !separator && !inWord;
        hasSpaceRun = hasSpaceRun || (separator && !inWord && words > 0);
        inWord = !separator;
    }
    return PrintableASCIILine{readsAsProse(words, letters), hasSpaceRun};
}

}  // namespace

PreviewExtractor::SanitizedText PreviewExtractor::sanitizeText(std::string_view text) {
    return sanitizeTextWithin(text, std::nullopt);
}

PreviewExtractor::SanitizedText PreviewExtractor::sanitizeTextWithin(
    std::string_view text, std::optional<std::size_t> characterLimit) {
    SanitizedText result;
    std::string& out = result.text;
    bool omitted = false;
    bool blankLinePending = false;
    std::size_t outScalars = 0;
    std::size_t nextLimitCheck = characterLimit ? *characterLimit + 1 : 0;

    std::size_t lineStart = 0;
    for (;;) {
        std::size_t newline = 0;
        const std::size_t lineEnd = findNewline(text, lineStart, newline);
        const std::string_view line = trimWhiteSpace(text.substr(lineStart, lineEnd - lineStart));
        if (line.empty()) {
            // Blank lines never lead, a run of them becomes one, and trailing ones are dropped.
            blankLinePending = !out.empty();
        } else {
            std::string rewritten;
            std::string_view cleaned;
            if (const auto shortcut = judgePrintableASCIILine(line)) {
                // The line is its one segment; collapsed, it is its cleaned form.
                if (shortcut->readable) {
                    cleaned = line;
                    if (shortcut->hasSpaceRun) {
                        rewritten = collapsePatternWhiteSpace(line);
                        cleaned = rewritten;
                    }
                }
            } else if (const auto segments = readableSegments(line); !segments.empty()) {
                rewritten = cleanedLine(segments);
                cleaned = rewritten;
            }
            if (cleaned.empty()) {
                omitted = true;
            } else {
                omitted = omitted || cleaned != line;
                if (!out.empty()) {
                    out += blankLinePending ? "\n\n" : "\n";
                }
                blankLinePending = false;
                out += cleaned;
                outScalars += scalarCount(cleaned) + 1;
            }
        }
        if (lineEnd >= text.size()) {
            break;
        }
        // Once the notice is certain and the text is longer than the limit, later lines can change
        // neither the notice nor the characters kept.
        if (characterLimit && omitted && outScalars >= nextLimitCheck) {
            if (graphemeClusterPrefixEnd(out, *characterLimit)) {
                break;
            }
            nextLimitCheck = outScalars * 2;
        }
        lineStart = lineEnd + newline;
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
        const auto byte = static_cast<std::uint8_t>(line[index]);
        if (byte >= 0x20 && byte < 0x7F) {
            // Printable ASCII: letters, digits, the space, punctuation and symbols are kept.
            std::size_t end = index + 1;
            while (end < line.size() && static_cast<std::uint8_t>(line[end]) >= 0x20 &&
                   static_cast<std::uint8_t>(line[end]) < 0x7F) {
                ++end;
            }
            segment.append(line.substr(index, end - index));
            index = end;
            continue;
        }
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
        const bool separator =
            c < 0x80 ? c == 0x20 || (c >= 0x09 && c <= 0x0D) : u_isUWhiteSpace(static_cast<UChar32>(c));
        if (separator) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return readsAsProse(words, letters);
}

}  // namespace inkvault
