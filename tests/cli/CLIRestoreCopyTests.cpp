/*
 * Tests runSnapshotRestoreCopy, which writes a snapshot's content as a new file in a destination
 * folder. RestoreFixture seeds one workbook snapshot, and the tests follow a restore through its
 * traces: the copy on disk, the stored operation, health events, log entries and requests to the
 * workspace. They cover name clashes, how the destination is settled, refused destinations, a
 * missing blob, cancellation and a store that refuses single writes. In that last group an
 * operation can be left unfinished, and start-up maintenance has to end it later.
 */
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/cli/CLIRestoreCopy.hpp"
#include "InkvaultCore/model/InterruptedWorkPolicy.hpp"
#include "InkvaultCore/service/RestoreService.hpp"
#include "InkvaultCore/service/StartupMaintenanceSummary.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "platform/Errors.hpp"
#include "tests/cli/CLIRouteTestSupport.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/StoreSeeding.hpp"

namespace inkvault {
namespace {

using testing::CLIActionFixture;
using testing::cliErrorOf;
using testing::readFile;
using testing::StoreSeeder;
using testing::writeFile;

struct RestoreFixture : CLIActionFixture {
    // The snapshot is assigned in the body, when seed has already been built, because it needs the
    // ID of the source seeded just before it.
    RestoreFixture() {
        const auto source = seed.source({.displayPath = (root.folder / "Excel").string()});
        snapshot = seed.snapshot({.historyID = seed.history().id,
                                  .sourceID = source.id,
                                  .content = "workbook bytes",
                                  .sourceKind = "excelRecoveryFile",
                                  .fileName = "Budget.xlsx"});
    }
    // An empty destination stands for a command given without --destination.
    CLIRecoveryActionResult restore(std::optional<std::string> destination, CLIGlobalOptions options = {}) {
        return runSnapshotRestoreCopy(snapshot.id, destination, options, context(), environment());
    }
    std::vector<RecoveryOperation> operations() {
        return container().recoveryOperationRepository().recentOperations(snapshot.id, 10);
    }
    // Asks the service for the name, so the expectations follow its naming rule instead of
    // repeating it.
    std::string copyName() const { return RestoreService::restoredCopyFileName(snapshot, "xlsx"); }
    // Cuts the five characters of ".xlsx" and puts the number before the extension: a copy name of
    // "A.xlsx" with number 2 gives "A 2.xlsx". The cut relies on copyName() ending in that
    // extension.
    std::string numbered(int number) const {
        return copyName().substr(0, copyName().size() - 5) + " " + std::to_string(number) + ".xlsx";
    }

    StoreSeeder seed{container()};
    SnapshotRecord snapshot;
};

TEST(CLIRestoreCopyTest, NeverWritesOverAnItemAlreadyThere) {
    RestoreFixture fixture;
    // Each name serves as the trace label and as the subfolder, so the cases cannot disturb each
    // other. The first case prepares nothing, which leaves its folder for the restore to make.
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path& folder)> prepare;
        std::string expected;
    } cases[] = {
        {"empty folder", [](const auto&) {}, fixture.copyName()},
        {"the name is taken", [&](const auto& folder) { writeFile(folder / fixture.copyName(), "mine"); },
         fixture.numbered(2)},
        {"the name and \" 2\" are taken",
         [&](const auto& folder) {
             writeFile(folder / fixture.copyName(), "mine");
             // With the plain name and number 2 both occupied, the search has to go on to 3
             // instead of stopping after one retry.
             writeFile(folder / fixture.numbered(2), "mine too");
         },
         fixture.numbered(3)},
        {"a dangling link has the name",
         [&](const auto& folder) {
             // Creating a symlink does not create parent directories, so the folder has to exist
             // first.
             std::filesystem::create_directories(folder);
             // The target does not exist, so a check that follows links, such as
             // std::filesystem::exists, would report the name as free. The expected number 2 shows
             // that the link itself counts as an item.
             std::filesystem::create_symlink(folder / "nowhere", folder / fixture.copyName());
         },
         fixture.numbered(2)},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto folder = fixture.root.folder / "Copies" / row.name;
        row.prepare(folder);
        const auto result = fixture.restore(folder.string());

        const auto copy = folder / row.expected;
        EXPECT_EQ(result.action, "snapshot.restoreCopy");
        EXPECT_EQ(result.message, "Restored copy as " + row.expected + ".");
        EXPECT_EQ(readFile(copy), "workbook bytes");
        EXPECT_EQ(result.operation.status, "completed");
        EXPECT_EQ(result.operation.kind, "restoreCopy");
        EXPECT_EQ(result.operation.message, "Restored a copy to " + row.expected + ".");
        EXPECT_EQ(result.operation.artifactPath, copy.string());
        // Requests pile up across the cases because they share one fixture, so the last one
        // belongs to this restore.
        EXPECT_EQ(fixture.workspace.requests().back(), "select " + copy.string());
    }
    // What was there before is untouched.
    EXPECT_EQ(readFile(fixture.root.folder / "Copies" / "the name is taken" / fixture.copyName()), "mine");
    // is_symlink looks at the entry without following it, so this proves that the copy did not
    // replace the link.
    EXPECT_TRUE(std::filesystem::is_symlink(fixture.root.folder / "Copies" / "a dangling link has the name" /
                                            fixture.copyName()));
}

