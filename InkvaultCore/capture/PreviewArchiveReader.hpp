#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultCore/capture/ByteSource.hpp"
#include "InkvaultCore/capture/ZipArchive.hpp"
#include "InkvaultCore/model/EnumTable.hpp"
#include "platform/Bytes.hpp"

namespace inkvault {

/// Why the preview's archive reader refused an archive.
enum class PreviewArchiveError {
    malformedArchive,
    unsupportedZIP64,
    suspiciousCompression,
    entryTooLarge,
    unsupportedCompressionMethod,
};

constexpr auto enumCases(PreviewArchiveError) {
    using enum PreviewArchiveError;
    return std::to_array<EnumCase<PreviewArchiveError>>({
        {malformedArchive, "malformedArchive"},
        {unsupportedZIP64, "unsupportedZIP64"},
        {suspiciousCompression, "suspiciousCompression"},
        {entryTooLarge, "entryTooLarge"},
        {unsupportedCompressionMethod, "unsupportedCompressionMethod"},
    });
}

/// The exception that carries a `PreviewArchiveError`; `what()` is the error's raw value.
class PreviewArchiveFailure : public EnumCaseException<PreviewArchiveError> {
  public:
    using EnumCaseException::EnumCaseException;
    PreviewArchiveError error() const noexcept { return error_; }
};

/// The ZIP reader of the text preview: reads entries of an archive in memory or in a file, with
/// limits that bound the work and memory any archive can cost. Stateless; every operation reads the
/// central directory afresh and throws `PreviewArchiveFailure` (read failures of a file pass
/// through).
struct PreviewArchiveReader {
    /// One central-directory entry, as far as the preview needs it.
    struct ZIPCentralDirectoryEntry {
        std::string filename;
        std::int64_t compressionMethod = 0;
        std::int64_t compressedSize = 0;
        std::int64_t uncompressedSize = 0;
        std::int64_t localHeaderOffset = 0;

        bool operator==(const ZIPCentralDirectoryEntry&) const = default;
    };

    static constexpr std::size_t maximumEntryCount = 2048;
    static constexpr std::size_t maximumNameLength = 1024;
    static constexpr std::size_t maximumExtraFieldLength = 4096;
    static constexpr std::size_t maximumCommentLength = 4096;
    static constexpr std::int64_t maximumCompressedSize = 1'000'000;
    static constexpr std::int64_t maximumUncompressedSize = 8'000'000;
    static constexpr std::int64_t maximumCompressionRatio = 200;

    /// The entries in central-directory order.
    static std::vector<ZIPCentralDirectoryEntry> centralDirectoryEntries(
        std::span<const std::uint8_t> archive);
    static std::vector<ZIPCentralDirectoryEntry> centralDirectoryEntries(const ByteSource& archive);

    /// The file name of every entry, in central-directory order.
    static std::vector<std::string> zipEntryNames(std::span<const std::uint8_t> archive);
    static std::vector<std::string> zipEntryNames(const ByteSource& archive);

    /// The uncompressed bytes of the first entry named exactly `name`; none when no entry has it.
    static std::optional<Bytes> entryData(std::string_view name, std::span<const std::uint8_t> archive);

    /// Hands the uncompressed bytes of the first entry named exactly `name` to `consume` in pieces;
    /// false when no entry has the name. When `consume` wants no more, the entry is still read to
    /// its end, so that it fails as `entryData` would.
    static bool readEntry(std::string_view name, const ByteSource& archive, const ZIPEntryConsumer& consume);

    /// The bytes of one entry, read from its local header with the central directory's values.
    static Bytes readEntryData(std::span<const std::uint8_t> archive, std::int64_t localHeaderOffset,
                               std::int64_t compressionMethod, std::int64_t compressedSize,
                               std::int64_t uncompressedSize);

    /// Raw DEFLATE data (no zlib or gzip wrapper) to bytes.
    static Bytes inflateEntry(std::span<const std::uint8_t> deflated, std::int64_t expectedSize);
};

}  // namespace inkvault
