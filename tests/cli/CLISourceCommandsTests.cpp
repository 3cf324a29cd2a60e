// The recovery-source commands over a real store: folder identity, the checks and their order,
// what each command saves, folder bookmarks and the storage-root refusal.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultApp/cli/CLISourceCommands.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "platform/Bookmark.hpp"
#include "tests/cli/CLIAdminTestSupport.hpp"

namespace inkvault {
namespace {

using ::testing::ElementsAre;
using testing::errorOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test gets its own storage, chooser, clock and log through the fixture, and calls the
// command functions directly instead of going through argument parsing. Results are read back with
// sources(), so a test can compare what a command returned with what was stored.
class SourceCommandsTest : public ::testing::Test {
  protected:
    // Runs after the members below are initialised, so folderA and folderB already hold their
    // paths. The recommended folder is deliberately left out: a test that needs it creates it, and
    // others check that it is still absent.
    SourceCommandsTest() {
        std::filesystem::create_directories(folderA);
        std::filesystem::create_directories(folderB);
    }

    // Shorthand for the plain case: a path is given, interactive is false so the chooser stays out
    // of it, and the last argument says the call comes from the bundled app.
    RecoverySource add(const std::string& path) {
        return addSource(path, false, *fixture.context, environment, bundle, true);
    }

    std::vector<RecoverySource> sources() { return fixture.core->listSources(); }

    std::filesystem::path recommended() { return fixture.home / "Documents" / "WordAutorecovery"; }

