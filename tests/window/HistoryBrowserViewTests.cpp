/*
 * Tests the history browser for one application, Word, on a shared AppModel: each test puts
 * histories into the model and reads back what the view lists, filters or selects. The list tests
 * set summaries straight on the model, while the deletion test stores a history through the
 * fixture so that the request can reach the counted service calls. Checks on the selection and on
 * service calls come after fixture.settle(), and checks on shown labels after
 * test::settleWidgets().
 */
#include <QLineEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include "InkvaultApp/window/HistoryBrowserView.hpp"
#include "InkvaultApp/window/HistoryListRowWidgets.hpp"
#include "tests/app/AppModelFixture.hpp"
#include "tests/window/ScreenTestSupport.hpp"

namespace inkvault {
namespace {

using testing::AppModelFixture;

// Answers at once with the index of a button and keeps each alert for inspection. The index counts
// along the alert's button list, so with "Delete History" and "Cancel" the preset 1 cancels.
class RecordingAlerts final : public Alerts {
  public:
    std::size_t show(const AlertContent& alert) override {
        shown.push_back(alert);
        return answer;
    }
    std::vector<AlertContent> shown;
    std::size_t answer = 1;
};

// The defaults give a Word history that falls under the recoveryFilename filter. The random id
// makes two summaries with equal titles distinct histories.
HistorySummary summary(std::string title, BindingState state = BindingState::lowConfidence,
                       std::vector<std::string> kinds = {"wordRecoveryFile"}) {
    HistorySummary result;
    result.history.id = UUID::random();
    result.history.title = std::move(title);
    result.history.bindingState = state;
    result.snapshotCount = 2;
    result.sourceKinds = std::move(kinds);
    return result;
}

std::vector<std::string> titles(const std::vector<HistorySummary>& histories) {
    std::vector<std::string> result;
    for (const auto& entry : histories) {
        result.push_back(entry.history.title);
    }
    return result;
}

class HistoryBrowserViewTest : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order, so the view goes before the alerts, model and
    // fixture it was built from.
    AppModelFixture fixture;
    std::shared_ptr<AppModel> model = fixture.makeModel();
    RecordingAlerts alerts;
    HistoryBrowserView view{model,         QuillstashKind::word, fixture.mainExecutor,
                            fixture.clock, fixture.pasteboard,   alerts};
};

TEST_F(HistoryBrowserViewTest, GroupingFiltersAppearWithTwoKindsOfGrouping) {
    using enum BindingFilterOption;
    model->histories.set({summary("A"), summary("B")});
    EXPECT_TRUE(view.shownFilters().empty());
    EXPECT_EQ(titles(view.shownHistories()), (std::vector<std::string>{"A", "B"}));

    // One low-confidence and one high-confidence history make two kinds, hence "all" plus one
    // filter for each. With the two low-confidence ones above, a choice would separate nothing.
    model->histories.set({summary("A"), summary("Same", BindingState::highConfidence)});
    EXPECT_EQ(view.shownFilters(), (std::vector<BindingFilterOption>{all, strongMatch, recoveryFilename}));
    test::button(&view, "Same Document")->click();
    EXPECT_EQ(view.filter(), strongMatch);
    EXPECT_EQ(titles(view.shownHistories()), (std::vector<std::string>{"Same"}));
}

TEST_F(HistoryBrowserViewTest, AFilterWithoutHistoriesShowsEverythingAndComesBack) {
    using enum BindingFilterOption;
    const auto grouped = summary("Grouped");
    const auto same = summary("Same", BindingState::highConfidence);
    model->histories.set({grouped, same, summary("Alone", BindingState::unbound)});
    view.setFilter(notGrouped);
    EXPECT_EQ(titles(view.shownHistories()), (std::vector<std::string>{"Alone"}));

    // No history matches the chosen filter now, so the list falls back to all rows and "All" is
    // drawn as checked while filter() still reports the choice. It takes effect again below as
    // soon as an unbound history is back.
    model->histories.set({grouped, same});
    EXPECT_EQ(view.filter(), notGrouped) << "the choice is kept";
    EXPECT_EQ(titles(view.shownHistories()), (std::vector<std::string>{"Grouped", "Same"}));
    test::settleWidgets();
    ASSERT_NE(test::button(&view, "All"), nullptr);
    EXPECT_TRUE(test::button(&view, "All")->isChecked());

    model->histories.set({grouped, summary("Later", BindingState::unbound), same});
    EXPECT_EQ(titles(view.shownHistories()), (std::vector<std::string>{"Later"}));
}

TEST_F(HistoryBrowserViewTest, SearchAsTypedOverShownAndTemporaryNames) {
    auto temporary = summary("Document 4");
    temporary.firstSnapshotPreviewText = "Minutes of the board meeting";
    model->histories.set({temporary, summary("Budget")});
    test::showAtSize(&view, 1200, 800);
    struct Case {
        QString search;
        std::vector<std::string> expected;
    };
    // The text is matched as typed, ignoring case and without trimming: " " finds "Document 4" but
    // not "Budget", and "budget " finds nothing. "MINUTES" hits through the preview text,
    // "document 4" through the title.
    for (const Case& c :
         {Case{"MINUTES", {"Document 4"}}, Case{"document 4", {"Document 4"}}, Case{" ", {"Document 4"}},
          Case{"budget ", {}}, Case{"", {"Document 4", "Budget"}}}) {
        view.searchField()->setText(c.search);
        EXPECT_EQ(view.searchText(), c.search.toStdString());
        EXPECT_EQ(titles(view.shownHistories()), c.expected) << c.search.toStdString();
    }
    view.searchField()->setText("zebra");
    test::settleWidgets();
    EXPECT_TRUE(test::showsLabel(&view, "No matching histories"));
    EXPECT_TRUE(test::showsLabel(&view, "Try a different search or binding filter."));
}

TEST_F(HistoryBrowserViewTest, TheSelectionMovesToTheShownApplication) {
    const auto excel = summary("Budget", BindingState::lowConfidence, {"excelRecoveryFile"});
    const auto newest = summary("Newest");
    // The list order stands for newest first: of the two Word histories "Newest" comes first and
    // takes the selection from the Excel one, which this view does not list.
    model->histories.set({excel, newest, summary("Older")});
    model->selectedHistoryID.set(excel.id());
    test::showAtSize(&view, 1200, 800);
    fixture.settle();
    EXPECT_EQ(model->selectedHistoryID(), newest.id());

    // The application's list changes and the selected history is gone: its newest is selected.
    const auto captured = summary("Captured");
    model->histories.set({captured, excel});
    fixture.settle();
    EXPECT_EQ(model->selectedHistoryID(), captured.id());

    model->histories.set({excel});
    fixture.settle();
    EXPECT_EQ(model->selectedHistoryID(), std::nullopt);
    test::settleWidgets();
    EXPECT_TRUE(test::showsLabel(&view, "No Word histories yet"));
    EXPECT_TRUE(test::showsLabel(&view, "No history selected"));
}

TEST_F(HistoryBrowserViewTest, DeletingAsksFirst) {
    const auto history = fixture.addHistory("Quarterly Report");
    fixture.addSnapshot(history, fixture.now());
    fixture.refresh(model, false);
    test::showAtSize(&view, 1200, 800);
    fixture.settle();
    auto rows = view.findChildren<HistorySummaryRowWidget*>();
    ASSERT_EQ(rows.size(), 1);

    alerts.answer = 1;  // Cancel
    rows[0]->deleteButton()->click();
    ASSERT_EQ(alerts.shown.size(), 1U);
    EXPECT_EQ(alerts.shown[0].messageText, "Delete document history?");
    EXPECT_EQ(alerts.shown[0].informativeText,
              "This will permanently remove \"Quarterly Report\" and its 1 snapshot from Quillstash.");
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Delete History", "Cancel"}));
    EXPECT_EQ(view.pendingDeletion(), std::nullopt);
    fixture.settle();
    // Checked after settling, so a deletion that was merely delayed would be counted too.
    EXPECT_EQ(fixture.services->calls("deleteHistoryBundle"), 0);

    alerts.answer = 0;
    rows[0]->deleteButton()->click();
    fixture.settle();
    EXPECT_EQ(fixture.services->calls("deleteHistoryBundle"), 1);
    EXPECT_TRUE(model->histories().empty());
    EXPECT_TRUE(view.shownHistories().empty());
}

}  // namespace
}  // namespace inkvault
