// The format extractors of PreviewExtractor: the raw text of each kind of snapshot, before the
// sanitizer decides what of it is readable.

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>

#include "InkvaultCore/capture/ByteSource.hpp"
#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "InkvaultCore/capture/PreviewFormats.hpp"
#include "InkvaultCore/capture/PreviewText.hpp"
#include "InkvaultCore/capture/PreviewUnicode.hpp"
#include "InkvaultCore/capture/PreviewXMLText.hpp"
#include "platform/Errors.hpp"

namespace inkvault {
namespace {

using preview_unicode::isDecimalDigit;
using preview_unicode::isPatternWhiteSpace;
using preview_unicode::nextScalar;
using preview_unicode::trimWhiteSpaceAndNewlines;

// The cap is written out again as "30" in the slide notice, so the two must change together.
constexpr std::size_t maximumSlides = 30;
// Applied to the binary and to the XML worksheets separately, so one package may give up to 16
// sheets. Both Excel notices spell out the "8".
constexpr std::size_t maximumSheets = 8;

constexpr std::array<std::string_view, 1> wordBlockEnds{"</w:p>"};
constexpr std::array<std::string_view, 2> wordBreaks{"w:br", "w:tab"};
constexpr std::array<std::string_view, 3> slideBlockEnds{"</a:p>", "</p:sp>", "</p:graphicFrame>"};
constexpr std::array<std::string_view, 1> slideBreaks{"a:br"};
constexpr std::array<std::string_view, 2> sharedStringsBlockEnds{"</si>", "</row>"};
constexpr std::array<std::string_view, 2> worksheetBlockEnds{"</row>", "</c>"};
constexpr std::array<std::string_view, 0> noBreaks{};

// Never returns, so callers may treat the line after it as unreachable. The codes are those listed
// at `previewErrorDomain`, one for each package format.
[[noreturn]] void failExtraction(int code, const char* message) {
    throw DomainError(std::string(previewErrorDomain), code, message);
}

// The entry names with `prefix` and `suffix`, in numeric order.
std::vector<std::string> partNames(const std::vector<std::string>& names, std::string_view prefix,
                                   std::string_view suffix) {
    std::vector<std::string> parts;
    // Both ends must match, which leaves out relationship parts such as
    // "xl/worksheets/_rels/sheet1.xml.rels": the prefix fits, the suffix does not.
    std::copy_if(names.begin(), names.end(), std::back_inserter(parts),
                 [&](const std::string& name) { return name.starts_with(prefix) && name.ends_with(suffix); });
    // Names that differ only in leading zeros, such as "slide1.xml" and "slide01.xml", compare as
    // equal. The stable sort keeps them in the order of `names`.
    std::stable_sort(parts.begin(), parts.end(), [](const std::string& lhs, const std::string& rhs) {
        return PreviewExtractor::numericOrderLess(lhs, rhs);
    });
    return parts;
}

// The length of an optional single "\s" at `index`.
std::size_t optionalWhiteSpace(std::string_view text, std::size_t index) {
    if (index >= text.size()) {
        return 0;
    }
    // `nextScalar` moves `next` past one whole character, so the difference is that character's
    // length in bytes. Of two spaces in a row only the first is taken.
    std::size_t next = index;
    return isPatternWhiteSpace(nextScalar(text, next)) ? next - index : 0;
}

// A plain range test: unlike `std::isalpha` it does not depend on the locale and is defined for
// negative `char` values, which the bytes of non-ASCII characters may be.
bool isASCIILetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The RTF rules' patterns after the first. Each gives the length of its match at `i` (0 for none).

// "\\par[d]?[\s]?"
std::size_t paragraphMatch(std::string_view s, std::size_t i) {
    // A tail shorter than four bytes compares as different, so no separate length check is needed.
    // In "\pard x" the match is 4 bytes, plus 1 for the "d", plus 1 for the space: 6.
    if (s.compare(i, 4, "\\par") != 0) {
        return 0;
    }
    std::size_t end = i + 4;
    if (end < s.size() && s[end] == 'd') {
        ++end;
    }
    return end - i + optionalWhiteSpace(s, end);
}

// "\\tab[\s]?"
std::size_t tabMatch(std::string_view s, std::size_t i) {
    // The white space is looked at only after the four bytes matched, so `i + 4` is at most the
    // size of the text.
    return s.compare(i, 4, "\\tab") == 0 ? 4 + optionalWhiteSpace(s, i + 4) : 0;
}

// "\\'[0-9a-fA-F]{2}"
std::size_t hexEscapeMatch(std::string_view s, std::size_t i) {
    // The backslash at `i` is not tested here: `ReplacementPass` calls a match only where it found
    // one. The digits are checked but not decoded, so "\'e9" gives 4 and becomes a space like any
    // other escape.
    return i + 3 < s.size() && s[i + 1] == '\'' && isHexDigit(s[i + 2]) && isHexDigit(s[i + 3]) ? 4 : 0;
}

// "\\[{}\\]"
std::size_t escapedCharacterMatch(std::string_view s, std::size_t i) {
    // Relies on the caller for the backslash at `i`, as `hexEscapeMatch` does.
    return i + 1 < s.size() && (s[i + 1] == '{' || s[i + 1] == '}' || s[i + 1] == '\\') ? 2 : 0;
}

/// One pass of the RTF rules over text that comes in pieces of whole characters: every match, which
/// starts with a backslash, becomes `replacement`; the text that a piece ends in is held until the
/// next piece shows the `reach` bytes a match may take.
class ReplacementPass {
  public:
    using Match = std::size_t (*)(std::string_view, std::size_t);

