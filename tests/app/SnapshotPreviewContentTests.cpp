/*
 * Checks how a snapshot's stored preview text becomes the lines and notice shown to a reader, and
 * the result the command line returns as JSON. Small builders make the current preview, the
 * earlier record and the earlier preview, which the tests combine in different ways and then
 * compare with whole expected values. Because one notice contains a formatted date, the fixture
 * fixes ICU's default locale and time zone before each test and puts the zone back after it.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "InkvaultApp/app/CLISnapshotPreviewResult.hpp"
#include "InkvaultApp/app/SnapshotPreviewContent.hpp"
#include "InkvaultCore/model/JSONCoding.hpp"

namespace inkvault {
namespace {

using Kind = SnapshotPreviewLineKind;
using Mode = SnapshotPreviewDisplayMode;

const UUID historyID = *UUID::fromString("6F1C2B3A-4D5E-4F60-8172-93A4B5C6D7E8");
const UUID snapshotID = *UUID::fromString("0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F");
const UUID previousID = *UUID::fromString("A1B2C3D4-E5F6-4718-992A-3B4C5D6E7F80");

const std::string firstSnapshotNotice =
    "First snapshot in this history, so Quillstash is showing the stored text preview.";
const std::string unavailableNotice =
    "Earlier snapshot preview was unavailable, so Quillstash is showing the stored text preview.";
// 2026-01-15T14:05:00Z, as an abbreviated date with a short time in English (United States) and UTC;
// ICU puts a narrow no-break space before the day period.
const Date previousAcceptedAt(1768485900);
// The time follows from previousAcceptedAt: 14:05 in UTC reads as 2:05 with the day period PM.
// Changing that constant, or the locale or zone of the fixture, means changing this text too.
const std::string changesNotice = "Showing readable text added or removed since Jan 15, 2026, 2:05\u202FPM.";

// Current and earlier previews both come from here and carry the same snapshotID, so which is
// which depends on the argument position in the calls below.
SnapshotPreview preview(std::optional<std::string> text, std::optional<std::string> notice = std::nullopt,
                        SnapshotPreviewKind kind = SnapshotPreviewKind::text) {
    SnapshotPreview result;
    result.snapshotID = snapshotID;
    result.generatorVersion = "1";
    result.kind = kind;
    result.plainText = std::move(text);
    result.notice = std::move(notice);
    result.sourceFormat = SnapshotPreviewSourceFormat::docx;
    return result;
}

SnapshotRecord previousSnapshot() {
    SnapshotRecord record;
    record.id = previousID;
    record.historyID = historyID;
    record.acceptedAt = previousAcceptedAt;
    return record;
}

struct Line {
    Kind kind;
    std::string text;
    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& line) {
    return out << rawValue(line.kind) << " \"" << line.text << '"';
}

std::vector<Line> linesOf(const SnapshotPreviewContent& content) {
    std::vector<Line> lines;
    for (const auto& line : content.lines) {
        lines.push_back({line.kind, line.text});
    }
    return lines;
}

std::vector<Line> plain(const std::vector<std::string>& texts) {
    std::vector<Line> lines;
    for (const auto& text : texts) {
        lines.push_back({Kind::plain, text});
    }
    return lines;
}

/// English (United States) and UTC for the formatted acceptance time, restored afterwards.
class SnapshotPreviewContentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en", "US"), status);
        ASSERT_TRUE(U_SUCCESS(status));
        // The current zone is copied before the next line replaces it; in the other order TearDown
        // would restore UTC instead of the machine's zone. createDefault hands ownership to the
        // caller, hence the smart pointer.
        savedZone_.reset(icu::TimeZone::createDefault());
        // adoptDefault takes ownership of the new zone, so nothing here may delete it.
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Etc/UTC"));
    }
    void TearDown() override { icu::TimeZone::setDefault(*savedZone_); }

  private:
    std::unique_ptr<icu::TimeZone> savedZone_;
};

TEST_F(SnapshotPreviewContentTest, WithoutReadableLinesTheStoredNoticeIsKeptAsItIs) {
    // The text consists of blanks and line breaks, so no line survives and the readable earlier
    // text is not compared. The notice comes back with its outer spaces, and an absent one stays
    // absent rather than being replaced by a first-snapshot text.
    for (const std::optional<std::string>& notice :
         {std::optional<std::string>("  Cut short.  "), std::optional<std::string>()}) {
        const auto content = makeSnapshotPreviewContent(preview(" \n \r\n\t", notice), previousSnapshot(),
                                                        preview("Earlier text"));
        EXPECT_EQ(content.mode, Mode::fullDocument);
        EXPECT_TRUE(content.lines.empty());
        EXPECT_EQ(content.notice, notice);
    }
}

TEST_F(SnapshotPreviewContentTest, WithoutAReadableEarlierPreviewTheStoredTextIsShown) {
    struct Case {
        const char* name;
        std::optional<SnapshotRecord> previous;
        std::optional<SnapshotPreview> previousPreview;
        std::string notice;
    };
    // The first four cases lack a record, a preview or the text kind, and count as a first
    // snapshot. The last two do have a preview of kind text but no readable line in it, which
    // gives the other notice; U+2028 is a line separator and so counts as blank.
    const std::vector<Case> cases = {
        {"first snapshot", std::nullopt, std::nullopt, firstSnapshotNotice},
        {"earlier snapshot without a stored preview", previousSnapshot(), std::nullopt, firstSnapshotNotice},
        {"earlier preview of kind empty", previousSnapshot(),
         preview(std::nullopt, std::nullopt, SnapshotPreviewKind::empty), firstSnapshotNotice},
        {"earlier preview unreadable", previousSnapshot(),
         preview("binary junk", std::nullopt, SnapshotPreviewKind::unreadable), firstSnapshotNotice},
        {"earlier text preview that is blank", previousSnapshot(), preview(" \n\u2028 "), unavailableNotice},
        {"earlier text preview without text", previousSnapshot(), preview(std::nullopt), unavailableNotice},
    };
    for (const auto& c : cases) {
        const auto content =
            makeSnapshotPreviewContent(preview("Title\n\n  Body text  "), c.previous, c.previousPreview);
        EXPECT_EQ(content.mode, Mode::fullDocument) << c.name;
        EXPECT_EQ(linesOf(content), plain({"Title", "Body text"})) << c.name;
        EXPECT_EQ(content.notice, c.notice) << c.name;
    }
}

TEST_F(SnapshotPreviewContentTest, ComparesWithTheEarlierPreviewUnderTheTrimmedOwnNotice) {
    // "Hello World" matches "hello   world" and "Third" matches itself, so neither is listed.
    // "Second line!" differs by its punctuation and appears as an addition followed by a removal.
    // The own notice loses its outer blanks and is joined to the changes notice by one line break.
    const auto content =
        makeSnapshotPreviewContent(preview("Hello World\nSecond line!\nThird\nFourth",
                                           "  Only the first 12,000 characters are kept. \n"),
                                   previousSnapshot(), preview("hello   world\nSecond line\nThird"));
    EXPECT_EQ(content.mode, Mode::textChanges);
    EXPECT_EQ(linesOf(content),
              (std::vector<Line>{
                  {Kind::added, "Second line!"}, {Kind::removed, "Second line"}, {Kind::added, "Fourth"}}));
    EXPECT_EQ(content.notice, "Only the first 12,000 characters are kept.\n" + changesNotice);

    // A blank own notice is no notice.
    const auto withBlankNotice =
        makeSnapshotPreviewContent(preview("New", " \n "), previousSnapshot(), preview("Old"));
    EXPECT_EQ(withBlankNotice.notice, changesNotice);
}

TEST_F(SnapshotPreviewContentTest, ChangesOfCaseAccentsOrSpacingAloneAreNoReadableChange) {
    // Both sides reduce to "resume draft" and "total: 12", so the comparison finds nothing. The
    // mode stays textChanges and a single plain line says so, which keeps an unchanged document
    // apart from an empty one.
    const auto content = makeSnapshotPreviewContent(preview("R\u00E9sum\u00E9 Draft\nTotal:  12"),
                                                    previousSnapshot(), preview("resume draft\n  TOTAL: 12"));
    EXPECT_EQ(content.mode, Mode::textChanges);
    EXPECT_EQ(linesOf(content), plain({"No readable text changes from the previous snapshot."}));
    EXPECT_EQ(content.notice, changesNotice);
}

TEST_F(SnapshotPreviewContentTest, FullDocumentTakesTheGivenNoticeElseTheStoredOne) {
    const auto stored = preview("One\r\nTwo", "Stored notice ");
    // No notice is given here, so the stored one is used, trailing space included. A given notice
    // replaces it below and is not trimmed either, unlike in a comparison.
    const auto withOwn = makeFullDocumentPreviewContent(stored, std::nullopt);
    EXPECT_EQ(withOwn.mode, Mode::fullDocument);
    EXPECT_EQ(linesOf(withOwn), plain({"One", "Two"}));
    EXPECT_EQ(withOwn.notice, "Stored notice ");
    EXPECT_EQ(makeFullDocumentPreviewContent(stored, " Given ").notice, " Given ");
}

TEST_F(SnapshotPreviewContentTest, CommandLineResultWhilePending) {
    // A missing current preview makes the result pending. The earlier record and preview are
    // supplied and changes are requested, yet the resolved mode stays the stored text and no lines
    // are returned.
    const auto result = makeCLISnapshotPreviewResult(historyID, snapshotID, CLISnapshotPreviewMode::changes,
                                                     std::nullopt, previousSnapshot(), preview("Earlier"));
    // The whole object is compared, so previewKind and sourceFormat must be absent from a pending
    // result, not present as null.
    EXPECT_EQ(nlohmann::json(result), nlohmann::json::parse(R"({
        "historyID": "6F1C2B3A-4D5E-4F60-8172-93A4B5C6D7E8",
        "snapshotID": "0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F",
        "requestedMode": "changes",
        "resolvedMode": "Stored snapshot text",
        "availability": "pending",
        "notice": "Preview is still being prepared by the background monitor.",
        "lines": []
    })"));
}

TEST_F(SnapshotPreviewContentTest, CommandLineResultOfEachModeAndHistory) {
    using Result = CLISnapshotPreviewResult;
    struct Case {
        const char* name;
        CLISnapshotPreviewMode mode;
        std::optional<SnapshotRecord> previous;
        std::optional<std::string> ownNotice;
        std::string resolvedMode;
        std::optional<std::string> notice;
        std::vector<Result::Line> lines;
    };
    // The result's line type lists text before kind, the reverse of the Line struct above; the
    // braces depend on that order.
    const std::vector<Result::Line> storedLines = {{"Alpha", Kind::plain}, {"Beta", Kind::plain}};
    const std::vector<Case> cases = {
        {"full never compares", CLISnapshotPreviewMode::full, previousSnapshot(), std::nullopt,
         "Stored snapshot text", std::nullopt, storedLines},
        {"full keeps only the own notice", CLISnapshotPreviewMode::full, previousSnapshot(), " Own ",
         "Stored snapshot text", " Own ", storedLines},
        {"changes of a first snapshot", CLISnapshotPreviewMode::changes, std::nullopt, std::nullopt,
         "Stored snapshot text", firstSnapshotNotice, storedLines},
        {"changes",
         CLISnapshotPreviewMode::changes,
         previousSnapshot(),
         " Own ",
         "Text changes from previous snapshot",
         "Own\n" + changesNotice,
         {{"Beta", Kind::added}, {"Gamma", Kind::removed}}},
    };
    for (const auto& c : cases) {
        // The earlier text is passed in every case, even for the first snapshot. There the missing
        // record alone prevents a comparison, and in the full cases the mode does.
        const auto result =
            makeCLISnapshotPreviewResult(historyID, snapshotID, c.mode, preview("Alpha\nBeta", c.ownNotice),
                                         c.previous, preview("Alpha\nGamma"));
        const Result expected{historyID,
                              snapshotID,
                              c.mode,
                              c.resolvedMode,
                              "available",
                              c.notice,
                              SnapshotPreviewKind::text,
                              SnapshotPreviewSourceFormat::docx,
                              c.lines};
        EXPECT_EQ(result, expected) << c.name;
    }
}

TEST_F(SnapshotPreviewContentTest, CommandLineResultInJSON) {
    const auto result =
        makeCLISnapshotPreviewResult(historyID, snapshotID, CLISnapshotPreviewMode::changes,
                                     preview("Alpha\nBeta"), previousSnapshot(), preview("Alpha\nGamma"));
    const nlohmann::json json = result;
    // The escape in this raw string is left for the JSON parser to decode, and yields the same
    // UTF-8 bytes that the compiler makes from the escape in changesNotice.
    EXPECT_EQ(json, nlohmann::json::parse(R"({
        "historyID": "6F1C2B3A-4D5E-4F60-8172-93A4B5C6D7E8",
        "snapshotID": "0B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F",
        "requestedMode": "changes",
        "resolvedMode": "Text changes from previous snapshot",
        "availability": "available",
        "notice": "Showing readable text added or removed since Jan 15, 2026, 2:05\u202fPM.",
        "previewKind": "text",
        "sourceFormat": "docx",
        "lines": [{"text": "Beta", "kind": "added"}, {"text": "Gamma", "kind": "removed"}]
    })"));
    EXPECT_EQ(json.get<CLISnapshotPreviewResult>(), result);

    // Raw values match exactly: a capital letter or a leading space gives nullopt, not a tolerant
    // match.
    EXPECT_EQ(fromRawValue<CLISnapshotPreviewMode>("changes"), CLISnapshotPreviewMode::changes);
    EXPECT_EQ(fromRawValue<CLISnapshotPreviewMode>("Changes"), std::nullopt);
    EXPECT_EQ(fromRawValue<SnapshotPreviewLineKind>(" added"), std::nullopt);
}

}  // namespace
}  // namespace inkvault
