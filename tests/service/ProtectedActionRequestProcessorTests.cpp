/*
 * Runs protected-action requests from a database queue through the processor and reads their rows
 * back to see how each ended. A request goes from queued to running, is handed to the handler for
 * its kind, and then becomes completed or failed with a message. An observing subclass records the
 * handler calls, a raw connection installs triggers that refuse chosen status writes, and a second
 * store on the same database file stands in for another process. The tests share the fixture's
 * clock, identifier source and repositories, and requests have to be enqueued before the run that
 * is meant to handle them.
 */
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/service/ProtectedActionRequestProcessor.hpp"
#include "tests/service/ProtectedActionProcessorFixture.hpp"

namespace inkvault {
namespace {

using Kind = ProtectedActionKind;
using Status = ProtectedActionStatus;
using testing::writeFile;

/// A processor that notes which request each handler was given (and what the stored row said at
/// that moment) before doing the real work; `beforeHandling` runs first, as another process might.
class ObservedProcessor : public ProtectedActionRequestProcessor {
  public:
    using ProtectedActionRequestProcessor::ProtectedActionRequestProcessor;

    // One handler call. `storedAtStart` is the row as read after `beforeHandling` and before the
    // real handler, and stays empty when no `readStored` is set.
    struct Call {
        Kind kind;
        UUID requestID;
        std::optional<ProtectedActionRequest> storedAtStart;
    };

    // Called without the mutex held, so a hook may be slow or write to the database without
    // blocking another recording. Set it before the run starts, since nothing guards the
    // assignment.
    std::function<void(const ProtectedActionRequest&)> beforeHandling;
    // Optional: `makeObserved` points it at the fixture's lookup, while the test with two threads
    // leaves it empty so that the handlers do not read rows through the fixture.
    std::function<std::optional<ProtectedActionRequest>(const UUID&)> readStored;
    std::vector<Call> calls;
    // Guards only the append to `calls`; the tests read the list without it once processing has
    // returned.
    std::mutex mutex;

  protected:
    // The three overrides note the call before they forward it, so a handler that throws is still
    // recorded. Forwarding afterwards keeps the real outcome, which the tests read from the row.
    void processScanSourceRequest(const ProtectedActionRequest& request) override {
        note(request);
        ProtectedActionRequestProcessor::processScanSourceRequest(request);
    }
    void processRecoverThroughOfficeAppRequest(const ProtectedActionRequest& request, Date now) override {
        note(request);
        ProtectedActionRequestProcessor::processRecoverThroughOfficeAppRequest(request, now);
    }
    void processCleanupArtifactRequest(const ProtectedActionRequest& request, Date now) override {
        note(request);
        ProtectedActionRequestProcessor::processCleanupArtifactRequest(request, now);
    }

