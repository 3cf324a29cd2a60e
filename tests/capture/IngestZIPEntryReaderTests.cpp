/*
 * Tests the lookup of a single ZIP entry held in memory, both for sound archives and for archives
 * damaged in one place. Helpers build an archive, remember where its records lie and overwrite a
 * chosen field, so a row can aim at one check in the reader. Each outcome becomes a string, which
 * lets data, a missing entry and an error share one table. The later tests call the bounds-checked
 * reads, the entry read and the inflate step directly, with arguments at or beyond their limits.
 */
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/IngestZIPEntryReader.hpp"
#include "InkvaultCore/capture/ZipEndOfCentralDirectory.hpp"
#include "platform/SHA256.hpp"
#include "tests/support/ZipWriter.hpp"

namespace inkvault {
namespace {

using testing::putUInt16;
using testing::putUInt32;
using testing::rawDeflate;
using testing::storedDeflateBlock;
using testing::ZipEntrySpec;
using testing::ZipLayout;
using testing::ZipMethod;
using testing::ZipWriter;

// Matched exactly, letter case included: the row with "xl/sharedstrings.bin" expects no entry.
constexpr std::string_view wanted = "xl/sharedStrings.bin";

/// A built archive with the positions of its records, so that a test can damage one field.
struct ZipFixture {
    Bytes bytes;
    ZipLayout layout;

