/*
 * Pins down which parts of a text sanitizeText keeps and when its result carries the omission
 * notice. Tables pair an input with the exact text and notice expected, and one helper compares
 * both for every row. The rows show a line being cut at characters that are not kept, each piece
 * having to reach a word and letter threshold, and the surviving pieces of a line being joined by
 * one space. The last test calls the segment functions directly, where no notice is involved.
 */
#include <gtest/gtest.h>

#include "InkvaultCore/capture/PreviewExtractor.hpp"

namespace inkvault {
namespace {

// Compared in full, so a change of wording fails each row that expects a notice.
constexpr const char* omitted = "Preview omitted unreadable sections from this snapshot.";

struct Case {
    const char* what;
    const char* input;
    const char* output;
    // True also when a line is only altered, as when an inner tab becomes a space; trimming its
    // ends or collapsing blank lines does not count.
    bool notice;
};

void check(const Case& c) {
    const auto result = PreviewExtractor::sanitizeText(c.input);
    EXPECT_EQ(result.text, c.output) << c.what;
    // Both branches need the same optional type. A row without a notice expects no value at all,
    // so an empty string would fail it.
    EXPECT_EQ(result.notice, c.notice ? std::optional<std::string>(omitted) : std::nullopt) << c.what;
}

TEST(PreviewSanitizerTest, WordAndLetterThresholds) {
    // Fewer words need more letters, and the rows sit on both sides of each bound: three words
    // pass with 8 letters and fail with 7, two pass with 12 and fail with 11, one passes with 20
    // and fails with 19. "Total 1234 5678" fails because only its 5 letters count.
    const Case cases[] = {
        {"4 words, 26 letters", "Quarterly results were strong", "Quarterly results were strong", false},
        {"2 words, 10 letters", "Hello world", "", true},
        {"3 words, 15 letters", "Hello there world", "Hello there world", false},
        {"3 words, 9 letters", "abc def ghi", "abc def ghi", false},
        {"3 words, 8 letters", "abc def gh", "abc def gh", false},
        {"3 words, 7 letters", "abc def g", "", true},
        {"3 words, 6 letters", "ab cd ef", "", true},
        {"2 words, 12 letters", "abcdef ghijkl", "abcdef ghijkl", false},
        {"2 words, 11 letters", "abcdef ghijk", "", true},
        {"1 word, 19 letters", "abcdefghijklmnopqrs", "", true},
        {"1 word, 20 letters", "abcdefghijklmnopqrst", "abcdefghijklmnopqrst", false},
        {"digits are no letters", "Total 1234 5678", "", true},
        {"punctuation is no letter", "a.b.c.d e.f.g.h", "", true},
        {"ten hyphens", "----------", "", true},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

TEST(PreviewSanitizerTest, ScriptsMarksAndControls) {
    // A cut affects the output through what it leaves on each side. The combining accent leaves
    // "Quarterly results were stro" and "ng today in all regions", both long enough, so they are
    // joined by a space. The control character leaves "and good", two words with 7 letters, which
    // is below the bound of 12 and disappears. In such literals the character after a \x escape
    // must not be a hex digit, or it becomes part of the escape.
    const Case cases[] = {
        {"Greek line", "Καλημέρα κόσμε από την Αθήνα", "", true},
        {"Cyrillic line", "Привет мир как у тебя дела", "", true},
        {"precomposed Latin letters", "Café straße Łódź naïve façade", "Café straße Łódź naïve façade",
         false},
        {"a combining accent splits the line", "Quarterly results were stro\u0301ng today in all regions",
         "Quarterly results were stro ng today in all regions", true},
        {"private use between two halves", "Quarterly results were strong\uE000and revenue grew everywhere",
         "Quarterly results were strong and revenue grew everywhere", true},
        {"unassigned scalar", "Quarterly results were strong\U000E0080", "Quarterly results were strong",
         true},
        {"control character", "Quarterly results were strong\x01 and good", "Quarterly results were strong",
         true},
        {"format character (zero-width joiner)", "Quarterly results\u200Dwere strong and good",
         "Quarterly results were strong and good", true},
        {"tab inside a line", "Quarterly\tresults were strong", "Quarterly results were strong", true},
        {"two spaces inside a line", "Quarterly  results were strong", "Quarterly results were strong", true},
        {"no-break space inside a line", "Quarterly\u00A0results were strong",
         "Quarterly results were strong", true},
        {"blanks at the ends are no change", " \tQuarterly results were strong \t",
         "Quarterly results were strong", false},
        {"digits of any script stay", "Quarterly results \u0663\u0664 were strong",
         "Quarterly results \u0663\u0664 were strong", false},
        {"symbols and the replacement character stay", "Quarterly results \u20AC \uFFFD were strong \u2713",
         "Quarterly results \u20AC \uFFFD were strong \u2713", false},
        {"IPA letters are dropped", "Quarterly results were strong \u0250\u0251 end",
         "Quarterly results were strong", true},
        {"the last Latin Extended-B letter stays", "Quarterly results were strong \u024F",
         "Quarterly results were strong \u024F", false},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

TEST(PreviewSanitizerTest, Lines) {
    // A dropped line must not leave its surrounding blank lines behind as a double gap: the text
    // around "------" ends up one blank line apart. Losing every line gives empty text with a
    // notice, while input that was empty gives none.
    const Case cases[] = {
        {"blank lines collapse", "Quarterly results were strong\n\n\nRevenue grew in every region",
         "Quarterly results were strong\n\nRevenue grew in every region", false},
        {"blank lines at both ends go", "\n \n\t\nQuarterly results were strong\n\n \n",
         "Quarterly results were strong", false},
        {"a dropped line between blank lines",
         "Quarterly results were strong\n\n------\n\nRevenue grew in every region",
         "Quarterly results were strong\n\nRevenue grew in every region", true},
        {"other newlines split too",
         "Quarterly results were strong\u2028Revenue grew in every region\x0BThird line reads well",
         "Quarterly results were strong\nRevenue grew in every region\nThird line reads well", false},
        {"every line dropped", "Hello world\n1234\n----", "", true},
        {"empty text", "", "", false},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

TEST(PreviewSanitizerTest, Segments) {
    using Segments = std::vector<std::string>;
    // "tiny" is one word of 4 letters, so it vanishes from the list without leaving an empty
    // element between its neighbours.
    EXPECT_EQ(PreviewExtractor::readableSegments(
                  "Quarterly results were strong\x01tiny\x02Revenue grew in every region"),
              (Segments{"Quarterly results were strong", "Revenue grew in every region"}));
    EXPECT_EQ(PreviewExtractor::readableSegments("  Quarterly   results\twere strong  "),
              Segments{"Quarterly results were strong"});
    EXPECT_EQ(PreviewExtractor::readableSegments("\x01\x02"), Segments{});

    Segments segments;
    std::string segment = "  Quarterly  results were strong ";
    // Appends the segment with its blanks normalized if it is readable, and empties the buffer in
    // either case, so that a caller can go on collecting in the same string.
    PreviewExtractor::flushSegment(segment, segments);
    EXPECT_EQ(segments, Segments{"Quarterly results were strong"});
    EXPECT_TRUE(segment.empty());
    segment = "tiny";
    PreviewExtractor::flushSegment(segment, segments);
    // The count stays at 1 because the unreadable segment is discarded; had it stayed in the
    // buffer, it would run into the next one.
    EXPECT_EQ(segments.size(), 1u);
    EXPECT_TRUE(segment.empty());

    EXPECT_FALSE(PreviewExtractor::isReadableSegment("   "));
    // The em space and the ideographic space must both separate words here: that gives three words
    // with 8 letters, just enough, whereas a single word would need 20.
    EXPECT_TRUE(
        PreviewExtractor::isReadableSegment(" abc\u2003def\u3000gh "));  // word splitting by White_Space
}

}  // namespace
}  // namespace inkvault
