/*
 * Checks the three-step setup screen: which steps are locked, which buttons the folder card
 * offers, how boxes and texts fit at several window sizes, and whether the texts can be read in a
 * light and a dark palette. Progress is driven through the model, where the recovery sources and
 * pendingInitialWordSetup decide which step is open. Tests set these values, settle the widgets
 * and then look at the step boxes or at a picture of the page. The palette tests use a fixture of
 * their own, because their view must be built after the application's palette is set.
 */
#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QScrollBar>
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "InkvaultApp/window/OnboardingWidget.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"
#include "tests/app/AppModelFixture.hpp"
#include "tests/window/ScreenTestSupport.hpp"
#include "tests/window/WindowApplicationFixture.hpp"

namespace inkvault {
namespace {

using testing::AppModelFixture;

class OnboardingViewTest : public ::testing::Test {
  protected:
    // Replaces the whole source list with one custom folder, which finishes step 1. With
    // pendingWordSetup true, step 2 is open and step 3 still locked; with false, step 3 is open as
    // well. It settles before returning, so callers can check the widgets at once.
    void addCustomSource(bool pendingWordSetup) {
        model->recoverySources.set({testing::makeRecoverySource(
            RecoverySourceType::customFolder, fixture.home / "Documents" / "WordAutorecovery")});
        model->pendingInitialWordSetup.set(pendingWordSetup);
        test::settleWidgets();
    }
    // Searches again on each call, because the card offers other buttons once a folder is set.
    // Hidden buttons would be listed too, so comparing the whole list also proves that the earlier
    // ones have left the row.
    std::vector<std::string> cardButtons() const {
        std::vector<std::string> titles;
        for (auto* button : view.documentsCard()->buttons()->findChildren<QAbstractButton*>()) {
            titles.push_back(button->text().toStdString());
        }
        return titles;
    }