    // `reach` must be at least the longest match that `match` can give. With a smaller value, a
    // match cut by the end of a piece would be judged on part of its bytes.
    ReplacementPass(Match match, char replacement, std::size_t reach)
        : match_(match), replacement_(replacement), reach_(reach) {}

    // Appends to `out` without clearing it. With reach 8, the piece "a\ta" writes "a" and holds
    // "\ta"; a last piece "b x" makes that "\tab x", which gives a tab and "x". The last call must
    // pass `end`, possibly with empty text, or the held bytes are lost.
    void feed(std::string_view text, bool end, std::string& out) {
        std::string_view input = text;
        if (!held_.empty()) {
            // The held tail moves to a second buffer because `input` becomes a view of it while
            // `held_` may be assigned a new tail below. The `clear` is needed since a moved-from
            // string has no defined content.
            joined_ = std::move(held_);
            held_.clear();
            joined_ += text;
            input = joined_;
        }
        std::size_t index = 0;
        while (index < input.size()) {
            const std::size_t backslash = input.find('\\', index);
            if (backslash == std::string_view::npos) {
                out.append(input.substr(index));
                return;
            }
            out.append(input.substr(index, backslash - index));
            index = backslash;
            // Too few bytes are left to tell a full match from a partial one, so the decision
            // waits. At the end nothing more can come, and the short tail is matched as it stands.
            if (!end && input.size() - index < reach_) {
                held_.assign(input.substr(index));
                return;
            }
            if (const std::size_t length = match_(input, index); length > 0) {
                out.push_back(replacement_);
                index += length;
            } else {
                // Only the backslash is passed on and the scan resumes right behind it, so a
                // second backslash there gets its own chance to match.
                out.push_back('\\');
                ++index;
            }
        }
    }

