/*
 * Turns XML into plain preview text, either piece by piece as bytes arrive or by whole-text passes
 * that define the result. In the stream, decoded bytes go through scan, which replaces tags, and
 * then through decodeEntities, which writes to the output. Tags are handled before entities, so
 * "&lt;b&gt;" comes out as the text "<b>" and is not taken for markup. A tag or entity cut off at
 * the end of one piece waits in held_ or entity_ for the next, so finish has to be the last call:
 * it releases both, and runs the passes if the scan had to give up.
 */
#include "InkvaultCore/capture/PreviewXMLText.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "InkvaultCore/capture/PreviewText.hpp"
#include "InkvaultCore/capture/PreviewUnicode.hpp"

namespace inkvault::preview_xml {
namespace {

using preview_unicode::isPatternWhiteSpace;
using preview_unicode::nextScalar;

// Whether a pattern white-space scalar starts at `index`.
bool patternWhiteSpaceAt(std::string_view text, std::size_t index) {
    std::size_t next = index;
    // The bounds test comes first, so nextScalar is not asked to read at the end of the text.
    return index < text.size() && isPatternWhiteSpace(nextScalar(text, next));
}

// Replaces every match of "<NAME(?:\s+[^>]*)?/?>" by a line break: the start or empty-element tag
// of exactly that element, not of a longer name that begins with it, nor its end tag.
std::string replaceBreakElements(std::string_view text, std::string_view name) {
    std::string out;
    // The result cannot outgrow the input: a match has at least two characters and leaves one.
    out.reserve(text.size());
    // Everything before `copied` is already in `out`. `search` may run ahead of it over "<"
    // characters that match nothing; that stretch is copied with the next match or at the end.
    std::size_t copied = 0;
    std::size_t search = 0;
    std::size_t nextClose = 0;  // the first ">" at or after the last position asked for
    // Once a search for ">" has failed, no later tag searches again, so a text with many unclosed
    // tags is not read to its end for each of them.
    bool closeRemains = true;
    while ((search = text.find('<', search)) != std::string_view::npos) {
        const std::size_t afterName = search + 1 + name.size();
        std::size_t matchEnd = std::string_view::npos;
        if (text.substr(search + 1).starts_with(name) && afterName < text.size()) {
            // With the name "br" and "<" at 0, afterName is 3: "<br>" ends at 4 and "<br/>" at 5,
            // while "<brk>" fits no branch and is left alone.
            if (text[afterName] == '>') {
                matchEnd = afterName + 1;
            } else if (text[afterName] == '/' && afterName + 1 < text.size() && text[afterName + 1] == '>') {
                matchEnd = afterName + 2;
            } else if (closeRemains && patternWhiteSpaceAt(text, afterName)) {
                if (nextClose <= afterName) {
                    nextClose = text.find('>', afterName);
                    closeRemains = nextClose != std::string_view::npos;
                }
                // As in the pattern's "[^>]*", a "<" before the closing bracket is swallowed: "<br
                // <b>" becomes a single line break.
                if (closeRemains) {
                    matchEnd = nextClose + 1;
                }
            }
        }
        if (matchEnd == std::string_view::npos) {
            // Only the "<" is passed over, so another "<" soon after it is still tried.
            ++search;
            continue;
        }
        out.append(text.substr(copied, search - copied));
        out.push_back('\n');
        copied = search = matchEnd;
    }
    out.append(text.substr(copied));
    return out;
}

// Matches are taken from left to right without overlap, and an inserted replacement is not
// searched again.
std::string replaceAll(std::string_view text, std::string_view target, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t found = 0;
    while ((found = text.find(target, copied)) != std::string_view::npos) {
        out.append(text.substr(copied, found - copied));
        out.append(replacement);
        copied = found + target.size();
    }
    out.append(text.substr(copied));
    return out;
}

// Replaces every match of "<[^>]+>" by one space.
std::string replaceRemainingTags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t search = 0;
    while ((search = text.find('<', search)) != std::string_view::npos) {
        // "<>" has nothing between its brackets and stays as text, so "<>a<b>" becomes "<>a" and a
        // space.
        if (search + 1 < text.size() && text[search + 1] == '>') {
            ++search;
            continue;
        }
        // The match runs to the first ">" even across another "<": in "a <b <c>d" everything from
        // "<b" to ">" becomes one space.
        const std::size_t close = text.find('>', search + 1);
        if (close == std::string_view::npos) {
            break;  // no later "<" can be closed either
        }
        out.append(text.substr(copied, search - copied));
        out.push_back(' ');
        copied = search = close + 1;
    }
    out.append(text.substr(copied));
    return out;
}

// The first "<" or ">" in [from, end), or `end`. Markup holds one every few bytes, so eight bytes are
// tested at a time (a byte equal to c is a zero byte of word ^ c; the lowest flagged byte is exact).
const char* findAngleBracket(const char* from, const char* end) {
    // The first character sits in the lowest byte only on a little-endian machine; elsewhere the
    // loop below does all the work.
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        while (end - from >= 8) {
            std::uint64_t word = 0;
            // memcpy allows `from` to have any alignment.
            std::memcpy(&word, from, sizeof word);
            const std::uint64_t less = word ^ (ones * '<');
            const std::uint64_t greater = word ^ (ones * '>');
            // The subtraction can flag a byte wrongly only above a true match in the same word, so
            // the lowest flag of the two words together is still a real bracket.
            const std::uint64_t found =
                ((less - ones) & ~less & highs) | ((greater - ones) & ~greater & highs);
            if (found != 0) {
                // A match in byte 3 sets bit 31, and 31 / 8 gives 3 again.
                return from + std::countr_zero(found) / 8;
            }
            from += 8;
        }
    }
    // Handles the last bytes, fewer than eight, that do not fill a word.
    while (from < end && *from != '<' && *from != '>') {
        ++from;
    }
    return from;
}

