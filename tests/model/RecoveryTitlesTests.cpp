/*
 * Pins the text rules that turn a recovered file's name into a title, a slug and a lineage key.
 * Most tests are tables of inputs with their exact results. The rules build on one another: a name
 * is reduced to a base title, the title to an ASCII slug, and the slug with a source's UUID gives
 * the key under which versions of one document meet. Separate tables cover recovery markers at the
 * end of a title and the recognition of template paths.
 */
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "InkvaultCore/model/RecoveryTitles.hpp"
#include "InkvaultCore/model/TextClasses.hpp"

namespace inkvault {
namespace {

// The parsed result is dereferenced unchecked, so both literals must stay well-formed. The first
// is also spelled out in an expected lineage key below; change them together.
const UUID sourceA = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const UUID sourceB = *UUID::fromString("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");

// Trimming comes before matching. "AutoRecovery save of " therefore loses the blank its prefix
// needs and comes back as a title, with the flag false. Endings are removed repeatedly and in any
// order: "Budget.Tmp 7.wbk" loses ".wbk", then " 7", then ".Tmp".
TEST(RecoveryBaseTitleTest, Table) {
    struct Case {
        const char* input;
        const char* title;
        // True once at least one prefix was removed; losing only a number or a scratch extension
        // leaves it false, as "Budget 2.ASD" shows.
        bool hadRecoveryPrefix;
    };
    const Case cases[] = {
        {"AutoRecovery save of Budget 2.asd", "Budget", true},
        {"  autorecovery SAVE of Budget.asd ", "Budget", true},
        {"AutoRecovery save of AutoRecovery save of Notes.wbk", "Notes", true},
        {"AutoRecovery save of Report.tmp.asd", "Report", true},
        {"AutoRecovery save of Q3 Plan 2 3", "Q3 Plan", true},
        {"Inkvault Recovery of Budget", "Budget", true},
        {"Quillstash Recovery of Budget.docx", "Budget.docx", true},
        {"Budget 2", "Budget", false},
        {"Document1", "Document1", false},
        {"AutoRecovery save of ", "AutoRecovery save of", false},
        {"AutoRecovery save of .asd", "", true},
        {" \n\t \r\n ", "", false},
        {"", "", false},
        // Prefixes of every kind are removed in any order, each followed by trimming.
        {"quillstash recovery of   AUTORECOVERY SAVE OF Plan", "Plan", true},
        {"Inkvault recovery of Inkvault recovery of ", "Inkvault recovery of", true},
        // A prefix must be followed by its blank; a no-break space is not one.
        {"AutoRecovery save of\u00A0Budget", "AutoRecovery save of\u00A0Budget", false},
        {"AutoRecovery save ofBudget", "AutoRecovery save ofBudget", false},
        // Case folding is Unicode's: the long s folds to "s".
        {"autorecovery \u017Fave of Budget", "Budget", true},
        // Scratch extensions in any letter case; other extensions stay.
        {"Budget 2.ASD", "Budget", false},
        {"Budget.Tmp 7.wbk", "Budget", false},
        {"Budget 2.docx", "Budget 2.docx", false},
        {"Budget.", "Budget.", false},
        {".asd", "", false},
        // Only a number after white space is removed; any decimal digits count.
        {"Q3", "Q3", false},
        {"Plan\t12", "Plan", false},
        {"Plan \u0663", "Plan", false},
        {"Plan-2", "Plan-2", false},
        {"2024", "2024", false},
        // Unicode white space and line breaks are trimmed.
        {"\u3000Budget\u2028", "Budget", false},
        {"\u0085Budget 3\u00A0", "Budget", false},
        {"\u200BBudget", "\u200BBudget", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizedRecoveryBaseTitle(c.input), (RecoveryBaseTitle{c.title, c.hadRecoveryPrefix}))
            << "input: \"" << c.input << "\"";
    }
}

// The display title is the base title unless that is empty; then the trimmed input stands in, so a
// user still sees a name. "AutoRecovery save of .asd" has the base title "" and is shown whole,
// while blank input has nothing to fall back on.
TEST(RecoveryDisplayTitleTest, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"AutoRecovery save of Budget 2.asd", "Budget"},
        {"AutoRecovery save of .asd", "AutoRecovery save of .asd"},
        {"  .asd\n", ".asd"},
        {"Quillstash Recovery of Budget.docx", "Budget.docx"},
        {" \t ", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalizedRecoveryDisplayTitle(input), expected) << "input: \"" << input << "\"";
    }
}

// Trimming must work on whole characters, not bytes. In UTF-8 the no-break space and U+0085 both
// begin with the byte C2, yet a lone C2 has to survive. Blanks inside the text stay.
TEST(TrimmingWhitespaceAndNewlinesTest, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" wordRecoveryFile ", "wordRecoveryFile"},
        {"\t\n excel\r\n", "excel"},
        {"\u00A0\u2028kind\u3000\u0085", "kind"},
        {"  inner  space  ", "inner  space"},
        {" \n\u2029 ", ""},
        {"", ""},
        {"\u00E9t\u00E9", "\u00E9t\u00E9"},
        {" \xFF ", "\xFF"},  // ill-formed UTF-8 stays as it is
        {"\xC2", "\xC2"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(trimmingWhitespaceAndNewlines(input), expected) << input;
    }
}

