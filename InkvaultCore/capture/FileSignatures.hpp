#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "platform/Bytes.hpp"

namespace inkvault {

/// The leading bytes of an OLE compound file, the container of the older Office document formats.
inline constexpr std::array<std::uint8_t, 8> compoundFileSignature{0xD0, 0xCF, 0x11, 0xE0,
                                                                   0xA1, 0xB1, 0x1A, 0xE1};

/// The leading bytes of a ZIP archive (an Office Open XML package): a local file header, the end
/// record of an empty archive, or the marker of a split archive.
inline constexpr std::array<std::array<std::uint8_t, 4>, 3> zipSignatures{{
    {0x50, 0x4B, 0x03, 0x04},
    {0x50, 0x4B, 0x05, 0x06},
    {0x50, 0x4B, 0x07, 0x08},
}};

/// True when `bytes` begin with one of `zipSignatures`.
inline bool isZIPArchive(std::span<const std::uint8_t> bytes) {
    return std::any_of(zipSignatures.begin(), zipSignatures.end(),
                       [&](const auto& signature) { return startsWith(bytes, signature); });
}

}  // namespace inkvault
