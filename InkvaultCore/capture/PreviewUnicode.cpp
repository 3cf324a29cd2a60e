#include "InkvaultCore/capture/PreviewUnicode.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault::preview_unicode {
namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

bool inRange(std::uint8_t byte, std::uint8_t low, std::uint8_t high) {
    return byte >= low && byte <= high;
}

// The length of the well-formed sequence at `index` (1 to 4) and its scalar; when the sequence is
// ill-formed, `length` is the length of its maximal subpart (at least 1) and `valid` is false.
struct Sequence {
    std::size_t length;
    char32_t scalar;
    bool valid;
};

Sequence sequenceAt(const std::uint8_t* bytes, std::size_t size, std::size_t index) {
    const DecodedScalar decoded = decodeUTF8(std::span(bytes, size), index);
    if (decoded.value < 0) {
        return {decoded.length, replacementCharacter, false};
    }
    return {decoded.length, static_cast<char32_t>(decoded.value), true};
}

}  // namespace

std::string decodeUTF8Lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t index = 0;
    while (index < bytes.size()) {
        // Copy ASCII and well-formed sequences in bulk; only ill-formed ones are rewritten.
        std::size_t end = index;
        while (end < bytes.size()) {
            if (bytes[end] < 0x80) {
                ++end;
                continue;
            }
            const Sequence sequence = sequenceAt(bytes.data(), bytes.size(), end);
            if (!sequence.valid) {
                break;
            }
            end += sequence.length;
        }
        out.append(reinterpret_cast<const char*>(bytes.data() + index), end - index);
        if (end == bytes.size()) {
            break;
        }
        const Sequence bad = sequenceAt(bytes.data(), bytes.size(), end);
        appendUTF8(out, replacementCharacter);
        index = end + bad.length;
    }
    return out;
}

void LossyUTF8Decoder::decode(std::span<const std::uint8_t> bytes, std::string& out) {
    if (heldCount_ > 0) {
        // The held bytes begin a well-formed sequence: complete it from the new bytes, or find where
        // it breaks off.
        std::uint8_t joined[8] = {};
        std::copy(held_, held_ + heldCount_, joined);
        const std::size_t added = std::min<std::size_t>(bytes.size(), 4 - heldCount_);
        std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(added), joined + heldCount_);
        const std::size_t size = heldCount_ + added;
        const Sequence sequence = sequenceAt(joined, size, 0);
        if (!sequence.valid && sequence.length == size && size < 4 && added == bytes.size()) {
            std::copy(joined, joined + size, held_);  // still cut short: wait for more
            heldCount_ = size;
            return;
        }
        if (sequence.valid) {
            out.append(reinterpret_cast<const char*>(joined), sequence.length);
        } else {
            appendUTF8(out, replacementCharacter);
        }
        // The sequence took all the held bytes (a held prefix is well formed, so an ill-formed
        // subpart covers it whole) and perhaps some new ones.
        bytes = bytes.subspan(sequence.length - heldCount_);
        heldCount_ = 0;
    }
    // Hold back a well-formed beginning of a sequence that the bytes cut short.
    std::size_t cut = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const std::size_t index = bytes.size() - back;
        if (inRange(bytes[index], 0x80, 0xBF)) {
            continue;  // a continuation byte: the sequence starts further back
        }
        if (inRange(bytes[index], 0xC2, 0xF4)) {
            const Sequence sequence = sequenceAt(bytes.data(), bytes.size(), index);
            if (!sequence.valid && index + sequence.length == bytes.size()) {
                cut = index;
            }
        }
        break;
    }
    out += decodeUTF8Lossy(bytes.first(cut));
    heldCount_ = bytes.size() - cut;
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end(), held_);
}

void LossyUTF8Decoder::finish(std::string& out) {
    out += decodeUTF8Lossy(std::span<const std::uint8_t>(held_, heldCount_));
    heldCount_ = 0;
}

char32_t nextNonASCIIScalar(std::string_view text, std::size_t& index) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const Sequence sequence = sequenceAt(bytes, text.size(), index);
    index += sequence.valid ? sequence.length : 1;
    return sequence.scalar;
}

bool isNonASCIIWhiteSpace(char32_t c) {
    return inCategories(c, categoryMask(GeneralCategory::spaceSeparator));
}

bool isNonASCIIPatternWhiteSpace(char32_t c) {
    return inCategories(c, categories::separator);
}