  private:
    // The order matters: the hook runs first so that its changes show in the row read next, and
    // the lock is taken last, for the append alone. If the hook throws, neither the note nor the
    // real handler happens.
    void note(const ProtectedActionRequest& request) {
        if (beforeHandling) {
            beforeHandling(request);
        }
        const auto stored = readStored ? readStored(request.id) : std::nullopt;
        const std::scoped_lock lock(mutex);
        calls.push_back({request.kind, request.id, stored});
    }
};

// The processor fixture is a protected base so that the test bodies, which are classes derived
// from this one, can use its members such as `f`, `raw` and `requests` unqualified.
class ProtectedActionRequestProcessorTest : public ::testing::Test,
                                            protected testing::ProtectedActionProcessorFixture {
  protected:
    // The lookup captures this fixture, so the processor must not outlive the test that made it.
    std::unique_ptr<ObservedProcessor> makeObserved() {
        auto processor = makeProcessor<ObservedProcessor>();
        processor->readStored = [this](const UUID& id) { return request(id); };
        return processor;
    }

    std::string dumpRequests() {
        const auto rows =
            raw.dump("protected_action_request", {"id", "status", "updated_at", "error_message"});
        std::string text;
        for (const auto& row : rows) {
            text += row + "\n";
        }
        return text;
    }
};

// With nothing queued, a run must leave no trace of itself either: no log entry and no health
// event.
TEST_F(ProtectedActionRequestProcessorTest, AnEmptyQueueWritesNothing) {
    makeProcessor()->processQueuedRequests(f.clock.now());
    EXPECT_TRUE(requests.list().empty());
    EXPECT_TRUE(f.log().empty());
    EXPECT_TRUE(f.events().empty());
}

TEST_F(ProtectedActionRequestProcessorTest, RunsRequestsOldestFirstAndGoesOnPastFailures) {
    const auto source = readySource("Word");
    writeFile(std::filesystem::path(source.displayPath) / "Report.asd", "words");
    // The two requests that must fail are queued ahead of the good scan, so a completed scan at
    // the end proves that a failed handler does not end the run.
    const auto scanWithoutSource = enqueue(Kind::scanSource);
    // The last argument is the cleanup record's identifier; a fresh one has no stored record
    // behind it.
    const auto missingRecord =
        enqueue(Kind::cleanupArtifact, std::nullopt, std::nullopt, std::nullopt, f.uuids.next());
    const auto scan = enqueue(Kind::scanSource, source.id);
    // With T as the clock's time here, the running stamps must read T + 10 and the outcome stamps
    // T + 30, so swapping the two time sources cannot go unnoticed.
    const Date now = f.clock.now() + 10;
    f.clock.advance(Seconds(30));  // the completion stamps take the clock's time, the running stamps `now`

    const auto processor = makeObserved();
    processor->processQueuedRequests(now);

    // Asserted rather than expected, because the next lines index the first three calls.
    ASSERT_EQ(processor->calls.size(), 3u);
    const std::vector<UUID> order{processor->calls[0].requestID, processor->calls[1].requestID,
                                  processor->calls[2].requestID};
    EXPECT_EQ(order, (std::vector<UUID>{scanWithoutSource.id, missingRecord.id, scan.id}));
    // When its handler starts, a request must already be stored as running, stamped with the time
    // passed to the run and without an error message.
    for (const auto& call : processor->calls) {
        ASSERT_TRUE(call.storedAtStart);
        EXPECT_EQ(call.storedAtStart->status, Status::running);
        EXPECT_EQ(call.storedAtStart->updatedAt, now);
        EXPECT_EQ(call.storedAtStart->errorMessage, std::nullopt);
    }

    EXPECT_EQ(request(scanWithoutSource.id).status, Status::failed);
    EXPECT_EQ(request(scanWithoutSource.id).errorMessage, "Scan request is missing its recovery source.");
    // A failure is stamped like a completion, with the clock's time and not with the `now` of the
    // run.
    EXPECT_EQ(request(scanWithoutSource.id).updatedAt, f.clock.now());
    EXPECT_EQ(request(missingRecord.id).status, Status::failed);
    EXPECT_EQ(request(missingRecord.id).errorMessage,
              "Quillstash could not find the tracked cleanup record.");
    const auto completed = request(scan.id);
    EXPECT_EQ(completed.status, Status::completed);
    EXPECT_EQ(completed.errorMessage, std::nullopt);
    EXPECT_EQ(completed.updatedAt, f.clock.now());
    ASSERT_EQ(f.staged().size(), 1u);
    EXPECT_EQ(f.staged()[0].sourceID, source.id);
}

TEST_F(ProtectedActionRequestProcessorTest, RequestsThatCannotBeCarriedOutFailWithTheirReason) {
    const auto deletedSource = readySource("Gone");
    // The row is removed behind the repository's back, so the requests below carry an identifier
    // that was once real but no longer leads anywhere.
    raw.exec("DELETE FROM recovery_source WHERE id = '" + deletedSource.id.uuidString() + "';");
    const UUID snapshotID = f.uuids.next();
    // Building the table also fills the queue: a braced list is evaluated from top to bottom, so
    // the six requests are queued in the order shown. Two cases pair a missing identifier with the
    // deleted source and still expect the message about the missing identifier, so that check has
    // to win over the failed source lookup.
    const struct {
        const char* name;
        ProtectedActionRequest request;
        const char* message;
    } cases[] = {
        {"scan without source", enqueue(Kind::scanSource), "Scan request is missing its recovery source."},
        {"scan of a deleted source", enqueue(Kind::scanSource, deletedSource.id),
         "The selected recovery source could not be found."},
        {"recovery without source", enqueue(Kind::recoverThroughWord, std::nullopt, snapshotID),
         "Recover Through Office app request is missing its snapshot or recovery source."},
        {"recovery without snapshot", enqueue(Kind::recoverThroughWord, deletedSource.id),
         "Recover Through Office app request is missing its snapshot or recovery source."},
        {"cleanup without record", enqueue(Kind::cleanupArtifact, deletedSource.id),
         "Cleanup request is missing its tracked artifact record."},
        {"cleanup of a deleted record",
         enqueue(Kind::cleanupArtifact, std::nullopt, std::nullopt, std::nullopt, f.uuids.next()),
         "Quillstash could not find the tracked cleanup record."},
    };

    // One run handles all six, so each row also has to keep its own message while its neighbours
    // fail for other reasons.
    makeProcessor()->processQueuedRequests(f.clock.now());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stored = request(c.request.id);
        EXPECT_EQ(stored.status, Status::failed);
        EXPECT_EQ(stored.errorMessage, c.message);
    }
    // A recovery request missing an identifier touches no recovery operation and logs nothing.
    EXPECT_TRUE(allOperations().empty());
    EXPECT_TRUE(f.log("snapshot_recovered_through_office_app").empty());
}

TEST_F(ProtectedActionRequestProcessorTest, ScansThatStageNothingStillComplete) {
    // Both folders hold a recovery file, so an empty folder cannot be the reason why nothing is
    // staged.
    auto disabled = readySource("Disabled");
    writeFile(std::filesystem::path(disabled.displayPath) / "Report.asd", "words");
    disabled.enabled = false;
    f.saveSource(disabled);
    const auto unreachable =
        readySource("Unreachable", RecoverySourceType::customFolder, /*bookmarked=*/true);
    writeFile(std::filesystem::path(unreachable.displayPath) / "Notes.asd", "words");
    const auto scanDisabled = enqueue(Kind::scanSource, disabled.id);
    const auto scanUnreachable = enqueue(Kind::scanSource, unreachable.id);

    // Refuses access to the bookmarked folder. It is a named local so that it outlives the
    // temporary processor that is given it.
    testing::RefusingScopeRegistry refusing;
    makeProcessor(BookmarkAccessManager(FileManager::defaultManager(), BookmarkProvider::system(), refusing))
        ->processQueuedRequests(f.clock.now());

    EXPECT_EQ(request(scanDisabled.id).status, Status::completed);
    EXPECT_EQ(request(scanUnreachable.id).status, Status::completed);
    EXPECT_TRUE(f.staged().empty());
    // The refusal is recorded on the source, which now needs permission, while the scan request
    // itself still counts as carried out.
    EXPECT_EQ(f.reload(unreachable.id).status, RecoverySourceStatus::needsPermission);
}

TEST_F(ProtectedActionRequestProcessorTest, ACleanupRequestRemovesTheTrackedFile) {
    const auto source = readySource("Word", RecoverySourceType::customFolder, /*bookmarked=*/true);
    const auto file = std::filesystem::path(source.displayPath) / "Quillstash Recovery of Report.asd";
    writeFile(file, "recovered words");
    // The file is marked before it is tracked, so this test covers the removal of a marked file
    // only.
    ManagedRecoveryArtifactMarker::mark(file);
    const Date placedAt = f.clock.now();
    const UUID recordID = f.uuids.next();
    cleanupRecords.upsert(RecoveryArtifactCleanupRecord{
        .id = recordID,
        .recoveryOperationID = std::nullopt,
        .snapshotID = f.uuids.next(),
        .sourceID = source.id,
        .artifactPath = file.string(),
        .eligibleAt = placedAt + 600,  // not yet due: a request removes it anyway
        .state = RecoveryArtifactCleanupState::scheduled,
        .lastErrorMessage = std::nullopt,
        .createdAt = placedAt,
        .updatedAt = placedAt,
        .completedAt = std::nullopt,
    });
    const auto cleanup = enqueue(Kind::cleanupArtifact, std::nullopt, std::nullopt, std::nullopt, recordID);
    const Date now = f.clock.now();

    makeProcessor()->processQueuedRequests(now);

    EXPECT_EQ(request(cleanup.id).status, Status::completed);
    EXPECT_FALSE(std::filesystem::exists(file));
    // The tracking row outlives the file: cleanup moves it to completed and stamps it with the
    // run's `now` instead of deleting it.
    const auto record = cleanupRecords.record(recordID);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, RecoveryArtifactCleanupState::completed);
    EXPECT_EQ(record->completedAt, now);
    const auto access = f.log("protected_folder_access");
    // One cleanup leaves two access entries; the size is asserted first because the next line
    // indexes the list.
    ASSERT_EQ(access.size(), 2u);
    EXPECT_EQ(access[0].details.at("reason"), "cleanup_artifact");
}

