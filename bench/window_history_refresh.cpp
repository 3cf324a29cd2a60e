// One refresh of the window's history browser over a history of 1,000 snapshots, on Qt's offscreen
// platform, beside the same refresh without a window and beside the snapshot list as it was made
// before (a row widget per snapshot).
//
//   bench_window_history_refresh [repetitions (default 15)]
//
// The store holds one Word history of 1,000 snapshots, the newest with a 200-line preview, and 20
// other histories. A figure is the median wall time of one refresh of the application model (its
// reads of the store, its writes of the published fields and all that the observers do on them)
// and of the event loop's turns after it until the window has laid out and painted what changed:
//   no window         the refresh alone: the floor
//   history browser   the browser at 1280 × 820 with the newest snapshot selected and its preview
//                     expanded: lists as item models updated in place, each part redrawn only when
//                     what it shows changed
//   widget per row    the snapshot list alone as it was made before (a rounded frame with two
//                     labels per snapshot in a scroll area), made again whenever the list of
//                     snapshots or the selection changed: a lower bound of the former browser's
//                     cost, whose other parts were also made again on every refresh
// Each is measured for a refresh that changes nothing and for one after a capture (a new snapshot
// at the top of the history).

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "InkvaultApp/views/HistoryListRowRules.hpp"
#include "InkvaultApp/window/HistoryBrowserWidget.hpp"
#include "InkvaultApp/window/SnapshotDetailColumnWidget.hpp"
#include "InkvaultApp/window/SnapshotPreviewWidget.hpp"
#include "InkvaultApp/window/ViewStyle.hpp"
#include "tests/app/AppModelFixture.hpp"

namespace {

using namespace inkvault;
using SteadyClock = std::chrono::steady_clock;

constexpr int snapshotCount = 1000;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

class NoAlerts final : public Alerts {
  public:
    std::size_t show(const AlertContent& alert) override { return alert.cancelButton.value_or(0); }
};

/// The snapshot list as it was made before: a widget per row, all made again on every change.
class WidgetPerRowList final : public QScrollArea {
  public:
    explicit WidgetPerRowList(std::shared_ptr<AppModel> model) : model_(std::move(model)) {
        setWidgetResizable(true);
        auto* content = new QWidget;
        rows_ = new QVBoxLayout(content);
        rows_->setContentsMargins(8, 8, 8, 8);
        rows_->setSpacing(8);
        rows_->setAlignment(Qt::AlignTop);
        setWidget(content);
        observation_ = model_->observe([this](AppModelField field) {
            if (field == AppModelField::snapshotsForSelection || field == AppModelField::selectedSnapshotID) {
                render();
            }
        });
        render();
    }

  private:
    void render() {
        auto shown = std::make_pair(model_->snapshotsForSelection(), model_->selectedSnapshotID());
        if (shown_ == shown) {
            return;
        }
        shown_ = std::move(shown);
        clearLayout(rows_);
        for (const SnapshotRecord& snapshot : shown_->first) {
            const auto row = snapshotSelectionRowView(snapshot, snapshot.id == shown_->second);
            auto* frame = new QFrame;
            styleRoundedFrame(frame, QStringLiteral("HistoryRow"), row.chrome.fill, 10, row.chrome.outline);
            auto* column = new QVBoxLayout(frame);
            column->setContentsMargins(10, 10, 10, 10);
            column->setSpacing(4);
            column->addWidget(makeViewLabel(qText(row.fileName), TextStyle::body));
            column->addWidget(
                makeViewLabel(qText(row.capturedAtText), TextStyle::caption, ViewColor::secondary));
            rows_->addWidget(frame);
        }
    }

