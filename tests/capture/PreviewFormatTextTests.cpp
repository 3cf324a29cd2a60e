/*
 * Checks each step that turns document bytes into raw text, before any sanitizing or truncation:
 * XML tags and entities, the Word, PowerPoint, Excel and RTF extractors, the scanners for text in
 * binary data, and the order of numbered parts. Expected strings therefore keep the spaces and
 * line breaks that stand for removed tags. The streaming XML converter is compared with the slower
 * conversion by passes, which serves as its reference. Archives are built in memory, often with
 * their parts in reverse order and with an entry that cannot be read just past a bound, so reading
 * too much fails the test.
 */
#include <array>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "InkvaultCore/capture/PreviewText.hpp"
#include "InkvaultCore/capture/PreviewUnicode.hpp"
#include "InkvaultCore/capture/PreviewXMLText.hpp"
#include "platform/Errors.hpp"
#include "tests/capture/PreviewTestDocuments.hpp"

namespace inkvault {
namespace {

using namespace std::string_view_literals;
using testing::slideXML;
using testing::utf16LittleEndian;
using testing::wordPackage;
using testing::ZipMethod;
using testing::ZipWriter;

// Block ends are whole closing tags, matched as literal text, while breaks are bare element names
// that may be followed by attributes or a slash. The two lists are not interchangeable.
constexpr std::array<std::string_view, 1> wordBlockEnds{"</w:p>"};
constexpr std::array<std::string_view, 2> wordBreaks{"w:br", "w:tab"};

std::string wordXMLText(std::string_view xml) {
    return PreviewExtractor::xmlText(bytesOf(xml), wordBlockEnds, wordBreaks);
}

// The code of the "Inkvault.Preview" error the body throws, 0 for none; each code has its message.
int previewErrorCode(const std::function<void()>& body) {
    try {
        // Only DomainError is turned into a code. Any other exception leaves this function and
        // fails the calling test.
        body();
    } catch (const DomainError& error) {
        static const std::map<int, std::string> messages{
            {1, "word/document.xml not found in archive."},
            {2, "No readable Excel preview text found in archive."},
            {3, "No readable PowerPoint preview text found in archive."},
        };
        EXPECT_EQ(error.domain(), "Inkvault.Preview");
        const auto message = messages.find(error.code());
        // A code without an entry in the table is compared with an empty message, so a new error
        // that has a message is reported here until it is added.
        EXPECT_EQ(error.message(), message == messages.end() ? "" : message->second);
        return error.code();
    }
    return 0;
}

// An entry that fails to read if anyone tries.
void addUnreadable(ZipWriter& zip, const std::string& name) {
    // The entry keeps its name in the archive's directory, so it still counts towards the slide
    // and sheet bounds. Only an attempt to read its content fails.
    zip.add(name, "never read").methodField = 12;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(PreviewXMLTextTest, TagsBecomeSpacesAndLineBreaks) {
    // Each tag gives one character. In the first row the three opening tags give three spaces, the
    // ends of w:t and w:r give two more, and the end of w:p gives the line break. A break element
    // gives a line break even when it is w:tab, whereas w:tabs is a different name and gives a
    // space.
    const struct {
        const char* xml;
        const char* text;
    } cases[] = {
        {"<w:p><w:r><w:t>Tom &amp; Jerry</w:t></w:r></w:p>", "   Tom & Jerry  \n"},
        {"a<w:br/>b<w:br />c<w:br w:type=\"page\"/>d<w:br>e</w:br>f", "a\nb\nc\nd\ne f"},
        {"a<w:tab/>b<w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs>c", "a\nb \n c"},
        {"a<w:brx/>b<w:br\u00A0/>c", "a b\nc"},  // a longer name; a no-break space is white space
        {"<?xml version=\"1.0\"?><!-- note -->x", "  x"},
        {"a <> b < c", "a <> b < c"},   // neither is a tag
        {"a<<w:t>b", "a b"},            // the first "<" opens the tag
        {"Jo<w:t>hn</w:t>", "Jo hn "},  // a word split over two runs stays split
        {"caf\xC3\xA9 \xFF end", "caf\u00E9 \uFFFD end"},
        {"&lt;w:p&gt;", "<w:p>"},  // entities are decoded last, never taken for tags
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wordXMLText(c.xml), c.text) << c.xml;
    }
}

TEST(PreviewXMLTextTest, BreakElementWithAttributesReachesTheFirstClosingBracket) {
    // The break runs up to the first ">", which belongs to w:t, so both tags together become one
    // line break. Only the closing tag after x gives a space.
    EXPECT_EQ(wordXMLText("<w:br a=\"1\" <w:t>x</w:t>"), "\nx ");
    EXPECT_EQ(wordXMLText("<w:br a=\"1\""), "<w:br a=\"1\"") << "never closed: no tag at all";
}

/// The XML's text as the stream gives it when the bytes come `pieceSize` at a time.
std::string streamedXMLText(std::string_view xml, std::span<const std::string_view> blockEnds,
                            std::span<const std::string_view> breaks, std::size_t pieceSize) {
    PreviewTextCollector text;
    // The stream writes into the collector while it is fed, so the collector is declared first and
    // outlives it.
    preview_xml::XMLTextStream stream(blockEnds, breaks, text);
    const Bytes bytes = bytesOf(xml);
    for (std::size_t at = 0; at < bytes.size(); at += pieceSize) {
        // The last piece may be shorter than the others, and without the minimum the subspan would
        // reach past the end of the bytes.
        stream.feed(std::span<const std::uint8_t>(bytes).subspan(at, std::min(pieceSize, bytes.size() - at)));
    }
    // An opened tag can turn out to be plain text only when the input ends, as in "unclosed <w:br
    // and <w:t". The text is complete only after this call.
    stream.finish();
    return std::move(text.text());
}

TEST(PreviewXMLTextTest, TheStreamGivesThePassesTextInPiecesOfAnySize) {
    const char* const cases[] = {
        "<w:p><w:r><w:t>a &amp; b</w:t><w:br/><w:tab w:x=\"1\"/></w:r></w:p><w:tabs/>",
        "text > more <w:br\u2028/> <w:p>x</w:p> <> <w:brx> </w:p",
        "unclosed <w:br and <w:t",
        // A "<" inside a tag: the passes convert from that tag on.
        "a<<w:t>b",
        "<w:br a=\"1\" <w:t>x</w:t>",
        "<w:t>Tom &amp; Jerry</w:t><w:tab a <w:br/> text <x> &am<w:t>p; &#x41;",
        "caf\xC3\xA9 \xE2\x82\xAC \xC3 \xF0\x9F\x98\x80<w:p/>&#00000065;&#x+42;&amp &lt;",
    };
    for (const char* xml : cases) {
        // The reference works on the whole input in a fixed order: UTF-8 first, then tags, then
        // entities. With that order "&am<w:t>p;" becomes "&am p;", which is no entity, and the
        // stream must come to the same result.
        const std::string expected = decodeXMLEntities(preview_xml::replaceTagsByPasses(
            preview_unicode::decodeUTF8Lossy(bytesOf(xml)), wordBlockEnds, wordBreaks));
        // Pieces of one byte split every tag, entity and multi-byte character, while 1000 is
        // longer than any case and gives the whole input in one call.
        for (const std::size_t pieceSize : {1, 2, 3, 5, 1000}) {
            EXPECT_EQ(streamedXMLText(xml, wordBlockEnds, wordBreaks, pieceSize), expected)
                << xml << " in pieces of " << pieceSize;
        }
    }
    // Lists for which one scan cannot stand in for the passes.
    constexpr std::array<std::string_view, 1> looseBlockEnd{"w:p>"};
    constexpr std::array<std::string_view, 1> emptyName{""};
    // The block end begins inside the tag, after its "<". Replacing it as literal text leaves that
    // "<" behind, and with no ">" after it the bracket stays as text.
    EXPECT_EQ(streamedXMLText("a<w:p>b", looseBlockEnd, wordBreaks, 1), "a<\nb");
    EXPECT_EQ(streamedXMLText("a<w:p>b<>", wordBlockEnds, emptyName, 2),
              preview_xml::replaceTagsByPasses("a<w:p>b<>", wordBlockEnds, emptyName));
}

TEST(PreviewXMLTextTest, EntityTable) {
    // Whatever is not a valid entity stays exactly as written. Names and the x of a hexadecimal
    // reference are case-sensitive; a plus sign and leading zeros are accepted, a minus sign is
    // not. Surrogates and values above 10FFFF are refused, and 4294967296, which is 2 to the power
    // 32, must not wrap round to 0. Decoding happens once, so "&amp;lt;" gives "&lt;" and not "<".
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
        {"&#x41;&#65;", "AA"},
        {"&#x263A;&#128512;", "\u263A\U0001F600"},
        {"&#X41;", "&#X41;"},
        {"&#xD800;", "&#xD800;"},
        {"&#x110000;", "&#x110000;"},
        {"&#x10FFFF;", "\U0010FFFF"},
        {"&#4294967296;", "&#4294967296;"},
        {"&#+65;&#x+41;&#0000000065;", "AAA"},
        {"&#;&#x;&#-65;&#x4G;", "&#;&#x;&#-65;&#x4G;"},
        {"&nbsp;&AMP;", "&nbsp;&AMP;"},
        {"Tom & Jerry", "Tom & Jerry"},
        {"&lt", "&lt"},
        {"&amp;lt;", "&lt;"},
        {"&foo &amp;", "&foo &"},
        {"&&amp;", "&&"},
        {"a;&b", "a;&b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeXMLEntities(c.input), c.output) << c.input;
    }
    // The single-entity function takes the name without "&" and ";".
    EXPECT_EQ(decodeXMLEntity("amp"), "&");
    // Code point zero is a valid result of one character. It is built with a count because a
    // string made from the literal "\0" would be empty.
    EXPECT_EQ(decodeXMLEntity("#0"), std::string(1, '\0'));
    EXPECT_EQ(decodeXMLEntity("Amp"), std::nullopt);
    EXPECT_EQ(decodeXMLEntity(""), std::nullopt);
}

TEST(PreviewWordTextTest, MainDocument) {
    // The extractor returns the white space left by the tags, including that of the elements
    // around the paragraphs. Trimming is left to later steps.
    EXPECT_EQ(PreviewExtractor::extractWordText(wordPackage({"One", "Two"})), " \n     One  \n   Two  \n  ");
    ZipWriter missing;
    missing.add("word/styles.xml", "<w:styles/>");
    EXPECT_EQ(previewErrorCode([&] { PreviewExtractor::extractWordText(missing.build()); }), 1);

    ZipWriter empty;
    empty.add("word/document.xml", "", ZipMethod::stored);
    EXPECT_EQ(PreviewExtractor::extractWordText(empty.build()), "");
}

TEST(PreviewPowerPointTextTest, SlidesInNumericOrderAndTheThirtySlideBound) {
    ZipWriter zip;
    zip.add("ppt/presentation.xml", "<p:presentation/>");
    // The name of this relationships entry contains "slide1.xml" but lies in a subfolder, and must
    // not be taken for a slide.
    zip.add("ppt/slides/_rels/slide1.xml.rels", "<Relationships/>");
    // Added out of order; slide 31 cannot be read, so reading it would fail the extraction.
    for (int i = 30; i >= 1; --i) {
        zip.add("ppt/slides/slide" + std::to_string(i) + ".xml", slideXML("Slide " + std::to_string(i)));
    }
    addUnreadable(zip, "ppt/slides/slide31.xml");
    // The vector starts with an entry to show that the extractor appends to the caller's notices
    // instead of replacing them.
    std::vector<std::string> notices{"earlier"};
    const std::string text = PreviewExtractor::extractPowerPointText(zip.build(), notices);
    EXPECT_EQ(notices,
              (std::vector<std::string>{
                  "earlier", "PowerPoint preview limited slide extraction to the first 30 slides."}));

    std::vector<std::string> slides;
    // Steps over the six characters of "Slide " after each hit. The number is then read up to the
    // first character that is no digit, so "Slide 3" and "Slide 30" stay distinct.
    for (std::size_t at = 0; (at = text.find("Slide ", at)) != std::string::npos; at += 6) {
        slides.push_back(text.substr(at, text.find_first_not_of("0123456789", at + 6) - at));
    }
    // Has to stop the test on failure, since the loop below indexes 30 elements.
    ASSERT_EQ(slides.size(), 30u);
    for (int i = 1; i <= 30; ++i) {
        EXPECT_EQ(slides[i - 1], "Slide " + std::to_string(i));
    }
    EXPECT_EQ(text.find("slide31"), std::string::npos);
}

TEST(PreviewPowerPointTextTest, SlideTagsAndEmptySlides) {
    ZipWriter zip;
    zip.add("ppt/slides/slide1.xml",
            "<p:sp><a:p><a:r><a:t>Title</a:t></a:r><a:br/><a:r><a:t>Line</a:t></a:r></a:p></p:sp>"
            "<p:graphicFrame><a:t>Cell</a:t></p:graphicFrame>");
    zip.add("ppt/slides/slide2.xml", slideXML(""));
    std::vector<std::string> notices;
    // Slide 1 shows which ends break a line: a:br, the end of a:p, the end of p:sp and the end of
    // p:graphicFrame, the middle two giving the empty line after "Line". The separate "\n" joins
    // the slides. Slide 2 has no text, but its white space is kept because another slide has some.
    EXPECT_EQ(PreviewExtractor::extractPowerPointText(zip.build(), notices),
              "    Title  \n  Line  \n\n  Cell \n" + std::string("\n") + "          \n \n   ");
    EXPECT_TRUE(notices.empty());

    ZipWriter blank;
    blank.add("ppt/slides/slide1.xml", slideXML(""));
    blank.add("ppt/slides/slide2.xml", slideXML("  "));
    // This part does contain text, so the expected error also shows that text outside the slides
    // does not make the presentation readable.
    blank.add("ppt/presentation.xml", "<p:presentation>Not a slide</p:presentation>");
    EXPECT_EQ(previewErrorCode([&] { PreviewExtractor::extractPowerPointText(blank.build(), notices); }), 3);

    ZipWriter broken;
    broken.add("ppt/slides/slide1.xml", slideXML("Readable text"));
    addUnreadable(broken, "ppt/slides/slide2.xml");
    EXPECT_THROW(PreviewExtractor::extractPowerPointText(broken.build(), notices), PreviewArchiveFailure)
        << "one unreadable slide fails the whole extraction";
}

TEST(PreviewExcelTextTest, PartsInOrderAndTheEightSheetBounds) {
    ZipWriter zip;
    for (int i = 9; i >= 1; --i) {
        const std::string n = std::to_string(i);
        // Sheet 9 is the first past the bound for both kinds, and reading either entry would
        // throw.
        if (i == 9) {
            addUnreadable(zip, "xl/worksheets/sheet9.xml");
            addUnreadable(zip, "xl/worksheets/sheet9.bin");
            continue;
        }
        zip.add("xl/worksheets/sheet" + n + ".xml", "<row><c><v>" + n + "0</v></c></row>");
        // The literals are split because a hexadecimal escape takes all hex digits that follow, so
        // "\x02Bin" would swallow the B. The control bytes end the text run on both sides of the
        // name.
        zip.add("xl/worksheets/sheet" + n + ".bin",
                "\x01\x02"
                "Bin" +
                    n + "\x03\x04");
    }
    // The sv suffix keeps the zero bytes, as a plain C string would end at the first one. The
    // zeros separate the two names, and each becomes a labelled line of its own.
    zip.add("xl/workbook.bin",
            "\x00"
            "Book one\x00\x00"
            "Book two\x00"sv);
    zip.add("xl/sharedStrings.bin", utf16LittleEndian("Shared"));
    zip.add("xl/sharedStrings.xml", "<sst><si><t>Alpha</t></si><si><t>Beta</t></si></sst>");
    zip.add("xl/worksheets/_rels/sheet1.xml.rels", "<Relationships/>");

    std::vector<std::string> notices;
    const std::string text = PreviewExtractor::extractExcelText(zip.build(), notices);
    // The binary notice comes before the XML one, the same order in which the two kinds of sheet
    // appear in the text.
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "Excel preview limited binary worksheet extraction to the first 8 sheets.",
                           "Excel preview limited worksheet extraction to the first 8 sheets.",
                       }));
    // The order is fixed whatever the order in the archive: shared strings as XML, then as binary,
    // workbook data, binary sheets, XML sheets. Each part is trimmed before joining, so the spaces
    // of the tags before "Alpha" and after "Beta" are gone, while those between them remain.
    std::string expected =
        "Alpha \n  Beta\nShared\nExcel workbook data: Book one\nExcel workbook data: Book two";
    for (int i = 1; i <= 8; ++i) {
        expected += "\nExcel worksheet data: Bin" + std::to_string(i);
    }
    for (int i = 1; i <= 8; ++i) {
        expected += "\n" + std::to_string(i) + "0";
    }
    EXPECT_EQ(text, expected);
}

