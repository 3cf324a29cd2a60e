/*
 * Pins down the texts, raw values, JSON form, column names and timeout rules of recovery
 * operations. A helper builds each run with fixed ids and a fixed update date, and the tests pass
 * in the current moment relative to that date, so no result depends on the real clock. Expected
 * texts are kept as templates with placeholders, expanded for an application's short name and then
 * compared with what the run returns. The timeout tests first fix the interval for each kind and
 * status, then the exact moment it takes effect, then the texts a stale run shows in place of its
 * normal ones.
 */
#include <gtest/gtest.h>

#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "tests/model/RecordTestSupport.hpp"

namespace inkvault {
namespace {

using testing::fieldColumns;
using testing::keysOf;
using testing::uuid;
using App = OfficeRecoveryApplication;
using Kind = RecoveryOperationKind;
using Status = RecoveryOperationStatus;

// Zero point for the ages used here: passing `updated + 120.001` as the current moment makes a run
// 120.001 seconds old. The runs have a creation date of Date(1), far earlier, so measuring a
// timeout from creation instead of the last update would turn fresh runs stale and fail these
// tests.
constexpr Date updated(1'800'000'000);
// No application is a case of its own. Presentations then read as for Word, while displayName
// falls back to "Office App". The list is written by hand, so an application added to the
// enumeration has to be added here too.
const std::optional<App> everyApplication[] = {std::nullopt, App::word, App::excel, App::powerPoint};

// Values are given by position: three ids, kind, status, message, artifact path, creation date,
// update date. Because everything but the three parameters is fixed, two calls with the same
// arguments yield equal runs.
RecoveryOperation operation(Kind kind, Status status, std::string message = "Latest step message.") {
    return RecoveryOperation{uuid(1),      uuid(2), uuid(3), kind, status, std::move(message),
                             std::nullopt, Date(1), updated};
}

/// Replaces "{A}" with the application's short name and "{F}" with its recovery folder's description.
std::string expand(std::string text, std::string_view app) {
    const std::string folder = std::string(app) + "'s recovery folder";
    // The folder text already contains the application's name and no placeholder, so the two
    // passes cannot disturb each other. For "Excel", "{F} so {A}" becomes "Excel's recovery folder
    // so Excel".
    const std::pair<std::string, std::string> replacements[] = {{"{F}", folder}, {"{A}", std::string(app)}};
    for (const auto& [placeholder, value] : replacements) {
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
            text.replace(at, placeholder.size(), value);
            // Continues after the inserted text, so a value that contained its own placeholder
            // would not be expanded again without end.
            at += value.size();
        }
    }
    return text;
}

// Keeps a missing text missing instead of turning it into an empty string, since the presentations
// compared here treat the two as different.
std::optional<std::string> expandOptional(const std::optional<std::string>& text, std::string_view app) {
    return text ? std::optional(expand(*text, app)) : std::nullopt;
}

// The raw value stays "recoverThroughWord" for all applications; only the display name follows the
// application, and only for this kind.
TEST(RecoveryOperationKindTest, TableOfTexts) {
    // Compares element by element, so the order of the cases is fixed as well as their number.
    EXPECT_EQ(allCases<Kind>(), (std::array{Kind::restoreCopy, Kind::recoverThroughWord}));
    EXPECT_EQ(rawValue(Kind::restoreCopy), "restoreCopy");
    EXPECT_EQ(rawValue(Kind::recoverThroughWord), "recoverThroughWord");
    EXPECT_EQ(displayName(Kind::restoreCopy), "Restore as Copy");
    EXPECT_EQ(displayName(Kind::recoverThroughWord), "Recover Through Office App");
    for (const auto& application : everyApplication) {
        EXPECT_EQ(displayName(Kind::restoreCopy, application), "Restore as Copy");
    }
    EXPECT_EQ(displayName(Kind::recoverThroughWord, std::nullopt), "Recover Through Office App");
    EXPECT_EQ(displayName(Kind::recoverThroughWord, App::word), "Recover Through Word");
    EXPECT_EQ(displayName(Kind::recoverThroughWord, App::excel), "Recover Through Excel");
    EXPECT_EQ(displayName(Kind::recoverThroughWord, App::powerPoint), "Recover Through PowerPoint");
    // Lookup is exact: a different case, another application's name or an empty text gives no
    // value rather than a near match.
    for (const char* text : {"RestoreCopy", "recoverthroughword", "recoverThroughExcel", ""}) {
        EXPECT_FALSE(fromRawValue<Kind>(text)) << text;
    }
    // The same kind of bad text that makes fromRawValue return nothing makes JSON decoding throw.
    EXPECT_THROW(nlohmann::json("RecoverThroughWord").get<Kind>(), JSONDecodingError);
}

// Active and failure are not opposites: openedInWord and completed are neither, because such a run
// has ended without failing.
TEST(RecoveryOperationStatusTest, TableOfTexts) {
    struct Row {
        Status status;
        const char* raw;
        const char* display;
        bool active;
        bool failure;
    };
    // Rows must follow the order of allCases, because the loop pairs them by index.
    const Row rows[] = {
        {Status::queued, "queued", "Queued", true, false},
        {Status::running, "running", "Running", true, false},
        {Status::copiedToRecoveryFolder, "copiedToRecoveryFolder", "Copied to Recovery Folder", true, false},
        {Status::openedInWord, "openedInWord", "Opened in Office App", false, false},
        {Status::completed, "completed", "Completed", false, false},
        {Status::failed, "failed", "Failed", false, true},
    };
    // Stops the test on a mismatch, since the loop indexes both lists with the same `i` and could
    // read past the end of the shorter one. It also makes a newly added status demand a row here.
    ASSERT_EQ(allCases<Status>().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(allCases<Status>()[i], row.status);
        EXPECT_EQ(rawValue(row.status), row.raw);
        EXPECT_EQ(fromRawValue<Status>(row.raw), row.status);
        EXPECT_EQ(displayName(row.status), row.display);
        EXPECT_EQ(displayName(row.status, std::nullopt), row.display);
        EXPECT_EQ(isActive(row.status), row.active) << row.raw;
        EXPECT_EQ(isFailure(row.status), row.failure) << row.raw;
        // This is the one status whose display name changes with the application, so it is left
        // out here and checked by itself after the loop.
        if (row.status != Status::openedInWord) {
            EXPECT_EQ(displayName(row.status, App::powerPoint), row.display);
        }
    }
    EXPECT_EQ(displayName(Status::openedInWord, App::word), "Opened in Word");
    EXPECT_EQ(displayName(Status::openedInWord, App::excel), "Opened in Excel");
    EXPECT_EQ(displayName(Status::openedInWord, App::powerPoint), "Opened in PowerPoint");
    EXPECT_FALSE(fromRawValue<Status>("Queued"));
    EXPECT_FALSE(fromRawValue<Status>("openedInExcel"));
}

TEST(RecoveryOperationTest, JSONAndColumns) {
    auto run = operation(Kind::recoverThroughWord, Status::queued);
    // With no artifact path set, the key is left out altogether rather than written as null.
    EXPECT_EQ(keysOf(encodeJSON(run)),
              (std::set<std::string>{"id", "snapshotID", "sourceID", "kind", "status", "message", "createdAt",
                                     "updatedAt"}));
    EXPECT_EQ(decodeJSON<RecoveryOperation>(encodeJSON(run)), run);

    // Sets the one optional field, so that the encoding with nine keys is covered as well as the
    // one with eight.
    run.artifactPath = "/Users/ada/Library/Containers/com.microsoft.Word/AutoRecovery save of Report.asd";
    const auto json = encodeJSON(run);
    EXPECT_EQ(json["artifactPath"], *run.artifactPath);
    EXPECT_EQ(json["status"], "queued");
    EXPECT_EQ(decodeJSON<RecoveryOperation>(json), run);
    // Shows that equality takes the artifact path into account. Without that, the round trip above
    // would still pass if decoding dropped the path.
    EXPECT_NE(run, operation(Kind::recoverThroughWord, Status::queued));

    // Each broken document starts from a fresh copy of the valid one, so a single defect accounts
    // for the exception.
    auto badStatus = json;
    badStatus["status"] = "Running";
    EXPECT_THROW(decodeJSON<RecoveryOperation>(badStatus), JSONDecodingError);
    // The message is required, unlike the artifact path, whose absence decoded without error
    // above.
    auto noMessage = json;
    noMessage.erase("message");
    EXPECT_THROW(decodeJSON<RecoveryOperation>(noMessage), JSONDecodingError);

    using Columns = std::vector<std::pair<std::string, std::string>>;
    // Unlike the key set above, this is an ordered list, so moving a field breaks the test. A
    // trailing "ID" counts as one word: snapshotID becomes snapshot_id.
    EXPECT_EQ(fieldColumns<RecoveryOperation>(), (Columns{{"id", "id"},
                                                          {"snapshotID", "snapshot_id"},
                                                          {"sourceID", "source_id"},
                                                          {"kind", "kind"},
                                                          {"status", "status"},
                                                          {"message", "message"},
                                                          {"artifactPath", "artifact_path"},
                                                          {"createdAt", "created_at"},
                                                          {"updatedAt", "updated_at"}}));
}

TEST(RecoveryOperationStalenessTest, TimeoutOfEveryKindAndStatus) {
    for (auto kind : allCases<Kind>()) {
        for (auto status : allCases<Status>()) {
            // Stays empty for pairs that must never time out, such as a completed run of either
            // kind.
            std::optional<std::chrono::seconds> expected;
            // A recovery through an application times out in every active status, including
            // copiedToRecoveryFolder. A restore names its two statuses one by one because
            // copiedToRecoveryFolder is active too, yet gives a restore no timeout.
            if (kind == Kind::recoverThroughWord && isActive(status)) {
                expected = std::chrono::seconds(120);
            } else if (kind == Kind::restoreCopy && (status == Status::queued || status == Status::running)) {
                expected = std::chrono::seconds(30);
            }
            EXPECT_EQ(operation(kind, status).staleTimeoutInterval(), expected)
                << rawValue(kind) << "/" << rawValue(status);
        }
    }
}

// Fixes the comparison as strictly greater. For a queued restore with its 30 second limit, ages
// 29.999 and 30 give no message and 30.001 does.
TEST(RecoveryOperationStalenessTest, StaleOnlyStrictlyAfterTheTimeout) {
    for (auto kind : allCases<Kind>()) {
        for (auto status : allCases<Status>()) {
            const auto run = operation(kind, status);
            const auto timeout = run.staleTimeoutInterval();
            const std::string name = std::string(rawValue(kind)) + "/" + std::string(rawValue(status));
            if (!timeout) {
                // 121 seconds is past both limits in use, 30 and 120, so a pair that wrongly
                // picked up either one would fail here.
                for (double age : {0.0, 121.0, 1e9}) {
                    EXPECT_FALSE(run.staleFailureMessage(updated + age, App::excel)) << name;
                }
                continue;
            }
            EXPECT_FALSE(run.staleFailureMessage(updated + (*timeout - Seconds(0.001)), App::excel)) << name;
            EXPECT_FALSE(run.staleFailureMessage(updated + *timeout, App::excel)) << name;
            EXPECT_TRUE(run.staleFailureMessage(updated + (*timeout + Seconds(0.001)), App::excel)) << name;
            // A run updated in the future has a negative age.
            EXPECT_FALSE(run.staleFailureMessage(updated - 1e6, App::excel)) << name;
        }
    }
}

// presentation must switch at the same instant as staleFailureMessage; otherwise a run could show
// progress and a timeout text at once.
TEST(RecoveryOperationStalenessTest, RecoverThroughAtTheBoundaryKeepsItsPresentationUntilStale) {
    const auto run = operation(Kind::recoverThroughWord, Status::running);
    EXPECT_EQ(run.presentation(updated + 120, App::word).statusLine, "Preparing for Word…");
    EXPECT_EQ(run.presentation(updated + 120.001, App::word).statusLine, "Recover Through Word timed out.");
}

TEST(RecoveryOperationStalenessTest, TextsOfStaleRuns) {
    struct Row {
        Kind kind;
        Status status;
        const char* text;
    };
    // These five rows are the pairs that have a timeout: two for a restore and three for a
    // recovery through an application.
    const Row rows[] = {
        {Kind::restoreCopy, Status::queued,
         "Restore as Copy timed out before it started. Try Restore as Copy again."},
        {Kind::restoreCopy, Status::running,
         "Restore as Copy took too long to finish. Try Restore as Copy again."},
        {Kind::recoverThroughWord, Status::queued,
         "Recover Through {A} timed out before Quillstash started the recovery handoff. Try Recover Through "
         "{A} "
         "again."},
        {Kind::recoverThroughWord, Status::running,
         "Recover Through {A} timed out while Quillstash was preparing the recovery artifact. Try Recover "
         "Through {A} "
         "again."},
        {Kind::recoverThroughWord, Status::copiedToRecoveryFolder,
         "Recover Through {A} stalled after placing the artifact in {F}. Try Recover Through {A} again or "
         "reopen "
         "{A}."},
    };
    // An age of 1000 seconds exceeds both the 30 and the 120 second limits, so each row is stale.
    const Date late = updated + 1000;
    for (const auto& row : rows) {
        const auto run = operation(row.kind, row.status);
        for (auto app : allCases<App>()) {
            // The result is optional, and an empty one never equals a string, so this also proves
            // that the run counts as stale.
            EXPECT_EQ(run.staleFailureMessage(late, app), expand(row.text, shortDisplayName(app)));
        }
        // Leaving out the application must read as Word.
        EXPECT_EQ(run.staleFailureMessage(late), expand(row.text, "Word"));
    }
    // Written out without expand(), so one text shows the possessive folder name exactly as a user
    // reads it.
    EXPECT_EQ(
        operation(Kind::recoverThroughWord, Status::copiedToRecoveryFolder)
            .staleFailureMessage(late, App::excel),
        "Recover Through Excel stalled after placing the artifact in Excel's recovery folder. Try Recover "
        "Through Excel again or reopen Excel.");
}

// Once a run is stale, its status affects only the guidance, which is the text of
// staleFailureMessage. The status line, detail and retry label depend on the kind and, for a
// recovery, on the application.
TEST(RecoveryOperationPresentationTest, StaleRunsWhateverTheirStatus) {
    const std::string detail =
        "This operation stopped making progress before Quillstash received a completion update.";
    const Date late = updated + 1000;
    for (const auto& application : everyApplication) {
        const std::string app(shortDisplayName(application.value_or(App::word)));
        for (auto status : {Status::queued, Status::running, Status::copiedToRecoveryFolder}) {
            const auto run = operation(Kind::recoverThroughWord, status);
            EXPECT_EQ(
                run.presentation(late, application),
                (RecoveryOperationPresentation{"Recover Through " + app + " timed out.",
                                               run.staleFailureMessage(late, application.value_or(App::word)),
                                               detail, "Retry Recover Through " + app}));
        }
        for (auto status : {Status::queued, Status::running}) {
            const auto run = operation(Kind::restoreCopy, status);
            // The guidance is requested without an application because the restore texts name
            // none, so one expected value serves for all four entries of the list.
            EXPECT_EQ(run.presentation(late, application),
                      (RecoveryOperationPresentation{"Restore timed out.", run.staleFailureMessage(late),
                                                     detail, "Retry Restore as Copy\xE2\x80\xA6"}));
        }
    }
}

// Holds templates, not final texts; they pass through expand() before the comparison. An empty
// optional means that the presentation must have no such text. In the tables below, only failed
// runs carry a retry label.
struct PresentationRow {
    Kind kind;
    Status status;
    std::string statusLine;
    std::optional<std::string> guidance;
    std::optional<std::string> detail;
    std::optional<std::string> retry;
};

// Must stay equal to the default message of operation(), because rows using it expect the run's
// own message to come through.
const std::string M = "Latest step message.";

/// The texts for Word and Excel (and for no application, which reads as Word).
std::vector<PresentationRow> presentationRows() {
    // A restore with a status from the other kind's path, copiedToRecoveryFolder or openedInWord,
    // falls back to its message as the status line and has nothing else. A failed run instead
    // keeps a fixed status line and shows the message as guidance.
    return {
        {Kind::restoreCopy, Status::queued, "Restore queued.",
         "Quillstash is waiting to create a standalone restored copy.",
         "Restore as Copy writes a separate file and never overwrites the original by default.",
         std::nullopt},
        {Kind::restoreCopy, Status::running, "Creating restored copy\xE2\x80\xA6",
         "Quillstash is writing a standalone file to the folder you picked.",
         "If this takes unusually long, Quillstash will mark it as timed out so you can retry cleanly.",
         std::nullopt},
        {Kind::restoreCopy, Status::copiedToRecoveryFolder, M, std::nullopt, std::nullopt, std::nullopt},
        {Kind::restoreCopy, Status::openedInWord, M, std::nullopt, std::nullopt, std::nullopt},
        {Kind::restoreCopy, Status::completed, "Restored copy ready.",
         "You can reveal the exported file from Recovery Details.",
         "Restore as Copy created a standalone file from the stored snapshot bytes.", std::nullopt},
        {Kind::restoreCopy, Status::failed, "Restore as Copy failed.", M,
         "Try Restore as Copy again or choose a different destination folder.",
         "Retry Restore as Copy\xE2\x80\xA6"},
        {Kind::recoverThroughWord, Status::queued, "Queued for {A}.",
         "The helper will place the stored artifact in {F} and ask {A} to open it.",
         "Recover Through {A} hands the stored recovery artifact back to the recovery folder {A} is "
         "currently using.",
         std::nullopt},
        {Kind::recoverThroughWord, Status::running, "Preparing for {A}\xE2\x80\xA6",
         "The helper is staging the recovery artifact for {A}.",
         "The helper is copying the stored snapshot into {F} so {A} can continue recovery.", std::nullopt},
        {Kind::recoverThroughWord, Status::copiedToRecoveryFolder, "Placed in {F}.",
         "If {A} does not react, use Recovery Details to try again or reopen {A}.",
         "The helper placed the recovery artifact in {F}, but {A} has not confirmed the open request yet.",
         std::nullopt},
        {Kind::recoverThroughWord, Status::openedInWord, "Asked {A} to open it.",
         "Switch to {A} to continue recovery.",
         "Quillstash successfully asked {A} to open the recovery artifact from {F}.", std::nullopt},
        {Kind::recoverThroughWord, Status::completed, "Ready in {F}.",
         "Open or reopen {A} to continue recovery.",
         "The helper placed the artifact in {F}. {A} did not report an immediate open, so reopening {A} may "
         "surface "
         "it.",
         std::nullopt},
        {Kind::recoverThroughWord, Status::failed, "Recover Through {A} failed.", M,
         "Try Recover Through {A} again once {A} and the recovery folder it is using are available.",
         "Retry Recover Through {A}"},
    };
}

/// PowerPoint is only launched, so only these texts differ from the other applications'.
std::vector<PresentationRow> powerPointRows() {
    // Starts from the shared rows, so a text changed there carries over to PowerPoint unless it is
    // replaced below.
    auto rows = presentationRows();
    for (auto& row : rows) {
        // The restore texts mention no application and stay the same.
        if (row.kind != Kind::recoverThroughWord) {
            continue;
        }
        if (row.status == Status::queued) {
            row.guidance =
                "The helper will place the stored artifact in {F} and open {A} so it can check that folder.";
        } else if (row.status == Status::openedInWord) {
            // The guidance of this row is kept: "Switch to {A} to continue recovery." holds for
            // PowerPoint as well.
            row.statusLine = "Opened {A} for recovery.";
            row.detail =
                "Quillstash placed the artifact in {F} and opened {A}. {A} owns the native recovery prompt "
                "from here.";
        }
    }
    return rows;
}

TEST(RecoveryOperationPresentationTest, RunsThatAreNotStale) {
    for (const auto& application : everyApplication) {
        // An empty optional is not equal to powerPoint, so the case without an application takes
        // the shared rows.
        const auto rows = application == App::powerPoint ? powerPointRows() : presentationRows();
        const auto app = shortDisplayName(application.value_or(App::word));
        // Two kinds times six statuses make twelve rows. A new kind or status stops the test here
        // until the table is extended.
        ASSERT_EQ(rows.size(), allCases<Kind>().size() * allCases<Status>().size());
        for (const auto& row : rows) {
            const RecoveryOperationPresentation expected{
                expand(row.statusLine, app), expandOptional(row.guidance, app),
                expandOptional(row.detail, app), expandOptional(row.retry, app)};
            // The current moment equals the update date, so the age is zero and no timeout can
            // replace the texts.
            EXPECT_EQ(operation(row.kind, row.status).presentation(updated, application), expected)
                << rawValue(row.kind) << "/" << rawValue(row.status) << " with " << app;
        }
    }
}

// Repeats two PowerPoint cases as plain literals, independent of the templates and of expand().
TEST(RecoveryOperationPresentationTest, PowerPointTextsInFull) {
    const auto queued =
        operation(Kind::recoverThroughWord, Status::queued).presentation(updated, App::powerPoint);
    EXPECT_EQ(
        queued.visibleGuidance,
        "The helper will place the stored artifact in PowerPoint's recovery folder and open PowerPoint so it "
        "can check that folder.");
    const auto opened =
        operation(Kind::recoverThroughWord, Status::openedInWord).presentation(updated, App::powerPoint);
    EXPECT_EQ(opened.statusLine, "Opened PowerPoint for recovery.");
    EXPECT_EQ(opened.detailText,
              "Quillstash placed the artifact in PowerPoint's recovery folder and opened PowerPoint. "
              "PowerPoint owns "
              "the native recovery prompt from here.");
}

TEST(RecoveryOperationPresentationTest, MessageTextsAreUsedAsTheyStand) {
    const auto failed =
        operation(Kind::recoverThroughWord, Status::failed, "").presentation(updated, std::nullopt);
    // Has to hold before the optional is dereferenced. An empty message must arrive as an empty
    // text, not as missing guidance.
    ASSERT_TRUE(failed.visibleGuidance.has_value());
    EXPECT_EQ(*failed.visibleGuidance, "");

    // A restored copy never times out in the recovery folder; it only shows its message.
    const auto copied = operation(Kind::restoreCopy, Status::copiedToRecoveryFolder, "Copied {A}.");
    // The expected text is deliberately not expanded: placeholders belong to the test templates,
    // and a message that happens to contain "{A}" is shown unchanged.
    EXPECT_EQ(copied.presentation(updated + 1e9, App::excel),
              (RecoveryOperationPresentation{"Copied {A}.", std::nullopt, std::nullopt, std::nullopt}));
}

// These statuses have no timeout for either kind, so the presentation at an age of a billion
// seconds must equal the one at age zero.
TEST(RecoveryOperationPresentationTest, FinishedRunsNeverGoStale) {
    for (auto status : {Status::openedInWord, Status::completed, Status::failed}) {
        for (auto kind : allCases<Kind>()) {
            const auto run = operation(kind, status);
            EXPECT_EQ(run.presentation(updated + 1e9, App::excel), run.presentation(updated, App::excel));
            EXPECT_FALSE(run.staleFailureMessage(updated + 1e9));
        }
    }
}

}  // namespace
}  // namespace inkvault