    AppModelFixture fixture;
    std::shared_ptr<AppModel> model = fixture.makeModel();
    // Nothing here creates this resource folder, so the screenshots cannot be loaded and the guide
    // shows its placeholders.
    OnboardingWidget view{model, fixture.folder / "no-resources"};
};

TEST_F(OnboardingViewTest, StepsUnlockInOrder) {
    test::showAtSize(&view, 1100, 900);
    EXPECT_TRUE(view.wordStep().isShowingLockedMessage());
    EXPECT_TRUE(view.confirmStep().isShowingLockedMessage());
    EXPECT_EQ(view.wordStep().lockedMessage(), "Step 1 first");
    // The last step names the earliest unfinished step, not the one just before it: "Step 1 first"
    // now, and "Step 2 first" once a source exists.
    EXPECT_EQ(view.confirmStep().lockedMessage(), "Step 1 first");
    EXPECT_FALSE(test::button(&view, "i am lost")->isEnabled());
    EXPECT_FALSE(test::button(&view, "Background helper at login")->isEnabled());

    addCustomSource(true);
    EXPECT_FALSE(view.wordStep().isShowingLockedMessage());
    EXPECT_TRUE(view.confirmStep().isShowingLockedMessage());
    EXPECT_EQ(view.confirmStep().lockedMessage(), "Step 2 first");
    // Only the step that is still locked is dimmed; step 2 is back at full opacity as soon as it
    // opens.
    EXPECT_EQ(view.confirmStep().opacity(), 0.45);
    EXPECT_EQ(view.wordStep().opacity(), 1.0);

    // "ok, done!" records Word's setup, which unlocks the last step and disables itself.
    auto* done = test::button(&view, "ok, done!");
    ASSERT_TRUE(done->isEnabled());
    done->click();
    // Nothing is settled after the click, so the model and the buttons must already have changed
    // when click() returns.
    EXPECT_FALSE(model->pendingInitialWordSetup());
    EXPECT_EQ(model->bannerMessage(), "Word setup looks good. Next, enable monitoring.");
    EXPECT_FALSE(done->isEnabled());
    // Finishing step 2 disables its own button but leaves the help available.
    EXPECT_TRUE(test::button(&view, "i am lost")->isEnabled());
    EXPECT_FALSE(view.confirmStep().isShowingLockedMessage());
    EXPECT_TRUE(test::button(&view, "Enable Monitoring")->isEnabled());
}

TEST_F(OnboardingViewTest, AProgressPublishedAgainUnchangedIsNotDrawnAgain) {
    test::showAtSize(&view, 1100, 900);
    addCustomSource(true);

    // Starts counting once step 2 is open and drawn, so only the publications below can add to the
    // count.
    const test::RestyleCounter restyles(&view);
    model->recoverySources.set(model->recoverySources());
    // The value is already true. Setting it again must not restyle the checklist, just as setting
    // the same source list must not.
    model->pendingInitialWordSetup.set(true);
    test::settleWidgets();
    EXPECT_EQ(restyles.count(), 0);

    model->pendingInitialWordSetup.set(false);
    test::settleWidgets();
    EXPECT_GT(restyles.count(), 0) << "the checklist follows a finished step";
}

TEST_F(OnboardingViewTest, TheCardHasTwoStatesAndStacksItsButtonsWhenNarrow) {
    const std::vector<std::string> first{"Create Recovery Folder for Word", "Choose Another Folder\u2026",
                                         "Open Microsoft Word"};
    // The card is checked first without a source, wide enough for its three buttons to stand in
    // one row.
    test::showAtSize(&view, 1200, 900);
    EXPECT_EQ(cardButtons(), first);
    EXPECT_TRUE(test::showsLabel(&view, "Create the folder first."));
    EXPECT_TRUE(test::showsLabel(&view, model->recommendedRecoveryFolder().native()));
    EXPECT_TRUE(view.documentsCard()->buttons()->isRow());

    // Too narrow for the three buttons side by side: the same buttons, in the same order, stacked.
    test::showAtSize(&view, 560, 900);
    EXPECT_FALSE(view.documentsCard()->buttons()->isRow());
    EXPECT_EQ(cardButtons(), first);
    // Going back to the wide size shows that stacking is chosen anew from the width and is not a
    // one-way change.
    test::showAtSize(&view, 1200, 900);
    EXPECT_TRUE(view.documentsCard()->buttons()->isRow());

    // With a source the card changes to its second state: the two buttons that create or choose a
    // folder give way to two that act on the existing one.
    addCustomSource(true);
    EXPECT_EQ(cardButtons(),
              (std::vector<std::string>{"Open Microsoft Word", "Show in Folder", "Copy Path"}));
    EXPECT_TRUE(test::showsLabel(&view, "Create the folder first: done."));
    EXPECT_TRUE(view.documentsCard()->buttons()->isRow());

    test::button(&view, "Copy Path")->click();
    // The whole pasteboard list is compared, so a second copy made by the same click would fail
    // too.
    EXPECT_EQ(fixture.pasteboard.strings,
              (std::vector<std::string>{model->recommendedRecoveryFolder().native()}));
}

TEST_F(OnboardingViewTest, TheLoginItemsButtonExistsOnlyWhileApprovalIsNeeded) {
    addCustomSource(false);
    test::showAtSize(&view, 1100, 900);
    // This pointer is used through the whole loop, which holds because the screen hides and shows
    // one button and does not rebuild it.
    auto* loginItems = test::button(&view, "Open Login Items Settings");
    // The state that needs approval comes last, so the button has to appear on a screen that was
    // hiding it.
    for (const auto state : {HelperRegistrationState::notRegistered, HelperRegistrationState::enabled,
                             HelperRegistrationState::notFound, HelperRegistrationState::requiresApproval}) {
        ServiceState serviceState;
        // A fresh ServiceState each time leaves the registration state as the only value that
        // differs between the rounds.
        serviceState.helperRegistrationState = state;
        model->serviceState.set(serviceState);
        test::settleWidgets();
        const bool expected = state == HelperRegistrationState::requiresApproval;
        EXPECT_EQ(test::isShownWithin(loginItems, &view), expected) << rawValue(state);
        // The button stays enabled while hidden; only its visibility follows the state.
        EXPECT_TRUE(loginItems->isEnabled()) << rawValue(state);
    }
}

TEST_F(OnboardingViewTest, EnableMonitoringNeedsAConfirmedSource) {
    // A suggested Word folder the user has not confirmed: the box is unlocked, the button is not.
    model->recoverySources.set({testing::makeRecoverySource(RecoverySourceType::wordAutoRecoverySuggested,
                                                            fixture.home / "Suggested", false)});
    model->pendingInitialWordSetup.set(false);
    test::showAtSize(&view, 1100, 900);
    EXPECT_FALSE(view.confirmStep().isShowingLockedMessage());
    EXPECT_TRUE(test::button(&view, "Background helper at login")->isEnabled());
    EXPECT_FALSE(test::button(&view, "Enable Monitoring")->isEnabled());
    // The suggested folder's path is already shown although it is not confirmed, and it takes the
    // place of the hint to choose a folder.
    EXPECT_TRUE(test::showsLabel(&view, (fixture.home / "Suggested").native()));
    EXPECT_FALSE(test::showsLabel(&view, "Choose or create the folder in step 1 and it will appear here."));
}

TEST_F(OnboardingViewTest, IAmLostShowsAndHidesTheTroubleshootingCards) {
    addCustomSource(true);
    test::showAtSize(&view, 1100, 900);
    EXPECT_FALSE(test::showsLabel(&view, "Important catches"));
    test::button(&view, "i am lost")->click();
    // The help cards join a screen that is already shown, so they need turns of the event loop
    // before they count as shown.
    test::settleWidgets();
    EXPECT_TRUE(view.wordGuide()->showsLostHelp());
    EXPECT_TRUE(test::showsLabel(&view, "Set AutoRecover to 1 minute"));
    EXPECT_TRUE(test::showsLabel(&view, "Find \"Save AutoRecover info every\"."));
    // The same button also closes the help, so the second click must bring back the state checked
    // at the start.
    test::button(&view, "i am lost")->click();
    test::settleWidgets();
    EXPECT_FALSE(test::showsLabel(&view, "Important catches"));
}

TEST_F(OnboardingViewTest, MissingPicturesShowThePlaceholder) {
    test::showAtSize(&view, 1100, 900);
    // Found by object name, which the view gives to the frames that stand in for pictures. A
    // picture that did load would be a label named "screenshot", and the last check finds none.
    const auto placeholders = view.findChildren<QFrame*>("screenshotPlaceholder");
    ASSERT_EQ(placeholders.size(), 3);
    for (const QFrame* placeholder : placeholders) {
        EXPECT_TRUE(test::showsLabel(placeholder, "Screenshot unavailable"));
        // The fixed height keeps the guide's layout from collapsing where a picture is missing.
        EXPECT_EQ(placeholder->height(), 180);
    }
    EXPECT_TRUE(view.findChildren<QLabel*>("screenshot").isEmpty());
}

TEST_F(OnboardingViewTest, ALockedGuideIsDimmedByAVeilOverItsWholeBoxAfterEveryResize) {
    test::showAtSize(&view, 1280, 820);
    // The veil is a child of the box it covers, so the box is reached through the veil's parent.
    QWidget* veil = view.wordStep().veil();
    QWidget* box = veil->parentWidget();
    ASSERT_TRUE(view.wordStep().isShowingLockedMessage());
    EXPECT_EQ(box->graphicsEffect(), nullptr) << "no offscreen copy of the box";
    const QColor window = box->palette().color(QPalette::Window);
    // The screen starts at 1280 by 820, so the first round already resizes it. The sizes shrink,
    // grow and shrink again, which catches a veil that follows in one direction only.
    for (const auto& [width, height] : {std::pair{1100, 760}, std::pair{1280, 820}, std::pair{900, 700}}) {
        test::showAtSize(&view, width, height);
        EXPECT_TRUE(veil->isVisible());
        // A child's geometry is in its parent's coordinates, so equality with rect() means that
        // the veil starts at the box's corner and has its full size.
        EXPECT_EQ(veil->geometry(), box->rect()) << width << " wide";
        // The box drawn under the veil: its screenshot cards lie on the box's own light background,
        // never on a dark block.
        const QImage picture = box->grab().toImage();
        for (auto* placeholder : box->findChildren<QWidget*>(QStringLiteral("screenshotPlaceholder"))) {
            // A point 20 pixels left of the card at half its height, in the box's coordinates: it
            // lies on the background beside the card.
            const QPoint besideCard = placeholder->mapTo(box, QPoint(-20, placeholder->height() / 2));
            // At some widths a card can sit so near the edge that the point falls outside the
            // picture, where there is no pixel to read.
            if (picture.rect().contains(besideCard)) {
                // grab() also paints the child widgets, the veil among them, so the background
                // need not match exactly. With a window grey of 240 the pixel must be brighter
                // than 216.
                EXPECT_GT(qGray(picture.pixel(besideCard)), qGray(window.rgb()) - 24)
                    << width << " wide, at " << besideCard.x() << "," << besideCard.y();
            }
        }
    }
    addCustomSource(true);
    // The veil is hidden and not deleted when the step opens, so the pointer taken earlier can
    // still be used.
    EXPECT_FALSE(veil->isVisible()) << "an unlocked box has no veil";
}

TEST_F(OnboardingViewTest, EveryTextShowsWholeAndShortOnesTakeOneLine) {
    // With Word's setup already done all the steps are open, so the texts are measured without a
    // locked message in their place.
    addCustomSource(false);
    model->awaitingInitialMonitoringEnable.set(true);
    for (const auto& [width, height] : {std::pair{1280, 820}, std::pair{1100, 760}}) {
        test::showAtSize(&view, width, height);
        // Scrolls down to the last step before measuring. Texts scrolled out at the top do not
        // count as cut, because cutLabelTexts stops at a scroll area's viewport.
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
        test::settleWidgets();
        EXPECT_TRUE(test::showsLabel(
            &view, "After Word points AutoRecover files at the same folder, turn monitoring on."));
        EXPECT_EQ(test::cutLabelTexts(&view), std::vector<std::string>{}) << width << " wide";
        for (const char* title :
             {"Create the Documents folder", "Set Word to the same folder", "Enable monitoring"}) {
            for (auto* label : view.findChildren<QLabel*>()) {
                if (label->text() == title) {
                    // Height alone would not reveal a short title that wraps: a wrapped title can
                    // show whole and still waste a line.
                    EXPECT_EQ(test::lineCount(label), 1) << title;
                }
            }
        }
    }
}

// The parameter chooses the palette: true is the dark desktop, false the palette the application
// already has. The view is held by pointer so that SetUp can build it after that choice.
class OnboardingPaletteTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (GetParam()) {
            QApplication::setPalette(testing::darkDesktopPalette());
        }
        // Made under the palette, as the window is made under the desktop's.
        view = std::make_unique<OnboardingWidget>(model, fixture.folder / "no-resources");
    }
    // The palette belongs to the whole application, so without restoring it the tests that follow
    // would run dark. The view goes first and does not live through the change back.
    void TearDown() override {
        view.reset();
        QApplication::setPalette(original);
    }

