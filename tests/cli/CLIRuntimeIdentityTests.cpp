/*
 * Checks what a command-line run reports about the application it belongs to: whether it sits in a
 * bundle, which versions it carries, where its helper is looked for and which storage paths it
 * uses. An ApplicationBundle, given by hand or found from an executable path, goes into
 * CLIRuntimeIdentity::current, and the identity then goes to the helper checks or into the JSON
 * envelope. Tests that need files build them in a temporary folder and ask again after changing
 * them, because the answers depend on what is on disk at that moment.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIRuntimeIdentity.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

TEST(CLIRuntimeIdentityTest, BundleFlagsComeFromTheFolderAndExecutablePaths) {
    struct Case {
        std::string bundle;
        std::optional<std::string> executable;
        bool bundled;
        bool rawBuild;
    };
    // The bundled flag follows the folder's extension in either letter case, so /opt/Tool.APP
    // counts and /opt/Tool.application does not. The raw build flag needs a folder named .build on
    // the path; plain build is not enough. The two are independent: an .app inside .build sets
    // both.
    const std::vector<Case> cases{
        {"/opt/Tool.APP", "/opt/Tool.APP/Contents/MacOS/Tool", true, false},
        {"/opt/Tool.application", "/opt/Tool.application/Contents/MacOS/Tool", false, false},
        {"/opt/Tool", "/opt/Tool/Tool", false, false},
        {"/src/.build/debug", "/src/.build/debug/InkvaultApp", false, true},
        {"/src/build/debug", "/src/build/debug/InkvaultApp", false, false},
        {"/src/.build/InkvaultApp.app", "/src/.build/InkvaultApp.app/Contents/MacOS/InkvaultApp", true, true},
        {"/opt/NoExecutable.app", std::nullopt, true, false},
    };
    for (const auto& [bundle, executable, bundled, rawBuild] : cases) {
        const auto identity = CLIRuntimeIdentity::current(ApplicationBundle(
            bundle, executable ? std::optional<std::filesystem::path>(*executable) : std::nullopt, {}));
        EXPECT_EQ(identity.isBundledApp, bundled) << bundle;
        EXPECT_EQ(identity.isRawBuildExecutable, rawBuild) << bundle;
        EXPECT_EQ(identity.executablePath, executable) << bundle;
    }
}

TEST(CLIRuntimeIdentityTest, VersionsAreTheTextValuesOfTheInformationFile) {
    const testing::TemporaryDirectory folder;
    const auto bundle = folder / "Quillstash.app";
    testing::writeFile(bundle / "Contents/Info.json",
                       R"({"CFBundleIdentifier":"dev.inkvault.app","CFBundleShortVersionString":"1.2",
                           "CFBundleVersion":34})");
    // The bundle is found by going up from the executable, and the ./ in the path has to vanish,
    // as the executable path expected below shows.
    const auto identity = CLIRuntimeIdentity::current(
        ApplicationBundle::forExecutable(bundle / "Contents/MacOS/./InkvaultApp"));
    EXPECT_EQ(identity.bundlePath, bundle.string());
    EXPECT_EQ(identity.executablePath, (bundle / "Contents/MacOS/InkvaultApp").string());
    EXPECT_EQ(identity.bundleIdentifier, "dev.inkvault.app");
    EXPECT_EQ(identity.version, "1.2");
    EXPECT_FALSE(identity.build.has_value());  // A number is no text.
    const auto json = nlohmann::json::parse(writeJSONEnvelope(identity, false));
    EXPECT_FALSE(json.contains("build"));
    // No helper was created, yet the place where one is expected is still reported, so a user can
    // see where it belongs.
    EXPECT_EQ(json["helper"],
              (nlohmann::json{{"exists", false},
                              {"expectedBundlePath",
                               (bundle / "Contents/Library/LoginItems/InkvaultMonitor.app").string()}}));
}

TEST(CLIRuntimeIdentityTest, TheHelperIsSearchedInEveryFolderInOrder) {
    const testing::TemporaryDirectory folder;
    const std::string base = folder.path().string();
    // A bundle folder that is itself a Contents folder, with an executable elsewhere.
    const ApplicationBundle bundle(base + "/A.app/Contents", base + "/B.app/Contents/MacOS/Tool", {});
    // The bundle's own Contents folder comes first, then the bundle folder taken as a Contents
    // folder itself, then the Contents folder around the executable. The order matters: the first
    // place is the answer when no helper exists.
    const std::vector<std::filesystem::path> expected{base + "/A.app/Contents/Contents/Library/LoginItems",
                                                      base + "/A.app/Contents/Library/LoginItems",
                                                      base + "/B.app/Contents/Library/LoginItems"};
    EXPECT_EQ(helperBundleSearchDirectories(bundle), expected);
    // An ordinary bundle has one folder: the executable's places are the same.
    const ApplicationBundle ordinary(base + "/A.app", base + "/A.app/Contents/MacOS/Tool", {});
    EXPECT_EQ(helperBundleSearchDirectories(ordinary),
              std::vector<std::filesystem::path>{base + "/A.app/Contents/Library/LoginItems"});
    // Without an executable the folders come from the bundle alone.
    EXPECT_EQ(helperBundleSearchDirectories(ApplicationBundle(base + "/A.app", std::nullopt, {})).size(), 1u);

    EXPECT_EQ(expectedHelperBundleURL(bundle), expected[0] / "InkvaultMonitor.app");
    // With no helper on disk the first folder was the answer; one that exists wins even from the
    // last place in the list.
    std::filesystem::create_directories(expected[2] / "InkvaultMonitor.app");
    EXPECT_EQ(expectedHelperBundleURL(bundle), expected[2] / "InkvaultMonitor.app");
    EXPECT_TRUE(CLIRuntimeIdentity::current(bundle).helper.exists);
}

TEST(CLIRuntimeIdentityTest, TheHelpersProgramIsLookedAtOnlyInAHelperBundleThatIsThere) {
    const testing::TemporaryDirectory folder;
    const ApplicationBundle bundle(folder / "A.app", folder / "A.app/Contents/MacOS/InkvaultApp", {});
    const auto helper = folder / "A.app/Contents/Library/LoginItems/InkvaultMonitor.app";
    const auto program = helper / "Contents/MacOS/InkvaultMonitor";
    // Takes a new identity on every call, because the steps below change the disk in between and
    // an older identity would still describe the state before.
    const auto errorNow = [&] { return helperProgramError(CLIRuntimeIdentity::current(bundle)); };
    EXPECT_EQ(expectedHelperProgramURL(CLIRuntimeIdentity::current(bundle)), program);
    EXPECT_EQ(errorNow(), std::error_code()) << "no helper bundle: that is said elsewhere";
    std::filesystem::create_directories(helper);
    EXPECT_EQ(errorNow(), std::errc::no_such_file_or_directory);
    // A folder in the program's place exists but cannot be run, and gets an error of its own. It
    // stays empty, so that remove can take it away again.
    std::filesystem::create_directories(program);
    EXPECT_EQ(errorNow(), std::errc::is_a_directory);
    std::filesystem::remove(program);
    testing::writeFile(program, "#!/bin/sh\n");
    // Read and write without execute: the file is there but cannot be started.
    std::filesystem::permissions(program,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(errorNow(), std::errc::permission_denied);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    EXPECT_EQ(errorNow(), std::error_code());
}

TEST(CLIRuntimeIdentityTest, StoragePathsAreReportedAsTheyAre) {
    const StoragePaths paths("/data/Inkvault");
    const auto snapshot = CLIPathsSnapshot::StorageSnapshot::fromStoragePaths(paths);
    EXPECT_EQ(snapshot.logs, "/data/Inkvault/Logs");
    EXPECT_EQ(snapshot.runtimeLog, "/data/Inkvault/Logs/runtime.log");
    EXPECT_EQ(snapshot.metadataDatabase, paths.metadataDatabaseURL().string());
    EXPECT_EQ(snapshot.helperLock, paths.helperLockURL().string());
    // Pins the number of reported paths, so adding or dropping a field of the snapshot has to
    // change this count too.
    EXPECT_EQ(nlohmann::json::parse(writeJSONEnvelope(snapshot, false)).size(), 9u);
}

}  // namespace
}  // namespace inkvault
