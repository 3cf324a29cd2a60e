#include "InkvaultCore/model/UnicodeText.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include "platform/HexDigits.hpp"

namespace inkvault {

void checkICUStatus(UErrorCode status, const char* operation) {
    if (status == U_MEMORY_ALLOCATION_ERROR) {
        throw std::bad_alloc();
    }
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string(operation) + " failed: " + u_errorName(status));
    }
}

bool isValidUTF8(std::span<const std::uint8_t> bytes) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    std::int64_t index = 0;
    while (index < length) {
        // Eight ASCII bytes at a time, the common case of names and markup.
        if (length - index >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data() + index, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                index += 8;
                continue;
            }
        }
        // ICU's macros take 32-bit offsets: decode one sequence from a window that starts here.
        const auto window = static_cast<std::int32_t>(std::min<std::int64_t>(length - index, 4));
        std::int32_t offset = 0;
        UChar32 c = 0;
        U8_NEXT(bytes.data() + index, offset, window, c);
        if (c < 0) {
            return false;
        }
        index += offset;
    }
    return true;
}

icu::UnicodeString unicodeString(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string utf8String(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

icu::UnicodeString lowercasedInRootLocale(icu::UnicodeString text) {
    text.toLower(icu::Locale::getRoot());
    return text;
}

std::string lowercasedInRootLocale(std::string_view utf8) {
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string result(utf8);
        std::transform(result.begin(), result.end(), result.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        return result;
    }
    return utf8String(lowercasedInRootLocale(unicodeString(utf8)));
}

const icu::Normalizer2& nfdNormalizer() {
    static const icu::Normalizer2* const normalizer = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* instance = icu::Normalizer2::getNFDInstance(status);
        checkICUStatus(status, "loading the NFD normalizer");
        return instance;
    }();
    return *normalizer;
}

std::string nfcNormalized(std::string_view utf8) {
    static const icu::Normalizer2* const normalizer = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
        return U_SUCCESS(status) ? instance : nullptr;
    }();
    if (normalizer == nullptr) {
        return std::string(utf8);
    }
    UErrorCode status = U_ZERO_ERROR;
    std::string result;
    icu::StringByteSink<std::string> sink(&result, static_cast<int32_t>(utf8.size()));
    normalizer->normalizeUTF8(0, icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())), sink,
                              nullptr, status);
    return U_SUCCESS(status) ? result : std::string(utf8);
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexDigitValue(text[i + 1]);
        const int low = hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (!isValidUTF8(bytes)) {
        return std::nullopt;
    }
    return bytes;
}

UnicodeRegex::UnicodeRegex(const char16_t* pattern, std::uint32_t flags) {
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString(pattern), flags, parseError, status));
    checkICUStatus(status, "compiling a regular expression");
}

icu::UnicodeString UnicodeRegex::removingFirstMatch(const icu::UnicodeString& text) const {
    auto matcher = matcherFor(text);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString result = matcher->replaceFirst(icu::UnicodeString(), status);
    checkICUStatus(status, "replacing a regular expression match");
    return result;
}

icu::UnicodeString UnicodeRegex::replacingAllMatches(const icu::UnicodeString& text,
                                                     const icu::UnicodeString& replacement) const {
    auto matcher = matcherFor(text);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString result = matcher->replaceAll(replacement, status);
    checkICUStatus(status, "replacing regular expression matches");
    return result;
}

bool UnicodeRegex::hasMatch(const icu::UnicodeString& text) const {
    auto matcher = matcherFor(text);
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher->find(0, status);
    checkICUStatus(status, "matching a regular expression");
    return found;
}

std::unique_ptr<icu::RegexMatcher> UnicodeRegex::matcherFor(const icu::UnicodeString& text) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
    checkICUStatus(status, "matching a regular expression");
    matcher->setStackLimit(0, status);
    checkICUStatus(status, "matching a regular expression");
    return matcher;
}

}  // namespace inkvault