TEST(CLIRestoreCopyTest, ASuccessfulRestoreLeavesOneOperationAnEventAndTwoLogEntries) {
    RestoreFixture fixture;
    const auto folder = fixture.root.folder / "new" / "nested";  // made with its parents
    // With noOpen set the copy is written but not selected in the file manager, hence the empty
    // request list below.
    const auto result = fixture.restore(folder.string(), {.timeoutSeconds = std::nullopt, .noOpen = true});
    const auto copy = folder / fixture.copyName();
    ASSERT_EQ(fixture.operations().size(), 1u);
    // Converts the stored row to the form the command returns, so the result is held against what
    // the store kept.
    EXPECT_EQ(CLIRecoveryOperationRecord::fromRecoveryOperation(fixture.operations().front()),
              result.operation);
    EXPECT_TRUE(fixture.workspace.requests().empty());

    const auto events = fixture.container().healthEventRepository().recentEvents(10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eventType, "snapshot_restored");
    EXPECT_EQ(events[0].sourceID, fixture.snapshot.sourceID);
    EXPECT_EQ(events[0].message, "Restored a copy of Budget.xlsx to " + fixture.copyName() + ".");

    const auto log = testing::readRuntimeLog(fixture.root.container->diagnosticsLogger()->logFileURL(),
                                             "snapshot_restored");
    // One restore logs twice under this event name: first with the health event's own message,
    // then with an entry that carries the full path and the snapshot ID.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].message, events[0].message);
    EXPECT_EQ(log[1].message, "Restored a snapshot copy.");
    EXPECT_EQ(log[1].details,
              (std::map<std::string, std::string>{{"destination_path", copy.string()},
                                                  {"snapshot_id", fixture.snapshot.id.uuidString()}}));
}

TEST(CLIRestoreCopyTest, TheDestinationIsGivenOrChosenOnTheTerminal) {
    RestoreFixture fixture;
    // On Linux the download folder is found from the home directory, and user-dirs.dirs in the
    // configuration directory can name another. Both variables point into the test root, so the
    // machine's own settings cannot change the start directory expected below.
    const testing::ScopedEnvironmentVariable home("HOME", (fixture.root.folder / "home").string());
    const testing::ScopedEnvironmentVariable configHome("XDG_CONFIG_HOME",
                                                        (fixture.root.folder / "config").string());
    std::filesystem::create_directories(fixture.root.folder / "home" / "Downloads");
    auto error = cliErrorOf([&] { fixture.restore(std::nullopt); });
    EXPECT_EQ(error.code(), "path_required");
    EXPECT_EQ(error.details(),
              (CLIError::Details{{"command", "snapshot.restoreCopy"}, {"argument", "--destination"}}));

    // The picker has been given no answer yet, which counts as a cancelled selection.
    error = cliErrorOf(
        [&] { fixture.restore(std::nullopt, {.timeoutSeconds = std::nullopt, .interactive = true}); });
    EXPECT_EQ(error.code(), "interactive_cancelled");
    EXPECT_EQ(error.message(), "The destination selection was cancelled.");
    EXPECT_EQ(error.exitCode(), CLIExitCode::usage);
    ASSERT_EQ(fixture.folderPicker.requests.size(), 1u);
    EXPECT_EQ(fixture.folderPicker.requests[0].prompt, "Restore Here");
    EXPECT_EQ(
        fixture.folderPicker.requests[0].message,
        "Choose a destination folder. Quillstash will create a restored copy and will not overwrite the "
        "original.");
    EXPECT_EQ(fixture.folderPicker.requests[0].startDirectory, fixture.root.folder / "home" / "Downloads");
    // Neither failure stored an operation, so the destination is settled before one is recorded.
    EXPECT_TRUE(fixture.operations().empty());

    // A given destination wins over the panel.
    fixture.restore((fixture.root.folder / "given" / "." / "x" / "..").string(),
                    {.timeoutSeconds = std::nullopt, .interactive = true});
    // The count is still the one from the cancelled selection, so the panel was not asked again.
    EXPECT_EQ(fixture.folderPicker.requests.size(), 1u);
    // The path given/./x/.. comes down to given itself, although the test never makes x.
    EXPECT_TRUE(std::filesystem::exists(fixture.root.folder / "given" / fixture.copyName()));

    fixture.folderPicker.answers = {fixture.root.folder / "chosen"};
    fixture.restore(std::nullopt, {.timeoutSeconds = std::nullopt, .interactive = true});
    EXPECT_TRUE(std::filesystem::exists(fixture.root.folder / "chosen" / fixture.copyName()));
}

