/*
 * Builds large sample documents in memory, from Word, PowerPoint and Excel packages to RTF,
 * compound and unknown files. Small text generators feed builders that wrap the text in one format
 * each, and `largePreviewDocuments` collects the results under their file names. The generators
 * share the `SeededRandom` passed to them by reference, and each draw moves its state on. Adding,
 * removing or moving a draw therefore changes what is generated after it from the same generator.
 * Builders that make their own generator from a fixed seed do not depend on what ran before them.
 */
#include "tests/support/GeneratedDocuments.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "tests/support/ZipWriter.hpp"

namespace inkvault::testing {
namespace {

using Random = SeededRandom;

// The order matters: `cleanSentence` draws from the first 16 words, which are plain ASCII, while
// `sentence` draws from all 24. The two words with non-ASCII letters must stay past index 15, or
// clean text would stop being ASCII.
constexpr std::array<std::string_view, 24> latinWords{
    "quarterly", "results", "revenue",  "region", "growth",    "budget", "the",       "of",
    "and",       "in",      "forecast", "market", "team",      "plan",   "customer",  "review",
    "strong",    "sales",   "product",  "costs",  "committee", "draft",  "caf\u00E9", "stra\u00DFe"};
// `wordParagraph` picks from these with a literal bound of 4, which has to match the size of the
// array.
constexpr std::array<std::string_view, 4> greekWords{
    "\u03B1\u03C1\u03C7\u03AE", "\u03BB\u03CC\u03B3\u03BF\u03C2", "\u03BA\u03CC\u03C3\u03BC\u03BF\u03C2",
    "\u03B8\u03AD\u03BC\u03B1"};

// Returns between `minimumWords` and `minimumWords + extraWords` words. `below` excludes its
// bound, hence the + 1: (3, 4) draws 0 to 4 extra words and gives 3 to 7, and an `extraWords` of 0
// still works.
std::string sentence(Random& random, std::size_t minimumWords, std::size_t extraWords) {
    std::string text;
    const std::size_t count = minimumWords + random.below(extraWords + 1);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += latinWords[random.below(latinWords.size())];
    }
    return text;
}

// Replaces the two characters that cannot stand literally in element text. Quotes and ">" pass
// unchanged, so the result suits text between tags, not attribute values.
std::string xmlEscaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else {
            out += c;
        }
    }
    return out;
}

// The text goes in unescaped, which lets `wordParagraph` place control characters and broken UTF-8
// in a run. A caller with markup characters has to escape them first.
std::string run(std::string_view text) {
    return "<w:r><w:rPr><w:sz w:val=\"22\"/></w:rPr><w:t xml:space=\"preserve\">" + std::string(text) +
           "</w:t></w:r>";
}