    // Overwrites in place and keeps the archive's length, so the recorded positions stay valid
    // after a patch.
    void setUInt16(std::size_t offset, std::uint16_t value) { putUInt16(bytes, offset, value); }
    void setUInt32(std::size_t offset, std::uint32_t value) { putUInt32(bytes, offset, value); }
};

ZipFixture build(const ZipWriter& writer) {
    ZipFixture fixture;
    // The writer fills in the layout while it builds, which keeps the positions in step with these
    // very bytes.
    fixture.bytes = writer.build(&fixture.layout);
    return fixture;
}

/// An archive of the entries, each deflated unless it says otherwise.
ZipFixture makeZipArchive(std::vector<ZipEntrySpec> entries) {
    ZipWriter writer;
    for (auto& entry : entries) {
        writer.add(std::move(entry));
    }
    return build(writer);
}

ZipEntrySpec zipEntry(std::string name, Bytes content, ZipMethod method = ZipMethod::deflated) {
    ZipEntrySpec entry;
    entry.name = std::move(name);
    entry.data = std::move(content);
    entry.method = method;
    return entry;
}

// Gives the same 36 bytes on each call: 16 characters as 32 bytes of UTF-16LE, then 4 raw bytes.
// Rows rely on this, since they call it once for the archive and again for the expected result.
Bytes sampleContent() {
    Bytes content = testing::utf16LittleEndian("Quarterly budget");
    content.insert(content.end(), {0x00, 0x01, 0x02, 0x03});
    return content;
}

ZipFixture archiveWith(ZipMethod method, Bytes content = sampleContent()) {
    return makeZipArchive({zipEntry(std::string(wanted), std::move(content), method)});
}

ZipFixture deflatedArchive() {
    return archiveWith(ZipMethod::deflated);
}
ZipFixture storedArchive() {
    return archiveWith(ZipMethod::stored);
}

/// An entry whose data is stored as it stands under another compression method number.
ZipFixture archiveWithMethodNumber(std::uint16_t method) {
    auto entry = zipEntry(std::string(wanted), sampleContent(), ZipMethod::stored);
    // Changes the number in the headers but not the data, so a rejection can come only from the
    // method number.
    entry.methodField = method;
    return makeZipArchive({entry});
}

/// A deflated entry whose data is given as it stands.
ZipFixture archiveWithRawData(Bytes rawData, std::uint32_t declaredSize) {
    auto entry = zipEntry(std::string(wanted), {});
    entry.payload = std::move(rawData);
    // The declared size is set by hand because the entry's own content is empty. It need not agree
    // with what the raw data inflates to, which is what several rows test.
    entry.uncompressedSizeField = declaredSize;
    return makeZipArchive({entry});
}

Bytes pseudoRandomBytes(std::size_t count) {
    Bytes bytes(count);
    std::uint32_t state = 12345;
    for (auto& byte : bytes) {
        // The unsigned arithmetic wraps at 32 bits, which is well defined, and the start value is
        // fixed. The same count therefore gives the same bytes each time, and a longer sequence
        // begins with the shorter one.
        state = state * 1103515245 + 12345;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
}

/// An outcome of a lookup as text, so a failing row says what happened: "no entry", the error's
/// raw value, or the data's size and digest.
using Expected = std::string;

Expected error(IngestZIPEntryError error) {
    return std::string(rawValue(error));
}
Expected noEntry() {
    return "no entry";
}
Expected entryData(const Bytes& bytes) {
    // The digest makes two results of equal length but different content compare as different.
    return "data of " + std::to_string(bytes.size()) + " bytes, SHA-256 " + hexDigest(SHA256::hash(bytes));
}

struct Case {
    const char* name;
    // A function rather than finished bytes, so an archive is built when its row runs, not when
    // the table is set up.
    std::function<Bytes()> archive;
    Expected expected;
};

/// An archive built by `build` and then changed by `patch`.
std::function<Bytes()> patched(std::function<ZipFixture()> build, std::function<void(ZipFixture&)> patch) {
    // Each call builds a fresh fixture before patching it, so damage done for one row cannot reach
    // another.
    return [build = std::move(build), patch = std::move(patch)] {
        auto fixture = build();
        patch(fixture);
        return fixture.bytes;
    };
}

std::function<Bytes()> centralField(std::function<ZipFixture()> build, std::size_t field, std::uint32_t value,
                                    bool wide = true) {
    return patched(std::move(build), [=](ZipFixture& fixture) {
        // Takes the last central header, which is the only one in the single-entry archives passed
        // in here.
        const std::size_t at = fixture.layout.centralHeaderOffsets.back() + field;
        // The width has to match the field: the name, extra and comment lengths take two bytes,
        // the sizes and the offset four. Writing four bytes to a two-byte field would also destroy
        // its neighbour.
        wide ? fixture.setUInt32(at, value) : fixture.setUInt16(at, static_cast<std::uint16_t>(value));
    });
}

std::function<Bytes()> endField(std::size_t field, std::uint32_t value, bool wide) {
    return patched(deflatedArchive, [=](ZipFixture& fixture) {
        // The end record is patched alone; the headers and the entry data keep their correct
        // values.
        const std::size_t at = fixture.layout.endRecordOffset + field;
        wide ? fixture.setUInt32(at, value) : fixture.setUInt16(at, static_cast<std::uint16_t>(value));
    });
}

std::function<Bytes()> localField(std::size_t field, std::uint16_t value) {
    return patched(deflatedArchive, [=](ZipFixture& fixture) {
        // Changes the local header but not the central one, so the reader must check the lengths
        // in both.
        fixture.setUInt16(fixture.layout.localHeaderOffsets[0] + field, value);
    });
}

std::function<Bytes()> withTrailingBytes(std::size_t count) {
    return [count] {
        Bytes bytes = deflatedArchive().bytes;
        // An end record has 22 fixed bytes and may be followed by a comment of up to 65,535 bytes.
        // With 65,535 added zeros the record still begins inside that window; with one more it
        // falls outside. The comment length in the record is left as it was.
        bytes.resize(bytes.size() + count, 0);
        return bytes;
    };
}

TEST(IngestZIPEntryReaderTest, LooksUpOneEntryOfWellFormedAndMalformedArchives) {
    using enum IngestZIPEntryError;
    // A stored block adds 5 bytes to its content, so 9,995 bytes become 10,000. The ratio limit of
    // 200 then falls exactly on a declared size of 2,000,000, and the rows below test that value
    // and the next one. The assertion ends the test if this base is wrong.
    const Bytes tenThousandCompressed = storedDeflateBlock(pseudoRandomBytes(9'995));
    ASSERT_EQ(tenThousandCompressed.size(), 10'000u);

    // Limits are mostly tested one step past the allowed value, such as 2,049 entries or a name of
    // 1,025 bytes. The expected error also tells apart checks that guard the same field: a name
    // length of 1,025 is entryTooLarge, while 1,024 passes that limit and fails because it runs
    // past the directory.
    const Case cases[] = {
        {"deflated entry", [] { return deflatedArchive().bytes; }, entryData(sampleContent())},
        {"stored entry", [] { return storedArchive().bytes; }, entryData(sampleContent())},
        {"the wanted entry after another one",
         [] {
             return makeZipArchive({zipEntry("[Content_Types].xml", bytesOf("<Types/>")),
                                    zipEntry(std::string(wanted), sampleContent())})
                 .bytes;
         },
         entryData(sampleContent())},
        {"no entry of that name",
         [] { return makeZipArchive({zipEntry("xl/sharedstrings.bin", {1})}).bytes; }, noEntry()},
        {"no entries at all", [] { return makeZipArchive({}).bytes; }, noEntry()},

        {"shorter than an end record", [] { return Bytes(21, 0); }, error(malformedArchive)},
        {"end record just inside the search window", withTrailingBytes(65'535), entryData(sampleContent())},
        {"end record outside the search window", withTrailingBytes(65'536), error(malformedArchive)},
        {"entry count at the ZIP64 marker", endField(ZipLayout::endEntryCount, 0xFFFF, false),
         error(unsupportedZIP64)},
        {"directory size at the ZIP64 marker", endField(ZipLayout::endDirectorySize, 0xFFFFFFFF, true),
         error(unsupportedZIP64)},
        {"directory offset at the ZIP64 marker", endField(ZipLayout::endDirectoryOffset, 0xFFFFFFFF, true),
         error(unsupportedZIP64)},
        {"more than 2,048 entries", endField(ZipLayout::endEntryCount, 2'049, false), error(entryTooLarge)},
        {"central directory past the end", endField(ZipLayout::endDirectorySize, 0x10000, true),
         error(malformedArchive)},
        {"more entries counted than headers present",
         patched([] { return makeZipArchive({zipEntry("a.xml", {1})}); },
                 [](ZipFixture& fixture) {
                     // The archive holds one header, so a count of 2 sends the reader on after the
                     // directory has been used up.
                     fixture.setUInt16(fixture.layout.endRecordOffset + ZipLayout::endEntryCount, 2);
                 }),
         error(malformedArchive)},
        {"wrong header signature before the wanted entry",
         patched(
             [] {
                 // The wanted entry comes second and is intact. The lookup must still fail, which
                 // shows that a bad header is not skipped.
                 return makeZipArchive(
                     {zipEntry("a.xml", {1}), zipEntry(std::string(wanted), sampleContent())});
             },
             [](ZipFixture& fixture) {
                 // The correct signature is 0x02014b50, so this differs from it in a single bit.
                 fixture.setUInt32(fixture.layout.centralHeaderOffsets[0], 0x02014b51);
             }),
         error(malformedArchive)},
        {"compressed size at the ZIP64 marker",
         centralField(deflatedArchive, ZipLayout::centralCompressedSize, 0xFFFFFFFF),
         error(unsupportedZIP64)},
        {"uncompressed size at the ZIP64 marker",
         centralField(deflatedArchive, ZipLayout::centralUncompressedSize, 0xFFFFFFFF),
         error(unsupportedZIP64)},
        {"local header offset at the ZIP64 marker",
         centralField(deflatedArchive, ZipLayout::centralLocalHeaderOffset, 0xFFFFFFFF),
         error(unsupportedZIP64)},
        {"name longer than 1,024 bytes",
         centralField(deflatedArchive, ZipLayout::centralNameLength, 1'025, false), error(entryTooLarge)},
        {"extra field longer than 4,096 bytes",
         centralField(deflatedArchive, ZipLayout::centralExtraLength, 4'097, false), error(entryTooLarge)},
        {"comment longer than 4,096 bytes",
         centralField(deflatedArchive, ZipLayout::centralCommentLength, 4'097, false), error(entryTooLarge)},
        {"name reaching past the central directory",
         centralField(deflatedArchive, ZipLayout::centralNameLength, 1'024, false), error(malformedArchive)},
        {"extra field reaching past the central directory",
         patched([] { return makeZipArchive({zipEntry("a.xml", {1})}); },
                 [](ZipFixture& fixture) {
                     // A length of 100 is well under the 4,096 limit, so only the check against
                     // the end of the directory can reject it.
                     fixture.setUInt16(fixture.layout.centralHeaderOffsets[0] + ZipLayout::centralExtraLength,
                                       100);
                 }),
         error(malformedArchive)},
        {"name that is not UTF-8",
         [] {
             // The bytes FF and FE cannot occur in UTF-8. The bad name belongs to another entry,
             // yet it fails the whole lookup.
             return makeZipArchive(
                        {zipEntry("\xff\xfe.xml", {1}), zipEntry(std::string(wanted), sampleContent())})
                 .bytes;
         },
         error(malformedArchive)},
        {"stored entry whose sizes differ",
         centralField(storedArchive, ZipLayout::centralUncompressedSize,
                      static_cast<std::uint32_t>(sampleContent().size() + 1)),
         error(malformedArchive)},
        {"compression method 12", [] { return archiveWithMethodNumber(12).bytes; },
         error(unsupportedCompressionMethod)},
        {"wrong local header signature",
         patched(deflatedArchive,
                 [](ZipFixture& fixture) { fixture.setUInt32(fixture.layout.localHeaderOffsets[0], 0); }),
         error(malformedArchive)},
        {"local header past the end",
         patched(deflatedArchive,
                 [](ZipFixture& fixture) {
                     // The fixed part of a local header takes 30 bytes. Starting 29 bytes before
                     // the end leaves it one byte short.
                     fixture.setUInt32(
                         fixture.layout.centralHeaderOffsets[0] + ZipLayout::centralLocalHeaderOffset,
                         static_cast<std::uint32_t>(fixture.bytes.size() - 29));
                 }),
         error(malformedArchive)},
        {"local name longer than 1,024 bytes", localField(ZipLayout::localNameLength, 1'025),
         error(entryTooLarge)},
        {"local extra field longer than 4,096 bytes", localField(ZipLayout::localExtraLength, 4'097),
         error(entryTooLarge)},
        {"entry data past the end",
         patched(storedArchive,
                 [](ZipFixture& fixture) {
                     // Both sizes are set to 100,000 because a stored entry with unequal sizes is
                     // rejected for that reason alone. The value is under the 2,000,000 limit, so
                     // what remains wrong is the reach past the end.
                     fixture.setUInt32(
                         fixture.layout.centralHeaderOffsets[0] + ZipLayout::centralCompressedSize, 100'000);
                     fixture.setUInt32(
                         fixture.layout.centralHeaderOffsets[0] + ZipLayout::centralUncompressedSize,
                         100'000);
                 }),
         error(malformedArchive)},
        {"compressed size above 2,000,000",
         patched(storedArchive,
                 [](ZipFixture& fixture) {
                     fixture.setUInt32(
                         fixture.layout.centralHeaderOffsets[0] + ZipLayout::centralCompressedSize,
                         2'000'001);
                     // The sizes now differ, which for a stored entry would give malformedArchive.
                     // Expecting entryTooLarge shows that the limit on the compressed size is
                     // tested before that comparison.
                     fixture.setUInt32(
                         fixture.layout.centralHeaderOffsets[0] + ZipLayout::centralUncompressedSize, 1);
                 }),
         error(entryTooLarge)},
        {"declared size above 8,000,000",
         centralField(deflatedArchive, ZipLayout::centralUncompressedSize, 8'000'001), error(entryTooLarge)},
        {"declared size above 200 times the compressed size",
         [&] { return archiveWithRawData(tenThousandCompressed, 2'000'001).bytes; },
         error(suspiciousCompression)},
        {"declared size of exactly 200 times the compressed size",
         [&] { return archiveWithRawData(tenThousandCompressed, 2'000'000).bytes; },
         entryData(pseudoRandomBytes(9'995))},
        {"declared size 0 gives the real inflated length",
         [] { return archiveWithRawData(rawDeflate(Bytes(100'000, 'a')), 0).bytes; },
         entryData(Bytes(100'000, 'a'))},
        {"deflate stream cut short",
         [] {
             const Bytes whole = rawDeflate(pseudoRandomBytes(20'000));
             // Half of the stream is kept while the full 20,000 bytes are declared, so the input
             // runs out before the final block ends.
             return archiveWithRawData(Bytes(whole.begin(), whole.begin() + whole.size() / 2), 20'000).bytes;
         },
         error(malformedArchive)},
        {"deflate data with a reserved block type",
         [] { return archiveWithRawData(Bytes(8, 0xFF), 8).bytes; }, error(malformedArchive)},
        {"deflate stream inflating beyond 8,000,000 bytes",
         [] { return archiveWithRawData(rawDeflate(Bytes(8'000'001, 0)), 0).bytes; }, error(entryTooLarge)},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside the try block, so an exception from a helper is not taken for an answer of
        // the reader.
        const Bytes archive = c.archive();
        Expected actual;
        try {
            const auto data = zipEntryData(wanted, archive);
            // An empty optional means that the archive was readable but has no such entry, which
            // is not the same as an entry without bytes.
            actual = data ? entryData(*data) : noEntry();
        } catch (const IngestZIPEntryException& exception) {
            actual = error(exception.error());
        }
        EXPECT_EQ(actual, c.expected);
    }
}

TEST(IngestZIPEntryReaderTest, LittleEndianReadsAreBoundsChecked) {
    const Bytes bytes{0x01, 0x02, 0x03, 0x04, 0x05};
    // Offset 3 is the last at which two of the five bytes can be read, and offset 1 the last for
    // four. The failing reads below start one further, at a negative offset, or at the largest
    // 64-bit value, where adding the width would overflow.
    EXPECT_EQ(readLittleEndianUInt16(bytes, 3), 0x0504);
    EXPECT_EQ(readLittleEndianUInt32(bytes, 1), 0x05040302u);
    const std::function<void()> outOfRange[] = {
        [&] { readLittleEndianUInt16(bytes, 4); },
        [&] { readLittleEndianUInt16(bytes, -1); },
        [&] { readLittleEndianUInt32(bytes, 2); },
        [&] { readLittleEndianUInt32(bytes, std::numeric_limits<std::int64_t>::max()); },
    };
    for (const auto& read : outOfRange) {
        try {
            read();
            // Reached when the read returns without throwing. The failure is recorded without
            // leaving the loop, so the remaining reads are still tried.
            ADD_FAILURE() << "expected malformedArchive";
        } catch (const IngestZIPEntryException& exception) {
            EXPECT_EQ(exception.error(), IngestZIPEntryError::malformedArchive);
        }
    }
}

TEST(IngestZIPEntryReaderTest, EntryReadAndInflateCheckTheirArguments) {
    const auto errorOf = [](const std::function<void()>& operation) -> std::optional<IngestZIPEntryError> {
        try {
            operation();
        } catch (const IngestZIPEntryException& exception) {
            return exception.error();
        }
        // No exception gives an empty optional, which equals no error value, so a call that
        // wrongly succeeds fails its comparison.
        return std::nullopt;
    };
    const Bytes archive = storedArchive().bytes;
    // In each of these three calls one number is negative and the others are not, so the error can
    // be traced to that argument.
    EXPECT_EQ(errorOf([&] { readZIPEntryData(archive, 0, 0, -1, 4); }),
              IngestZIPEntryError::malformedArchive);
    EXPECT_EQ(errorOf([&] { readZIPEntryData(archive, 0, 0, 4, -1); }),
              IngestZIPEntryError::malformedArchive);
    EXPECT_EQ(errorOf([&] { readZIPEntryData(archive, -1, 0, 4, 4); }),
              IngestZIPEntryError::malformedArchive);

    // Empty input returns empty data even though the declared size is over the limit, so that case
    // is settled first.
    EXPECT_TRUE(inflateZIPEntry({}, 8'000'001).empty());
    // This size also exceeds 200 times the 10 input bytes. Expecting entryTooLarge fixes the
    // order: the absolute limit comes before the ratio.
    EXPECT_EQ(errorOf([] { inflateZIPEntry(Bytes(10, 0), 8'000'001); }), IngestZIPEntryError::entryTooLarge);
    EXPECT_EQ(errorOf([] { inflateZIPEntry(Bytes(2'000'001, 0), 0); }), IngestZIPEntryError::entryTooLarge);
    // Ten bytes allow a declared size of 10 * 200 = 2,000, so 2,001 is the first value refused.
    EXPECT_EQ(errorOf([] { inflateZIPEntry(Bytes(10, 0), 2'001); }),
              IngestZIPEntryError::suspiciousCompression);
    // A declared size far below the real one only sizes the first buffer.
    EXPECT_EQ(inflateZIPEntry(rawDeflate(Bytes(50'000, 'x')), 1), Bytes(50'000, 'x'));
}

}  // namespace
}  // namespace inkvault