  private:
    Match match_;
    char replacement_;
    std::size_t reach_;
    // Between calls, either empty or a tail that starts with a backslash and is shorter than
    // `reach_`.
    std::string held_;
    std::string joined_;
};

/// "\\[a-zA-Z]+\d*[\s]?" by one space, over text that comes in pieces of whole characters: a
/// control word's letters and digits may run on over any number of pieces.
class ControlWordPass {
  public:
    // Works as a state machine whose step survives between calls, so no part of a long word is
    // buffered. "\fs24 Hi" gives " Hi"; if the piece ends after "\fs2", the step stays at digits
    // and the next piece's "4 " is still swallowed.
    void feed(std::string_view text, bool end, std::string& out) {
        std::string_view input = text;
        // A held backslash is put back in front of the new piece. It is held only in the text
        // step, so the step needs no repair.
        if (backslashHeld_) {
            joined_.assign(1, '\\');
            joined_ += text;
            input = joined_;
            backslashHeld_ = false;
        }
        std::size_t index = 0;
        while (index < input.size()) {
            switch (step_) {
                case Step::text: {
                    const std::size_t backslash = input.find('\\', index);
                    if (backslash == std::string_view::npos) {
                        out.append(input.substr(index));
                        index = input.size();
                        break;
                    }
                    out.append(input.substr(index, backslash - index));
                    index = backslash;
                    // The character after the backslash decides whether a control word begins, and
                    // it is in the next piece. At the end a lone backslash falls through to the
                    // last branch and is kept as text.
                    if (index + 1 == input.size() && !end) {
                        backslashHeld_ = true;
                        index = input.size();
                    } else if (index + 1 < input.size() && isASCIILetter(input[index + 1])) {
                        // The replacement is written as soon as the first letter proves the match;
                        // the later steps only skip bytes.
                        out.push_back(' ');
                        index += 2;
                        step_ = Step::letters;
                    } else {
                        out.push_back('\\');
                        ++index;
                    }
                    break;
                }
                case Step::letters:
                    while (index < input.size() && isASCIILetter(input[index])) {
                        ++index;
                    }
                    // The step changes only when a character that is not a letter has been seen. A
                    // piece that ends within the letters leaves the step alone, since the word may
                    // go on.
                    if (index < input.size()) {
                        step_ = Step::digits;
                    }
                    break;
                case Step::digits:
                    while (index < input.size()) {
                        // Digits are tested as whole characters, because a decimal digit may take
                        // more than one byte. `index` moves only past those accepted.
                        std::size_t next = index;
                        if (!isDecimalDigit(nextScalar(input, next))) {
                            step_ = Step::space;
                            break;
                        }
                        index = next;
                    }
                    break;
                case Step::space:
                    // At least one character is available here: the digits step hands over only
                    // when it has seen one that is not a digit.
                    index += optionalWhiteSpace(input, index);
                    step_ = Step::text;
                    break;
            }
        }
        // A word that runs to the very end needs no more output, its space having been written at
        // its first letter.
        if (end) {
            step_ = Step::text;
        }
    }

  private:
    // The part of the pattern that the next character is tested against.
    enum class Step { text, letters, digits, space };
    Step step_ = Step::text;
    bool backslashHeld_ = false;
    std::string joined_;
};

/// The RTF rules after the first (which `writeRTFText` applies to the bytes), over the bytes' text
/// as it comes: decoding, then each pass on what the one before gives.
class RTFTextStream {
  public:
    // Keeps a reference, so the output must outlive the stream.
    explicit RTFTextStream(PreviewTextOutput& output) : output_(output) {}

    void feed(std::span<const std::uint8_t> bytes) {
        decoded_.clear();
        decoder_.decode(bytes, decoded_);
        run(false);
    }

    // To be called once, after the last `feed`: it lets the decoder and each pass give up what
    // they still hold.
    void finish() {
        decoded_.clear();
        decoder_.finish(decoded_);
        run(true);
    }

  private:
    // Two buffers take turns as input and output, each cleared just before it is written. The
    // paragraph and tab passes must come before the control words, which would turn "\par" and
    // "\tab" into spaces. "{\b Hi\par}" becomes "{\b Hi", a line feed and "}", then "{ Hi" with
    // the same ending, and at last two spaces, "Hi", a line feed and a space.
    void run(bool end) {
        first_.clear();
        paragraphs_.feed(decoded_, end, first_);
        second_.clear();
        tabs_.feed(first_, end, second_);
        first_.clear();
        hexEscapes_.feed(second_, end, first_);
        second_.clear();
        controlWords_.feed(first_, end, second_);
        first_.clear();
        escapedCharacters_.feed(second_, end, first_);
        // Group braces go last: replaced earlier, "\{" would no longer match the escaped-character
        // pass and its backslash would stay in the text.
        std::replace_if(
            first_.begin(), first_.end(), [](char c) { return c == '{' || c == '}'; }, ' ');
        if (!first_.empty()) {
            output_.append(first_);
        }
    }

