// Previews of the fuzz seeds and of large generated documents, held to the previews recorded in
// tests/capture/golden/previews.txt. Set INKVAULT_UPDATE_PREVIEW_GOLDEN=1 to write that file anew
// (only when a change of the preview rules is meant to change previews).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "tests/capture/PreviewLargeDocuments.hpp"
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

TEST(PreviewGoldenTest, PreviewsMatchTheRecordedOnes) {
    ASSERT_FALSE(sourceDirectory().empty()) << "INKVAULT_TEST_SOURCE_DIR is not set";
    std::vector<testing::GeneratedDocument> documents = seedDocuments();
    for (auto& document : testing::largePreviewDocuments()) {
        documents.push_back(std::move(document));
    }

    std::vector<std::string> lines;
    for (const auto& document : documents) {
        for (const int limit : characterLimits) {
            const auto preview = PreviewExtractor(limit).generatePreview(UUID(), document.bytes);
            lines.push_back(describe(document.name, limit, preview));
        }
    }

    if (std::getenv("INKVAULT_UPDATE_PREVIEW_GOLDEN") != nullptr) {
        fs::create_directories(goldenFile().parent_path());
        std::ofstream file(goldenFile());
        for (const auto& line : lines) {
            file << line << '\n';
        }
        GTEST_SKIP() << "wrote " << goldenFile();
    }
    const auto golden = readGolden();
    ASSERT_EQ(golden.size(), lines.size()) << "documents were added or removed: update " << goldenFile();
    for (const auto& line : lines) {
        const auto key = line.substr(0, line.find('\t', line.find('\t') + 1));
        const auto recorded = golden.find(key);
        ASSERT_NE(recorded, golden.end()) << key;
        EXPECT_EQ(line, recorded->second);
    }
}

}  // namespace
}  // namespace inkvault