TEST_F(ProtectedActionRequestProcessorTest, AFailedRunningMarkStopsTheRunAndLeavesTheRestQueued) {
    // Scans of sources that do not exist: each fails, and each is its own request.
    const auto first = enqueue(Kind::scanSource, f.uuids.next());
    const auto second = enqueue(Kind::scanSource, f.uuids.next());
    const auto third = enqueue(Kind::scanSource, f.uuids.next());
    // The trigger fires for the second request alone and only on the change to running. The abort
    // undoes that update, so the row keeps its queued status.
    raw.exec(
        "CREATE TRIGGER refuse_running BEFORE UPDATE ON protected_action_request "
        "WHEN NEW.status = 'running' AND OLD.id = '" +
        second.id.uuidString() + "' BEGIN SELECT RAISE(ABORT, 'running refused'); END;");
    const auto processor = makeProcessor();

    // An error while marking a request running leaves the run as an exception, unlike a handler's
    // error, which ends up in the row. The first request is already finished by then and the third
    // has not been touched.
    EXPECT_ANY_THROW(processor->processQueuedRequests(f.clock.now()));
    EXPECT_EQ(request(first.id).status, Status::failed);
    EXPECT_EQ(request(second.id).status, Status::queued);
    EXPECT_EQ(request(third.id).status, Status::queued);

    // With the obstacle gone, the same processor picks up both requests that stayed queued, so the
    // exception left nothing behind in it that blocks a later run.
    raw.exec("DROP TRIGGER refuse_running;");
    processor->processQueuedRequests(f.clock.now());
    EXPECT_EQ(request(second.id).status, Status::failed);
    EXPECT_EQ(request(third.id).status, Status::failed);
}

