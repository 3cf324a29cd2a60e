/*
 * Runs the restore of Office recovery snapshots and checks the file it places: name, bytes, marker
 * attribute, modification time, and what stays in the folder when a step fails. Most tests store a
 * snapshot through the fixture, call the restore with a recovery folder, and then inspect that
 * folder. The reading of ZIP entry names and the detection of the workbook kind are also tested
 * directly, on archives built in memory. Tests that need a failing system call run the restore in
 * a child process, and the parent then examines the files the child left on disk.
 */
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "InkvaultCore/capture/BlobStore.hpp"
#include "InkvaultCore/capture/CandidateClassifier.hpp"
#include "InkvaultCore/service/RestoreService.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/Errors.hpp"
#include "platform/ExtendedAttributes.hpp"
#include "platform/FileManager.hpp"
#include "tests/service/RestoreTestSupport.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/support/ZipWriter.hpp"

namespace inkvault {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::sha256Hex;
using testing::TemporaryDirectory;
using testing::writeFile;
using testing::ZipLayout;
using testing::ZipMethod;
using testing::ZipWriter;

// PowerPoint names contain the first group of the snapshot's identifier, here 3F2504E0. Tests that
// expect such a name must store the snapshot under this identifier, since the default one is
// random.
const UUID deckID = *UUID::fromString("3F2504E0-4F89-11D3-9A0C-0305E82C3301");

// Copies by iterator range, so zero bytes inside an archive are kept and do not end the string.
std::string asText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

/// A ZIP archive whose entries have these names (each with a little stored content).
std::string zipWith(const std::vector<std::string>& names) {
    ZipWriter writer;
    for (const std::string& name : names) {
        writer.add(name, "part of " + name, ZipMethod::stored);
    }
    return asText(writer.build());
}

// Has a workbook part but neither a macro part nor a binary one, so its kind is "xlsx".
const std::string workbookXML =
    zipWith({"[Content_Types].xml", "xl/workbook.xml", "xl/worksheets/sheet1.xml"});
// Has no ZIP end record, so no workbook kind is found in it and the name alone decides the
// extension.
const std::string notAnArchive = "plain recovery bytes";

/// A storage root with its store, and an Office recovery folder (not yet created) to write into.
struct OfficeRecoveryFixture : testing::RestoreStorageFixture {
    // Lies two levels below the storage folder. Because "Office" is missing as well, a test can
    // check that the parent does not exist and so prove that no directory at all was created.
    fs::path recoveryFolder = folder / "Office" / "AutoRecovery";

    // Hides the base function of the same name and fixes its status argument to "present". The
    // call must stay qualified, because the plain name would find this function, which does not
    // take five arguments. Pass `id` when the expected file name depends on it.
    SnapshotRecord storeSnapshot(const std::string& content, const std::string& fileName,
                                 const std::string& sourceKind, UUID id = UUID::random()) {
        return RestoreStorageFixture::storeSnapshot(content, fileName, sourceKind, "present", id);
    }

    // Throws when the folder does not exist, so call it only after the restore or the test has
    // created the folder.
    std::vector<std::string> recoveryFolderNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(recoveryFolder)) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no defined order; sorting makes the result comparable with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

/// The code of the restore service's own error that `operation` throws; 0 when it throws none.
int restoreErrorCode(const std::function<void()>& operation) {
    // Only DomainError is caught. Any other exception leaves this function and fails the test
    // instead of being mistaken for 0.
    try {
        operation();
    } catch (const DomainError& error) {
        // A code has meaning only within its domain, so an equal number from another domain must
        // not pass as a match.
        EXPECT_EQ(error.domain(), RestoreService::errorDomain);
        return error.code();
    }
    return 0;
}

/// The error that reading the entry names throws; no value when they are read.
std::optional<OfficeRecoveryZIPEntryNameError> entryNameError(const std::string& archive) {
    try {
        // The span only views the characters of `archive` and copies nothing, so it is valid
        // because the string outlives the call.
        RestoreService::officeRecoveryZIPEntryNames(
            std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()));
    } catch (const OfficeRecoveryZIPEntryNameException& error) {
        return error.error();
    }
    return std::nullopt;
}

// Lets the parser's exception through, so this helper suits archives that are expected to be
// readable; entryNameError is the one for broken archives.
std::vector<std::string> entryNames(const Bytes& archive) {
    return RestoreService::officeRecoveryZIPEntryNames(archive);
}

