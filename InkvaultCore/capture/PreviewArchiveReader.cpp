#include "InkvaultCore/capture/PreviewArchiveReader.hpp"

#include <algorithm>

#include <zlib.h>

#include "InkvaultCore/model/UnicodeText.hpp"
#include "InkvaultCore/capture/ZipEndOfCentralDirectory.hpp"

namespace inkvault {
namespace {

constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
constexpr std::uint32_t localHeaderSignature = 0x04034b50;
constexpr std::size_t centralHeaderSize = 46;
constexpr std::size_t localHeaderSize = 30;
constexpr std::uint32_t zip64Marker32 = 0xFFFFFFFF;
constexpr std::uint16_t zip64Marker16 = 0xFFFF;
constexpr std::uint16_t methodStored = 0;
constexpr std::uint16_t methodDeflate = 8;
constexpr std::size_t minimumInflateCapacity = 4096;

using Archive = std::span<const std::uint8_t>;

[[noreturn]] void fail(PreviewArchiveError error) {
    throw PreviewArchiveFailure(error);
}

std::uint16_t readUInt16(Archive archive, std::uint64_t offset, std::uint64_t limit) {
    if (offset > limit || limit - offset < 2) {
        fail(PreviewArchiveError::malformedArchive);
    }
    return static_cast<std::uint16_t>(archive[offset] | (archive[offset + 1] << 8));
}

std::uint32_t readUInt32(Archive archive, std::uint64_t offset, std::uint64_t limit) {
    if (offset > limit || limit - offset < 4) {
        fail(PreviewArchiveError::malformedArchive);
    }
    return static_cast<std::uint32_t>(archive[offset]) |
           (static_cast<std::uint32_t>(archive[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(archive[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(archive[offset + 3]) << 24);
}

// `start + length`, which must not pass `limit`.
std::uint64_t advance(std::uint64_t start, std::uint64_t length, std::uint64_t limit) {
    if (start > limit || limit - start < length) {
        fail(PreviewArchiveError::malformedArchive);
    }
    return start + length;
}

struct InflateStream {
    z_stream stream{};
    bool initialised = false;
    ~InflateStream() {
        if (initialised) {
            inflateEnd(&stream);
        }
    }
};

}  // namespace

const char* PreviewArchiveFailure::what() const noexcept {
    return rawValue(error_).data();
}

std::vector<PreviewArchiveReader::ZIPCentralDirectoryEntry> PreviewArchiveReader::centralDirectoryEntries(
    std::span<const std::uint8_t> archive) {
    const std::uint64_t archiveEnd = archive.size();
    const auto endRecord = findEndOfCentralDirectory(archive);
    if (!endRecord) {
        fail(PreviewArchiveError::malformedArchive);
    }
    advance(*endRecord, endOfCentralDirectoryRecordSize, archiveEnd);
    const std::uint16_t entryCount = readUInt16(archive, *endRecord + 10, archiveEnd);
    const std::uint32_t directorySize = readUInt32(archive, *endRecord + 12, archiveEnd);
    const std::uint32_t directoryOffset = readUInt32(archive, *endRecord + 16, archiveEnd);
    if (entryCount == zip64Marker16 || directorySize == zip64Marker32 || directoryOffset == zip64Marker32) {
        fail(PreviewArchiveError::unsupportedZIP64);
    }
    if (entryCount == 0) {
        return {};
    }
    if (entryCount > maximumEntryCount) {
        fail(PreviewArchiveError::entryTooLarge);
    }
    const std::uint64_t directoryEnd = advance(directoryOffset, directorySize, archiveEnd);

    std::vector<ZIPCentralDirectoryEntry> entries;
    entries.reserve(entryCount);
    std::uint64_t cursor = directoryOffset;
    for (std::size_t index = 0; index < entryCount; ++index) {
        const std::uint64_t nameStart = advance(cursor, centralHeaderSize, directoryEnd);
        if (readUInt32(archive, cursor, directoryEnd) != centralHeaderSignature) {
            fail(PreviewArchiveError::malformedArchive);
        }
        const std::uint16_t method = readUInt16(archive, cursor + 10, directoryEnd);
        const std::uint32_t compressedSize = readUInt32(archive, cursor + 20, directoryEnd);
        const std::uint32_t uncompressedSize = readUInt32(archive, cursor + 24, directoryEnd);
        const std::uint16_t nameLength = readUInt16(archive, cursor + 28, directoryEnd);
        const std::uint16_t extraLength = readUInt16(archive, cursor + 30, directoryEnd);
        const std::uint16_t commentLength = readUInt16(archive, cursor + 32, directoryEnd);
        const std::uint32_t localHeaderOffset = readUInt32(archive, cursor + 42, directoryEnd);
        if (compressedSize == zip64Marker32 || uncompressedSize == zip64Marker32 ||
            localHeaderOffset == zip64Marker32) {
            fail(PreviewArchiveError::unsupportedZIP64);
        }
        if (nameLength > maximumNameLength || extraLength > maximumExtraFieldLength ||
            commentLength > maximumCommentLength) {
            fail(PreviewArchiveError::entryTooLarge);
        }
        const std::uint64_t nameEnd = advance(nameStart, nameLength, directoryEnd);
        const auto nameBytes = archive.subspan(nameStart, nameLength);
        if (!isValidUTF8(nameBytes)) {
            fail(PreviewArchiveError::malformedArchive);
        }
        entries.push_back({std::string(nameBytes.begin(), nameBytes.end()), method, compressedSize,
                           uncompressedSize, localHeaderOffset});
        cursor = advance(advance(nameEnd, extraLength, directoryEnd), commentLength, directoryEnd);
    }
    return entries;
}

std::vector<std::string> PreviewArchiveReader::zipEntryNames(std::span<const std::uint8_t> archive) {
    std::vector<std::string> names;
    for (auto& entry : centralDirectoryEntries(archive)) {
        names.push_back(std::move(entry.filename));
    }
    return names;
}

std::optional<Bytes> PreviewArchiveReader::entryData(std::string_view name,
                                                     std::span<const std::uint8_t> archive) {
    const auto entries = centralDirectoryEntries(archive);
    const auto entry =
        std::find_if(entries.begin(), entries.end(),
                     [&](const ZIPCentralDirectoryEntry& candidate) { return candidate.filename == name; });
    if (entry == entries.end()) {
        return std::nullopt;
    }
    return readEntryData(archive, entry->localHeaderOffset, entry->compressionMethod, entry->compressedSize,
                         entry->uncompressedSize);
}

Bytes PreviewArchiveReader::readEntryData(std::span<const std::uint8_t> archive,
                                          std::int64_t localHeaderOffset, std::int64_t compressionMethod,
                                          std::int64_t compressedSize, std::int64_t uncompressedSize) {
    if (localHeaderOffset < 0 || compressedSize < 0 || uncompressedSize < 0) {
        fail(PreviewArchiveError::malformedArchive);
    }
    if (compressedSize > maximumCompressedSize || uncompressedSize > maximumUncompressedSize) {
        fail(PreviewArchiveError::entryTooLarge);
    }
    if (compressedSize != 0 && compressedSize * maximumCompressionRatio < uncompressedSize) {
        fail(PreviewArchiveError::suspiciousCompression);
    }
    const std::uint64_t archiveEnd = archive.size();
    const auto headerOffset = static_cast<std::uint64_t>(localHeaderOffset);
    const std::uint64_t nameStart = advance(headerOffset, localHeaderSize, archiveEnd);
    if (readUInt32(archive, headerOffset, archiveEnd) != localHeaderSignature) {
        fail(PreviewArchiveError::malformedArchive);
    }
    const std::uint16_t nameLength = readUInt16(archive, headerOffset + 26, archiveEnd);
    const std::uint16_t extraLength = readUInt16(archive, headerOffset + 28, archiveEnd);
    if (nameLength > maximumNameLength || extraLength > maximumExtraFieldLength) {
        fail(PreviewArchiveError::entryTooLarge);
    }
    const std::uint64_t dataStart =
        advance(advance(nameStart, nameLength, archiveEnd), extraLength, archiveEnd);
    advance(dataStart, static_cast<std::uint64_t>(compressedSize), archiveEnd);
    const auto data = archive.subspan(dataStart, static_cast<std::size_t>(compressedSize));

    switch (compressionMethod) {
        case methodDeflate:
            return inflateEntry(data, uncompressedSize);
        case methodStored:
            if (compressedSize != uncompressedSize) {
                fail(PreviewArchiveError::malformedArchive);
            }
            return Bytes(data.begin(), data.end());
        default:
            fail(PreviewArchiveError::unsupportedCompressionMethod);
    }
}

Bytes PreviewArchiveReader::inflateEntry(std::span<const std::uint8_t> deflated, std::int64_t expectedSize) {
    if (deflated.empty()) {
        return {};
    }
    if (expectedSize < 0) {
        fail(PreviewArchiveError::malformedArchive);
    }
    const auto inputSize = static_cast<std::int64_t>(deflated.size());
    if (expectedSize > maximumUncompressedSize || inputSize > maximumCompressedSize) {
        fail(PreviewArchiveError::entryTooLarge);
    }
    if (expectedSize >= 1 && inputSize * maximumCompressionRatio < expectedSize) {
        fail(PreviewArchiveError::suspiciousCompression);
    }

    constexpr auto outputLimit = static_cast<std::size_t>(maximumUncompressedSize);
    std::size_t capacity = std::clamp(std::max(deflated.size() * 4, static_cast<std::size_t>(expectedSize)),
                                      minimumInflateCapacity, outputLimit);
    Bytes output(capacity);

    InflateStream inflater;
    if (inflateInit2(&inflater.stream, -MAX_WBITS) != Z_OK) {
        fail(PreviewArchiveError::malformedArchive);
    }
    inflater.initialised = true;
    z_stream& stream = inflater.stream;
    // zlib does not write through next_in; its interface merely predates const.
    stream.next_in = const_cast<Bytef*>(deflated.data());
    stream.avail_in = static_cast<uInt>(deflated.size());

    std::size_t produced = 0;
    for (;;) {
        const uInt inputBefore = stream.avail_in;
        stream.next_out = output.data() + produced;
        stream.avail_out = static_cast<uInt>(capacity - produced);
        const int result = inflate(&stream, Z_NO_FLUSH);
        const std::size_t producedBefore = produced;
        produced = capacity - stream.avail_out;
        if (result == Z_STREAM_END) {
            output.resize(produced);
            return output;
        }
        if (result != Z_OK) {
            fail(PreviewArchiveError::malformedArchive);
        }
        if (stream.avail_out == 0) {
            if (capacity >= outputLimit) {
                // Full at the limit: allowed only when the stream ends here without further output.
                std::uint8_t probe = 0;
                stream.next_out = &probe;
                stream.avail_out = 1;
                if (inflate(&stream, Z_NO_FLUSH) == Z_STREAM_END && stream.avail_out == 1) {
                    return output;
                }
                fail(PreviewArchiveError::entryTooLarge);
            }
            capacity = std::min(capacity + std::max(capacity, std::size_t{8193}) / 2, outputLimit);
            output.resize(capacity);
            continue;
        }
        if (stream.avail_in == 0) {
            fail(PreviewArchiveError::malformedArchive);  // the stream ended before its last block
        }
        if (stream.avail_in == inputBefore && produced == producedBefore) {
            fail(PreviewArchiveError::malformedArchive);  // no progress: never loop forever
        }
    }
}

}  // namespace inkvault