/// One Word paragraph of a varied kind: what real documents hold, and what damaged ones might.
std::string wordParagraph(Random& random) {
    // Values 0 to 11 each choose one special kind and 12 to 15 fall to the default, so about a
    // quarter of the paragraphs are ordinary sentences.
    switch (random.below(16)) {
        case 0:
            return "<w:p/>";
        case 1:
            // Mixes valid references with ones XML does not accept: `&nbsp;` is not predefined,
            // D800 is a surrogate, the hexadecimal marker must be a small x, and the last `&amp`
            // lacks its semicolon.
            return "<w:p><w:r><w:t>Tom &amp; Jerry &#x41;&#65;BC &lt;tag&gt; &nbsp; &#xD800; &#X41; &amp "
                   "met at the caf\u00E9 again</w:t></w:r></w:p>";
        case 2:
            // One word split over two runs: it reads "quarterly" only if adjoining runs are joined
            // with nothing between them.
            return "<w:p>" + run("quar") + run("terly figures for the whole region") + "</w:p>";
        case 3:
            // The `w:tab` inside `w:pPr` defines a tab stop, while the one inside a run is a tab
            // character. A reader that goes by the element name alone would add a tab at the end.
            return "<w:p>" + run(sentence(random, 3, 4)) + "<w:r><w:tab/></w:r>" +
                   run(sentence(random, 3, 4)) + "<w:r><w:br/></w:r>" + run(sentence(random, 3, 4)) +
                   "<w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr></w:p>";
        case 4:
            return "<w:p>" + run(std::string(greekWords[random.below(4)]) + " " + sentence(random, 4, 4)) +
                   "</w:p>";
        case 5:
            // Two no-break spaces in a row, then a literal tab inside the text rather than a
            // `w:tab` element.
            return "<w:p>" +
                   run(sentence(random, 2, 2) + "\u00A0\u00A0" + sentence(random, 3, 3) + "\t" +
                       sentence(random, 1, 1)) +
                   "</w:p>";
        case 6:
            // Characters made of several code points: an emoji with a skin tone, a flag of two
            // regional indicators, and an e followed by a combining accent. Cutting between code
            // points would split them.
            return "<w:p>" +
                   run("Revenue grew \U0001F44D\U0001F3FD in every region \U0001F1E9\U0001F1EA and e\u0301 "
                       "more") +
                   "</w:p>";
        case 7:
            return "<w:p>" + run("Total 1234 5678") + "</w:p>";
        case 8:
            // Line ends as raw characters in the text: CR LF, a lone CR and the Unicode line
            // separator.
            return "<w:p>" +
                   run(sentence(random, 4, 3) + "\r\n" + sentence(random, 4, 3) + "\r" +
                       sentence(random, 4, 3) + "\u2028" + sentence(random, 4, 3)) +
                   "</w:p>";
        case 9:
            return "<w:p>" + run(sentence(random, 4, 4) + "\x01\x7F" + sentence(random, 4, 4)) + "</w:p>";
        case 10:
            // C3 starts a two-byte UTF-8 sequence but 28 cannot continue it, and E2 82 is a
            // three-byte sequence without its last byte.
            return "<w:p>" + run(sentence(random, 4, 4) + "\xC3\x28\xE2\x82" + sentence(random, 2, 2)) +
                   "</w:p>";
        case 11:
            // A paragraph with no run at all, then one whose text is only spaces.
            return "<w:p></w:p><w:p><w:r><w:t>   </w:t></w:r></w:p>";
        default:
            return "<w:p>" + run(xmlEscaped(sentence(random, 5, 10))) + "</w:p>";
    }
}

}  // namespace

// The word "Line" and 4 to 11 more words, since `below(8)` gives 0 to 7.
std::string cleanSentence(SeededRandom& random) {
    std::string text = "Line";
    const std::size_t count = 4 + random.below(8);
    for (std::size_t i = 0; i < count; ++i) {
        text += ' ';
        text += latinWords[random.below(16)];
    }
    return text;
}

std::string wordDocumentXML(SeededRandom& random, std::size_t size, bool clean) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:document "
        "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    // `size` is a lower bound: the paragraph that reaches it is kept whole and the closing tags
    // come on top.
    while (xml.size() < size) {
        xml +=
            clean ? "<w:p><w:r><w:t>" + cleanSentence(random) + "</w:t></w:r></w:p>" : wordParagraph(random);
    }
    return xml + "<w:sectPr/></w:body></w:document>";
}

