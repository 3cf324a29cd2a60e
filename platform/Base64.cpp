/*
 * Converts bytes to padded Base64 text and back, three bytes to four characters at a time. Both
 * directions pack a group into one 24-bit value and use the same alphabet, which the decoder
 * inverts at compile time.
 */
#include "platform/Base64.hpp"

#include <array>

namespace inkvault {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> makeDecodeTable() {
    std::array<int, 256> table{};
    // Characters outside the alphabet keep -1, "=" among them, so the decoder refuses padding
    // anywhere but at the end.
    for (auto& entry : table) {
        entry = -1;
    }
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    }
    return table;
}

constexpr auto decodeTable = makeDecodeTable();

}  // namespace

std::string base64Encode(const Bytes& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Adding to i instead of subtracting from the size keeps the unsigned arithmetic from wrapping
    // on inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned value = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        text += alphabet[value >> 18 & 0x3F];
        text += alphabet[value >> 12 & 0x3F];
        text += alphabet[value >> 6 & 0x3F];
        text += alphabet[value & 0x3F];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // The missing bytes count as zero bits. The single byte 0x4D gives 0x4D0000, whose top two
        // digits are 19 and 16, so the text is "TQ==".
        const unsigned value = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        text += alphabet[value >> 18 & 0x3F];
        text += alphabet[value >> 12 & 0x3F];
        text += rest == 2 ? alphabet[value >> 6 & 0x3F] : '=';
        text += '=';
    }
    return text;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    // Empty text passes and decodes to no bytes, which differs from the missing value of a
    // refusal.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    Bytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (padding == 1 && text[i + 2] == '=') {
            return std::nullopt;  // "x=y=" is not padding
        }
        unsigned value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int digit = 0;
            if (k < 4 - padding) {
                digit = decodeTable[static_cast<unsigned char>(text[i + k])];
                if (digit < 0) {
                    return std::nullopt;
                }
            }
            // Padding places shift in a zero digit, so the real digits land at the same bits as in
            // a full group: "TQ==" gives 0x4D0000 and, with a padding of 2, only the byte 0x4D is
            // kept.
            value = value << 6 | static_cast<unsigned>(digit);
        }
        bytes.push_back(static_cast<std::uint8_t>(value >> 16));
        if (padding < 2) {
            bytes.push_back(static_cast<std::uint8_t>(value >> 8 & 0xFF));
        }
        if (padding < 1) {
            bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
        }
    }
    return bytes;
}

}  // namespace inkvault