    PreviewTextOutput& output_;
    preview_unicode::LossyUTF8Decoder decoder_;
    // The longest match: "\\pard" and a white-space character of up to four bytes.
    ReplacementPass paragraphs_{paragraphMatch, '\n', 9};
    ReplacementPass tabs_{tabMatch, '\t', 8};
    ReplacementPass hexEscapes_{hexEscapeMatch, ' ', 4};
    ControlWordPass controlWords_;
    ReplacementPass escapedCharacters_{escapedCharacterMatch, ' ', 2};
    std::string decoded_;
    std::string first_;
    std::string second_;
};

/// Streams the entry to an XML conversion into `output` while it wants text; false when no entry has
/// the name.
bool writeXMLEntry(std::string_view name, const ByteSource& blob,
                   std::span<const std::string_view> blockEndTags,
                   std::span<const std::string_view> breakTags, PreviewTextOutput& output,
                   const std::function<void()>& beforeText = {}) {
    // The stream lives for this one entry and writes to `output` as the pieces come in, so the
    // entry's text is never gathered here.
    preview_xml::XMLTextStream stream(blockEndTags, breakTags, output);
    bool started = false;
    // Runs `beforeText` at most once, just before the entry's first text can be written. An entry
    // reached when the output is already full never triggers it.
    const auto start = [&] {
        if (!started && beforeText) {
            beforeText();
        }
        started = true;
    };
    const bool found = PreviewArchiveReader::readEntry(name, blob, [&](std::span<const std::uint8_t> piece) {
        // The output may have been filled by an earlier entry. The entry is still looked up, so
        // `found` stays correct.
        if (!output.wantsText()) {
            return false;
        }
        start();
        stream.feed(piece);
        return output.wantsText();
    });
    // An entry that gave no pieces is started here, so it still counts as begun. A full output has
    // no use for the stream's tail.
    if (found && output.wantsText()) {
        start();
        stream.finish();
    }
    return found;
}

}  // namespace

std::string PreviewExtractor::xmlText(std::span<const std::uint8_t> xml,
                                      std::span<const std::string_view> blockEndTags,
                                      std::span<const std::string_view> breakTags) {
    PreviewTextCollector text;
    preview_xml::XMLTextStream stream(blockEndTags, breakTags, text);
    stream.feed(xml);
    stream.finish();
    // Moves the text out of the collector, which is not used again.
    return std::move(text.text());
}

std::string decodeXMLEntities(std::string_view text) {
    std::string decoded(text);
    preview_xml::decodeEntitiesInPlace(decoded);
    return decoded;
}

// `name` comes without "&" and ";" and is compared case by case, so "AMP" gives none.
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
    // Only a lower-case "x" selects base 16. "#x41" and "#65" both give 65, the letter "A".
    const auto value = name.starts_with("#x") ? preview_xml::parseCharacterNumber(name.substr(2), 16)
                                              : preview_xml::parseCharacterNumber(name.substr(1), 10);
    // Surrogates and values above 0x10FFFF are not Unicode scalar values and have no valid UTF-8
    // form.
    if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) {
        return std::nullopt;
    }
    std::string character;
    preview_unicode::appendUTF8(character, *value);
    return character;
}

void preview_formats::writeWordText(const ByteSource& blob, PreviewTextOutput& output) {
    // Only a missing entry is a failure. A document without text passes, unlike in the PowerPoint
    // and Excel writers, which check the output for content.
    if (!writeXMLEntry("word/document.xml", blob, wordBlockEnds, wordBreaks, output)) {
        failExtraction(1, "word/document.xml not found in archive.");
    }
}