    /// The texts whose contrast with their fill is below `minimum`; the texts of a locked box are
    /// dimmed on purpose and not counted, its locked message is, and so are the status marks drawn
    /// in a status colour on a tint of it.
    std::vector<std::string> hardToRead(double minimum) const {
        QWidget* page = view->widget();
        // Grabs the scroll area's whole page and not just the visible part, so labels below the
        // window's edge are measured as well and positions can be mapped to the page.
        const QImage picture = page->grab().toImage();
        const QColor ground = QApplication::palette().color(QPalette::Window);
        std::vector<std::string> texts;
        for (const QLabel* label : page->findChildren<QLabel*>()) {
            if (label->text().isEmpty() || !test::isShownWithin(label, page)) {
                continue;
            }
            // A label is left out when it lies in a box whose veil is visible, unless its text is
            // that step's locked message. While step 2 is locked, "Step 1 first" is measured and
            // the guide's other texts are not.
            bool dimmed = false;
            for (const auto* step : {&view->wordStep(), &view->confirmStep()}) {
                QWidget* veil = step->veil();
                dimmed = dimmed || (veil->isVisible() && veil->parentWidget()->isAncestorOf(label) &&
                                    label->text() != step->lockedMessage());
            }
            if (!dimmed &&
                test::drawnTextContrast(picture, QRect(label->mapTo(page, QPoint(0, 0)), label->size()),
                                        ground) < minimum) {
                texts.push_back(label->text().toStdString());
            }
        }
        return texts;
    }

