// Renders the window's screens offscreen into PNG files, one per screen and state, for a reviewer
// to look at: `inkvault_window_screenshots <output folder> [name...]` (every picture without names).
// Each picture starts from a fresh temporary store, seeded by its entry, at a fixed window size.
//
// A screen adds its pictures with one entry each in `screenshots()` below: a file name and what to
// do before the picture is taken (seed the store, refresh, select a section, set a field).
#include <QApplication>
#include <QDialog>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "InkvaultApp/window/ApplicationIcons.hpp"
#include "InkvaultApp/window/FolderPanelDialog.hpp"
#include "InkvaultApp/window/HistoryBrowserWidget.hpp"
#include "InkvaultApp/window/HistoryListRowWidget.hpp"
#include "InkvaultApp/window/OnboardingWidget.hpp"
#include "InkvaultApp/window/SettingsWidget.hpp"
#include "InkvaultApp/window/SharedSmallViewWidget.hpp"
#include "InkvaultApp/window/SnapshotDetailColumnWidget.hpp"
#include "InkvaultApp/window/SnapshotInspectorWidget.hpp"
#include "InkvaultApp/window/SnapshotPreviewWidget.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "tests/window/WindowApplicationFixture.hpp"

namespace inkvault {
namespace {

using testing::WindowApplicationFixture;

/// One picture's stage: the store, the application and what is photographed.
struct Stage {
    // Owned by `render`, which makes it before the stage, so the stores, clock and executors
    // behind it outlive the application and every widget of the picture.
    WindowApplicationFixture& fixture;
    // Launched by `render` from the entry's options. It is declared before `owner` and `picture`,
    // so it is destroyed after both, and a widget held by `owner` never outlives the application
    // whose model it may share.
    std::unique_ptr<InkvaultWindowApplication> application;
    /// The widget photographed; the main window unless an entry chooses another.
    QWidget* subject = nullptr;
    /// A widget the picture needs beside the subject, deleted after it.
    std::unique_ptr<QWidget> owner;
    /// A picture taken while the entry prepared (a modal alert), saved in place of the subject's.
    std::optional<QPixmap> picture;

