/*
 * Checks how a program finds its bundle and reads the bundle's information file. The bundle is
 * worked out from the executable's path alone, so most cases use paths that need not exist; the
 * file is then looked for inside that bundle. One test asks about the running test program itself,
 * which lies in a plain build folder and therefore has a bundle folder but is no application.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ApplicationBundle.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

TEST(ApplicationBundleTest, TheBundleOfAnExecutableComesFromTheLayout) {
    // Only an executable directly in Contents/MacOS leads up to the folder around Contents.
    // Otherwise the result is the executable's own folder: the last path has MacOS but no
    // Contents, so it yields "/opt/InkvaultApp.app/MacOS" although an application folder lies
    // above it.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/opt/Quillstash/InkvaultApp.app/Contents/MacOS/InkvaultApp", "/opt/Quillstash/InkvaultApp.app"},
        {"/opt/InkvaultApp.app/Contents/./MacOS//InkvaultApp", "/opt/InkvaultApp.app"},
        // The kernel's name of an executable replaced since the process started.
        {"/opt/InkvaultApp.app/Contents/MacOS/InkvaultApp (deleted)", "/opt/InkvaultApp.app"},
        {"/work/build/tests/platform/inkvault_platform_tests", "/work/build/tests/platform"},
        {"/opt/InkvaultApp.app/MacOS/InkvaultApp", "/opt/InkvaultApp.app/MacOS"},
    };
    for (const auto& [executable, bundle] : cases) {
        EXPECT_EQ(mainBundleURL(executable), std::filesystem::path(bundle)) << executable;
        EXPECT_EQ(ApplicationBundle::forExecutable(executable).bundleURL(), std::filesystem::path(bundle));
    }
}

TEST(ApplicationBundleTest, OnlyTextValuesOfTheInformationFileAreRead) {
    const testing::TemporaryDirectory folder;
    const auto bundle = folder / "Tool.app";
    testing::writeFile(bundle / "Contents/Info.json",
                       R"({"CFBundleIdentifier": "dev.example.tool", "CFBundleShortVersionString": "2.1",
                           "CFBundleVersion": 7, "Flags": {"a": "b"}})");
    const auto tool = ApplicationBundle::forExecutable(bundle / "Contents/MacOS/tool");
    EXPECT_EQ(tool.bundleIdentifier(), "dev.example.tool");
    EXPECT_EQ(tool.infoDictionaryString(ApplicationBundle::shortVersionKey), "2.1");
    // The value is the number 7, and it is not turned into the text "7"; the object under "Flags"
    // is left out in the same way.
    EXPECT_FALSE(tool.infoDictionaryString(ApplicationBundle::versionKey).has_value());
    EXPECT_FALSE(tool.infoDictionaryString("Flags").has_value());
    EXPECT_EQ(tool.executableURL(), bundle / "Contents/MacOS/tool");
    EXPECT_TRUE(tool.isApplicationBundle());

    // Text that is no JSON, JSON that is no object, and an empty file all count as a bundle
    // without values. Nothing may be thrown, as that would end the test.
    for (const std::string text : {"not json", "[\"CFBundleIdentifier\"]", ""}) {
        testing::writeFile(bundle / "Contents/Info.json", text);
        EXPECT_FALSE(ApplicationBundle::forExecutable(bundle / "Contents/MacOS/tool").bundleIdentifier())
            << text;
    }
    // Outside the layout there is no information file to read, even beside the executable.
    testing::writeFile(folder / "Loose/Contents/Info.json", R"({"CFBundleIdentifier": "dev.example.loose"})");
    const auto loose = ApplicationBundle::forExecutable(folder / "Loose/tool");
    EXPECT_FALSE(loose.bundleIdentifier().has_value());
    EXPECT_FALSE(loose.isApplicationBundle());
}

TEST(ApplicationBundleTest, TheRunningProgramsBundleComesFromTheKernel) {
    const auto executable = currentExecutableURL();
    ASSERT_TRUE(executable.has_value());
    // Tied to the name the test program is built under; renaming the build target means changing
    // it here too.
    EXPECT_EQ(executable->filename(), "inkvault_platform_tests");
    const auto bundle = ApplicationBundle::main();
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->executableURL(), *executable);
    EXPECT_EQ(bundle->bundleURL(), executable->parent_path());
    EXPECT_FALSE(bundle->isApplicationBundle());
    EXPECT_FALSE(bundle->bundleIdentifier().has_value());
}

TEST(ApplicationBundleTest, TheAppExtensionIsMatchedInAnyCase) {
    // The whole extension has to match, so "Tool.application" does not pass for beginning with the
    // same letters, and "app" without a dot is a name and not an extension.
    for (const auto& [folder, expected] :
         std::vector<std::pair<std::string, bool>>{{"/a/Tool.app", true},
                                                   {"/a/Tool.APP", true},
                                                   {"/a/Tool.App", true},
                                                   {"/a/Tool.application", false},
                                                   {"/a/Tool", false},
                                                   {"/a/app", false}}) {
        EXPECT_EQ(ApplicationBundle(folder, std::nullopt, {}).isApplicationBundle(), expected) << folder;
    }
}

}  // namespace
}  // namespace inkvault
