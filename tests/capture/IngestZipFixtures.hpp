#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.hpp"

namespace inkvault::testing {

/// One entry of a fixture archive.
struct ZipFixtureEntry {
    /// The name's bytes as they are written (need not be UTF-8).
    std::string name;
    /// The entry's uncompressed content.
    Bytes content;
    /// When given, written as the entry's data in place of the content's stored or deflated form.
    std::optional<Bytes> rawData;
    /// 0 (stored) writes the content, 8 (deflated) its raw DEFLATE form; any other method writes
    /// the content as it stands under that method number.
    std::uint16_t method = 8;
    Bytes centralExtra;
    Bytes comment;
    Bytes localExtra;
};

/// An entry with the given name, content and method and nothing else.
ZipFixtureEntry zipEntry(std::string name, Bytes content, std::uint16_t method = 8);

/// A ZIP archive built in memory, with the offsets of its records so that a test can damage one
/// field at a time.
struct ZipFixture {
    Bytes bytes;
    std::vector<std::size_t> localHeaderOffsets;
    std::vector<std::size_t> centralHeaderOffsets;
    std::size_t centralDirectoryOffset = 0;
    std::size_t endRecordOffset = 0;

    void setUInt16(std::size_t offset, std::uint16_t value);
    void setUInt32(std::size_t offset, std::uint32_t value);

    // Field offsets within the records.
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

/// Writes a ZIP archive of the entries, in order, followed by `archiveComment`.
ZipFixture makeZipArchive(const std::vector<ZipFixtureEntry>& entries, const Bytes& archiveComment = {});

/// The raw DEFLATE form (no zlib header) of the bytes.
Bytes rawDeflate(const Bytes& bytes, int level = 9);

/// A raw DEFLATE stream of one final stored block holding the bytes (at most 65,535): exactly
/// five bytes longer than its content.
Bytes storedDeflateBlock(const Bytes& bytes);

/// The text's UTF-16LE encoding; the text is Latin-1 or ASCII given as UTF-8.
Bytes utf16LittleEndian(std::string_view text);

}  // namespace inkvault::testing