/// From here on, every call of the system call `number` in this process fails with `error`. The
/// filter cannot be lifted, so only a child process installs it. (Only the native calls of the
/// build's own architecture are made, so the number alone identifies the call.)
void failSystemCall(long number, int error) {
    // Loads the call number and compares it. On a match the jump distance is 0, so the next
    // instruction returns the error; otherwise it is 1, which skips to the instruction that allows
    // the call. Inserting an instruction means recounting these distances. The mask keeps the
    // error number within the data bits, so it cannot alter the action bits.
    sock_filter instructions[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // Only points at the local array. That is enough, because the kernel copies the instructions
    // while the second prctl call runs.
    sock_fprog program{static_cast<unsigned short>(std::size(instructions)), instructions};
    // The order matters: without "no new privileges" the kernel refuses a filter from a process
    // that lacks administrative rights. The `||` stops at the first failure, so errno still
    // belongs to the call that failed when the error is thrown.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        throwPOSIXError("installing the system call filter");
    }
}

/// Runs the Office recovery restore in a child process in which `systemCall` fails with `error`;
/// returns the POSIX error the restore threw there (0 when it succeeded).
int officeRecoveryErrorWithFailingCall(OfficeRecoveryFixture& f, const SnapshotRecord& snapshot,
                                       long systemCall, int error) {
    // What the child changes in memory is lost to the parent, but the files it writes under the
    // fixture's folder remain. Callers can therefore inspect the recovery folder after this
    // returns.
    const std::vector<int> statuses = testing::runInChildProcesses(1, [&](int) {
        // The store and the service are opened before the filter is installed, so a failing call
        // can hit only the restore and not the setup.
        const std::unique_ptr<MetadataStore> store = f.openStore();
        RestoreService service = f.service(*store);
        failSystemCall(systemCall, error);
        try {
            service.restoreSnapshotForOfficeRecovery(snapshot, f.recoveryFolder);
        } catch (const std::system_error& thrown) {
            // The numeric value of the thrown code is the child's result, which the caller
            // compares with the errno it injected.
            return thrown.code().value();
        }
        return 0;
    });
    return statuses.at(0);
}

