/*
 * Checks what the watched locations screen shows for given recovery sources and fixed Office
 * locations, and that its buttons change the stored sources. Tests about appearance set the
 * model's properties directly, while tests of actions add sources to the fixture's store and
 * refresh the model from it, because the buttons work on stored records. After a click, the
 * model's work has to settle before the results are read. The last suite runs under two desktop
 * palettes, set before any widget is built, and measures the contrast of what was actually drawn.
 */
#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <map>

#include <gtest/gtest.h>

#include "InkvaultApp/views/TextContrast.hpp"
#include "InkvaultApp/window/FixedOfficeRecoveryLocationCardWidget.hpp"
#include "InkvaultApp/window/WatchedLocationsWidget.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "tests/app/AppModelFixture.hpp"
#include "tests/window/ScreenTestSupport.hpp"
#include "tests/window/WindowApplicationFixture.hpp"

namespace inkvault {
namespace {

using testing::AppModelFixture;
using testing::makeRecoverySource;

class WatchedLocationsViewTest : public ::testing::Test {
  protected:
    /// Excel's and PowerPoint's locations: installed, folders present, nothing saved.
    std::vector<FixedOfficeRecoveryLocationStatus> fixedLocations() const {
        std::vector<FixedOfficeRecoveryLocationStatus> statuses;
        for (const auto& definition : FixedOfficeRecoveryLocationDefinition::all()) {
            FixedOfficeRecoveryLocationStatus status;
            status.definition = definition;
            // No file is created here; in these tests it is having a path at all that makes an
            // application count as installed, and a test resets it to make one missing.
            status.applicationURL = fixture.folder / (definition.fallbackApplicationName + ".desktop");
            status.folderExists = true;
            status.expectedFolderURL = fixture.home / definition.relativeRecoveryPath;
            statuses.push_back(status);
        }
        return statuses;
    }
    // A folder inside Word's own container, as opposed to one the user manages; a source here is
    // what brings up the legacy notice.
    std::filesystem::path legacyFolder() const {
        return fixture.home / "Library/Containers/com.microsoft.Word/Data/Library/Preferences/AutoRecovery";
    }