bool isNonASCIILetter(char32_t c) {
    return inCategories(c, categories::letter | categories::mark);
}

bool isNonASCIIDecimalDigit(char32_t c) {
    return inCategories(c, categoryMask(GeneralCategory::decimalDigitNumber));
}

std::size_t newlineLengthAt(std::string_view text, std::size_t index) {
    const auto byte = static_cast<std::uint8_t>(text[index]);
    if (byte >= 0x0A && byte <= 0x0D) {
        return 1;
    }
    if (byte == 0xC2 && index + 1 < text.size() && static_cast<std::uint8_t>(text[index + 1]) == 0x85) {
        return 2;
    }
    if (byte == 0xE2 && index + 2 < text.size() && static_cast<std::uint8_t>(text[index + 1]) == 0x80) {
        const auto last = static_cast<std::uint8_t>(text[index + 2]);
        if (last == 0xA8 || last == 0xA9) {
            return 3;
        }
    }
    return 0;
}

namespace {

template <class Predicate>
std::string_view trimScalars(std::string_view text, Predicate predicate) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!predicate(nextScalar(text, next))) {
            break;
        }
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t begin = end - 1;
        // Step back to the lead byte of the last scalar (at most three continuation bytes).
        while (begin > start && end - begin < 4 && (static_cast<std::uint8_t>(text[begin]) & 0xC0) == 0x80) {
            --begin;
        }
        std::size_t probe = begin;
        const char32_t c = nextScalar(text, probe);
        if (probe != end) {
            begin = end - 1;  // not a well-formed sequence ending here: a lone byte (U+FFFD)
            probe = begin;
            if (!predicate(nextScalar(text, probe))) {
                break;
            }
        } else if (!predicate(c)) {
            break;
        }
        end = begin;
    }
    return text.substr(start, end - start);
}

}  // namespace

std::string_view trimWhiteSpaceAndNewlines(std::string_view text) {
    return trimScalars(text, isWhitespaceOrNewline);
}

std::string_view trimWhiteSpace(std::string_view text) {
    return trimScalars(text, isWhiteSpace);
}

std::string collapsePatternWhiteSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inRun = false;
    std::size_t index = 0;
    while (index < text.size()) {
        const auto byte = static_cast<std::uint8_t>(text[index]);
        if (byte > 0x20 && byte < 0x80) {
            out.push_back(static_cast<char>(byte));
            inRun = false;
            ++index;
            continue;
        }
        const std::size_t start = index;
        const char32_t c = nextScalar(text, index);
        if (isPatternWhiteSpace(c)) {
            if (!inRun) {
                out.push_back(' ');
                inRun = true;
            }
            continue;
        }
        inRun = false;
        out.append(text.substr(start, index - start));
    }
    return out;
}

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    for (const char byte : text) {
        count += (static_cast<std::uint8_t>(byte) & 0xC0) != 0x80;
    }
    return count;
}

std::optional<std::size_t> graphemeClusterPrefixEnd(std::string_view text, std::size_t limit) {
    if (scalarCount(text) <= limit) {
        return std::nullopt;  // no more clusters than scalars
    }
    // Between two ASCII characters other than CR LF there is always a cluster boundary.
    const std::size_t asciiEnd = static_cast<std::size_t>(
        std::find_if(text.begin(), text.end(),
                     [](char byte) { return static_cast<std::uint8_t>(byte) >= 0x80; }) -
        text.begin());
    if (limit < asciiEnd && text.substr(0, limit + 1).find('\r') == std::string_view::npos) {
        return limit;
    }

    // Break iterators index with 32 bits; a text this long is cut well past any sensible limit.
    constexpr std::size_t maximumLength = std::numeric_limits<std::int32_t>::max() - 4;
    if (text.size() > maximumLength) {
        std::size_t cut = maximumLength;
        while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        text = text.substr(0, cut);
    }
    const std::optional<std::size_t> end = textEngine().graphemeClusterPrefixEnd(text, limit);
    if (!end) {
        // Without the break rules, count scalars: never more text than the limit allows.
        std::size_t index = 0;
        for (std::size_t k = 0; k < limit; ++k) {
            nextScalar(text, index);
        }
        return index;
    }
    if (*end == TextEngine::noLimit) {
        return std::nullopt;
    }
    return *end;
}

}  // namespace inkvault::preview_unicode
