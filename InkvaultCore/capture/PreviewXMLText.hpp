#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The steps of the preview's XML-to-text conversion (`PreviewExtractor::xmlText`).
namespace inkvault::preview_xml {

/// The tag replacements as three passes over the whole text, in this order: every break element
/// ("<NAME(?:\s+[^>]*)?/?>") by a line break, every block-end string by a line break, every
/// remaining tag ("<[^>]+>") by one space. This is the definition of the conversion.
std::string replaceTagsByPasses(std::string_view text, std::span<const std::string_view> blockEndTags,
                                std::span<const std::string_view> breakTags);

/// The same replacements in one pass over the text; none when the text or the lists hold a form in
/// which the passes could interact (a "<" inside a tag, a block end that is not one whole tag), so
/// that the caller falls back to `replaceTagsByPasses`.
std::optional<std::string> replaceTagsInOnePass(std::string_view text,
                                                std::span<const std::string_view> blockEndTags,
                                                std::span<const std::string_view> breakTags);

/// Decodes the predefined entities and character references; a decoded entity is never longer than
/// its reference, so the text is rewritten where it stands.
void decodeEntitiesInPlace(std::string& text);

/// A character reference's number: an optional "+" and digits of `base`, at most 32 bits.
std::optional<std::uint32_t> parseCharacterNumber(std::string_view digits, int base);

}  // namespace inkvault::preview_xml
