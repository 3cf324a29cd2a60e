// The format extractors of PreviewExtractor: the raw text of each kind of snapshot, before the
// sanitizer decides what of it is readable.

#include <algorithm>
#include <array>

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "InkvaultCore/capture/PreviewUnicode.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"
#include "InkvaultCore/capture/PreviewXMLText.hpp"
#include "platform/Errors.hpp"

namespace inkvault {
namespace {

using preview_unicode::isDecimalDigit;
using preview_unicode::isPatternWhiteSpace;
using preview_unicode::nextScalar;
using preview_unicode::trimWhiteSpaceAndNewlines;

constexpr std::size_t maximumSlides = 30;
constexpr std::size_t maximumSheets = 8;

constexpr std::array<std::string_view, 1> wordBlockEnds{"</w:p>"};
constexpr std::array<std::string_view, 2> wordBreaks{"w:br", "w:tab"};
constexpr std::array<std::string_view, 3> slideBlockEnds{"</a:p>", "</p:sp>", "</p:graphicFrame>"};
constexpr std::array<std::string_view, 1> slideBreaks{"a:br"};
constexpr std::array<std::string_view, 2> sharedStringsBlockEnds{"</si>", "</row>"};
constexpr std::array<std::string_view, 2> worksheetBlockEnds{"</row>", "</c>"};
constexpr std::array<std::string_view, 0> noBreaks{};

[[noreturn]] void failExtraction(int code, const char* message) {
    throw DomainError(std::string(previewErrorDomain), code, message);
}

std::string joinLines(const std::vector<std::string>& pieces) {
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            joined += '\n';
        }
        joined += pieces[i];
    }
    return joined;
}

// The entry names with `prefix` and `suffix`, in numeric order.
std::vector<std::string> partNames(const std::vector<std::string>& names, std::string_view prefix,
                                   std::string_view suffix) {
    std::vector<std::string> parts;
    std::copy_if(names.begin(), names.end(), std::back_inserter(parts),
                 [&](const std::string& name) { return name.starts_with(prefix) && name.ends_with(suffix); });
    std::stable_sort(parts.begin(), parts.end(), [](const std::string& lhs, const std::string& rhs) {
        return PreviewExtractor::numericOrderLess(lhs, rhs);
    });
    return parts;
}

// One regular-expression pass of the RTF rules: at each position `match` returns the length of
// the match that starts there (0 for none); matches are replaced by `replacement`.
template <class Matcher>
std::string replaceMatches(std::string_view text, char replacement, Matcher match) {
    std::string out;
    out.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) {
        const std::size_t length = match(text, index);
        if (length > 0) {
            out.push_back(replacement);
            index += length;
        } else {
            out.push_back(text[index]);
            ++index;
        }
    }
    return out;
}

// The length of an optional single "\s" at `index`.
std::size_t optionalWhiteSpace(std::string_view text, std::size_t index) {
    if (index >= text.size()) {
        return 0;
    }
    std::size_t next = index;
    return isPatternWhiteSpace(nextScalar(text, next)) ? next - index : 0;
}

