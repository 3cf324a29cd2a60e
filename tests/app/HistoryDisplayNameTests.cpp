/*
 * Checks how a history's stored title, document path and preview text become the title, detail and
 * search text shown for it, along with the helpers that shorten a preview and take a name from a
 * path. The tests call plain functions with tables of input and expected output and share no
 * state. The last test covers the label and tone of each source status.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/app/HistoryDisplayName.hpp"
#include "InkvaultApp/app/SourceStatusPresentation.hpp"

namespace inkvault {
namespace {

using Text = std::optional<std::string>;

// All histories get the same fixed id, so only the title and the path vary between cases.
DocumentHistory history(std::string title, Text path = std::nullopt) {
    DocumentHistory result;
    result.id = *UUID::fromString("3C4D5E6F-7081-4923-A4B5-C6D7E8F90A1B");
    result.title = std::move(title);
    result.canonicalDocumentPath = std::move(path);
    return result;
}

// A count of zero or less gives an empty string.
std::string repeated(const std::string& text, int count) {
    std::string result;
    for (int k = 0; k < count; ++k) {
        result += text;
    }
    return result;
}

// One user-perceived character made of five scalars (man, joiner, woman, joiner, girl).
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";

// A detail is expected only where the title is a Word temporary name; in the other rows the shown
// title stands alone.
TEST(HistoryDisplayNameTest, TitleAndDetail) {
    struct Case {
        std::string title;
        Text path;
        Text preview;
        std::string shown;
        Text detail;
    };
    // Empty braces mean no value. In the "Document12" row the prefix is removed first, what
    // remains is a temporary name, and the path then supplies "Offer". A path whose own file name
    // is temporary, such as "Document1.docx", is passed over for the preview, and with no preview
    // for "Unsaved document". A preview gives at most its first three lines that are not blank.
    const std::vector<Case> cases = {
        {"AutoRecovery save of Budget 2024", {}, {}, "Budget 2024", {}},
        {"AUTORECOVERY SAVE OF notes", {}, {}, "notes", {}},
        {"  Inkvault Recovery of   Plan  ", {}, {}, "Plan", {}},
        // Only at the start, only these two prefixes.
        {"Copy of AutoRecovery save of Plan", {}, {}, "Copy of AutoRecovery save of Plan", {}},
        {"Quillstash recovery of Plan", {}, {}, "Quillstash recovery of Plan", {}},
        // The bare prefix: trimming first removes the blank the prefix ends in.
        {"AutoRecovery save of", {}, {}, "AutoRecovery save of", {}},
        {" AutoRecovery save of \n", {}, {}, "AutoRecovery save of", {}},
        {"Documentation", {}, {}, "Documentation", {}},
        {"Document 2b", {}, {}, "Document 2b", {}},
        // Word temporary names: the document's file name, else the preview, else a fixed text.
        {"Document 2", "/Users/a/Letters/Offer.docx", "Dear Sir", "Offer", "Word temporary name: Document 2"},
        {"AutoRecovery save of Document12",
         "/Users/a/Offer.docx",
         {},
         "Offer",
         "Word temporary name: Document12"},
        {"document   7",
         {},
         "First line\n\n  Second   line \nThird\nFourth",
         "First line Second line Third",
         "Word temporary name: document   7"},
        {"DOCUMENT", {}, {}, "Unsaved document", "Word temporary name: DOCUMENT"},
        {"Document1", "/x/Document1.docx", "Notes", "Notes", "Word temporary name: Document1"},
        {"Document1", "/x/document 3.docx", {}, "Unsaved document", "Word temporary name: Document1"},
        {"Document1", "/x/ .docx", " \n\t ", "Unsaved document", "Word temporary name: Document1"},
        // A blank stored title stays empty.
        {" \n ", "/x/Offer.docx", "Preview", "", {}},
    };
    for (const auto& c : cases) {
        const auto name = historyDisplayName(history(c.title, c.path), c.preview);
        EXPECT_EQ(name.title, c.shown) << c.title;
        EXPECT_EQ(name.detail, c.detail) << c.title;
    }
}

TEST(HistoryDisplayNameTest, SearchTextHoldsEveryNameAndThePreview) {
    // The parts are joined by line breaks in a fixed order: stored title, title without its
    // prefix, shown title, detail, preview. The preview goes in unshortened, with its own line
    // break kept.
    EXPECT_EQ(
        historyDisplayName(history("AutoRecovery save of Document 2", "/a/Offer.docx"), "Dear Sir,\n Thanks")
            .searchText,
        "AutoRecovery save of Document 2\nDocument 2\nOffer\nWord temporary name: Document 2\nDear Sir,\n "
        "Thanks");
    // Equal names are not merged, so a plain title appears three times; the absent detail and
    // preview add nothing, not even a line break.
    EXPECT_EQ(historyDisplayName(history("Budget"), std::nullopt).searchText, "Budget\nBudget\nBudget");
    // A blank title still fills its three places with empty text, which is why three line breaks
    // come before the preview.
    EXPECT_EQ(historyDisplayName(history("   "), "Preview").searchText, "\n\n\nPreview");
}

TEST(HistoryDisplayNameTest, CondensedPreviewLineCountsUserPerceivedCharacters) {
    // Three lines that are not blank are kept, and "\r\n" is one break, so "e" is dropped in the
    // third row. Lines are dropped before the length is measured, so the long fourth line in the
    // next row causes no "...". In the last row the first 140 characters end in a space, which is
    // trimmed to leave 139 letters and the full stops.
    const std::vector<std::pair<Text, Text>> cases = {
        {std::nullopt, std::nullopt},
        {" \n\u2028\t ", std::nullopt},
        {"a  \t b\n\n   c\r\nd\ne", "a b c d"},
        {"one\ntwo\nthree\n" + repeated("long ", 100), "one two three"},
        // 140 characters, the last an emoji of five scalars: shown whole.
        {repeated("a", 139) + family, repeated("a", 139) + family},
        // 141 characters: cut after the emoji, never inside it.
        {repeated("a", 139) + family + "b", repeated("a", 139) + family + "..."},
        {repeated("a", 140) + family, repeated("a", 140) + "..."},
        // The cut text is trimmed before the full stops.
        {repeated("a", 139) + " bbbb", repeated("a", 139) + "..."},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(condensedPreviewLine(text), expected) << text.value_or("<none>");
    }
}

TEST(HistoryDisplayNameTest, DocumentNameFromPath) {
    // Only the last extension is removed, so "archive.tar.gz" gives "archive.tar". Blanks around
    // the name are trimmed, and a name with nothing left gives no value rather than an empty
    // string.
    const std::vector<std::pair<Text, Text>> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"/Users/a/Documents/Quarterly Report.docx", "Quarterly Report"},
        {"/Users/a/archive.tar.gz", "archive.tar"},
        {"/Users/a/Notes", "Notes"},
        {"/Users/a/ Draft .docx", "Draft"},
        {"/Users/a/ .docx", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(documentName(path), expected) << path.value_or("<none>");
    }
}

TEST(SourceStatusPresentationTest, LabelAndToneOfEveryState) {
    using Tone = SourceStatusTone;
    // Needs attention is red here, while the fixed Office locations show the same status in
    // orange, so the two mappings have to be changed separately.
    const std::vector<std::pair<RecoverySourceStatus, SourceStatusPresentation>> cases = {
        {RecoverySourceStatus::ready, {"Ready", Tone::green, std::nullopt}},
        {RecoverySourceStatus::processing, {"Processing", Tone::blue, std::nullopt}},
        {RecoverySourceStatus::paused, {"Paused", Tone::gray, std::nullopt}},
        {RecoverySourceStatus::needsPermission, {"Needs Permission", Tone::orange, std::nullopt}},
        {RecoverySourceStatus::invalid, {"Invalid", Tone::red, std::nullopt}},
        {RecoverySourceStatus::needsAttention, {"Recovery Folder Needs Attention", Tone::red, std::nullopt}},
    };
    // Ties the table to the full list of statuses, so adding a status without a row here fails the
    // test.
    ASSERT_EQ(cases.size(), allCases<RecoverySourceStatus>().size());
    for (const auto& [status, expected] : cases) {
        EXPECT_EQ(basicStatusPresentation(status), expected) << rawValue(status);
    }
}

}  // namespace
}  // namespace inkvault