// A request belongs to the run that itself moves it from queued to running. One that is already
// running is passed over, whether it was so before the run or became so during it.
TEST_F(ProtectedActionRequestProcessorTest, ARequestLeftRunningOrTakenByAnotherRunIsNotCarriedOut) {
    const auto leftRunning = enqueue(Kind::scanSource, f.uuids.next());
    requests.markStatus(leftRunning.id, Status::running, std::nullopt, f.clock.now());
    const auto first = enqueue(Kind::scanSource, f.uuids.next());
    const auto takenMeanwhile = enqueue(Kind::scanSource, f.uuids.next());
    // Another broker, on its own connection, marks the request running meanwhile.
    const auto other = std::make_unique<MetadataStore>(f.paths.metadataDatabaseURL(), f.logger);
    const auto processor = makeObserved();
    processor->beforeHandling = [&](const ProtectedActionRequest& request) {
        // Acting only on the first request places the change after this run has begun and before
        // it reaches the second one.
        if (request.id == first.id) {
            ProtectedActionRequestRepository(*other, f.clock, f.uuids)
                .markStatus(takenMeanwhile.id, Status::running, std::nullopt, f.clock.now());
        }
    };

    processor->processQueuedRequests(f.clock.now());

    ASSERT_EQ(processor->calls.size(), 1u);
    EXPECT_EQ(processor->calls[0].requestID, first.id);
    EXPECT_EQ(request(leftRunning.id).status, Status::running);
    // Still running, so this run did not write an outcome over a request that the other broker had
    // claimed.
    EXPECT_EQ(request(takenMeanwhile.id).status, Status::running);
}

TEST_F(ProtectedActionRequestProcessorTest, AFailedCompletionMarksTheRequestFailedWithThatError) {
    const auto source = readySource("Word");
    const auto scan = enqueue(Kind::scanSource, source.id);
    // The folder is empty and the scan succeeds; only the write of the completed status is
    // refused. Writing failed is still allowed, which lets the processor store the reason.
    raw.exec(
        "CREATE TRIGGER refuse_completion BEFORE UPDATE ON protected_action_request "
        "WHEN NEW.status = 'completed' BEGIN SELECT RAISE(ABORT, 'completion refused'); END;");

    makeProcessor()->processQueuedRequests(f.clock.now());

    const auto stored = request(scan.id);
    EXPECT_EQ(stored.status, Status::failed);
    ASSERT_TRUE(stored.errorMessage);
    // Looks for the trigger's text anywhere in the message, so wording added around it by the
    // database layer does not matter.
    EXPECT_NE(stored.errorMessage->find("completion refused"), std::string::npos) << *stored.errorMessage;
}