TEST(PreviewPartBoundsTest, NoticesOnlyPastThirtySlidesAndEightSheets) {
    constexpr const char* slideNotice = "PowerPoint preview limited slide extraction to the first 30 slides.";
    constexpr const char* binaryNotice =
        "Excel preview limited binary worksheet extraction to the first 8 sheets.";
    constexpr const char* xmlNotice = "Excel preview limited worksheet extraction to the first 8 sheets.";
    using Notices = std::vector<std::string>;
    // 30 and 31 lie on the two sides of the bound: a document with exactly 30 slides loses nothing
    // and must not give a notice.
    for (const int slides : {30, 31}) {
        ZipWriter zip;
        for (int i = 1; i <= slides; ++i) {
            zip.add("ppt/slides/slide" + std::to_string(i) + ".xml", slideXML("Slide " + std::to_string(i)));
        }
        Notices notices;
        const std::string text = PreviewExtractor::extractPowerPointText(zip.build(), notices);
        EXPECT_EQ(notices, slides > 30 ? Notices{slideNotice} : Notices{}) << slides;
        EXPECT_NE(text.find("Slide 30"), std::string::npos) << slides;
        EXPECT_EQ(text.find("Slide 31"), std::string::npos) << slides;
    }
    for (const int binarySheets : {8, 9}) {
        // All four combinations are run because each kind of sheet has its own bound. Nine binary
        // sheets must not cost an XML sheet or bring the XML notice.
        for (const int xmlSheets : {8, 9}) {
            ZipWriter zip;
            for (int i = 1; i <= binarySheets; ++i) {
                zip.add("xl/worksheets/sheet" + std::to_string(i) + ".bin",
                        "Binary sheet " + std::to_string(i));
            }
            for (int i = 1; i <= xmlSheets; ++i) {
                zip.add("xl/worksheets/sheet" + std::to_string(i) + ".xml",
                        "<row><c>Sheet " + std::to_string(i) + "</c></row>");
            }
            Notices expected;
            if (binarySheets > 8) {
                expected.emplace_back(binaryNotice);
            }
            if (xmlSheets > 8) {
                expected.emplace_back(xmlNotice);
            }
            Notices notices;
            const std::string text = PreviewExtractor::extractExcelText(zip.build(), notices);
            EXPECT_EQ(notices, expected) << binarySheets << " and " << xmlSheets;
            EXPECT_NE(text.find("Excel worksheet data: Binary sheet 8"), std::string::npos);
            EXPECT_EQ(text.find("Binary sheet 9"), std::string::npos);
            // The capital S makes this match only the XML sheets, as the binary ones say "Binary
            // sheet".
            EXPECT_NE(text.find("Sheet 8"), std::string::npos);
            EXPECT_EQ(text.find("Sheet 9"), std::string::npos);
        }
    }
}

