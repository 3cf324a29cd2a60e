/*
 * Restores stored snapshots into a folder and checks the copy's content and name as well as what a
 * refused restore leaves behind. A restore first verifies the blob through its row, status, file
 * and hash, then creates the destination folder, and only then settles the extension and a free
 * file name. The tests after the whole-restore ones call the static helpers for extension, base
 * name, timestamp and free name directly. Names contain local time, so the fixture sets the
 * process's time zone before a restore runs.
 */
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/BlobStore.hpp"
#include "InkvaultCore/service/RestoreService.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"
#include "tests/service/RestoreTestSupport.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScopedEnvironmentVariable;
using testing::sha256Hex;
using testing::TemporaryDirectory;
using testing::writeFile;

// The header is a literal of its own because a hex escape takes in every hex digit that follows:
// joined to the text, `\x04` and the `a` would become one character.
const std::string zipContent = std::string("PK\x03\x04", 4) + "a small package";
// Kept apart from the text for the same reason, as `\xE1` would swallow the `a` of "an". For a
// Word snapshot this header leads to the extension doc.
const std::string compoundFileContent =
    std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "an old document";
// Matches neither header, so a Word snapshot with this content has no known format, while other
// kinds of source can still take their extension from the file name.
const std::string rtfContent = "{\\rtf1\\ansi Minutes}";

constexpr double march5th1407 = testing::restoreCaptureTime;

/// A storage root with its store and a folder to restore into. The process's time zone is UTC, so
/// copy names are predictable.
struct RestoreFixture : testing::RestoreStorageFixture {
    ScopedEnvironmentVariable timeZone{"TZ", "UTC0"};
    // Two levels deep and created by neither the fixture nor its constructor, so a test can tell
    // whether a restore made the folders or stopped before that.
    fs::path destination = folder / "Restored" / "Copies";

    // Members are initialized before the constructor's body runs, so TZ is already set when
    // `tzset` reads it.
    RestoreFixture() { ::tzset(); }
    ~RestoreFixture() { ::tzset(); }
};

/// The code of the restore service's own error that `operation` throws; 0 when it throws none.
int restoreErrorCode(const std::function<void()>& operation) {
    // Only domain errors are turned into a code. Another exception, such as a file system error,
    // passes through and fails the calling test.
    try {
        operation();
    } catch (const DomainError& error) {
        EXPECT_EQ(error.domain(), RestoreService::errorDomain);
        return error.code();
    }
    return 0;
}

TEST(RestoreServiceTest, RestoresAVerifiedCopyNamedAfterTheDocumentAndCaptureTime) {
    RestoreFixture f;
    // The name carries surrounding white space, the AutoRecovery prefix and an extension; all of
    // it has to go to leave "Report". The docx in the copy's name comes from the content's header.
    const SnapshotRecord snapshot = f.storeSnapshot(zipContent, "  AutoRecovery save of Report.asd\n");

    const fs::path copy = f.service().restoreSnapshotCopy(snapshot, f.destination);

    EXPECT_EQ(copy, f.destination / "Report restored 2024-03-05 14-07.docx");
    EXPECT_EQ(readFile(copy), zipContent);
    EXPECT_EQ(readFile(f.paths.blobURL(snapshot.blobSHA256)), zipContent);
    // Exactly one entry, so the restore leaves no temporary file next to the copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.destination), fs::directory_iterator()), 1);
}

// The stamp is the snapshot's capture time and not the time of the restore, so copies of one
// snapshot clash whenever they are made. The number goes before the extension and starts at 2.
TEST(RestoreServiceTest, RestoringAgainInTheSameMinuteNumbersTheCopies) {
    RestoreFixture f;
    const SnapshotRecord snapshot = f.storeSnapshot(zipContent);
    RestoreService service = f.service();

    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        names.push_back(service.restoreSnapshotCopy(snapshot, f.destination).filename().string());
    }

    EXPECT_EQ(names, (std::vector<std::string>{"Report restored 2024-03-05 14-07.docx",
                                               "Report restored 2024-03-05 14-07 2.docx",
                                               "Report restored 2024-03-05 14-07 3.docx"}));
}

