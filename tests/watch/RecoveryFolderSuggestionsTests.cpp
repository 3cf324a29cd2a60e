/*
 * Checks which existing recovery folder is suggested, which one is recommended, and which paths
 * count as managed by the applications themselves. The suggestion tests build folders under a
 * temporary HOME and ask the finder again as folders are added, so its answer has to follow the
 * disk. The guide's tests create no folders: they compare paths and texts, with the home taken
 * from HOME or from the objects passed in.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "InkvaultCore/watch/RecoveryFolderSuggestions.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::ScopedEnvironmentVariable;
using testing::TemporaryDirectory;
using testing::writeFile;

// The order of the members matters: `home` must exist before `homeVariable` takes its path, and
// both container paths are built from it.
class RecoveryFolderSuggestionsTest : public ::testing::Test {
  protected:
    TemporaryDirectory home;
    ScopedEnvironmentVariable homeVariable{"HOME", home.path().native()};
    RecoverySourceSuggestionFinder finder;
    const std::filesystem::path wordContainer =
        home / "Library/Containers/com.microsoft.Word/Data/Library/Preferences/AutoRecovery";
    const std::filesystem::path officeContainer = home / "Library/Group Containers/UBF8T346G9.Office";

    std::optional<SuggestedRecoverySource> suggestion() {
        return finder.suggestedLocation(FileManager::defaultManager());
    }
};

TEST_F(RecoveryFolderSuggestionsTest, StandardFoldersTakePrecedenceInOrder) {
    EXPECT_EQ(suggestion(), std::nullopt);

    // The folders appear from the least preferred to the most and none is removed, so each new one
    // has to outrank those already there.
    std::filesystem::create_directories(officeContainer / "User Content.localized" / "AutoRecovery");
    EXPECT_EQ(suggestion(),
              (SuggestedRecoverySource{officeContainer / "User Content.localized" / "AutoRecovery",
                                       "Detected the localized shared Office AutoRecovery folder."}));

    std::filesystem::create_directories(officeContainer / "User Content" / "AutoRecovery");
    EXPECT_EQ(suggestion(), (SuggestedRecoverySource{officeContainer / "User Content" / "AutoRecovery",
                                                     "Detected the shared Office AutoRecovery folder."}));

    std::filesystem::create_directories(wordContainer);
    EXPECT_EQ(suggestion(),
              (SuggestedRecoverySource{
                  wordContainer, "Detected the standard Microsoft Word container AutoRecovery folder."}));
}

TEST_F(RecoveryFolderSuggestionsTest, SearchesTheSharedContainerFourLevelsDeep) {
    // `AutoRecovery` is on the fifth level below the container here, one too deep. The entries
    // after it fail for other reasons: one is a file, and two lie inside hidden folders, at the
    // top and further down.
    std::filesystem::create_directories(officeContainer / "a" / "b" / "c" / "d" / "AutoRecovery");
    writeFile(officeContainer / "AutoRecovery.txt", "a file is never suggested");
    std::filesystem::create_directories(officeContainer / ".hidden" / "AutoRecovery");
    std::filesystem::create_directories(officeContainer / "x" / ".cache" / "autorecovery");
    EXPECT_EQ(suggestion(), std::nullopt);

    // The fourth level is still searched, and the matching word may stand among others in the
    // name.
    const auto found = officeContainer / "a" / "b" / "c" / "Excel AutoRecovery Files";
    std::filesystem::create_directories(found);
    EXPECT_EQ(suggestion(),
              (SuggestedRecoverySource{
                  found, "Found an Office AutoRecovery-style folder in the shared Office container."}));
}

TEST_F(RecoveryFolderSuggestionsTest, TheFirstMatchInNameOrderWins) {
    // The match under `b` is nearer the top, yet the one under `a` wins: a folder is searched to
    // its depth before the next in name order. Letter case does not matter.
    std::filesystem::create_directories(officeContainer / "b" / "autorecovery");
    std::filesystem::create_directories(officeContainer / "a" / "x" / "AUTORECOVERY");
    EXPECT_EQ(RecoverySourceSuggestionFinder::findAutoRecoveryStyleFolder(officeContainer,
                                                                          FileManager::defaultManager()),
              officeContainer / "a" / "x" / "AUTORECOVERY");
    // A missing folder gives an empty result, not an error.
    EXPECT_EQ(RecoverySourceSuggestionFinder::findAutoRecoveryStyleFolder(home / "missing",
                                                                          FileManager::defaultManager()),
              std::nullopt);
}

TEST(RecommendedRecoveryFolderGuideTest, RecommendsWordAutorecoveryInTheAccountsDocuments) {
    // The home is normalized before the folder names are added: `/srv/x/../ada/` becomes
    // `/srv/ada`.
    ScopedEnvironmentVariable home("HOME", "/srv/x/../ada/");
    const RecommendedRecoveryFolderGuide guide;
    EXPECT_EQ(guide.recommendedLocation(FileManager::defaultManager()),
              "/srv/ada/Documents/WordAutorecovery");
}

TEST(RecommendedRecoveryFolderGuideTest, FallsBackToTheFileManagersHome) {
    struct NoAccount final : UserHome {
        // With no home from the account, the guide turns to the file manager's, which loses its
        // trailing slash too.
        std::optional<std::filesystem::path> realHomeDirectory() const override { return std::nullopt; }
    } noAccount;
    struct Files final : FileManager {
        std::filesystem::path homeDirectoryForCurrentUser() const override { return "/var/home/ada/"; }
    } files;
    EXPECT_EQ(RecommendedRecoveryFolderGuide(noAccount).recommendedLocation(files),
              "/var/home/ada/Documents/WordAutorecovery");
}

TEST(RecommendedRecoveryFolderGuideTest, ExplainsAndRecognizesOfficeManagedFolders) {
    const RecommendedRecoveryFolderGuide guide;
    EXPECT_EQ(
        guide.explanation("/Users/a/Documents/WordAutorecovery"),
        "Use /Users/a/Documents/WordAutorecovery as Word's AutoRecover location so Word and Quillstash stay "
        "pointed at the same folder.");
    EXPECT_EQ(guide.explanation("/Users/a/Documents/WordAutorecovery/"),
              guide.explanation("/Users/a/Documents/WordAutorecovery"));
    // The path must lead below the container: `com.microsoft.Word/z` counts, while the container
    // itself and another application's do not. What stands before `Library` makes no difference in
    // these cases.
    const std::pair<const char*, bool> cases[] = {
        {"/home/a/Library/Containers/com.microsoft.Word/Data/Library/Preferences/AutoRecovery", true},
        {"/x/Library/Group Containers/UBF8T346G9.Office/User Content/AutoRecovery", true},
        {"/x/y/../Library/Containers/com.microsoft.Word/z", true},
        {"/home/a/Library/Containers/com.microsoft.Excel/Data", false},
        {"/home/a/Library/Containers/com.microsoft.Word", false},
        {"/home/a/Documents/WordAutorecovery", false},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(guide.isLegacyWordManagedLocation(path), expected) << path;
    }
}

}  // namespace
}  // namespace inkvault