TEST(CLIRestoreCopyTest, TheStorageRootIsNoDestination) {
    RestoreFixture fixture;
    const auto staging = fixture.root.paths.stagingDirectory();
    // The staging directory lies inside the storage root, which is enough for a refusal even
    // though it is not the root itself.
    const auto error = cliErrorOf([&] { fixture.restore(staging.string()); });
    EXPECT_EQ(error.code(), "path_inside_storage_root");
    EXPECT_EQ(error.details().at("argument"), "--destination");
    EXPECT_TRUE(fixture.operations().empty());
    // is_empty throws if the directory is missing, so this also requires staging to be there
    // still, with nothing left in it.
    EXPECT_TRUE(std::filesystem::is_empty(staging));
}

TEST(CLIRestoreCopyTest, AMissingBlobFailsTheOperationWithTheRestoreServicesMessage) {
    RestoreFixture fixture;
    // Removes the content file alone; the snapshot's row stays, so the command finds the snapshot
    // and fails when it needs the bytes.
    std::filesystem::remove(fixture.root.paths.blobURL(fixture.snapshot.blobSHA256));
    const auto folder = fixture.root.folder / "Copies";
    try {
        fixture.restore(folder.string());
        // ADD_FAILURE records the failure without throwing, so the handler below cannot swallow
        // it.
        ADD_FAILURE() << "the restore succeeded";
    } catch (const DomainError& error) {
        EXPECT_STREQ(error.what(), "The snapshot blob file is missing from storage.");
    }
    ASSERT_EQ(fixture.operations().size(), 1u);
    EXPECT_EQ(fixture.operations()[0].status, RecoveryOperationStatus::failed);
    EXPECT_EQ(fixture.operations()[0].message, "The snapshot blob file is missing from storage.");
    // The missing blob is recorded as the store's damage, once.
    const auto events = fixture.container().healthEventRepository().recentEvents(10);
    // A single event also means that no snapshot_restored event was written for the failed
    // attempt.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eventType, "snapshot_integrity_failed");
}

TEST(CLIRestoreCopyTest, TheCommandsStopRequestFailsTheOperationAndLeavesNoCopy) {
    RestoreFixture fixture;
    const auto folder = fixture.root.folder / "Copies";
    // The stop is requested before the command starts, yet an operation is still recorded and then
    // marked failed, so the attempt stays visible.
    fixture.stop.request_stop();
    EXPECT_THROW(fixture.restore(folder.string()), CancellationError);
    ASSERT_EQ(fixture.operations().size(), 1u);
    EXPECT_EQ(fixture.operations()[0].status, RecoveryOperationStatus::failed);
    EXPECT_FALSE(std::filesystem::exists(folder / fixture.copyName()));
    // A cancelled restore says nothing about the store's health, so unlike the missing blob it
    // leaves no event.
    EXPECT_TRUE(fixture.container().healthEventRepository().recentEvents(10).empty());
}