TEST(PreviewExcelTextTest, WorksheetCellsAndRowsOnLinesOfTheirOwn) {
    ZipWriter zip;
    zip.add("xl/worksheets/sheet1.xml",
            "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>42</v></c></row>"
            "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>Note</t></is></c></row></sheetData>");
    std::vector<std::string> notices;
    // The end of each cell and of each row gives a line break, hence the empty line after 42,
    // where both end. The first cell refers to a shared string by index, and the index 0 itself is
    // the expected text.
    EXPECT_EQ(PreviewExtractor::extractExcelText(zip.build(), notices), "0 \n  42 \n\n    Note");
}

TEST(PreviewExcelTextTest, NoReadablePart) {
    ZipWriter zip;
    // The part exists, but its two tags leave only white space, which does not count as readable.
    zip.add("xl/sharedStrings.xml", "<sst count=\"0\"></sst>");
    zip.add("xl/workbook.xml", "<workbook/>");
    std::vector<std::string> notices;
    EXPECT_EQ(previewErrorCode([&] { PreviewExtractor::extractExcelText(zip.build(), notices); }), 2);
}

TEST(PreviewRTFTextTest, ControlWords) {
    // A control word takes one white space character after it as its delimiter, and each brace
    // gives a space. In the first row "{", "\rtf1" and "\ansi " thus give the three spaces before
    // Hello. A named ignorable group, as in the generator row, collapses to one space with all its
    // content.
    const struct {
        const char* rtf;
        const char* text;
    } cases[] = {
        {"{\\rtf1\\ansi Hello\\par World}", "   Hello\nWorld "},
        {"caf\\'e9 ok", "caf  ok"},
        {"{\\*\\generator Riched20 10.0;}Text", " Text"},
        {"{\\*\\}x}", " \\* x "},  // an ignorable group needs a name; the rest are escapes and braces
        {"a\\pard b\\par\tc\\par\\par d", "a\nb\nc\n\nd"},
        {"a\\tab b\\tab\\tab c", "a\tb\t\tc"},
        {"\\fs24 big \\b0 bold\\b1\n", " big  bold "},
        {"\\li-360 x", " -360 x"},
        {"\\u8364? euro", " ? euro"},
        {"\\{braces\\} and \\\\ slash", " braces  and   slash"},
        {"\\'zz", "\\'zz"},
        {"no controls", "no controls"},
        {"\\", "\\"},
        {"{\\*\\unclosed", " \\* "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PreviewExtractor::extractRTFText(bytesOf(c.rtf)), c.text) << c.rtf;
    }
    // The byte 0xE9 alone is not valid UTF-8 and becomes the replacement character. The next line
    // has the same letter in proper UTF-8, which is kept.
    EXPECT_EQ(PreviewExtractor::extractRTFText(Bytes{'a', 0xE9, 'b'}), "a\uFFFDb");
    EXPECT_EQ(PreviewExtractor::extractRTFText(bytesOf("caf\xC3\xA9")), "caf\u00E9");
}

