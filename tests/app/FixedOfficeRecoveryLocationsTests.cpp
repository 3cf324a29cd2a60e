/*
 * Checks how the fixed Excel and PowerPoint recovery folders are described to the user, given the
 * installed applications, the folders on disk and the saved sources. The fixture points HOME at a
 * temporary folder and bundles a fake workspace and fake bundle versions into a probe. A status is
 * made from a definition, a list of sources and that probe, and the tests compare its title,
 * colour, detail and version text. Disk, fakes and sources are therefore set up first and the
 * status is made last. The final test covers the folder comparison and home lookup on their own.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultApp/app/FixedOfficeRecoveryLocations.hpp"
#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using ::testing::ElementsAre;
using testing::FakeBundles;
using testing::FakeWorkspace;
using testing::ScopedEnvironmentVariable;
using testing::TemporaryDirectory;

// Relative on purpose: it is joined to the home folder, and an absolute right-hand side would
// replace the home path instead of extending it.
const std::string excelFolder =
    "Library/Containers/com.microsoft.Excel/Data/Library/Application Support/Microsoft";

/// A home folder of its own, an installed Excel and PowerPoint (by default) and the seams to
/// describe the fixed locations with.
class FixedOfficeRecoveryLocationsTests : public ::testing::Test {
  protected:
    // Installs Excel alone; the PowerPoint test adds its own application. The version entry is
    // keyed by the same path the workspace reports for Excel, which is how the two fakes are tied
    // together.
    FixedOfficeRecoveryLocationsTests() {
        std::filesystem::create_directories(home);
        workspace.install("com.microsoft.Excel", "/opt/office/Microsoft Excel.app");
        bundles.versions["/opt/office/Microsoft Excel.app"] = {"16.80", "23121017"};
    }

    // Makes a new status on every call, so a change to the bundle versions or the disk shows up in
    // the next one. Entry 0 of the table is Excel.
    FixedOfficeRecoveryLocationStatus excelStatus(const std::vector<RecoverySource>& sources = {}) {
        return FixedOfficeRecoveryLocationStatus::make(FixedOfficeRecoveryLocationDefinition::all()[0],
                                                       sources, probe);
    }
    // Can be called again when the folder is already there, because create_directories accepts
    // existing folders.
    std::filesystem::path makeExcelFolder() {
        const auto path = home / excelFolder;
        std::filesystem::create_directories(path);
        return path;
    }
    static RecoverySource source(RecoverySourceType type, const std::filesystem::path& folder,
                                 RecoverySourceStatus status = RecoverySourceStatus::ready) {
        return testing::makeRecoverySource(type, folder, false, status);
    }

    TemporaryDirectory folder;
    std::filesystem::path home = folder / "home";
    // Takes its value from home, so it has to be declared after it.
    ScopedEnvironmentVariable homeVariable{"HOME", home.native()};
    FakeWorkspace workspace;
    FakeBundles bundles;
    // Built from the two fakes above and therefore declared after them.
    FixedOfficeLocationProbe probe{workspace, bundles, FileManager::defaultManager()};
};

TEST_F(FixedOfficeRecoveryLocationsTests, TableHoldsExcelThenPowerPoint) {
    const auto& all = FixedOfficeRecoveryLocationDefinition::all();
    // Asserted rather than expected, because the entries are indexed right below.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].kind, QuillstashKind::excel);
    EXPECT_EQ(all[0].id(), "excelAutoRecoveryFixed");
    EXPECT_EQ(all[0].appDisplayName, "Microsoft Excel");
    EXPECT_THAT(all[0].bundleIdentifiers, ElementsAre("com.microsoft.Excel"));
    EXPECT_EQ(all[0].relativeRecoveryPath, excelFolder);
    EXPECT_EQ(all[1].kind, QuillstashKind::powerPoint);
    EXPECT_EQ(all[1].sourceType, RecoverySourceType::powerPointAutoRecoveryFixed);
    EXPECT_EQ(all[1].fallbackApplicationName, "Microsoft PowerPoint");
    // The two identifiers differ only in the case of one letter, "microsoft" and "Microsoft". Both
    // are kept, as the next test finds the application under the second one.
    EXPECT_THAT(all[1].bundleIdentifiers,
                ElementsAre("com.microsoft.Powerpoint", "com.Microsoft.Powerpoint"));
    EXPECT_EQ(all[1].relativeRecoveryPath,
              "Library/Containers/com.microsoft.Powerpoint/Data/Library/Preferences/AutoRecovery");
    // Compares addresses, not contents: both calls must return the same table object.
    EXPECT_EQ(&all, &FixedOfficeRecoveryLocationDefinition::all()) << "made once";
}

TEST_F(FixedOfficeRecoveryLocationsTests, PowerPointIsFoundUnderItsSecondIdentifier) {
    workspace.install("com.Microsoft.Powerpoint", "/opt/office/Microsoft PowerPoint.app");
    // No sources are passed, yet there is one status for each definition, in table order, so index
    // 1 is PowerPoint.
    const auto statuses = FixedOfficeRecoveryLocationStatus::makeStatuses({}, probe);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].applicationURL, std::filesystem::path("/opt/office/Microsoft PowerPoint.app"));
    // The fixture has version details for Excel's path only, so this application is found but its
    // version is not.
    EXPECT_EQ(statuses[1].versionText(), "version unknown") << "a bundle that cannot be read has no version";
}

// Runs through the states a location can be in, from a missing application to a ready source, and
// checks title, colour and detail together for each.
TEST_F(FixedOfficeRecoveryLocationsTests, TitleColourAndDetailFollowTheLocationsState) {
    const auto expected = home / excelFolder;
    const auto elsewhere = folder / "Elsewhere";
    std::filesystem::create_directories(elsewhere);
    // Shared by the cases whose source is saved on the right folder. The source's status changes
    // the title and colour there, while this sentence stays the same.
    const std::string confirmed =
        "Quillstash confirmed Microsoft Excel version 16.80 (23121017) and is pointed at the fixed "
        "AutoRecover folder.";
    const std::string repairMessage =
        "This source is saved as " + elsewhere.native() + ", but Microsoft Excel uses " + expected.native() +
        ". Repair it to keep Excel History pointed at the fixed Office location.";
    struct Case {
        const char* name;
        bool installed;
        bool folder;
        std::vector<RecoverySource> sources;
        std::string title;
        StatusColor color;
        std::string detail;
    };
    using enum RecoverySourceType;
    using enum RecoverySourceStatus;
    const auto excelSource = source(excelAutoRecoveryFixed, expected);
    // A ready source that also carries an error. The message takes the place of the detail
    // sentence, but the title stays Ready and the colour green.
    auto withError = excelSource;
    withError.lastErrorMessage = "The folder moved.";
    // The early rows show which finding wins. A missing application hides a folder and source that
    // are both in order, and a missing folder hides a source that is saved correctly. Only with
    // both present does the source decide: none, one of another type on the folder, one of the
    // right type elsewhere, or a match, where its own status counts.
    const std::vector<Case> cases = {
        {"not installed",
         false,
         true,
         {excelSource},
         "App Not Found",
         StatusColor::orange,
         "Microsoft Excel was not found among the installed applications, so Quillstash cannot confirm "
         "this AutoRecover location yet."},
        {"folder missing",
         true,
         false,
         {excelSource},
         "Folder Missing",
         StatusColor::orange,
         "Quillstash checked the expected folder and it does not exist yet. Open Microsoft Excel once, then "
         "refresh "
         "this view."},
        {"no source",
         true,
         true,
         {},
         "Needs Permission",
         StatusColor::orange,
         "This fixed Office folder exists. Authorize it once so Quillstash keeps watching it."},
        {"a custom source on the folder",
         true,
         true,
         {source(customFolder, expected)},
         "Needs Repair",
         StatusColor::orange,
         "This folder is already saved as Custom Folder. Repair it so captures are filed under Excel "
         "History."},
        {"source elsewhere",
         true,
         true,
         {source(excelAutoRecoveryFixed, elsewhere)},
         "Wrong Folder",
         StatusColor::orange,
         repairMessage},
        {"ready", true, true, {excelSource}, "Ready", StatusColor::green, confirmed},
        {"processing",
         true,
         true,
         {source(excelAutoRecoveryFixed, expected, processing)},
         "Processing",
         StatusColor::blue,
         confirmed},
        {"paused",
         true,
         true,
         {source(excelAutoRecoveryFixed, expected, paused)},
         "Paused",
         StatusColor::gray,
         confirmed},
        {"needs permission",
         true,
         true,
         {source(excelAutoRecoveryFixed, expected, needsPermission)},
         "Needs Permission",
         StatusColor::orange,
         confirmed},
        {"invalid",
         true,
         true,
         {source(excelAutoRecoveryFixed, expected, invalid)},
         "Invalid",
         StatusColor::red,
         confirmed},
        {"needs attention",
         true,
         true,
         {source(excelAutoRecoveryFixed, expected, needsAttention)},
         "Recovery Folder Needs Attention",
         StatusColor::orange,
         confirmed},
        {"ready with an error message",
         true,
         true,
         {withError},
         "Ready",
         StatusColor::green,
         "The folder moved."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one home, so the folder or plain file left by the previous case has to
        // go first.
        std::filesystem::remove_all(home / "Library");
        if (c.folder) {
            makeExcelFolder();
        } else {
            // A plain file where the folder should be counts as missing.
            testing::writeFile(expected, "not a folder");
        }
        // A workspace for this case alone, since the fixture's already has Excel installed. The
        // bundle versions stay shared, so the uninstalled case must say "Not installed" although
        // version details exist for that path.
        FakeWorkspace localWorkspace;
        if (c.installed) {
            localWorkspace.install("com.microsoft.Excel", "/opt/office/Microsoft Excel.app");
        }
        const FixedOfficeLocationProbe localProbe{localWorkspace, bundles, FileManager::defaultManager()};
        const auto status = FixedOfficeRecoveryLocationStatus::make(
            FixedOfficeRecoveryLocationDefinition::all()[0], c.sources, localProbe);
        EXPECT_EQ(status.folderExists, c.folder);
        // Existence and readability agree in every case; the plain file must fail both.
        EXPECT_EQ(status.folderIsReadable, c.folder);
        EXPECT_EQ(status.statusTitle(), c.title);
        EXPECT_EQ(status.statusColor(), c.color);
        EXPECT_EQ(status.statusDetail(), c.detail);
        EXPECT_EQ(status.versionText(), c.installed ? "version 16.80 (23121017)" : "Not installed");
    }
}

// Spells the saved folder in several ways to see which count as the expected one, then checks
// which source is picked when there are several.
TEST_F(FixedOfficeRecoveryLocationsTests, SavedSourcesMatchTheFolderIgnoringCaseAndThroughLinks) {
    const auto expected = makeExcelFolder();
    const auto link = folder / "ExcelLink";
    std::filesystem::create_directory_symlink(expected, link);
    auto upper = expected.native();
    // Only the part after the home path is changed, so "<home>/Library/Containers" becomes
    // "<home>/LIBRARY/CONTAINERS". The lambda takes an unsigned char because toupper is undefined
    // for negative values.
    std::transform(upper.begin() + static_cast<std::ptrdiff_t>(home.native().size()), upper.end(),
                   upper.begin() + static_cast<std::ptrdiff_t>(home.native().size()),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

    // The first two spellings lead to the expected folder. The last two both lead to its parent,
    // one of them through "." and "..".
    for (const auto& path :
         {std::filesystem::path(upper), link, expected / "." / "..", expected.parent_path()}) {
        const auto status = excelStatus({source(RecoverySourceType::excelAutoRecoveryFixed, path)});
        // Comparing paths looks at their components and does not resolve "..", so the two
        // spellings of the parent have to be ruled out separately.
        const bool same = path != expected.parent_path() && path != expected / "." / "..";
        EXPECT_EQ(status.sourcePathMatchesExpectedFolder, same) << path;
        EXPECT_EQ(status.statusTitle(), same ? "Ready" : "Wrong Folder") << path;
    }
    // The first source of the location's type counts, and the other search runs as well.
    const auto custom = source(RecoverySourceType::customFolder, link);
    const auto first = source(RecoverySourceType::excelAutoRecoveryFixed, expected);
    const auto second = source(RecoverySourceType::excelAutoRecoveryFixed, folder.path());
    // The order matters: the second Excel source points elsewhere, so taking the last one would
    // fail. The custom source comes first and reaches the folder through the link, and it is
    // reported in its own field without displacing the Excel source.
    const auto status = excelStatus({custom, first, second});
    EXPECT_EQ(status.source, first);
    EXPECT_EQ(status.pathMatchedNonFixedSource, custom);
    EXPECT_EQ(status.expectedFolderURL, expected);
}

TEST_F(FixedOfficeRecoveryLocationsTests, VersionText) {
    struct Case {
        std::optional<std::string> version;
        std::optional<std::string> build;
        const char* text;
    };
    // An empty build counts as no build and leaves no empty brackets. A build without a version is
    // still shown, as "version unknown (23121017)".
    for (const auto& c :
         {Case{"16.80", "23121017", "version 16.80 (23121017)"}, Case{"16.80", std::nullopt, "version 16.80"},
          Case{"16.80", "", "version 16.80"}, Case{std::nullopt, "23121017", "version unknown (23121017)"},
          Case{std::nullopt, std::nullopt, "version unknown"}}) {
        bundles.versions["/opt/office/Microsoft Excel.app"] = {c.version, c.build};
        EXPECT_EQ(excelStatus().versionText(), c.text);
    }
}

// Within a sentence an unknown version is left out together with its build, so no version and
// build 23121017 give plain "Microsoft Excel", where versionText() would say "version unknown
// (23121017)".
TEST_F(FixedOfficeRecoveryLocationsTests, SentencesNameTheVersionOnlyWhenItIsKnown) {
    struct Case {
        std::optional<std::string> version;
        std::optional<std::string> build;
        const char* name;
    };
    // The folder is really created and the source saved on it, since only then does the detail
    // reach the confirming sentence.
    const auto saved = source(RecoverySourceType::excelAutoRecoveryFixed, makeExcelFolder());
    for (const auto& c : {Case{"16.80", "23121017", "Microsoft Excel version 16.80 (23121017)"},
                          Case{"16.80", std::nullopt, "Microsoft Excel version 16.80"},
                          Case{std::nullopt, "23121017", "Microsoft Excel"},
                          Case{std::nullopt, std::nullopt, "Microsoft Excel"}}) {
        SCOPED_TRACE(c.name);
        bundles.versions["/opt/office/Microsoft Excel.app"] = {c.version, c.build};
        const auto status = excelStatus({saved});
        EXPECT_EQ(status.applicationNameWithVersion(), c.name);
        EXPECT_EQ(status.statusDetail(), std::string("Quillstash confirmed ") + c.name +
                                             " and is pointed at the fixed AutoRecover folder.");
    }
}

TEST_F(FixedOfficeRecoveryLocationsTests, SameFolderAndRealHome) {
    const auto target = folder / "Target";
    std::filesystem::create_directories(target);
    std::filesystem::create_directory_symlink(target, folder / "Alias");
    EXPECT_TRUE(isSameFolder(target, folder / "Alias"));
    EXPECT_TRUE(isSameFolder(target, folder / "TARGET"));
    // A trailing slash makes no difference, and "sub/.." cancels out even though the test never
    // creates "sub".
    EXPECT_TRUE(isSameFolder(target.native() + "/", folder / "Target" / "sub" / ".."));
    // Neither path exists, so the comparison has to ignore case without any help from the disk.
    EXPECT_TRUE(isSameFolder("/nonexistent/Folder", "/NONEXISTENT/folder"));
    // The parent folder is not the same folder, so containing the target is not enough.
    EXPECT_FALSE(isSameFolder(target, folder.path()));

    // HOME now holds a detour through ".." and a trailing slash; the result must be the plain
    // path.
    ScopedEnvironmentVariable messyHome("HOME", (folder / "home" / ".." / "home").native() + "/");
    EXPECT_EQ(realHomeDirectoryURL(FileManager::defaultManager()), home);
}

}  // namespace
}  // namespace inkvault