bool isASCIILetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "\{\\\*\\[^}]+\}": an ignorable destination group up to its first closing brace.
std::string removeIgnorableGroups(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t search = 0;
    while ((search = text.find("{\\*\\", search)) != std::string_view::npos) {
        const std::size_t bodyStart = search + 4;
        if (bodyStart >= text.size()) {
            break;
        }
        if (text[bodyStart] == '}') {
            ++search;
            continue;
        }
        const std::size_t close = text.find('}', bodyStart + 1);
        if (close == std::string_view::npos) {
            break;  // no later group can be closed either
        }
        out.append(text.substr(copied, search - copied));
        out.push_back(' ');
        copied = search = close + 1;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace

std::string PreviewExtractor::xmlText(std::span<const std::uint8_t> xml,
                                      std::span<const std::string_view> blockEndTags,
                                      std::span<const std::string_view> breakTags) {
    std::string decoded;
    std::string_view text(reinterpret_cast<const char*>(xml.data()), xml.size());
    if (!isValidUTF8(xml)) {
        decoded = preview_unicode::decodeUTF8Lossy(xml);
        text = decoded;
    }
    auto converted = preview_xml::replaceTagsInOnePass(text, blockEndTags, breakTags);
    std::string result =
        converted ? std::move(*converted) : preview_xml::replaceTagsByPasses(text, blockEndTags, breakTags);
    preview_xml::decodeEntitiesInPlace(result);
    return result;
}

std::string decodeXMLEntities(std::string_view text) {
    std::string decoded(text);
    preview_xml::decodeEntitiesInPlace(decoded);
    return decoded;
}

std::optional<std::string> decodeXMLEntity(std::string_view name) {
    if (name == "amp") {
        return "&";
    }
    if (name == "lt") {
        return "<";
    }
    if (name == "gt") {
        return ">";
    }
    if (name == "quot") {
        return "\"";
    }
    if (name == "apos") {
        return "'";
    }
    if (!name.starts_with('#')) {
        return std::nullopt;
    }
    const auto value = name.starts_with("#x") ? preview_xml::parseCharacterNumber(name.substr(2), 16)
                                              : preview_xml::parseCharacterNumber(name.substr(1), 10);
    if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) {
        return std::nullopt;
    }
    std::string character;
    preview_unicode::appendUTF8(character, *value);
    return character;
}

std::string PreviewExtractor::extractWordText(std::span<const std::uint8_t> blob) {
    const auto document = PreviewArchiveReader::entryData("word/document.xml", blob);
    if (!document) {
        failExtraction(1, "word/document.xml not found in archive.");
    }
    if (document->empty()) {
        return {};
    }
    return xmlText(*document, wordBlockEnds, wordBreaks);
}

std::string PreviewExtractor::extractPowerPointText(std::span<const std::uint8_t> blob,
                                                    std::vector<std::string>& notices) {
    const auto slides = partNames(PreviewArchiveReader::zipEntryNames(blob), "ppt/slides/slide", ".xml");
    if (slides.size() > maximumSlides) {
        notices.emplace_back("PowerPoint preview limited slide extraction to the first 30 slides.");
    }
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < std::min(slides.size(), maximumSlides); ++i) {
        if (const auto slide = PreviewArchiveReader::entryData(slides[i], blob)) {
            texts.push_back(xmlText(*slide, slideBlockEnds, slideBreaks));
        }
    }
    std::string joined = joinLines(texts);
    if (trimWhiteSpaceAndNewlines(joined).empty()) {
        failExtraction(3, "No readable PowerPoint preview text found in archive.");
    }
    return joined;
}

std::string PreviewExtractor::extractExcelText(std::span<const std::uint8_t> blob,
                                               std::vector<std::string>& notices) {
    std::vector<std::string> parts;
    const auto take = [&](const std::string& text) {
        const std::string_view trimmed = trimWhiteSpaceAndNewlines(text);
        if (!trimmed.empty()) {
            parts.emplace_back(trimmed);
        }
    };

    if (const auto sharedStrings = PreviewArchiveReader::entryData("xl/sharedStrings.xml", blob)) {
        take(xmlText(*sharedStrings, sharedStringsBlockEnds, noBreaks));
    }
    if (const auto sharedStrings = PreviewArchiveReader::entryData("xl/sharedStrings.bin", blob)) {
        take(extractBinaryText(*sharedStrings));
    }
    if (const auto workbook = PreviewArchiveReader::entryData("xl/workbook.bin", blob)) {
        take(labeledBinaryText(*workbook, "Excel workbook data"));
    }

    const auto names = PreviewArchiveReader::zipEntryNames(blob);
    const auto binarySheets = partNames(names, "xl/worksheets/", ".bin");
    if (binarySheets.size() > maximumSheets) {
        notices.emplace_back("Excel preview limited binary worksheet extraction to the first 8 sheets.");
    }
    for (std::size_t i = 0; i < std::min(binarySheets.size(), maximumSheets); ++i) {
        if (const auto sheet = PreviewArchiveReader::entryData(binarySheets[i], blob)) {
            take(labeledBinaryText(*sheet, "Excel worksheet data"));
        }
    }
    const auto xmlSheets = partNames(names, "xl/worksheets/", ".xml");
    if (xmlSheets.size() > maximumSheets) {
        notices.emplace_back("Excel preview limited worksheet extraction to the first 8 sheets.");
    }
    for (std::size_t i = 0; i < std::min(xmlSheets.size(), maximumSheets); ++i) {
        if (const auto sheet = PreviewArchiveReader::entryData(xmlSheets[i], blob)) {
            take(xmlText(*sheet, worksheetBlockEnds, noBreaks));
        }
    }

    std::string joined = joinLines(parts);
    if (trimWhiteSpaceAndNewlines(joined).empty()) {
        failExtraction(2, "No readable Excel preview text found in archive.");
    }
    return joined;
}