    std::shared_ptr<AppModel> model_;
    AppModel::Observation observation_;
    QVBoxLayout* rows_;
    std::optional<std::pair<std::vector<SnapshotRecord>, std::optional<UUID>>> shown_;
};

/// Turns of the event loop until layouts and paints have run out.
void settleWindow() {
    for (int turn = 0; turn < 12; ++turn) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

struct Figures {
    double unchanged = 0;
    double captured = 0;
};

/// Medians of `repetitions` refreshes of each kind over a store of its own, with `window` shown.
Figures measure(int repetitions,
                const std::function<std::unique_ptr<QWidget>(testing::AppModelFixture&,
                                                             std::shared_ptr<AppModel>)>& makeWindow) {
    testing::AppModelFixture fixture;
    fixture.addSource(RecoverySourceType::wordAutoRecoverySuggested,
                      fixture.home / "Documents/WordAutorecovery");
    for (int number = 0; number < 20; ++number) {
        fixture.addSnapshot(fixture.addHistory("Notes " + std::to_string(number)),
                            fixture.now() - 90'000.0 - number);
    }
    const auto thesis = fixture.addHistory("Thesis");
    SnapshotRecord newest;
    for (int number = snapshotCount; number >= 1; --number) {
        newest = fixture.addSnapshot(thesis, fixture.now() - number * 60.0);
    }
    std::string text;
    for (int line = 1; line <= 200; ++line) {
        text += "Line " + std::to_string(line) + " of the thesis, as Word last saved it.\n";
    }
    fixture.savePreview(newest.id, SnapshotPreviewKind::text, text);
    auto model = fixture.makeModel();
    fixture.refresh(model);  // start-up maintenance runs in the first one
    fixture.run(model, model->selectHistory(thesis.id));
    std::unique_ptr<QWidget> window = makeWindow(fixture, model);
    if (window) {
        window->resize(1280, 820);
        window->show();
        settleWindow();
    }
    fixture.refresh(model);
    settleWindow();

    const auto timedRefresh = [&] {
        const auto start = SteadyClock::now();
        fixture.refresh(model);
        settleWindow();
        return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    };
    std::vector<double> unchanged, captured;
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        unchanged.push_back(timedRefresh());
    }
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        fixture.addSnapshot(thesis, fixture.now() + repetition + 1.0);
        captured.push_back(timedRefresh());
    }
    if (model->snapshotsForSelection().size() != static_cast<std::size_t>(snapshotCount + repetitions)) {
        std::fprintf(stderr, "the history shows %zu snapshots, not %d\n",
                     model->snapshotsForSelection().size(), snapshotCount + repetitions);
        std::exit(1);
    }
    return {median(unchanged), median(captured)};
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    NoAlerts alerts;

    const Figures floor = measure(repetitions, [](auto&, auto) { return std::unique_ptr<QWidget>(); });
    const Figures browser =
        measure(repetitions, [&alerts](testing::AppModelFixture& fixture, std::shared_ptr<AppModel> model) {
            auto view = std::make_unique<HistoryBrowserWidget>(
                model, QuillstashKind::word, fixture.mainExecutor, fixture.clock, fixture.pasteboard, alerts);
            view->snapshotDetail()->preview()->expandButton()->click();
            return std::unique_ptr<QWidget>(std::move(view));
        });
    const Figures widgets =
        measure(repetitions, [](testing::AppModelFixture&, std::shared_ptr<AppModel> model) {
            return std::unique_ptr<QWidget>(std::make_unique<WidgetPerRowList>(std::move(model)));
        });

    std::printf("One refresh of a history of %d snapshots, offscreen, medians of %d runs (ms)\n",
                snapshotCount, repetitions);
    std::printf("%-18s %14s %14s\n", "", "nothing new", "one captured");
    std::printf("%-18s %14.2f %14.2f\n", "no window (floor)", floor.unchanged, floor.captured);
    std::printf("%-18s %14.2f %14.2f\n", "history browser", browser.unchanged, browser.captured);
    std::printf("%-18s %14.2f %14.2f\n", "widget per row", widgets.unchanged, widgets.captured);
    std::printf("window's share over the floor: browser %+.2f / %+.2f, widget per row %+.2f / %+.2f\n",
                browser.unchanged - floor.unchanged, browser.captured - floor.captured,
                widgets.unchanged - floor.unchanged, widgets.captured - floor.captured);
    return 0;
}
