/*
 * Runs the preview extractor over the fuzz seed files on disk, which are found through an
 * environment variable. One test checks properties that hold for any seed, at a generous and at a
 * very small limit, and takes further expectations from the file name where it declares a format.
 * The other compares three sample packages with their exact text, so a change in extraction order
 * or separators shows up there.
 */
#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "InkvaultCore/capture/PreviewUnicode.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

namespace fs = std::filesystem;

// The seed inputs of the fuzz targets, fuzz/corpus/<target>/<file>.
std::vector<fs::path> seedFiles() {
    const char* sourceDirectory = std::getenv("INKVAULT_TEST_SOURCE_DIR");
    // Checked first because a path must not be built from a null pointer. ADD_FAILURE is used
    // since the ASSERT macros cannot return from a function that has a result.
    if (sourceDirectory == nullptr) {
        ADD_FAILURE() << "INKVAULT_TEST_SOURCE_DIR is not set";
        return {};
    }
    std::vector<fs::path> files;
    for (const auto& entry :
         fs::recursive_directory_iterator(fs::path(sourceDirectory) / "fuzz" / "corpus")) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no specified order; sorting makes failures appear in the same order
    // on each run.
    std::sort(files.begin(), files.end());
    return files;
}

// Seeds named "<format>-…" are whole snapshots of that format; "-broken" ones cannot be read.
std::optional<SnapshotPreviewSourceFormat> declaredFormat(const fs::path& file) {
    const std::string name = file.filename().string();
    const auto dash = name.find('-');
    // "docx-basic.docx" yields the format whose raw value is "docx". A name without a dash
    // declares nothing, and the format checks are then skipped.
    return dash == std::string::npos
               ? std::nullopt
               : fromRawValue<SnapshotPreviewSourceFormat>(std::string_view(name).substr(0, dash));
}

TEST(PreviewSeedCorpusTest, EverySeedGivesAWellFormedPreview) {
    const auto files = seedFiles();
    // Stops here when the corpus is empty or incomplete, as the loop below would otherwise pass
    // without checking much.
    ASSERT_GE(files.size(), 15u);
    std::map<SnapshotPreviewKind, int> kinds;
    for (const auto& file : files) {
        const Bytes blob = bytesOf(testing::readFile(file));
        for (const int limit : {12000, 17}) {
            const auto preview = PreviewExtractor(limit).generatePreview(UUID(), blob);
            SCOPED_TRACE(file.string() + " with the limit " + std::to_string(limit));
            // Each seed is counted twice, once per limit.
            ++kinds[preview.kind];
            EXPECT_EQ(preview.generatorVersion, "v4");
            EXPECT_EQ(preview.sourceFormat, PreviewExtractor::detectSourceFormat(blob));
            // Text is present exactly when the kind is text, so neither may occur without the
            // other.
            EXPECT_EQ(preview.kind == SnapshotPreviewKind::text, preview.plainText.has_value());
            if (preview.plainText) {
                const std::string& text = *preview.plainText;
                EXPECT_TRUE(isValidUTF8(text));
                // The limit counts grapheme clusters, not bytes, so comparing size() with it would
                // reject valid text that has multi-byte characters.
                EXPECT_FALSE(
                    preview_unicode::graphemeClusterPrefixEnd(text, static_cast<std::size_t>(limit)));
                // Cutting can expose a blank: the first 17 characters of "Quarterly review for the
                // whole team" end in a space, which must not remain in the preview.
                EXPECT_EQ(preview_unicode::trimWhiteSpaceAndNewlines(text), text);
            }
            if (preview.kind == SnapshotPreviewKind::unreadable) {
                EXPECT_TRUE(preview.notice.has_value());
            }
            if (const auto format = declaredFormat(file)) {
                EXPECT_EQ(preview.sourceFormat, *format);
                const bool broken = file.filename().string().find("-broken") != std::string::npos;
                // Holds at both limits, so even a cut to 17 characters must leave a whole seed
                // readable.
                EXPECT_EQ(preview.kind, broken ? SnapshotPreviewKind::unreadable : SnapshotPreviewKind::text);
            }
        }
    }
    // Makes sure the corpus exercised both outcomes, since the conditional checks above prove
    // nothing for a kind that never occurs.
    EXPECT_GT(kinds[SnapshotPreviewKind::text], 0);
    EXPECT_GT(kinds[SnapshotPreviewKind::unreadable], 0);
}

TEST(PreviewSeedCorpusTest, SampleDocumentsReadAsExpected) {
    const auto files = seedFiles();
    const auto seed = [&](std::string_view name) {
        const auto found = std::find_if(files.begin(), files.end(), [&](const fs::path& file) {
            return file.parent_path().filename() == "preview_archive" && file.filename() == name;
        });
        EXPECT_NE(found, files.end()) << name;
        // A missing seed gives empty bytes rather than dereferencing the end iterator; the failure
        // is already recorded, and the comparisons that follow fail too.
        return found == files.end() ? Bytes() : bytesOf(testing::readFile(*found));
    };
    const PreviewExtractor extractor(12000);

    const auto word = extractor.generatePreview(UUID(), seed("docx-basic.docx"));
    EXPECT_EQ(word.plainText,
              "Quarterly results were strong\nTom & Jerry met at the caf\u00E9 And talked\nafter the break\n"
              "Revenue grew in every region \U0001F1E9\U0001F1EA");
    // A preview can hold text and a notice together, when only part of the document was left out.
    EXPECT_EQ(word.notice, "Preview omitted unreadable sections from this snapshot.");

    const auto slides = extractor.generatePreview(UUID(), seed("pptx-three-slides.pptx"));
    // Slides follow their numbers, with ten after two; sorting names such as slide10 and slide2 as
    // plain strings would reverse them. A blank line separates the text blocks.
    EXPECT_EQ(slides.plainText,
              "Quarterly review for the whole team\nsecond line of the slide\n\nTable cell text here\n\n"
              "Slide two introduces the plan\nsecond line of the slide\n\nTable cell text here\n\n"
              "Slide ten speaks of the results\nsecond line of the slide\n\nTable cell text here");

    const auto binary = extractor.generatePreview(UUID(), seed("xlsx-binary-workbook.xlsb"));
    // Lines without a prefix come first, then the sheet names, then the labels found inside the
    // sheets, each group with its own prefix.
    EXPECT_EQ(binary.plainText,
              "Quarterly budget overview\nCosts per department\n"
              "Excel workbook data: Sheet1\nExcel workbook data: Summary of the year\n"
              "Excel worksheet data: Unicode label in a sheet\nExcel worksheet data: Readable ASCII label in "
              "a sheet\n"
              "Excel worksheet data: Second sheet label text");
}

}  // namespace
}  // namespace inkvault