void preview_formats::writePowerPointText(const ByteSource& blob, std::vector<std::string>& notices,
                                          PreviewTextOutput& output) {
    const auto slides = partNames(PreviewArchiveReader::zipEntryNames(blob), "ppt/slides/slide", ".xml");
    // Decided from the names alone, before any slide is read, so the notice is given even when the
    // output fills up on the first slide.
    if (slides.size() > maximumSlides) {
        notices.emplace_back("PowerPoint preview limited slide extraction to the first 30 slides.");
    }
    // The slides' texts joined by line feeds, each untrimmed, also when empty.
    bool first = true;
    // The loop goes on after the output is full, because reading a later slide can still throw.
    // Slides "A", an empty one and "C" give "A", two line feeds and "C".
    for (std::size_t i = 0; i < std::min(slides.size(), maximumSlides); ++i) {
        const auto separate = [&] {
            if (!first) {
                output.append("\n");
            }
            first = false;
        };
        bool separated = false;
        // The separator is written through `beforeText`, ahead of the slide's own text. A listed
        // name for which no entry is found adds no separator.
        const bool found = writeXMLEntry(slides[i], blob, slideBlockEnds, slideBreaks, output, [&] {
            separate();
            separated = true;
        });
        // Reached only when the output was full before the slide's first piece, so `beforeText`
        // did not run.
        if (found && !separated) {
            separate();
        }
    }
    // True for a package without slides and for one whose slides hold nothing but white space.
    if (!output.hasContent()) {
        failExtraction(3, "No readable PowerPoint preview text found in archive.");
    }
}

void preview_formats::writeExcelText(const ByteSource& blob, std::vector<std::string>& notices,
                                     PreviewTextOutput& output) {
    // Each part trimmed, taken when not empty, the parts joined by line feeds.
    const auto xmlPart = [&](std::string_view name, std::span<const std::string_view> blockEnds) {
        bool begun = false;
        // The result is ignored because each of these parts is optional; only a package with no
        // content at all fails, at the end.
        writeXMLEntry(name, blob, blockEnds, noBreaks, output, [&] {
            output.beginTrimmedPart();
            begun = true;
        });
        // A part that never began must not be ended: the end trims back to the start set by the
        // matching begin.
        if (begun) {
            output.endTrimmedPart();
        }
    };
    // A binary part is written run by run once it was read whole (at most 8,000,000 bytes).
    const auto binaryPart = [&](std::string_view name, std::optional<std::string_view> label) {
        Bytes data;
        // Asked once, before reading, so that a part is gathered whole or not at all. Nothing is
        // written to the output in between.
        const bool wanted = output.wantsText();
        const bool found =
            PreviewArchiveReader::readEntry(name, blob, [&](std::span<const std::uint8_t> piece) {
                if (wanted) {
                    data.insert(data.end(), piece.begin(), piece.end());
                }
                return wanted;
            });
        if (found && wanted && output.wantsText()) {
            writeBinaryText(MemoryByteSource(data), output, label);
        }
    };

    // The order of the parts is the order of the preview, so under a character limit the shared
    // strings are kept ahead of workbook and worksheet data.
    xmlPart("xl/sharedStrings.xml", sharedStringsBlockEnds);
    binaryPart("xl/sharedStrings.bin", std::nullopt);
    binaryPart("xl/workbook.bin", "Excel workbook data");

    const auto names = PreviewArchiveReader::zipEntryNames(blob);
    const auto binarySheets = partNames(names, "xl/worksheets/", ".bin");
    if (binarySheets.size() > maximumSheets) {
        notices.emplace_back("Excel preview limited binary worksheet extraction to the first 8 sheets.");
    }
    for (std::size_t i = 0; i < std::min(binarySheets.size(), maximumSheets); ++i) {
        binaryPart(binarySheets[i], "Excel worksheet data");
    }
    const auto xmlSheets = partNames(names, "xl/worksheets/", ".xml");
    if (xmlSheets.size() > maximumSheets) {
        notices.emplace_back("Excel preview limited worksheet extraction to the first 8 sheets.");
    }
    for (std::size_t i = 0; i < std::min(xmlSheets.size(), maximumSheets); ++i) {
        xmlPart(xmlSheets[i], worksheetBlockEnds);
    }

    // Checked after all parts, since any one of them may supply the only text.
    if (!output.hasContent()) {
        failExtraction(2, "No readable Excel preview text found in archive.");
    }
}