// In the Word cases, "a%2Fb%3Ac.docx" is decoded to "a/b:c", both separators become "-", and the
// extension is replaced, giving "a-b-c.asd". A leading "AutoRecovery save of " is dropped. ".asd"
// leaves no base name, so "Recovered Snapshot" stands in.
TEST(OfficeRecoveryArtifactTest, NamesFollowEachApplicationsRecoveryNaming) {
    struct Case {
        const char* sourceKind;
        const char* fileName;
        std::string content;
        const char* expected;
    };
    // An Excel name counts as a temporary one when it has a lower-case "~ar", then letters,
    // digits, "_" or "-", and the extension "xar" in any case. "~ar_a-9.XAR" fits and becomes
    // "Recovered Snapshot", while "~ar3C1F!.xar", "~AR3C1F.xar" and "~ar3C1F.xlsx" keep their
    // base. When the content shows no kind, the extension of the name is used in lower case and
    // without trailing white space, and "xlsx" is the last resort.
    const std::vector<Case> cases{
        // Word: always ".asd", whatever the content.
        {"wordRecoveryFile", "Report.asd", zipWith({"word/document.xml"}),
         "Quillstash Recovery of Report.asd"},
        {"wordRecoveryFile", "AutoRecovery save of Report.asd", "{\\rtf1 Minutes}",
         "Quillstash Recovery of Report.asd"},
        {"wordRecoveryFile", "a%2Fb%3Ac.docx", notAnArchive, "Quillstash Recovery of a-b-c.asd"},
        {"wordRecoveryFile", ".asd", notAnArchive, "Quillstash Recovery of Recovered Snapshot.asd"},
        // Excel: the workbook kind inside the blob first, then the name's extension.
        {"excelRecoveryFile", "~ar3C1F.xar", workbookXML, "Quillstash Recovery of Recovered Snapshot.xlsx"},
        {"excelRecoveryFile", "~ar3C1F.xar", notAnArchive, "Quillstash Recovery of Recovered Snapshot.xlsx"},
        {"excelRecoveryFile", "~ar_a-9.XAR", zipWith({"xl/workbook.xml", "XL/vbaProject.BIN"}),
         "Quillstash Recovery of Recovered Snapshot.xlsm"},
        {"excelRecoveryFile", "~ar3C1F!.xar", notAnArchive, "Quillstash Recovery of ~ar3C1F!.xlsx"},
        {"excelRecoveryFile", "~AR3C1F.xar", notAnArchive, "Quillstash Recovery of ~AR3C1F.xlsx"},
        {"excelRecoveryFile", "~ar3C1F.xlsx", notAnArchive, "Quillstash Recovery of ~ar3C1F.xlsx"},
        {"excelRecoveryFile", "Budget.xlsx", zipWith({"xl/worksheets/sheet1.bin", "xl/vbaProject.bin"}),
         "Quillstash Recovery of Budget.xlsb"},
        {"excelRecoveryFile", "Budget.xlsb", zipWith({"docProps/app.xml"}),
         "Quillstash Recovery of Budget.xlsb"},
        {"excelRecoveryFile", "Budget.XLSM \n", notAnArchive, "Quillstash Recovery of Budget.xlsm"},
        {"excelRecoveryFile", "Budget", notAnArchive, "Quillstash Recovery of Budget.xlsx"},
        // PowerPoint: the base, the identifier's first group, and the name's own extension.
        {"powerPointRecoveryFile", "Deck.pptx", notAnArchive, "Deck_3F2504E0.pptx"},
        {"powerpointRecoveryFile", "Deck.PPTX", notAnArchive, "Deck_3F2504E0.PPTX"},
        {"powerPointRecoveryFile", "Deck_AutoRecover", notAnArchive, "Deck_3F2504E0_autorecover"},
        {"powerPointRecoveryFile", "Deck", notAnArchive, "Deck_3F2504E0_autorecover"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sourceKind) + " " + c.fileName);
        // Each case needs its own folder. Several cases expect the same name, and in a shared
        // folder the later ones would be numbered.
        OfficeRecoveryFixture f;
        // For PowerPoint, "Deck_AutoRecover" loses its suffix, gains the identifier and then gets
        // "_autorecover", giving "Deck_3F2504E0_autorecover". A name without an extension ends the
        // same way. A real extension keeps its case, so "Deck.PPTX" stays ".PPTX", unlike the
        // Excel names.
        const SnapshotRecord snapshot = f.storeSnapshot(c.content, c.fileName, c.sourceKind, deckID);

        const fs::path written = f.service().restoreSnapshotForOfficeRecovery(snapshot, f.recoveryFolder);

        EXPECT_EQ(written, f.recoveryFolder / c.expected);
        EXPECT_EQ(readFile(written), c.content);
        EXPECT_TRUE(ManagedRecoveryArtifactMarker::isMarked(written));
        // Checks the raw attribute as well, a single byte '1', so a changed value is noticed even
        // if isMarked would still accept it.
        EXPECT_EQ(xattr::get(written, ManagedRecoveryArtifactMarker::attributeName), Bytes{'1'});
        // Nothing else is left in the folder: no temporary file beside it.
        EXPECT_EQ(f.recoveryFolderNames(), std::vector<std::string>{c.expected});
    }
}