TEST(RestoreServiceTest, VerificationFailuresWriteNothingAndCreateNoFolder) {
    struct Case {
        const char* name;
        // Prepares the store and returns the record to restore, which may differ from the stored
        // one, as where only its hash is replaced.
        std::function<SnapshotRecord(RestoreFixture&)> arrange;
        int code;
        /// A failure of the blob file itself is recorded, since nothing else would tell of it.
        bool recordsDamage;
    };
    const std::vector<Case> cases{
        {"no blob row",
         [](RestoreFixture& f) {
             SnapshotRecord snapshot = f.storeSnapshot(zipContent);
             // A well-formed digest that no blob row has, so the lookup of the row fails before a
             // file is considered.
             snapshot.blobSHA256 = sha256Hex("other content");
             return snapshot;
         },
         RestoreService::blobRowMissing, false},
        {"status written with a capital P",
         [](RestoreFixture& f) {
             // The status has to match exactly: a different capital is refused with the same code
             // as "missing".
             return f.storeSnapshot(zipContent, "Report.asd", "wordRecoveryFile", "Present");
         },
         RestoreService::blobNotPresent, false},
        {"status missing",
         [](RestoreFixture& f) {
             return f.storeSnapshot(zipContent, "Report.asd", "wordRecoveryFile", "missing");
         },
         RestoreService::blobNotPresent, false},
        {"blob file deleted",
         [](RestoreFixture& f) {
             const SnapshotRecord snapshot = f.storeSnapshot(zipContent);
             // The row still says present, so only looking for the file itself reveals the loss.
             fs::remove(f.paths.blobURL(snapshot.blobSHA256));
             return snapshot;
         },
         RestoreService::blobFileMissing, true},
        {"hash that is not a digest",
         [](RestoreFixture& f) {
             // A row whose hash names a path outside the blob store is never followed.
             writeFile(f.folder / "outside", zipContent);
             SnapshotRecord snapshot = f.storeSnapshot(zipContent);
             snapshot.blobSHA256 = "../outside";  // Blobs/../../outside
             // Without this row the restore would stop at the missing row and never reach the
             // path. The file placed outside has valid content, so reporting it as missing shows
             // that the path was not followed.
             HistoryRepository(*f.store).ensureBlobReference(BlobReference{.sha256 = snapshot.blobSHA256,
                                                                           .byteSize = 0,
                                                                           .relativePath = "",
                                                                           .integrityStatus = "present",
                                                                           .createdAt = Date(0)});
             return snapshot;
         },
         RestoreService::blobFileMissing, true},
        {"blob file altered",
         [](RestoreFixture& f) {
             const SnapshotRecord snapshot = f.storeSnapshot(zipContent);
             // One byte more than was stored: row, status and file all pass, and only the hash
             // gives the change away.
             writeFile(f.paths.blobURL(snapshot.blobSHA256), zipContent + "!");
             return snapshot;
         },
         RestoreService::integrityMismatch, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so the events and log entries counted below come from this
        // case alone.
        RestoreFixture f;
        const SnapshotRecord snapshot = c.arrange(f);
        EXPECT_EQ(restoreErrorCode([&] { f.service().restoreSnapshotCopy(snapshot, f.destination); }),
                  c.code);
        // Checks the upper of the two missing folders, so not even the first step towards the
        // destination may have been taken.
        EXPECT_FALSE(fs::exists(f.destination.parent_path()));

        const auto events = HealthEventRepository(*f.store).recentEvents(10);
        const auto entries = testing::readRuntimeLog(f.logger->logFileURL(), "restore");
        if (!c.recordsDamage) {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(entries.empty());
            continue;
        }
        // The text is rebuilt from the expected code, which ties the event and the log entry to
        // the same error that the caller received.
        const std::string error =
            RestoreService::error(static_cast<RestoreService::ErrorCode>(c.code)).what();
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].eventType, "snapshot_integrity_failed");
        EXPECT_EQ(events[0].severity, HealthSeverity::error);
        EXPECT_EQ(events[0].sourceID, snapshot.sourceID);
        EXPECT_EQ(events[0].message, "The stored snapshot of Report.asd is damaged: " + error);
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].message, "A stored snapshot's blob file is damaged.");
        // The whole map is compared, so a detail that is added, dropped or renamed fails the test.
        EXPECT_EQ(entries[0].details, (std::map<std::string, std::string>{
                                          {"blob_path", f.paths.blobURL(snapshot.blobSHA256).string()},
                                          {"error", error},
                                          {"content_hash", snapshot.blobSHA256},
                                          {"snapshot_id", snapshot.id.uuidString()}}));
    }
}