    // The order of these three is needed: the model is made by the fixture and the view is built
    // on the model, and they are destroyed the other way round.
    AppModelFixture fixture;
    std::shared_ptr<AppModel> model = fixture.makeModel();
    WatchedLocationsWidget view{model};
};

TEST_F(WatchedLocationsViewTest, WithoutSourcesTheRecommendedSetupAndTheEmptyStateShow) {
    model->fixedOfficeRecoveryLocations.set(fixedLocations());
    test::showAtSize(&view, 1100, 900);
    EXPECT_EQ(view.findChildren<FixedOfficeRecoveryLocationCard*>().size(), 2);
    EXPECT_TRUE(view.showsRecommendedSetup());
    EXPECT_TRUE(test::showsLabel(&view, "No Word recovery folder yet"));
    EXPECT_TRUE(view.sourceBoxes().empty());
    // The header's button and the setup card's share a title.
    EXPECT_EQ(test::buttonCount(&view, "Use Documents Folder\u2026"), 2);
}

TEST_F(WatchedLocationsViewTest, ASourceAtTheDocumentsFolderHidesTheRecommendedSetup) {
    // A fixed Excel source is shown through its card only.
    model->recoverySources.set(
        {makeRecoverySource(RecoverySourceType::excelAutoRecoveryFixed, fixture.home / "Excel"),
         makeRecoverySource(RecoverySourceType::customFolder, model->recommendedRecoveryFolder())});
    test::showAtSize(&view, 1100, 900);
    // Two sources go in and one box comes out, since the Excel one is left to its card.
    ASSERT_EQ(view.sourceBoxes().size(), 1U);
    EXPECT_EQ(view.sourceBoxes()[0].title, "Documents Recovery Source");
    EXPECT_FALSE(view.showsRecommendedSetup());
    EXPECT_FALSE(test::showsLabel(&view, "No Word recovery folder yet"));
    EXPECT_EQ(test::buttonCount(&view, "Move to Documents Folder\u2026"), 0);
    EXPECT_TRUE(test::showsLabel(&view, "Custom Folder"));
}

TEST_F(WatchedLocationsViewTest, AFolderWordManagesBringsBackTheRecommendedSetup) {
    model->recoverySources.set(
        {makeRecoverySource(RecoverySourceType::customFolder, model->recommendedRecoveryFolder()),
         makeRecoverySource(RecoverySourceType::wordAutoRecoverySuggested, legacyFolder())});
    test::showAtSize(&view, 1100, 900);
    ASSERT_EQ(view.sourceBoxes().size(), 2U);
    // A source at the recommended folder hides the setup when it is the sole Word source, but not
    // while another one still points into Word's container.
    EXPECT_TRUE(view.showsRecommendedSetup());
    EXPECT_TRUE(view.sourceBoxes()[1].showsLegacyNotice);
    EXPECT_EQ(test::buttonCount(&view, "Move to Documents Folder\u2026"), 1);
    EXPECT_TRUE(test::showsLabel(&view,
                                 "For the smoothest Word setup, keep Word and Quillstash pointed at a "
                                 "folder you manage in Documents."));
}

TEST_F(WatchedLocationsViewTest, SourceBoxButtonsReachTheModel) {
    const auto source = fixture.addSource(RecoverySourceType::customFolder, fixture.home / "Recovery");
    // The source must be in the store, not just set on the model, because Enabled and Remove act
    // on the stored record through the services.
    fixture.refresh(model, false);
    test::showAtSize(&view, 1100, 900);
    ASSERT_EQ(view.sourceBoxes().size(), 1U);
    EXPECT_TRUE(view.sourceBoxes()[0].enabled);

    test::button(&view, "Enabled")->click();
    // The model's work is finished first and the widgets settled second, since the boxes are
    // redrawn from the model's new state.
    fixture.settle();
    test::settleWidgets();
    EXPECT_EQ(fixture.services->calls("setSourceEnabled"), 1);
    // Boxes are read afresh after each action; the size is asserted first so that index 0 is
    // valid.
    ASSERT_EQ(view.sourceBoxes().size(), 1U);
    EXPECT_FALSE(view.sourceBoxes()[0].enabled);
    EXPECT_EQ(view.sourceBoxes()[0].badgeText, "Disabled");

    test::button(&view, "Remove")->click();
    fixture.settle();
    test::settleWidgets();
    EXPECT_EQ(fixture.services->calls("removeSource"), 1);
    EXPECT_TRUE(view.sourceBoxes().empty());
    EXPECT_TRUE(test::showsLabel(&view, "No Word recovery folder yet"));
}

TEST(WatchedLocationsRepointTest, RepointingSavesTheSourceOfItsBoxThoughTheBoxesWereRebuiltMeanwhile) {
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "its source removed meanwhile" : "another source added meanwhile");
        AppModelFixture fixture;
        auto model = fixture.makeModel();
        WatchedLocationsWidget view{model};
        // By name, "A Added" sorts before "B First" and "C Second". In a list ordered by name the
        // second source would move from index 1 to 2, and a position remembered from before the
        // panel opened would then mean the first source.
        const auto first = fixture.addSource(RecoverySourceType::customFolder, fixture.home / "B First");
        const auto second = fixture.addSource(RecoverySourceType::customFolder, fixture.home / "C Second");
        fixture.refresh(model, false);
        test::showAtSize(&view, 1100, 900);
        ASSERT_EQ(view.sourceBoxes().size(), 2U);
        // Finds the box by path instead of assuming an order, so the test holds whichever source
        // is listed first.
        const auto secondBox = view.sourceBoxes()[0].path == second.displayPath ? 0 : 1;
        // Collects the buttons in child order, which has to match the order of the boxes for the
        // index above to pick the right one. The directory check inside the panel callback fails
        // if it does not.
        QList<QPushButton*> repoint;
        for (auto* button : view.findChildren<QPushButton*>()) {
            if (button->text() == "Re-point Folder") {
                repoint << button;
            }
        }
        ASSERT_EQ(repoint.size(), 2);

