/*
 * Checks two helpers behind command-line actions: the refusal of a destination that falls inside
 * the storage root, and the opener that hands an Office file, or a bare application launch, to the
 * desktop. The first runs over real folders and a real symbolic link, because the answer depends
 * on where a path leads and not on how it is spelled. The second talks to a fake workspace whose
 * request log shows exactly what was asked.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "InkvaultApp/cli/CLIActionEnvironment.hpp"
#include "tests/cli/CLIRouteTestSupport.hpp"

namespace inkvault {
namespace {

using testing::cliErrorOf;
using testing::FakeWorkspace;
using testing::TemporaryDirectory;

TEST(CLIStorageRootFolderTest, TheRootAndWhatLiesInsideItAreRefused) {
    TemporaryDirectory folder;
    const StoragePaths paths(folder / "Inkvault");
    std::filesystem::create_directories(folder / "Inkvault" / "Blobs");
    std::filesystem::create_directories(folder / "elsewhere");
    std::filesystem::create_symlink(folder / "Inkvault" / "Blobs", folder / "elsewhere" / "link");

    // The last two spellings share no text prefix with the root: one climbs out of `elsewhere`
    // through `..`, the other follows the link into `Blobs`. The third names a folder that does
    // not exist yet, so the check has to cope with missing components.
    for (const auto& inside :
         {folder / "Inkvault", folder / "Inkvault/", folder / "Inkvault" / "Blobs" / "new",
          folder / "elsewhere" / ".." / "Inkvault" / "Staging", folder / "elsewhere" / "link" / "copies"}) {
        const auto error = cliErrorOf([&] {
            refuseDestinationInsideStorageRoot(inside, paths, "snapshot.restoreCopy", "--destination");
        });
        EXPECT_EQ(error.code(), "path_inside_storage_root") << inside;
        EXPECT_EQ(error.exitCode(), CLIExitCode::usage);
        // The error repeats the path as it was given, not the place it resolves to.
        EXPECT_EQ(error.details().at("path"), inside.string());
        EXPECT_EQ(error.details().at("command"), "snapshot.restoreCopy");
    }
    // `Inkvault2` begins with the root's name but is its sibling, so a bare string prefix match
    // would refuse it wrongly.
    for (const auto& outside : {folder.path(), folder / "Inkvault2", folder / "elsewhere" / "copies"}) {
        EXPECT_NO_THROW(
            refuseDestinationInsideStorageRoot(outside, paths, "snapshot.restoreCopy", "--destination"))
            << outside;
    }
}

TEST(CLIOfficeFileOpenerTest, OpensTheFileOrOnlyLaunchesTheApplicationAndReportsTheDesktopsAnswer) {
    FakeWorkspace workspace;
    const auto open = commandLineOfficeFileOpener(workspace, FileManager::defaultManager());
    // Not installed: nothing is asked of the desktop.
    EXPECT_FALSE(
        open("/r/a.asd", OfficeRecoveryApplication::word, OfficeRecoveryHandoffMode::openArtifactDirectly));
    EXPECT_TRUE(workspace.requests().empty());

    workspace.install("com.microsoft.Word", "/apps/word.desktop");
    workspace.install("com.Microsoft.Powerpoint", "/apps/powerpoint.desktop");
    EXPECT_TRUE(
        open("/r/a.asd", OfficeRecoveryApplication::word, OfficeRecoveryHandoffMode::openArtifactDirectly));
    EXPECT_TRUE(open("/r/b.pptx", OfficeRecoveryApplication::powerPoint,
                     OfficeRecoveryHandoffMode::launchApplicationOnly));
    // A refused open still reaches the desktop, hence the third entry in the log below; the
    // attempt made before the install left none.
    workspace.setOpenFailure("No display.");
    EXPECT_FALSE(
        open("/r/a.asd", OfficeRecoveryApplication::word, OfficeRecoveryHandoffMode::openArtifactDirectly));
    EXPECT_EQ(workspace.requests(), (std::vector<std::string>{"open-with /apps/word.desktop /r/a.asd",
                                                              "launch /apps/powerpoint.desktop",
                                                              "open-with /apps/word.desktop /r/a.asd"}));
}

}  // namespace
}  // namespace inkvault
