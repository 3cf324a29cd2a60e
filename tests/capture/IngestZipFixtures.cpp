/*
 * Builds small ZIP archives in memory for tests, along with raw deflate streams and UTF-16LE text
 * to put in them. An archive is written front to back: local headers with their data, then the
 * central directory, then the end record. The position of each record is noted as it is written,
 * so a test can later overwrite one field through the setters. Numbers go out in little-endian
 * order through shared append helpers.
 */
#include "tests/capture/IngestZipFixtures.hpp"

#include <stdexcept>

#include <unicode/utf8.h>
#include <zlib.h>

namespace inkvault::testing {
namespace {

// Takes 32 bits so that callers can pass sizes without a second cast, but keeps the low 16 only:
// 0x12345 is written as 45 23.
void appendUInt16(Bytes& bytes, std::uint32_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8 & 0xFF));
}

void appendUInt32(Bytes& bytes, std::uint32_t value) {
    appendUInt16(bytes, value & 0xFFFF);
    appendUInt16(bytes, value >> 16);
}

void append(Bytes& bytes, const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
}

void append(Bytes& bytes, std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
}

std::uint32_t crc32Of(const Bytes& bytes) {
    // Empty content gives 0, the start value.
    return static_cast<std::uint32_t>(::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

}  // namespace

ZipFixtureEntry zipEntry(std::string name, Bytes content, std::uint16_t method) {
    ZipFixtureEntry entry;
    entry.name = std::move(name);
    entry.content = std::move(content);
    entry.method = method;
    return entry;
}

void ZipFixture::setUInt16(std::size_t offset, std::uint16_t value) {
    // The checked access throws std::out_of_range for a position beyond the archive, so a wrong
    // offset cannot write outside it.
    bytes.at(offset) = static_cast<std::uint8_t>(value & 0xFF);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

void ZipFixture::setUInt32(std::size_t offset, std::uint32_t value) {
    // The low half goes first: 0x01020304 is written as 04 03 02 01.
    setUInt16(offset, static_cast<std::uint16_t>(value & 0xFFFF));
    setUInt16(offset + 2, static_cast<std::uint16_t>(value >> 16));
}

ZipFixture makeZipArchive(const std::vector<ZipFixtureEntry>& entries, const Bytes& archiveComment) {
    ZipFixture fixture;
    Bytes& out = fixture.bytes;
    // Keeps the data as written, so the central headers can state the same compressed sizes
    // without deflating again.
    std::vector<Bytes> stored;
    for (const auto& entry : entries) {
        // Raw data wins over the method. Otherwise method 8 is deflated and any other number
        // leaves the content as it is, while the header still carries that number.
        const Bytes data = entry.rawData       ? *entry.rawData
                           : entry.method == 8 ? rawDeflate(entry.content)
                                               : entry.content;
        fixture.localHeaderOffsets.push_back(out.size());
        appendUInt32(out, 0x04034b50);
        appendUInt16(out, 20);  // version needed
        appendUInt16(out, 0);   // flags
        appendUInt16(out, entry.method);
        appendUInt16(out, 0);  // time
        appendUInt16(out, 0);  // date
        // The checksum and the uncompressed size describe the content, even when raw data was
        // given, so they need not fit what the raw data inflates to.
        appendUInt32(out, crc32Of(entry.content));
        appendUInt32(out, static_cast<std::uint32_t>(data.size()));
        appendUInt32(out, static_cast<std::uint32_t>(entry.content.size()));
        appendUInt16(out, static_cast<std::uint32_t>(entry.name.size()));
        appendUInt16(out, static_cast<std::uint32_t>(entry.localExtra.size()));
        append(out, entry.name);
        append(out, entry.localExtra);
        append(out, data);
        stored.push_back(data);
    }
    fixture.centralDirectoryOffset = out.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        fixture.centralHeaderOffsets.push_back(out.size());
        appendUInt32(out, 0x02014b50);
        appendUInt16(out, 20);  // version made by
        appendUInt16(out, 20);  // version needed
        appendUInt16(out, 0);   // flags
        appendUInt16(out, entry.method);
        appendUInt16(out, 0);  // time
        appendUInt16(out, 0);  // date
        appendUInt32(out, crc32Of(entry.content));
        appendUInt32(out, static_cast<std::uint32_t>(stored[i].size()));
        appendUInt32(out, static_cast<std::uint32_t>(entry.content.size()));
        appendUInt16(out, static_cast<std::uint32_t>(entry.name.size()));
        appendUInt16(out, static_cast<std::uint32_t>(entry.centralExtra.size()));
        appendUInt16(out, static_cast<std::uint32_t>(entry.comment.size()));
        appendUInt16(out, 0);  // disk number
        appendUInt16(out, 0);  // internal attributes
        appendUInt32(out, 0);  // external attributes
        // Points back to the local header noted in the first loop; both loops must go through the
        // entries in the same order.
        appendUInt32(out, static_cast<std::uint32_t>(fixture.localHeaderOffsets[i]));
        append(out, entry.name);
        append(out, entry.centralExtra);
        append(out, entry.comment);
    }
    // Must be measured before the end record is appended, or the record would count as part of the
    // directory.
    const std::size_t directorySize = out.size() - fixture.centralDirectoryOffset;
    fixture.endRecordOffset = out.size();
    appendUInt32(out, 0x06054b50);
    appendUInt16(out, 0);  // this disk
    appendUInt16(out, 0);  // disk of the central directory
    appendUInt16(out, static_cast<std::uint32_t>(entries.size()));
    appendUInt16(out, static_cast<std::uint32_t>(entries.size()));
    appendUInt32(out, static_cast<std::uint32_t>(directorySize));
    appendUInt32(out, static_cast<std::uint32_t>(fixture.centralDirectoryOffset));
    appendUInt16(out, static_cast<std::uint32_t>(archiveComment.size()));
    append(out, archiveComment);
    return fixture;
}

Bytes rawDeflate(const Bytes& bytes, int level) {
    z_stream stream{};
    // The negative window size asks zlib for a bare deflate stream without its header and
    // checksum, which is the form ZIP entries hold.
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // The bound covers the worst case for this input, so a single call with Z_FINISH can complete
    // the stream.
    Bytes output(deflateBound(&stream, static_cast<uLong>(bytes.size())));
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int status = deflate(&stream, Z_FINISH);
    // Releases the zlib state before the status is checked, so the throw below does not leak it.
    deflateEnd(&stream);
    if (status != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    // Cuts the buffer from the worst-case size to the bytes really produced.
    output.resize(stream.total_out);
    return output;
}

Bytes storedDeflateBlock(const Bytes& bytes) {
    if (bytes.size() > 0xFFFF) {
        throw std::invalid_argument("a stored block holds at most 65,535 bytes");
    }
    Bytes block{0x01};  // final block, stored
    appendUInt16(block, static_cast<std::uint32_t>(bytes.size()));
    // The length is followed by its complement, as the format requires. For 9,995 bytes (0x270B)
    // the block starts 01 0B 27 F4 D8, so it is 5 bytes longer than its content.
    appendUInt16(block, static_cast<std::uint32_t>(~bytes.size() & 0xFFFF));
    append(block, bytes);
    return block;
}

Bytes utf16LittleEndian(std::string_view text) {
    Bytes bytes;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    // The loop has no step of its own because U8_NEXT moves the offset past each character it
    // reads.
    for (int32_t offset = 0; offset < length;) {
        UChar32 c = 0;
        U8_NEXT(data, offset, length, c);
        // A negative value marks ill-formed UTF-8. Characters above 0xFFFF would need two units,
        // and one is written per character: "é" (C3 A9) becomes E9 00.
        if (c < 0 || c > 0xFFFF) {
            throw std::invalid_argument("utf16LittleEndian: only BMP text");
        }
        appendUInt16(bytes, static_cast<std::uint32_t>(c));
    }
    return bytes;
}

}  // namespace inkvault::testing
