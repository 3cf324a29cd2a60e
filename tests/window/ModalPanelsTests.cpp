/*
 * Drives real modal windows from inside their own event loops and checks what the blocking calls
 * behind them return. Each test first queues an interaction with whenModal, then makes the call
 * that opens the window; the queued code runs while that call is still waiting. The interaction
 * ends the window by key, click or close, and the call's return value is compared with the choice
 * made. Values read from the window are copied into the test's locals, to be checked after the
 * call returns.
 */
#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <functional>

#include <gtest/gtest.h>

#include "InkvaultApp/window/FolderPanelDialog.hpp"
#include "InkvaultApp/window/QtDesktopSeams.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

/// Runs `interact` on the application's modal window as soon as one is shown (from inside the loop
/// that the modal window runs). A window that `interact` left open is then closed by `fallback`, so
/// that a test fails instead of waiting forever.
void whenModal(std::function<void(QWidget*)> interact, std::function<void(QWidget*)> fallback = {}) {
    // A zero timer fires once an event loop runs, so this must be queued before the blocking call.
    // If no modal window is up yet, the function queues itself again and looks on the next turn.
    QTimer::singleShot(0, [interact = std::move(interact), fallback = std::move(fallback)]() mutable {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) {
            whenModal(std::move(interact), std::move(fallback));
            return;
        }
        interact(modal);
        // The check waits a turn so that the window can finish closing. QPointer turns null if the
        // window has been deleted by then, which a plain pointer would not show.
        QTimer::singleShot(0, [window = QPointer<QWidget>(modal), fallback = std::move(fallback)] {
            if (window && window->isVisible()) {
                ADD_FAILURE() << "the window stayed open";
                if (fallback) {
                    fallback(window);
                } else {
                    window->close();
                }
            }
        });
    });
}

void press(QWidget* widget, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &up);
}

// Matches the whole text exactly, at any depth below `root`. Callers click the result without a
// null check, so a renamed button crashes the test.
QPushButton* buttonTitled(QWidget* root, const QString& title) {
    for (auto* button : root->findChildren<QPushButton*>()) {
        if (button->text() == title) {
            return button;
        }
    }
    return nullptr;
}

// Both 1s are indexes into the button titles: Cancel is the default button and the cancel button
// at once.
AlertContent deletionAlert() {
    return {AlertContent::Style::warning,
            "Delete document history?",
            "This will permanently remove it.",
            {"Delete History", "Cancel"},
            1,
            1};
}

TEST(ModalPanelsTests, AnAlertWithACancelButtonIsDismissedOnlyByItsOwnButtons) {
    struct Case {
        const char* how;
        std::function<void(QWidget*)> dismiss;
        std::size_t expected;
    };
    // Deleting is the one case that expects 0, which proves that the result follows the button and
    // is not a constant.
    const std::vector<Case> cases{
        {"Escape", [](QWidget* box) { press(box, Qt::Key_Escape); }, 1},
        {"the window's close button", [](QWidget* box) { box->close(); }, 1},
        {"Return, on the default button", [](QWidget* box) { press(box, Qt::Key_Return); }, 1},
        {"a click on Delete History", [](QWidget* box) { buttonTitled(box, "Delete History")->click(); }, 0},
    };
    for (const Case& c : cases) {
        QtAlerts alerts;
        std::string defaultTitle;
        whenModal(
            [&](QWidget* box) {
                // Read before the dismissal, while the box is still open. With no default button
                // the title stays empty and the comparison with "Cancel" fails.
                if (auto* messageBox = qobject_cast<QMessageBox*>(box);
                    messageBox && messageBox->defaultButton()) {
                    defaultTitle = messageBox->defaultButton()->text().toStdString();
                }
                c.dismiss(box);
            },
            [](QWidget* box) { buttonTitled(box, "Delete History")->click(); });
        EXPECT_EQ(alerts.show(deletionAlert()), c.expected) << c.how;
        EXPECT_EQ(defaultTitle, "Cancel") << c.how;
    }
}

TEST(ModalPanelsTests, AnAlertWithoutACancelButtonIgnoresEscapeAndTheCloseButton) {
    QtAlerts alerts;
    AlertContent alert = deletionAlert();
    // Cancel keeps its title and index 1 but no longer has a special role.
    alert.defaultButton.reset();
    alert.cancelButton.reset();
    bool stayedAfterEscapeAndClose = false;
    whenModal([&](QWidget* box) {
        press(box, Qt::Key_Escape);
        box->close();
        stayedAfterEscapeAndClose = box->isVisible();
        // The click is what lets show() return once Escape and close have been ignored.
        if (stayedAfterEscapeAndClose) {
            buttonTitled(box, "Cancel")->click();
        }
    });
    EXPECT_EQ(alerts.show(alert), 1U);
    EXPECT_TRUE(stayedAfterEscapeAndClose);
}

TEST(ModalPanelsTests, TheFolderPanelShowsItsWholeMessageInsideAndReturnsTheChosenFolder) {
    testing::TemporaryDirectory home;
    std::filesystem::create_directories(home / "Documents/WordAutorecovery");
    const FolderPanel panel{
        .prompt = "Choose Recovery Folder",
        .message =
            "Choose the folder where Word saves AutoRecover files, then point Word's AutoRecover "
            "location at the same folder so that Quillstash can keep every version.",
        .directory = home.path(),
        .canCreateDirectories = true,
    };
    QString title;
    QString shownMessage;
    bool messageInsideAndShown = false;
    QString acceptLabel;
    whenModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<FolderPanelDialog*>(modal);
        if (!dialog) {
            ADD_FAILURE() << "the panel is " << modal->metaObject()->className();
            modal->close();
            return;
        }
        title = dialog->windowTitle();
        shownMessage = dialog->message()->text();
        messageInsideAndShown = dialog->isAncestorOf(dialog->message()) && dialog->message()->isVisible() &&
                                dialog->message()->wordWrap();
        acceptLabel = dialog->chooser()->labelText(QFileDialog::Accept);
        // Moves below the starting directory, so a picker that merely returned `panel.directory`
        // would fail.
        dialog->chooser()->setDirectory(
            QString::fromStdString((home / "Documents/WordAutorecovery").string()));
        buttonTitled(dialog->chooser(), "Choose Recovery Folder")->click();
    });
    QtFolderPicker picker;
    const auto chosen = picker.chooseFolder(panel);
    EXPECT_EQ(title, "Choose Recovery Folder");
    EXPECT_EQ(shownMessage.toStdString(), panel.message);
    EXPECT_TRUE(messageInsideAndShown);
    EXPECT_EQ(acceptLabel, "Choose Recovery Folder");
    ASSERT_TRUE(chosen.has_value());
    // Both paths are resolved first, since a temporary directory may be reached through a symbolic
    // link and be spelled in two ways.
    EXPECT_EQ(std::filesystem::weakly_canonical(*chosen),
              std::filesystem::weakly_canonical(home / "Documents/WordAutorecovery"));

    whenModal([](QWidget* modal) { modal->close(); });
    EXPECT_EQ(picker.chooseFolder(panel), std::nullopt) << "closing the panel chooses nothing";
}

}  // namespace
}  // namespace inkvault
