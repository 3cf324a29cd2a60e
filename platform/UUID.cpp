/*
 * Makes, parses and prints 16-byte identifiers. Random ones are filled by the kernel and
 * sequential ones from a counter behind a mutex; both end as a byte array wrapped in a UUID.
 * Printing and parsing share one layout of 36 characters, so the text that uuidString writes is
 * read back by fromString to equal bytes. The hash runs over the same bytes that the comparison
 * uses, so equal identifiers hash alike.
 */
#include "platform/UUID.hpp"

#include <cerrno>
#include <system_error>

#include <sys/random.h>

#include "platform/HexDigits.hpp"

namespace inkvault {
namespace {

constexpr bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

UUID UUID::random() {
    // A version 4 UUID (RFC 4122): 122 bits from the kernel's random source, which waits only until
    // it has been seeded once after boot. Without them no identifier is made: one that is not random
    // could name two records.
    Bytes bytes;
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may deliver fewer bytes than asked for, so each round asks only for the rest,
        // starting at the first unfilled byte.
        const ssize_t count = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "No random bytes for a new identifier");
        }
        filled += static_cast<std::size_t>(count);
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    Bytes bytes{};
    std::size_t byteIndex = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        // Reading i + 1 stays inside the text: the length is 36 and the groups have even lengths,
        // so the last pair starts at 34.
        int high = hexDigitValue(text[i]);
        int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0 || isHyphenPosition(i + 1)) {
            return std::nullopt;
        }
        bytes[byteIndex++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Two digits make a byte, so the hyphens after 8, 12, 16 and 20 digits fall before bytes
        // 4, 6, 8 and 10.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0x0F]);
    }
    return text;
}

RandomUUIDSource& RandomUUIDSource::shared() {
    static RandomUUIDSource source;
    return source;
}

UUID SequentialUUIDSource::next() {
    std::uint64_t value;
    {
        std::lock_guard lock(mutex_);
        value = ++counter_;
    }
    UUID::Bytes bytes{};
    for (int i = 0; i < 8; ++i) {
        // The lowest byte goes last, so byte-wise comparison follows counting order: 258 puts 1 in
        // byte 14 and 2 in byte 15.
        bytes[15 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return UUID(bytes);
}

}  // namespace inkvault

std::size_t std::hash<inkvault::UUID>::operator()(const inkvault::UUID& id) const noexcept {
    std::size_t value = 1469598103934665603ULL;
    for (auto byte : id.bytes()) {
        value = (value ^ byte) * 1099511628211ULL;
    }
    return value;
}