// `text.substr(offset).starts_with(prefix)`, inline: tags are short and most differ early.
bool hasPrefixAt(std::string_view text, std::size_t offset, std::string_view prefix) {
    // `offset` must not exceed the text's size, or the unsigned subtraction would wrap and let the
    // loop read past the end.
    if (text.size() - offset < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (text[offset + i] != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Whether the whole tag `tag` ("<" … ">", at least three characters) is a break element of one of
// the (non-empty) names.
bool isBreakTag(std::string_view tag, std::span<const std::string_view> breakTags) {
    for (const auto name : breakTags) {
        if (!hasPrefixAt(tag, 1, name)) {
            continue;
        }
        // The name holds no ">", so a prefix match leaves afterName at or before the closing
        // bracket. For "<br/>" and "br", afterName is 3 and close is 4, with the "/" between them.
        // A name that fails here does not end the loop, as another may still fit.
        const std::size_t afterName = 1 + name.size();
        const std::size_t close = tag.size() - 1;
        if (afterName == close || (afterName + 1 == close && tag[afterName] == '/') ||
            (afterName < close && patternWhiteSpaceAt(tag, afterName))) {
            return true;
        }
    }
    return false;
}

// Equal sizes make the prefix test a full comparison, so "</p >" is not taken for "</p>".
bool isBlockEndTag(std::string_view tag, std::span<const std::string_view> blockEndTags) {
    return std::any_of(blockEndTags.begin(), blockEndTags.end(), [&](std::string_view blockEnd) {
        return tag.size() == blockEnd.size() && hasPrefixAt(tag, 0, blockEnd);
    });
}

}  // namespace

std::string replaceTagsByPasses(std::string_view text, std::span<const std::string_view> blockEndTags,
                                std::span<const std::string_view> breakTags) {
    std::string converted(text);
    // The break and block-end passes have to run before the last one, which would turn the same
    // tags into spaces.
    for (const auto name : breakTags) {
        converted = replaceBreakElements(converted, name);
    }
    for (const auto tag : blockEndTags) {
        converted = replaceAll(converted, tag, "\n");
    }
    return replaceRemainingTags(converted);
}

namespace {

/// Whether one scan, tag by tag, gives the passes' text: every block end is one whole tag and no
/// break name can reach across a tag's brackets.
bool scannable(std::span<const std::string_view> blockEndTags, std::span<const std::string_view> breakTags) {
    for (const auto tag : blockEndTags) {
        // The size test comes first because the `substr` below subtracts two from it.
        if (tag.size() < 3 || tag.front() != '<' || tag.back() != '>' ||
            tag.substr(1, tag.size() - 2).find_first_of("<>") != std::string_view::npos) {
            return false;
        }
    }
    return std::none_of(breakTags.begin(), breakTags.end(), [](std::string_view name) {
        // An empty name would match "<>" in the passes, while the scan keeps "<>" as text.
        return name.empty() || name.find_first_of("<>") != std::string_view::npos;
    });
}

}  // namespace

// The lists are held as spans and the output as a reference, so all three must outlive the stream.
XMLTextStream::XMLTextStream(std::span<const std::string_view> blockEndTags,
                             std::span<const std::string_view> breakTags, PreviewTextOutput& output)
    : blockEndTags_(blockEndTags), breakTags_(breakTags), output_(output) {
    if (!scannable(blockEndTags, breakTags)) {
        state_ = State::passes;
    }
}

void XMLTextStream::feed(std::span<const std::uint8_t> bytes) {
    // decoded_ starts afresh with each piece; what must last between pieces is in decoder_,
    // state_, held_ and entity_.
    decoded_.clear();
    decoder_.decode(bytes, decoded_);
    scan(decoded_);
}

void XMLTextStream::finish() {
    // The decoder's last text is scanned before held_ is looked at, since it may still belong to
    // the open tag.
    decoded_.clear();
    decoder_.finish(decoded_);
    scan(decoded_);
    if (state_ == State::tag) {
        // The unclosed tag is plain text, but its entities still count: "<y &amp; z" is written as
        // "<y & z".
        decodeEntities(held_, false);  // no ">" follows: not a tag
    } else if (state_ == State::passes) {
        decodeEntities(replaceTagsByPasses(held_, blockEndTags_, breakTags_), false);
    }
    held_.clear();
    state_ = State::content;
    // The held text may itself end in an unfinished entity, so the flush comes after it.
    decodeEntities({}, true);
}

void XMLTextStream::scan(std::string_view text) {
    converted_.clear();
    const char* position = text.data();
    const char* const end = position + text.size();
    while (position < end) {
        if (state_ == State::passes) {
            held_.append(position, end);
            break;
        }
        if (state_ == State::content) {
            // Outside a tag only "<" matters; a lone ">" is ordinary text.
            const auto* open = static_cast<const char*>(std::memchr(position, '<', end - position));
            if (open == nullptr) {
                converted_.append(position, end);
                break;
            }
            converted_.append(position, open);
            held_.assign(1, '<');
            state_ = State::tag;
            position = open + 1;
            continue;
        }
        const char* close = findAngleBracket(position, end);
        if (close == end) {
            held_.append(position, end);
            break;
        }
        if (*close == '<') {
            // A "<" inside a tag: the passes convert everything from this tag on.
            held_.append(position, end);
            state_ = State::passes;
            break;
        }
        held_.append(position, close + 1);
        if (held_.size() == 2) {
            converted_ += "<>";  // no tag
        } else {
            // With "br" as a break name, "a<br/>b<i>c" gives "a", a line break, "b c".
            converted_ += isBreakTag(held_, breakTags_) || isBlockEndTag(held_, blockEndTags_) ? '\n' : ' ';
        }
        held_.clear();
        state_ = State::content;
        position = close + 1;
    }
    decodeEntities(converted_, false);
}

bool XMLTextStream::EntityNumber::accepts(char c) {
    // The "x" counts only directly after "#". The step stays at hash after it so that a "+" may
    // follow, and the cleared flag is what refuses a second "x".
    const bool hexadecimalMark = c == 'x' && step == Step::hash && hexadecimalMarkAllowed;
    hexadecimalMarkAllowed = false;
    if (hexadecimalMark) {
        base = 16;
        return true;
    }
    if (c == '+' && step == Step::hash) {
        step = Step::sign;
        return true;
    }
    // 16 is no digit in either base, so every other character fails the test below.
    unsigned digit = 16;
    if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
    }
    if (digit >= base) {
        return false;
    }
    step = Step::digits;
    value = value * base + digit;  // at most 0x10FFFF * 16 + 15: no overflow
    // Leading zeros keep the value at 0 and may go on without limit, but "#x110000" is refused at
    // its last digit.
    return value <= 0x10FFFF;
}

bool XMLTextStream::entityContinues(char c) {
    static constexpr std::string_view names[] = {"amp", "lt", "gt", "quot", "apos"};
    // entity_ starts with its "&" whenever this is called.
    const std::string_view name = std::string_view(entity_).substr(1);
    if (name.empty() && c == '#') {
        entityNumber_ = EntityNumber{};
        return true;
    }
    if (name.starts_with('#')) {
        return entityNumber_.accepts(c);
    }
    // After "a" both "m" and "p" are accepted, for "amp" and "apos"; after a complete "amp" no
    // further letter is.
    return std::any_of(std::begin(names), std::end(names), [&](std::string_view entity) {
        return entity.size() > name.size() && entity.starts_with(name) && entity[name.size()] == c;
    });
}

void XMLTextStream::decodeEntities(std::string_view text, bool end) {
    // As `decodeEntitiesInPlace`: an "&" is decoded with the name up to the first ";" after it. A
    // name that can no longer be decoded is text, and the text after the "&" is read again, in
    // which another "&" may start an entity.
    written_.clear();
    std::size_t index = 0;
    while (index < text.size()) {
        if (entity_.empty()) {
            const std::size_t ampersand = text.find('&', index);
            if (ampersand == std::string_view::npos) {
                written_.append(text.substr(index));
                break;
            }
            written_.append(text.substr(index, ampersand - index));
            entity_.assign(1, '&');
            index = ampersand + 1;
            continue;
        }
        const char c = text[index];
        if (c == ';') {
            if (const auto replacement = decodeXMLEntity(std::string_view(entity_).substr(1))) {
                written_ += *replacement;
            } else {
                written_ += entity_;
                written_ += ';';
            }
            entity_.clear();
            ++index;
            continue;
        }
        if (entityContinues(c)) {
            entity_ += c;
            ++index;
            continue;
        }
        // `index` stays where it is, so the refused character is read again as text and may itself
        // be an "&": "&am&lt;" gives "&am<". No accepted character is an "&", so writing entity_
        // out at once skips no other entity.
        written_ += entity_;
        entity_.clear();
    }
    if (end && !entity_.empty()) {
        written_ += entity_;  // no ";" follows
        entity_.clear();
    }
    if (!written_.empty()) {
        output_.append(written_);
    }
}

std::optional<std::uint32_t> parseCharacterNumber(std::string_view digits, int base) {
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0 || digit >= base) {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        // Testing after each digit keeps the value within 32 bits before the next multiplication,
        // which therefore fits in 64. Whether the number names a character is not decided here.
        if (value > 0xFFFFFFFFu) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

void decodeEntitiesInPlace(std::string& text) {
    std::size_t read = text.find('&');
    if (read == std::string::npos) {
        return;
    }
    // `write` never passes `read`, so text still to be read is not overwritten.
    std::size_t write = read;
    std::size_t semicolon = 0;  // the first ";" after the last "&" looked at
    const auto copyUpTo = [&](std::size_t end) {
        // The two ranges may overlap, which memcpy does not allow.
        std::memmove(text.data() + write, text.data() + read, end - read);
        write += end - read;
        read = end;
    };
    while (read < text.size()) {
        if (text[read] != '&') {
            const std::size_t ampersand = text.find('&', read);
            copyUpTo(ampersand == std::string::npos ? text.size() : ampersand);
            continue;
        }
        // A ";" found for an earlier "&" still serves if it lies ahead: in "&a&b;" both are tried
        // against the one at 4.
        if (semicolon <= read) {
            semicolon = text.find(';', read + 1);
            if (semicolon == std::string::npos) {
                copyUpTo(text.size());  // no ";" remains: nothing more to decode
                break;
            }
        }
        const auto replacement =
            decodeXMLEntity(std::string_view(text).substr(read + 1, semicolon - read - 1));
        if (replacement) {
            std::memcpy(text.data() + write, replacement->data(), replacement->size());
            write += replacement->size();
            // Reading goes on after the ";", so a decoded "&" starts no new entity: "&amp;lt;"
            // becomes "&lt;".
            read = semicolon + 1;
        } else {
            text[write++] = '&';
            ++read;
        }
    }
    text.resize(write);
}

}  // namespace inkvault::preview_xml
