/*
 * Reads ZIP archives from a byte source in windows and chunks. One half walks the central
 * directory and hands each entry to a visitor; the other takes an entry's local header offset,
 * method and sizes, finds its data through the local header and passes the bytes, copied or
 * inflated, to a consumer in pieces. Positions computed from the archive's own fields go through
 * `advance`, so a range is known to fit before it is read. Broken or refused input ends in a
 * `ZIPFaultError`, while a callback that returns false is simply not called again.
 */
#include "InkvaultCore/capture/ZipArchive.hpp"

#include <algorithm>

#include <zlib.h>

#include "InkvaultCore/capture/ZipEndOfCentralDirectory.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault {
namespace {

// Signatures are compared after little-endian decoding: this one stands in the file as the bytes
// 50 4b 01 02.
constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
constexpr std::uint32_t localHeaderSignature = 0x04034b50;
// The fixed part of a header; the name, extra field and comment follow it with lengths of their
// own.
constexpr std::uint64_t centralHeaderSize = 46;
constexpr std::uint64_t localHeaderSize = 30;
/// The central directory is read in windows of this size (or of one header, when larger).
constexpr std::size_t directoryWindowSize = 64 * 1024;
/// Inflated data is handed over in pieces of at most this size.
constexpr std::size_t maximumInflatePiece = 256 * 1024;

[[noreturn]] void fail(ZIPFault fault) {
    throw ZIPFaultError(fault);
}

/// `start + length`, which must not pass `limit` (else `malformedArchive`).
std::uint64_t advance(std::uint64_t start, std::uint64_t length, std::uint64_t limit) {
    // Compares by subtraction because `start + length` could wrap around; testing `start > limit`
    // first keeps the subtraction itself from wrapping. With start 90, length 46 and limit 100,
    // only 10 bytes remain, so it fails.
    if (start > limit || limit - start < length) {
        fail(ZIPFault::malformedArchive);
    }
    return start + length;
}

/// Reads ranges of a source that lie within a bound, through a window so that consecutive headers
/// cost one read.
class WindowedReader {
  public:
    WindowedReader(const ByteSource& source, std::uint64_t limit) : source_(source), limit_(limit) {}

    /// The bytes of [offset, offset + length), which the caller has checked to lie within the bound.
    std::span<const std::uint8_t> bytes(std::uint64_t offset, std::size_t length) {
        // A miss moves the window to begin at `offset`, which suits headers read in ascending
        // order. The new window is at least `length` long, but is cut at the bound: with 100 bytes
        // left before it, 100 are read instead of 64 KiB.
        if (offset < windowStart_ || offset + length > windowStart_ + window_.size()) {
            const std::size_t size = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::max(length, directoryWindowSize), limit_ - offset));
            // This may overwrite the buffer behind spans returned earlier, so a result is good
            // only until the next call.
            window_ = source_.read(offset, size, buffer_);
            windowStart_ = offset;
        }
        return window_.subspan(static_cast<std::size_t>(offset - windowStart_), length);
    }

  private:
    const ByteSource& source_;
    std::uint64_t limit_;
    Bytes buffer_;
    std::span<const std::uint8_t> window_;
    std::uint64_t windowStart_ = 0;
};

/// Releases zlib's stream on every way out once it was set up.
class InflateStream {
  public:
    InflateStream() {
        // Negative window bits select raw deflate data, without the zlib header and checksum,
        // which is how ZIP stores it. If this fails, the constructor throws and the destructor
        // does not run, so `inflateEnd` is called just for a stream that was set up.
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) {
            fail(ZIPFault::malformedArchive);
        }
    }
    ~InflateStream() { inflateEnd(&stream_); }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    z_stream& operator*() { return stream_; }

  private:
    z_stream stream_{};
};

}  // namespace

