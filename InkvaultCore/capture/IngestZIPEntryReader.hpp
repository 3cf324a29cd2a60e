#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "InkvaultCore/model/EnumTable.hpp"
#include "platform/Bytes.hpp"

namespace inkvault {

/// Why an archive entry could not be read.
enum class IngestZIPEntryError {
    malformedArchive,
    unsupportedZIP64,
    suspiciousCompression,
    entryTooLarge,
    unsupportedCompressionMethod,
};

constexpr auto enumCases(IngestZIPEntryError) {
    using enum IngestZIPEntryError;
    return std::to_array<EnumCase<IngestZIPEntryError>>({
        {malformedArchive, "malformedArchive"},
        {unsupportedZIP64, "unsupportedZIP64"},
        {suspiciousCompression, "suspiciousCompression"},
        {entryTooLarge, "entryTooLarge"},
        {unsupportedCompressionMethod, "unsupportedCompressionMethod"},
    });
}

/// The exception that carries an `IngestZIPEntryError`; its text is the case's raw value.
class IngestZIPEntryException : public std::runtime_error {
  public:
    explicit IngestZIPEntryException(IngestZIPEntryError error)
        : std::runtime_error(std::string(rawValue(error))), error_(error) {}

    IngestZIPEntryError error() const { return error_; }

  private:
    IngestZIPEntryError error_;
};

/// Hard limits of the reader, which bound memory and time for hostile or damaged archives.
namespace IngestZIPLimits {
inline constexpr std::int64_t maxEntryCount = 2048;
inline constexpr std::int64_t maxNameLength = 1024;
inline constexpr std::int64_t maxExtraFieldLength = 4096;
inline constexpr std::int64_t maxCommentLength = 4096;
inline constexpr std::int64_t maxCompressedSize = 2'000'000;
inline constexpr std::int64_t maxUncompressedSize = 8'000'000;
inline constexpr std::int64_t maxInflatedSize = 8'000'000;
/// The declared uncompressed size may be at most this many times the compressed size.
inline constexpr std::int64_t maxCompressionRatio = 200;
}  // namespace IngestZIPLimits

/// Reads one named entry of a ZIP archive held in memory (all integers little-endian). Every
/// range is checked before use; ZIP64 archives are not read. Failures throw
/// `IngestZIPEntryException`.

/// The u16 or u32 at the offset; `malformedArchive` when the offset is negative or the value would
/// reach past the end.
std::uint16_t readLittleEndianUInt16(std::span<const std::uint8_t> bytes, std::int64_t offset);
std::uint32_t readLittleEndianUInt32(std::span<const std::uint8_t> bytes, std::int64_t offset);

/// The uncompressed bytes of the entry whose name is exactly `name` (case-sensitive), or no value
/// when no entry has that name or the archive counts no entries.
std::optional<Bytes> zipEntryData(std::string_view name, std::span<const std::uint8_t> archive);

/// The uncompressed bytes of the entry whose local header starts at `localHeaderOffset`, with
/// the compression method and sizes taken from its central-directory header.
Bytes readZIPEntryData(std::span<const std::uint8_t> archive, std::int64_t localHeaderOffset,
                       int compressionMethod, std::int64_t compressedSize, std::int64_t uncompressedSize);

/// Inflates raw DEFLATE data into at most `IngestZIPLimits::maxInflatedSize` bytes.
/// `expectedSize` (the declared size) only sizes the first buffer and feeds the ratio test.
Bytes inflateZIPEntry(std::span<const std::uint8_t> data, std::int64_t expectedSize);

}  // namespace inkvault
