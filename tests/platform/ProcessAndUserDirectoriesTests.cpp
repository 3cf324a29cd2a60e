/*
 * Checks how the process's name and environment, the user's data and download folders, and the
 * folders of the application are worked out. The parsers get tables of fixed texts, while the
 * other functions read /proc, the environment and the file system. Those tests first point HOME,
 * XDG_DATA_HOME or XDG_CONFIG_HOME at a fixed path or a temporary folder. The environment belongs
 * to the whole process, so a scoped variable has to stay alive until the call that depends on it
 * has been compared.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/DownloadFolder.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "platform/FileManager.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/UserHome.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::ScopedEnvironmentVariable;
using testing::TemporaryDirectory;

TEST(ProcessInfoTest, NameIsTheWholeFileNameOfTheExecutable) {
    // The link's target is the full path of the running program, so its last component is the
    // untruncated name to compare with.
    const std::string executable = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    // The test executable's name is longer than the 15 bytes the kernel keeps of it.
    ASSERT_GT(executable.size(), 15u);
    std::ifstream comm("/proc/self/comm");
    std::string kernelName;
    std::getline(comm, kernelName);
    // Shows that the kernel's short name really differs here, so a processName() taken from comm
    // would fail the check below.
    ASSERT_EQ(kernelName, executable.substr(0, 15));

    EXPECT_EQ(processName(), executable);
}

TEST(ProcessInfoTest, ExecutableFileNameOfALinkTarget) {
    // The name is the last path component with a trailing " (deleted)" taken off. For " (deleted)"
    // alone nothing is left, and "/" has no last component, so both give no name instead of an
    // empty one.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/opt/Quillstash/InkvaultApp.app/Contents/MacOS/InkvaultApp", "InkvaultApp"},
        {"/usr/lib/inkvault/InkvaultMonitor (deleted)", "InkvaultMonitor"},  // replaced by an update
        {"/usr/bin/a name with spaces", "a name with spaces"},
        {"relative", "relative"},
        {"/", std::nullopt},
        {"", std::nullopt},
        {" (deleted)", std::nullopt},
    };
    for (const auto& [target, expected] : cases) {
        EXPECT_EQ(executableFileName(target), expected) << target;
    }
}

TEST(ProcessInfoTest, EnvironmentHoldsTheCurrentVariables) {
    // The value holds an equals sign of its own. The entry reads INKVAULT_TEST_VARIABLE=a=b and
    // must be split at the first one; a split at the last would give the name
    // INKVAULT_TEST_VARIABLE=a.
    ScopedEnvironmentVariable variable("INKVAULT_TEST_VARIABLE", std::string("a=b"));
    ScopedEnvironmentVariable removed("INKVAULT_TEST_REMOVED", std::nullopt);
    const auto environment = processEnvironment();
    // Asserted, not expected, because the lookup with at() below needs the key to be there.
    ASSERT_TRUE(environment.contains("INKVAULT_TEST_VARIABLE"));
    EXPECT_EQ(environment.at("INKVAULT_TEST_VARIABLE"), "a=b");
    EXPECT_FALSE(environment.contains("INKVAULT_TEST_REMOVED"));
}

TEST(UserDirectoriesTest, DataHomeFollowsTheBaseDirectoryRules) {
    // Fixes the fallback, so the expected paths do not depend on who runs the test.
    ScopedEnvironmentVariable home("HOME", std::string("/home/user"));
    struct Case {
        std::optional<std::string> xdgDataHome;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {std::nullopt, "/home/user/.local/share"},
        {std::string(""), "/home/user/.local/share"},
        {std::string("relative/data"), "/home/user/.local/share"},  // relative values are ignored
        {std::string("/data/home"), "/data/home"},
    };
    for (const auto& c : cases) {
        // Lives for one row, so the next row sets its own value afresh.
        ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", c.xdgDataHome);
        EXPECT_EQ(dataHomeDirectory(), c.expected) << c.xdgDataHome.value_or("(unset)");
    }
}

TEST(UserDirectoriesTest, AUserDirectoryIsReadFromTheConfigurationWithoutAShell) {
    const std::filesystem::path home = "/home/user";
    struct Case {
        std::string configuration;
        std::optional<std::filesystem::path> expected;
    };
    // The value must be quoted and be either absolute or start with $HOME, followed by a slash or
    // the end: "$HOME/" gives /home/user, while "$HOMEWORK" gives nothing. A backslash is dropped
    // before a quote or a dollar sign, a trailing slash goes, and of two assignments the later one
    // counts.
    const Case cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/user/Downloads"},
        {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
         "/home/user/Téléchargements"},
        {"  XDG_DOWNLOAD_DIR = \"/srv/downloads/\"  # trailing words\n", "/srv/downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"quoted\\\" \\$(rm -rf ~) files\"",
         "/home/user/My \"quoted\" $(rm -rf ~) files"},  // never run, only read
        {"XDG_DOWNLOAD_DIR=\"$HOME/First\"\nXDG_DOWNLOAD_DIR=\"$HOME/Second\"", "/home/user/Second"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"", "/home/user"},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/user"},
        // Forms the configuration does not allow are passed over.
        {"XDG_DOWNLOAD_DIR=\"Downloads\"", std::nullopt},
        {"XDG_DOWNLOAD_DIR=$HOME/Downloads", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOMEWORK\"", std::nullopt},
        {"XDG_DOWNLOAD_DIRECTORY=\"$HOME/Other\"", std::nullopt},
        {"# XDG_DOWNLOAD_DIR=\"$HOME/Commented\"", std::nullopt},
        {"XDG_MUSIC_DIR=\"$HOME/Music\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The home folder is passed in, so HOME plays no part in this table.
        EXPECT_EQ(userDirectoryFromConfiguration(c.configuration, "XDG_DOWNLOAD_DIR", home), c.expected)
            << c.configuration;
    }
}

TEST(UserDirectoriesTest, TheDownloadFolderIsTheNamedOneWhenItExists) {
    TemporaryDirectory folder;
    const auto home = folder / "home";
    ScopedEnvironmentVariable homeVariable("HOME", home.string());
    // Both variables point into the temporary folder, which keeps the real user's configuration
    // and Downloads folder out of the result.
    ScopedEnvironmentVariable configHome("XDG_CONFIG_HOME", (folder / "config").string());
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(folder / "config");
    // Puts a new text in place of the last one; the config folder has to exist before the first
    // call.
    const auto configure = [&](const std::string& text) {
        testing::writeFile(folder / "config" / "user-dirs.dirs", text);
    };
    const auto& system = FileManager::defaultManager();

    // Without a configuration the user-dirs default counts, and only once it exists.
    EXPECT_EQ(userDownloadDirectory(UserHome::system(), system), std::nullopt);
    std::filesystem::create_directories(home / "Downloads");
    EXPECT_EQ(userDownloadDirectory(UserHome::system(), system), home / "Downloads");

    // A localized name is followed, and a named folder that does not exist is none (not Downloads).
    configure("XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    EXPECT_EQ(userDownloadDirectory(UserHome::system(), system), std::nullopt);
    std::filesystem::create_directories(home / "Téléchargements");
    EXPECT_EQ(userDownloadDirectory(UserHome::system(), system), home / "Téléchargements");

    // Pointed at the home folder, it is switched off; a file of that name is no folder.
    configure("XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
    EXPECT_EQ(userDownloadDirectory(UserHome::system(), system), std::nullopt);
    // An absolute path is used here, since the file lies beside the home folder and not in it.
    testing::writeFile(folder / "downloads-file", "x");
    configure("XDG_DOWNLOAD_DIR=\"" + (folder / "downloads-file").string() + "\"\n");
    EXPECT_EQ(userDownloadDirectory(UserHome::system(), system), std::nullopt);

    // A configuration that cannot be read counts as none.
    configure("XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    FaultInjectingFileManager failing;
    // The first open fails with EACCES. Both folders exist by now, so the answer tells the cases
    // apart: Téléchargements would mean the text was read, Downloads means the default was used.
    failing.failCall(FileOperation::openFile, 1, EACCES);
    EXPECT_EQ(userDownloadDirectory(UserHome::system(), failing), home / "Downloads");
    // Without this the test could pass although the configuration was never opened through the
    // given file manager.
    EXPECT_TRUE(failing.faultInjected());
}

TEST(FileManagerTest, AppGroupContainerAndApplicationSupportLieInTheDataHome) {
    TemporaryDirectory folder;
    ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (folder / "data").string());
    const auto& fileManager = FileManager::defaultManager();

    EXPECT_EQ(fileManager.containerURL("group.example"), folder / "data" / "group.example");
    EXPECT_FALSE(std::filesystem::exists(folder / "data"));  // the container is not created

    // The call that does not create comes first, because after the creating one the folder's
    // absence could no longer be seen.
    EXPECT_EQ(fileManager.applicationSupportDirectory(false), folder / "data");
    EXPECT_FALSE(std::filesystem::exists(folder / "data"));
    EXPECT_EQ(fileManager.applicationSupportDirectory(true), folder / "data");
    EXPECT_TRUE(std::filesystem::is_directory(folder / "data"));
}

TEST(FileManagerTest, ApplicationSupportFailsWhenItCannotBeCreated) {
    TemporaryDirectory folder;
    testing::writeFile(folder / "file", "x");
    // The parent of the wanted folder is a regular file, so creating it fails even for root, which
    // a mere lack of permissions would not ensure.
    ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (folder / "file" / "data").string());
    EXPECT_THROW(FileManager::defaultManager().applicationSupportDirectory(true), std::system_error);
}

}  // namespace
}  // namespace inkvault
