// Previews of the fuzz seeds and of large generated documents, held to the previews recorded in
// tests/capture/golden/previews.txt (recorded when the extractor still read whole blobs and whole
// entries), whether the bytes are in memory, in a file or read in small pieces. Set
// INKVAULT_UPDATE_PREVIEW_GOLDEN=1 to write that file anew (only when a change of the preview rules
// is meant to change previews).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <sstream>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/ByteSource.hpp"
#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "platform/SafeFileIO.hpp"
#include "tests/support/GeneratedDocuments.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

namespace fs = std::filesystem;

constexpr int characterLimits[] = {12000, 17, 300'000};

fs::path sourceDirectory() {
    const char* directory = std::getenv("INKVAULT_TEST_SOURCE_DIR");
    return directory == nullptr ? fs::path() : fs::path(directory);
}

fs::path goldenFile() {
    return sourceDirectory() / "tests" / "capture" / "golden" / "previews.txt";
}

std::vector<testing::GeneratedDocument> seedDocuments() {
    std::vector<testing::GeneratedDocument> seeds;
    for (const auto& entry : fs::recursive_directory_iterator(sourceDirectory() / "fuzz" / "corpus")) {
        if (entry.is_regular_file()) {
            seeds.push_back({"seed:" + entry.path().parent_path().filename().string() + "/" +
                                 entry.path().filename().string(),
                             bytesOf(testing::readFile(entry.path()))});
        }
    }
    std::sort(seeds.begin(), seeds.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return seeds;
}

/// One line of the golden file: the document, the limit and what its preview holds (the text by its
/// length and SHA-256).
std::string describe(const std::string& name, int limit, const SnapshotPreview& preview) {
    std::ostringstream line;
    line << name << '\t' << limit << '\t' << rawValue(preview.kind) << '\t' << rawValue(preview.sourceFormat)
         << '\t' << preview.notice.value_or("-") << '\t';
    if (preview.plainText) {
        line << preview.plainText->size() << '\t' << testing::sha256Hex(*preview.plainText);
    } else {
        line << "-\t-";
    }
    return line.str();
}

std::map<std::string, std::string> readGolden() {
    std::map<std::string, std::string> lines;
    std::ifstream file(goldenFile());
    for (std::string line; std::getline(file, line);) {
        const auto key = line.substr(0, line.find('\t', line.find('\t') + 1));
        lines[key] = line;
    }
    return lines;
}

std::vector<testing::GeneratedDocument> goldenDocuments() {
    std::vector<testing::GeneratedDocument> documents = seedDocuments();
    for (auto& document : testing::largePreviewDocuments()) {
        documents.push_back(std::move(document));
    }
    return documents;
}

/// Compares the previews that `generate(document, limit)` gives with the recorded ones (or records
/// them anew).
void expectRecordedPreviews(
    const std::function<SnapshotPreview(const testing::GeneratedDocument&, int)>& generate,
    std::span<const int> limits = characterLimits) {
    ASSERT_FALSE(sourceDirectory().empty()) << "INKVAULT_TEST_SOURCE_DIR is not set";
    const auto documents = goldenDocuments();
    std::vector<std::string> lines;
    for (const auto& document : documents) {
        for (const int limit : limits) {
            lines.push_back(describe(document.name, limit, generate(document, limit)));
        }
    }

    if (std::getenv("INKVAULT_UPDATE_PREVIEW_GOLDEN") != nullptr &&
        limits.size() == std::size(characterLimits)) {
        fs::create_directories(goldenFile().parent_path());
        std::ofstream file(goldenFile());
        for (const auto& line : lines) {
            file << line << '\n';
        }
        GTEST_SKIP() << "wrote " << goldenFile();
    }
    const auto golden = readGolden();
    ASSERT_EQ(golden.size(), documents.size() * std::size(characterLimits))
        << "documents were added or removed: update " << goldenFile();
    for (const auto& line : lines) {
        const auto key = line.substr(0, line.find('\t', line.find('\t') + 1));
        const auto recorded = golden.find(key);
        ASSERT_NE(recorded, golden.end()) << key;
        EXPECT_EQ(line, recorded->second);
    }
}

TEST(PreviewGoldenTest, PreviewsOfBytesInMemory) {
    expectRecordedPreviews([](const testing::GeneratedDocument& document, int limit) {
        return PreviewExtractor(limit).generatePreview(UUID(), document.bytes);
    });
}

TEST(PreviewGoldenTest, PreviewsOfFilesReadInPieces) {
    const testing::TemporaryDirectory folder;
    expectRecordedPreviews(
        [&](const testing::GeneratedDocument& document, int limit) {
            const fs::path file = folder / "blob";
            testing::writeFile(file, document.bytes);
            auto reader = RegularFileReader::open(file);
            return PreviewExtractor(limit).generatePreview(UUID(), FileByteSource(reader));
        },
        std::array{12000});
}

TEST(PreviewGoldenTest, PreviewsOfBytesReadInOddPieces) {
    // Pieces of every size up to a few kilobytes, so that runs, lines, tags, entities, characters
    // and ZIP records fall across their bounds everywhere.
    std::size_t next = 0;
    expectRecordedPreviews(
        [&](const testing::GeneratedDocument& document, int limit) {
            const std::size_t pieceSize =
                document.bytes.size() < 100'000 ? 1 + next++ % 97 : 4093 + next++ % 3;
            return PreviewExtractor(limit).generatePreview(UUID(),
                                                           MemoryByteSource(document.bytes, pieceSize));
        },
        std::array{12000, 17});
}

}  // namespace
}  // namespace inkvault