        // While the panel is open a refresh rebuilds the boxes (and the box's button is deleted).
        const auto added = fixture.home / "A Added";
        // Runs between the click and the picker's answer. It captures this iteration's locals by
        // reference, so the work must be settled before the iteration ends.
        fixture.folderPicker.whileOpen = [&](const FolderPanel& panel) {
            EXPECT_EQ(panel.directory, second.displayPath);
            if (removed) {
                // Goes straight to the repository, so the model learns of the removal through the
                // refresh below.
                fixture.container->recoverySourceRepository().removeSource(second.id);
            } else {
                fixture.addSource(RecoverySourceType::customFolder, added);
            }
            fixture.refresh(model, false);
            // deleteLater() normally waits for the event loop. Sending these events by hand
            // destroys the replaced widgets now, while the click is still being handled, so the
            // rest of that handling must not touch its old button or box.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        };
        const auto moved = fixture.home / "Moved";
        std::filesystem::create_directories(moved);
        fixture.folderPicker.answers = {moved};
        repoint[secondBox]->click();
        fixture.settle();

        // Reads the store, not the screen, and keys it by id so that the checks do not depend on
        // listing order.
        std::map<UUID, std::string> stored;
        for (const auto& source : fixture.container->recoverySourceRepository().listSources()) {
            stored[source.id] = source.displayPath;
        }
        // Holds in both runs: a save that went by position could land on this source instead.
        EXPECT_EQ(stored.at(first.id), first.displayPath);
        if (removed) {
            EXPECT_EQ(stored.size(), 1U) << "nothing saved in its place";
            EXPECT_EQ(model->lastErrorMessage(),
                      "The recovery folder you wanted to update no longer exists, so nothing was saved. Add "
                      "the folder again from Watched Locations.");
        } else {
            // Two sources plus the added one make three; in the other run two minus the removed
            // one leave one. The moved source keeps its id and changes just its path, so
            // re-pointing is an update, not a removal and a new entry.
            EXPECT_EQ(stored.size(), 3U);
            EXPECT_EQ(stored.at(second.id), moved.native());
            EXPECT_EQ(model->bannerMessage(), "Recovery folder confirmed. Next, set Word to this folder.");
        }
    }
}

TEST_F(WatchedLocationsViewTest, RefreshChecksRefreshesWithoutTheHelperCheck) {
    // The installed helper and enabled monitoring are what would let a launch be attempted;
    // without them the last check would pass for the wrong reason.
    fixture.installHelperBundle();
    fixture.setMonitoringEnabled(true);
    fixture.addSource(RecoverySourceType::customFolder, fixture.home / "Recovery");
    test::button(&view, "Refresh Checks")->click();
    fixture.settle();
    // Nothing refreshed the model earlier in this test, so the single call and the single source
    // both come from the click.
    EXPECT_EQ(fixture.services->calls("listSources"), 1);
    EXPECT_EQ(model->recoverySources().size(), 1U);
    // With the helper check, a refresh would have tried to start the helper here.
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*model).lastHelperLaunchAttemptAt(), std::nullopt);
}

TEST_F(WatchedLocationsViewTest, FixedCardsEnableTheirButtonsByWhatIsInstalledAndSaved) {
    // Index 0 is Excel and index 1 PowerPoint, following the order of the definitions; the cards
    // below are expected in the same order.
    auto locations = fixedLocations();
    locations[0].applicationURL.reset();  // Excel is not installed
    locations[1].source =
        makeRecoverySource(RecoverySourceType::powerPointAutoRecoveryFixed, locations[1].expectedFolderURL);
    model->fixedOfficeRecoveryLocations.set(locations);
    test::showAtSize(&view, 1100, 900);
    const auto cards = view.findChildren<FixedOfficeRecoveryLocationCard*>();
    ASSERT_EQ(cards.size(), 2);
    const auto* excel = cards[0];
    const auto* powerPoint = cards[1];
    EXPECT_EQ(excel->content().badgeText, "App Not Found");
    // With the application missing and no source saved, these two buttons stay visible but
    // disabled, while Scan Now and Enabled, which need a saved source, are left out altogether.
    EXPECT_FALSE(test::button(excel, "Authorize Folder\u2026")->isEnabled());
    EXPECT_FALSE(test::button(excel, "Open Excel")->isEnabled());
    EXPECT_EQ(test::buttonCount(excel, "Scan Now"), 0);
    EXPECT_EQ(test::buttonCount(excel, "Enabled"), 0);

    EXPECT_TRUE(test::button(powerPoint, "Reauthorize")->isEnabled());
    EXPECT_TRUE(test::button(powerPoint, "Open PowerPoint")->isEnabled());
    EXPECT_EQ(test::buttonCount(powerPoint, "Scan Now"), 1);
    EXPECT_EQ(test::buttonCount(powerPoint, "Show in Folder"), 1);
    EXPECT_TRUE(test::button(powerPoint, "Enabled")->isChecked());
    // Monitoring is off, so the saved source is not being monitored.
    EXPECT_EQ(powerPoint->content().badgeText, "Not Monitoring");
}

/// Watched Locations made under a light or a dark desktop palette.
class WatchedLocationsPaletteTest : public ::testing::TestWithParam<bool> {
  protected:
    // Must run before the test body creates its widgets, as they are to be made under this
    // palette. The light case changes nothing and uses the palette the application already has.
    void SetUp() override {
        if (GetParam()) {
            QApplication::setPalette(testing::darkDesktopPalette());
        }
    }
    // The palette belongs to the whole application, so a dark one left behind would reach later
    // tests in the same process.
    void TearDown() override { QApplication::setPalette(original); }

    // Initialised when the fixture object is constructed, which is before SetUp(), so it holds the
    // palette from before any change.
    const QPalette original = QApplication::palette();
};