std::uint16_t zipUInt16(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    // Called for its check alone; the sum is not needed.
    advance(offset, 2, bytes.size());
    const auto at = static_cast<std::size_t>(offset);
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t zipUInt32(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    advance(offset, 4, bytes.size());
    const auto at = static_cast<std::size_t>(offset);
    // Each byte is widened before the shift: as a promoted `int`, a top byte of 0x80 or more would
    // be shifted into the sign bit.
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void walkZIPCentralDirectory(const ByteSource& archive, const ZIPDirectoryLimits& limits,
                             const std::function<bool(const ZIPDirectoryEntry&)>& visit) {
    const std::uint64_t archiveEnd = archive.size();
    const auto endRecord = findEndOfCentralDirectory(archive);
    if (!endRecord) {
        fail(ZIPFault::malformedArchive);
    }
    advance(*endRecord, endOfCentralDirectoryRecordSize, archiveEnd);
    Bytes endBuffer;
    const auto record = archive.read(*endRecord, endOfCentralDirectoryRecordSize, endBuffer);
    const std::uint16_t entryCount = zipUInt16(record, 10);
    const std::uint32_t directorySize = zipUInt32(record, 12);
    const std::uint32_t directoryOffset = zipUInt32(record, 16);
    // A field holding its placeholder means the real value is in a ZIP64 record, which is not read
    // here. This must come before the values are used as a count, size or offset.
    if (entryCount == zip64Placeholder16 || directorySize == zip64Placeholder32 ||
        directoryOffset == zip64Placeholder32) {
        fail(ZIPFault::unsupportedZIP64);
    }
    // An empty archive is done here, before its directory offset and size are looked at.
    if (entryCount == 0) {
        return;
    }
    if (entryCount > limits.maximumEntryCount) {
        fail(ZIPFault::entryTooLarge);
    }
    // The sum is taken in 64 bits, so two large 32-bit fields cannot wrap. This end bounds the
    // headers, names, extra fields and comments below, not just the reads.
    const std::uint64_t directoryEnd = advance(directoryOffset, directorySize, archiveEnd);

    WindowedReader directory(archive, directoryEnd);
    std::uint64_t cursor = directoryOffset;
    for (std::size_t index = 0; index < entryCount; ++index) {
        const std::uint64_t nameStart = advance(cursor, centralHeaderSize, directoryEnd);
        const auto header = directory.bytes(cursor, centralHeaderSize);
        if (zipUInt32(header, 0) != centralHeaderSignature) {
            fail(ZIPFault::malformedArchive);
        }
        ZIPDirectoryEntry entry;
        entry.compressionMethod = zipUInt16(header, 10);
        entry.compressedSize = zipUInt32(header, 20);
        entry.uncompressedSize = zipUInt32(header, 24);
        const std::uint16_t nameLength = zipUInt16(header, 28);
        const std::uint16_t extraLength = zipUInt16(header, 30);
        const std::uint16_t commentLength = zipUInt16(header, 32);
        entry.localHeaderOffset = zipUInt32(header, 42);
        // When the limits do not refuse them, the visitor receives the placeholder values as they
        // stand and has to deal with them.
        if (limits.refusesZIP64EntryFields &&
            (entry.compressedSize == zip64Placeholder32 || entry.uncompressedSize == zip64Placeholder32 ||
             entry.localHeaderOffset == zip64Placeholder32)) {
            fail(ZIPFault::unsupportedZIP64);
        }
        if (nameLength > limits.maximumNameLength || extraLength > limits.maximumExtraFieldLength ||
            commentLength > limits.maximumCommentLength) {
            fail(ZIPFault::entryTooLarge);
        }
        // Establishes what `bytes` requires of its caller: that the name lies within the
        // directory.
        const std::uint64_t nameEnd = advance(nameStart, nameLength, directoryEnd);
        // May refill the window and so invalidate `header`; every header field has to be taken out
        // before this call.
        const auto name = directory.bytes(nameStart, nameLength);
        if (!isValidUTF8(name)) {
            fail(ZIPFault::malformedArchive);
        }
        entry.name = std::string_view(reinterpret_cast<const char*>(name.data()), name.size());
        // Stopping early is a normal return, and the entries after this one remain unchecked.
        if (!visit(entry)) {
            return;
        }
        // The next header starts right behind this entry's variable fields. A header at 1000 with
        // a 5-byte name, a 4-byte extra field and no comment gives 1046, 1051 and then 1055.
        cursor = advance(advance(nameEnd, extraLength, directoryEnd), commentLength, directoryEnd);
    }
}

std::uint64_t zipEntryDataOffset(const ByteSource& archive, std::uint64_t localHeaderOffset,
                                 std::uint64_t dataLength, const ZIPLocalHeaderLimits& limits) {
    const std::uint64_t archiveEnd = archive.size();
    const std::uint64_t nameStart = advance(localHeaderOffset, localHeaderSize, archiveEnd);
    Bytes buffer;
    const auto header = archive.read(localHeaderOffset, localHeaderSize, buffer);
    if (zipUInt32(header, 0) != localHeaderSignature) {
        fail(ZIPFault::malformedArchive);
    }
    // The lengths come from the local header, since its extra field may differ from the one in the
    // central directory. A header at 0 with a 5-byte name and no extra field puts the data at 35.
    const std::uint16_t nameLength = zipUInt16(header, 26);
    const std::uint16_t extraLength = zipUInt16(header, 28);
    if (nameLength > limits.maximumNameLength || extraLength > limits.maximumExtraFieldLength) {
        fail(ZIPFault::entryTooLarge);
    }
    const std::uint64_t dataStart =
        advance(advance(nameStart, nameLength, archiveEnd), extraLength, archiveEnd);
    // Checks that the whole data range fits, so the copying and inflating that follow can add to
    // the offset freely.
    advance(dataStart, dataLength, archiveEnd);
    return dataStart;
}

void copyZIPData(const ByteSource& archive, std::uint64_t offset, std::uint64_t length,
                 const ZIPEntryConsumer& consume) {
    Bytes buffer;
    // The range must already be known to lie in the archive; `readZIPEntryData` gets it from
    // `zipEntryDataOffset`, which checks that.
    const std::uint64_t end = offset + length;
    for (std::uint64_t at = offset; at < end;) {
        const auto piece = archive.read(
            at, static_cast<std::size_t>(std::min<std::uint64_t>(archive.chunkSize(), end - at)), buffer);
        at += piece.size();
        if (!consume(piece)) {
            return;
        }
    }
}

void inflateZIPData(const ByteSource& archive, std::uint64_t offset, std::uint64_t length,
                    std::uint64_t outputLimit, const ZIPEntryConsumer& consume) {
    InflateStream inflater;
    z_stream& stream = *inflater;
    Bytes inputBuffer;
    std::uint64_t inputRead = 0;
    const auto feedInput = [&] {
        // Refills only once zlib has used up the last piece, because `next_in` points into the
        // buffer that the next read may overwrite. The cap of 2^30 keeps the size within zlib's
        // `uInt` counter.
        if (stream.avail_in == 0 && inputRead < length) {
            const std::size_t size = static_cast<std::size_t>(
                std::min<std::uint64_t>({archive.chunkSize(), length - inputRead, std::uint64_t{1} << 30}));
            const auto piece = archive.read(offset + inputRead, size, inputBuffer);
            inputRead += piece.size();
            // zlib does not write through next_in; its interface merely predates const.
            stream.next_in = const_cast<Bytef*>(piece.data());
            stream.avail_in = static_cast<uInt>(piece.size());
        }
    };

    Bytes output(std::min<std::size_t>(std::max<std::size_t>(archive.chunkSize(), 1), maximumInflatePiece));
    std::uint64_t produced = 0;
    bool wanted = true;
    for (;;) {
        feedInput();
        // The limit is tested before each ordinary round, so a limit of 0 comes straight here and
        // accepts just an empty stream.
        if (produced == outputLimit) {
            // Full at the limit: allowed only when the stream ends here without another byte.
            std::uint8_t probe = 0;
            for (;;) {
                stream.next_out = &probe;
                stream.avail_out = 1;
                const int result = inflate(&stream, Z_NO_FLUSH);
                // The last data byte can come out before zlib has seen the end marker, so reaching
                // the limit proves nothing yet. An untouched probe byte at the stream's end means
                // the output fitted exactly.
                if (result == Z_STREAM_END && stream.avail_out == 1) {
                    return;
                }
                // Going on makes sense only if zlib consumed all its input without output and more
                // input is left to read. A byte in the probe is one beyond the limit.
                if (result != Z_OK || stream.avail_out == 0 || stream.avail_in != 0 || inputRead == length) {
                    fail(ZIPFault::entryTooLarge);
                }
                feedInput();
            }
        }
        const uInt inputBefore = stream.avail_in;
        // The window shrinks near the limit, so `produced` cannot pass it: with a 256 KiB buffer
        // and a limit of 300 KiB, the rounds offer 256 and then 44 KiB.
        const std::size_t window =
            static_cast<std::size_t>(std::min<std::uint64_t>(output.size(), outputLimit - produced));
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(window);
        const int result = inflate(&stream, Z_NO_FLUSH);
        const std::size_t count = window - stream.avail_out;
        produced += count;
        // After the consumer declines, inflating continues without it, so a fault later in the
        // stream, or output beyond the limit, is still reported.
        if (wanted && count > 0) {
            wanted = consume(std::span<const std::uint8_t>(output.data(), count));
        }
        if (result == Z_STREAM_END) {
            return;
        }
        if (result != Z_OK) {
            fail(ZIPFault::malformedArchive);
        }
        // With a full window zlib may hold back more output even when its input is used up, so
        // this has to precede the test for missing input.
        if (stream.avail_out == 0) {
            continue;
        }
        if (stream.avail_in == 0) {
            if (inputRead == length) {
                fail(ZIPFault::malformedArchive);  // the stream ended before its last block
            }
            continue;
        }
        if (stream.avail_in == inputBefore && count == 0) {
            fail(ZIPFault::malformedArchive);  // no progress: never loop for ever
        }
    }
}

void readZIPEntryData(const ByteSource& archive, std::uint64_t localHeaderOffset,
                      std::int64_t compressionMethod, std::uint64_t compressedSize,
                      std::uint64_t uncompressedSize, const ZIPLocalHeaderLimits& limits,
                      std::uint64_t outputLimit, const ZIPEntryConsumer& consume) {
    const std::uint64_t dataStart = zipEntryDataOffset(archive, localHeaderOffset, compressedSize, limits);
    switch (compressionMethod) {
        case zipMethodDeflated:
            // An empty range has no end marker, and inflating it would fail; such an entry yields
            // no data instead.
            if (compressedSize > 0) {
                inflateZIPData(archive, dataStart, compressedSize, outputLimit, consume);
            }
            return;
        case zipMethodStored:
            // Stored data is the content itself, so two different sizes contradict each other.
            if (compressedSize != uncompressedSize) {
                fail(ZIPFault::malformedArchive);
            }
            copyZIPData(archive, dataStart, compressedSize, consume);
            return;
        default:
            fail(ZIPFault::unsupportedCompressionMethod);
    }
}

ZIPEntryConsumer appendingTo(Bytes& bytes) {
    // The piece lies in a buffer that is reused, hence the copy. The consumer holds a reference,
    // so `bytes` must outlive it; data is added behind what is already there.
    return [&bytes](std::span<const std::uint8_t> piece) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return true;
    };
}

}  // namespace inkvault