TEST(CLIRestoreCopyTest, AWriteTheFullDiskRefusesLeavesNoOperationUnfinishedAndAWrittenCopyIsSaid) {
    using enum RecoveryOperationStatus;
    // The first updateOperation marks the operation running; the second marks it completed, or
    // failed if the first was refused. Refusing #1 alone lets the failed mark through. Refusing
    // both leaves the operation queued, as it was created. Refusing #2 after a good #1 leaves it
    // running with the copy already on disk. A refused event comes after the completed mark, so
    // the operation stays completed.
    const struct Case {
        const char* name;
        /// The calls of the seam the store refuses, by name and count ("updateOperation#2").
        std::set<std::string> refused;
        // Also decides which exception is expected: a CLIError that mentions the copy if it was
        // written, the bare store error if not.
        bool copyWritten;
        /// The operation as the command leaves it, and after the start-up maintenance an hour on.
        RecoveryOperationStatus left;
        RecoveryOperationStatus later;
    } cases[] = {
        {"the running mark", {"updateOperation#1"}, false, failed, failed},
        {"the running mark and the failed mark",
         {"updateOperation#1", "updateOperation#2"},
         false,
         queued,
         failed},
        {"the completed mark", {"updateOperation#2"}, true, running, failed},
        {"the event", {"appendHealthEvent#1"}, true, completed, completed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case starts with an empty store and a clock that no earlier case
        // has advanced.
        RestoreFixture fixture;
        // The hook below holds this map by reference, so it is declared before the run that uses
        // the hook.
        std::map<std::string, int> calls;
        testing::CoreRun run(fixture.root.container, fixture.table, fixture.root.clock, 4242,
                             [&](std::string_view operation) {
                                 const std::string call(operation);
                                 // The count is raised before it is used, so the first call of a
                                 // name becomes "#1". It goes up on every call, refused or not,
                                 // which lets a case name the second update by itself.
                                 if (c.refused.contains(call + "#" + std::to_string(++calls[call]))) {
                                     // The handler below expects isFileSystemFull() to hold for an
                                     // error built this way.
                                     throw MetadataStoreError("database or disk is full", 13);
                                 }
                             });
        const auto folder = fixture.root.folder / "Copies";
        const auto copy = folder / fixture.copyName();
        std::optional<CLIError> said;
        try {
            // Uses run.context, not the fixture's own context, because the refusing hook belongs
            // to that run.
            runSnapshotRestoreCopy(fixture.snapshot.id, folder.string(), {}, run.context,
                                   fixture.environment());
            ADD_FAILURE() << "the restore succeeded";
        } catch (const CLIError& error) {
            // Stays empty if the store error arrives unwrapped, and the checks below tell the two
            // outcomes apart by that.
            said = error;
        } catch (const MetadataStoreError& error) {
            EXPECT_TRUE(error.isFileSystemFull());
        }

        EXPECT_EQ(std::filesystem::exists(copy), c.copyWritten);
        if (c.copyWritten) {
            // The failure says that the copy was written, in the store's words for a full disk.
            ASSERT_TRUE(said.has_value());
            const std::string restored = "Restored copy as " + fixture.copyName() + ".";
            EXPECT_EQ(said->code(), "metadata_database_disk_full");
            // The same sentence stands in the details and at the head of the message, so a caller
            // can learn of the written copy without parsing text.
            EXPECT_EQ(said->details().at("changeMade"), restored);
            EXPECT_TRUE(said->message().starts_with(restored + " But then the command failed: "))
                << said->message();
        } else {
            EXPECT_FALSE(said.has_value()) << said->message();
        }
        ASSERT_EQ(fixture.operations().size(), 1u);
        const auto left = fixture.operations().front();
        EXPECT_EQ(left.status, c.left);
        if (c.left == failed) {
            // The operation keeps the store's text as its reason. The queued case has none to
            // check, because its failed mark was refused too.
            EXPECT_EQ(left.message, "database or disk is full");
        }
        if (c.left == completed) {
            EXPECT_EQ(left.artifactPath, copy.string());
        }
        // What the store refused to end is ended by a later run's start-up maintenance.
        fixture.root.clock.advance(InterruptedWorkPolicy::abandonedRestoreCopyAge + Seconds(1));
        (void)fixture.core().runStartupMaintenance();
        // Operations left queued or running are now failed, even the running one whose copy was
        // written, while completed and failed ones keep their status. The maintenance goes through
        // the fixture's core instead of the run with the refusing hook.
        EXPECT_EQ(fixture.operations().front().status, c.later);
    }
}

TEST(CLIRestoreCopyTest, ChecksTheBundleThenTheSnapshot) {
    RestoreFixture fixture;
    // The snapshot exists here, so the environment built with false is what makes the command
    // fail.
    auto error = cliErrorOf([&] {
        runSnapshotRestoreCopy(fixture.snapshot.id, "/tmp", {}, fixture.context(),
                               fixture.environment(false));
    });
    EXPECT_EQ(error.details(), (CLIError::Details{{"command", "snapshot.restoreCopy"}}));
    error = cliErrorOf([&] {
        // No snapshot was seeded under this ID, and the environment is the usual one, so the
        // command gets as far as the lookup.
        runSnapshotRestoreCopy(testing::uuid(77), "/tmp", {}, fixture.context(), fixture.environment());
    });
    EXPECT_EQ(error.code(), "snapshot_not_found");
}

}  // namespace
}  // namespace inkvault
