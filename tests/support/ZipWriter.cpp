/*
 * Builds ZIP archives in memory, consistent by default and wrong in chosen places where a spec or
 * the writer overrides a field. `build` prepares each spec once, writes the local headers with
 * their data, then the central directory from the same prepared values, then the end record. The
 * offsets noted on the way go into the directory and, on request, into a `ZipLayout`, with which
 * the put functions can patch the finished bytes. The remaining functions make payloads and
 * checksums, and can also be used without the writer.
 */
#include "tests/support/ZipWriter.hpp"

#include <stdexcept>

#include <unicode/utf8.h>
#include <zlib.h>

namespace inkvault::testing {
namespace {

void appendUInt16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The low half goes first, so the local signature 0x04034b50 comes out as 50 4B 03 04, the "PK"
// mark at the start of a header.
void appendUInt32(Bytes& bytes, std::uint32_t value) {
    appendUInt16(bytes, static_cast<std::uint16_t>(value));
    appendUInt16(bytes, static_cast<std::uint16_t>(value >> 16));
}

void append(Bytes& bytes, std::span<const std::uint8_t> more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
}

// Throws instead of cutting the value off: a length of 65,536 would be written as 0, and a reader
// would take the field's bytes for the next part.
std::uint16_t length16(std::size_t length) {
    if (length > 0xFFFF) {
        throw std::length_error("ZIP field longer than 65535 bytes");
    }
    return static_cast<std::uint16_t>(length);
}

// The header values of one entry after its overrides. Working them out once makes an overridden
// method or size appear alike in the local and the central header.
struct PreparedEntry {
    Bytes name;
    Bytes payload;
    std::uint16_t method;
    std::uint32_t crc;
    std::uint32_t compressedSize;
    std::uint32_t uncompressedSize;
};

PreparedEntry prepare(const ZipEntrySpec& entry) {
    PreparedEntry prepared;
    prepared.name = entry.nameBytes ? *entry.nameBytes : bytesOf(entry.name);
    // A given payload is taken as it is. `method` then no longer shapes the data but still goes
    // into the headers, unless `methodField` replaces it.
    if (entry.payload) {
        prepared.payload = *entry.payload;
    } else if (entry.method == ZipMethod::deflated) {
        prepared.payload = rawDeflate(entry.data);
    } else {
        prepared.payload = entry.data;
    }
    // Changes only the number in the headers, not the compression, so deflated data can be
    // labelled as something else.
    prepared.method = entry.methodField.value_or(static_cast<std::uint16_t>(entry.method));
    // The checksum and the uncompressed size describe `data` even when a payload replaces it, so a
    // payload that unpacks to other bytes contradicts its headers.
    prepared.crc = crc32Of(entry.data);
    prepared.compressedSize =
        entry.compressedSizeField.value_or(static_cast<std::uint32_t>(prepared.payload.size()));
    prepared.uncompressedSize =
        entry.uncompressedSizeField.value_or(static_cast<std::uint32_t>(entry.data.size()));
    return prepared;
}

}  // namespace

ZipEntrySpec& ZipWriter::add(std::string name, std::string_view content, ZipMethod method) {
    return add(std::move(name), bytesOf(content), method);
}

ZipEntrySpec& ZipWriter::add(std::string name, const Bytes& content, ZipMethod method) {
    ZipEntrySpec entry;
    entry.name = std::move(name);
    entry.data = content;
    entry.method = method;
    return add(std::move(entry));
}

// Returns the stored entry so that the caller can go on changing it. The next `add` may move the
// vector's elements, so the reference must not be used after that.
ZipEntrySpec& ZipWriter::add(ZipEntrySpec entry) {
    entries_.push_back(std::move(entry));
    return entries_.back();
}

// Leaves the specs untouched and reads them anew at each call, so changes made through `entries()`
// or a returned reference count up to this point.
Bytes ZipWriter::build(ZipLayout* layout) const {
    ZipLayout positions;
    Bytes archive = leadingBytes;
    std::vector<PreparedEntry> prepared;
    prepared.reserve(entries_.size());

    for (const auto& entry : entries_) {
        PreparedEntry current = prepare(entry);
        // Noted before the first byte of the header is written. Offsets include `leadingBytes`:
        // with 10 of them, the first header lies at 10, and the directory says so too.
        positions.localHeaderOffsets.push_back(archive.size());
        appendUInt32(archive, entry.localSignature.value_or(0x04034b50));
        appendUInt16(archive, 20);  // version needed to extract
        appendUInt16(archive, 0);   // flags
        appendUInt16(archive, current.method);
        appendUInt16(archive, 0);     // time
        // The day is in bits 0 to 4, the month in bits 5 to 8 and the years since 1980 above them:
        // 1 + (1 << 5) = 0x21. Zero would mean day 0 of month 0.
        appendUInt16(archive, 0x21);  // date: 1980-01-01
        appendUInt32(archive, current.crc);
        appendUInt32(archive, current.compressedSize);
        appendUInt32(archive, current.uncompressedSize);
        appendUInt16(archive, length16(current.name.size()));
        appendUInt16(archive, length16(entry.localExtra.size()));
        append(archive, current.name);
        append(archive, entry.localExtra);
        append(archive, current.payload);
        prepared.push_back(std::move(current));
    }

    positions.centralDirectoryOffset = archive.size();
    // Entries, prepared values and local offsets were filled in the same order, so one index fits
    // all three.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto& entry = entries_[i];
        const auto& current = prepared[i];
        positions.centralHeaderOffsets.push_back(archive.size());
        // The order and widths of these fields must match the constants in `ZipLayout`: signature,
        // two versions and flags take 4 + 2 + 2 + 2 bytes, which puts the method at 10.
        appendUInt32(archive, entry.centralSignature.value_or(0x02014b50));
        appendUInt16(archive, 20);  // version made by
        appendUInt16(archive, 20);  // version needed to extract
        appendUInt16(archive, 0);   // flags
        appendUInt16(archive, current.method);
        appendUInt16(archive, 0);
        appendUInt16(archive, 0x21);
        appendUInt32(archive, current.crc);
        appendUInt32(archive, current.compressedSize);
        appendUInt32(archive, current.uncompressedSize);
        appendUInt16(archive, length16(current.name.size()));
        appendUInt16(archive, length16(entry.centralExtra.size()));
        appendUInt16(archive, length16(entry.comment.size()));
        appendUInt16(archive, 0);  // disk number
        appendUInt16(archive, 0);  // internal attributes
        appendUInt32(archive, 0);  // external attributes
        appendUInt32(archive, entry.localHeaderOffsetField.value_or(
                                  static_cast<std::uint32_t>(positions.localHeaderOffsets[i])));
        append(archive, current.name);
        append(archive, entry.centralExtra);
        append(archive, entry.comment);
    }
    // Measured before the end record is appended, so that it covers the central headers alone.
    const std::size_t directorySize = archive.size() - positions.centralDirectoryOffset;