// The number starts at 2 and goes before the extension, as in "Report 2.asd". A PowerPoint name
// without an extension gets it at the very end, as in "Deck_3F2504E0_autorecover 2".
TEST(OfficeRecoveryArtifactTest, ClashesAreNumberedAndNothingThereIsReplaced) {
    struct Case {
        const char* sourceKind;
        const char* fileName;
        const char* firstName;
        const char* secondName;
        const char* thirdName;
    };
    const std::vector<Case> cases{
        {"wordRecoveryFile", "Report.asd", "Quillstash Recovery of Report.asd",
         "Quillstash Recovery of Report 2.asd", "Quillstash Recovery of Report 3.asd"},
        {"excelRecoveryFile", "~ar3C1F.xar", "Quillstash Recovery of Recovered Snapshot.xlsx",
         "Quillstash Recovery of Recovered Snapshot 2.xlsx",
         "Quillstash Recovery of Recovered Snapshot 3.xlsx"},
        {"powerPointRecoveryFile", "Deck.pptx", "Deck_3F2504E0.pptx", "Deck_3F2504E0 2.pptx",
         "Deck_3F2504E0 3.pptx"},
        {"powerPointRecoveryFile", "Deck", "Deck_3F2504E0_autorecover", "Deck_3F2504E0_autorecover 2",
         "Deck_3F2504E0_autorecover 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sourceKind) + " " + c.fileName);
        OfficeRecoveryFixture f;
        const SnapshotRecord snapshot = f.storeSnapshot(notAnArchive, c.fileName, c.sourceKind, deckID);
        // The application's (or the user's) own file already holds the first name.
        writeFile(f.recoveryFolder / c.firstName, "the application's own file");
        RestoreService service = f.service();

        const fs::path second = service.restoreSnapshotForOfficeRecovery(snapshot, f.recoveryFolder);
        // Restoring the same snapshot again does not reuse the earlier copy: the first name and
        // number 2 are now both taken, so this call must arrive at 3.
        const fs::path third = service.restoreSnapshotForOfficeRecovery(snapshot, f.recoveryFolder);

        EXPECT_EQ(second, f.recoveryFolder / c.secondName);
        EXPECT_EQ(third, f.recoveryFolder / c.thirdName);
        EXPECT_EQ(readFile(f.recoveryFolder / c.firstName), "the application's own file");
        // Only files the restore wrote may carry the marker. Marking the application's own file
        // would make the watchers pass over it.
        EXPECT_FALSE(ManagedRecoveryArtifactMarker::isMarked(f.recoveryFolder / c.firstName));
        EXPECT_EQ(readFile(second), notAnArchive);
        EXPECT_EQ(readFile(third), notAnArchive);
        // The foreign file and the two copies are all there is, so no temporary file was left
        // behind.
        EXPECT_EQ(f.recoveryFolderNames().size(), 3u);
    }
}

// The copy is first written under the final name with ".partial" added. A clash there is not
// resolved by numbering, as a clash of final names is; it ends the restore with "file exists".
TEST(OfficeRecoveryArtifactTest, AnItemAtTheTemporaryNameIsLeftAloneAndTheCopyFails) {
    OfficeRecoveryFixture f;
    const SnapshotRecord snapshot = f.storeSnapshot(notAnArchive, "Report.asd", "wordRecoveryFile");
    writeFile(f.recoveryFolder / "Quillstash Recovery of Report.asd.partial", "someone else's");

    try {
        f.service().restoreSnapshotForOfficeRecovery(snapshot, f.recoveryFolder);
        FAIL() << "the copy replaced an item";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
    }
    // The final name must be absent too, which shows that the failure came before anything was put
    // in place.
    EXPECT_EQ(f.recoveryFolderNames(), std::vector<std::string>{"Quillstash Recovery of Report.asd.partial"});
    EXPECT_EQ(readFile(f.recoveryFolder / "Quillstash Recovery of Report.asd.partial"), "someone else's");
}

TEST(OfficeRecoveryArtifactTest, SnapshotsOfNoOfficeApplicationFailBeforeAnythingIsTouched) {
    struct Case {
        const char* sourceKind;
        bool wordOnly;
        int code;
    };
    // The source kind is compared exactly: a trailing space, a capital "W" or an empty string is
    // enough for a refusal. The Word-only call refuses Excel and PowerPoint snapshots with its own
    // code, and gives that same code for a kind that is not from Office at all.
    const std::vector<Case> cases{
        {"textFile", false, RestoreService::notOfficeRecoverySnapshot},
        {"wordRecoveryFile ", false, RestoreService::notOfficeRecoverySnapshot},
        {"WordRecoveryFile", false, RestoreService::notOfficeRecoverySnapshot},
        {"", false, RestoreService::notOfficeRecoverySnapshot},
        {"excelRecoveryFile", true, RestoreService::notWordRecoverySnapshot},
        {"powerpointRecoveryFile", true, RestoreService::notWordRecoverySnapshot},
        {"textFile", true, RestoreService::notWordRecoverySnapshot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sourceKind) + (c.wordOnly ? " (Word only)" : ""));
        OfficeRecoveryFixture f;
        SnapshotRecord snapshot = f.storeSnapshot(notAnArchive, "Report.asd", c.sourceKind);
        // The blob is not even looked up: a missing row would fail with its own code.
        snapshot.blobSHA256 = sha256Hex("not stored");
        EXPECT_EQ(restoreErrorCode([&] {
                      if (c.wordOnly) {
                          f.service().restoreSnapshotForWordRecovery(snapshot, f.recoveryFolder);
                      } else {
                          f.service().restoreSnapshotForOfficeRecovery(snapshot, f.recoveryFolder);
                      }
                  }),
                  c.code);
        EXPECT_FALSE(fs::exists(f.recoveryFolder.parent_path()));
    }
}