TEST(RestoreServiceTest, ABlobThatIsALinkIsRefusedWithTheFileSystemError) {
    RestoreFixture f;
    const SnapshotRecord snapshot = f.storeSnapshot(zipContent);
    const fs::path blob = f.paths.blobURL(snapshot.blobSHA256);
    // The link's target holds the very bytes that were stored, so a hash check alone would accept
    // it; the restore has to refuse the link itself.
    writeFile(f.folder / "elsewhere", zipContent);
    // The blob has to go first, since creating a link fails where something already exists.
    fs::remove(blob);
    fs::create_symlink(f.folder / "elsewhere", blob);

    try {
        f.service().restoreSnapshotCopy(snapshot, f.destination);
        FAIL() << "a linked blob was restored";
    } catch (const std::system_error& error) {
        // This is ELOOP, which opening a file reports when it was told not to follow a link and
        // finds one. It arrives as a system error and not as one of the service's own.
        EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels);
    }
    EXPECT_FALSE(fs::exists(f.destination));
}

TEST(RestoreServiceTest, AWordSnapshotOfNoKnownFormatFailsAfterTheFolderIsCreated) {
    // RTF text, a header cut off after three of its four bytes, and an empty blob. Each passes the
    // hash check, since it is exactly what was stored, and fails only when the format is
    // determined.
    for (const std::string& content : {rtfContent, std::string("PK\x03", 3), std::string()}) {
        SCOPED_TRACE(content);
        RestoreFixture f;
        const SnapshotRecord snapshot = f.storeSnapshot(content);
        EXPECT_EQ(restoreErrorCode([&] { f.service().restoreSnapshotCopy(snapshot, f.destination); }),
                  RestoreService::unknownWordFormat);
        // The folder stays behind empty: it is created before the extension is settled, unlike
        // with the verification failures, which come earlier.
        EXPECT_TRUE(fs::is_directory(f.destination));
        EXPECT_TRUE(fs::is_empty(f.destination));
    }
}

TEST(RestoreServiceTest, ExtensionComesFromTheContentForWordAndFromTheNameOtherwise) {
    struct Case {
        const char* sourceKind;
        const char* fileName;
        std::string content;
        std::optional<std::string> extension;
    };
    // For Word the content decides even against the name: Document.doc with a ZIP header becomes
    // docx. Other kinds use the name's extension in lower case, so Budget.XLSB gives xlsb; without
    // one, a ZIP header gives zip and anything else gives none. The kind has to match exactly:
    // with a trailing space it no longer counts as Word, and Notes.RTF keeps rtf.
    const std::vector<Case> cases{
        {"wordRecoveryFile", "Document.asd", zipContent, "docx"},
        {"wordRecoveryFile", "Document.asd", compoundFileContent, "doc"},
        {"wordRecoveryFile", "Document.doc", zipContent, "docx"},
        {"wordRecoveryFile", "Document", std::string("PK\x05\x06", 4), "docx"},
        {"wordRecoveryFile", "Document", std::string("PK\x07\x08", 4), "docx"},
        {"excelRecoveryFile", "~ar3C1F.xar", zipContent, "xar"},
        {"excelRecoveryFile", "Budget.XLSB", compoundFileContent, "xlsb"},
        {"powerPointRecoveryFile", "Talk", zipContent, "zip"},
        {"powerPointRecoveryFile", "Talk", compoundFileContent, std::nullopt},
        {"powerPointRecoveryFile", "Talk", "", std::nullopt},
        {"wordRecoveryFile ", "Notes.RTF", rtfContent, "rtf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sourceKind) + " " + c.fileName);
        RestoreFixture f;
        const SnapshotRecord snapshot = f.storeSnapshot(c.content, c.fileName, c.sourceKind);
        EXPECT_EQ(RestoreService::restoredFileExtension(snapshot, f.paths.blobURL(snapshot.blobSHA256)),
                  c.extension);
    }
}

TEST(RestoreServiceTest, ACopyWithoutExtensionHasNoTrailingDot) {
    RestoreFixture f;
    // No extension in the name and no known header in the content, so the extension is empty and
    // the dot must go with it.
    const SnapshotRecord snapshot = f.storeSnapshot("plain bytes", "Talk", "powerPointRecoveryFile");

    const fs::path copy = f.service().restoreSnapshotCopy(snapshot, f.destination);

    EXPECT_EQ(copy.filename(), "Talk restored 2024-03-05 14-07");
    EXPECT_EQ(readFile(copy), "plain bytes");
}

TEST(RestoreServiceTest, SanitizedBaseNames) {
    // The last path component is taken before percent escapes are decoded: `a%2Fb%3Ac.asd` gives
    // "a-b-c", whereas decoding first would split at the slash and lose the "a". Decoded
    // separators and NUL become dashes. One invalid escape, `%zz`, leaves the whole name
    // undecoded, including its valid `%25`. Only the last extension is dropped, and a name with
    // nothing left gets the fallback.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Report.asd", "Report"},
        {"/Users/someone/Library/Report.asd", "Report"},
        {"AutoRecovery save of Quarterly Plan.asd", "Quarterly Plan"},
        {"Quillstash Recovery of Budget.xlsx", "Budget"},
        {"a%2Fb%3Ac.asd", "a-b-c"},
        {"Back\\slash.asd", "Back-slash"},
        {"Fifty%25 off%zz.asd", "Fifty%25 off%zz"},
        {"Caf%C3%A9.asd", "Café"},
        {"Nul%00byte.asd", "Nul-byte"},
        {".asd", "Recovered Snapshot"},
        {"", "Recovered Snapshot"},
        {"Report.final.docx", "Report.final"},
    };
    for (const auto& [fileName, expected] : cases) {
        EXPECT_EQ(RestoreService::sanitizedBaseName(fileName), expected) << fileName;
    }
}

