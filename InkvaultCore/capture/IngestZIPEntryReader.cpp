#include "InkvaultCore/capture/IngestZIPEntryReader.hpp"

#include <algorithm>
#include <limits>

#include <zlib.h>

#include "InkvaultCore/capture/ZipEndOfCentralDirectory.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault {
namespace {

using namespace IngestZIPLimits;

constexpr std::uint32_t centralDirectoryHeaderSignature = 0x02014b50;
constexpr std::uint32_t localFileHeaderSignature = 0x04034b50;
constexpr std::int64_t centralDirectoryHeaderSize = 46;
constexpr std::int64_t localFileHeaderSize = 30;
constexpr std::uint16_t zip64EntryCount = 0xFFFF;
constexpr std::uint32_t zip64Value = 0xFFFFFFFF;
constexpr int storedMethod = 0;
constexpr int deflatedMethod = 8;
constexpr std::int64_t minimumInflateCapacity = 4096;

[[noreturn]] void fail(IngestZIPEntryError error) {
    throw IngestZIPEntryException(error);
}

/// True when `offset` and `length` are not negative and `offset + length` does not overflow and
/// does not pass `limit`.
bool rangeFits(std::int64_t offset, std::int64_t length, std::int64_t limit) {
    return offset >= 0 && length >= 0 && offset <= std::numeric_limits<std::int64_t>::max() - length &&
           offset + length <= limit;
}

std::int64_t sizeOf(std::span<const std::uint8_t> bytes) {
    return static_cast<std::int64_t>(bytes.size());
}

void requireRange(std::int64_t offset, std::int64_t length, std::int64_t limit) {
    if (!rangeFits(offset, length, limit)) {
        fail(IngestZIPEntryError::malformedArchive);
    }
}

/// Releases zlib's stream on every way out once it was set up.
class InflateStream {
  public:
    InflateStream() {
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) {
            fail(IngestZIPEntryError::malformedArchive);
        }
    }
    ~InflateStream() { inflateEnd(&stream_); }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    z_stream* operator->() { return &stream_; }
    z_stream* get() { return &stream_; }

  private:
    z_stream stream_{};
};

}  // namespace

