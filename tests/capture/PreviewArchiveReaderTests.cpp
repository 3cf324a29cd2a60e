/*
 * Checks the preview extractor's ZIP reading stage by stage: finding the end record, walking the
 * central directory, reading one entry through its local header, and inflating. Most archive tests
 * build a small valid archive with `ZipWriter`, alter one field through the writer or by patching
 * bytes at an offset from `ZipLayout`, and compare the resulting error with the expected one. An
 * expected `nullopt` means that nothing was refused. Limits are mostly tried in pairs, the last
 * accepted value and the first refused one, and the altered values are chosen so that the check
 * under test is the one that answers.
 */
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "InkvaultCore/capture/ZipEndOfCentralDirectory.hpp"
#include "tests/support/ZipWriter.hpp"

namespace inkvault {
namespace {

using testing::putUInt16;
using testing::putUInt32;
using testing::rawDeflate;
using testing::ZipEntrySpec;
using testing::ZipLayout;
using testing::ZipMethod;
using testing::ZipWriter;
using Reader = PreviewExtractor;  // the extractor's own ZIP reader
using enum PreviewArchiveError;

// Gives `nullopt` when the body finishes. An exception of another type is not caught, so it fails
// the test instead of passing for an archive error.
std::optional<PreviewArchiveError> errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const PreviewArchiveFailure& failure) {
        return failure.error();
    }
    return std::nullopt;
}

std::optional<PreviewArchiveError> directoryError(const Bytes& archive) {
    return errorOf([&] { Reader::centralDirectoryEntries(archive); });
}

// The data itself is dropped, and a name that is not in the archive also gives `nullopt`, so
// callers must ask for an entry that exists.
std::optional<PreviewArchiveError> entryError(const Bytes& archive, std::string_view name) {
    return errorOf([&] { Reader::entryData(name, archive); });
}

// The generator's output is fixed by the standard, so a seed gives the same bytes on every run.
// Such bytes hardly compress, which keeps their deflated size close to their real size.
Bytes sequence(std::size_t size, std::uint32_t seed = 7) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

// A deflate stream of `size` zero bytes followed by padding, so that the ratio test sees
// `compressedSize` bytes of input while the stream still inflates to `size` bytes.
Bytes paddedZeroStream(std::size_t size, std::size_t compressedSize) {
    Bytes stream = rawDeflate(Bytes(size, 0));
    // If the stream were longer than `compressedSize`, the `resize` below would cut it rather than
    // pad it, and the tests would then see a broken stream.
    EXPECT_LE(stream.size(), compressedSize);
    // The padding comes after the final block, where an inflater has already stopped.
    stream.resize(compressedSize, 0);
    return stream;
}