TEST(PreviewBinaryRunsTest, UTF16Runs) {
    using Runs = std::vector<std::string>;
    EXPECT_EQ(PreviewExtractor::utf16TextRuns(utf16LittleEndian("Hello"), 4), Runs{"Hello"});
    // The minimum counts characters, not bytes: "Hel" takes six bytes but has only three
    // characters.
    EXPECT_EQ(PreviewExtractor::utf16TextRuns(utf16LittleEndian("Hel"), 4), Runs{});
    // One byte in front puts the text at an odd offset, so a scan that looked only at even offsets
    // would miss it.
    EXPECT_EQ(PreviewExtractor::utf16TextRuns(concat({Bytes{0x07}, utf16LittleEndian("Odd alignment")}), 4),
              Runs{"Odd alignment"});
    EXPECT_EQ(PreviewExtractor::utf16TextRuns(utf16LittleEndian("Tab\tCR\rLF\n"), 4), Runs{"Tab\tCR\rLF\n"});
    // A unit with a high byte (a CJK character) or a control character ends a run.
    EXPECT_EQ(PreviewExtractor::utf16TextRuns(
                  concat({utf16LittleEndian("Left"), Bytes{0x2D, 0x4E}, utf16LittleEndian("Right")}), 4),
              (Runs{"Left", "Right"}));
    EXPECT_EQ(PreviewExtractor::utf16TextRuns(
                  concat({utf16LittleEndian("Left"), Bytes{0x01, 0x00}, utf16LittleEndian("Right")}), 4),
              (Runs{"Left", "Right"}));
    // The single byte at the end is half a unit. It neither joins the run nor prevents it from
    // being reported.
    EXPECT_EQ(PreviewExtractor::utf16TextRuns(concat({utf16LittleEndian("Text"), Bytes{'x'}}), 4),
              Runs{"Text"});
    EXPECT_EQ(PreviewExtractor::utf16TextRuns(Bytes{'A'}, 4), Runs{});
    EXPECT_EQ(PreviewExtractor::utf16TextRuns({}, 4), Runs{});
}

