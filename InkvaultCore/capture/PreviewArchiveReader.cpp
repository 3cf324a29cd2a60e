/*
 * Lists and extracts ZIP entries for a caller that holds the archive in memory or behind a
 * ByteSource. The overloads for memory wrap their bytes in a MemoryByteSource, so both kinds take
 * the same path. Reading by name first walks the whole central directory, then passes the values
 * of the first match to readEntryAt, which checks them and streams the content to a consumer.
 * Faults of the shared ZIP routines are translated by `reading` into PreviewArchiveFailure; the
 * checks made here throw that type directly.
 */
#include "InkvaultCore/capture/PreviewArchiveReader.hpp"

#include <optional>

namespace inkvault {
namespace {

using Reader = PreviewArchiveReader;

constexpr ZIPDirectoryLimits directoryLimits{
    .maximumEntryCount = Reader::maximumEntryCount,
    .maximumNameLength = Reader::maximumNameLength,
    .maximumExtraFieldLength = Reader::maximumExtraFieldLength,
    .maximumCommentLength = Reader::maximumCommentLength,
    .refusesZIP64EntryFields = true,
};
constexpr ZIPLocalHeaderLimits localHeaderLimits{
    .maximumNameLength = Reader::maximumNameLength,
    .maximumExtraFieldLength = Reader::maximumExtraFieldLength,
};

[[noreturn]] void fail(PreviewArchiveError error) {
    throw PreviewArchiveFailure(error);
}

PreviewArchiveFailure failureFor(ZIPFault fault) {
    return PreviewArchiveFailure(errorNamedAs(fault, PreviewArchiveError::malformedArchive));
}

template <class Body>
decltype(auto) reading(Body&& body) {
    return translatingZIPFaults(std::forward<Body>(body), failureFor);
}

/// The tests of an entry's central-directory values that come before its local header is read.
void checkEntryValues(std::int64_t localHeaderOffset, std::int64_t compressedSize,
                      std::int64_t uncompressedSize) {
    // Negative values have to be refused first, because readEntryAt casts all three to unsigned.
    if (localHeaderOffset < 0 || compressedSize < 0 || uncompressedSize < 0) {
        fail(PreviewArchiveError::malformedArchive);
    }
    if (compressedSize > Reader::maximumCompressedSize ||
        uncompressedSize > Reader::maximumUncompressedSize) {
        fail(PreviewArchiveError::entryTooLarge);
    }
    // With the compressed size already limited to 1,000,000, the product is at most 200,000,000.
    // 500 compressed bytes may declare exactly 100,000; 100,001 is refused. Zero compressed bytes
    // skip the test, as they have no ratio.
    if (compressedSize != 0 && compressedSize * Reader::maximumCompressionRatio < uncompressedSize) {
        fail(PreviewArchiveError::suspiciousCompression);
    }
}

// The common path of readEntry and readEntryData. Content goes to `consume` as it is read, so a
// fault met later can follow pieces already delivered; a caller must not treat them as complete
// until this returns.
void readEntryAt(const ByteSource& archive, std::int64_t localHeaderOffset, std::int64_t compressionMethod,
                 std::int64_t compressedSize, std::int64_t uncompressedSize,
                 const ZIPEntryConsumer& consume) {
    checkEntryValues(localHeaderOffset, compressedSize, uncompressedSize);
    reading([&] {
        readZIPEntryData(archive, static_cast<std::uint64_t>(localHeaderOffset), compressionMethod,
                         static_cast<std::uint64_t>(compressedSize),
                         static_cast<std::uint64_t>(uncompressedSize), localHeaderLimits,
                         Reader::maximumUncompressedSize, consume);
    });
}

}  // namespace

std::vector<PreviewArchiveReader::ZIPCentralDirectoryEntry> PreviewArchiveReader::centralDirectoryEntries(
    std::span<const std::uint8_t> archive) {
    return centralDirectoryEntries(MemoryByteSource(archive));
}

std::vector<PreviewArchiveReader::ZIPCentralDirectoryEntry> PreviewArchiveReader::centralDirectoryEntries(
    const ByteSource& archive) {
    std::vector<ZIPCentralDirectoryEntry> entries;
    reading([&] {
        walkZIPCentralDirectory(archive, directoryLimits, [&](const ZIPDirectoryEntry& entry) {
            // The name is copied into a string of its own because the list outlives the callback.
            entries.push_back({std::string(entry.name), entry.compressionMethod, entry.compressedSize,
                               entry.uncompressedSize, entry.localHeaderOffset});
            // Going on to the end means that a fault in a later header throws away the entries
            // gathered so far: callers get the full list or an exception.
            return true;
        });
    });
    return entries;
}

std::vector<std::string> PreviewArchiveReader::zipEntryNames(std::span<const std::uint8_t> archive) {
    return zipEntryNames(MemoryByteSource(archive));
}

std::vector<std::string> PreviewArchiveReader::zipEntryNames(const ByteSource& archive) {
    std::vector<std::string> names;
    // The list is a temporary that lives as long as the loop, so its names can be moved out.
    // Duplicate names are kept.
    for (auto& entry : centralDirectoryEntries(archive)) {
        names.push_back(std::move(entry.filename));
    }
    return names;
}

std::optional<Bytes> PreviewArchiveReader::entryData(std::string_view name,
                                                     std::span<const std::uint8_t> archive) {
    Bytes data;
    // An entry without content yields an empty buffer, which differs from no value for a missing
    // name. If reading throws, the pieces gathered so far are dropped with `data`.
    if (!readEntry(name, MemoryByteSource(archive), appendingTo(data))) {
        return std::nullopt;
    }
    return data;
}

bool PreviewArchiveReader::readEntry(std::string_view name, const ByteSource& archive,
                                     const ZIPEntryConsumer& consume) {
    // The whole directory is read, so that a damaged header anywhere fails the lookup.
    std::optional<ZIPDirectoryEntry> found;
    reading([&] {
        walkZIPCentralDirectory(archive, directoryLimits, [&](const ZIPDirectoryEntry& entry) {
            // The walk goes on after a match, so the test of `found` is what lets the first of
            // several entries with the same name win.
            if (!found && entry.name == name) {
                found = entry;
                found->name = {};
            }
            return true;
        });
    });
    // Returning here leaves `consume` uncalled, so false also tells the caller that no bytes were
    // delivered.
    if (!found) {
        return false;
    }
    readEntryAt(archive, found->localHeaderOffset, found->compressionMethod, found->compressedSize,
                found->uncompressedSize, consume);
    return true;
}

// Takes the entry's values from the caller without consulting the directory, so they should come
// from centralDirectoryEntries for the same archive. They pass the same checks as in a lookup by
// name.
Bytes PreviewArchiveReader::readEntryData(std::span<const std::uint8_t> archive,
                                          std::int64_t localHeaderOffset, std::int64_t compressionMethod,
                                          std::int64_t compressedSize, std::int64_t uncompressedSize) {
    Bytes data;
    readEntryAt(MemoryByteSource(archive), localHeaderOffset, compressionMethod, compressedSize,
                uncompressedSize, appendingTo(data));
    return data;
}

Bytes PreviewArchiveReader::inflateEntry(std::span<const std::uint8_t> deflated, std::int64_t expectedSize) {
    // Comes before the tests of expectedSize, so empty input returns empty output even with a
    // negative size.
    if (deflated.empty()) {
        return {};
    }
    if (expectedSize < 0) {
        fail(PreviewArchiveError::malformedArchive);
    }
    const auto inputSize = static_cast<std::int64_t>(deflated.size());
    // Also bounds the product in the ratio test, which must therefore stay below this one.
    if (expectedSize > maximumUncompressedSize || inputSize > maximumCompressedSize) {
        fail(PreviewArchiveError::entryTooLarge);
    }
    // 100 bytes of input may claim up to 20,000. An expected size of zero skips the test.
    if (expectedSize >= 1 && inputSize * maximumCompressionRatio < expectedSize) {
        fail(PreviewArchiveError::suspiciousCompression);
    }
    Bytes output;
    // expectedSize has done its work by now; the limit passed on is maximumUncompressedSize,
    // whatever size was claimed.
    reading([&] {
        inflateZIPData(MemoryByteSource(deflated), 0, deflated.size(), maximumUncompressedSize,
                       appendingTo(output));
    });
    return output;
}

}  // namespace inkvault