TEST(OfficeRecoveryArtifactTest, ErrorMessagesOfTheOfficeRecoveryCodes) {
    OfficeRecoveryFixture f;
    const SnapshotRecord excel = f.storeSnapshot(notAnArchive, "Budget.xlsx", "excelRecoveryFile");
    // Only the record handed to the restore is changed, while the snapshot was stored as an Excel
    // one. The restore must therefore judge the kind by its argument.
    SnapshotRecord other = excel;
    other.sourceKind = "textFile";

    try {
        f.service().restoreSnapshotForWordRecovery(excel, f.recoveryFolder);
        FAIL();
    } catch (const DomainError& error) {
        EXPECT_STREQ(error.what(),
                     "Only Word recovery snapshots can be returned to Word using the configured "
                     "recovery folder.");
    }
    try {
        f.service().restoreSnapshotForOfficeRecovery(other, f.recoveryFolder);
        FAIL();
    } catch (const DomainError& error) {
        EXPECT_STREQ(error.what(),
                     "Only Word, Excel, and PowerPoint recovery snapshots can be returned to their "
                     "Office recovery folder.");
    }
}

TEST(OfficeRecoveryArtifactTest, TheWordOnlyVariantWritesWordSnapshotsLikeTheOfficeRecovery) {
    OfficeRecoveryFixture f;
    const SnapshotRecord snapshot = f.storeSnapshot(notAnArchive, "Report.asd", "wordRecoveryFile");

    const fs::path written = f.service().restoreSnapshotForWordRecovery(snapshot, f.recoveryFolder);

    EXPECT_EQ(written, f.recoveryFolder / "Quillstash Recovery of Report.asd");
    EXPECT_TRUE(ManagedRecoveryArtifactMarker::isMarked(written));
}

