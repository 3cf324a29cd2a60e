#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "InkvaultCore/capture/PreviewText.hpp"
#include "InkvaultCore/capture/PreviewUnicode.hpp"

// The steps of the preview's XML-to-text conversion (`PreviewExtractor::xmlText`).
namespace inkvault::preview_xml {

/// The tag replacements as three passes over the whole text, in this order: every break element
/// ("<NAME(?:\s+[^>]*)?/?>") by a line break, every block-end string by a line break, every
/// remaining tag ("<[^>]+>") by one space. This is the definition of the conversion.
std::string replaceTagsByPasses(std::string_view text, std::span<const std::string_view> blockEndTags,
                                std::span<const std::string_view> breakTags);

/// The conversion of XML to text (`PreviewExtractor::xmlText`) as the bytes come: UTF-8 decoding
/// (lossy), the tag replacements and the entities, written to `output` in pieces. The replacements
/// are made in one scan, tag by tag, which gives the text of the passes as long as no tag holds a
/// "<"; from such a tag on, the rest of the bytes is kept and converted by the passes at the end
/// (the passes' text before that tag is the scan's). Block ends must be whole tags and break names
/// must hold no "<" or ">" for the scan; other lists are converted by the passes whole.
class XMLTextStream {
  public:
    XMLTextStream(std::span<const std::string_view> blockEndTags, std::span<const std::string_view> breakTags,
                  PreviewTextOutput& output);

    void feed(std::span<const std::uint8_t> bytes);
    /// Ends the bytes and writes what was held back.
    void finish();

  private:
    enum class State { content, tag, passes };

    /// The numeric form of an entity's name ("#", "x" for hexadecimal, an optional "+", digits),
    /// followed character by character: leading zeros make such names as long as they like.
    struct EntityNumber {
        enum class Step { hash, sign, digits };
        Step step = Step::hash;
        unsigned base = 10;
        std::uint32_t value = 0;
        bool hexadecimalMarkAllowed = true;

        /// Whether the name, with `c` after it, may still name a character.
        bool accepts(char c);
    };

    void scan(std::string_view text);
    void decodeEntities(std::string_view text, bool end);
    /// Whether the entity's name, with `c` after it, may still be decoded.
    bool entityContinues(char c);

    std::span<const std::string_view> blockEndTags_;
    std::span<const std::string_view> breakTags_;
    PreviewTextOutput& output_;
    preview_unicode::LossyUTF8Decoder decoder_;
    State state_ = State::content;
    std::string held_;    // the tag being read, or everything from the first tag with a "<" on
    std::string entity_;  // an "&" and what follows it while that may still name an entity
    EntityNumber entityNumber_;
    std::string decoded_;    // scratch
    std::string converted_;  // scratch
    std::string written_;    // scratch
};

/// Decodes the predefined entities and character references; a decoded entity is never longer than
/// its reference, so the text is rewritten where it stands.
void decodeEntitiesInPlace(std::string& text);

/// A character reference's number: an optional "+" and digits of `base`, at most 32 bits.
std::optional<std::uint32_t> parseCharacterNumber(std::string_view digits, int base);

}  // namespace inkvault::preview_xml