std::string PreviewExtractor::extractRTFText(std::span<const std::uint8_t> blob) {
    // Text that is valid ASCII is valid UTF-8 too, so lossy UTF-8 is the only fallback needed.
    std::string text = preview_unicode::decodeUTF8Lossy(blob);

    text = removeIgnorableGroups(text);
    // "\\par[d]?[\s]?"
    text = replaceMatches(text, '\n', [](std::string_view s, std::size_t i) -> std::size_t {
        if (s[i] != '\\' || s.compare(i, 4, "\\par") != 0) {
            return 0;
        }
        std::size_t end = i + 4;
        if (end < s.size() && s[end] == 'd') {
            ++end;
        }
        return end - i + optionalWhiteSpace(s, end);
    });
    // "\\tab[\s]?"
    text = replaceMatches(text, '\t', [](std::string_view s, std::size_t i) -> std::size_t {
        if (s[i] != '\\' || s.compare(i, 4, "\\tab") != 0) {
            return 0;
        }
        return 4 + optionalWhiteSpace(s, i + 4);
    });
    // "\\'[0-9a-fA-F]{2}"
    text = replaceMatches(text, ' ', [](std::string_view s, std::size_t i) -> std::size_t {
        const bool escape = i + 3 < s.size() && s[i] == '\\' && s[i + 1] == '\'' && isHexDigit(s[i + 2]) &&
                            isHexDigit(s[i + 3]);
        return escape ? 4 : 0;
    });
    // "\\[a-zA-Z]+\d*[\s]?"
    text = replaceMatches(text, ' ', [](std::string_view s, std::size_t i) -> std::size_t {
        if (s[i] != '\\' || i + 1 >= s.size() || !isASCIILetter(s[i + 1])) {
            return 0;
        }
        std::size_t end = i + 1;
        while (end < s.size() && isASCIILetter(s[end])) {
            ++end;
        }
        while (end < s.size()) {
            std::size_t next = end;
            if (!isDecimalDigit(nextScalar(s, next))) {
                break;
            }
            end = next;
        }
        return end - i + optionalWhiteSpace(s, end);
    });
    // "\\[{}\\]"
    text = replaceMatches(text, ' ', [](std::string_view s, std::size_t i) -> std::size_t {
        const bool escape =
            s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '{' || s[i + 1] == '}' || s[i + 1] == '\\');
        return escape ? 2 : 0;
    });
    // "[{}]"
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '{' || c == '}'; }, ' ');
    return text;
}

std::string PreviewExtractor::labeledBinaryText(std::span<const std::uint8_t> bytes, std::string_view label) {
    const std::string text = extractBinaryText(bytes);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        std::size_t newline = 0;
        while (end < text.size() && (newline = preview_unicode::newlineLengthAt(text, end)) == 0) {
            ++end;
        }
        const std::string_view piece =
            trimWhiteSpaceAndNewlines(std::string_view(text).substr(start, end - start));
        if (!piece.empty()) {
            lines.push_back(std::string(label) + ": " + std::string(piece));
        }
        if (end >= text.size()) {
            break;
        }
        start = end + newline;
    }
    return joinLines(lines);
}

bool PreviewExtractor::numericOrderLess(std::string_view lhs, std::string_view rhs) {
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < lhs.size() && j < rhs.size()) {
        if (isDigit(lhs[i]) && isDigit(rhs[j])) {
            std::size_t lhsEnd = i;
            std::size_t rhsEnd = j;
            while (lhsEnd < lhs.size() && isDigit(lhs[lhsEnd])) {
                ++lhsEnd;
            }
            while (rhsEnd < rhs.size() && isDigit(rhs[rhsEnd])) {
                ++rhsEnd;
            }
            std::string_view lhsDigits = lhs.substr(i, lhsEnd - i);
            std::string_view rhsDigits = rhs.substr(j, rhsEnd - j);
            lhsDigits.remove_prefix(std::min(lhsDigits.find_first_not_of('0'), lhsDigits.size()));
            rhsDigits.remove_prefix(std::min(rhsDigits.find_first_not_of('0'), rhsDigits.size()));
            if (lhsDigits.size() != rhsDigits.size()) {
                return lhsDigits.size() < rhsDigits.size();
            }
            if (lhsDigits != rhsDigits) {
                return lhsDigits < rhsDigits;
            }
            i = lhsEnd;
            j = rhsEnd;
            continue;
        }
        if (lhs[i] != rhs[j]) {
            return static_cast<std::uint8_t>(lhs[i]) < static_cast<std::uint8_t>(rhs[j]);
        }
        ++i;
        ++j;
    }
    return lhs.size() - i < rhs.size() - j;
}

}  // namespace inkvault
