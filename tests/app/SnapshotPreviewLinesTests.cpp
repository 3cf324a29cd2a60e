/*
 * Checks how preview text is split into lines, how lines are reduced to comparison keys, and how
 * two lists of lines are compared. Hand-written examples fix the expected results; beyond them,
 * seeded random input is run through the tested functions and through plainer versions written
 * here, and both must agree. Keys depend on ICU's default locale, a process-wide setting, so a
 * test that switches to Turkish sets English again at its end.
 */
#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "InkvaultApp/app/SnapshotPreviewLines.hpp"
#include "InkvaultCore/model/TextClasses.hpp"

namespace inkvault {
namespace {

using Kind = SnapshotPreviewLineKind;
using Lines = std::vector<std::string>;

/// A line of a comparison without its identifier.
struct Change {
    Kind kind;
    std::string text;

    bool operator==(const Change&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Change& change) {
    return out << (change.kind == Kind::added     ? "+"
                   : change.kind == Kind::removed ? "-"
                                                  : " ")
               << '"' << change.text << '"';
}

std::vector<Change> changes(const std::vector<SnapshotPreviewLine>& lines) {
    std::vector<Change> result;
    for (const auto& line : lines) {
        result.push_back({line.kind, line.text});
    }
    return result;
}

std::vector<Change> diff(const Lines& previous, const Lines& current) {
    return changes(diffSnapshotPreviewLines(previous, current));
}

/// The comparison as plainly as it can be written: the whole table of common-subsequence lengths of
/// every pair of suffixes, then the walk from the start, added before removed on a tie.
std::vector<Change> referenceDiff(const Lines& previous, const Lines& current) {
    const std::size_t n = previous.size();
    const std::size_t m = current.size();
    // The map outlives each call, while keys depend on ICU's default locale. It must not be filled
    // under one locale and read under another that folds letters differently.
    static std::map<std::string, std::string> keys;  // the random tests reuse a few spellings
    const auto keysOf = [](const Lines& lines) {
        std::vector<std::string> result;
        for (const auto& line : lines) {
            auto found = keys.find(line);
            if (found == keys.end()) {
                found = keys.emplace(line, snapshotPreviewLineComparisonKey(line)).first;
            }
            result.push_back(found->second);
        }
        return result;
    };
    const std::vector<std::string> p = keysOf(previous);
    const std::vector<std::string> c = keysOf(current);
    // Entry i, j holds the length of the longest common subsequence of previous from i and current
    // from j. The extra last row and column stand for an empty suffix and stay zero, so the loops
    // can read i + 1 and j + 1 without a bounds check.
    std::vector<std::vector<int>> table(n + 1, std::vector<int>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            table[i][j] = p[i] == c[j] ? table[i + 1][j + 1] + 1 : std::max(table[i][j + 1], table[i + 1][j]);
        }
    }
    std::vector<Change> result;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n || j < m) {
        // Taking a match at once loses nothing, because the table gives such a pair one more than
        // the entry after both lines. Unchanged lines produce no output.
        if (i < n && j < m && p[i] == c[j]) {
            ++i;
            ++j;
        } else if (i < n && j == m) {
            // This branch and the next drain the side that remains. They must come before the
            // table is consulted, since with j == m the entry at j + 1 lies outside the row.
            result.push_back({Kind::removed, previous[i++]});
        } else if (i == n && j < m) {
            result.push_back({Kind::added, current[j++]});
        } else if (table[i][j + 1] >= table[i + 1][j]) {
            // For previous {first, second} and current {second, first} both neighbouring entries
            // are 1. The tie adds "second", then "first" matches, then the old "second" is
            // removed. With > in place of >= the output would be a removal and then an addition of
            // "first".
            result.push_back({Kind::added, current[j++]});
        } else {
            result.push_back({Kind::removed, previous[i++]});
        }
    }
    return result;
}

TEST(SnapshotPreviewLinesTest, SplitsAtEveryLineBreakAndDropsBlankPieces) {
    const std::vector<std::pair<std::optional<std::string>, Lines>> cases = {
        {std::nullopt, {}},
        {"", {}},
        {" \n\r\n \t \u2028\u00A0\n", {}},
        {"one\r\ntwo\rthree\nfour", {"one", "two", "three", "four"}},
        {"a\u0085b\u2028c\u2029d\ve\ff", {"a", "b", "c", "d", "e", "f"}},
        // Indentation and trailing blanks go; blanks inside a line stay.
        {"    indented  \n\tTab  separated\t", {"indented", "Tab  separated"}},
        {"\u3000wide\u00A0space\u00A0", {"wide\u00A0space"}},
        {"last line without break", {"last line without break"}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(snapshotPreviewLines(text), expected) << text.value_or("<none>");
    }
}

TEST(SnapshotPreviewLinesTest, LinesThatDifferOnlyInCaseAccentsOrSpacingShareAKey) {
    const std::vector<std::pair<std::string, std::string>> same = {
        {"Hello World", "hello   world"},
        {"\u00C9cole", "ecole"},        // precomposed accented capital
        {"E\u0301cole", "\u00E9cole"},  // decomposed against precomposed
        {"Cr\u00E8me Br\u00FBl\u00E9e", "CREME BRULEE"},
        {"Stra\u00DFe", "STRASSE"},      // full case folding
        {"a\tb\u00A0\u2003c", "a b c"},  // every kind of white space run is one space
        {"  padded  ", "padded"},
        {"\u0391\u03B8\u03AE\u03BD\u03B1", "\u03B1\u03B8\u03B7\u03BD\u03B1"},  // Greek case and tonos
    };
    for (const auto& [a, b] : same) {
        EXPECT_EQ(snapshotPreviewLineComparisonKey(a), snapshotPreviewLineComparisonKey(b))
            << a << " / " << b;
    }
    const std::vector<std::pair<std::string, std::string>> different = {
        {"Second line", "Second line!"},
        {"ab", "a b"},
        {"line 1", "line 2"},
    };
    for (const auto& [a, b] : different) {
        EXPECT_NE(snapshotPreviewLineComparisonKey(a), snapshotPreviewLineComparisonKey(b))
            << a << " / " << b;
    }
    EXPECT_EQ(snapshotPreviewLineComparisonKey(" Hello\t\tW\u00D6RLD "), "hello world");
}

/// The comparison key as the whole line is folded in one piece by ICU.
std::string referenceKey(const std::string& line, bool turkic) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
    text.foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    // Folding turns some letters into capitals: the Cherokee small letter U+AB70 becomes U+13A0,
    // and lower-casing brings it back. The root locale keeps this step independent of the default
    // locale.
    text.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString decomposed = icu::Normalizer2::getNFDInstance(status)->normalize(text, status);
    icu::UnicodeString folded;
    // Steps by code point, since a character outside the Basic Multilingual Plane takes two UTF-16
    // units that must not be parted. Only non-spacing marks are left out; marks of other
    // categories remain.
    for (int32_t index = 0; index < decomposed.length(); index = decomposed.moveIndex32(index, 1)) {
        if (u_charType(decomposed.char32At(index)) != U_NON_SPACING_MARK) {
            folded.append(decomposed.char32At(index));
        }
    }
    // The matcher refers to folded without copying it, so folded has to stay alive and unchanged
    // until replaceAll has returned.
    icu::RegexMatcher whiteSpace(u"\\s+", folded, 0, status);
    const icu::UnicodeString collapsed = whiteSpace.replaceAll(u" ", status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    std::string result;
    collapsed.toUTF8String(result);
    return trimmingWhitespaceAndNewlines(result);
}

TEST(SnapshotPreviewLinesTest, KeysAreThoseOfTheWholeLineFoldedAtOnce) {
    // Characters whose folding, lower-casing or decomposition is not simple.
    const std::vector<std::string> pieces = {
        "A",      "i",          "I",      "\u0130", "\u0131", "\u00DF",     "\u1E9E",     "\u01C5",
        "\u03A3", "\u03C2",     "\u0390", "\uFB03", "\u00C5", "A\u030A",    "\u212B",     "\u1F88",
        "\uAB70", "\u13F8",     "\uD55C", "\u0301", "\u0323", "\U0001D165", "\U0001D16D", "\u0F73",
        "\u0345", "\U0001F600", "\u00A0", "\t",     "\u3000", " ",          "x",          "\u0627\u064E",
    };
    // The fixed seed and the plain remainders below give the same lines on each run; the standard
    // defines the output of mt19937 but not that of its distributions.
    std::mt19937 random(99);
    for (const bool turkic : {false, true}) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(turkic ? icu::Locale("tr", "TR") : icu::Locale("en", "US"), status);
        ASSERT_TRUE(U_SUCCESS(status));
        for (int round = 0; round < 2000; ++round) {
            std::string line;
            for (std::size_t k = random() % 8; k > 0; --k) {
                line += pieces[random() % pieces.size()];
            }
            ASSERT_EQ(snapshotPreviewLineComparisonKey(line), referenceKey(line, turkic)) << line;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en", "US"), status);
    // Marks that stay after the accents go are put in canonical order across characters.
    EXPECT_EQ(snapshotPreviewLineComparisonKey("x\U0001D16D\U0001D165"),
              snapshotPreviewLineComparisonKey("X\U0001D165\U0001D16D"));
}

TEST(SnapshotPreviewLinesTest, LetterCaseFoldsInTheUsersLocale) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en", "US"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    EXPECT_EQ(snapshotPreviewLineComparisonKey("ISTANBUL"), snapshotPreviewLineComparisonKey("istanbul"));

    // Turkish pairs dotted I with i and dotless I with ı.
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    EXPECT_EQ(snapshotPreviewLineComparisonKey("\u0130STANBUL"),
              snapshotPreviewLineComparisonKey("istanbul"));
    EXPECT_EQ(snapshotPreviewLineComparisonKey("ISPARTA"), snapshotPreviewLineComparisonKey("\u0131sparta"));
    // With Turkish folding "ISPARTA" becomes "ısparta", whose first letter is not a dotted i;
    // under English folding these two spellings would match.
    EXPECT_NE(snapshotPreviewLineComparisonKey("ISPARTA"), snapshotPreviewLineComparisonKey("isparta"));
    icu::Locale::setDefault(icu::Locale("en", "US"), status);
}

TEST(SnapshotPreviewLinesTest, Examples) {
    struct Case {
        const char* name;
        Lines previous;
        Lines current;
        std::vector<Change> expected;
    };
    const std::vector<Case> cases = {
        {"replaced line shows the new line before the old one",
         {"Hello World", "Second line", "Third"},
         {"hello   world", "Second line!", "Third", "Fourth"},
         {{Kind::added, "Second line!"}, {Kind::removed, "Second line"}, {Kind::added, "Fourth"}}},
        {"swapped pair",
         {"first", "second"},
         {"second", "first"},
         {{Kind::added, "second"}, {Kind::removed, "second"}}},
        {"one changed line between unchanged ones",
         {"alpha", "beta", "gamma"},
         {"alpha", "BETA two", "gamma"},
         {{Kind::added, "BETA two"}, {Kind::removed, "beta"}}},
        {"case, accents and spacing only",
         {"R\u00E9sum\u00E9  Draft", "Total: 12"},
         {"resume draft", " total:   12"},
         {}},
        {"no previous lines", {}, {"a", "b"}, {{Kind::added, "a"}, {Kind::added, "b"}}},
        {"no current lines", {"a", "b"}, {}, {{Kind::removed, "a"}, {Kind::removed, "b"}}},
        {"both empty", {}, {}, {}},
        {"nothing in common",
         {"x", "y"},
         {"a", "b", "c"},
         {{Kind::added, "a"},
          {Kind::added, "b"},
          {Kind::added, "c"},
          {Kind::removed, "x"},
          {Kind::removed, "y"}}},
        // Unchanged lines match as early as they can: the first "Note" of the current lines is
        // the one that matches, so the added line is the second, with its own text.
        {"the walk matches early", {"Intro", "note"}, {"Intro", "NOTE", "Note"}, {{Kind::added, "Note"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(diff(c.previous, c.current), c.expected) << c.name;
        // The reference is held to the same hand-written results, which gives grounds to use it as
        // the measure for random input.
        EXPECT_EQ(referenceDiff(c.previous, c.current), c.expected) << c.name << " (reference)";
    }
}

TEST(SnapshotPreviewLinesTest, EveryLineGetsItsOwnIdentifierOnEveryBuild) {
    // Nothing is common to the two lists, so one comparison yields 3 added and 3 removed lines,
    // and two comparisons 12 lines. The set drops repeats, so a size of 12 means no identifier was
    // used twice, within a build or between builds.
    const Lines previous = {"a", "b", "c"};
    const Lines current = {"x", "y", "z"};
    const auto first = diffSnapshotPreviewLines(previous, current);
    const auto second = diffSnapshotPreviewLines(previous, current);
    ASSERT_EQ(first.size(), 6u);
    std::set<UUID> ids;
    for (const auto& line : first) {
        ids.insert(line.id);
    }
    for (const auto& line : second) {
        ids.insert(line.id);
    }
    EXPECT_EQ(ids.size(), 12u);
    for (const auto& id : ids) {
        const std::string text = id.uuidString();  // random (version 4) identifiers of the RFC 4122 variant
        // In the 8-4-4-4-12 text form, index 14 opens the third group with the version digit and
        // index 19 the fourth with the variant digit. The search string has capitals only, so
        // uuidString must write upper-case hexadecimal.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    }
    EXPECT_EQ(changes(first), changes(second));
    EXPECT_NE(first, second);
}

/// Lines drawn from a few spellings per key, so that many lines match and the walk must pick the
/// right one of several equal keys (and show its own text).
class LineDrawer {
  public:
    // Keeps a reference, so the generator must outlive the drawer. Draws made by the caller and
    // the drawer come from one sequence, and reordering them changes the input that follows.
    explicit LineDrawer(std::mt19937& random) : random_(random) {}

    std::string draw(std::size_t keyCount) {
        static const std::vector<std::vector<std::string>> spellings = {
            {"alpha", "Alpha", " ALPHA "},
            {"b\u00E9ta", "BETA", "be\u0301ta"},
            {"gamma ray", "gamma  ray", "Gamma\tRay"},
            {"delta"},
            {"epsilon", "EPSILON"},
            {"zeta"},
            {"eta", "\u00C9ta"},
            {"theta"},
        };
        // keyCount must be at least 1, or the remainder would divide by zero; above 8 it is capped
        // at the number of groups. With 1, each line is a spelling of "alpha" and any two lines
        // match.
        const auto& group = spellings[random_() % std::min(keyCount, spellings.size())];
        return group[random_() % group.size()];
    }

    Lines drawLines(std::size_t count, std::size_t keyCount) {
        Lines lines;
        for (std::size_t k = 0; k < count; ++k) {
            lines.push_back(draw(keyCount));
        }
        return lines;
    }

    /// A copy of `lines` with a few lines replaced, removed and inserted.
    Lines edited(const Lines& lines, std::size_t keyCount) {
        Lines result;
        for (const auto& line : lines) {
            // About one line in ten is dropped, and continue also skips the insertion after it.
            // Another one in ten is replaced, by a draw that may happen to have the same key.
            // After a kept or replaced line, an extra one follows in one case out of ten.
            const auto roll = random_() % 10;
            if (roll == 0) {
                continue;
            }
            if (roll == 1) {
                result.push_back(draw(keyCount));
            } else {
                result.push_back(line);
            }
            if (random_() % 10 == 0) {
                result.push_back(draw(keyCount));
            }
        }
        return result;
    }

  private:
    std::mt19937& random_;
};

TEST(SnapshotPreviewLinesTest, AgreesWithTheWholeTableOnRandomLines) {
    std::mt19937 random(20240611);
    LineDrawer drawer(random);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t keyCount = 1 + random() % 8;
        // Lengths up to 150 cross the 64 and 128 line boundaries of the bit rows.
        const Lines previous = drawer.drawLines(random() % 151, keyCount);
        // Even rounds compare unrelated lists, odd rounds a list with its edited copy, which tends
        // to keep longer unchanged stretches. Either list can be empty.
        const Lines current =
            round % 2 == 0 ? drawer.drawLines(random() % 151, keyCount) : drawer.edited(previous, keyCount);
        ASSERT_EQ(diff(previous, current), referenceDiff(previous, current))
            << "round " << round << ", " << previous.size() << " against " << current.size() << " lines";
    }
}

TEST(SnapshotPreviewLinesTest, AgreesWithTheWholeTableOnLongDocuments) {
    std::mt19937 random(7);
    LineDrawer drawer(random);
    for (int round = 0; round < 6; ++round) {
        // Rounds 0 to 2 use 3 keys and rounds 3 to 5 use 8, so both the unrelated and the edited
        // kind occur with few and with more keys.
        const std::size_t keyCount = round < 3 ? 3 : 8;
        const Lines previous = drawer.drawLines(400 + random() % 300, keyCount);
        const Lines current = round % 2 == 0 ? drawer.drawLines(400 + random() % 300, keyCount)
                                             : drawer.edited(previous, keyCount);
        ASSERT_EQ(diff(previous, current), referenceDiff(previous, current)) << "round " << round;
    }
}

}  // namespace
}  // namespace inkvault