TEST(RecoveryTitleSlugTest, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"Budget", "budget"},
        {"Q3 Plan (final)", "q3-plan-final"},
        {"Caf\u00E9 Menu", "cafe-menu"},
        {"Cafe\u0301 Menu", "cafe-menu"},
        {"\u00C9COLE \u00D1AND\u00DA", "ecole-nandu"},
        {"Stra\u00DFe", "strasse"},
        {"  --Budget--  ", "budget"},
        {"Budget_2024.docx", "budget-2024-docx"},
        {"Plan \u0418\u0442\u043E\u0433 2", "plan-2"},
        {"\u041E\u0442\u0447\u0451\u0442", ""},
        {"\u4F1A\u8B70", ""},
        {"!!! ... ???", ""},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(recoveryTitleSlug(input), expected) << "input: \"" << input << "\"";
    }
}

TEST(RecoveryTitleSlugTest, ASCIIResultsDoNotDependOnTheLocale) {
    UErrorCode status = U_ZERO_ERROR;
    // Turkish rules lower-case "I" to a dotless letter outside ASCII, which would cost "IDEA" its
    // first letter if the slug followed the default locale.
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    // EXPECT rather than ASSERT, so that a failure still reaches the next line: the default locale
    // belongs to the whole process, and later tests must not run under Turkish rules.
    EXPECT_EQ(recoveryTitleSlug("IDEA \u0130stanbul"), "idea-istanbul");
    icu::Locale::setDefault(icu::Locale("en", "US"), status);
}