TEST(OfficeRecoveryArtifactTest, BlobVerificationFailuresPassThroughBeforeTheFolderIsCreated) {
    // `arrange` stores a snapshot, damages one part of the storage and returns the record to
    // restore. It takes the fixture by reference because the restore must run on that same damaged
    // storage.
    struct Case {
        const char* name;
        std::function<SnapshotRecord(OfficeRecoveryFixture&)> arrange;
        int code;
    };
    const std::vector<Case> cases{
        {"no blob row",
         [](OfficeRecoveryFixture& f) {
             // The record gets the hash of content that was never stored, so the lookup finds no
             // row, although the blob of the original content is intact.
             SnapshotRecord snapshot = f.storeSnapshot(notAnArchive, "Deck.pptx", "powerPointRecoveryFile");
             snapshot.blobSHA256 = sha256Hex("other content");
             return snapshot;
         },
         RestoreService::blobRowMissing},
        {"blob file deleted",
         [](OfficeRecoveryFixture& f) {
             const SnapshotRecord snapshot =
                 f.storeSnapshot(notAnArchive, "Budget.xlsx", "excelRecoveryFile");
             // The row stays and only the file goes, which separates this case from the missing
             // row.
             fs::remove(f.paths.blobURL(snapshot.blobSHA256));
             return snapshot;
         },
         RestoreService::blobFileMissing},
        {"blob file altered",
         [](OfficeRecoveryFixture& f) {
             const SnapshotRecord snapshot = f.storeSnapshot(notAnArchive, "Report.asd", "wordRecoveryFile");
             // The file keeps the path derived from its old hash but holds one more byte, so its
             // content no longer matches that hash.
             writeFile(f.paths.blobURL(snapshot.blobSHA256), notAnArchive + "!");
             return snapshot;
         },
         RestoreService::integrityMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OfficeRecoveryFixture f;
        const SnapshotRecord snapshot = c.arrange(f);
        EXPECT_EQ(restoreErrorCode(
                      [&] { f.service().restoreSnapshotForOfficeRecovery(snapshot, f.recoveryFolder); }),
                  c.code);
        EXPECT_FALSE(fs::exists(f.recoveryFolder.parent_path()));
    }
}

TEST(OfficeRecoveryArtifactTest, AMarkerThatCannotBeSetFailsTheRestoreAndLeavesTheCopyUnmarked) {
    OfficeRecoveryFixture f;
    const SnapshotRecord snapshot = f.storeSnapshot(notAnArchive, "Report.asd", "wordRecoveryFile");

    // Only the path-based call is made to fail. If the marker were set through a file descriptor,
    // another system call would be used and this test would no longer inject the error.
    EXPECT_EQ(officeRecoveryErrorWithFailingCall(f, snapshot, SYS_setxattr, ENOTSUP), ENOTSUP);

    const fs::path written = f.recoveryFolder / "Quillstash Recovery of Report.asd";
    // The file already has its final name, not the ".partial" one, so marking comes after the copy
    // is in place, and a failure there does not remove the copy.
    EXPECT_EQ(f.recoveryFolderNames(), std::vector<std::string>{written.filename().string()});
    EXPECT_EQ(readFile(written), notAnArchive);
    EXPECT_FALSE(ManagedRecoveryArtifactMarker::isMarked(written));
}

TEST(OfficeRecoveryArtifactTest, AModificationDateThatCannotBeSetFailsTheRestoreAndLeavesTheCopyMarked) {
    OfficeRecoveryFixture f;
    const SnapshotRecord snapshot =
        f.storeSnapshot(notAnArchive, "Deck.pptx", "powerPointRecoveryFile", deckID);

    // Setting file times ends in this system call, so the error strikes the step that gives the
    // copy its date.
    EXPECT_EQ(officeRecoveryErrorWithFailingCall(f, snapshot, SYS_utimensat, EPERM), EPERM);

    const fs::path written = f.recoveryFolder / "Deck_3F2504E0.pptx";
    EXPECT_EQ(f.recoveryFolderNames(), std::vector<std::string>{written.filename().string()});
    // The marker is present although the date failed, which fixes the order: copy, then marker,
    // then date. A copy left by this failure is thus still recognised as the system's own.
    EXPECT_TRUE(ManagedRecoveryArtifactMarker::isMarked(written));
}

TEST(OfficeRecoveryArtifactTest, TheWrittenFileHasTheCurrentTimeAsItsModificationDate) {
    OfficeRecoveryFixture f;
    const SnapshotRecord snapshot = f.storeSnapshot(notAnArchive, "Budget.xlsx", "excelRecoveryFile");
    // Gives the blob a date far in the past. A copy that inherited it would fall below `before`
    // and fail the test.
    testing::setModificationTime(f.paths.blobURL(snapshot.blobSHA256), 1000.0);
    // The second of slack is needed because file times may come from a coarser clock that runs
    // slightly behind the one read here.
    const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(1);

    const fs::path written = f.service().restoreSnapshotForOfficeRecovery(snapshot, f.recoveryFolder);

    EXPECT_GE(fs::last_write_time(written), before);
    EXPECT_LE(fs::last_write_time(written), fs::file_time_type::clock::now());
}

TEST(OfficeRecoveryArtifactTest, TheWatchersPassOverThePlacedFiles) {
    // A PowerPoint file carries no name prefix of the system, and "…_autorecover" reads as a
    // recovery file by name: only the marker keeps it from being captured again.
    OfficeRecoveryFixture f;
    const SnapshotRecord snapshot = f.storeSnapshot(notAnArchive, "Deck", "powerPointRecoveryFile", deckID);
    writeFile(f.recoveryFolder / "Other_autorecover", "PowerPoint's own");
    const CandidateClassifier classifier;
    // This is the control: an unmarked file with the same suffix is taken for a recovery file.
    // Without it, the negative result below could also mean that the classifier never accepts such
    // names.
    ASSERT_TRUE(classifier.isLikelyRecoveryFile(f.recoveryFolder / "Other_autorecover",
                                                RecoverySourceType::powerPointAutoRecoveryFixed));

    const fs::path written = f.service().restoreSnapshotForOfficeRecovery(snapshot, f.recoveryFolder);

    EXPECT_FALSE(classifier.isLikelyRecoveryFile(written, RecoverySourceType::powerPointAutoRecoveryFixed));
    EXPECT_TRUE(classifier.isInkvaultManagedArtifact(written));
}

// The binary workbook wins over macros, and macros win over plain XML. Parts are matched without
// regard to case, but the folder counts: "xl/sheet1.bin" is no binary sheet because it lies
// outside "xl/worksheets/".
TEST(OfficeRecoveryArtifactTest, WorkbookKindFromTheArchiveEntries) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> kind;
    };
    // 2047 images and the workbook part make 2048 entries, the largest number accepted. The
    // workbook comes last, so it is found only if the directory is read to its end.
    std::vector<std::string> fullDirectory;
    for (int i = 0; i < 2047; ++i) {
        fullDirectory.push_back("xl/media/image" + std::to_string(i) + ".png");
    }
    fullDirectory.push_back("xl/workbook.xml");
    std::vector<std::string> overfullDirectory = fullDirectory;
    // One entry more, 2049 in all, gives no kind, even though the workbook part is still among
    // them.
    overfullDirectory.push_back("xl/styles.xml");
    ZipWriter zip64;
    zip64.add("xl/workbook.xml", "workbook", ZipMethod::stored);
    // In a ZIP end record, 0xFFFF as the entry count refers to the ZIP64 record for the real
    // number. The archive holds a valid workbook part, so only this field can cause the empty
    // result.
    zip64.entryCountField = 0xFFFF;

    const std::vector<Case> cases{
        {"workbook XML", workbookXML, "xlsx"},
        {"macros in any case", zipWith({"xl/workbook.xml", "XL/VBAPROJECT.BIN"}), "xlsm"},
        {"binary workbook", zipWith({"xl/workbook.bin", "xl/vbaProject.bin"}), "xlsb"},
        {"binary sheet beside macros", zipWith({"xl/vbaProject.bin", "xl/worksheets/sheet1.bin"}), "xlsb"},
        {"sheet outside the worksheets folder", zipWith({"xl/sheet1.bin"}), std::nullopt},
        {"no marker entry", zipWith({"xl/worksheets/sheet1.xml", "docProps/core.xml"}), std::nullopt},
        {"2048 entries", zipWith(fullDirectory), "xlsx"},
        {"2049 entries", zipWith(overfullDirectory), std::nullopt},
        {"ZIP64 entry count", asText(zip64.build()), std::nullopt},
        {"not an archive", notAnArchive, std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory folder;
        writeFile(folder / "blob", c.content);
        // Archives that the entry name reader rejects with an exception must give an empty result
        // here, so that a restore can fall back to the file name.
        EXPECT_EQ(RestoreService::excelPackageExtension(folder / "blob"), c.kind);
    }
}

