#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.hpp"

namespace inkvault::testing {

enum class ZipMethod : std::uint16_t { stored = 0, deflated = 8 };

/// One entry of an archive that `ZipWriter` builds. By default the headers describe the entry
/// truthfully (sizes, CRC-32, offsets); every optional field overrides what is written, to build
/// damaged or hostile archives.
struct ZipEntrySpec {
    std::string name;
    Bytes data;
    ZipMethod method = ZipMethod::deflated;

    /// Written as the entry's data in place of `data` compressed by `method` (the sizes written
    /// stay those of `data` and of this payload unless overridden too).
    std::optional<Bytes> payload;
    /// The name's bytes in both headers, in place of `name` (for names that are not UTF-8).
    std::optional<Bytes> nameBytes;
    std::optional<std::uint16_t> methodField;
    std::optional<std::uint32_t> compressedSizeField;
    std::optional<std::uint32_t> uncompressedSizeField;
    /// The local-header offset written in the central directory.
    std::optional<std::uint32_t> localHeaderOffsetField;
    std::optional<std::uint32_t> centralSignature;
    std::optional<std::uint32_t> localSignature;
    Bytes centralExtra;
    Bytes localExtra;
    Bytes comment;
};

/// Where the parts of a built archive lie, for tests that patch bytes afterwards.
struct ZipLayout {
    std::vector<std::size_t> localHeaderOffsets;
    std::vector<std::size_t> centralHeaderOffsets;
    std::size_t centralDirectoryOffset = 0;
    std::size_t endRecordOffset = 0;

    // Offsets of fields within their records.
    static constexpr std::size_t centralMethod = 10;
    static constexpr std::size_t centralCompressedSize = 20;
    static constexpr std::size_t centralUncompressedSize = 24;
    static constexpr std::size_t centralNameLength = 28;
    static constexpr std::size_t centralExtraLength = 30;
    static constexpr std::size_t centralCommentLength = 32;
    static constexpr std::size_t centralLocalHeaderOffset = 42;
    static constexpr std::size_t localNameLength = 26;
    static constexpr std::size_t localExtraLength = 28;
    static constexpr std::size_t endEntryCount = 10;
    static constexpr std::size_t endDirectorySize = 12;
    static constexpr std::size_t endDirectoryOffset = 16;
};

/// Builds ZIP archives in memory: local headers and data, the central directory and its end
/// record, in the order the entries were added.
class ZipWriter {
  public:
    ZipEntrySpec& add(std::string name, std::string_view content, ZipMethod method = ZipMethod::deflated);
    ZipEntrySpec& add(std::string name, const Bytes& content, ZipMethod method = ZipMethod::deflated);
    ZipEntrySpec& add(ZipEntrySpec entry);

    std::vector<ZipEntrySpec>& entries() { return entries_; }

    /// Bytes written before the first local header.
    Bytes leadingBytes;
    /// The archive comment after the end record (its length field is written truthfully).
    Bytes archiveComment;
    std::optional<std::uint16_t> entryCountField;
    std::optional<std::uint32_t> centralDirectorySizeField;
    std::optional<std::uint32_t> centralDirectoryOffsetField;

    Bytes build(ZipLayout* layout = nullptr) const;

  private:
    std::vector<ZipEntrySpec> entries_;
};

/// Raw DEFLATE data (no zlib or gzip wrapper), as ZIP entries hold it.
Bytes rawDeflate(std::span<const std::uint8_t> data, int level = 6);
std::uint32_t crc32Of(std::span<const std::uint8_t> data);
/// A raw DEFLATE stream of one final stored block holding the bytes (at most 65,535): exactly five
/// bytes longer than its content.
Bytes storedDeflateBlock(std::span<const std::uint8_t> data);

/// The text (UTF-8, characters of the Basic Multilingual Plane only) as UTF-16LE, the form of the
/// strings in binary Office parts such as "xl/sharedStrings.bin".
Bytes utf16LittleEndian(std::string_view text);

void putUInt16(Bytes& bytes, std::size_t offset, std::uint16_t value);
void putUInt32(Bytes& bytes, std::size_t offset, std::uint32_t value);

}  // namespace inkvault::testing