// Reads the blob in windows and feeds `RTFTextStream` everything outside the ignorable groups,
// each group becoming one space. "a{\*\gen x}b" is fed as "a", " " and "b". `position` is the
// first byte not yet dealt with; a window may hand back its last bytes to be read again with the
// next.
void preview_formats::writeRTFText(const ByteSource& blob, PreviewTextOutput& output) {
    // Text that is valid ASCII is valid UTF-8 too, so lossy UTF-8 is the only decoding needed. The
    // first rule, an ignorable group up to its first closing brace, is applied to the bytes: its
    // characters are ASCII, no other bytes decode to them, and decoding never joins bytes across
    // them, so the result is that of the rule applied to the text.
    constexpr std::string_view groupStart = "{\\*\\";
    RTFTextStream text(output);
    const std::uint64_t size = blob.size();
    // Up to three bytes of a window are read again, so a request of three bytes or fewer could
    // leave `position` where it was.
    const std::size_t windowSize = std::max<std::size_t>(blob.chunkSize(), 64);
    Bytes buffer;
    // The search ahead needs a buffer of its own: `window` is a view that is still fed after the
    // search fails.
    Bytes lookAheadBuffer;
    std::uint64_t position = 0;
    // Turns false once a search for a closing brace has reached the end of the blob. Later windows
    // then pass straight through, and the rest is not searched again for each group start.
    bool groupsMayClose = true;
    const auto feed = [&](std::span<const std::uint8_t> bytes) {
        if (!bytes.empty()) {
            text.feed(bytes);
        }
    };
    // The first closing brace at or after `from`, read ahead in the bytes.
    const auto findClosingBrace = [&](std::uint64_t from) -> std::optional<std::uint64_t> {
        for (std::uint64_t at = from; at < size;) {
            const auto window = blob.readUpTo(at, windowSize, lookAheadBuffer);
            const auto* brace =
                static_cast<const std::uint8_t*>(std::memchr(window.data(), '}', window.size()));
            if (brace != nullptr) {
                return at + static_cast<std::uint64_t>(brace - window.data());
            }
            at += window.size();
        }
        return std::nullopt;
    };
    while (position < size && output.wantsText()) {
        const auto window = blob.readUpTo(position, windowSize, buffer);
        const bool last = position + window.size() == size;
        if (!groupsMayClose) {
            feed(window);
            position += window.size();
            continue;
        }
        const std::string_view characters(reinterpret_cast<const char*>(window.data()), window.size());
        std::size_t index = 0;
        std::uint64_t next = position + window.size();
        for (;;) {
            const std::size_t start = characters.find(groupStart, index);
            if (start == std::string_view::npos) {
                // A group's start may begin in the last three bytes: read them again with the next.
                const std::size_t end = last ? window.size() : std::max(index, window.size() - 3);
                // The larger of the two ends is taken because `index` may already lie in the last
                // three bytes, behind a closed group. In a window of 100 bytes, `index` 0 feeds 97
                // and reads 3 again; `index` 99 feeds none and reads 1 again.
                feed(window.subspan(index, end - index));
                next = position + end;
                break;
            }
            if (start + groupStart.size() >= window.size()) {
                if (last) {
                    // No character follows: no group can be closed from here on.
                    feed(window.subspan(index));
                    break;
                }
                // The character after the group's start is still unknown, so the next window
                // begins at the start itself.
                feed(window.subspan(index, start - index));
                next = position + start;
                break;
            }
            // A group needs at least one character before its closing brace. For "{\*\}" the
            // opening brace is passed on as text and the search resumes one byte later.
            if (characters[start + groupStart.size()] == '}') {
                feed(window.subspan(index, start + 1 - index));
                index = start + 1;
                continue;
            }
            feed(window.subspan(index, start - index));
            if (!output.wantsText()) {
                return;  // nothing later matters, not even where the group ends
            }
            // Starts one byte further on, as the character right after the group's start is known
            // not to be a brace.
            const std::size_t brace = characters.find('}', start + groupStart.size() + 1);
            if (brace != std::string_view::npos) {
                feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(" "), 1));
                index = brace + 1;
                continue;
            }
            // The group reaches beyond this window. Its bytes are skipped by moving `next` behind
            // the brace, however long the group is, and are never held together.
            if (const auto closing = findClosingBrace(position + window.size())) {
                feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(" "), 1));
                next = *closing + 1;
                break;
            }
            // No closing brace follows: no group can be closed from here on.
            groupsMayClose = false;
            // An unclosed group is ordinary text from its opening brace on.
            feed(window.subspan(start));
            break;
        }
        position = next;
    }
    // A full output has no use for what the passes still hold.
    if (output.wantsText()) {
        text.finish();
    }
}