    positions.endRecordOffset = archive.size();
    // The argument of value_or is evaluated in either case, so more than 65,535 entries throw even
    // when `entryCountField` is set.
    const std::uint16_t count = entryCountField.value_or(length16(entries_.size()));
    appendUInt32(archive, 0x06054b50);
    appendUInt16(archive, 0);  // this disk
    appendUInt16(archive, 0);  // disk of the central directory
    // Written twice: the entries on this disk and the entries in total, equal for an archive on a
    // single disk.
    appendUInt16(archive, count);
    appendUInt16(archive, count);
    appendUInt32(archive, centralDirectorySizeField.value_or(static_cast<std::uint32_t>(directorySize)));
    appendUInt32(archive, centralDirectoryOffsetField.value_or(
                              static_cast<std::uint32_t>(positions.centralDirectoryOffset)));
    appendUInt16(archive, length16(archiveComment.size()));
    append(archive, archiveComment);

    if (layout != nullptr) {
        *layout = std::move(positions);
    }
    return archive;
}

Bytes rawDeflate(std::span<const std::uint8_t> data, int level) {
    z_stream stream{};
    // Negative window bits make zlib leave out its own header and checksum.
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound gives the worst-case size, so a single call with Z_FINISH can complete the
    // stream.
    Bytes output(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int result = deflate(&stream, Z_FINISH);
    const std::size_t produced = output.size() - stream.avail_out;
    // Frees zlib's state before the check that may throw; the number of bytes produced has been
    // taken already.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("deflate did not finish");
    }
    output.resize(produced);
    return output;
}

std::uint32_t crc32Of(std::span<const std::uint8_t> data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    std::size_t offset = 0;
    while (offset < data.size()) {
        // zlib takes a 32-bit length, so longer data goes through in pieces of at most 1 GiB, each
        // continuing the checksum so far. Empty data skips the loop and gives 0.
        const auto chunk = static_cast<uInt>(std::min<std::size_t>(data.size() - offset, 1U << 30));
        crc = crc32(crc, data.data() + offset, chunk);
        offset += chunk;
    }
    return static_cast<std::uint32_t>(crc);
}

Bytes storedDeflateBlock(std::span<const std::uint8_t> data) {
    // Bit 0 marks the last block and the two type bits are 0 for stored. The length and its
    // complement follow: three bytes of content give 01 03 00 FC FF and then the content, eight
    // bytes in all.
    Bytes block{0x01};  // the final block, stored
    appendUInt16(block, length16(data.size()));
    appendUInt16(block, static_cast<std::uint16_t>(~data.size() & 0xFFFF));
    append(block, data);
    return block;
}

Bytes utf16LittleEndian(std::string_view text) {
    Bytes bytes;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t offset = 0; offset < length;) {
        UChar32 c = 0;
        // Moves `offset` past the character it reads, which is why the loop has no step of its
        // own.
        U8_NEXT(data, offset, length, c);
        // Malformed UTF-8 yields a negative value, and a character above 0xFFFF would need a
        // surrogate pair, which the single 16-bit append below cannot express.
        if (c < 0 || c > 0xFFFF) {
            throw std::invalid_argument("utf16LittleEndian: only characters of the Basic Multilingual Plane");
        }
        appendUInt16(bytes, static_cast<std::uint16_t>(c));
    }
    return bytes;
}

// Overwrites bytes in place and never makes the buffer longer; at() throws for an offset past the
// end.
void putUInt16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
    bytes.at(offset) = static_cast<std::uint8_t>(value);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

void putUInt32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    putUInt16(bytes, offset, static_cast<std::uint16_t>(value));
    putUInt16(bytes, offset + 2, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace inkvault::testing