TEST(ZipEndOfCentralDirectoryTest, FindsTheLastSignatureWithinTheSearchWindow) {
    // One byte short of the 22-byte record, the smallest a ZIP file can end with.
    EXPECT_FALSE(findEndOfCentralDirectory(Bytes(21, 0)));
    EXPECT_FALSE(findEndOfCentralDirectory(Bytes(4000, 0)));

    Bytes archive(22, 0);
    putUInt32(archive, 0, 0x06054b50);
    EXPECT_EQ(findEndOfCentralDirectory(archive), 0u);

    // Two signatures: the later one wins, even inside what could be the first record's comment.
    Bytes twice(100, 0);
    putUInt32(twice, 10, 0x06054b50);
    putUInt32(twice, 60, 0x06054b50);
    EXPECT_EQ(findEndOfCentralDirectory(twice), 60u);

    // A signature within the last 22 bytes is no record: the record needs 22 bytes.
    Bytes tooLate(100, 0);
    // Only 10 bytes remain from offset 90; in 100 bytes the last possible start is 78.
    putUInt32(tooLate, 90, 0x06054b50);
    EXPECT_FALSE(findEndOfCentralDirectory(tooLate));

    // The window is the final 65,557 bytes.
    Bytes edge(70'000, 0);
    // 65,557 is the 22-byte record plus the longest comment a 16-bit length allows, 65,535. In
    // 70,000 bytes the first offset searched is therefore 4,443, and 4,442 below is just outside.
    putUInt32(edge, 70'000 - 65'557, 0x06054b50);
    EXPECT_EQ(findEndOfCentralDirectory(edge), 70'000u - 65'557u);
    Bytes outside(70'000, 0);
    putUInt32(outside, 70'000 - 65'558, 0x06054b50);
    EXPECT_FALSE(findEndOfCentralDirectory(outside));
}

TEST(PreviewArchiveDirectoryTest, ReadsEveryEntryInOrder) {
    ZipWriter zip;
    zip.add("word/document.xml", "<w:document/>");
    zip.add("docProps/app.xml", std::string(500, 'a'), ZipMethod::stored);
    auto& commented = zip.add("media/é.bin", "x", ZipMethod::stored);
    // In the central record these bytes and the comment follow the name, so the filename check
    // below also shows that the name ends at its own length.
    commented.centralExtra = Bytes(12, 1);
    commented.comment = bytesOf("a comment");
    ZipLayout layout;
    const Bytes archive = zip.build(&layout);

    const auto entries = Reader::centralDirectoryEntries(archive);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].filename, "word/document.xml");
    EXPECT_EQ(entries[0].compressionMethod, 8);
    EXPECT_EQ(entries[0].uncompressedSize, 13);
    EXPECT_EQ(entries[0].localHeaderOffset, 0);
    EXPECT_EQ(entries[1],
              (Reader::ZIPCentralDirectoryEntry{"docProps/app.xml", 0, 500, 500,
                                                static_cast<std::int64_t>(layout.localHeaderOffsets[1])}));
    EXPECT_EQ(entries[2].filename, "media/é.bin");
    EXPECT_EQ(Reader::zipEntryNames(archive),
              (std::vector<std::string>{"word/document.xml", "docProps/app.xml", "media/é.bin"}));
    EXPECT_EQ(Reader::entryData("docProps/app.xml", archive), Bytes(500, 'a'));
    EXPECT_EQ(Reader::entryData("word/document.xml", archive), bytesOf("<w:document/>"));
    // Names are compared case-sensitively, and a missing entry is an empty result, not a failure.
    EXPECT_EQ(Reader::entryData("word/Document.xml", archive), std::nullopt);
}

TEST(PreviewArchiveDirectoryTest, TheFirstOfTwoEntriesWithOneNameIsRead) {
    ZipWriter zip;
    zip.add("a.txt", "first");
    zip.add("a.txt", "second");
    EXPECT_EQ(Reader::entryData("a.txt", zip.build()), bytesOf("first"));
}

TEST(PreviewArchiveDirectoryTest, EntryCountBounds) {
    EXPECT_TRUE(Reader::centralDirectoryEntries(ZipWriter().build()).empty());

    // A count of 0 is an empty list whatever the rest of the record says.
    ZipWriter zeroCount;
    zeroCount.add("a.txt", "a");
    // The entry's records are still written; only the count in the end record says 0.
    zeroCount.entryCountField = 0;
    EXPECT_TRUE(Reader::centralDirectoryEntries(zeroCount.build()).empty());

    ZipWriter full;
    for (int i = 0; i < 2048; ++i) {
        full.add("e" + std::to_string(i), "", ZipMethod::stored);
    }
    EXPECT_EQ(Reader::centralDirectoryEntries(full.build()).size(), 2048u);
    // The same writer is built again with one entry more, so the count of 2049 is the only thing
    // that turns acceptance into refusal.
    full.add("e2048", "", ZipMethod::stored);
    EXPECT_EQ(directoryError(full.build()), entryTooLarge);
}

TEST(PreviewArchiveDirectoryTest, ZIP64MarkersAreRefused) {
    const auto variant = [](const std::function<void(ZipWriter&)>& change) {
        ZipWriter zip;
        zip.add("a.txt", "alpha");
        change(zip);
        return directoryError(zip.build());
    };
    // 0xFFFF is also over the limit of 2048 entries, so this result shows that the marker is
    // looked for before the limit is applied.
    EXPECT_EQ(variant([](ZipWriter& zip) { zip.entryCountField = 0xFFFF; }), unsupportedZIP64);
    EXPECT_EQ(variant([](ZipWriter& zip) { zip.centralDirectorySizeField = 0xFFFFFFFF; }), unsupportedZIP64);
    EXPECT_EQ(variant([](ZipWriter& zip) { zip.centralDirectoryOffsetField = 0xFFFFFFFF; }),
              unsupportedZIP64);
    // From here on the markers sit in an entry's central header, so they are met during the walk
    // and not in the end record.
    EXPECT_EQ(variant([](ZipWriter& zip) { zip.entries()[0].compressedSizeField = 0xFFFFFFFF; }),
              unsupportedZIP64);
    EXPECT_EQ(variant([](ZipWriter& zip) { zip.entries()[0].uncompressedSizeField = 0xFFFFFFFF; }),
              unsupportedZIP64);
    EXPECT_EQ(variant([](ZipWriter& zip) { zip.entries()[0].localHeaderOffsetField = 0xFFFFFFFF; }),
              unsupportedZIP64);
    // The unchanged archive must pass, or the errors above would prove nothing about the changed
    // fields.
    EXPECT_EQ(variant([](ZipWriter&) {}), std::nullopt);
}

