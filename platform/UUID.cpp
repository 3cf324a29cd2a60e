#include "platform/UUID.hpp"

#include <uuid/uuid.h>

#include "platform/HexDigits.hpp"

namespace inkvault {
namespace {

constexpr bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

UUID UUID::random() {
    Bytes bytes;
    uuid_generate_random(bytes.data());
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
