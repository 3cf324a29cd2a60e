/*
 * Checks where a storage root ends up and what preparing it leaves on disk. Constructing
 * StoragePaths from a path only computes locations, while makeDefault picks a root and creates the
 * folders under it. The cases walk through the sources of the root in their order: the
 * INKVAULT_STORAGE_ROOT entry of the environment passed in, then the group container the file
 * manager gives, then its Application Support folder. Tests that may reach the container point
 * XDG_DATA_HOME into a temporary folder first.
 */
#include <system_error>

#include <gtest/gtest.h>

#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::ScopedEnvironmentVariable;
using testing::TemporaryDirectory;

/// A file manager without an App Group container, whose Application Support folder is given (or
/// unavailable).
class NoContainerFileManager : public FileManager {
  public:
    explicit NoContainerFileManager(std::optional<std::filesystem::path> applicationSupport)
        : applicationSupport_(std::move(applicationSupport)) {}

    // Having no container for whatever group is asked for is what sends makeDefault on to
    // applicationSupportDirectory.
    std::optional<std::filesystem::path> containerURL(std::string_view) const override {
        return std::nullopt;
    }
    std::filesystem::path applicationSupportDirectory(bool) const override {
        // An empty optional stands for a folder that cannot be had; the error thrown here is
        // expected to reach the caller of makeDefault as a std::system_error.
        if (!applicationSupport_) {
            throw std::system_error(std::make_error_code(std::errc::permission_denied), "no support folder");
        }
        return *applicationSupport_;
    }

  private:
    std::optional<std::filesystem::path> applicationSupport_;
};

// The folders that makeDefault must have created. A folder added to the layout is checked only
// once it is named here too.
const char* const layoutFolders[] = {"Metadata", "Blobs", "Staging", "Logs", "Commands"};

// Checks both halves of preparing a root: the folders are there, and the database, the two lock
// files and the runtime log are not. Call it before anything opens a store or writes a log under
// the root.
void expectPreparedLayout(const StoragePaths& paths, const std::filesystem::path& root) {
    EXPECT_EQ(paths.rootDirectory(), root);
    for (const char* folder : layoutFolders) {
        EXPECT_TRUE(std::filesystem::is_directory(root / folder)) << folder;
    }
    EXPECT_FALSE(std::filesystem::exists(paths.metadataDatabaseURL()));
    EXPECT_FALSE(std::filesystem::exists(paths.helperLockURL()));
    EXPECT_FALSE(std::filesystem::exists(paths.processEndingLockURL()));
    EXPECT_FALSE(std::filesystem::exists(paths.logsDirectory() / "runtime.log"));
}

TEST(StoragePathsTest, LayoutUnderTheRoot) {
    const StoragePaths paths("/missing/root");
    EXPECT_EQ(paths.rootDirectory(), "/missing/root");
    EXPECT_EQ(paths.metadataDirectory(), "/missing/root/Metadata");
    EXPECT_EQ(paths.blobsDirectory(), "/missing/root/Blobs");
    EXPECT_EQ(paths.stagingDirectory(), "/missing/root/Staging");
    EXPECT_EQ(paths.logsDirectory(), "/missing/root/Logs");
    EXPECT_EQ(paths.commandsDirectory(), "/missing/root/Commands");
    EXPECT_EQ(paths.metadataDatabaseURL(), "/missing/root/Metadata/inkvault.sqlite");
    EXPECT_EQ(paths.helperLockURL(), "/missing/root/helper.lock");
    EXPECT_EQ(paths.processEndingLockURL(), "/missing/root/process-ending.lock");
    // The constructor and the accessors above must not have created anything.
    EXPECT_FALSE(std::filesystem::exists("/missing/root"));
}

TEST(StoragePathsTest, EnvironmentOverrideWinsAndIsUsedAsGiven) {
    TemporaryDirectory folder;
    // Several levels are missing, so the call also has to create the parents of the root.
    const auto root = folder / "does" / "not" / "exist";
    // If the override were ignored, the container would be made under this folder, where the last
    // check would find it.
    ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (folder / "data").string());
    const auto paths =
        StoragePaths::makeDefault(FileManager::defaultManager(), StoragePaths::defaultAppGroupID,
                                  {{"INKVAULT_STORAGE_ROOT", root.string()}});
    expectPreparedLayout(paths, root);
    EXPECT_FALSE(std::filesystem::exists(folder / "data"));  // the App Group was not consulted
}

TEST(StoragePathsTest, RelativeOverrideIsRelativeToTheCurrentFolder) {
    TemporaryDirectory folder;
    // The current folder belongs to the whole process, so it is put back right after the call. The
    // checks run after that, which shows that the root was made absolute during the call and not
    // when it is read.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    const auto paths =
        StoragePaths::makeDefault(FileManager::defaultManager(), StoragePaths::defaultAppGroupID,
                                  {{"INKVAULT_STORAGE_ROOT", "store/./root"}});
    std::filesystem::current_path(previous);
    // The dot is kept as given: paths are compared element by element, so a root of store/root
    // would not be equal here.
    EXPECT_EQ(paths.rootDirectory(), folder.path() / "store/./root");
    EXPECT_TRUE(std::filesystem::is_directory(folder / "store" / "root" / "Metadata"));
}

