#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace inkvault {

/// An owned sequence of bytes (file contents, bookmark data, blobs).
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

/// True when the first bytes of `data` equal `bytes`, byte for byte: always for no `bytes`, never
/// when `data` is shorter.
inline bool startsWith(std::span<const std::uint8_t> data, std::span<const std::uint8_t> bytes) {
    return data.size() >= bytes.size() && std::equal(bytes.begin(), bytes.end(), data.begin());
}

}  // namespace inkvault
