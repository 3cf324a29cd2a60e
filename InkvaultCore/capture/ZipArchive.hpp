#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string_view>

#include "InkvaultCore/capture/ByteSource.hpp"
#include "InkvaultCore/model/EnumTable.hpp"

// The reading of ZIP archives that every reader of the system shares: the central directory, the
// local headers and the entries' data, each range checked against its bound before it is read. All
// integers are little-endian; ZIP64 archives are not read. The readers (the text preview, the
// ingest's entry reader, the Office workbook check) choose the limits and turn the faults found
// here into their own errors.
namespace inkvault {

/// What is wrong with an archive; each reader's error has a case of the same name.
enum class ZIPFault {
    malformedArchive,
    unsupportedZIP64,
    suspiciousCompression,
    entryTooLarge,
    unsupportedCompressionMethod,
};

constexpr auto enumCases(ZIPFault) {
    using enum ZIPFault;
    return std::to_array<EnumCase<ZIPFault>>({
        {malformedArchive, "malformedArchive"},
        {unsupportedZIP64, "unsupportedZIP64"},
        {suspiciousCompression, "suspiciousCompression"},
        {entryTooLarge, "entryTooLarge"},
        {unsupportedCompressionMethod, "unsupportedCompressionMethod"},
    });
}

/// The case of a reader's error named as the fault; `otherwise` for a fault the reader has no case
/// for (one that its reading cannot meet).
template <TabledEnum Error>
Error errorNamedAs(ZIPFault fault, Error otherwise) {
    return fromRawValue<Error>(rawValue(fault)).value_or(otherwise);
}

/// An exception that carries one case of an error enum; `what()` is the case's raw value.
template <TabledEnum Error>
class EnumCaseException : public std::exception {
  public:
    explicit EnumCaseException(Error error) noexcept : error_(error) {}
    const char* what() const noexcept override { return rawValue(error_).data(); }

  protected:
    Error error_;
};

/// Thrown by the functions of this file; a reader catches it and throws its own error instead.
class ZIPFaultError : public EnumCaseException<ZIPFault> {
  public:
    using EnumCaseException::EnumCaseException;
    ZIPFault fault() const noexcept { return error_; }
};

/// Runs `body` and turns a `ZIPFaultError` into the reader's own exception, `makeError(fault)`.
template <class Body, class MakeError>
decltype(auto) translatingZIPFaults(Body&& body, MakeError&& makeError) {
    try {
        return body();
    } catch (const ZIPFaultError& error) {
        throw makeError(error.fault());
    }
}

inline constexpr std::uint32_t zip64Placeholder32 = 0xFFFFFFFF;
inline constexpr std::uint16_t zip64Placeholder16 = 0xFFFF;
inline constexpr std::uint16_t zipMethodStored = 0;
inline constexpr std::uint16_t zipMethodDeflated = 8;

/// The u16 and u32 at `offset` of `bytes`; `malformedArchive` when they reach past the end.
std::uint16_t zipUInt16(std::span<const std::uint8_t> bytes, std::uint64_t offset);
std::uint32_t zipUInt32(std::span<const std::uint8_t> bytes, std::uint64_t offset);

/// The limits of a central-directory walk.
struct ZIPDirectoryLimits {
    std::size_t maximumEntryCount = 2048;
    std::size_t maximumNameLength = 1024;
    std::size_t maximumExtraFieldLength = 4096;
    std::size_t maximumCommentLength = 4096;
    /// Whether an entry's compressed size, uncompressed size or local-header offset at the ZIP64
    /// placeholder 0xFFFFFFFF refuses the archive (`unsupportedZIP64`); a reader that reads none
    /// of them leaves it off.
    bool refusesZIP64EntryFields = true;
};

/// One central-directory header as the walk hands it over. The name is valid UTF-8 and is valid
/// only during the visit.
struct ZIPDirectoryEntry {
    std::string_view name;
    std::uint16_t compressionMethod = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint32_t localHeaderOffset = 0;
};

/// Walks the central directory of `archive`, calling `visit` with each header in order until it
/// returns false. In this order: the end record (found by `findEndOfCentralDirectory`, wholly in the
/// archive, else `malformedArchive`); the entry count, directory size and offset (a ZIP64
/// placeholder: `unsupportedZIP64`; a count of 0: no entries, nothing more checked; a count above
/// the limit: `entryTooLarge`); the directory's end within the archive (`malformedArchive`). Then
/// per header: its 46 bytes within the directory and its signature (`malformedArchive`), the ZIP64
/// placeholders when the limits refuse them, the name, extra-field and comment lengths
/// (`entryTooLarge`), the name within the directory and valid UTF-8 (`malformedArchive`); the visit;
/// then the extra field and the comment within the directory (`malformedArchive`), after which the
/// next header follows. Throws `ZIPFaultError`; read failures of the source pass through.
void walkZIPCentralDirectory(const ByteSource& archive, const ZIPDirectoryLimits& limits,
                             const std::function<bool(const ZIPDirectoryEntry&)>& visit);

/// The bounds of a local header.
struct ZIPLocalHeaderLimits {
    std::size_t maximumNameLength = 1024;
    std::size_t maximumExtraFieldLength = 4096;
};

/// Where the data of the entry whose local header starts at `localHeaderOffset` begins: the 30-byte
/// header within the archive with its signature (`malformedArchive`), its name and extra-field
/// lengths within the limits (`entryTooLarge`), the data's start and its `dataLength` bytes within
/// the archive (`malformedArchive`).
std::uint64_t zipEntryDataOffset(const ByteSource& archive, std::uint64_t localHeaderOffset,
                                 std::uint64_t dataLength, const ZIPLocalHeaderLimits& limits);

/// Hands a piece of an entry's bytes to its reader, which returns false once it wants no more.
using ZIPEntryConsumer = std::function<bool(std::span<const std::uint8_t>)>;

/// Reads the data of one entry with its central directory's method and sizes, after the reader's
/// own tests of those values: the local header (`zipEntryDataOffset`), then by method: stored, the
/// data itself when both sizes agree (else `malformedArchive`); deflated, the inflated data (none
/// for no data); any other method, `unsupportedCompressionMethod`.
void readZIPEntryData(const ByteSource& archive, std::uint64_t localHeaderOffset,
                      std::int64_t compressionMethod, std::uint64_t compressedSize,
                      std::uint64_t uncompressedSize, const ZIPLocalHeaderLimits& limits,
                      std::uint64_t outputLimit, const ZIPEntryConsumer& consume);

/// Inflates the raw DEFLATE data (RFC 1951, no zlib or gzip wrapper) in [offset, offset + length)
/// of `archive`, handing the output to `consume` in pieces. When the consumer wants no more, the
/// data is still inflated to its end, so that damage after that point is found. Faults:
/// `entryTooLarge` once more than `outputLimit` bytes would come out (damage or a cut after exactly
/// `outputLimit` bytes counts as that too); `malformedArchive` for damaged or cut data, or zlib
/// failing to start.
void inflateZIPData(const ByteSource& archive, std::uint64_t offset, std::uint64_t length,
                    std::uint64_t outputLimit, const ZIPEntryConsumer& consume);

/// Hands the `length` bytes at `offset` of `archive` to `consume` in pieces, until it wants no more.
void copyZIPData(const ByteSource& archive, std::uint64_t offset, std::uint64_t length,
                 const ZIPEntryConsumer& consume);

/// A consumer that appends every piece to `bytes`.
ZIPEntryConsumer appendingTo(Bytes& bytes);

}  // namespace inkvault