std::uint16_t readLittleEndianUInt16(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    requireRange(offset, 2, sizeOf(bytes));
    const auto at = static_cast<std::size_t>(offset);
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t readLittleEndianUInt32(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    requireRange(offset, 4, sizeOf(bytes));
    const auto at = static_cast<std::size_t>(offset);
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::optional<Bytes> zipEntryData(std::string_view name, std::span<const std::uint8_t> archive) {
    const auto endRecord = findEndOfCentralDirectory(archive);
    if (!endRecord) {
        fail(IngestZIPEntryError::malformedArchive);
    }
    const auto end = static_cast<std::int64_t>(*endRecord);
    requireRange(end, static_cast<std::int64_t>(endOfCentralDirectoryRecordSize), sizeOf(archive));

    const std::uint16_t entryCount = readLittleEndianUInt16(archive, end + 10);
    const std::uint32_t directorySize = readLittleEndianUInt32(archive, end + 12);
    const std::uint32_t directoryOffset = readLittleEndianUInt32(archive, end + 16);
    if (entryCount == zip64EntryCount || directorySize == zip64Value || directoryOffset == zip64Value) {
        fail(IngestZIPEntryError::unsupportedZIP64);
    }
    if (entryCount == 0) {
        return std::nullopt;
    }
    if (entryCount > maxEntryCount) {
        fail(IngestZIPEntryError::entryTooLarge);
    }
    requireRange(directoryOffset, directorySize, sizeOf(archive));
    const std::int64_t directoryEnd = std::int64_t{directoryOffset} + directorySize;

    std::int64_t header = directoryOffset;
    for (int entry = 0; entry < entryCount; ++entry) {
        requireRange(header, centralDirectoryHeaderSize, directoryEnd);
        if (readLittleEndianUInt32(archive, header) != centralDirectoryHeaderSignature) {
            fail(IngestZIPEntryError::malformedArchive);
        }
        const std::uint16_t method = readLittleEndianUInt16(archive, header + 10);
        const std::uint32_t compressedSize = readLittleEndianUInt32(archive, header + 20);
        const std::uint32_t uncompressedSize = readLittleEndianUInt32(archive, header + 24);
        const std::uint16_t nameLength = readLittleEndianUInt16(archive, header + 28);
        const std::uint16_t extraLength = readLittleEndianUInt16(archive, header + 30);
        const std::uint16_t commentLength = readLittleEndianUInt16(archive, header + 32);
        const std::uint32_t localHeaderOffset = readLittleEndianUInt32(archive, header + 42);
        if (compressedSize == zip64Value || uncompressedSize == zip64Value ||
            localHeaderOffset == zip64Value) {
            fail(IngestZIPEntryError::unsupportedZIP64);
        }
        if (nameLength > maxNameLength || extraLength > maxExtraFieldLength ||
            commentLength > maxCommentLength) {
            fail(IngestZIPEntryError::entryTooLarge);
        }
        const std::int64_t nameStart = header + centralDirectoryHeaderSize;
        requireRange(nameStart, nameLength, directoryEnd);
        const auto entryName = archive.subspan(static_cast<std::size_t>(nameStart), nameLength);
        if (!isValidUTF8(entryName)) {
            fail(IngestZIPEntryError::malformedArchive);
        }
        if (std::equal(entryName.begin(), entryName.end(), name.begin(), name.end(),
                       [](std::uint8_t byte, char c) { return byte == static_cast<unsigned char>(c); })) {
            return readZIPEntryData(archive, localHeaderOffset, method, compressedSize, uncompressedSize);
        }
        std::int64_t next = nameStart + nameLength;
        requireRange(next, extraLength, directoryEnd);
        next += extraLength;
        requireRange(next, commentLength, directoryEnd);
        header = next + commentLength;
    }
    return std::nullopt;
}

Bytes readZIPEntryData(std::span<const std::uint8_t> archive, std::int64_t localHeaderOffset,
                       int compressionMethod, std::int64_t compressedSize, std::int64_t uncompressedSize) {
    if (compressedSize < 0 || uncompressedSize < 0) {
        fail(IngestZIPEntryError::malformedArchive);
    }
    if (compressedSize > maxCompressedSize || uncompressedSize > maxUncompressedSize) {
        fail(IngestZIPEntryError::entryTooLarge);
    }
    if (compressedSize != 0 && uncompressedSize > maxCompressionRatio * compressedSize) {
        fail(IngestZIPEntryError::suspiciousCompression);
    }
    requireRange(localHeaderOffset, localFileHeaderSize, sizeOf(archive));
    if (readLittleEndianUInt32(archive, localHeaderOffset) != localFileHeaderSignature) {
        fail(IngestZIPEntryError::malformedArchive);
    }
    const std::uint16_t nameLength = readLittleEndianUInt16(archive, localHeaderOffset + 26);
    const std::uint16_t extraLength = readLittleEndianUInt16(archive, localHeaderOffset + 28);
    if (nameLength > maxNameLength || extraLength > maxExtraFieldLength) {
        fail(IngestZIPEntryError::entryTooLarge);
    }
    const std::int64_t dataStart = localHeaderOffset + localFileHeaderSize + nameLength + extraLength;
    requireRange(dataStart, compressedSize, sizeOf(archive));
    const auto data =
        archive.subspan(static_cast<std::size_t>(dataStart), static_cast<std::size_t>(compressedSize));

    switch (compressionMethod) {
        case deflatedMethod:
            return inflateZIPEntry(data, uncompressedSize);
        case storedMethod:
            if (compressedSize != uncompressedSize) {
                fail(IngestZIPEntryError::malformedArchive);
            }
            return Bytes(data.begin(), data.end());
        default:
            fail(IngestZIPEntryError::unsupportedCompressionMethod);
    }
}

Bytes inflateZIPEntry(std::span<const std::uint8_t> data, std::int64_t expectedSize) {
    if (data.empty()) {
        return {};
    }
    const std::int64_t inputLength = sizeOf(data);
    if (expectedSize > maxUncompressedSize || inputLength > maxCompressedSize) {
        fail(IngestZIPEntryError::entryTooLarge);
    }
    // The input is at most 2,000,000 bytes, so the product cannot overflow.
    if (expectedSize > 0 && inputLength * maxCompressionRatio < expectedSize) {
        fail(IngestZIPEntryError::suspiciousCompression);
    }
    const std::int64_t capacity =
        std::clamp(std::max(4 * inputLength, expectedSize), minimumInflateCapacity, maxInflatedSize);
    Bytes output(static_cast<std::size_t>(capacity));

    InflateStream stream;
    // zlib does not write through next_in.
    stream->next_in = const_cast<Bytef*>(data.data());
    stream->avail_in = static_cast<uInt>(data.size());
    std::size_t produced = 0;
    for (;;) {
        stream->next_out = output.data() + produced;
        stream->avail_out = static_cast<uInt>(output.size() - produced);
        const int status = inflate(stream.get(), Z_NO_FLUSH);
        produced = output.size() - stream->avail_out;
        if (status == Z_STREAM_END) {
            output.resize(produced);
            return output;
        }
        if (status != Z_OK) {
            fail(IngestZIPEntryError::malformedArchive);
        }
        if (stream->avail_out == 0) {
            if (sizeOf(output) >= maxInflatedSize) {
                fail(IngestZIPEntryError::entryTooLarge);
            }
            output.resize(static_cast<std::size_t>(std::min(2 * sizeOf(output), maxInflatedSize)));
        } else if (stream->avail_in == 0) {
            // The stream ended before its final block.
            fail(IngestZIPEntryError::malformedArchive);
        }
    }
}

}  // namespace inkvault
