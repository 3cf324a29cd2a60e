#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "InkvaultCore/capture/ByteSource.hpp"

namespace inkvault {

/// The ZIP end-of-central-directory record: its signature (little-endian u32) and fixed size.
inline constexpr std::uint32_t endOfCentralDirectorySignature = 0x06054b50;
inline constexpr std::size_t endOfCentralDirectoryRecordSize = 22;
/// The record may be followed by a comment of at most 65,535 bytes, so it starts within the last
/// 22 + 65,535 bytes of an archive.
inline constexpr std::size_t endOfCentralDirectorySearchWindow = endOfCentralDirectoryRecordSize + 65535;

/// The offset of the end-of-central-directory record of an archive held in memory: the highest
/// offset, from the archive's length − 22 down to its length − 65,557 (or 0), at which the record's
/// signature stands. The comment length is not checked. No value for an archive shorter than 22
/// bytes or without the signature in that window. Shared by every reader of ZIP archives.
std::optional<std::size_t> findEndOfCentralDirectory(std::span<const std::uint8_t> archive);

/// The same search in an archive read through a source: only its last 65,557 bytes are read.
std::optional<std::uint64_t> findEndOfCentralDirectory(const ByteSource& archive);

}  // namespace inkvault
