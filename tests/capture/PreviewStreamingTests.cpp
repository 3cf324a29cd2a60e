// Reading blobs piece by piece: the byte sources, and a preview that reads no further than it can
// still change, while it still reads what could make it unreadable. What the previews hold is held
// to the recorded ones by PreviewGoldenTests.cpp.

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include <gtest/gtest.h>
#include <unistd.h>

#include "InkvaultCore/capture/ByteSource.hpp"
#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "platform/SafeFileIO.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/ZipWriter.hpp"

namespace inkvault {
namespace {

using testing::TemporaryDirectory;
using testing::ZipMethod;
using testing::ZipWriter;

/// A source that counts the bytes read through it.
class CountingSource final : public ByteSource {
  public:
    explicit CountingSource(const ByteSource& bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t chunkSize() const override { return bytes_.chunkSize(); }
    std::span<const std::uint8_t> read(std::uint64_t offset, std::size_t length,
                                       Bytes& buffer) const override {
        bytesRead += length;
        return bytes_.read(offset, length, buffer);
    }

    mutable std::uint64_t bytesRead = 0;

  private:
    const ByteSource& bytes_;
};

Bytes randomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    bytes[0] = 0;  // no format's signature
    return bytes;
}

PreviewExtractor extractor() {
    static const ManualClock clock;
    return PreviewExtractor(12000, clock);
}

/// Readable lines, and one that is not, enough to fill the default limit.
std::string readableText() {
    std::string text = "Total 1234\n";
    while (text.size() < 20'000) {
        text += "Quarterly results were strong in every region\n";
    }
    return text;
}

TEST(FileByteSourceTest, ReadsByPositionAsManyBytesAsTheFileHeldWhenOpened) {
    const TemporaryDirectory folder;
    const auto file = folder / "blob";
    testing::writeFile(file, "0123456789");
    auto reader = RegularFileReader::open(file);
    const FileByteSource source(reader, 4);
    testing::writeFile(file, "0123456789abc");  // grown since: the source keeps its size

    Bytes buffer;
    EXPECT_EQ(source.size(), 10u);
    EXPECT_EQ(source.chunkSize(), 4u);
    const auto middle = source.read(3, 4, buffer);
    EXPECT_EQ(std::string(middle.begin(), middle.end()), "3456");
    EXPECT_EQ(source.readUpTo(8, 100, buffer).size(), 2u);
    EXPECT_TRUE(source.readUpTo(10, 5, buffer).empty());
    EXPECT_THROW(source.read(8, 3, buffer), std::out_of_range);
}

TEST(FileByteSourceTest, AFileCutShortAfterItWasOpenedFailsInsteadOfGivingFewerBytes) {
    const TemporaryDirectory folder;
    const auto file = folder / "blob";
    testing::writeFile(file, std::string(1000, 'x'));
    auto reader = RegularFileReader::open(file);
    const FileByteSource source(reader);
    ASSERT_EQ(::truncate(file.c_str(), 600), 0);

    Bytes buffer;
    EXPECT_EQ(source.read(0, 600, buffer).size(), 600u);
    try {
        source.read(500, 200, buffer);
        FAIL() << "read past the file's new end";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EIO);
        EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos);
    }
    // The preview of such a file fails too: its caller keeps a placeholder, never a partial preview.
    EXPECT_THROW(PreviewExtractor(12000).generatePreview(UUID(), source), std::system_error);
}

TEST(PreviewReadingTest, BinaryTextStopsOnceThePreviewCannotChange) {
    // UTF-16 runs come first in the text: readable ones at the start end the reading early. ASCII
    // ones come after every UTF-16 run, so the whole blob is scanned for those first.
    const Bytes utf16 = testing::utf16LittleEndian(readableText());
    const Bytes ascii = bytesOf(readableText());
    const Bytes noise = randomBytes(8'000'000, 7);
    for (const bool startsWithUTF16 : {true, false}) {
        SCOPED_TRACE(startsWithUTF16 ? "UTF-16 text" : "ASCII text");
        Bytes blob = noise;
        const Bytes& text = startsWithUTF16 ? utf16 : ascii;
        std::copy(text.begin(), text.end(), blob.begin() + 1);
        const MemoryByteSource bytes(blob, 64 * 1024);
        const CountingSource counted(bytes);
        const SnapshotPreview preview = extractor().generatePreview(UUID(), counted);

        EXPECT_EQ(preview.kind, SnapshotPreviewKind::text);
        EXPECT_EQ(preview, extractor().generatePreview(UUID(), blob));
        if (startsWithUTF16) {
            EXPECT_LT(counted.bytesRead, blob.size() / 20);
        } else {
            EXPECT_GT(counted.bytesRead, blob.size());
            EXPECT_LT(counted.bytesRead, blob.size() + blob.size() / 20);
        }
    }
}

TEST(PreviewReadingTest, AnArchiveIsReadNoFurtherThanItsDirectoryAndTheEntriesThatCanFail) {
    // Words drawn at random, so that the main document deflates to most of a megabyte.
    static constexpr std::string_view words[] = {"quarterly", "results",  "revenue", "region", "growth",
                                                 "budget",    "forecast", "market",  "team",   "plan"};
    std::mt19937 random(11);
    std::string xml = "<w:document><w:body>";
    while (xml.size() < 3'000'000) {
        xml += "<w:p><w:r><w:t>";
        for (int word = 0; word < 12; ++word) {
            xml += std::string(words[random() % std::size(words)]) + (random() % 3 == 0 ? "s " : " ");
        }
        xml += "</w:t></w:r></w:p>";
    }
    xml += "</w:body></w:document>";
    const std::size_t deflatedSize = testing::rawDeflate(bytesOf(xml)).size();
    ZipWriter zip;
    zip.add("word/document.xml", xml);
    zip.add("word/media/image1.png", randomBytes(6'000'000, 3), ZipMethod::stored);
    const Bytes package = zip.build();
    const MemoryByteSource bytes(package, 64 * 1024);
    const CountingSource counted(bytes);
    const SnapshotPreview preview = extractor().generatePreview(UUID(), counted);

    EXPECT_EQ(preview.kind, SnapshotPreviewKind::text);
    EXPECT_EQ(preview, extractor().generatePreview(UUID(), package));
    // The whole main document, since damage at its end would make the preview unreadable; the
    // picture never.
    EXPECT_GT(counted.bytesRead, deflatedSize);
    EXPECT_LT(counted.bytesRead, deflatedSize + 500'000);
}

TEST(PreviewReadingTest, RTFStopsOnceThePreviewCannotChange) {
    std::string rtf = "{\\rtf1\\ansi ";
    for (const char c : readableText()) {
        rtf += c == '\n' ? std::string("\\par ") : std::string(1, c);
    }
    rtf += "{\\*\\shppict{\\pict\\pngblip ";
    rtf.resize(8'000'000, 'a');
    rtf += "}}}";
    const Bytes blob = bytesOf(rtf);
    const MemoryByteSource bytes(blob, 64 * 1024);
    const CountingSource counted(bytes);
    const SnapshotPreview preview = extractor().generatePreview(UUID(), counted);

    EXPECT_EQ(preview.kind, SnapshotPreviewKind::text);
    EXPECT_EQ(preview, extractor().generatePreview(UUID(), blob));
    EXPECT_LT(counted.bytesRead, blob.size() / 20);
}

}  // namespace
}  // namespace inkvault
