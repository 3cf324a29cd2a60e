/*
 * Feeds small blobs built in memory to the preview extractor and compares detected format, kind,
 * text and notices with literal expectations. The first tests settle how a format is chosen, the
 * next how a whole preview record is filled, and the last how text is cut at the limit given to
 * the constructor. Expected notices come in the order extraction, sanitizing, truncation, so
 * changing that order breaks several tests at once. Many inputs reuse one sentence of 29
 * characters that the sanitizer keeps, which lets the limits 30, 31 and 40 be worked out by hand.
 */
#include <gtest/gtest.h>

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "tests/capture/PreviewTestDocuments.hpp"

namespace inkvault {
namespace {

using testing::wordPackage;
using testing::ZipMethod;
using testing::ZipWriter;
using Format = SnapshotPreviewSourceFormat;
using Kind = SnapshotPreviewKind;

// The notices are spelled out here instead of being taken from the extractor, so a change of
// wording there fails these tests.
constexpr const char* couldNotGenerate = "Quillstash could not generate a preview for this snapshot.";
constexpr const char* omitted = "Preview omitted unreadable sections from this snapshot.";
constexpr const char* noReliableText =
    "Quillstash could not extract a reliable text preview for this snapshot.";

// The parse result is dereferenced without a check, so the literal has to stay a well-formed UUID.
const UUID snapshotID = *UUID::fromString("0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9");

// All entries get the same tiny content, so a detection result can depend only on the entry names
// and their order.
Bytes zipWithNames(std::initializer_list<const char*> names) {
    ZipWriter zip;
    for (const char* name : names) {
        zip.add(name, "<x/>");
    }
    return zip.build();
}

// The prefix is a list of numbers because signature bytes such as 0xD0 are not text. The rest
// arrives as a string_view made from a literal, which would end at an embedded zero byte.
Bytes withPrefix(std::initializer_list<std::uint8_t> prefix, std::string_view rest = "") {
    Bytes bytes(prefix);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

// Detection has a fixed precedence: the OLE signature wins even when a ZIP signature follows, and
// among packages word/ parts beat ppt/ parts, which beat xl/ parts, whatever the order of the
// entries. An archive with none of these still counts as docx.
TEST(PreviewDetectionTest, SignaturesAndPackageContents) {
    const std::initializer_list<std::uint8_t> ole{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    Bytes prefixedArchive = zipWithNames({"ppt/slides/slide1.xml"});
    {
        // An archive whose first bytes are the spanning marker 50 4B 07 08.
        ZipWriter zip;
        zip.leadingBytes = {0x50, 0x4B, 0x07, 0x08};
        // The part is an Excel one on purpose. Docx is also the answer for an archive whose names
        // tell nothing, so only xlsx proves that the directory was read despite the leading bytes.
        zip.add("xl/workbook.xml", "<x/>");
        prefixedArchive = zip.build();
    }
    const struct {
        const char* what;
        Bytes blob;
        Format expected;
    } cases[] = {
        {"empty", {}, Format::unknown},
        {"OLE signature", withPrefix(ole), Format::ole},
        {"OLE signature but seven bytes", withPrefix({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}),
         Format::unknown},
        {"OLE signature then a ZIP", withPrefix(ole, "PK\x03\x04"), Format::ole},
        {"RTF", bytesOf("{\\rtf"), Format::rtf},
        {"RTF whatever follows", bytesOf("{\\rtf9 \x01\x02\xff"), Format::rtf},
        {"RTF in upper case", bytesOf("{\\RTF1 Hello}"), Format::unknown},
        {"RTF signature cut short", bytesOf("{\\rt"), Format::unknown},
        {"plain text", bytesOf("Hello world"), Format::unknown},
        {"Word and PowerPoint parts", zipWithNames({"ppt/presentation.xml", "word/document.xml"}),
         Format::docx},
        {"PowerPoint and Excel parts", zipWithNames({"xl/workbook.xml", "ppt/presentation.xml"}),
         Format::pptx},
        {"Excel parts only", zipWithNames({"xl/workbook.xml", "docProps/app.xml"}), Format::xlsx},
        {"neither", zipWithNames({"customXml/item1.xml"}), Format::docx},
        {"document.xml elsewhere", zipWithNames({"Word/document.xml", "xl/a.xml"}), Format::xlsx},
        {"ZIP signature, no directory", bytesOf("PK\x03\x04 this is no archive"), Format::docx},
        {"empty archive", ZipWriter().build(), Format::docx},
        {"spanning marker first", prefixedArchive, Format::xlsx},
        {"ZIP signature cut short", bytesOf("PK\x03"), Format::unknown},
    };
    // All rows share one assertion, so the row's description is the only thing that tells which
    // case failed.
    for (const auto& c : cases) {
        EXPECT_EQ(PreviewExtractor::detectSourceFormat(c.blob), c.expected) << c.what;
    }
}

TEST(PreviewGenerationTest, RecordOfAWordDocument) {
    // The half second is exact in binary floating point, so the time can be compared for equality
    // below, and a clock value rounded to whole seconds would be noticed.
    ManualClock clock(Date(1'900'000'000.5));
    const PreviewExtractor extractor(12000, clock);
    const auto preview = extractor.generatePreview(
        snapshotID, wordPackage({"Quarterly results were strong", "Revenue grew in every region"}));
    EXPECT_EQ(preview.snapshotID, snapshotID);
    EXPECT_EQ(preview.generatorVersion, "v4");
    EXPECT_EQ(preview.kind, Kind::text);
    // The raw Word text has spaces and line breaks where the tags were. The record must hold the
    // paragraphs alone, one to a line with nothing around them.
    EXPECT_EQ(preview.plainText, "Quarterly results were strong\nRevenue grew in every region");
    EXPECT_EQ(preview.notice, std::nullopt);
    EXPECT_EQ(preview.sourceFormat, Format::docx);
    EXPECT_EQ(preview.generatedAt, Date(1'900'000'000.5));
    EXPECT_EQ(PreviewExtractor::generatorVersion, "v4");
}

// Empty means that the input held no text at all, while unreadable means that there was content
// but no usable text came out. Unreadable has two different notices: one when extraction fails and
// one when the sanitizer drops everything. The format found by detection is reported in all these
// cases, even after a failure.
TEST(PreviewGenerationTest, KindsAndNotices) {
    const PreviewExtractor extractor(12000);
    // A missing text or notice is nullopt, which differs from an empty string: a preview cut to
    // zero characters has a text, and it is "".
    const struct {
        const char* what;
        Bytes blob;
        Kind kind;
        std::optional<std::string> text;
        std::optional<std::string> notice;
        Format format;
    } cases[] = {
        {"empty blob", {}, Kind::empty, std::nullopt, std::nullopt, Format::unknown},
        {"blank text", bytesOf(" \t\r\n  \n "), Kind::empty, std::nullopt, std::nullopt, Format::unknown},
        {"zero-byte Word document",
         [] {
             ZipWriter zip;
             // The part exists and reads as zero bytes, so the result is empty. Without the part,
             // extraction would fail and the kind would be unreadable.
             zip.add("word/document.xml", "", ZipMethod::stored);
             return zip.build();
         }(),
         Kind::empty, std::nullopt, std::nullopt, Format::docx},
        {"archive of neither kind", zipWithNames({"customXml/item1.xml"}), Kind::unreadable, std::nullopt,
         couldNotGenerate, Format::docx},
        {"ZIP signature without a directory", bytesOf("PK\x03\x04 garbage garbage garbage"), Kind::unreadable,
         std::nullopt, couldNotGenerate, Format::docx},
        {"unreadable entry",
         [] {
             ZipWriter zip;
             // The method number is changed on the entry that add returns, before build writes the
             // archive. The entry can then be found by name, but reading it fails.
             zip.add("word/document.xml", "text").methodField = 12;
             return zip.build();
         }(),
         Kind::unreadable, std::nullopt, couldNotGenerate, Format::docx},
        {"line endings",
         bytesOf("Quarterly results were strong\r\nSecond line is readable too\rThird line reads well"),
         Kind::text, "Quarterly results were strong\nSecond line is readable too\nThird line reads well",
         std::nullopt, Format::unknown},
        {"sanitizer drops a line",
         bytesOf("Quarterly results were strong\n----------\nRevenue grew in every region"), Kind::text,
         "Quarterly results were strong\nRevenue grew in every region", omitted, Format::unknown},
        {"sanitizer drops everything", bytesOf("----------\n1234 5678 9012"), Kind::unreadable, std::nullopt,
         std::string(omitted) + " " + noReliableText, Format::unknown},
        {"RTF", bytesOf("{\\rtf1\\ansi Quarterly results were strong\\par Revenue grew in every region}"),
         Kind::text, "Quarterly results were strong\nRevenue grew in every region", std::nullopt,
         Format::rtf},
    };
    // One extractor serves all rows, so a preview must not depend on the blobs handled before it.
    for (const auto& c : cases) {
        const auto preview = extractor.generatePreview(snapshotID, c.blob);
        EXPECT_EQ(preview.kind, c.kind) << c.what;
        EXPECT_EQ(preview.plainText, c.text) << c.what;
        EXPECT_EQ(preview.notice, c.notice) << c.what;
        EXPECT_EQ(preview.sourceFormat, c.format) << c.what;
        EXPECT_EQ(preview.generatorVersion, "v4") << c.what;
    }
}

TEST(PreviewGenerationTest, ExtractorNoticesComeFirstAndAnEmptyResultKeepsThem) {
    // 31 slides whose text the sanitizer drops in part.
    ZipWriter zip;
    // 31 is one more than the slide bound, which brings the extractor's own notice. Slide 1
    // carries the only line that survives, and the repeated "tiny" lines together cause one
    // omitted notice, not one for each slide.
    for (int i = 1; i <= 31; ++i) {
        zip.add("ppt/slides/slide" + std::to_string(i) + ".xml",
                testing::slideXML(i == 1 ? "Quarterly results were strong" : "tiny"));
    }
    const auto preview = PreviewExtractor(12000).generatePreview(snapshotID, zip.build());
    EXPECT_EQ(preview.kind, Kind::text);
    EXPECT_EQ(preview.plainText, "Quarterly results were strong");
    EXPECT_EQ(preview.notice,
              "PowerPoint preview limited slide extraction to the first 30 slides. "
              "Preview omitted unreadable sections from this snapshot.");
}

TEST(PreviewGenerationTest, NegativeLimitIsRefused) {
    // Zero is the smallest limit allowed. It is a real limit that cuts everything, not a way to
    // switch truncation off.
    EXPECT_THROW(PreviewExtractor(-1), std::invalid_argument);
    EXPECT_NO_THROW(PreviewExtractor(0));
}

// A readable line padded to `clusters` user-perceived characters with flags (two scalars each).
std::string textOfClusters(std::size_t clusters) {
    // The text starts at 30 clusters, so an argument below 30 still returns 30. For 40 the loop
    // adds 10 flags, which makes 30 + 20 = 50 scalars and 30 + 80 = 110 bytes of UTF-8; only a
    // count of clusters gives 40.
    std::string text = "Quarterly results were strong ";  // 30 clusters
    std::size_t count = 30;
    while (count < clusters) {
        text += "\U0001F1E9\U0001F1EA";  // one flag: two regional indicators
        ++count;
    }
    return text;
}

TEST(PreviewTruncationTest, CountsGraphemeClustersAtTheLimit) {
    const PreviewExtractor extractor(40);

    const auto exact = extractor.generatePreview(snapshotID, wordPackage({textOfClusters(40)}));
    EXPECT_EQ(exact.kind, Kind::text);
    EXPECT_EQ(exact.plainText, textOfClusters(40)) << "40 clusters of 50 scalars are not truncated";
    EXPECT_EQ(exact.notice, std::nullopt);

    // The 41st cluster is an eleventh flag. Counting scalars would cut after the fifth flag, at 30
    // + 10 = 40.
    const auto onePast = extractor.generatePreview(snapshotID, wordPackage({textOfClusters(41)}));
    EXPECT_EQ(onePast.kind, Kind::text);
    EXPECT_EQ(onePast.plainText, textOfClusters(40)) << "cut between clusters, never inside a flag";
    EXPECT_EQ(onePast.notice, "Preview truncated to the first 40 characters.");

    // A skin-tone modifier belongs to the emoji before it.
    const std::string thumbs = "Quarterly results were strong \U0001F44D\U0001F3FD\U0001F44D\U0001F3FD";
    // The sentence with its space takes 30 clusters, so a limit of 31 leaves room for one thumb
    // together with its modifier. The second pair is dropped whole.
    const auto thumbsPreview = PreviewExtractor(31).generatePreview(snapshotID, wordPackage({thumbs}));
    EXPECT_EQ(thumbsPreview.plainText, "Quarterly results were strong \U0001F44D\U0001F3FD");
    EXPECT_EQ(thumbsPreview.notice, "Preview truncated to the first 31 characters.");
}

TEST(PreviewTruncationTest, TrimsTheCutAndReportsTheLimit) {
    // The cut ends in a space, which is trimmed; the notices keep their order.
    const auto preview = PreviewExtractor(30).generatePreview(
        snapshotID, wordPackage({"Quarterly results were strong  and more text follows here"}));
    EXPECT_EQ(preview.plainText, "Quarterly results were strong");
    EXPECT_EQ(preview.notice, std::string(omitted) + " Preview truncated to the first 30 characters.");

    const auto none =
        PreviewExtractor(0).generatePreview(snapshotID, wordPackage({"Quarterly results were strong"}));
    // The kind stays text because there was readable text before the cut, and the empty string is
    // a present value here, not nullopt.
    EXPECT_EQ(none.kind, Kind::text);
    EXPECT_EQ(none.plainText, "");
    EXPECT_EQ(none.notice, "Preview truncated to the first 0 characters.");
}

TEST(PreviewTruncationTest, ALineDroppedAnywhereGivesItsNoticeWithTheTruncation) {
    // The sanitizer may stop reading once its notice is certain and the kept text is past the
    // limit; a dropped line after the limit must still be seen, one before it lets it stop early.
    const std::string readable = "Quarterly results were strong\nRevenue grew in every region\n";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"dropped line last", readable + "----------"},
        {"dropped line first", "----------\n" + readable + readable + "Costs fell in every quarter"},
        {"dropped line between", readable + "----------\n" + readable},
    };
    for (const auto& c : cases) {
        const auto preview = PreviewExtractor(30).generatePreview(snapshotID, bytesOf(c.text));
        EXPECT_EQ(preview.plainText, "Quarterly results were strong") << c.what;
        EXPECT_EQ(preview.notice, std::string(omitted) + " Preview truncated to the first 30 characters.")
            << c.what;
    }
    // The control case: with no dropped line anywhere, text left unread or cut off after the limit
    // must not bring the omitted notice.
    const auto untouched = PreviewExtractor(30).generatePreview(snapshotID, bytesOf(readable + readable));
    EXPECT_EQ(untouched.notice, "Preview truncated to the first 30 characters.");
}

// Gives one more line than there are line breaks, so an empty text yields one empty line and a
// final break yields an empty last line. The next test uses it to turn a text into Word
// paragraphs.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

TEST(PreviewTruncationTest, DefaultLimitOf12000) {
    std::string full;
    // Stops at 11943 characters, after paragraph 245. The closing words bring this to 11965, still
    // below 12000, so the cut falls among the repeated " continues": three whole ones and then "
    // cont". All of it is ASCII, so bytes and characters are the same number.
    for (int i = 0; full.size() < 11900; ++i) {
        full += (i ? "\n" : "") + std::string("Paragraph ") + std::to_string(i) +
                " of the quarterly report reads well";
    }
    full += "\nThe closing paragraph";
    while (full.size() < 12100) {
        full += " continues";
    }
    const std::string text = full.substr(0, 12000);
    // These are conditions on the test data. White space at the end would be trimmed, and a line
    // changed by the sanitizer would shorten the text, so in either case the limit would no longer
    // be met exactly. Check them again when the wording above changes.
    ASSERT_NE(text.back(), ' ');
    ASSERT_NE(text.back(), '\n');
    ASSERT_EQ(PreviewExtractor::sanitizeText(text).text, text);

    const PreviewExtractor extractor(12000);
    const auto exact = extractor.generatePreview(snapshotID, wordPackage(splitLines(text)));
    EXPECT_EQ(exact.plainText, text);
    EXPECT_EQ(exact.notice, std::nullopt);

    // One letter more makes 12001 characters. The kept text must be the same as before, and only
    // the notice differs.
    const auto longer = extractor.generatePreview(snapshotID, wordPackage(splitLines(text + "s")));
    EXPECT_EQ(longer.plainText, text);
    EXPECT_EQ(longer.notice, "Preview truncated to the first 12000 characters.");
}

TEST(PreviewNoticesTest, JoinNotices) {
    EXPECT_EQ(PreviewExtractor::joinNotices({}), std::nullopt);
    EXPECT_EQ(PreviewExtractor::joinNotices({"  ", "\n"}), std::nullopt);
    // Notices are trimmed before they are compared, so "First.\n" repeats "First." and is dropped,
    // as is the blank one.
    EXPECT_EQ(PreviewExtractor::joinNotices({"First.", " Second. ", "First.", "", "First.\n"}),
              "First. Second.");
    // Order of first appearance counts, not alphabetical order.
    EXPECT_EQ(PreviewExtractor::joinNotices({"B.", "A.", "B."}), "B. A.");
}

}  // namespace
}  // namespace inkvault