    // Must stay the first member. The environment, the bundle and both folders are built from it,
    // and members are initialised in the order of their declaration.
    testing::AdminFixture fixture;
    CLIHandlerEnvironment environment = fixture.environment();
    ApplicationBundle bundle{fixture.folder / "Build", std::nullopt, {}};
    std::filesystem::path folderA = fixture.folder / "a";
    std::filesystem::path folderB = fixture.folder / "b";
};

TEST_F(SourceCommandsTest, SpellingsOfOneFolderAreTheSameSourceButCaseAndLinksAreNot) {
    const auto first = add(folderA.native());
    EXPECT_EQ(first.displayPath, folderA.native());

    // Paths with "." and ".." components, a trailing "/", or relative to the current folder name
    // the folder already added.
    std::filesystem::current_path(fixture.folder.path());
    // All five spellings must reduce to folderA. The folder "sub" is never created, so its ".."
    // has to be resolved on the text of the path and not by the file system. The last two depend
    // on the current folder set just above: "./b/../a" becomes a under the fixture folder.
    for (const std::string& spelling :
         std::vector<std::string>{folderA.native() + "/./", (folderA / "sub" / "..").native(),
                                  folderA.native() + "/", std::string("a"), std::string("./b/../a")}) {
        const auto error = errorOf([&] { add(spelling); });
        EXPECT_EQ(error.code(), "source_already_exists") << spelling;
        EXPECT_EQ(error.exitCode(), CLIExitCode::usage);
        // The error carries the standardized path, not the spelling that was typed, plus the id of
        // the source that already holds it.
        EXPECT_EQ(error.details(), (CLIError::Details{{"path", folderA.native()},
                                                      {"existingSourceId", first.id.uuidString()}}))
            << spelling;
    }

    // A link to the folder and another letter case are other folders.
    std::filesystem::create_directory_symlink(folderA, fixture.folder / "link");
    // On a file system that ignores case this finds the existing "a" and creates nothing. The test
    // still expects a separate source, because the paths differ as text.
    std::filesystem::create_directories(fixture.folder / "A");
    const auto viaLink = add((fixture.folder / "link").native());
    EXPECT_EQ(viaLink.displayPath, (fixture.folder / "link").native());
    EXPECT_NO_THROW(add((fixture.folder / "A").native()));
    // The three are a, link and A; the five refused spellings left no record behind.
    EXPECT_EQ(sources().size(), 3u);
}

TEST_F(SourceCommandsTest, AddSavesAPausedCustomFolderWithABookmarkConfirmedOnlyForTheRecommendedFolder) {
    std::filesystem::create_directories(recommended());
    const auto other = add(folderA.native());
    // The trailing slash shows that the path is standardized before it is compared with the
    // recommended folder; otherwise the confirmed flag checked below would stay false.
    const auto recommendedSource = add(recommended().native() + "/");

    for (const auto& source : {other, recommendedSource}) {
        EXPECT_EQ(source.sourceType, RecoverySourceType::customFolder);
        EXPECT_TRUE(source.enabled);
        EXPECT_EQ(source.status, RecoverySourceStatus::paused);
        // An assertion that stops the test, because the next line dereferences the optional.
        ASSERT_TRUE(source.bookmarkData.has_value());
        // The bookmark has to lead back to the same path the source displays, also for the folder
        // that was added with a trailing slash.
        EXPECT_EQ(decodeBookmarkData(*source.bookmarkData).path, source.displayPath);
    }
    EXPECT_FALSE(other.isUserConfirmedDefault);
    EXPECT_TRUE(recommendedSource.isUserConfirmedDefault);
    EXPECT_EQ(recommendedSource.displayPath, recommended().native());
    // Compares whole records, so the value a command returns must equal the stored one in every
    // compared field, and the list keeps the order in which the sources were added.
    EXPECT_EQ(sources(), (std::vector{other, recommendedSource}));
    EXPECT_THAT(fixture.runtimeLog(), IsEmpty()) << "a bookmark made without trouble logs nothing";
}

TEST_F(SourceCommandsTest, AddRefusesWhatIsNotAnExistingFolder) {
    testing::writeFile(fixture.folder / "file.txt", "text");
    std::filesystem::create_symlink(fixture.folder / "file.txt", fixture.folder / "file-link");
    std::filesystem::create_directory_symlink(folderA, fixture.folder / "folder-link");

    // Covers a plain file, a link that ends at a file, and a path with nothing there. The added
    // "/." must be gone from the reported path, as the details check shows.
    for (const auto& path :
         {fixture.folder / "file.txt", fixture.folder / "file-link", fixture.folder / "missing"}) {
        const auto error = errorOf([&] { add(path.native() + "/."); });
        EXPECT_EQ(error.code(), "directory_not_found") << path;
        EXPECT_EQ(error.exitCode(), CLIExitCode::notFound);
        EXPECT_EQ(error.details(), (CLIError::Details{{"path", path.native()}})) << "the standardized path";
    }
    EXPECT_THAT(sources(), IsEmpty());
    EXPECT_NO_THROW(add((fixture.folder / "folder-link").native())) << "a link to a folder is a folder";
}

TEST_F(SourceCommandsTest, AFolderInsideTheStorageRootIsRefused) {
    std::filesystem::create_directory_symlink(fixture.paths.rootDirectory(), fixture.folder / "root-link");
    const auto root = fixture.paths.rootDirectory();
    // Four ways to land in the root: the root itself, a folder below it, a path through a link
    // that lies outside it, and a path with "..". The link case means this check must follow
    // links, although source identity treats a link as a folder of its own.
    for (const auto& path : {root, fixture.paths.stagingDirectory(), fixture.folder / "root-link" / "Staging",
                             root / "Blobs" / ".." / "Logs"}) {
        const auto error = errorOf([&] { add(path.native()); });
        EXPECT_EQ(error.code(), "source_inside_storage_root") << path;
        EXPECT_EQ(error.exitCode(), CLIExitCode::usage);
        // Even for the path through root-link, the error names the real root and not the link.
        EXPECT_EQ(error.details().at("storageRoot"), root.native());
    }
    EXPECT_THAT(sources(), IsEmpty());

    // The folder that holds the root, and a sibling whose name begins like the root's, are fine.
    std::filesystem::create_directories(fixture.folder / "root-sibling");
    EXPECT_NO_THROW(add(fixture.folder.path().native()));
    // A plain text prefix test would wrongly refuse this folder, so containment has to be decided
    // by whole path components.
    EXPECT_NO_THROW(add((fixture.folder / "root-sibling").native()));

    // Moving a source into the root is refused the same way.
    const auto source = add(folderA.native());
    const auto error = errorOf([&] {
        replaceSourceFolder(source.id, fixture.paths.stagingDirectory().native(), false, *fixture.context,
                            environment, bundle, true);
    });
    EXPECT_EQ(error.code(), "source_inside_storage_root");
    // The refusal comes before any save: the stored record still equals the one returned by add.
    EXPECT_EQ(fixture.core->source(source.id), source);
}

TEST_F(SourceCommandsTest, TheFolderComesFromThePathElseFromTheChooserElseItIsRequired) {
    // Both given: the path wins and nobody is asked.
    fixture.chooser.answers = {folderB};
    // The queued answer folderB is not used up here, which is why the next call can still receive
    // it.
    const auto fromPath = addSource(folderA.native(), true, *fixture.context, environment, bundle, true);
    EXPECT_EQ(fromPath.displayPath, folderA.native());
    EXPECT_THAT(fixture.chooser.requests, IsEmpty());

    // Interactive: the chosen folder, with the command's texts.
    const auto chosen = addSource(std::nullopt, true, *fixture.context, environment, bundle, true);
    EXPECT_EQ(chosen.displayPath, folderB.native());
    ASSERT_EQ(fixture.chooser.requests.size(), 1u);
    EXPECT_EQ(fixture.chooser.requests[0].prompt, "Choose Recovery Folder");
    EXPECT_EQ(fixture.chooser.requests[0].message,
              "Select the recovery folder you want Quillstash to monitor.");
    EXPECT_EQ(fixture.chooser.requests[0].startDirectory, std::nullopt);

    // Cancelled: nothing saved, no bookmark tried.
    const auto cancelled =
        errorOf([&] { addSource(std::nullopt, true, *fixture.context, environment, bundle, true); });
    EXPECT_EQ(cancelled.code(), "interactive_cancelled");
    EXPECT_EQ(cancelled.message(), "The folder selection was cancelled.");
    EXPECT_EQ(cancelled.exitCode(), CLIExitCode::usage);
    EXPECT_EQ(cancelled.details(), (CLIError::Details{{"command", "source.add"}}));
    EXPECT_FALSE(cancelled.agent().has_value());

    // Neither.
    const auto required =
        errorOf([&] { addSource(std::nullopt, false, *fixture.context, environment, bundle, true); });
    EXPECT_EQ(required.code(), "path_required");
    EXPECT_EQ(required.details(), (CLIError::Details{{"argument", "--path"}, {"command", "source.add"}}));
    // Only folderA and folderB were saved; the cancelled call and the one without a path added
    // nothing.
    EXPECT_EQ(sources().size(), 2u);
}

TEST_F(SourceCommandsTest, EveryCommandChecksTheBundleThenTheForegroundBeforeItReadsAnything) {
    const auto source = add(folderA.native());
    // The add above passed the foreground guard and was recorded there, so the list is emptied
    // before the loop relies on it.
    fixture.guardedCommands.clear();
    // Each entry takes the bundled flag so that one loop can drive both refusals. Replace and
    // reauthorize get an id that does not exist: if they looked it up first, they would fail with
    // source_not_found instead of the expected code. Remove gets the real id, so a deletion made
    // too early would show in the final check.
    const std::vector<std::pair<std::string, std::function<void(bool)>>> commands{
        {"source.createDefault",
         [&](bool bundled) { createDefaultSource(*fixture.context, environment, bundle, bundled); }},
        {"source.add",
         [&](bool bundled) {
             addSource(folderB.native(), false, *fixture.context, environment, bundle, bundled);
         }},
        {"source.replace",
         [&](bool bundled) {
             replaceSourceFolder(testing::uuid(99), folderB.native(), false, *fixture.context, environment,
                                 bundle, bundled);
         }},
        {"source.reauthorize",
         [&](bool bundled) {
             reauthorizeSource(testing::uuid(99), std::nullopt, false, *fixture.context, environment, bundle,
                               bundled);
         }},
        {"source.remove",
         [&](bool bundled) { removeSource(source.id, *fixture.context, environment, bundled); }},
    };
    for (const auto& [command, run] : commands) {
        const auto outside = errorOf([&] { run(false); });
        EXPECT_EQ(outside.code(), "bundled_app_required") << command;
        EXPECT_EQ(outside.details(), (CLIError::Details{{"command", command}}));
        // An empty list proves that the bundle check stopped the command before the foreground
        // guard was asked.
        EXPECT_THAT(fixture.guardedCommands, IsEmpty()) << command;

        fixture.foregroundBusy = true;
        const auto busy = errorOf([&] { run(true); });
        EXPECT_EQ(busy.code(), "busy_foreground_app")
            << command << " refused before an unknown id is looked up";
        // The guard is asked exactly once, under the same command name that the error details use.
        EXPECT_THAT(fixture.guardedCommands, ElementsAre(command));
        fixture.foregroundBusy = false;
        fixture.guardedCommands.clear();
    }
    EXPECT_EQ(sources(), std::vector{source});
    // Creating the default source makes this folder on disk, so its absence shows that the refused
    // call stopped before touching the file system.
    EXPECT_FALSE(std::filesystem::exists(recommended()));
}

TEST_F(SourceCommandsTest, ReplaceKeepsTheIdentifierAndDecidesTheTypeFromTheFolder) {
    // Created through the core because add always gives customFolder, while this test needs the
    // suggested and fixed types.
    const auto word = fixture.core->createSource(folderA, std::nullopt,
                                                 RecoverySourceType::wordAutoRecoverySuggested, false);
    const auto excel =
        fixture.core->createSource(folderB, std::nullopt, RecoverySourceType::excelAutoRecoveryFixed, false);

    // Another source's folder is a conflict that names it.
    const auto conflict = errorOf([&] {
        replaceSourceFolder(word.id, folderB.native(), false, *fixture.context, environment, bundle, true);
    });
    EXPECT_EQ(conflict.code(), "source_path_conflict");
    // Here sourceId is the source that owns the folder, not the one being replaced.
    EXPECT_EQ(conflict.details(),
              (CLIError::Details{{"path", folderB.native()}, {"sourceId", excel.id.uuidString()}}));

    // Its own folder again keeps a suggested Word source's type and clears its error.
    auto failing = word;
    failing.status = RecoverySourceStatus::needsPermission;
    failing.lastErrorCode = "permission_denied";
    failing.lastErrorMessage = "denied";
    // Written straight to the repository to put the source into a failed state without a real
    // permission problem.
    fixture.container->recoverySourceRepository().save(failing);
    // Moves the clock so that updatedAt must differ from createdAt; without it the last two checks
    // could not tell a refreshed time from an old one.
    fixture.clock.advance(Seconds(10));
    // The path differs from the stored one only by "/.", so it counts as the source's own folder
    // and does not conflict with itself.
    const auto same = replaceSourceFolder(word.id, folderA.native() + "/.", false, *fixture.context,
                                          environment, bundle, true);
    EXPECT_EQ(same.id, word.id);
    EXPECT_EQ(same.sourceType, RecoverySourceType::wordAutoRecoverySuggested);
    EXPECT_EQ(same.status, RecoverySourceStatus::paused);
    EXPECT_EQ(same.lastErrorCode, std::nullopt);
    EXPECT_EQ(same.lastErrorMessage, std::nullopt);
    EXPECT_TRUE(same.bookmarkData.has_value());
    EXPECT_EQ(same.createdAt, word.createdAt);
    EXPECT_EQ(same.updatedAt, fixture.clock.now());
}

TEST_F(SourceCommandsTest, ReplaceOfAFixedFolderMakesItACustomFolder) {
    std::filesystem::create_directories(recommended());
    const auto excel =
        fixture.core->createSource(folderB, std::nullopt, RecoverySourceType::excelAutoRecoveryFixed, false);
    fixture.chooser.answers = {recommended()};
    const auto moved =
        replaceSourceFolder(excel.id, std::nullopt, true, *fixture.context, environment, bundle, true);
    EXPECT_EQ(moved.sourceType, RecoverySourceType::customFolder);
    EXPECT_TRUE(moved.isUserConfirmedDefault);
    EXPECT_EQ(moved.displayPath, recommended().native());
    ASSERT_EQ(fixture.chooser.requests.size(), 1u);
    EXPECT_EQ(fixture.chooser.requests[0].prompt, "Replace Recovery Folder");
    EXPECT_EQ(fixture.chooser.requests[0].message, "Select the replacement recovery folder.");
    // Replace opens the chooser at the source's present folder, whereas add passes no start
    // folder.
    EXPECT_EQ(fixture.chooser.requests[0].startDirectory, folderB);

    const auto unknown = errorOf([&] {
        replaceSourceFolder(testing::uuid(77), folderA.native(), false, *fixture.context, environment, bundle,
                            true);
    });
    EXPECT_EQ(unknown.code(), "source_not_found");
    EXPECT_EQ(unknown.details(), (CLIError::Details{{"sourceId", testing::uuid(77).uuidString()}}));
}

TEST_F(SourceCommandsTest, ReauthorizeNeedsTheSameFolderAndSavesWithoutABookmarkWhenItVanished) {
    // Starts with the confirmed flag set and a suggested type, so the later checks can show that
    // reauthorizing leaves both alone.
    const auto source = fixture.core->createSource(folderA, std::nullopt,
                                                   RecoverySourceType::wordAutoRecoverySuggested, true);
    const auto other = errorOf([&] {
        reauthorizeSource(source.id, folderB.native(), false, *fixture.context, environment, bundle, true);
    });
    EXPECT_EQ(other.code(), "reauthorization_requires_same_path");
    EXPECT_EQ(other.details(),
              (CLIError::Details{{"expectedPath", folderA.native()}, {"actualPath", folderB.native()}}));

    // Works because folderA is empty. Unlike add, reauthorize accepts a folder that is gone: the
    // path still matches, and only the bookmark cannot be made.
    std::filesystem::remove(folderA);
    const auto saved =
        reauthorizeSource(source.id, folderA.native(), false, *fixture.context, environment, bundle, true);
    EXPECT_EQ(saved.bookmarkData, std::nullopt);
    EXPECT_EQ(saved.sourceType, RecoverySourceType::wordAutoRecoverySuggested) << "type and flag unchanged";
    EXPECT_TRUE(saved.isUserConfirmedDefault);
    const auto log = fixture.runtimeLog();
    EXPECT_THAT(log,
                HasSubstr("[WARNING] [cli_bookmark_creation] CLI could not create a persistent bookmark for "
                          "the selected recovery folder.\n  error="));
    EXPECT_THAT(log, HasSubstr(" source_path=" + folderA.native() + "\n"));
    // One entry spans two lines, the message and an indented line with its details, so two line
    // breaks mean one warning.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "exactly one entry";
}

TEST_F(SourceCommandsTest, CreateDefaultMakesTheRecommendedFolderOnceAndKeepsOneSource) {
    const auto first = createDefaultSource(*fixture.context, environment, bundle, true);
    EXPECT_TRUE(std::filesystem::is_directory(recommended()));
    EXPECT_EQ(first.displayPath, recommended().native());
    EXPECT_EQ(first.sourceType, RecoverySourceType::customFolder);
    EXPECT_TRUE(first.isUserConfirmedDefault);

    fixture.clock.advance(Seconds(5));
    // The second call finds the source from the first by its folder, keeps the id and only moves
    // updatedAt forward by the five seconds.
    const auto second = createDefaultSource(*fixture.context, environment, bundle, true);
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.updatedAt, fixture.clock.now());
    EXPECT_EQ(sources(), std::vector{second});

    // A file where the folder should be: the file system's error, nothing saved.
    fixture.core->removeSource(first.id);
    // The empty folder has to go first so that a file can take its path.
    std::filesystem::remove(recommended());
    testing::writeFile(recommended(), "not a folder");
    // The failure is not turned into a command error. The filesystem library's own exception
    // derives from std::system_error, so it matches here.
    EXPECT_THROW(createDefaultSource(*fixture.context, environment, bundle, true), std::system_error);
    EXPECT_THAT(sources(), IsEmpty());
}

TEST_F(SourceCommandsTest, RemoveDeletesOnlyAKnownSource) {
    const auto source = add(folderA.native());
    const auto unknown =
        errorOf([&] { removeSource(testing::uuid(50), *fixture.context, environment, true); });
    EXPECT_EQ(unknown.code(), "source_not_found");
    // The failed removal must leave the other source untouched, which the whole-record comparison
    // confirms.
    EXPECT_EQ(sources(), std::vector{source});

    removeSource(source.id, *fixture.context, environment, true);
    EXPECT_THAT(sources(), IsEmpty());
}

}  // namespace
}  // namespace inkvault
