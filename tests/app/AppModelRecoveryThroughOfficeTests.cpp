/*
 * Drives the model's request to hand a selected snapshot back to its Office app and checks what
 * that leaves behind. The Recovery helper fills the store first and refreshes a new model
 * afterwards, because the request works on whatever snapshot that refresh selected. A test then
 * calls ask() and compares the model's messages with the rows read back from the repositories. An
 * accepted request leaves a recovery operation and a protected action request that carries its ID;
 * a refused one leaves neither, just an error.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/ProtectedActionRequestRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using testing::AppModelFixture;
using ::testing::IsEmpty;
using testing::makeRecoverySource;
using ::testing::SizeIs;

/// A selected snapshot of the given kind whose own source is saved (unless `saveSource` is false).
struct Recovery {
    explicit Recovery(const std::string& sourceKind = "wordRecoveryFile", bool saveSource = true,
                      AppModelFixture::ModelOptions options = {}) {
        // The order matters: the snapshot has to be in the store before the model refreshes, or
        // there would be nothing to select.
        const auto history = fixture.addHistory("Report");
        snapshot = fixture.addSnapshot(history, fixture.now() - 60, sourceKind);
        source = makeRecoverySource(RecoverySourceType::customFolder, fixture.folder / "Recovery");
        // Takes over the ID that the snapshot already carries. With an ID of its own the saved
        // source would be unrelated to the snapshot.
        source.id = snapshot.sourceID;
        // When this is false the source lives in this object alone, which is how a removed
        // recovery folder is simulated.
        if (saveSource) {
            source.createdAt = fixture.now();
            source.updatedAt = fixture.now();
            fixture.container->recoverySourceRepository().save(source);
        }
        model = fixture.makeModel(options);
        fixture.refresh(model);
        // A constructor cannot use gtest's fatal assertions, so a wrong selection is recorded here
        // and the test goes on.
        EXPECT_EQ(model->selectedSnapshotID(), snapshot.id);
    }

    // Settling lets the work that the request started finish, so callers see its outcome and not a
    // state halfway through.
    void ask() {
        model->recoverSelectedSnapshotThroughOfficeApp();
        fixture.settle();
    }
    // The limit of 10 is well above the two operations a test here makes at most, so the size of
    // the result is a true count.
    std::vector<RecoveryOperation> operations() const {
        return fixture.container->recoveryOperationRepository().recentOperations(snapshot.id, 10);
    }
    std::vector<ProtectedActionRequest> requests() const {
        return fixture.container->protectedActionRequestRepository().list();
    }
    // Looks through the 20 latest events and keeps one type, since other work in the same store
    // may record events too.
    std::vector<HealthEvent> requestedEvents() const {
        std::vector<HealthEvent> events;
        for (auto& event : fixture.container->healthEventRepository().recentEvents(20)) {
            if (event.eventType == "snapshot_recovered_through_office_app_requested") {
                events.push_back(event);
            }
        }
        return events;
    }

    // Declared first and therefore destroyed last: the model below is released while the fixture
    // it was made from still exists.
    AppModelFixture fixture;
    SnapshotRecord snapshot;
    RecoverySource source;
    std::shared_ptr<AppModel> model;
};

TEST(AppModelRecoveryThroughOfficeTests, RequestQueuesTheHandOffRunsThePassAndReportsIt) {
    struct Case {
        std::string sourceKind;
        std::string application;
        std::string banner;
        std::string event;
    };
    const Case cases[] = {
        {"wordRecoveryFile", "word",
         "Asked Quillstash to open Report.docx in Word from Word's recovery folder.",
         "Asked the app broker to hand Report.docx back to Word from Word's recovery folder."},
        {"powerPointRecoveryFile", "powerPoint",
         "Asked Quillstash to open Report.docx in PowerPoint from PowerPoint's recovery folder.",
         "Asked the app broker to hand Report.docx back to PowerPoint from PowerPoint's recovery folder."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.application);
        // A new store for each case, so the counts of one below are not raised by the case before.
        Recovery r(c.sourceKind);
        r.ask();
        EXPECT_EQ(r.model->bannerMessage(), c.banner);
        EXPECT_FALSE(r.model->recoverThroughWordIsRunning());
        const auto operations = r.operations();
        // Fatal, because element 0 is read next.
        ASSERT_THAT(operations, SizeIs(1));
        // The PowerPoint case expects this same kind; the application is told apart in the log
        // details and the messages.
        EXPECT_EQ(operations[0].kind, RecoveryOperationKind::recoverThroughWord);
        EXPECT_EQ(operations[0].sourceID, r.source.id);
        const auto requests = r.requests();
        ASSERT_THAT(requests, SizeIs(1));
        EXPECT_EQ(requests[0].recoveryOperationID, operations[0].id);
        // Any status but queued will do: the test asks that the pass took the request up, not how
        // it ended.
        EXPECT_NE(requests[0].status, ProtectedActionStatus::queued) << "the pass ran at once";
        const auto events = r.requestedEvents();
        ASSERT_THAT(events, SizeIs(1));
        EXPECT_EQ(events[0].message, c.event);
        EXPECT_EQ(events[0].sourceID, r.snapshot.sourceID);
        auto entries = r.fixture.log("snapshot_recovered_through_office_app");
        std::erase_if(entries, [](const auto& entry) {
            return entry.message !=
                   "Queued an Office-native recovery handoff for the app broker.";  // the broker's own
        });
        ASSERT_THAT(entries, SizeIs(1));
        EXPECT_EQ(entries[0].message, "Queued an Office-native recovery handoff for the app broker.");
        // Compares the whole map, so an extra detail fails the test as much as a missing one.
        EXPECT_EQ(entries[0].details,
                  (std::map<std::string, std::string>{{"application", c.application},
                                                      {"operation_id", operations[0].id.uuidString()},
                                                      {"snapshot_id", r.snapshot.id.uuidString()},
                                                      {"source_id", r.source.id.uuidString()}}));
    }
}

// An unfinished operation is reused for a repeated request, while a completed one is left alone
// and a new one is made.
TEST(AppModelRecoveryThroughOfficeTests, ActiveOperationIsAskedAgainAndAFinishedOneGivesANewOne) {
    Recovery r;
    // Put straight into the store without a request, so the one found after asking must come from
    // the model.
    const auto active = r.fixture.addOperation(r.snapshot, RecoveryOperationKind::recoverThroughWord,
                                               RecoveryOperationStatus::running, r.fixture.now());
    // With the pass failing, the request stays as it was queued and can be inspected.
    r.fixture.services->fail("processQueuedRequests", "database is locked");
    r.ask();
    ASSERT_THAT(r.operations(), SizeIs(1)) << "reused";
    EXPECT_EQ(r.requests().at(0).recoveryOperationID, active.id);
    // The failed pass leaves the operation and the queued request; nothing is reported as asked.
    EXPECT_EQ(r.model->lastErrorMessage(), "database is locked");
    EXPECT_FALSE(r.model->bannerMessage().has_value());
    EXPECT_EQ(r.requests().at(0).status, ProtectedActionStatus::queued);
    EXPECT_THAT(r.requestedEvents(), IsEmpty());
    EXPECT_FALSE(r.model->recoverThroughWordIsRunning());

    r.fixture.services->heal("processQueuedRequests");
    // Completing the operation is what ends its reuse; the next request for the same snapshot
    // needs a second one.
    r.fixture.container->recoveryOperationRepository().update(active.id, RecoveryOperationStatus::completed,
                                                              "Done.", std::nullopt);
    r.ask();
    const auto operations = r.operations();
    ASSERT_THAT(operations, SizeIs(2));
    EXPECT_NE(r.requests().back().recoveryOperationID, active.id) << "a completed operation is not reused";
}

// Each case breaks one precondition and keeps the other two, so the expected error can come from
// that one alone.
TEST(AppModelRecoveryThroughOfficeTests, RequestsThatCannotBeMadeStartNothing) {
    struct Case {
        const char* name;
        std::string sourceKind;
        bool saveSource;
        std::optional<bool> bundled;
        std::string error;
    };
    const Case cases[] = {
        {"not an Office recovery file", "unknownKind", true, true,
         "Only Word, Excel, and PowerPoint AutoRecovery snapshots can be recovered through their Office "
         "app."},
        {"source removed and none to fall back on", "excelRecoveryFile", false, true,
         "The original recovery folder for this snapshot is no longer available."},
        {"development executable", "wordRecoveryFile", true, false,
         std::string(AppModel::developmentBuildMessage)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recovery r(c.sourceKind, c.saveSource, {.bundledAppLaunchOverride = c.bundled});
        r.ask();
        EXPECT_EQ(r.model->lastErrorMessage(), c.error);
        // Looks in the store and not just at the error: a refusal must come before the first row
        // is written.
        EXPECT_THAT(r.operations(), IsEmpty());
        EXPECT_THAT(r.requests(), IsEmpty());
        EXPECT_FALSE(r.model->recoverThroughWordIsRunning());
    }
}

}  // namespace
}  // namespace inkvault