std::string PreviewExtractor::extractWordText(std::span<const std::uint8_t> blob) {
    PreviewTextCollector text;
    preview_formats::writeWordText(MemoryByteSource(blob), text);
    return std::move(text.text());
}

// Notices are added to those already in the vector, and may have been added even when the call
// throws.
std::string PreviewExtractor::extractPowerPointText(std::span<const std::uint8_t> blob,
                                                    std::vector<std::string>& notices) {
    PreviewTextCollector text;
    preview_formats::writePowerPointText(MemoryByteSource(blob), notices, text);
    return std::move(text.text());
}

std::string PreviewExtractor::extractExcelText(std::span<const std::uint8_t> blob,
                                               std::vector<std::string>& notices) {
    PreviewTextCollector text;
    preview_formats::writeExcelText(MemoryByteSource(blob), notices, text);
    return std::move(text.text());
}

// Needs no RTF header: bytes without backslashes or braces come through as their decoded text.
std::string PreviewExtractor::extractRTFText(std::span<const std::uint8_t> blob) {
    PreviewTextCollector text;
    preview_formats::writeRTFText(MemoryByteSource(blob), text);
    return std::move(text.text());
}

// Walks both names in step. It must be false in both directions for equal names, as the sort in
// `partNames` requires.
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
            // Leading zeros do not change the value. For a run of zeros only, the search finds
            // nothing and the minimum strips the whole run, so "0" and "000" both become empty and
            // equal.
            lhsDigits.remove_prefix(std::min(lhsDigits.find_first_not_of('0'), lhsDigits.size()));
            rhsDigits.remove_prefix(std::min(rhsDigits.find_first_not_of('0'), rhsDigits.size()));
            // Without leading zeros the longer run is the larger number: "9" is before "10" as 1
            // is less than 2. Nothing is converted to an integer, so no run is too long.
            if (lhsDigits.size() != rhsDigits.size()) {
                return lhsDigits.size() < rhsDigits.size();
            }
            if (lhsDigits != rhsDigits) {
                return lhsDigits < rhsDigits;
            }
            // Equal values may have different widths, as in "07" and "7", so each side skips its
            // own run.
            i = lhsEnd;
            j = rhsEnd;
            continue;
        }
        if (lhs[i] != rhs[j]) {
            // Compared as unsigned bytes: where `char` is signed, bytes from 0x80 up would
            // otherwise sort before ASCII.
            return static_cast<std::uint8_t>(lhs[i]) < static_cast<std::uint8_t>(rhs[j]);
        }
        ++i;
        ++j;
    }
    // At least one name is used up here, so the one with nothing left comes first. Equal
    // remainders give false.
    return lhs.size() - i < rhs.size() - j;
}

}  // namespace inkvault