    // Read while the fixture is constructed, which is before SetUp replaces the palette, so it
    // holds the one to restore.
    const QPalette original = QApplication::palette();
    AppModelFixture fixture;
    std::shared_ptr<AppModel> model = fixture.makeModel();
    std::unique_ptr<OnboardingWidget> view;
};

TEST_P(OnboardingPaletteTest, EveryTextReadsOnItsFillInEachStepOfSetup) {
    // The comparison in hardToRead is strict: a text at exactly 3.0 passes, one at 2.9 is listed.
    constexpr double minimum = 3.0;
    test::showAtSize(view.get(), 1280, 1400);
    // Steps 2 and 3 locked: the card, its path and checklist, and the two locked messages.
    ASSERT_TRUE(view->wordStep().isShowingLockedMessage());
    EXPECT_TRUE(test::showsLabel(view.get(), "Step 1 first"));
    // Comparing with an empty list makes a failure print the texts that are hard to read.
    EXPECT_EQ(hardToRead(minimum), std::vector<std::string>{});

    // Step 2 with its troubleshooting cards.
    model->recoverySources.set({testing::makeRecoverySource(
        RecoverySourceType::customFolder, fixture.home / "Documents" / "WordAutorecovery")});
    model->pendingInitialWordSetup.set(true);
    test::settleWidgets();
    // The help cards are only shown after this click, and hidden labels are skipped, so without it
    // their texts would not be measured.
    test::button(view.get(), "i am lost")->click();
    test::settleWidgets();
    ASSERT_TRUE(test::showsLabel(view.get(), "Set AutoRecover to 1 minute"));
    EXPECT_EQ(hardToRead(minimum), std::vector<std::string>{});

    // Step 3 with its inset panels.
    model->pendingInitialWordSetup.set(false);
    // Set together with the finished Word setup so that step 3 shows its panels for the first
    // enabling.
    model->awaitingInitialMonitoringEnable.set(true);
    test::settleWidgets();
    ASSERT_FALSE(view->confirmStep().isShowingLockedMessage());
    EXPECT_EQ(hardToRead(minimum), std::vector<std::string>{});
}

// Runs the test once per palette and names the runs "Light" and "Dark" in place of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Palettes, OnboardingPaletteTest, ::testing::Values(false, true),
                         [](const auto& palette) { return std::string(palette.param ? "Dark" : "Light"); });

}  // namespace
}  // namespace inkvault