    // Gives a mutable model from a const stage, so entries can set values on it directly. Such
    // values live in the model alone. The entries set them after `refresh()`, since a later
    // refresh could replace them with what the store holds.
    AppModel& model() const { return *application->model(); }
    /// A refresh of the model, settled.
    void refresh() const { fixture.refresh(application->model()->shared_from_this()); }
    /// A confirmed Word folder, so the window leaves the setup guide.
    void addWordFolder() const {
        // The source type matters: the setup pictures register the same path as `customFolder`
        // instead and stay in the guide. Nothing shows until the next `refresh()`, because this
        // writes to the fixture's store and not to the model.
        fixture.addSource(RecoverySourceType::wordAutoRecoverySuggested,
                          fixture.home / "Documents/WordAutorecovery");
    }
    // Settles before it returns, so a caller can look for the widgets of the new section straight
    // away, as `seedLongHistory` does with `findChild`.
    void select(AppSection section) const {
        model().selectedSection.set(section);
        fixture.settle();
    }
};

// One entry of the list. `render` first calls `options` and launches the application with the
// result, then calls `prepare` on the running window, then takes the picture. What must be in
// place before the window is built, such as a palette or a font, therefore belongs in `options`.
struct Screenshot {
    // Becomes the file name, with ".png" added, and is what the command line's names are compared
    // with. Two entries of one name would write the same file, the later over the earlier.
    std::string name;
    /// Launch options; the default launches a foreground window over the seeded store.
    std::function<WindowApplicationFixture::LaunchOptions()> options;
    // Runs once the window has its size of 1280 by 820 and has settled. It may set the stage's
    // `subject`, `owner` or `picture`; when it sets none of them the main window is photographed.
    std::function<void(Stage&)> prepare;
};

// Builds a new value on each call, so an entry can change its copy, as "startup-failure" does,
// without touching the options of the others.
WindowApplicationFixture::LaunchOptions defaults() {
    WindowApplicationFixture::LaunchOptions options;
    options.trayAvailable = false;  // the offscreen desktop has no tray
    return options;
}

/// A Word history of two snapshots whose newer one is selected, with the changes between their
/// previews and, when given, a recovery operation of the newer one.
void seedReportHistory(Stage& stage, std::optional<RecoveryOperationStatus> operation) {
    auto& fixture = stage.fixture;
    stage.addWordFolder();
    // The older snapshot is an hour old and the newer one two minutes. An operation, when asked
    // for, is 30 seconds old, so it follows the snapshot it recovers.
    const auto history = fixture.addHistory("AutoRecovery save of Quarterly Report");
    const auto older = fixture.addSnapshot(history, fixture.now() - 3600);
    const auto newer = fixture.addSnapshot(history, fixture.now() - 120);
    // The two texts share their title line and "Next steps". Between them the revenue line changes
    // and the risks line goes, and after them three lines are new, so the comparison has changed,
    // removed and added lines to show. The new revenue line is also long enough to need wrapping.
    fixture.savePreview(older.id, SnapshotPreviewKind::text,
                        "Quarterly Report\nRevenue grew 4 percent.\nRisks: supply delays.\nNext steps");
    fixture.savePreview(
        newer.id, SnapshotPreviewKind::text,
        "Quarterly Report\nRevenue grew 6 percent over the quarter, driven by renewals in the "
        "northern region and two new enterprise accounts that closed late in the period.\n"
        "Next steps\nHire two engineers.\nReview pricing in May.\nShip the mobile app.");
    // Without a status no operation is stored at all, which leaves the recovery history of the
    // snapshot empty.
    if (operation) {
        fixture.addOperation(newer, RecoveryOperationKind::recoverThroughWord, *operation,
                             fixture.now() - 30);
    }
    // Comes after all the seeding, so one refresh loads the whole history. No section is selected
    // here: the callers that show the window do that themselves.
    stage.refresh();
}

/// The snapshot detail column on its own, over the model, as the history browser shows it.
SnapshotDetailColumnWidget* detailColumn(Stage& stage) {
    // Made without a parent and handed over as the subject, so `render` deletes it after the
    // picture. It gets the fixture's clock and pasteboard, which keeps ages and copied text within
    // the fixture.
    auto* column =
        new SnapshotDetailColumnWidget(stage.model().shared_from_this(), stage.fixture.mainExecutor,
                                       stage.fixture.clock, stage.fixture.pasteboard);
    column->resize(760, 1100);
    stage.subject = column;
    return column;
}

/// The settings screen on its own, tall enough to show every section.
void settingsScreen(Stage& stage) {
    // Has no parent either; as the stage's subject it is deleted by `render`. The version is a
    // fixed one, so the picture does not change with the build.
    auto* settings = new SettingsWidget(stage.model().shared_from_this(), {}, BundleVersion{"1.4", "88"});
    settings->resize(900, 1300);
    stage.subject = settings;
}

/// Shows the window and serves its loops, so that lists and scroll areas have their sizes.
void showSettled(Stage& stage, QWidget* widget) {
    // Shown first, because Qt lays out a widget fully only once it is visible. Each turn then
    // serves the fixture's work and Qt's events in alternation, since either can queue more for
    // the other. Five turns are a fixed bound: nothing here checks that both have run dry.
    widget->show();
    for (int turn = 0; turn < 5; ++turn) {
        stage.fixture.settle();
        QCoreApplication::processEvents();
    }
}

/// History rows, snapshot rows and source rows, selected and not.
void rowGallery(Stage& stage) {
    // Seeds the store only to fill the model: the rows below are built from the model's histories,
    // snapshots and sources, in the same row views, delegates and widgets that the included window
    // headers provide.
    seedReportHistory(stage, std::nullopt);
    // The parent of the lists and source rows below, and so their owner: deleting the dialog as
    // the subject frees them with it.
    auto* gallery = new QDialog();
    auto* layout = new QVBoxLayout(gallery);
    auto* histories = new RowListView(gallery);
    auto* historyRows = new HistoryListModel(histories);
    histories->setModel(historyRows);
    histories->setItemDelegate(new HistorySummaryRowDelegate(histories, {}));
    std::vector<HistoryListRow> rows;
    // Each history gives two rows: the real one, drawn as selected, and an unselected variant that
    // is unbound and counts a single snapshot. The one seeded history therefore makes two rows.
    for (const auto& summary : stage.model().histories()) {
        rows.push_back({summary.id(), historySummaryRowView(summary, true)});
        auto unbound = summary;
        // A fresh identifier, because the variant stands in the same list as the history it was
        // copied from and rows are looked up by identifier.
        unbound.history.id = UUID::random();
        unbound.history.title = "Document 3";
        unbound.history.bindingState = BindingState::unbound;
        unbound.snapshotCount = 1;
        rows.push_back({unbound.id(), historySummaryRowView(unbound, false)});
    }
    historyRows->setRows(rows);
    layout->addWidget(histories);
    auto* snapshots = new RowListView(gallery);
    auto* snapshotRows = new SnapshotListModel(snapshots);
    snapshots->setModel(snapshotRows);
    snapshots->setItemDelegate(new SnapshotSelectionRowDelegate(snapshots));
    std::vector<SnapshotListRow> snapshotList;
    // Marks as selected just the snapshot the model has selected, so the other snapshot of the
    // seeded history shows the plain look.
    for (const auto& snapshot : stage.model().snapshotsForSelection()) {
        snapshotList.push_back(
            {snapshot.id,
             snapshotSelectionRowView(snapshot, snapshot.id == stage.model().selectedSnapshotID())});
    }
    snapshotRows->setRows(snapshotList);
    layout->addWidget(snapshots);
    // Taken by value: the second row needs the status "needs attention", and changing the copy
    // leaves the model's own source as it was.
    for (auto source : stage.model().recoverySources()) {
        layout->addWidget(makeSourceSummaryRowWidget(source, gallery));
        source.status = RecoverySourceStatus::needsAttention;
        layout->addWidget(makeSourceSummaryRowWidget(source, gallery));
    }
    layout->addStretch(1);
    gallery->resize(640, 560);
    showSettled(stage, gallery);  // the rows are measured at the lists' widths
    // Fixed only after the gallery has been shown and settled. A row's height can depend on the
    // width it wraps at, so a height taken earlier could cut rows off or leave a gap.
    histories->setFixedHeight(histories->contentHeight() + 4);
    snapshots->setFixedHeight(snapshots->contentHeight() + 4);
    stage.subject = gallery;
}

/// A Word history of many snapshots, the newest with a long preview, shown in the window.
HistoryBrowserWidget* seedLongHistory(Stage& stage, int snapshotCount) {
    auto& fixture = stage.fixture;
    stage.addWordFolder();
    // The twelve chapters are between 86,460 and 87,120 seconds old, a little over a day. The
    // thesis, whose newest snapshot is 90 seconds old, is thus the most recently captured history
    // of the list.
    for (int number = 1; number <= 12; ++number) {
        fixture.addSnapshot(fixture.addHistory("Chapter " + std::to_string(number) + " notes"),
                            fixture.now() - 86'400.0 - number * 60.0);
    }
    const auto thesis = fixture.addHistory("AutoRecovery save of Thesis");
    SnapshotRecord newest;
    // Counts down so that the snapshots are added from oldest to newest and `newest` ends up
    // holding the last one. With a count of 1000 the first is 90,000 seconds old and the last 90.
    // The count must be at least 1, since the preview below is saved for `newest`.
    for (int number = snapshotCount; number >= 1; --number) {
        newest = fixture.addSnapshot(thesis, fixture.now() - number * 90.0);
    }
    std::string text;
    for (int line = 1; line <= 30; ++line) {
        text += "Paragraph " + std::to_string(line) +
                " of the thesis, long enough to wrap in the preview at the width of the detail column.\n";
    }
    // Saved for the newest snapshot alone; the others have no preview text.
    fixture.savePreview(newest.id, SnapshotPreviewKind::text, text);
    stage.refresh();
    stage.select(AppSection::wordHistory);
    // Searched only after the section has been selected and settled. The main window owns the
    // browser, so callers use the pointer and never delete it.
    return stage.application->mainWindow().findChild<HistoryBrowserWidget*>();
}

/// The application's icon at the sizes the desktop asks for, and the icon of every symbol the
/// screens name, as the program draws them where the desktop's theme has none.
void iconGallery(Stage& stage) {
    // Parentless like the other galleries and deleted by `render` as the subject; it needs neither
    // the store nor the model.
    auto* gallery = new QDialog();
    auto* layout = new QVBoxLayout(gallery);
    auto* sizes = new QHBoxLayout();
    // The icons stand on a common bottom edge, so the sizes can be compared side by side.
    for (const int size : {128, 64, 48, 32, 22, 16}) {
        auto* icon = new QLabel(gallery);
        icon->setPixmap(applicationIcon().pixmap(size, size));
        sizes->addWidget(icon, 0, Qt::AlignBottom);
    }
    sizes->addStretch(1);
    layout->addLayout(sizes);
    // Goes through the program's own list of symbols, so a symbol added there appears in the
    // picture without a change here.
    for (const auto symbol : knownSymbols()) {
        auto* row = new QHBoxLayout();
        // Draws each symbol twice: with an empty tint, which leaves the colour to `symbolIcon`,
        // and in a fixed blue.
        for (const auto& tint : {std::optional<QColor>(), std::optional<QColor>(QColor(24, 90, 189))}) {
            auto* icon = new QLabel(gallery);
            icon->setPixmap(symbolIcon(symbol, tint, 22).pixmap(22, 22));
            row->addWidget(icon);
        }
        // The length is passed along with the data, so the text need not end in a null character.
        // The label takes the rest of the row's width, which keeps the icons together at the left.
        // It also names the desktop theme's icon that belongs to the symbol.
        row->addWidget(new QLabel(QString::fromUtf8(symbol.data(), static_cast<int>(symbol.size())) + "  (" +
                                      freedesktopIconName(symbol) + ")",
                                  gallery),
                       1);
        layout->addLayout(row);
    }
    gallery->resize(520, 640);
    stage.subject = gallery;
}

/// Four Word histories, newest first Alpha, Beta, Gamma and Delta Notes, in the Word history screen.
struct NotesHistories {
    // Belongs to the main window; valid as long as the stage's application is.
    HistoryBrowserWidget* browser;
    // The history whose trash button `deleteGammaWhile` clicks.
    DocumentHistory gamma;
    // The last of the four, which some entries give a new snapshot to move it past the others
    // while the alert is open.
    DocumentHistory delta;
};

NotesHistories seedNotesHistories(Stage& stage) {
    auto& fixture = stage.fixture;
    stage.addWordFolder();
    NotesHistories notes{nullptr, {}, {}};
    // Grows by ten minutes per history: Alpha is 600 seconds old, Beta 1200, Gamma 1800 and Delta
    // 2400. Seeding them in this order is what makes the list alphabetical when it is sorted
    // newest first.
    double age = 600;
    for (const std::string title : {"Alpha Notes", "Beta Notes", "Gamma Notes", "Delta Notes"}) {
        const auto history = fixture.addHistory(title);
        fixture.addSnapshot(history, fixture.now() - age);
        age += 600;
        if (title == "Gamma Notes") {
            notes.gamma = history;
        } else if (title == "Delta Notes") {
            notes.delta = history;
        }
    }
    stage.refresh();
    stage.select(AppSection::wordHistory);
    // Filled in last, because the browser is looked up after the refresh and the change of
    // section.
    notes.browser = stage.application->mainWindow().findChild<HistoryBrowserWidget*>();
    // The rows need their places on screen before `deleteGammaWhile` can work out where to click.
    showSettled(stage, &stage.application->mainWindow());
    return notes;
}

/// Asks to delete Gamma Notes with its trash button; while the alert is open `meanwhile` changes the
/// store and the window refreshes under it. With `photograph` the window is photographed with the
/// alert over it; then the alert is answered "Delete History".
void deleteGammaWhile(Stage& stage, const NotesHistories& notes, const std::function<void()>& meanwhile,
                      bool photograph) {
    auto* list = notes.browser->historyList();
    // Looks the row up by the history's identifier. Gamma Notes must be listed at this moment, as
    // the result is used directly; in the seeded order it is row 2, counted from 0.
    const auto row = notes.browser->historyRows().indexOf(notes.gamma.id);
    // The button is painted by the row delegate and is no widget of its own, so there is nothing
    // to call `click()` on. The delegate gives the button's rectangle within the row, in the
    // coordinates of the viewport that receives the events.
    const QPoint at =
        HistorySummaryRowDelegate::deleteButtonRect(list->visualRect(list->model()->index(*row, 0))).center();
    for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        // The held buttons describe the state after each event: the left one is down after the
        // press and none is after the release.
        QMouseEvent click(type, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &click);
    }
    // The question opens once the click has been handled: answered from inside its loop.
    QTimer::singleShot(0, [&stage, meanwhile, photograph] {
        // Runs inside the alert's own event loop. It holds the stage by reference and `meanwhile`
        // by copy; `processEvents` below serves it while the caller's stage still exists. With no
        // alert open it changes nothing, and `render` photographs the window as it stands.
        QWidget* alert = QApplication::activeModalWidget();
        if (!alert) {
            return;
        }
        // The order is the point of the scene: the store changes first, the refresh brings the
        // change into the model, and the events then let the list behind the alert redraw, all
        // before the question is answered.
        meanwhile();
        stage.refresh();
        QCoreApplication::processEvents();
        if (photograph) {
            // Grabbing the window does not include the alert, which is a window of its own, so the
            // two pictures are taken apart and joined here.
            QPixmap window = stage.application->mainWindow().grab();
            const QPixmap box = alert->grab();
            QPainter painter(&window);
            // Centres the alert across and leaves a third of the spare height above it. With a
            // window of 1280 by 820 and an alert of 400 by 220 its corner lands at (440, 200).
            painter.drawPixmap((window.width() - box.width()) / 2, (window.height() - box.height()) / 3, box);
            // Painting has to be finished before the pixmap is copied into the stage.
            painter.end();
            stage.picture = window;
        }
        // Found by its exact text, so the label here must follow the one in the alert. If none
        // matches, nothing in this function answers the question.
        for (auto* button : alert->findChildren<QPushButton*>()) {
            if (button->text() == "Delete History") {
                button->click();
            }
        }
    });
    // Serves the queued question and the timer above; the alert's loop runs nested in this call.
    // The settling after it lets the window take in the deletion.
    QCoreApplication::processEvents();
    showSettled(stage, &stage.application->mainWindow());
}

/// The pictures of a list that a refresh changes while a deletion's alert is open, and of the
/// selection of the history screens as the user moves between them.
std::vector<Screenshot> staleListScreenshots() {
    return {
        {"history-delete-alert-over-reordered-list", defaults,
         [](Stage& stage) {
             // Delta's new snapshot moves it from last to first, so the order becomes Delta,
             // Alpha, Beta, Gamma. Row 2, which was clicked as Gamma, is Beta by then, while the
             // question is still about Gamma. The picture shows the alert over that changed list.
             const auto notes = seedNotesHistories(stage);
             deleteGammaWhile(
                 stage, notes, [&] { stage.fixture.addSnapshot(notes.delta, stage.fixture.now()); }, true);
         }},
        {"history-list-focused", defaults,
         [](Stage& stage) {
             const auto notes = seedNotesHistories(stage);
             auto& window = stage.application->mainWindow();
             // Qt gives keyboard focus to a widget only in the active window, so the window is
             // activated first. The Tab reason makes it focus reached by keyboard, which a style
             // may draw differently from focus by mouse.
             window.activateWindow();
             notes.browser->historyList()->setFocus(Qt::TabFocusReason);
             showSettled(stage, &window);
         }},
        {"history-deleted-after-reorder", defaults,
         [](Stage& stage) {
             // The same reordering as with the alert photographed, but the picture is taken after
             // the answer. The list that remains tells whether the deletion went by history or by
             // row: by row it would have hit Beta Notes.
             const auto notes = seedNotesHistories(stage);
             deleteGammaWhile(
                 stage, notes, [&] { stage.fixture.addSnapshot(notes.delta, stage.fixture.now()); }, false);
         }},
        {"history-delete-of-a-history-gone-meanwhile", defaults,
         [](Stage& stage) {
             // The history is deleted straight from the repository while the question is open,
             // behind the window's back, so the answer concerns a history that the store no longer
             // has.
             const auto notes = seedNotesHistories(stage);
             deleteGammaWhile(
                 stage, notes,
                 [&] { stage.fixture.container->historyRepository().deleteHistoryBundle(notes.gamma.id); },
                 false);
         }},
        {"history-excel-selection-after-switching-screens", defaults,
         [](Stage& stage) {
             auto& fixture = stage.fixture;
             stage.addWordFolder();
             const auto budget = fixture.addHistory("AutoRecovery save of Budget");
             // The kind given here puts the snapshot in Excel's history, while Letter below uses
             // the default kind and goes to Word's. Budget is the older of the two, so being
             // newest cannot be why it is selected.
             fixture.addSnapshot(budget, fixture.now() - 3600, "excelRecoveryFile");
             fixture.addSnapshot(fixture.addHistory("AutoRecovery save of Letter"), fixture.now() - 600);
             stage.refresh();
             // Word, Excel, PowerPoint (nothing to select), Excel again; then Word captures a
             // history while Excel's screen is on screen.
             for (const auto section : {AppSection::wordHistory, AppSection::excelHistory,
                                        AppSection::powerPointHistory, AppSection::excelHistory}) {
                 // Each section is shown and settled before the next, so every screen really makes
                 // its own change of selection. Going through them without a pause would only test
                 // the last one.
                 stage.select(section);
                 showSettled(stage, &stage.application->mainWindow());
             }
             // Newest of all and a Word history, added while Excel's screen shows. The picture
             // then tells whether the refresh left Excel's selection alone.
             fixture.addSnapshot(fixture.addHistory("AutoRecovery save of Minutes"), fixture.now());
             stage.refresh();
         }},
    };
}

/// The application's palette and font when a picture began, put back when its owner goes: the
/// pictures of a dark desktop or a larger font change them for their own picture only.
class DesktopLookRestorer final : public QWidget {
  public:
    // A widget only so that it fits the stage's `owner`, which holds a `QWidget`; it is never
    // shown. It takes the look from before the change, not the one in force when it is made.
    DesktopLookRestorer(QPalette palette, QFont font)
        : palette_(std::move(palette)), font_(std::move(font)) {}
    // Runs when `render` resets the owner, after the picture has been taken and while the
    // `QApplication` still exists. The next entry is then launched under the original look.
    ~DesktopLookRestorer() override {
        QApplication::setPalette(palette_);
        QApplication::setFont(font_);
    }