TEST(PreviewArchiveDirectoryTest, HeaderFieldLimits) {
    struct Case {
        const char* what;
        std::function<void(ZipEntrySpec&)> change;
        std::optional<PreviewArchiveError> expected;
    };
    const Case cases[] = {
        {"name of 1024 bytes", [](ZipEntrySpec& e) { e.name = std::string(1024, 'n'); }, std::nullopt},
        {"name of 1025 bytes", [](ZipEntrySpec& e) { e.name = std::string(1025, 'n'); }, entryTooLarge},
        {"extra field of 4096 bytes", [](ZipEntrySpec& e) { e.centralExtra = Bytes(4096, 0); }, std::nullopt},
        {"extra field of 4097 bytes", [](ZipEntrySpec& e) { e.centralExtra = Bytes(4097, 0); },
         entryTooLarge},
        {"comment of 4096 bytes", [](ZipEntrySpec& e) { e.comment = Bytes(4096, 'c'); }, std::nullopt},
        {"comment of 4097 bytes", [](ZipEntrySpec& e) { e.comment = Bytes(4097, 'c'); }, entryTooLarge},
        {"name that is not UTF-8",
         [](ZipEntrySpec& e) {
             // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte (0x80 to 0xBF).
             e.nameBytes = Bytes{'a', 0xC3, 0x28};
         },
         malformedArchive},
        {"overlong UTF-8 name",
         [](ZipEntrySpec& e) {
             // These two bytes would decode to 0x2F, the slash, which UTF-8 requires to be written
             // in one byte. Accepting them would give one name two spellings.
             e.nameBytes = Bytes{0xC0, 0xAF};
         },
         malformedArchive},
        {"surrogate in name",
         [](ZipEntrySpec& e) {
             // Decodes to U+D800, a surrogate, which UTF-8 may not carry.
             e.nameBytes = Bytes{0xED, 0xA0, 0x80};
         },
         malformedArchive},
        {"wrong central signature", [](ZipEntrySpec& e) { e.centralSignature = 0x02014b51; },
         malformedArchive},
    };
    for (const auto& c : cases) {
        ZipWriter zip;
        // A valid entry goes first, so the reader has to step over one header correctly before it
        // meets the altered one.
        zip.add("first.txt", "first");
        ZipEntrySpec entry;
        entry.name = "second.txt";
        entry.data = bytesOf("second");
        c.change(entry);
        zip.add(entry);
        EXPECT_EQ(directoryError(zip.build()), c.expected) << c.what;
    }
}

