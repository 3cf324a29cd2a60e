/*
 * Extracts single entries from a ZIP archive in memory, adding this reader's own size limits and
 * exception type to the shared ZIP routines. A lookup by name walks the central directory, keeps
 * the matching header's values and hands them to readZIPEntryData, which tests them before the
 * local header is read. Calls into the shared routines run inside `reading`, which translates
 * their faults, while the tests made here throw through `fail`.
 */
#include "InkvaultCore/capture/IngestZIPEntryReader.hpp"

#include "InkvaultCore/capture/ZipArchive.hpp"

namespace inkvault {
namespace {

using namespace IngestZIPLimits;

constexpr ZIPDirectoryLimits directoryLimits{
    .maximumEntryCount = maxEntryCount,
    .maximumNameLength = maxNameLength,
    .maximumExtraFieldLength = maxExtraFieldLength,
    .maximumCommentLength = maxCommentLength,
    .refusesZIP64EntryFields = true,
};
constexpr ZIPLocalHeaderLimits localHeaderLimits{
    .maximumNameLength = maxNameLength,
    .maximumExtraFieldLength = maxExtraFieldLength,
};

[[noreturn]] void fail(IngestZIPEntryError error) {
    throw IngestZIPEntryException(error);
}

IngestZIPEntryException exceptionFor(ZIPFault fault) {
    return IngestZIPEntryException(errorNamedAs(fault, IngestZIPEntryError::malformedArchive));
}

// The deduced return type lets one wrapper serve bodies that yield a number and bodies that yield
// nothing.
template <class Body>
decltype(auto) reading(Body&& body) {
    return translatingZIPFaults(std::forward<Body>(body), exceptionFor);
}

}  // namespace

std::uint16_t readLittleEndianUInt16(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    // Must come before the cast, which would turn -1 into 18446744073709551615.
    if (offset < 0) {
        fail(IngestZIPEntryError::malformedArchive);
    }
    return reading([&] { return zipUInt16(bytes, static_cast<std::uint64_t>(offset)); });
}

std::uint32_t readLittleEndianUInt32(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    if (offset < 0) {
        fail(IngestZIPEntryError::malformedArchive);
    }
    return reading([&] { return zipUInt32(bytes, static_cast<std::uint64_t>(offset)); });
}

std::optional<Bytes> zipEntryData(std::string_view name, std::span<const std::uint8_t> archive) {
    // The walk stops at the first entry of that name; later headers are not looked at.
    std::optional<ZIPDirectoryEntry> found;
    reading([&] {
        walkZIPCentralDirectory(MemoryByteSource(archive), directoryLimits,
                                [&](const ZIPDirectoryEntry& entry) {
                                    if (entry.name != name) {
                                        return true;
                                    }
                                    found = entry;
                                    // Only the numeric fields are needed once the walk is over, so
                                    // the copy does not hold on to the name.
                                    found->name = {};
                                    return false;
                                });
    });
    // No value means that the name was not found; an entry that is found but cannot be read throws
    // instead.
    if (!found) {
        return std::nullopt;
    }
    return readZIPEntryData(archive, found->localHeaderOffset, found->compressionMethod,
                            found->compressedSize, found->uncompressedSize);
}

Bytes readZIPEntryData(std::span<const std::uint8_t> archive, std::int64_t localHeaderOffset,
                       int compressionMethod, std::int64_t compressedSize, std::int64_t uncompressedSize) {
    if (compressedSize < 0 || uncompressedSize < 0) {
        fail(IngestZIPEntryError::malformedArchive);
    }
    // The order of the tests decides which error is reported: an entry that breaks both the size
    // and the ratio limit counts as too large. It also keeps the product below at 400,000,000 or
    // less.
    if (compressedSize > maxCompressedSize || uncompressedSize > maxUncompressedSize) {
        fail(IngestZIPEntryError::entryTooLarge);
    }
    // 1,000 compressed bytes may declare up to 200,000. From 40,000 compressed bytes on, the limit
    // of 8,000,000 is reached first. A compressed size of zero has no ratio and skips the test.
    if (compressedSize != 0 && uncompressedSize > maxCompressionRatio * compressedSize) {
        fail(IngestZIPEntryError::suspiciousCompression);
    }
    if (localHeaderOffset < 0) {
        fail(IngestZIPEntryError::malformedArchive);
    }
    Bytes data;
    reading([&] {
        readZIPEntryData(MemoryByteSource(archive), static_cast<std::uint64_t>(localHeaderOffset),
                         compressionMethod, static_cast<std::uint64_t>(compressedSize),
                         static_cast<std::uint64_t>(uncompressedSize), localHeaderLimits, maxInflatedSize,
                         appendingTo(data));
    });
    return data;
}

Bytes inflateZIPEntry(std::span<const std::uint8_t> data, std::int64_t expectedSize) {
    // Empty input gives empty output whatever expectedSize says.
    if (data.empty()) {
        return {};
    }
    const auto inputLength = static_cast<std::int64_t>(data.size());
    if (expectedSize > maxUncompressedSize || inputLength > maxCompressedSize) {
        fail(IngestZIPEntryError::entryTooLarge);
    }
    // The input is at most 2,000,000 bytes, so the product cannot overflow.
    if (expectedSize > 0 && inputLength * maxCompressionRatio < expectedSize) {
        fail(IngestZIPEntryError::suspiciousCompression);
    }
    Bytes output;
    // The output is bounded by maxInflatedSize and not by expectedSize, which is a claim of the
    // caller. If inflating throws, the partial output is discarded with the local buffer.
    reading([&] {
        inflateZIPData(MemoryByteSource(data), 0, data.size(), maxInflatedSize, appendingTo(output));
    });
    return output;
}

}  // namespace inkvault