  private:
    QPalette palette_;
    QFont font_;
};

/// Launch options that first change the desktop's look (`change`), remembering the look before in
/// `saved` for the picture's `DesktopLookRestorer`.
std::function<WindowApplicationFixture::LaunchOptions()> withDesktopLook(
    std::shared_ptr<std::pair<QPalette, QFont>> saved, std::function<void()> change) {
    // Nothing is changed until `render` calls the returned function, just before the launch, so
    // the window is built under the new look. The current look is saved before `change` runs; the
    // other way round the changed look would be the one put back.
    return [saved = std::move(saved), change = std::move(change)] {
        *saved = {QApplication::palette(), QApplication::font()};
        change();
        return defaults();
    };
}

/// The Word history with a failed recovery, its count in three digits, shown in the window.
void showReportHistory(Stage& stage) {
    seedReportHistory(stage, RecoveryOperationStatus::failed);
    // A copy is edited and then set as a whole. The number is in the model alone, as the store
    // holds just two snapshots for this history, so it is put in after the refresh that
    // `seedReportHistory` ends with.
    auto histories = stage.model().histories();
    for (auto& summary : histories) {
        summary.snapshotCount = 343;
    }
    stage.model().histories.set(histories);
    stage.select(AppSection::wordHistory);
}

/// The window at its smallest, with a desktop font one step larger and under a dark palette.
std::vector<Screenshot> desktopLookScreenshots() {
    // Relative to the desktop's own font, so 9 points become 10. It reads the size in points,
    // which a font set in pixels does not have.
    const auto larger = [] {
        QFont font = QApplication::font();
        font.setPointSizeF(font.pointSizeF() + 1);
        QApplication::setFont(font);
    };
    // An absolute size, unlike the step above, so these pictures have the same font size whatever
    // the desktop's is.
    const auto twelvePoint = [] {
        QFont font = QApplication::font();
        font.setPointSizeF(12);
        QApplication::setFont(font);
    };
    const auto dark = [] { QApplication::setPalette(testing::darkDesktopPalette()); };
    // Shared by all the entries below and filled anew each time one of them is launched. One pair
    // is enough because the pictures are rendered one after another and each copies it into its
    // own restorer before the next is launched.
    const auto look = std::make_shared<std::pair<QPalette, QFont>>();
    // Must be called by every entry that uses `withDesktopLook`; without it the changed font or
    // palette would stay for the pictures that follow. It takes up the stage's `owner`, so such an
    // entry cannot keep another widget there.
    const auto restoring = [look](Stage& stage) {
        stage.owner = std::make_unique<DesktopLookRestorer>(look->first, look->second);
    };
    return {
        {"history-detail-minimum-size", defaults,
         [](Stage& stage) {
             showReportHistory(stage);
             // Resized after the content is in place; the turns that `render` serves before the
             // picture lay the window out again at this size.
             stage.application->mainWindow().resize(1100, 779);
         }},
        {"history-detail-larger-font", withDesktopLook(look, larger),
         [restoring](Stage& stage) {
             restoring(stage);
             showReportHistory(stage);
         }},
        {"history-detail-minimum-size-larger-font", withDesktopLook(look, larger),
         [restoring](Stage& stage) {
             restoring(stage);
             showReportHistory(stage);
             stage.application->mainWindow().resize(1100, 779);
         }},
        {"history-detail-minimum-size-12pt", withDesktopLook(look, twelvePoint),
         [restoring](Stage& stage) {
             restoring(stage);
             showReportHistory(stage);
             stage.application->mainWindow().resize(1100, 779);
         }},
        {"history-list-narrowed-12pt", withDesktopLook(look, twelvePoint),
         [restoring](Stage& stage) {
             restoring(stage);
             auto& fixture = stage.fixture;
             for (const std::string title : {"Quarterly report for the northern region, second draft",
                                             "Minutes of the planning meeting", "Budget"}) {
                 // Two hours old, so the report seeded next, at two minutes, is the newer history.
                 // Long and short titles together show how the rows cope with little width.
                 fixture.addSnapshot(fixture.addHistory(title), fixture.now() - 7200);
             }
             // Called after the titles above are stored, since its refresh is the one that loads
             // them too.
             showReportHistory(stage);
             auto& window = stage.application->mainWindow();
             showSettled(stage, &window);
             // The splitter dragged to the list's narrowest width.
             auto* browser = window.findChild<HistoryBrowserWidget*>();
             auto* split = browser->findChild<QSplitter*>();
             // Asks for no width for the list and all of it for the other pane, and leaves it to
             // the splitter to hold the list at its minimum. The splitter's own width is only
             // meaningful because the window was settled before.
             split->setSizes({0, split->width()});
             showSettled(stage, &window);
         }},
        {"setup-dark", withDesktopLook(look, dark),
         [restoring](Stage& stage) {
             restoring(stage);
             // No folder is added, so the window stays in the setup guide.
             stage.refresh();
         }},
        {"setup-dark-word-step-lost", withDesktopLook(look, dark),
         [restoring](Stage& stage) {
             restoring(stage);
             stage.fixture.addSource(RecoverySourceType::customFolder,
                                     stage.fixture.home / "Documents/WordAutorecovery");
             stage.refresh();
             // Set after the refresh, directly on the model, to bring up the guide's Word step for
             // the folder just added.
             stage.model().pendingInitialWordSetup.set(true);
             showSettled(stage, &stage.application->mainWindow());
             // Found by its exact text, in lower case. The window was settled first, so the
             // buttons of the step exist by now; without a match the picture shows the step with
             // its help still closed.
             for (auto* button : stage.application->mainWindow().findChildren<QPushButton*>()) {
                 if (button->text() == "i am lost") {
                     button->click();
                 }
             }
         }},
        {"history-detail-dark", withDesktopLook(look, dark),
         [restoring](Stage& stage) {
             restoring(stage);
             showReportHistory(stage);
         }},
        // The red "Remove", the orange sentences and badges, the fixed cards and the symbols under a
        // dark palette; an action's error in the banner.
        {"watched-locations-dark", withDesktopLook(look, dark),
         [restoring](Stage& stage) {
             restoring(stage);
             stage.addWordFolder();
             const auto troubled = stage.fixture.addSource(RecoverySourceType::customFolder,
                                                           stage.fixture.home / "Shared/Recovery");
             // Written to the store, unlike the error message below, so it has to come before the
             // refresh that loads it. The three empty values give no further details of the state.
             stage.fixture.container->recoverySourceRepository().updateStatus(
                 troubled.id, RecoverySourceStatus::needsAttention, "unreadable",
                 "Quillstash could not read this recovery folder.", std::nullopt, std::nullopt, std::nullopt);
             stage.refresh();
             stage.model().lastErrorMessage.set(
                 "\"Quarterly Report\" is no longer in Quillstash, so nothing was deleted.");
             stage.select(AppSection::watchedLocations);
         }},
    };
}

// Only collects the entries; their functions run later in `render`, so listing a picture that the
// command line leaves out costs next to nothing. Add a picture here, or in one of the two lists
// appended below when it belongs to their subject.
std::vector<Screenshot> screenshots() {
    std::vector<Screenshot> all{
        {"history-many-snapshots-scrolled", defaults,
         [](Stage& stage) {
             auto* browser = seedLongHistory(stage, 1000);
             showSettled(stage, &stage.application->mainWindow());
             // Expanded and settled before any scroll position is set, because the longer preview
             // changes the height of the column and with it the ranges of the scroll bars.
             browser->snapshotDetail()->preview()->expandButton()->click();
             showSettled(stage, &stage.application->mainWindow());
             auto* snapshots = browser->snapshotList()->verticalScrollBar();
             snapshots->setValue(snapshots->maximum() / 2);
             // The detail column scrolled as one: the snapshots box at its top, the preview below.
             auto* detail = browser->detailScroll()->verticalScrollBar();
             const QWidget* box = browser->snapshotList()->parentWidget();
             // Scrolls to the box's place within the scrolled content, less 8 pixels so that a
             // strip above it stays visible: a box at 300 gives 292. A box nearer to the top than
             // 8 gives a negative value, which the scroll bar raises to its minimum.
             detail->setValue(box->mapTo(browser->detailScroll()->widget(), QPoint(0, 0)).y() - 8);
             // A refresh that changes nothing leaves both where they are.
             stage.refresh();
         }},
        {"history-delete-alert", defaults,
         [](Stage& stage) {
             auto* browser = seedLongHistory(stage, 3);
             // The row's rectangle is read below, so the list must have been laid out first.
             showSettled(stage, &stage.application->mainWindow());
             auto* list = browser->historyList();
             const QRect slot = list->visualRect(list->model()->index(0, 0));
             const QPoint at = HistorySummaryRowDelegate::deleteButtonRect(slot).center();
             for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                 // Press and release go to the viewport for the same reason as in
                 // `deleteGammaWhile`: the trash button is drawn by the delegate.
                 QMouseEvent click(type, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                                   type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                   Qt::NoModifier);
                 QApplication::sendEvent(list->viewport(), &click);
             }
             // The alert is modal: it is photographed and dismissed with Escape from inside its loop.
             QTimer::singleShot(0, [&stage] {
                 if (QWidget* alert = QApplication::activeModalWidget()) {
                     // Kept as the stage's picture because the alert is gone by the time `render`
                     // saves. Escape then dismisses it without the answer that deletes, so the
                     // history stays.
                     stage.picture = alert->grab();
                     QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                     QApplication::sendEvent(alert, &escape);
                 }
             });
             // Serves the alert and the timer here; only when the alert has been dismissed does
             // the entry return to `render`.
             QCoreApplication::processEvents();
         }},
        {"settings-cleanup-info-popover", defaults,
         [](Stage& stage) {
             stage.addWordFolder();
             stage.refresh();
             auto* settings =
                 new SettingsWidget(stage.model().shared_from_this(), {}, BundleVersion{"1.4", "88"});
             settings->resize(900, 900);
             // Kept as the owner and not as the subject, because the subject is the popover.
             // `render` deletes the subject first and the settings screen after it.
             stage.owner.reset(settings);
             showSettled(stage, settings);
             for (auto* info : settings->findChildren<InfoPopoverButtonWidget*>()) {
                 // Chosen by its title, as the screen may have several such buttons. If none
                 // carries it, the subject stays unset and the main window is photographed
                 // instead.
                 if (info->info().title == "Recovery Artifact Cleanup") {
                     info->click();
                     stage.subject = info->popover();
                 }
             }
         }},
        {"setup-confirm-hint", defaults,
         [](Stage& stage) {
             stage.fixture.addSource(RecoverySourceType::customFolder,
                                     stage.fixture.home / "Documents/WordAutorecovery");
             stage.refresh();
             stage.model().awaitingInitialMonitoringEnable.set(true);
             showSettled(stage, &stage.application->mainWindow());
             OnboardingWidget* onboarding = nullptr;
             for (auto* area : stage.application->mainWindow().findChildren<QScrollArea*>()) {
                 // Keeps the first scroll area that is the setup guide and passes over the others.
                 // The guide must be in the window here, since its scroll bar is used without a
                 // further test.
                 onboarding = onboarding ? onboarding : dynamic_cast<OnboardingWidget*>(area);
             }
             onboarding->verticalScrollBar()->setValue(onboarding->verticalScrollBar()->maximum());
         }},
        {"setup-locked-after-resize", defaults,
         [](Stage& stage) {
             stage.refresh();
             auto& window = stage.application->mainWindow();
             showSettled(stage, &window);
             // Goes to a smaller size and back to the 1280 by 820 that `render` started with.
             // Settling in between makes the smaller layout really happen, so anything left over
             // from it would show in the last one.
             window.resize(1100, 760);
             showSettled(stage, &window);
             window.resize(1280, 820);
             showSettled(stage, &window);
         }},
        {"folder-panel-message", defaults,
         [](Stage& stage) {
             auto* panel = new FolderPanelDialog(
                 {.prompt = "Choose Recovery Folder",
                  .message =
                      "Choose the folder Word uses for AutoRecover files. Quillstash watches that folder "
                      "and keeps every version Word writes there, so pick the same folder in Word's "
                      "File Locations.",
                  .directory = stage.fixture.home,
                  .canCreateDirectories = true});
             // Shown by `render` with a plain `show()`, so no modal loop waits for a choice, and
             // deleted by it afterwards.
             stage.subject = panel;
         }},
        {"status-during-change", defaults,
         [](Stage& stage) {
             stage.addWordFolder();
             stage.refresh();
             stage.select(AppSection::status);
             // The screen must be up before the state changes below, so that its badge is updated
             // in place and not built with the new text from the start.
             showSettled(stage, &stage.application->mainWindow());
             // The switch turns on while the screen shows: the badge takes its new, longer text.
             stage.model().monitoringTransitionState.set(MonitoringTransitionState::enabling);
             ServiceState state = stage.model().serviceState();
             state.aggregateStatus = AggregateMonitoringStatus::needsAttention;
             stage.model().serviceState.set(state);
         }},
        {"startup-failure",
         [] {
             // The one entry that differs in its launch options and prepares nothing: the failure
             // is given to the launch, and the picture is of the window that the launch leaves.
             auto options = defaults();
             options.containerFailure =
                 "The metadata database could not be opened: database disk image is malformed";
             options.environment = {{"INKVAULT_STORAGE_ROOT", "/home/sam/.local/share/Inkvault"}};
             return options;
         },
         [](Stage&) {}},
        {"root-loading", defaults, [](Stage&) {}},
        {"root-onboarding", defaults, [](Stage& stage) { stage.refresh(); }},
        {"root-error-banner", defaults,
         [](Stage& stage) {
             stage.addWordFolder();
             stage.refresh();
             stage.model().lastErrorMessage.set(
                 "Quillstash couldn't create /home/sam/Documents/WordAutorecovery "
                 "automatically. Choose another folder if needed.");
         }},
        {"root-cleanup-banner", defaults,
         [](Stage& stage) {
             stage.addWordFolder();
             stage.refresh();
             RecoveryArtifactCleanupSummary summary;
             summary.advisoryState = RecoveryArtifactCleanupAdvisoryState::cleanupFailed;
             // The summary is set on the model alone; no artifact in the store has failed.
             summary.failedCount = 2;
             stage.model().recoveryArtifactCleanupSummary.set(summary);
         }},
        {"root-info-banner", defaults,
         [](Stage& stage) {
             stage.addWordFolder();
             stage.refresh();
             stage.model().bannerMessage.set("Added recovery folder.");
         }},
        {"about-panel", defaults,
         [](Stage& stage) {
             stage.application->showAboutPanel();
             // The application owns this panel, so `render` leaves it out when it deletes the
             // subject.
             stage.subject = stage.application->aboutPanel();
         }},
        {"application-icons", defaults, iconGallery},
        {"setup-building-blocks", defaults,
         [](Stage& stage) {
             auto* gallery = new QDialog();
             gallery->setObjectName("SetupBuildingBlocksGallery");
             auto* layout = new QVBoxLayout(gallery);
             auto* badges = new QHBoxLayout();
             for (const int number : {1, 2, 3}) {
                 badges->addWidget(new OnboardingStepBadge(number, gallery));
             }
             badges->addStretch(1);
             layout->addLayout(badges);
             // The same row twice with either value of its flag, so both looks stand one above the
             // other.
             layout->addWidget(new SetupStatusRow(1, "Create the Word AutoRecovery folder", true, gallery));
             layout->addWidget(new SetupStatusRow(2, "Point Word at the folder", false, gallery));
             layout->addWidget(new RecommendedPathPill("/home/sam/Documents/WordAutorecovery", gallery));
             auto* card = new TitledSetupPanel(TitledSetupPanel::Kind::helpTroubleshootingCard,
                                               "Word does not save AutoRecover files", gallery);
             card->contentLayout()->addWidget(makeHelpSectionTitle("Check Word's settings", card));
             card->contentLayout()->addWidget(makeHelpStepList(
                 {"Open Word's Preferences.", "Choose Save.", "Turn on AutoRecover."}, card));
             card->contentLayout()->addWidget(
                 makeHelpBullet("Word writes AutoRecover files only while a "
                                "document has unsaved changes.",
                                card));
             layout->addWidget(card);
             auto* locked = new TitledSetupPanel(TitledSetupPanel::Kind::onboardingInsetPanel,
                                                 "Confirm and enable", gallery);
             locked->contentLayout()->addWidget(new QLabel("Enable monitoring once Word is set up.", locked));
             locked->setMinimumHeight(110);
             (new OnboardingStepAvailability(locked, "Finish step 2 first"))->setEnabled(false);
             layout->addWidget(locked);
             gallery->resize(640, 640);
             stage.subject = gallery;
         }},
        {"snapshot-detail-failed-recovery", defaults,
         [](Stage& stage) {
             seedReportHistory(stage, RecoveryOperationStatus::failed);
             // Clicked before the column is shown; `render` shows it with the section already
             // switched to its other state.
             detailColumn(stage)->recoveryHistory()->header()->click();
         }},
        {"snapshot-detail-expanded-copied", defaults,
         [](Stage& stage) {
             seedReportHistory(stage, RecoveryOperationStatus::completed);
             auto* column = detailColumn(stage);
             column->preview()->expandButton()->click();
             // Copies into the fixture's pasteboard, which `detailColumn` passed in, and leaves
             // the button in the state that follows a copy.
             column->preview()->copyButton()->click();
         }},
        {"snapshot-detail-preview-unavailable", defaults,
         [](Stage& stage) {
             seedReportHistory(stage, std::nullopt);
             // The lines are emptied and the error set after seeding, since the seeded snapshot
             // does have a preview. The column is made last and so starts from these values.
             stage.model().selectedSnapshotPreviewLines.set({});
             stage.model().selectedSnapshotPreviewError.set(
                 "This snapshot did not contain readable preview text.");
             stage.model().recoverThroughWordIsRunning.set(true);
             detailColumn(stage);
         }},
        {"snapshot-detail-no-selection", defaults,
         [](Stage& stage) {
             stage.addWordFolder();
             stage.refresh();
             // With a folder but no history there is no snapshot that could be selected.
             detailColumn(stage);
         }},
        {"history-and-source-rows", defaults, rowGallery},
        {"settings-cleanup-and-statistics", defaults,
         [](Stage& stage) {
             stage.addWordFolder();
             stage.refresh();
             RecoveryArtifactCleanupSummary waiting;  // a folder needs the user before cleanup goes on
             waiting.advisoryState = RecoveryArtifactCleanupAdvisoryState::actionRequired;
             waiting.staleTrackedArtifactCount = 3;
             waiting.hasNonReadySources = true;
             stage.model().recoveryArtifactCleanupSummary.set(waiting);
             auto state = stage.model().serviceState();
             // Changed on a copy of the state, which is then set as a whole; the fields not named
             // here keep what the refresh loaded.
             state.helperRegistrationState = HelperRegistrationState::requiresApproval;
             stage.model().serviceState.set(state);
             settingsScreen(stage);
         }},
        {"settings-statistics-error", defaults,
         [](Stage& stage) {
             // Arranged before the refresh, because it is the refresh that asks for the statistics
             // and meets the failure.
             stage.fixture.services->fail("loadMaintenanceStats", "The metadata database is locked.");
             stage.refresh();
             settingsScreen(stage);
         }},
        {"setup-word-step", defaults,
         [](Stage& stage) {
             stage.fixture.addSource(RecoverySourceType::customFolder,
                                     stage.fixture.home / "Documents/WordAutorecovery");
             stage.refresh();
             // This flag selects the Word step; the confirm step of the next entry has the same
             // folder but sets `awaitingInitialMonitoringEnable` instead.
             stage.model().pendingInitialWordSetup.set(true);
         }},
        {"setup-confirm-step", defaults,
         [](Stage& stage) {
             stage.fixture.addSource(RecoverySourceType::customFolder,
                                     stage.fixture.home / "Documents/WordAutorecovery");
             stage.refresh();
             stage.model().awaitingInitialMonitoringEnable.set(true);
             ServiceState state = stage.model().serviceState();
             state.helperRegistrationState = HelperRegistrationState::requiresApproval;
             stage.model().serviceState.set(state);
         }},
        {"status-approval-and-events", defaults,
         [](Stage& stage) {
             stage.addWordFolder();
             stage.fixture.setMonitoringEnabled(true);
             stage.refresh();
             std::vector<HealthEvent> events;
             // One event a minute, the newest first: number 1 is 60 seconds old and number 10 is
             // 600. They are put into the model in that order and never stored.
             for (int number = 1; number <= 10; ++number) {
                 HealthEvent event;
                 event.id = UUID::random();
                 event.message = "Captured WordAutorecovery snapshot " + std::to_string(number) + ".";
                 event.createdAt = stage.fixture.now().addingTimeInterval(-60.0 * number);
                 events.push_back(event);
             }
             stage.model().recentEvents.set(events);
             ServiceState state = stage.model().serviceState();
             state.aggregateStatus = AggregateMonitoringStatus::uncertain;
             state.helperRegistrationState = HelperRegistrationState::requiresApproval;
             stage.model().serviceState.set(state);
             stage.select(AppSection::status);
         }},
        {"watched-locations-legacy-folder", defaults,
         [](Stage& stage) {
             stage.fixture.addSource(RecoverySourceType::customFolder,
                                     stage.fixture.home / "Documents/WordAutorecovery");
             // A second source beside the ordinary folder, at the place inside Word's own
             // container and without permission, so the screen shows both kinds of card together.
             stage.fixture.addSource(
                 RecoverySourceType::wordAutoRecoverySuggested,
                 stage.fixture.home /
                     "Library/Containers/com.microsoft.Word/Data/Library/Preferences/AutoRecovery",
                 true, RecoverySourceStatus::needsPermission);
             stage.refresh();
             stage.select(AppSection::watchedLocations);
         }},
        {"history-word-grouped", defaults,
         [](Stage& stage) {
             stage.addWordFolder();
             const auto report = stage.fixture.addHistory("AutoRecovery save of Quarterly Report");
             const auto snapshot =
                 stage.fixture.addSnapshot(report, stage.fixture.now().addingTimeInterval(-300));
             stage.fixture.savePreview(snapshot.id, SnapshotPreviewKind::text,
                                       "Quarterly report\nRevenue grew.");
             // Newer than the report's snapshot, which is five minutes old, and with a generic
             // title and no preview, so the list holds a named and an unnamed document.
             stage.fixture.addSnapshot(stage.fixture.addHistory("Document 3"), stage.fixture.now());
             stage.refresh();
             stage.select(AppSection::wordHistory);
         }},
    };
    for (auto& shot : staleListScreenshots()) {
        all.push_back(std::move(shot));
    }
    // One picture for each section the enumeration has, so a new section gets its picture without
    // an entry. The section is captured by value because the function runs long after this loop
    // has ended.
    for (const AppSection section : allCases<AppSection>()) {
        all.push_back({"section-" + std::string(rawValue(section)), defaults, [section](Stage& stage) {
                           stage.addWordFolder();
                           stage.refresh();
                           stage.select(section);
                       }});
    }
    for (auto& shot : desktopLookScreenshots()) {
        all.push_back(std::move(shot));
    }
    return all;
}

// Takes one picture from launch to file and tells whether the file was written. Everything it
// makes is local to the call, so no picture sees the store or the windows of another.
bool render(const Screenshot& shot, const std::filesystem::path& folder) {
    WindowApplicationFixture fixture;
    // The entry's options are evaluated here, before the launch, which is when `withDesktopLook`
    // changes the palette or the font.
    Stage stage{fixture, fixture.launch(shot.options()), nullptr, nullptr, std::nullopt};
    stage.application->applicationDidFinishLaunching();
    stage.application->mainWindow().resize(1280, 820);
    fixture.settle();
    shot.prepare(stage);
    QWidget* subject = stage.subject ? stage.subject : &stage.application->mainWindow();
    subject->show();
    // Served again even when the entry has settled the window itself, because it may have changed
    // the model, the size or the subject as its last step.
    for (int turn = 0; turn < 5; ++turn) {
        fixture.settle();
        QCoreApplication::processEvents();
    }
    const auto file = folder / (shot.name + ".png");
    // A picture taken during the preparation wins over the subject, whose alert is closed by now.
    const QPixmap picture = stage.picture ? *stage.picture : subject->grab();
    const bool saved = picture.save(QString::fromStdString(file.string()), "PNG");
    // Deletes what the entry made for itself. The main window is never the stage's subject, only
    // the fallback, and the about panel is left to the application that owns it.
    if (stage.subject && stage.subject != stage.application->aboutPanel()) {
        delete stage.subject;
    }
    // After the subject and before the application goes: an owner may be the screen that the
    // subject came from, or the restorer of the desktop's look.
    stage.owner.reset();
    std::cout << (saved ? file.string() : "could not write " + file.string()) << '\n';
    return saved;
}

}  // namespace
}  // namespace inkvault

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Made after the platform is set, because Qt picks its platform plugin while this is
    // constructed. It also takes Qt's own options out of the arguments, so they are counted only
    // afterwards.
    QApplication application(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: inkvault_window_screenshots <output folder> [name...]\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    // Empty when only the folder is given, which selects every picture. The check above guarantees
    // at least two arguments, so the range is valid.
    const std::vector<std::string> only(argv + 2, argv + argc);
    bool allSaved = true;
    int rendered = 0;
    for (const auto& shot : inkvault::screenshots()) {
        // Names must match in full. A name that matches nothing is passed over without a message
        // as long as another one matches.
        if (!only.empty() && std::find(only.begin(), only.end(), shot.name) == only.end()) {
            continue;
        }
        // `render` stands on the left so that it runs for each picture: after `&&` it would be
        // skipped once one file could not be written.
        allSaved = inkvault::render(shot, folder) && allSaved;
        ++rendered;
    }
    // Kept apart from a failed write: 2 means that the arguments led to no picture, 1 that at
    // least one file was not saved.
    if (rendered == 0) {
        std::cerr << "no picture has those names\n";
        return 2;
    }
    return allSaved ? 0 : 1;
}