TEST(RestoreServiceTest, TimestampUsesTheProcessTimeZone) {
    struct Case {
        const char* timeZone;
        double seconds;
        const char* text;
    };
    // In POSIX notation the offset counts westwards: EST5 turns 14-07 into 09-07, and JST-9 turns
    // it into 23-07. Adding 36000 seconds, ten hours, crosses midnight into the next day. The last
    // row lies far below the range and is held at the earliest date shown.
    const std::vector<Case> cases{
        {"UTC0", march5th1407, "2024-03-05 14-07"},
        {"EST5", march5th1407, "2024-03-05 09-07"},
        {"JST-9", march5th1407, "2024-03-05 23-07"},
        {"UTC0", march5th1407 + 36000.0, "2024-03-06 00-07"},
        {"UTC0", -62135596800.0 - 1e12, "0001-01-01 00-00"},
    };
    for (const Case& c : cases) {
        // Set anew for each case and followed by `tzset`, because the C library may go on using
        // the zone it read earlier.
        ScopedEnvironmentVariable timeZone("TZ", c.timeZone);
        ::tzset();
        EXPECT_EQ(RestoreService::restoreTimestamp(Date(c.seconds)), c.text) << c.timeZone;
    }
    ::tzset();
}

TEST(RestoreServiceTest, UniqueDestinationNumbersClashesThenFallsBackToAnIdentifier) {
    TemporaryDirectory folder;
    EXPECT_EQ(RestoreService::uniqueDestinationURL(folder.path(), "Report.docx"), folder / "Report.docx");

    writeFile(folder / "Report.docx", "");
    // An existence check that follows links would call this name free, so the search has to look
    // at the link itself. With the plain name and number 2 taken, the answer is 3.
    fs::create_symlink(folder / "nowhere", folder / "Report 2.docx");  // a dangling link is an item too
    EXPECT_EQ(RestoreService::uniqueDestinationURL(folder.path(), "Report.docx"), folder / "Report 3.docx");

    writeFile(folder / "Notes", "");
    // Without an extension the number simply goes at the end.
    EXPECT_EQ(RestoreService::uniqueDestinationURL(folder.path(), "Notes"), folder / "Notes 2");

    // Together with the plain file and the link at 2, this takes every number up to 9999, which
    // leaves the search no numbered name to give.
    for (int n = 3; n <= 9999; ++n) {
        writeFile(folder / ("Report " + std::to_string(n) + ".docx"), "");
    }
    const std::string fallback =
        RestoreService::uniqueDestinationURL(folder.path(), "Report.docx").filename().string();
    // A UUID's text has 36 characters and "-Report.docx" has 12, so 48 are expected. Asserting the
    // length first keeps the split below meaningful.
    ASSERT_EQ(fallback.size(), 36 + std::string("-Report.docx").size()) << fallback;
    const auto identifier = UUID::fromString(fallback.substr(0, 36));
    ASSERT_TRUE(identifier) << fallback;
    // Parsing and printing the identifier again must give the same text, so its letter case has to
    // be the one `uuidString` writes.
    EXPECT_EQ(fallback, identifier->uuidString() + "-Report.docx");
}

}  // namespace
}  // namespace inkvault
