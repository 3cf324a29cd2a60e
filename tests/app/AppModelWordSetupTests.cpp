// Word folder setup, the fixed Excel and PowerPoint folders and the folder shortcuts.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using testing::AppModelFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Starts each test from a model that has already been refreshed once. The members are initialised
// in the order they are declared, and recommended is built from fixture.home, so it has to stay
// below the fixture.
struct WordSetup {
    WordSetup() {
        model = fixture.makeModel();
        fixture.refresh(model);
    }
    // Reads the repository directly instead of asking the model, so the checks show what was
    // really saved.
    std::vector<RecoverySource> stored() const {
        return fixture.container->recoverySourceRepository().listSources();
    }
    void settle() { fixture.settle(); }

    AppModelFixture fixture;
    std::shared_ptr<AppModel> model;
    std::filesystem::path recommended = fixture.home / "Documents" / "WordAutorecovery";
};

// Goes through the whole setup on one model, each stage building on the one before: a cancelled
// panel, a wrong pick, the right pick, a repeat with the source already saved, and finally the
// confirmation of Word's own setting.
TEST(AppModelWordSetupTests, RecommendedFolderIsCreatedAndConfirmedOrReauthorizedWhenSaved) {
    WordSetup s;
    EXPECT_EQ(s.model->recommendedRecoveryFolder(), s.recommended);
    // Cancelled: the folder exists now, nothing is saved.
    s.model->createRecommendedRecoveryFolder();
    // The picker has no answer queued, which stands for a cancelled panel. The folder is made
    // regardless of the answer, so a cancelled attempt still leaves it on disk.
    s.settle();
    EXPECT_TRUE(std::filesystem::is_directory(s.recommended));
    ASSERT_THAT(s.fixture.folderPicker.panels, SizeIs(1));
    EXPECT_EQ(s.fixture.folderPicker.panels[0].prompt, "Confirm Recovery Folder");
    EXPECT_EQ(s.fixture.folderPicker.panels[0].message,
              "Quillstash created " + s.recommended.native() +
                  ". Click Open to confirm this folder so Quillstash keeps watching it.");
    EXPECT_EQ(s.fixture.folderPicker.panels[0].directory, s.recommended);
    EXPECT_EQ(s.model->bannerMessage(),
              "Created " + s.recommended.native() +
                  ", but Quillstash still needs you to confirm it once before monitoring "
                  "can start.");
    // A subfolder is not the folder.
    std::filesystem::create_directories(s.recommended / "Inner");
    // The pick has to be the recommended folder itself. Its subfolder exists and lies inside it,
    // yet it is turned down with its own banner.
    s.fixture.folderPicker.answers = {s.recommended / "Inner"};
    s.model->createRecommendedRecoveryFolder();
    s.settle();
    EXPECT_EQ(s.model->bannerMessage(),
              "Confirm " + s.recommended.native() +
                  " itself here, or use Choose Another Folder… for a different location.");
    // Checked after both failed attempts: neither the cancelled panel nor the wrong pick may leave
    // a source behind.
    EXPECT_THAT(s.stored(), IsEmpty());

    s.fixture.folderPicker.answers = {s.recommended};
    s.model->createRecommendedRecoveryFolder();
    s.settle();
    ASSERT_THAT(s.stored(), SizeIs(1));
    // The recommended folder is stored as an ordinary custom folder; this flag is what marks it as
    // the confirmed default.
    EXPECT_TRUE(s.stored()[0].isUserConfirmedDefault);
    EXPECT_EQ(s.stored()[0].sourceType, RecoverySourceType::customFolder);
    EXPECT_EQ(s.model->bannerMessage(), "Created and confirmed " + s.recommended.native() +
                                            ". Next, set Word's AutoRecover files to that same folder.");
    // Saving the folder opens the Word step but not the monitoring step, which has to wait for
    // confirmWordSetupCompleted().
    EXPECT_TRUE(s.model->pendingInitialWordSetup());
    EXPECT_FALSE(s.model->awaitingInitialMonitoringEnable());

    // A source already there: no folder is made, its folder is reauthorized.
    const auto panels = s.fixture.folderPicker.panels.size();
    // The panel count was taken just before, so the check below proves that this call opened
    // exactly one more panel, whatever the earlier stages opened.
    s.fixture.folderPicker.answers = {s.recommended};
    s.model->createRecommendedRecoveryFolder();
    s.settle();
    ASSERT_THAT(s.fixture.folderPicker.panels, SizeIs(panels + 1));
    EXPECT_EQ(s.fixture.folderPicker.panels.back().prompt, "Reauthorize Recovery Folder");
    // Reauthorizing reuses the saved source; a second record for the same folder would make this
    // two.
    EXPECT_THAT(s.stored(), SizeIs(1));
    EXPECT_EQ(s.model->bannerMessage(),
              "Reauthorized " + s.recommended.native() +
                  ". Next, make sure Word still points AutoRecover files to that same "
                  "folder.");

    // Moves the setup on by swapping the two flags: the Word step closes and the monitoring step
    // opens. The results are checked without settling, so the call has to take effect before it
    // returns.
    s.model->confirmWordSetupCompleted();
    EXPECT_FALSE(s.model->pendingInitialWordSetup());
    EXPECT_TRUE(s.model->awaitingInitialMonitoringEnable());
    EXPECT_EQ(s.model->bannerMessage(), "Word setup looks good. Next, enable monitoring.");
}