// The counterpart to the refused running mark: an outcome that cannot be written is swallowed and
// the run moves on. The first request then stays running, and later runs pass over such rows.
TEST_F(ProtectedActionRequestProcessorTest, WhenNoOutcomeCanBeWrittenTheRequestStaysRunningAndTheRunGoesOn) {
    const auto first = enqueue(Kind::scanSource, f.uuids.next());
    const auto second = enqueue(Kind::scanSource, f.uuids.next());
    raw.exec(
        "CREATE TRIGGER refuse_outcome BEFORE UPDATE ON protected_action_request "
        "WHEN NEW.status = 'failed' AND OLD.id = '" +
        first.id.uuidString() + "' BEGIN SELECT RAISE(ABORT, 'outcome refused'); END;");

    EXPECT_NO_THROW(makeProcessor()->processQueuedRequests(f.clock.now()));

    EXPECT_EQ(request(first.id).status, Status::running);
    EXPECT_EQ(request(second.id).status, Status::failed);
}

TEST_F(ProtectedActionRequestProcessorTest, TwoBrokersDrainingOneQueueCarryOutEachRequestOnce) {
    constexpr int requestCount = 40;
    std::vector<UUID> queued;
    // None of the sources exist, so every request ends as failed, and a distinct source for each
    // keeps them separate requests.
    for (int index = 0; index < requestCount; ++index) {
        queued.push_back(enqueue(Kind::scanSource, f.uuids.next()).id);
    }
    // A store of its own gives the second broker its own connection, so the two can only
    // coordinate through the database.
    auto otherConnection = std::make_unique<MetadataStore>(f.paths.metadataDatabaseURL(), f.logger);
    const auto here = makeProcessor<ObservedProcessor>();
    const auto there = makeProcessor<ObservedProcessor>(*otherConnection);

    // An exception that leaves a thread's function terminates the program, so contention between
    // the two connections must not surface as an error from the run. The join comes before `calls`
    // is read, which makes the other thread's entries visible here.
    std::thread otherBroker([&] { there->processQueuedRequests(f.clock.now()); });
    here->processQueuedRequests(f.clock.now());
    otherBroker.join();

    // A multiset keeps duplicates, where a set would hide a request that was handled twice. Forty
    // entries in total with each of the forty identifiers counted once leaves no room for a lost
    // or repeated request.
    std::multiset<std::string> handled;
    for (const auto* processor : {here.get(), there.get()}) {
        for (const auto& call : processor->calls) {
            handled.insert(call.requestID.uuidString());
        }
    }
    EXPECT_EQ(handled.size(), static_cast<std::size_t>(requestCount));
    for (const auto& id : queued) {
        EXPECT_EQ(handled.count(id.uuidString()), 1u);
        EXPECT_EQ(request(id).status, Status::failed);
    }
}

TEST(ProtectedActionRequestProcessorError, MessagesNameTheOfficeApplicationWhereTheyShould) {
    using Error = ProtectedActionRequestProcessorError;
    // This message ends with the name of the application passed in, here PowerPoint.
    const Error folder(Error::recoveryFolderNeedsReauthorization, OfficeRecoveryApplication::powerPoint);
    EXPECT_EQ(folder.domain(), "Inkvault.ProtectedActionRequestProcessor");
    // Pins the number behind the enumerator, so reordering the error codes makes this test fail.
    EXPECT_EQ(folder.code(), 5);
    EXPECT_STREQ(
        folder.what(),
        "Quillstash needs the recovery folder to be reauthorized before handing this snapshot back to "
        "PowerPoint.");
    // Built without an application, since this text names all three and depends on none of them.
    const Error unsupported(Error::notOfficeRecoverySnapshot);
    EXPECT_EQ(unsupported.code(), 8);
    EXPECT_STREQ(
        unsupported.what(),
        "Only Word, Excel, and PowerPoint recovery snapshots can be recovered through their Office app.");
}

}  // namespace
}  // namespace inkvault