TEST(StoragePathsTest, AppGroupContainerWhenTheOverrideIsAbsentOrEmpty) {
    TemporaryDirectory folder;
    ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (folder / "data").string());
    const auto expectedRoot = folder / "data" / "group.dev.inkvault.shared" / "Inkvault";
    // No entry, an empty value and a name in the wrong case all count as no override. The three
    // share one root, so the second and third rounds also prepare folders that exist already.
    for (const Environment& environment : {Environment{}, Environment{{"INKVAULT_STORAGE_ROOT", ""}},
                                           Environment{{"inkvault_storage_root", "/elsewhere"}}}) {
        const auto paths = StoragePaths::makeDefault(FileManager::defaultManager(),
                                                     StoragePaths::defaultAppGroupID, environment);
        expectPreparedLayout(paths, expectedRoot);
        EXPECT_EQ(paths.metadataDatabaseURL(), expectedRoot / "Metadata" / "inkvault.sqlite");
        EXPECT_EQ(paths.logsDirectory(), expectedRoot / "Logs");
    }
}

TEST(StoragePathsTest, ApplicationSupportFallbackWithoutAContainer) {
    TemporaryDirectory folder;
    const NoContainerFileManager fileManager(folder / "support");
    const auto paths = StoragePaths::makeDefault(fileManager, StoragePaths::defaultAppGroupID, {});
    expectPreparedLayout(paths, folder / "support" / "Inkvault" / "DevelopmentShared");
}

TEST(StoragePathsTest, FailuresOfTheFileManagerArePassedOn) {
    TemporaryDirectory folder;
    EXPECT_THROW(StoragePaths::makeDefault(NoContainerFileManager(std::nullopt), "group", {}),
                 std::system_error);

    // A file where the Blobs folder belongs: the folders before it stay, none after it is made.
    const auto root = folder / "root";
    std::filesystem::create_directories(root);
    testing::writeFile(root / "Blobs", "x");
    try {
        StoragePaths::makeDefault(FileManager::defaultManager(), "group",
                                  {{"INKVAULT_STORAGE_ROOT", root.string()}});
        FAIL() << "expected an error";
    } catch (const MetadataDatabaseUnavailableError& error) {
        // Said as a store that cannot be used, naming the file in the folder's place (not the root
        // above it) and the file system's reason.
        EXPECT_EQ(error.problem(), MetadataDatabaseProblem::folderUnavailable);
        EXPECT_TRUE(error.message().starts_with((root / "Blobs").string() + " is not a folder"))
            << error.message();
        // The message is checked in two pieces; the text between them is left open.
        EXPECT_NE(error.message().find("(Not a directory). Move it out of " + root.string()),
                  std::string::npos)
            << error.message();
        EXPECT_EQ(error.details().at("path"), (root / "Blobs").string());
    }
    EXPECT_TRUE(std::filesystem::is_directory(root / "Metadata"));
    EXPECT_FALSE(std::filesystem::exists(root / "Staging"));
}

TEST(StoragePathsTest, PreparingTwiceChangesNothing) {
    TemporaryDirectory folder;
    const Environment environment{{"INKVAULT_STORAGE_ROOT", (folder / "root").string()}};
    const auto first = StoragePaths::makeDefault(FileManager::defaultManager(), "group", environment);
    // A second preparation that emptied or replaced the folder would lose this file.
    testing::writeFile(first.stagingDirectory() / "kept", "x");
    const auto second = StoragePaths::makeDefault(FileManager::defaultManager(), "group", environment);
    EXPECT_EQ(first, second);
    EXPECT_EQ(testing::readFile(second.stagingDirectory() / "kept"), "x");
}

TEST(StoragePathsTest, BlobLocations) {
    const StoragePaths paths("/root");
    const std::string hash = "ab" + std::string(62, 'c');
    const auto relative = StoragePaths::relativeBlobPath(hash);
    // Two characters of prefix, a slash and the whole hash of 64 characters: 2 + 1 + 64 = 67. The
    // prefix is repeated in the file name, not cut off it.
    EXPECT_EQ(relative.size(), 67u);
    EXPECT_EQ(relative, "ab/" + hash);
    EXPECT_EQ(paths.blobURL(hash), paths.blobsDirectory() / relative);

    // A hash shorter than the prefix becomes its own folder name instead of an error.
    EXPECT_EQ(StoragePaths::relativeBlobPath("a"), "a/a");
    EXPECT_EQ(paths.blobURL("a"), "/root/Blobs/a/a");
    // Each accented letter takes two bytes in UTF-8, so a prefix cut after two bytes would hold
    // the first letter alone.
    EXPECT_EQ(StoragePaths::relativeBlobPath("\u00e9\u00e8x"),
              "\u00e9\u00e8/\u00e9\u00e8x");  // characters, not bytes
}

}  // namespace
}  // namespace inkvault