TEST(OfficeRecoveryArtifactTest, WorkbookKindOfABlobThatCannotBeReadIsNone) {
    TemporaryDirectory folder;
    writeFile(folder / "workbook", workbookXML);
    // The target is a proper workbook, so an empty result for the link shows that links are
    // refused and not followed.
    fs::create_symlink(folder / "workbook", folder / "link");
    EXPECT_EQ(RestoreService::excelPackageExtension(folder / "missing"), std::nullopt);
    EXPECT_EQ(RestoreService::excelPackageExtension(folder / "link"), std::nullopt);
    EXPECT_EQ(RestoreService::excelPackageExtension(folder.path()), std::nullopt);
}

// The lengths sit exactly on the limits: a name of 1024 bytes, and an extra field and a comment of
// 4096 bytes each. EntryNameErrors covers one byte more. An empty name is returned as an empty
// string and not dropped.
TEST(OfficeRecoveryArtifactTest, EntryNamesInDirectoryOrder) {
    ZipWriter writer;
    writer.add("[Content_Types].xml", "types");
    writer.add("xl/workbook.xml", "workbook").comment = Bytes(4096, 'c');
    writer.add("xl/Übersicht.xml", "sheet", ZipMethod::stored).centralExtra = Bytes(4096, 0);
    writer.add(std::string(1024, 'n'), "long name", ZipMethod::stored);
    writer.add("", "unnamed", ZipMethod::stored);
    // With bytes before the archive and a comment after its end record, the reader cannot assume
    // that the data starts or ends with a ZIP structure.
    writer.leadingBytes = Bytes(10, 'x');
    writer.archiveComment = Bytes{'e', 'n', 'd'};

    EXPECT_EQ(entryNames(writer.build()),
              (std::vector<std::string>{"[Content_Types].xml", "xl/workbook.xml", "xl/Übersicht.xml",
                                        std::string(1024, 'n'), ""}));
}