namespace {

// `method` applies to the main document alone; the two small entries use the default of
// `ZipWriter::add`.
Bytes wordPackage(const std::string& documentXML, ZipMethod method = ZipMethod::deflated) {
    ZipWriter zip;
    zip.add("[Content_Types].xml", "<Types/>");
    zip.add("word/document.xml", documentXML, method);
    zip.add("word/styles.xml", "<w:styles/>");
    return zip.build();
}

/// A Word package whose main document's DEFLATE stream is cut `missing` bytes short.
Bytes truncatedWordPackage(const std::string& documentXML, std::size_t missing) {
    ZipWriter zip;
    auto& entry = zip.add("word/document.xml", documentXML);
    Bytes payload = rawDeflate(entry.data);
    // `missing` must not exceed the compressed size, because the subtraction is unsigned and would
    // wrap round to a huge length. `entry.data` keeps the whole XML; just the payload is
    // shortened.
    payload.resize(payload.size() - missing);
    entry.payload = payload;
    return zip.build();
}

// Starts with a shape naming the slide number, so the order of slides can be told from the text,
// then adds shapes until `size` is reached.
std::string slideXML(Random& random, int number, std::size_t size) {
    std::string xml = "<?xml version=\"1.0\"?>\n<p:sld><p:cSld><p:spTree>";
    xml += "<p:sp><p:txBody><a:p><a:r><a:t>Slide " + std::to_string(number) + " " + sentence(random, 4, 4) +
           "</a:t></a:r></a:p></p:txBody></p:sp>";
    // Slide 7 stays short whatever `size` says: after its title it has just an empty paragraph and
    // a blank one.
    if (number == 7) {
        return xml +
               "<p:sp><p:txBody><a:p/><a:p><a:r><a:t> </a:t></a:r></a:p></p:txBody></p:sp></p:spTree>"
               "</p:cSld></p:sld>";
    }
    while (xml.size() < size) {
        xml += "<p:sp><p:txBody><a:p><a:r><a:t>" + xmlEscaped(sentence(random, 3, 9)) +
               "</a:t></a:r><a:br/>" + "<a:r><a:t>" + sentence(random, 1, 6) +
               "</a:t></a:r></a:p></p:txBody></p:sp>";
        // After about one shape in ten comes a table cell, whose text sits deeper, inside a
        // graphic frame.
        if (random.chance(10)) {
            xml += "<p:graphicFrame><a:tbl><a:tr><a:tc><a:txBody><a:p><a:r><a:t>Cell " +
                   sentence(random, 2, 3) +
                   "</a:t></a:r></a:p></a:txBody></a:tc></a:tr></a:tbl></p:graphicFrame>";
        }
    }
    return xml + "</p:spTree></p:cSld></p:sld>";
}

/// 35 slides, added out of order, with `damagedSlide` (0: none) cut short.
Bytes powerPointPackage(int damagedSlide) {
    // The seed is fixed and damaging a slide draws nothing, so the packages for different
    // `damagedSlide` values hold the same slide texts and differ only in the compressed data of
    // the damaged slides.
    Random random(35);
    ZipWriter zip;
    zip.add("[Content_Types].xml", "<Types/>");
    zip.add("ppt/presentation.xml", "<p:presentation/>");
    zip.add("ppt/slideLayouts/slideLayout1.xml",
            "<p:sldLayout><a:t>Layout text is never read</a:t></p:sldLayout>");
    std::vector<int> order;
    for (int number = 1; number <= 35; ++number) {
        order.push_back(number);
    }
    // Leaves slides 1 to 5 in place and turns the rest round: 1, 2, 3, 4, 5, 35, 34, down to 6.
    // Archive order and slide order therefore differ.
    std::reverse(order.begin() + 5, order.end());
    for (const int number : order) {
        // The size is drawn before the slide's own text, as an argument is evaluated before the
        // function body runs.
        auto& slide = zip.add("ppt/slides/slide" + std::to_string(number) + ".xml",
                              slideXML(random, number, 40'000 + random.below(60'000)));
        if (number == damagedSlide) {
            Bytes payload = rawDeflate(slide.data);
            // Half of the DEFLATE stream is left, so the slide can be inflated in part but never
            // reaches its end.
            payload.resize(payload.size() / 2);
            slide.payload = payload;
        }
        zip.add("ppt/slides/_rels/slide" + std::to_string(number) + ".xml.rels", "<Relationships/>");
    }
    return zip.build();
}