TEST_P(WatchedLocationsPaletteTest, EveryTextAndTheRemoveTitleReadOnWhatTheyAreDrawnOn) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    // A source in trouble (its badge, its sentence and its error line in orange), one that is
    // fine, and the fixed cards: one missing its application, one saved.
    auto troubled = makeRecoverySource(RecoverySourceType::customFolder, fixture.home / "Recovery", true,
                                       RecoverySourceStatus::needsAttention);
    troubled.lastErrorMessage = "Quillstash could not read this recovery folder.";
    // These two custom sources account for the two Remove buttons counted at the end; the saved
    // PowerPoint source appears on its card and adds none.
    model->recoverySources.set(
        {troubled, makeRecoverySource(RecoverySourceType::customFolder, fixture.home / "Other")});
    std::vector<FixedOfficeRecoveryLocationStatus> locations;
    for (const auto& definition : FixedOfficeRecoveryLocationDefinition::all()) {
        FixedOfficeRecoveryLocationStatus status;
        status.definition = definition;
        status.folderExists = true;
        status.expectedFolderURL = fixture.home / definition.relativeRecoveryPath;
        locations.push_back(status);
    }
    // Just index 1 gets an application, which leaves the first card in its missing application
    // state.
    locations[1].applicationURL = fixture.folder / "PowerPoint.desktop";
    locations[1].source =
        makeRecoverySource(RecoverySourceType::powerPointAutoRecoveryFixed, locations[1].expectedFolderURL);
    model->fixedOfficeRecoveryLocations.set(locations);
    WatchedLocationsWidget view{model};
    test::showAtSize(&view, 1100, 1600);
    ASSERT_TRUE(test::showsLabel(&view, "Quillstash could not read this recovery folder."));

    QWidget* page = view.widget();
    // Grabs the page inside the view rather than the view itself, so text outside the visible part
    // is drawn and measured too.
    const QImage picture = page->grab().toImage();
    const QColor ground = QApplication::palette().color(QPalette::Window);
    // Counts what was really measured, because a loop that skipped every label would otherwise
    // pass.
    int measured = 0;
    for (const QLabel* label : page->findChildren<QLabel*>()) {
        if (label->text().isEmpty() || !test::isShownWithin(label, page)) {
            continue;
        }
        ++measured;
        // The label's rectangle is mapped to page coordinates first, since the picture is of the
        // page and labels can sit in nested widgets.
        EXPECT_GE(
            test::drawnTextContrast(picture, QRect(label->mapTo(page, QPoint(0, 0)), label->size()), ground),
            minimumTextContrast)
            << label->text().toStdString();
    }
    EXPECT_GT(measured, 10);
    const auto removes = page->findChildren<QPushButton*>();
    int removeButtons = 0;
    for (const QPushButton* button : removes) {
        if (button->text() != "Remove") {
            continue;
        }
        ++removeButtons;
        // Inside the button's frame: its face and its title.
        const QRect face = QRect(button->mapTo(page, QPoint(0, 0)), button->size()).adjusted(4, 4, -4, -4);
        // The area is taken 4 pixels in from each edge, so a button of 80 by 24 is measured over
        // 72 by 16 and its border cannot pass for text.
        EXPECT_GE(test::drawnTextContrast(picture, face, ground), minimumTextContrast);
    }
    EXPECT_EQ(removeButtons, 2);
}

TEST_P(WatchedLocationsPaletteTest, TheProgramsOwnSymbolsTakeTheirColourFromThePalette) {
    // Offscreen there is no icon theme: these are the program's own drawings.
    const QColor window = QApplication::palette().color(QPalette::Window);
    for (const char* symbol : {"doc.on.doc", "trash", "folder.badge.questionmark", "clock"}) {
        const QImage drawn = symbolIcon(symbol).pixmap(16, 16).toImage();
        ASSERT_FALSE(drawn.isNull()) << symbol;
        // Starts with alpha 0, so a drawing without a single opaque pixel fails the alpha
        // assertion below instead of comparing a made-up colour.
        QColor darkest = Qt::transparent;
        for (int y = 0; y < drawn.height(); ++y) {
            for (int x = 0; x < drawn.width(); ++x) {
                // Smoothed edges are partly transparent and do not carry the plain stroke colour,
                // so they are skipped. Of the opaque pixels, the last one in scan order is kept.
                if (drawn.pixelColor(x, y).alpha() == 255) {
                    darkest = drawn.pixelColor(x, y);
                }
            }
        }
        ASSERT_EQ(darkest.alpha(), 255) << symbol << " has solid strokes";
        EXPECT_EQ(darkest.rgb(), QApplication::palette().color(QPalette::WindowText).rgb()) << symbol;
        EXPECT_GE(contrastRatio({darkest.red(), darkest.green(), darkest.blue()},
                                {window.red(), window.green(), window.blue()}),
                  minimumTextContrast)
            << symbol;
    }
}

// The names replace the default numeric suffixes: false runs as "Light" and true as "Dark".
// GoogleTest needs them to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Palettes, WatchedLocationsPaletteTest, ::testing::Values(false, true),
                         [](const auto& palette) { return std::string(palette.param ? "Dark" : "Light"); });

}  // namespace
}  // namespace inkvault