TEST(RecoveryHistoryCanonicalizationTest, KeyIsTheSourceAndTheSlug) {
    const auto canonical = RecoveryHistoryCanonicalization::canonicalize(sourceA, "Budget");
    ASSERT_TRUE(canonical);
    EXPECT_EQ(canonical->sourceID(), sourceA);
    EXPECT_EQ(canonical->baseTitle(), "Budget");
    EXPECT_EQ(canonical->canonicalTitle(), "Budget");
    // The key is the UUID's text, "::", a fixed slugged prefix and the title's slug;
    // normalizedBaseComponent is that last slug alone.
    EXPECT_EQ(canonical->lineageKey(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F::autorecovery-save-of-budget");
    EXPECT_EQ(canonical->normalizedBaseComponent(), "budget");

    // The title itself is kept as given.
    const auto untrimmed = RecoveryHistoryCanonicalization::canonicalize(sourceA, " Q3 Plan (final) ");
    ASSERT_TRUE(untrimmed);
    EXPECT_EQ(untrimmed->baseTitle(), " Q3 Plan (final) ");
    EXPECT_EQ(untrimmed->lineageKey(), sourceA.uuidString() + "::autorecovery-save-of-q3-plan-final");
}

// With an empty slug the key would end in the bare prefix, and unrelated titles of one source
// would share it. Hence no value is returned.
TEST(RecoveryHistoryCanonicalizationTest, EmptySlugGivesNothing) {
    EXPECT_FALSE(RecoveryHistoryCanonicalization::canonicalize(sourceA, "\u041E\u0442\u0447\u0451\u0442"));
    EXPECT_FALSE(RecoveryHistoryCanonicalization::canonicalize(sourceA, "(...)"));
    EXPECT_FALSE(RecoveryHistoryCanonicalization::canonicalize(sourceA, ""));
}

TEST(RecoveryHistoryCanonicalizationTest, VersionsOfOneDocumentMeetPerSource) {
    // canonicalize strips no prefix, number or extension itself, so the name must first pass
    // through normalizedRecoveryBaseTitle. "Budget 2.asd" and "Budget.asd" only meet because both
    // are "Budget" by then.
    const auto canonical = [](const UUID& source, const char* name) {
        return RecoveryHistoryCanonicalization::canonicalize(source, normalizedRecoveryBaseTitle(name).title);
    };
    const auto first = canonical(sourceA, "AutoRecovery save of Budget 2.asd");
    const auto second = canonical(sourceA, "AutoRecovery save of Budget.asd");
    const auto elsewhere = canonical(sourceB, "AutoRecovery save of Budget.asd");
    ASSERT_TRUE(first && second && elsewhere);
    EXPECT_EQ(first->baseTitle(), "Budget");
    EXPECT_EQ(first->lineageKey(), second->lineageKey());
    EXPECT_EQ(*first, *second);
    EXPECT_NE(first->lineageKey(), elsewhere->lineageKey());
}

TEST(RecoveryHistoryCanonicalizationTest, EqualityAndHashingCoverEveryField) {
    const auto budget = *RecoveryHistoryCanonicalization::canonicalize(sourceA, "Budget");
    const auto again = *RecoveryHistoryCanonicalization::canonicalize(sourceA, "Budget");
    const auto lowerCase = *RecoveryHistoryCanonicalization::canonicalize(sourceA, "budget");
    const auto otherSource = *RecoveryHistoryCanonicalization::canonicalize(sourceB, "Budget");

    EXPECT_EQ(budget, again);
    // Equal values must hash alike, or the unordered set below could keep both.
    EXPECT_EQ(std::hash<RecoveryHistoryCanonicalization>{}(budget),
              std::hash<RecoveryHistoryCanonicalization>{}(again));
    // Same lineage key, different title: not the same value.
    EXPECT_EQ(budget.lineageKey(), lowerCase.lineageKey());
    EXPECT_NE(budget, lowerCase);
    EXPECT_NE(budget, otherSource);

    // Four values go in and three remain: `again` repeats `budget`, while `lowerCase` stays
    // separate despite its equal lineage key.
    const std::unordered_set<RecoveryHistoryCanonicalization> set{budget, again, lowerCase, otherSource};
    EXPECT_EQ(set.size(), 3u);
}

// Percent escapes are decoded first, so "Deck%2Dautorecovery" becomes "Deck-autorecovery" and then
// "Deck". One marker at the end is removed, together with the separators before it; a second one
// stays. The parenthesised form needs something after its hyphen. If nothing is left, the result
// is nullopt, not "".
TEST(StrippedAutoRecoverTitleTest, Table) {
    // Failed decoding does not prevent stripping: "Budget%zz%20autorecover" loses its marker but
    // keeps "%20" as literal text. The last rows try a bad continuation byte, an overlong form, a
    // surrogate and a code point above U+10FFFF.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Budget((Autorecovered-312))", "Budget"},
        {"Budget%20Q3((autorecovered-a1b2))", "Budget Q3"},
        {"Deck_AutoRecovered", "Deck"},
        {"Deck - autorecovery", "Deck"},
        {"Deck autorecover", "Deck"},
        {"Deck__AUTORECOVERY", "Deck"},
        {"AutoRecovered", std::nullopt},
        {"Budget((Autorecovered-312)) autorecovery", "Budget((Autorecovered-312))"},
        {"Budget((Autorecovered-))", "Budget((Autorecovered-))"},
        {"Budget((autorecovered-1)) copy", "Budget((autorecovered-1)) copy"},
        {"Recovered Deck", "Recovered Deck"},
        // Neither prefixes nor extensions are removed.
        {"AutoRecovery save of Deck.asd", "AutoRecovery save of Deck.asd"},
        {" \t\n", std::nullopt},
        {"", std::nullopt},
        {"%20%20", std::nullopt},
        // Percent escapes decode to UTF-8 text.
        {"Caf%C3%A9%20autorecovered", "Caf\u00E9"},
        {"Deck%2Dautorecovery", "Deck"},
        // A malformed escape or bytes that are not UTF-8 leave the whole text undecoded.
        {"100% Budget autorecovered", "100% Budget"},
        {"Budget%2", "Budget%2"},
        {"Budget%zz%20autorecover", "Budget%zz%20"},
        {"Budget%C3%28", "Budget%C3%28"},
        {"Budget%C0%AF", "Budget%C0%AF"},
        {"Budget%ED%A0%80", "Budget%ED%A0%80"},
        {"Budget%F4%90%80%80", "Budget%F4%90%80%80"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(strippedAutoRecoverTitle(input), expected) << "input: \"" << input << "\"";
    }
}

// Only the last path component counts, so the folder in "/folder.dotm/Budget" has no say. In these
// rows a name with an extension is judged by that extension alone, and one without is judged by
// whether its base title is "Normal"; that is why "Normal 2" matches and "Normal.docx" does not.
TEST(TemplateRecoveryPathTest, Table) {
    const std::pair<const char*, bool> cases[] = {
        {"Normal.dotm", true},
        {"NORMAL.DOTX", true},
        {"Budget.dot", true},
        {"Normal", true},
        {"AutoRecovery save of Normal", true},
        {"/Users/me/Library/Containers/com.microsoft.Word/AutoRecovery save of Normal", true},
        {"/folder/Report.Dotm", true},
        {"Normal.docx", false},
        {"AutoRecovery save of Normal.asd", false},
        {"Normal 2", true},
        {"Normality", false},
        {"Budget", false},
        {"/folder.dotm/Budget", false},
        {"", false},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(isTemplateRecoveryPath(input), expected) << "input: \"" << input << "\"";
    }
}

TEST(RecoveryTitleTablesTest, Contents) {
    // The array's size is part of its type, so adding an entry stops this test from compiling
    // until it is updated. Prefixes carry their trailing blank, and extensions have no dot.
    EXPECT_EQ(recoveryTitlePrefixes,
              (std::array<std::string_view, 3>{"autorecovery save of ", "inkvault recovery of ",
                                               "quillstash recovery of "}));
    EXPECT_EQ(recoveryScratchExtensions, (std::array<std::string_view, 3>{"asd", "wbk", "tmp"}));
    EXPECT_EQ(wordTemplateExtensions, (std::array<std::string_view, 3>{"dot", "dotx", "dotm"}));
}

}  // namespace
}  // namespace inkvault
