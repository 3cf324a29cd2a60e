#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/FileManager.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/UserHome.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::ScopedEnvironmentVariable;
using testing::TemporaryDirectory;

TEST(ProcessInfoTest, NameIsTheWholeFileNameOfTheExecutable) {
    const std::string executable = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    // The test executable's name is longer than the 15 bytes the kernel keeps of it.
    ASSERT_GT(executable.size(), 15u);
    std::ifstream comm("/proc/self/comm");
    std::string kernelName;
    std::getline(comm, kernelName);
    ASSERT_EQ(kernelName, executable.substr(0, 15));

    EXPECT_EQ(processName(), executable);
}

TEST(ProcessInfoTest, ExecutableFileNameOfALinkTarget) {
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
    ScopedEnvironmentVariable variable("INKVAULT_TEST_VARIABLE", std::string("a=b"));
    ScopedEnvironmentVariable removed("INKVAULT_TEST_REMOVED", std::nullopt);
    const auto environment = processEnvironment();
    ASSERT_TRUE(environment.contains("INKVAULT_TEST_VARIABLE"));
    EXPECT_EQ(environment.at("INKVAULT_TEST_VARIABLE"), "a=b");
    EXPECT_FALSE(environment.contains("INKVAULT_TEST_REMOVED"));
}

TEST(UserDirectoriesTest, DataHomeFollowsTheBaseDirectoryRules) {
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
        ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", c.xdgDataHome);
        EXPECT_EQ(dataHomeDirectory(), c.expected) << c.xdgDataHome.value_or("(unset)");
    }
}

TEST(FileManagerTest, AppGroupContainerAndApplicationSupportLieInTheDataHome) {
    TemporaryDirectory folder;
    ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (folder / "data").string());
    const auto& fileManager = FileManager::defaultManager();

    EXPECT_EQ(fileManager.containerURL("group.example"), folder / "data" / "group.example");
    EXPECT_FALSE(std::filesystem::exists(folder / "data"));  // the container is not created

    EXPECT_EQ(fileManager.applicationSupportDirectory(false), folder / "data");
    EXPECT_FALSE(std::filesystem::exists(folder / "data"));
    EXPECT_EQ(fileManager.applicationSupportDirectory(true), folder / "data");
    EXPECT_TRUE(std::filesystem::is_directory(folder / "data"));
}

TEST(FileManagerTest, ApplicationSupportFailsWhenItCannotBeCreated) {
    TemporaryDirectory folder;
    testing::writeFile(folder / "file", "x");
    ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (folder / "file" / "data").string());
    EXPECT_THROW(FileManager::defaultManager().applicationSupportDirectory(true), std::system_error);
}

}  // namespace
}  // namespace inkvault