TEST(OfficeRecoveryArtifactTest, EntryNameErrors) {
    using enum OfficeRecoveryZIPEntryNameError;
    struct Case {
        const char* name;
        std::function<Bytes()> archive;
        std::optional<OfficeRecoveryZIPEntryNameError> error;
    };
    // The second entry ends in a two-byte comment, the last thing in the central directory. A
    // directory size that is one byte short therefore cuts into that comment and leaves header and
    // name whole.
    const auto twoEntries = [] {
        ZipWriter writer;
        writer.add("xl/workbook.xml", "workbook", ZipMethod::stored);
        writer.add("xl/styles.xml", "styles", ZipMethod::stored).comment = Bytes{'c', 'c'};
        return writer;
    };
    // `field` is an offset within the end record. The entry count takes two bytes, while the
    // directory's size and offset take four, which `wide` selects. The returned function captures
    // by value because it runs after this call has ended and its parameters are gone.
    const auto patched = [twoEntries](std::size_t field, std::uint32_t value, bool wide) {
        return [=] {
            ZipLayout layout;
            Bytes bytes = twoEntries().build(&layout);
            if (wide) {
                testing::putUInt32(bytes, layout.endRecordOffset + field, value);
            } else {
                testing::putUInt16(bytes, layout.endRecordOffset + field, static_cast<std::uint16_t>(value));
            }
            return bytes;
        };
    };
    // The end record directly follows the central directory, so the distance between their offsets
    // is the directory's true size. The cases below add 1000 to leave the data, or subtract 1 to
    // cut the last entry short.
    const auto directorySize = [twoEntries] {
        ZipLayout layout;
        twoEntries().build(&layout);
        return static_cast<std::uint32_t>(layout.endRecordOffset - layout.centralDirectoryOffset);
    }();
    // Builds an archive of one valid entry, altered by `change` before writing, so each case
    // differs from a readable archive in one respect.
    const auto withEntry = [](std::function<void(testing::ZipEntrySpec&)> change) {
        return [=] {
            ZipWriter writer;
            change(writer.add("xl/workbook.xml", "workbook", ZipMethod::stored));
            return writer.build();
        };
    };

    const std::vector<Case> cases{
        {"shorter than an end record",
         [] {
             // The signature of an end record alone. The fixed part of the record takes 22 bytes,
             // so four bytes can never hold one.
             return Bytes{'P', 'K', 5, 6};
         },
         malformedArchive},
        {"no end record", [] { return Bytes(100, 0); }, malformedArchive},
        {"ZIP64 entry count", patched(ZipLayout::endEntryCount, 0xFFFF, false), unsupportedZIP64},
        {"ZIP64 directory size", patched(ZipLayout::endDirectorySize, 0xFFFFFFFF, true), unsupportedZIP64},
        {"ZIP64 directory offset", patched(ZipLayout::endDirectoryOffset, 0xFFFFFFFF, true),
         unsupportedZIP64},
        {"no entries, offset past the data",
         [] {
             ZipWriter writer;
             // A count of zero ends the reading with no names and no error before the directory
             // offset matters. The same offset with two entries counted is malformed, as a later
             // case shows.
             writer.entryCountField = 0;
             writer.centralDirectoryOffsetField = 0x7FFFFFFF;
             return writer.build();
         },
         std::nullopt},
        {"2049 entries counted", patched(ZipLayout::endEntryCount, 2049, false), entryTooLarge},
        {"directory past the data", patched(ZipLayout::endDirectorySize, directorySize + 1000, true),
         malformedArchive},
        {"directory offset past the data", patched(ZipLayout::endDirectoryOffset, 0x7FFFFFFF, true),
         malformedArchive},
        {"more entries counted than present", patched(ZipLayout::endEntryCount, 3, false), malformedArchive},
        {"last comment past the directory end", patched(ZipLayout::endDirectorySize, directorySize - 1, true),
         malformedArchive},
        {"header without its signature", withEntry([](auto& entry) { entry.centralSignature = 0x02014b51; }),
         malformedArchive},
        {"name of 1025 bytes", withEntry([](auto& entry) { entry.name = std::string(1025, 'n'); }),
         entryTooLarge},
        {"extra field of 4097 bytes", withEntry([](auto& entry) { entry.centralExtra = Bytes(4097, 0); }),
         entryTooLarge},
        {"comment of 4097 bytes", withEntry([](auto& entry) { entry.comment = Bytes(4097, 'c'); }),
         entryTooLarge},
        {"name that is not UTF-8", withEntry([](auto& entry) {
             // 0xC3 opens a two-byte UTF-8 sequence, but "/" is not a continuation byte, so the
             // name cannot be decoded.
             entry.nameBytes = Bytes{'x', 'l', 0xC3, '/'};
         }),
         malformedArchive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes archive = c.archive();
        // An empty expected value means that the names must be read without an error.
        EXPECT_EQ(entryNameError(asText(archive)), c.error);
    }
}

}  // namespace
}  // namespace inkvault