TEST(PreviewArchiveDirectoryTest, EveryRangeIsCheckedAgainstItsBound) {
    ZipWriter zip;
    zip.add("a.txt", "alpha");
    zip.add("b.txt", "beta");
    ZipLayout layout;
    const Bytes archive = zip.build(&layout);
    // The end record directly follows the directory, so the difference of the two offsets is the
    // directory's size.
    const auto directorySize =
        static_cast<std::uint32_t>(layout.endRecordOffset - layout.centralDirectoryOffset);
    // Patches a copy, so the cases stay independent and each starts from the valid archive.
    const auto patched = [&](const std::function<void(Bytes&)>& change) {
        Bytes copy = archive;
        change(copy);
        return directoryError(copy);
    };

    // Without its last byte the end record has 21 bytes left and no longer counts as one.
    EXPECT_EQ(directoryError(Bytes(archive.begin(), archive.end() - 1)), malformedArchive) << "no end record";
    // The recorded offsets now point four bytes too far, so the walk does not begin at a header
    // signature.
    EXPECT_EQ(directoryError(Bytes(archive.begin() + 4, archive.end())), malformedArchive)
        << "offsets shifted";
    // Just below the ZIP64 marker 0xFFFFFFFF, so the range check has to answer.
    EXPECT_EQ(patched([&](Bytes& b) { putUInt32(b, layout.endRecordOffset + 16, 0xFFFFFFF0); }),
              malformedArchive)
        << "directory starts past the blob";
    // Only the 22-byte end record follows the directory, so 23 more bytes end exactly one byte
    // past the blob.
    EXPECT_EQ(patched([&](Bytes& b) { putUInt32(b, layout.endRecordOffset + 12, directorySize + 23); }),
              malformedArchive)
        << "directory ends past the blob";
    // A central header has 46 fixed bytes; 45 is one too few.
    EXPECT_EQ(patched([&](Bytes& b) { putUInt32(b, layout.endRecordOffset + 12, 45); }), malformedArchive)
        << "first fixed header does not fit";
    // Leaves four bytes for the five of "a.txt".
    EXPECT_EQ(patched([&](Bytes& b) { putUInt32(b, layout.endRecordOffset + 12, 46 + 4); }), malformedArchive)
        << "name reaches past the directory";
    EXPECT_EQ(patched([&](Bytes& b) { putUInt32(b, layout.endRecordOffset + 12, directorySize - 1); }),
              malformedArchive)
        << "last name reaches past the directory";
    // Offset 30 holds the extra field's length. 1000 is within the limit of 4096, so only the
    // directory's end can refuse it.
    EXPECT_EQ(patched([&](Bytes& b) { putUInt16(b, layout.centralHeaderOffsets[1] + 30, 1000); }),
              malformedArchive)
        << "extra field reaches past the directory";
    // Offset 32 holds the comment's length. 300 is an allowed length, but the second header would
    // then start beyond the directory.
    EXPECT_EQ(patched([&](Bytes& b) { putUInt16(b, layout.centralHeaderOffsets[0] + 32, 300); }),
              malformedArchive)
        << "comment leads the walk past the directory";
    EXPECT_EQ(patched([&](Bytes& b) { putUInt16(b, layout.endRecordOffset + 10, 3); }), malformedArchive)
        << "more entries counted than present";
    EXPECT_EQ(patched([](Bytes&) {}), std::nullopt);
}

ZipEntrySpec entryNamedE(Bytes data, ZipMethod method,
                         const std::function<void(ZipEntrySpec&)>& change = {}) {
    ZipEntrySpec entry;
    entry.name = "e";
    entry.data = std::move(data);
    entry.method = method;
    // The default argument is an empty function, and calling one throws.
    if (change) {
        change(entry);
    }
    return entry;
}