TEST(AppModelWordSetupTests, ChosenFoldersAreSavedUnlessWordManagesThem) {
    WordSetup s;
    // Confirming Word's setup without a confirmed source changes nothing.
    s.model->confirmWordSetupCompleted();
    // With no source saved there is nothing to confirm, so the call neither moves the setup on nor
    // shows a banner.
    EXPECT_FALSE(s.model->awaitingInitialMonitoringEnable());
    EXPECT_FALSE(s.model->bannerMessage().has_value());

    // A path inside Word's own container. It is refused with advice to pick a folder the user
    // manages, and no source is stored.
    const auto wordContainer = s.fixture.home / "Library" / "Containers" / "com.microsoft.Word" / "Data";
    s.fixture.folderPicker.answers = {wordContainer};
    s.model->chooseWordRecoveryFolder(std::nullopt);
    s.settle();
    EXPECT_EQ(s.fixture.folderPicker.panels.at(0).prompt, "Choose Recovery Folder");
    // With no value passed in, the panel starts in the home folder's Documents.
    EXPECT_EQ(s.fixture.folderPicker.panels.at(0).directory, s.fixture.home / "Documents");
    EXPECT_EQ(s.model->bannerMessage(),
              "Choose a folder you manage yourself, such as Documents/WordAutorecovery.");
    EXPECT_THAT(s.stored(), IsEmpty());

    const auto mine = s.fixture.folder / "Mine";
    std::filesystem::create_directories(mine);
    s.fixture.folderPicker.answers = {mine};
    s.model->chooseWordRecoveryFolder(std::nullopt);
    s.settle();
    ASSERT_THAT(s.stored(), SizeIs(1));
    // A folder of the user's own is saved without the confirmed-default mark, unlike the
    // recommended folder in the test above.
    EXPECT_FALSE(s.stored()[0].isUserConfirmedDefault);
    EXPECT_EQ(s.model->bannerMessage(),
              "Now in Word: Preferences > File Locations > AutoRecover files > Modify… and choose the same "
              "folder.");
    EXPECT_FALSE(s.model->pendingInitialWordSetup()) << "the setup flags stay";
}

// Repoints a suggested source twice, once to its own folder and once to a different one. Only the
// first keeps the suggested type and becomes confirmed; the second turns the source into an
// unconfirmed custom folder.
TEST(AppModelWordSetupTests, PickingTheSuggestedFolderItselfConfirmsIt) {
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "the same folder" : "another folder");
        // Made anew in each pass, so the second starts with an empty store and panel list and the
        // checks for one source and for panel 0 hold again.
        WordSetup s;
        const auto suggestedFolder = s.fixture.folder / "Suggested";
        const auto other = s.fixture.folder / "Other";
        std::filesystem::create_directories(suggestedFolder);
        std::filesystem::create_directories(other);
        const auto suggested =
            s.fixture.addSource(RecoverySourceType::wordAutoRecoverySuggested, suggestedFolder, false);
        s.fixture.folderPicker.answers = {same ? suggestedFolder : other};
        s.model->repointRecoverySource(suggested);
        s.settle();
        EXPECT_EQ(s.fixture.folderPicker.panels.at(0).prompt, "Choose Folder");
        EXPECT_EQ(s.fixture.folderPicker.panels.at(0).directory, suggestedFolder);
        ASSERT_THAT(s.stored(), SizeIs(1));
        // The id must survive: repointing changes the saved source in place and does not replace
        // it with a new one.
        EXPECT_EQ(s.stored()[0].id, suggested.id);
        EXPECT_EQ(s.stored()[0].sourceType,
                  same ? RecoverySourceType::wordAutoRecoverySuggested : RecoverySourceType::customFolder);
        EXPECT_EQ(s.stored()[0].isUserConfirmedDefault, same);
        // The banner is the same in both passes, so it does not tell the two outcomes apart; the
        // type and flag above do.
        EXPECT_EQ(s.model->bannerMessage(), "Recovery folder confirmed. Next, set Word to this folder.");
    }
}