Bytes excelPackage() {
    Random random(12);
    ZipWriter zip;
    zip.add("[Content_Types].xml", "<Types/>");
    zip.add("xl/workbook.xml", "<workbook><sheets><sheet name=\"Budget\"/></sheets></workbook>");
    std::string strings = "<?xml version=\"1.0\"?>\n<sst>";
    // An entry takes well under 200 bytes, so this table holds more than 7,500 strings and each
    // index below 5000 used by the sheets exists.
    while (strings.size() < 1'500'000) {
        strings += "<si><t>" + xmlEscaped(sentence(random, 1, 6)) + "</t></si>";
        // About one time in twenty, a string follows whose text is split over two formatted runs.
        if (random.chance(5)) {
            strings += "<si><r><t>rich </t></r><r><t>" + sentence(random, 2, 3) + "</t></r></si>";
        }
    }
    zip.add("xl/sharedStrings.xml", strings + "</sst>");
    for (int sheet = 1; sheet <= 10; ++sheet) {
        std::string xml = "<worksheet><sheetData>";
        for (int row = 1; xml.size() < 200'000; ++row) {
            xml += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) +
                   "\" t=\"s\"><v>" + std::to_string(random.below(5000)) + "</v></c>";
            // About one row in five also carries its text in the sheet itself, outside the shared
            // table.
            if (random.chance(20)) {
                xml += "<c t=\"inlineStr\"><is><t>" + sentence(random, 3, 5) + "</t></is></c>";
            }
            xml += "</row>";
        }
        zip.add("xl/worksheets/sheet" + std::to_string(sheet) + ".xml", xml + "</sheetData></worksheet>");
    }
    return zip.build();
}

/// Binary records: a few bytes of record header, then strings as UTF-16 or ASCII, repeated often.
Bytes binaryRecords(Random& random, std::size_t size, const std::vector<std::string>& strings) {
    Bytes out;
    while (out.size() < size) {
        // A header of 3 to 14 random bytes. They may happen to be printable and so run into the
        // text that follows.
        random.appendBytes(out, 3 + random.below(12));
        // `strings` must not be empty, since `below` takes a remainder by its size.
        const std::string& text = strings[random.below(strings.size())];
        const Bytes encoded = random.chance(70) ? utf16LittleEndian(text) : bytesOf(text);
        out.insert(out.end(), encoded.begin(), encoded.end());
    }
    return out;
}