TEST(PreviewArchiveEntryTest, SizeAndRatioBounds) {
    constexpr auto stored = ZipMethod::stored;
    constexpr auto deflated = ZipMethod::deflated;
    struct Case {
        const char* what;
        // A function rather than a finished entry, so that data of several megabytes is built only
        // when its case runs.
        std::function<ZipEntrySpec()> entry;
        std::optional<PreviewArchiveError> expected;
    };
    const Case cases[] = {
        {"stored 1,000,000 bytes", [] { return entryNamedE(sequence(1'000'000), stored); }, std::nullopt},
        {"stored 1,000,001 bytes", [] { return entryNamedE(sequence(1'000'001), stored); }, entryTooLarge},
        {"declares 8,000,000 bytes from 40,000",
         [] {
             // 8,000,000 / 40,000 is exactly 200, so this entry sits on the size limit and on the
             // ratio limit at once.
             return entryNamedE(Bytes(8'000'000, 0), deflated,
                                [](ZipEntrySpec& e) { e.payload = paddedZeroStream(8'000'000, 40'000); });
         },
         std::nullopt},
        {"declares 8,000,001 bytes",
         [] {
             return entryNamedE(Bytes(8'000'000, 0), deflated, [](ZipEntrySpec& e) {
                 // One more compressed byte keeps the ratio just under 200, so the declared size
                 // is what gets the entry refused.
                 e.payload = paddedZeroStream(8'000'000, 40'001);
                 e.uncompressedSizeField = 8'000'001;
             });
         },
         entryTooLarge},
        // 1 to 200 passes the ratio test; a stored entry's sizes must then agree.
        {"1 byte declaring 200",
         [] {
             return entryNamedE(bytesOf("x"), stored, [](ZipEntrySpec& e) { e.uncompressedSizeField = 200; });
         },
         malformedArchive},
        {"1 byte declaring 201",
         [] {
             // 201 to 1 is the first whole ratio refused, and it is reported ahead of the mismatch
             // between the stored sizes.
             return entryNamedE(bytesOf("x"), stored, [](ZipEntrySpec& e) { e.uncompressedSizeField = 201; });
         },
         suspiciousCompression},
        {"0 compressed bytes declaring 1000: no ratio test",
         [] { return entryNamedE({}, stored, [](ZipEntrySpec& e) { e.uncompressedSizeField = 1000; }); },
         malformedArchive},
        {"stored with sizes 5 and 6",
         [] {
             return entryNamedE(bytesOf("12345"), stored,
                                [](ZipEntrySpec& e) { e.uncompressedSizeField = 6; });
         },
         malformedArchive},
        {"method 12",
         [] { return entryNamedE(bytesOf("12345"), deflated, [](ZipEntrySpec& e) { e.methodField = 12; }); },
         unsupportedCompressionMethod},
        {"local extra field of 4096 bytes",
         [] {
             return entryNamedE(bytesOf("x"), deflated,
                                [](ZipEntrySpec& e) { e.localExtra = Bytes(4096, 0); });
         },
         std::nullopt},
        {"local extra field of 4097 bytes",
         [] {
             return entryNamedE(bytesOf("x"), deflated,
                                [](ZipEntrySpec& e) { e.localExtra = Bytes(4097, 0); });
         },
         entryTooLarge},
        {"wrong local signature",
         [] {
             return entryNamedE(bytesOf("x"), deflated,
                                [](ZipEntrySpec& e) { e.localSignature = 0x04034b55; });
         },
         malformedArchive},
        {"local header past the blob",
         [] {
             // About 16.7 million: far past this small archive, yet not the ZIP64 marker.
             return entryNamedE(bytesOf("x"), deflated,
                                [](ZipEntrySpec& e) { e.localHeaderOffsetField = 0x00FFFFFF; });
         },
         malformedArchive},
        {"data past the blob",
         [] {
             return entryNamedE(bytesOf("x"), stored,
                                [](ZipEntrySpec& e) { e.compressedSizeField = 100'000; });
         },
         malformedArchive},
    };
    for (const auto& c : cases) {
        ZipWriter zip;
        zip.add(c.entry());
        EXPECT_EQ(entryError(zip.build(), "e"), c.expected) << c.what;
    }
}

TEST(PreviewArchiveEntryTest, LocalHeaderBoundsAreCheckedAgainstTheBlob) {
    ZipWriter zip;
    zip.add("e", "payload", ZipMethod::stored);
    ZipLayout layout;
    const Bytes archive = zip.build(&layout);
    // The only entry's local header starts the blob, so field offsets within the header (26 for
    // the name's length, 28 for the extra field's) are also offsets in the archive.
    const auto patched = [&](std::size_t offset, std::uint16_t value) {
        Bytes copy = archive;
        putUInt16(copy, offset, value);
        return entryError(copy, "e");
    };
    EXPECT_EQ(patched(26, 1025), entryTooLarge) << "local name over 1024 bytes";
    EXPECT_EQ(patched(26, 1024), malformedArchive) << "local name of 1024 bytes leaves no room for the data";
    EXPECT_EQ(patched(28, 4096), malformedArchive) << "extra field pushes the data past the blob";
    // The extra field is already empty, so this leaves the archive valid and serves as the
    // control.
    EXPECT_EQ(patched(28, 0), std::nullopt);

    // The data's compressed size, from the central directory, runs past the blob's end.
    Bytes longer = archive;
    // Both sizes get the same value, so the stored sizes agree and the ratio is 1. The data starts
    // after the 30-byte header and the one-byte name, so a length equal to the whole blob must
    // overrun it.
    putUInt32(longer, layout.centralHeaderOffsets[0] + 20, static_cast<std::uint32_t>(archive.size()));
    putUInt32(longer, layout.centralHeaderOffsets[0] + 24, static_cast<std::uint32_t>(archive.size()));
    EXPECT_EQ(entryError(longer, "e"), malformedArchive);
}

TEST(PreviewArchiveEntryTest, ReadEntryDataChecksItsArguments) {
    ZipWriter zip;
    zip.add("e", "payload", ZipMethod::stored);
    const Bytes archive = zip.build();
    // The arguments after the archive are the local header's offset, the method and the two sizes;
    // "payload" has 7 bytes.
    EXPECT_EQ(Reader::readEntryData(archive, 0, 0, 7, 7), bytesOf("payload"));
    EXPECT_EQ(errorOf([&] { Reader::readEntryData(archive, -1, 0, 7, 7); }), malformedArchive);
    EXPECT_EQ(errorOf([&] { Reader::readEntryData(archive, 0, 0, -7, 7); }), malformedArchive);
    // Offset 1 is inside the blob but not at a header, so the signature does not match.
    EXPECT_EQ(errorOf([&] { Reader::readEntryData(archive, 1, 0, 7, 7); }), malformedArchive);
}

TEST(PreviewArchiveInflateTest, InflatesAndGrowsItsBuffer) {
    EXPECT_TRUE(Reader::inflateEntry({}, 8'000'000'000).empty()) << "empty input comes before every test";

    Bytes text = sequence(300'000);
    // Reducing the bytes to 26 letters makes them compressible, so the output is clearly longer
    // than the stream.
    for (auto& byte : text) {
        byte = static_cast<std::uint8_t>('a' + byte % 26);
    }
    const Bytes stream = rawDeflate(text);
    EXPECT_EQ(Reader::inflateEntry(stream, 0), text) << "a declared size of 0 passes the ratio test";
    EXPECT_EQ(Reader::inflateEntry(stream, static_cast<std::int64_t>(text.size())), text);
    EXPECT_EQ(Reader::inflateEntry(stream, 10), text) << "the produced size is not compared";

    // Nearly incompressible input, with a declared size far too small: the whole content must
    // still come out.
    const Bytes noise = sequence(50'000, 3);
    EXPECT_EQ(Reader::inflateEntry(rawDeflate(noise), 1), noise);
}

TEST(PreviewArchiveInflateTest, Limits) {
    const Bytes stream = rawDeflate(bytesOf("hello hello hello"));
    // The short stream would fail the ratio test as well, so this shows that the size limit comes
    // first.
    EXPECT_EQ(errorOf([&] { Reader::inflateEntry(stream, 8'000'001); }), entryTooLarge);
    EXPECT_EQ(errorOf([&] { Reader::inflateEntry(Bytes(1'000'001, 0), 0); }), entryTooLarge);
    // Ten bytes may declare at most 10 * 200 = 2000.
    EXPECT_EQ(errorOf([&] { Reader::inflateEntry(Bytes(10, 0), 2001); }), suspiciousCompression);
    // Ten zero bytes are not a valid DEFLATE stream, so an error is still expected here; the check
    // is only that the ratio is not the reason.
    EXPECT_NE(errorOf([&] { Reader::inflateEntry(Bytes(10, 0), 2000); }), suspiciousCompression);
    // The low three bits of 0xFF announce a final block of the reserved type 3, which an inflater
    // must reject.
    EXPECT_EQ(errorOf([&] { Reader::inflateEntry(Bytes{0xFF, 0xFF, 0xFF}, 0); }), malformedArchive);

    // The cut removes the end-of-block code, so the input runs out before the stream has ended.
    const Bytes cut(stream.begin(), stream.end() - 3);
    EXPECT_EQ(errorOf([&] { Reader::inflateEntry(cut, 0); }), malformedArchive) << "stream cut short";
}

TEST(PreviewArchiveInflateTest, OutputIsBoundedWhateverTheDeclaredSize) {
    const Bytes exactly = paddedZeroStream(8'000'000, 40'000);
    EXPECT_EQ(Reader::inflateEntry(exactly, 100).size(), 8'000'000u) << "8,000,000 bytes are allowed";

    // One byte of output more than above, with the same input length and the same harmless
    // declared size.
    const Bytes bomb = paddedZeroStream(8'000'001, 40'000);
    EXPECT_EQ(errorOf([&] { Reader::inflateEntry(bomb, 100); }), entryTooLarge);

    // Through the archive: an entry that declares little but inflates past the limit.
    ZipWriter zip;
    auto& hidden = zip.add("bomb", Bytes(9'000'000, 0));
    hidden.payload = paddedZeroStream(9'000'000, 45'000);
    // Declares 1000 bytes from 45,000, which passes the size and ratio tests, so only the count of
    // bytes actually produced can stop this entry.
    hidden.uncompressedSizeField = 1000;
    EXPECT_EQ(entryError(zip.build(), "bomb"), entryTooLarge);
}

}  // namespace
}  // namespace inkvault