TEST(PreviewBinaryRunsTest, ASCIIRuns) {
    using Runs = std::vector<std::string>;
    EXPECT_EQ(PreviewExtractor::asciiTextRuns(bytesOf("abc"), 4), Runs{});
    EXPECT_EQ(PreviewExtractor::asciiTextRuns(bytesOf("abcd"), 4), Runs{"abcd"});
    // "abc" is one short of the minimum and is dropped, and 0x80 ends a run just as the zero does.
    // "last" touches the end of the data, so a run must also be closed there without a byte that
    // ends it.
    EXPECT_EQ(PreviewExtractor::asciiTextRuns(
                  Bytes{'a', 'b', 'c', 0, 'w', 'x', 'y', 'z', 0x80, 'l', 'a', 's', 't'}, 4),
              (Runs{"wxyz", "last"}));
    EXPECT_EQ(PreviewExtractor::asciiTextRuns(bytesOf("tab\there\r\n"), 4), Runs{"tab\there\r\n"});
}

TEST(PreviewBinaryRunsTest, BinaryTextTakesEachTextOnce) {
    // Each piece tests one rule: the same word in both encodings counts once, texts are trimmed
    // before they are compared, and a run of four spaces is long enough as a run but is empty
    // after trimming. The 0xFF bytes only keep the pieces apart.
    const Bytes blob =
        concat({utf16LittleEndian("Hello"), Bytes{0xFF}, bytesOf("Hello"), Bytes{0xFF}, bytesOf("  World  "),
                Bytes{0xFF}, bytesOf("World"), Bytes{0xFF}, bytesOf("    ")});
    EXPECT_EQ(PreviewExtractor::extractBinaryText(blob), "Hello\nWorld");
    EXPECT_EQ(PreviewExtractor::extractBinaryText(Bytes{1, 2, 3}), "");

    // UTF-16 text comes before ASCII text even though it stands last in the data. A run with
    // several lines gets the label on each line, blank lines are skipped, and the space after
    // "Second" is trimmed.
    EXPECT_EQ(PreviewExtractor::labeledBinaryText(
                  concat({bytesOf("First\r\n\nSecond "), Bytes{0}, utf16LittleEndian("Third")}), "Label"),
              "Label: Third\nLabel: First\nLabel: Second");
}

TEST(PreviewNumericOrderTest, DigitRunsCompareByValue) {
    const auto less = PreviewExtractor::numericOrderLess;
    // Plain string order would put slide10 first, because "1" sorts before "9".
    EXPECT_TRUE(less("ppt/slides/slide9.xml", "ppt/slides/slide10.xml"));
    EXPECT_FALSE(less("ppt/slides/slide10.xml", "ppt/slides/slide9.xml"));
    EXPECT_TRUE(less("sheet2.bin", "sheet2.xml"));
    EXPECT_TRUE(less("Slide2.xml", "slide1.xml")) << "case-sensitive";
    // Leading zeros do not count, so these two names are equal: neither is less than the other,
    // which is what a sort needs from its comparison.
    EXPECT_FALSE(less("slide01.xml", "slide1.xml"));
    EXPECT_FALSE(less("slide1.xml", "slide01.xml"));
    EXPECT_TRUE(less("slide1", "slide1.xml"));
    // The numbers are too long for a 64-bit integer, so the digits have to be compared without
    // converting them. An overflowing conversion could make the two look equal.
    EXPECT_TRUE(less("slide99999999999999999999998", "slide99999999999999999999999"));
}

}  // namespace
}  // namespace inkvault
