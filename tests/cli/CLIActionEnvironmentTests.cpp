#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "InkvaultApp/cli/CLIActionEnvironment.hpp"
#include "InkvaultApp/cli/CLITerminalFolderPicker.hpp"
#include "tests/cli/CLIRouteTestSupport.hpp"

namespace inkvault {
namespace {

using testing::cliErrorOf;
using testing::RecordingWorkspace;
using testing::TemporaryDirectory;

/// The terminal's answer `input` (written, then the input closed) and what was asked.
std::pair<std::optional<std::filesystem::path>, std::string> askOnTerminal(const std::string& input) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    CLITerminalFolderPicker picker(in[0], out[1]);
    const auto answer = picker.chooseFolder({.prompt = "Restore Here",
                                             .message = "Choose a destination folder.",
                                             .directory = "/home/x/Downloads",
                                             .canCreateDirectories = true});
    ::close(out[1]);
    std::string asked;
    char buffer[256];
    for (ssize_t count; (count = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        asked.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(in[0]);
    ::close(out[0]);
    return {answer, asked};
}

TEST(CLITerminalFolderPickerTest, AsksWithThePanelsMessageAndPromptAndReadsOneLine) {
    const auto [answer, asked] = askOnTerminal("/srv/copies\r\nnext line\n");
    EXPECT_EQ(asked, "Choose a destination folder.\nRestore Here: ");
    EXPECT_EQ(answer, std::filesystem::path("/srv/copies"));
}

TEST(CLITerminalFolderPickerTest, AnEmptyAnswerOrTheEndOfInputCancels) {
    for (const std::string input : {"\n", "", "\r\n"}) {
        EXPECT_EQ(askOnTerminal(input).first, std::nullopt) << '"' << input << '"';
    }
    // A last line without its line feed is still an answer.
    EXPECT_EQ(askOnTerminal("/srv").first, std::filesystem::path("/srv"));
}

TEST(CLITerminalFolderPickerTest, ARelativeAnswerIsTakenFromTheCurrentFolder) {
    EXPECT_EQ(askOnTerminal("copies\n").first, std::filesystem::current_path() / "copies");
}

TEST(CLIStorageRootFolderTest, TheRootAndWhatLiesInsideItAreRefused) {
    TemporaryDirectory folder;
    const StoragePaths paths(folder / "Inkvault");
    std::filesystem::create_directories(folder / "Inkvault" / "Blobs");
    std::filesystem::create_directories(folder / "elsewhere");
    std::filesystem::create_symlink(folder / "Inkvault" / "Blobs", folder / "elsewhere" / "link");

    for (const auto& inside :
         {folder / "Inkvault", folder / "Inkvault/", folder / "Inkvault" / "Blobs" / "new",
          folder / "elsewhere" / ".." / "Inkvault" / "Staging", folder / "elsewhere" / "link" / "copies"}) {
        const auto error = cliErrorOf(
            [&] { refuseFolderInsideStorageRoot(inside, paths, "snapshot.restoreCopy", "--destination"); });
        EXPECT_EQ(error.code(), "path_inside_storage_root") << inside;
        EXPECT_EQ(error.exitCode(), CLIExitCode::usage);
        EXPECT_EQ(error.details().at("path"), inside.string());
        EXPECT_EQ(error.details().at("command"), "snapshot.restoreCopy");
    }
    for (const auto& outside : {folder.path(), folder / "Inkvault2", folder / "elsewhere" / "copies"}) {
        EXPECT_NO_THROW(
            refuseFolderInsideStorageRoot(outside, paths, "snapshot.restoreCopy", "--destination"))
            << outside;
    }
}

TEST(CLIOfficeFileOpenerTest, OpensTheFileOrOnlyLaunchesTheApplicationAndReportsTheDesktopsAnswer) {
    RecordingWorkspace workspace;
    const auto open = commandLineOfficeFileOpener(workspace, FileManager::defaultManager());
    // Not installed: nothing is asked of the desktop.
    EXPECT_FALSE(
        open("/r/a.asd", OfficeRecoveryApplication::word, OfficeRecoveryHandoffMode::openArtifactDirectly));
    EXPECT_TRUE(workspace.requests.empty());

    workspace.installed["com.microsoft.Word"] = "/apps/word.desktop";
    workspace.installed["com.Microsoft.Powerpoint"] = "/apps/powerpoint.desktop";
    EXPECT_TRUE(
        open("/r/a.asd", OfficeRecoveryApplication::word, OfficeRecoveryHandoffMode::openArtifactDirectly));
    EXPECT_TRUE(open("/r/b.pptx", OfficeRecoveryApplication::powerPoint,
                     OfficeRecoveryHandoffMode::launchApplicationOnly));
    workspace.openFailure = "No display.";
    EXPECT_FALSE(
        open("/r/a.asd", OfficeRecoveryApplication::word, OfficeRecoveryHandoffMode::openArtifactDirectly));
    EXPECT_EQ(workspace.requests, (std::vector<std::string>{"open /r/a.asd with /apps/word.desktop",
                                                            "launch /apps/powerpoint.desktop",
                                                            "open /r/a.asd with /apps/word.desktop"}));
}

}  // namespace
}  // namespace inkvault