Bytes binaryWorkbookPackage() {
    Random random(21);
    std::vector<std::string> strings;
    for (int i = 0; i < 400; ++i) {
        strings.push_back(sentence(random, 1, 5));
    }
    // Three strings with line breaks, tabs and outer spaces join the 400 plain ones. The shared
    // strings and the sheets draw from the same list, so texts repeat across entries.
    strings.push_back("Two lines\r\nin one cell");
    strings.push_back("Tab\tseparated\tvalues here");
    strings.push_back("  padded text  ");
    ZipWriter zip;
    zip.add("[Content_Types].xml", "<Types/>");
    zip.add("xl/sharedStrings.bin", binaryRecords(random, 900'000, strings));
    zip.add("xl/workbook.bin", binaryRecords(random, 20'000, {"Budget", "Summary of the year", "Sheet1"}));
    // Sheets are stored from 10 down to 1 and shrink on the way, from at least 450,000 bytes for
    // sheet 10 to at least 180,000 for sheet 1.
    for (int sheet = 10; sheet >= 1; --sheet) {
        zip.add("xl/worksheets/sheet" + std::to_string(sheet) + ".bin",
                binaryRecords(random, 150'000 + 30'000 * static_cast<std::size_t>(sheet), strings));
    }
    return zip.build();
}

std::string rtfParagraph(Random& random) {
    // Values 7 to 9 share the default, so about three paragraphs in ten are plain formatted text.
    switch (random.below(10)) {
        case 0:
            return "\\pard\\plain\\f0\\fs24 " + sentence(random, 4, 6) + " with \\b bold\\b0  text\\par\r\n";
        case 1:
            // The bookmark name stands in a `\*` group, which marks a destination a reader may
            // skip, so "mark" and its number are not document text.
            return "{\\*\\bkmkstart mark" + std::to_string(random.below(100)) + "}" + sentence(random, 3, 3) +
                   "\\tab " + sentence(random, 3, 3) + "\\par ";
        case 2:
            return "Caf\\'e9 and na\\'efve words with \\u233? escapes in them\\par\n";
        case 3:
            return "Literal \\{braces\\} and \\\\ backslashes \\'41 here " + sentence(random, 3, 3) +
                   "\\par ";
        case 4:
            return "\u00DCbersicht der Kosten \u03B1\u03B2\u03B3 und " + sentence(random, 3, 3) + "\\par ";
        case 5:
            // C3 followed by a space and a lone FF are not valid UTF-8. The paragraph ends with
            // `\pard`, a reset of formatting, and not with `\par`.
            return "Broken \xC3 bytes \xFF in " + sentence(random, 3, 4) + "\\pard\r";
        case 6:
            return "\\par\\par ";
        default:
            return "{\\f1\\fs20 " + sentence(random, 5, 8) + "}\\line " + sentence(random, 3, 3) +
                   "\\par\r\n";
    }
}

std::string pictureGroup(Random& random, std::size_t hexBytes) {
    std::string group =
        "{\\*\\shppict{\\pict{\\*\\picprop\\shplid1025{\\sp{\\sn shapeType}{\\sv 75}}}"
        "\\picw1000\\pich1000\\pngblip\r\n";
    constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < hexBytes; ++i) {
        const auto byte = random.next();
        // Only the lowest eight bits are used, low half first: 3A comes out as "a3". The order
        // does not matter for random data.
        group += digits[byte & 15];
        group += digits[(byte >> 4) & 15];
        // Breaks the line after 64 bytes, that is 128 digits. A picture of 20,000 bytes gives
        // 40,000 digits and 312 breaks.
        if (i % 64 == 63) {
            group += "\r\n";
        }
    }
    return group + "}}";
}

/// With `closeGroups` false, no group closes before the last character (or at all, without
/// `closeLast`).
std::string rtfDocument(bool closeGroups, bool closeLast = true) {
    Random random(5);
    std::string rtf =
        "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times New Roman;}{\\f1 Arial;}}"
        "{\\*\\generator Writer 1.0;}\\viewkind4\\uc1\r\n";
    if (!closeGroups) {
        // Opens a `\*` group around the whole body. With no closing brace after it, the paragraphs
        // all lie inside this group.
        rtf += "{\\*\\unclosed ";
    }
    while (rtf.size() < 3'000'000) {
        rtf += rtfParagraph(random);
        if (random.chance(1)) {
            rtf += pictureGroup(random, 20'000);
        }
    }
    if (!closeGroups) {
        // Runs after the loop, so the size check has counted the braces removed here. It also
        // takes the brace of the escaped `\}`, leaving a backslash before a space.
        std::erase(rtf, '}');
    }
    // The last brace is added after the erase, which would otherwise remove it too. It closes just
    // the innermost of the groups still open.
    return closeLast ? rtf + "}" : rtf;
}

std::string cleanText(Random& random, std::size_t size) {
    std::string text;
    while (text.size() < size) {
        text += cleanSentence(random) + "\n";
    }
    return text;
}

Bytes compoundFile() {
    Random random(8);
    Bytes out{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    // Together with the eight fixed bytes this fills the first 512. The pieces after it are simply
    // appended, with no sector table or directory.
    random.appendBytes(out, 504);
    std::vector<std::string> paragraphs;
    for (int i = 0; i < 60; ++i) {
        paragraphs.push_back(sentence(random, 5, 10));
    }
    const auto appendText = [&](const std::string& text, bool utf16) {
        const Bytes encoded = utf16 ? utf16LittleEndian(text) : bytesOf(text);
        out.insert(out.end(), encoded.begin(), encoded.end());
    };
    while (out.size() < 6'000'000) {
        // Four of the twelve values give text or zeros and the other eight random bytes, so
        // readable pieces lie between long unreadable ones.
        switch (random.below(12)) {
            case 0: {
                // Word's text stream: paragraphs separated by CR, empty ones as CR CR.
                std::string text;
                for (int i = 0; i < 40; ++i) {
                    // About one paragraph in five is followed by a second CR, which makes an empty
                    // paragraph.
                    text += paragraphs[random.below(paragraphs.size())] + (random.chance(20) ? "\r\r" : "\r");
                }
                appendText(text, random.chance(50));
                break;
            }
            case 1:
                out.insert(out.end(), 65'536, 0);
                break;
            case 2:
                // Runs of blank lines between unreadable text, repeated.
                appendText(random.chance(50) ? "xx\n\nyy" : "ab\r\n\r\ncd", random.chance(50));
                break;
            case 3:
                // Only the first five paragraphs are used here, so the same short text between
                // control bytes returns often.
                appendText("\x01\x02" + paragraphs[random.below(5)] + "\x03", random.chance(50));
                break;
            default:
                random.appendBytes(out, 2000 + random.below(60'000));
                break;
        }
    }
    // A printable stretch longer than any read, and a UTF-16 one.
    appendText(cleanText(random, 1'500'000), false);
    random.appendBytes(out, 100);
    // Each ASCII character takes two bytes in UTF-16, so this stretch is at least 1,200,000 bytes
    // long.
    appendText(cleanText(random, 600'000), true);
    random.appendBytes(out, 100'000);
    return out;
}

/// Unreadable runs with blank lines in them, repeated between readable ones: a repeat of such a
/// run is dropped before the sanitizer sees it, so it must not add a blank line to the text.
Bytes blankLineRuns() {
    Random random(44);
    Bytes out{0};
    const std::array<std::string, 3> blankRuns{"xx\n\nyy", "ab\r\r\ncd", "zz\n \t\nqq"};
    for (int i = 0; out.size() < 2'000'000; ++i) {
        random.appendBytes(out, 200);
        out.push_back(0);
        // The number makes each readable line different, while the blank runs are one of just
        // three texts and keep repeating.
        const std::string readable = "Readable line number " + std::to_string(i) + " of the list";
        out.insert(out.end(), readable.begin(), readable.end());
        // The zero bytes end each run, so random bytes, readable line and blank run cannot join
        // into one.
        out.push_back(0);
        const std::string& blank = blankRuns[random.below(blankRuns.size())];
        out.insert(out.end(), blank.begin(), blank.end());
        out.push_back(0);
    }
    return out;
}

Bytes randomBytes(std::uint64_t seed, std::size_t size) {
    Random random(seed);
    // The fixed zero keeps the file from starting like one of the formats built above. It counts
    // towards `size`, which must therefore be at least 1.
    Bytes out{0};
    random.appendBytes(out, size - 1);
    return out;
}

}  // namespace

void SeededRandom::appendBytes(Bytes& out, std::size_t count) {
    // The old size is taken before `resize`, and `data()` after it, because growing may move the
    // buffer.
    const std::size_t start = out.size();
    out.resize(start + count);
    fill(out.data() + start, count);
}

void SeededRandom::fill(std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Takes one whole step of the generator per byte and keeps its lowest eight bits.
        bytes[i] = static_cast<std::uint8_t>(next());
    }
}

std::vector<GeneratedDocument> largePreviewDocuments() {
    std::vector<GeneratedDocument> documents;
    const auto add = [&](std::string name, Bytes bytes) {
        documents.push_back({std::move(name), std::move(bytes)});
    };

    // The Word documents up to the tag-pass ones share this generator, so their order here is part
    // of their content.
    Random random(1);
    const std::string word = wordDocumentXML(random, 4'000'000, false);
    add("docx-large.docx", wordPackage(word));
    add("docx-large-truncated-stream.docx", truncatedWordPackage(word, 40));
    add("docx-large-stored.docx", wordPackage(wordDocumentXML(random, 900'000, false), ZipMethod::stored));
    const std::string clean = wordDocumentXML(random, 3'000'000, true);
    add("docx-large-clean.docx", wordPackage(clean));
    {
        std::string dirtyEnd = clean;
        // Puts the paragraph in front of the final section tag, so the document is clean until its
        // very last line.
        dirtyEnd.insert(dirtyEnd.rfind("<w:sectPr/>"),
                        "<w:p><w:r><w:t>\u03B1\u03B2 the end of the last line</w:t></w:r></w:p>");
        add("docx-large-clean-dirty-end.docx", wordPackage(dirtyEnd));
    }
    {
        // Far past the 8,000,000 bytes an entry may inflate to, though it declares less.
        std::string bomb = wordDocumentXML(random, 200'000, false);
        // Made once and repeated, so the padding deflates to very little although the XML grows
        // beyond 8,400,000 bytes.
        const std::string repeated = "<w:p><w:r><w:t>" + cleanSentence(random) + "</w:t></w:r></w:p>";
        while (bomb.size() < 8'400'000) {
            bomb += repeated;
        }
        ZipWriter zip;
        zip.add("word/document.xml", bomb).uncompressedSizeField = 5'000'000;
        add("docx-large-inflates-past-limit.docx", zip.build());
    }
    {
        // A "<" inside a tag: the tag passes define the text, from there on or from the start.
        const std::string lateBreak = word.substr(0, 3'000'000) + "<w:t a=\"<\">" + word.substr(3'000'000);
        // The cut is made by byte count and may fall inside a tag or a word. `word` has at least
        // 4,000,000 bytes, so both positions exist.
        add("docx-large-tag-passes-late.docx", wordPackage(lateBreak));
        // Takes one million bytes after the break, which stops short of the end of `word`, so the
        // body is never closed.
        const std::string earlyBreak =
            word.substr(0, 5'000) + "<w:br x<y/> <w:tab a<b> tail</w:p>" + word.substr(5'000, 1'000'000);
        add("docx-large-tag-passes-early.docx", wordPackage(earlyBreak));
    }

    add("pptx-large.pptx", powerPointPackage(0));
    // By number slide 29 comes before 33, but in the archive 33 is the eighth slide and 29 the
    // twelfth.
    add("pptx-large-damaged-slide-29.pptx", powerPointPackage(29));
    add("pptx-large-damaged-slide-33.pptx", powerPointPackage(33));
    add("xlsx-large.xlsx", excelPackage());
    add("xlsx-large-binary.xlsb", binaryWorkbookPackage());

    add("rtf-large.rtf", bytesOf(rtfDocument(true)));
    add("rtf-large-group-closed-at-end.rtf", bytesOf(rtfDocument(false)));
    add("rtf-large-unclosed-group.rtf", bytesOf(rtfDocument(false, false)));

    add("ole-large.doc", compoundFile());
    add("unknown-random.bin", randomBytes(9, 8'000'000));
    add("unknown-blank-line-runs.bin", blankLineRuns());
    {
        Random text(3);
        const std::string lines = cleanText(text, 3'000'000);
        add("unknown-clean-text.txt", bytesOf(lines));
        add("unknown-clean-text-dirty-end.txt", bytesOf(lines + "last line of it all \x01 here\n"));
        std::string oneLine = lines;
        // Turns the same text into a single line of at least 3,000,000 bytes with no line break to
        // cut at.
        std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
        add("unknown-one-long-line.txt", bytesOf(oneLine));
        add("unknown-one-long-line-dirty-end.txt", bytesOf(oneLine + "\tend of it"));
    }
    return documents;
}

}  // namespace inkvault::testing