// Tries the Excel folder in three states: application missing, wrong folder picked, and the right
// folder picked in another letter case. Only the last may change the saved source.
TEST(AppModelWordSetupTests, FixedFolderIsAuthorizedOnlyWhenExactlyItIsChosen) {
    WordSetup s;
    const auto expected =
        s.fixture.home / "Library/Containers/com.microsoft.Excel/Data/Library/Application Support/Microsoft";
    // Asks the model again on each call, because an entry fetched before the install and refresh
    // below would describe the earlier state. Index 0 is Excel, which the assertion after it
    // confirms.
    const auto excelLocation = [&] { return s.model->fixedOfficeRecoveryLocations().at(0); };
    ASSERT_EQ(excelLocation().definition.sourceType, RecoverySourceType::excelAutoRecoveryFixed);

    // A missing application ends the request before a panel opens, so the banner can be checked
    // without settling.
    s.model->authorizeFixedOfficeRecoveryFolder(excelLocation());
    EXPECT_EQ(s.model->bannerMessage(),
              "Microsoft Excel is not installed, so Quillstash cannot add its AutoRecover folder yet.");
    EXPECT_THAT(s.fixture.folderPicker.panels, IsEmpty());

    s.fixture.workspace.install("com.microsoft.Excel", "/usr/share/applications/com.microsoft.Excel.desktop");
    std::filesystem::create_directories(expected);
    // A custom source already saved at the folder is repaired rather than doubled.
    const auto custom = s.fixture.addSource(RecoverySourceType::customFolder, expected, false);
    // Comes after the install, the folder and the saved source, so that the model can take in all
    // three before the next request.
    s.fixture.refresh(s.model);

    // An existing folder other than the fixed one. The banner repeats the full path, so the user
    // can see which folder is wanted.
    s.fixture.folderPicker.answers = {s.fixture.folder.path()};
    s.model->authorizeFixedOfficeRecoveryFolder(excelLocation());
    s.settle();
    EXPECT_EQ(s.fixture.folderPicker.panels.at(0).prompt, "Authorize Workbook Recovery Folder");
    EXPECT_EQ(s.fixture.folderPicker.panels.at(0).message,
              "Select " + expected.native() +
                  " so Quillstash keeps watching Microsoft Excel's fixed AutoRecover folder.");
    EXPECT_EQ(s.model->bannerMessage(),
              "Microsoft Excel uses a fixed AutoRecover folder. Select " + expected.native() + " exactly.");

    // Another letter case names the same folder.
    auto upper = expected.native();
    // The search is case-sensitive, so it passes over "com.microsoft.Excel" and hits the last
    // component, "Microsoft". The 9 is the length of that word, so only its letters change.
    upper.replace(upper.find("Microsoft"), 9, "MICROSOFT");
    s.fixture.folderPicker.answers = {std::filesystem::path(upper)};
    s.model->authorizeFixedOfficeRecoveryFolder(excelLocation());
    s.settle();
    ASSERT_THAT(s.stored(), SizeIs(1));
    // Same id, new type: the custom source was converted into the fixed Excel source and marked as
    // confirmed, and the store still holds one record.
    EXPECT_EQ(s.stored()[0].id, custom.id);
    EXPECT_EQ(s.stored()[0].sourceType, RecoverySourceType::excelAutoRecoveryFixed);
    EXPECT_TRUE(s.stored()[0].isUserConfirmedDefault);
    EXPECT_EQ(s.model->bannerMessage(), "Microsoft Excel is now pointed at its fixed AutoRecover folder.");
}

TEST(AppModelWordSetupTests, ShortcutsCopyRevealAndOpen) {
    WordSetup s;
    // Only the path text is needed, so this works although the folder has not been created.
    s.model->copyRecommendedRecoveryFolderPath();
    EXPECT_THAT(s.fixture.pasteboard.strings, ElementsAre(s.recommended.native()));
    EXPECT_EQ(s.model->bannerMessage(), "Copied the recommended AutoRecovery folder path.");

    // Nothing there yet: its nearest existing parent is shown.
    std::filesystem::create_directories(s.fixture.home / "Documents");
    s.model->revealRecommendedRecoveryFolder();
    s.settle();
    EXPECT_THAT(s.fixture.workspace.revealed(),
                ElementsAre("open " + (s.fixture.home / "Documents").native()));

    s.model->openMicrosoftWord();
    s.settle();
    // A Word that cannot be found is reported as an error, and no attempt to open anything is
    // recorded.
    EXPECT_EQ(s.model->lastErrorMessage(), "Microsoft Word is not installed or could not be located.");
    EXPECT_THAT(s.fixture.workspace.opened(), IsEmpty());

    s.fixture.workspace.install("com.microsoft.Word", "/opt/word.desktop");
    // With Word installed the lookup succeeds and the launch itself fails, so the attempt is
    // recorded and the failure's own text reaches the user.
    s.fixture.workspace.setOpenFailure("Word could not be started.");
    // Clears the message of the first attempt, so the one checked below can only come from the
    // second.
    s.model->lastErrorMessage.set(std::nullopt);
    s.model->openMicrosoftWord();
    s.settle();
    ASSERT_THAT(s.fixture.workspace.opened(), SizeIs(1));
    EXPECT_TRUE(s.fixture.workspace.opened()[0].second.activates);
    EXPECT_EQ(s.model->lastErrorMessage(), "Word could not be started.");

    // Index 1 is PowerPoint, which was never installed here. Its absence is reported in the
    // banner, while a missing Word goes to lastErrorMessage.
    s.model->openOfficeApplication(s.model->fixedOfficeRecoveryLocations().at(1));
    EXPECT_EQ(s.model->bannerMessage(), "Microsoft PowerPoint is not installed or could not be located.");
}

}  // namespace
}  // namespace inkvault
