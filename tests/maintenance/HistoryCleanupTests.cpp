/*
 * Checks a cleanup pass that removes template-only histories, merges duplicates and standardizes
 * surviving titles, and that runs when the stored version is below the target. Tests plant rows
 * through the fixture, call `runIfNeeded` with a target version and compare the summary, the
 * dumped tables and the event with what they expect. An empty result means that no pass ran, while
 * a summary of zeros means that one ran and found nothing to do. The failure tests interrupt a
 * pass at different points and then run it again, and the concurrency tests let other connections
 * compete for the database.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/maintenance/HistoryCleanupService.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "platform/Errors.hpp"
#include "tests/maintenance/HistoryCleanupFixture.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/StopDuringStatement.hpp"

namespace inkvault {
namespace {

using testing::blobHash;
using testing::HistoryCleanupFixture;

/// The rows of `rows` that mention none of `texts`.
std::vector<std::string> without(std::vector<std::string> rows, const std::vector<std::string>& texts) {
    // `rows` is a copy, so the caller's dump stays whole. The match is a plain substring search,
    // which also catches an identifier inside a prefixed one such as "E-" followed by the
    // snapshot's; with no texts, nothing is removed.
    std::erase_if(rows, [&](const std::string& row) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& text) { return row.find(text) != std::string::npos; });
    });
    return rows;
}

// The four numbers of a summary are, in order, merged histories, deleted duplicates, standardized
// titles and removed template histories.
TEST(HistoryCleanupSummaryTest, MessageNamesTheCountsAboveZeroInTheirOrder) {
    struct Case {
        HistoryCleanupSummary summary;
        std::string message;
    };
    // The cases cover singular and plural for each part, and leaving out parts that are zero. {2,
    // 2, 1, 3} mixes them: "2 duplicate recovery histories" beside "1 surviving title".
    const std::vector<Case> cases{
        {{0, 0, 0, 0}, "Recovery-history cleanup did not need to change anything."},
        {{2, 2, 1, 3},
         "Cleaned up legacy recovery histories: merged 2 duplicate recovery histories and standardized 1 "
         "surviving title and removed 3 template-only captures."},
        {{1, 1, 0, 0}, "Cleaned up legacy recovery histories: merged 1 duplicate recovery history."},
        {{0, 0, 4, 0}, "Cleaned up legacy recovery histories: standardized 4 surviving titles."},
        {{0, 0, 0, 1}, "Cleaned up legacy recovery histories: removed 1 template-only capture."},
        {{0, 0, 1, 12},
         "Cleaned up legacy recovery histories: standardized 1 surviving title and removed 12 template-only "
         "captures."},
        // The message reads the deleted count; the merged count alone changes nothing in it.
        {{3, 0, 0, 0}, "Recovery-history cleanup did not need to change anything."},
    };
    for (const auto& [summary, message] : cases) {
        EXPECT_EQ(summary.userFacingMessage(), message);
    }
}

// Raising one count at a time shows that none is overlooked. The merged count matters here
// although the message ignores it: {1, 0, 0, 0} is a change, yet its message says nothing was
// changed.
TEST(HistoryCleanupSummaryTest, DidChangeWhenAnyCountIsAboveZero) {
    EXPECT_FALSE((HistoryCleanupSummary{0, 0, 0, 0}).didChange());
    EXPECT_TRUE((HistoryCleanupSummary{1, 0, 0, 0}).didChange());
    EXPECT_TRUE((HistoryCleanupSummary{0, 1, 0, 0}).didChange());
    EXPECT_TRUE((HistoryCleanupSummary{0, 0, 1, 0}).didChange());
    EXPECT_TRUE((HistoryCleanupSummary{0, 0, 0, 1}).didChange());
}

// The planted history is one a pass would remove, so an unchanged dump proves that none ran.
// Stored 5 tests equality with the target and 7 a version above it.
TEST(HistoryCleanupVersionTest, StoredVersionAtOrAboveTheTargetRunsNothing) {
    for (const int stored : {5, 7}) {
        HistoryCleanupFixture fixture;
        fixture.addHistory(HistoryCleanupFixture::id(0x11), "Normal");
        fixture.addCapture(HistoryCleanupFixture::id(0x51), HistoryCleanupFixture::id(0x11),
                           HistoryCleanupFixture::id(0xA1), "Normal", 100, blobHash('a'));
        fixture.setCleanupVersion(stored);
        const auto before = fixture.dumpAll();

        EXPECT_EQ(fixture.service->runIfNeeded(5), std::nullopt);

        // The dump includes the settings row's `updated_at`, so even storing the same version
        // again would show up here.
        EXPECT_EQ(fixture.dumpAll(), before) << "stored " << stored;
    }
}

// The pass has to store its version even when it finds nothing, or each later call would search
// the histories again; the event, however, is kept for passes that changed something.
TEST(HistoryCleanupVersionTest, PassThatChangesNothingStoresTheTargetWithoutAnEvent) {
    HistoryCleanupFixture fixture;
    fixture.setCleanupVersion(4);
    fixture.addHistory(HistoryCleanupFixture::id(0x12), "Budget");
    fixture.addCapture(HistoryCleanupFixture::id(0x52), HistoryCleanupFixture::id(0x12),
                       HistoryCleanupFixture::id(0xA1), "Budget.docx", 100, blobHash('a'));

    const auto summary = fixture.service->runIfNeeded(5);

    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(*summary, (HistoryCleanupSummary{0, 0, 0, 0}));
    EXPECT_EQ(summary->userFacingMessage(), "Recovery-history cleanup did not need to change anything.");
    EXPECT_EQ(fixture.cleanupVersion(), "5");
    // quote() shows how the value is stored: the trailing ".0" means a real number, where an
    // integer would appear without it.
    EXPECT_EQ(fixture.scalar("SELECT quote(updated_at) FROM app_settings;"), "1900000000.0");
    EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM health_event;"), "0");

    // The stored version is now 5, so the same target gives no pass, while target 6 below lies
    // above it and gives a new one.
    EXPECT_EQ(fixture.service->runIfNeeded(5), std::nullopt);
    EXPECT_EQ(fixture.service->runIfNeeded(6), (HistoryCleanupSummary{0, 0, 0, 0}));
    EXPECT_EQ(fixture.cleanupVersion(), "6");
}

TEST(HistoryCleanupVersionTest, WithoutASettingsRowEveryCallRunsAPass) {
    HistoryCleanupFixture fixture;
    // Without the row there is no version to compare with and none to update, so the work has to
    // be harmless when repeated.
    fixture.exec("DELETE FROM app_settings;");
    fixture.addHistory(HistoryCleanupFixture::id(0x11), "Normal");
    fixture.addCapture(HistoryCleanupFixture::id(0x51), HistoryCleanupFixture::id(0x11),
                       HistoryCleanupFixture::id(0xA1), "Normal", 100, blobHash('a'));

    EXPECT_EQ(fixture.service->runIfNeeded(5), (HistoryCleanupSummary{0, 0, 0, 1}));
    // The second call returns zeros and not an empty result: it ran, but the template history was
    // already gone.
    EXPECT_EQ(fixture.service->runIfNeeded(5), (HistoryCleanupSummary{0, 0, 0, 0}));
    // A pass does not create the missing settings row.
    EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM app_settings;"), "0");
}

// One run covers what goes with a template-only history and what outlives it: blobs still
// referenced elsewhere, cleanup records not yet settled, capture attempts, the source and the
// files on disk.
TEST(HistoryCleanupTemplateTest,
     TemplateOnlyHistoryGoesWithItsRowsButSharedBlobsUnsettledCleanupsAndFilesStay) {
    HistoryCleanupFixture fixture;
    const auto source = HistoryCleanupFixture::id(0xA1);
    const auto templates = HistoryCleanupFixture::id(0x11);
    const auto keeper = HistoryCleanupFixture::id(0x12);
    fixture.addSource(source);
    fixture.addHistory(templates, "Normal", "unbound", "lineage-of-normal", 300);
    // The two captures cover different forms of a template name: the bare "Normal" behind the
    // AutoRecovery prefix, and a path ending in .dotx.
    fixture.addCapture(HistoryCleanupFixture::id(0x51), templates, source, "AutoRecovery save of Normal", 100,
                       blobHash('a'));
    fixture.addCapture(HistoryCleanupFixture::id(0x52), templates, source, "/word/Letterhead.dotx", 300,
                       blobHash('b'));
    fixture.addHistory(keeper, "Budget");
    // The keeper's capture shares blob 'a' with the first template capture, so the reference row
    // of 'a' must stay, while 'b' loses its last snapshot and its row goes.
    fixture.addCapture(HistoryCleanupFixture::id(0x53), keeper, source, "Budget.docx", 200, blobHash('a'));
    // The attempt names a template path but refers to no snapshot, and it is expected to survive
    // the pass.
    fixture.exec(
        "INSERT INTO capture_attempt (id, source_id, candidate_path, classifier_version, first_seen_at, "
        "outcome) "
        "VALUES ('attempt', '" +
        source + "', '/word/Normal', 'v1', 1, 'accepted');");
    for (const char digit : {'a', 'b'}) {
        testing::writeFile(fixture.paths.blobURL(blobHash(digit)), "blob");
    }
    // The file placed from the first capture is still to be removed; the second one's was removed.
    fixture.exec("UPDATE recovery_artifact_cleanup SET state = 'completed' WHERE snapshot_id = '" +
                 HistoryCleanupFixture::id(0x52) + "';");
    // The expectation is the dump itself minus the rows that should go, so it must be taken after
    // all planting and updating is done. A row lost without reason then fails the comparison as
    // surely as one left behind.
    auto expected = fixture.dumpAll();
    for (auto& [table, rows] : expected) {
        // Cleanup records follow their own rule: the completed one of capture 0x52 goes, but the
        // scheduled one of 0x51 stays although its snapshot is deleted, since its file must still
        // be found and removed.
        rows = table == "recovery_artifact_cleanup"
                   ? without(rows, {HistoryCleanupFixture::id(0x52)})
                   : without(rows, {templates, HistoryCleanupFixture::id(0x51),
                                    HistoryCleanupFixture::id(0x52), blobHash('b')});
    }

    const auto summary = fixture.service->runIfNeeded(5);

    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(*summary, (HistoryCleanupSummary{0, 0, 0, 1}));
    const std::string message = "Cleaned up legacy recovery histories: removed 1 template-only capture.";
    EXPECT_EQ(summary->userFacingMessage(), message);
    auto after = fixture.dumpAll();
    // Identifier number 1 shows that the event drew the first identifier of the sequence in this
    // test.
    EXPECT_EQ(after.at("health_event"),
              (std::vector<std::string>{"'" + testing::uuid(1).uuidString() +
                                        "'|'history_cleanup_completed'|'" + message + "'"}));
    // quote() turns the missing source into the text NULL. Joining a real NULL with || would make
    // the whole result NULL and hide the other two values.
    EXPECT_EQ(fixture.scalar("SELECT quote(source_id) || severity || created_at FROM health_event;"),
              "NULLinfo1900000000.0");
    // The event and the stored version are meant to differ from the earlier dump, so both tables
    // are checked separately and taken out of the comparison.
    after.erase("health_event");
    expected.erase("health_event");
    after.erase("app_settings");
    expected.erase("app_settings");
    EXPECT_EQ(after, expected);
    EXPECT_EQ(fixture.cleanupVersion(), "5");
    EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM capture_attempt;"), "1");
    EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM recovery_source;"), "1");
    for (const char digit : {'a', 'b'}) {
        // Both files remain, even that of 'b', whose reference row is gone: the pass changes rows
        // and leaves files alone.
        EXPECT_TRUE(std::filesystem::exists(fixture.paths.blobURL(blobHash(digit)))) << digit;
    }
    // The same message goes to the runtime log, filtered here by the event type, so entries of
    // other kinds don't affect the count of one.
    const auto logged = testing::readRuntimeLog(fixture.paths.logsDirectory() / "runtime.log",
                                                HistoryCleanupService::completedEventType);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged.front().message, message);
    EXPECT_EQ(logged.front().severity, "INFO");
}

// A history is removed when it has captures and all of them are readable Word captures with
// template names. Each case breaks one part of that rule.
TEST(HistoryCleanupTemplateTest, HistoriesWithAnythingButWordTemplateCapturesStay) {
    struct Capture {
        std::string fileName;
        std::string sourceKind = "wordRecoveryFile";
        double acceptedAt = 100;
    };
    struct Case {
        std::string name;
        std::vector<Capture> captures;
        // Holds an SQL literal, quotes included, because it is put into the UPDATE as it stands.
        std::string unreadableAcceptedAt;  // of a further snapshot row of the history, when not empty
    };
    // The second case uses template names throughout, so the source kind is all that keeps the
    // history. The last one must not be judged by its readable row alone, which looks like a
    // template.
    const std::vector<Case> cases{
        {"a template and an ordinary capture", {{"AutoRecovery save of Normal"}, {"Thesis.docx"}}, ""},
        {"template names captured by another application",
         {{"Template.dotx", "excelRecoveryFile"}, {"Normal", "powerPointRecoveryFile"}},
         ""},
        {"no snapshots", {}, ""},
        {"a template capture beside a row that cannot be read", {{"Letter.dot"}}, "'soon'"},
    };
    for (const auto& [name, captures, unreadableAcceptedAt] : cases) {
        HistoryCleanupFixture fixture;
        const auto history = HistoryCleanupFixture::id(0x11);
        fixture.addHistory(history, "Kept");
        std::uint8_t snapshot = 0x51;
        for (const auto& capture : captures) {
            fixture.addCapture(HistoryCleanupFixture::id(snapshot++), history,
                               HistoryCleanupFixture::id(0xA1), capture.fileName, capture.acceptedAt,
                               blobHash('a'), capture.sourceKind);
        }
        if (!unreadableAcceptedAt.empty()) {
            fixture.addCapture(HistoryCleanupFixture::id(snapshot++), history,
                               HistoryCleanupFixture::id(0xA1), "Thesis.docx", 50, blobHash('c'));
            // A text in a column meant for a time makes the row unreadable as a snapshot, while it
            // still exists and belongs to the history.
            fixture.exec("UPDATE snapshot SET accepted_at = " + unreadableAcceptedAt +
                         " WHERE file_name = 'Thesis.docx';");
        }
        // Taken after the row was spoiled, so the comparison below also shows that the pass
        // neither repairs nor drops it.
        const auto snapshots = fixture.dumpSnapshots();

        const auto summary = fixture.service->runIfNeeded(5);

        ASSERT_TRUE(summary.has_value()) << name;
        // The other three counts are left open here, because these cases are about removal alone.
        EXPECT_EQ(summary->deletedTemplateHistoryCount, 0) << name;
        EXPECT_EQ(fixture.rows("SELECT id FROM document_history;"), std::vector<std::string>{history})
            << name;
        EXPECT_EQ(fixture.dumpSnapshots(), snapshots) << name;
        // `addCapture` writes one preview for each snapshot, so equal counts mean that no preview
        // was lost.
        EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM snapshot_preview;"), std::to_string(snapshots.size()))
            << name;
    }
}

/// A store with a template-only history, two duplicates of one document and a history to standardize.
void plantLegacyHistories(HistoryCleanupFixture& fixture) {
    // A full pass over these rows gives {1, 1, 2, 1}: 0x13 is merged into 0x12 and deleted, the
    // survivors 0x12 and 0x14 are standardized, and the template history 0x11 is removed. Four
    // tests rely on these numbers or on the two surviving identifiers, so a change here reaches
    // all of them.
    const auto source = HistoryCleanupFixture::id(0xA1);
    fixture.addSource(source);
    fixture.addHistory(HistoryCleanupFixture::id(0x11), "Normal");
    fixture.addCapture(HistoryCleanupFixture::id(0x51), HistoryCleanupFixture::id(0x11), source, "Normal",
                       100, blobHash('a'));
    fixture.addHistory(HistoryCleanupFixture::id(0x12), "Report");
    fixture.addCapture(HistoryCleanupFixture::id(0x52), HistoryCleanupFixture::id(0x12), source,
                       "AutoRecovery save of Report.asd", 200, blobHash('b'));
    // This duplicate differs from 0x12 in title, binding state and lineage key; what the two share
    // is the document name behind the AutoRecovery prefix.
    fixture.addHistory(HistoryCleanupFixture::id(0x13), "AutoRecovery save of Report", "lowConfidence",
                       "old-key");
    // The "2" in the file name must not make this a different document.
    fixture.addCapture(HistoryCleanupFixture::id(0x53), HistoryCleanupFixture::id(0x13), source,
                       "AutoRecovery save of Report 2.asd", 300, blobHash('c'));
    fixture.addHistory(HistoryCleanupFixture::id(0x14), "Thesis", "highConfidence");
    fixture.addCapture(HistoryCleanupFixture::id(0x54), HistoryCleanupFixture::id(0x14), source,
                       "AutoRecovery save of Thesis.asd", 400, blobHash('d'));
}

TEST(HistoryCleanupFailureTest, FailingMergeLeavesTheDatabaseAsItWasAndTheVersionBelowTheTarget) {
    HistoryCleanupFixture fixture;
    plantLegacyHistories(fixture);
    fixture.setCleanupVersion(4);
    // The trigger fires when a snapshot is moved to another history, which is what a merge does,
    // so the failure comes in the middle of the pass and not at its start.
    fixture.exec(
        "CREATE TRIGGER refuse_move BEFORE UPDATE OF history_id ON snapshot "
        "BEGIN SELECT RAISE(ABORT, 'moving refused'); END;");
    const auto before = fixture.dumpAll();

    try {
        (void)fixture.service->runIfNeeded(5);
        // Reached only if nothing was thrown; without it a pass that ignored the refused move
        // would go on to the comparisons below.
        FAIL() << "the pass should have failed";
    } catch (const MetadataStoreError& error) {
        // Looking for the trigger's own text makes sure that the pass failed at the move and not
        // for some other reason.
        EXPECT_NE(std::string(error.what()).find("moving refused"), std::string::npos) << error.what();
    }

    EXPECT_EQ(fixture.dumpAll(), before);
    fixture.exec("DROP TRIGGER refuse_move;");
    // The counts are those of an untouched store. Had the failed pass kept its removal of the
    // template history, the last number would be 0 and not 1.
    EXPECT_EQ(fixture.service->runIfNeeded(5), (HistoryCleanupSummary{1, 1, 2, 1}));
}

TEST(HistoryCleanupFailureTest, AStoppedPassLeavesTheDatabaseAsItWasForALaterPass) {
    HistoryCleanupFixture fixture;
    plantLegacyHistories(fixture);
    fixture.setCleanupVersion(4);
    const auto before = fixture.dumpAll();
    std::stop_source stop;
    // The stop is requested before the call, so the pass has to notice a token that is already
    // stopped.
    stop.request_stop();

    EXPECT_THROW((void)fixture.service->runIfNeeded(5, stop.get_token()), CancellationError);

    EXPECT_EQ(fixture.dumpAll(), before);
    // Called without a token, the same service completes the whole work: a cancelled pass leaves
    // nothing behind in the service that blocks a later one.
    EXPECT_EQ(fixture.service->runIfNeeded(5), (HistoryCleanupSummary{1, 1, 2, 1}));
}

TEST(HistoryCleanupFailureTest, AStopDuringALongStatementLeavesTheDatabaseAsItWas) {
    HistoryCleanupFixture fixture;
    plantLegacyHistories(fixture);
    fixture.setCleanupVersion(4);
    // Storing the version, the pass's last statement, runs until it is interrupted.
    fixture.exec(testing::endlessViewScript);
    // Since the update of `app_settings` comes last, the stop arrives when merging and removal
    // have already been done inside the transaction, and all of it has to be rolled back.
    fixture.exec(testing::endlessTriggerScript("endless_version", "AFTER UPDATE", "app_settings"));
    const auto before = fixture.dumpAll();

    // The helper runs the call and stops it while a statement is executing; "cancelled" is its
    // word for that outcome, as opposed to an ordinary store error.
    EXPECT_EQ(testing::stopWhileRunning(fixture.store(),
                                        [&](std::stop_token stopToken) {
                                            (void)fixture.service->runIfNeeded(5, std::move(stopToken));
                                        }),
              "cancelled");

    EXPECT_EQ(fixture.dumpAll(), before);
    fixture.exec("DROP TRIGGER endless_version;");
    EXPECT_EQ(fixture.service->runIfNeeded(5), (HistoryCleanupSummary{1, 1, 2, 1}));
}

// The event is written after the cleanup has been committed. A failure there reaches the caller
// but no longer undoes the cleanup.
TEST(HistoryCleanupFailureTest, FailedEventIsThrownAfterTheCleanupIsStored) {
    HistoryCleanupFixture fixture;
    plantLegacyHistories(fixture);
    fixture.exec(
        "CREATE TRIGGER refuse_events BEFORE INSERT ON health_event "
        "BEGIN SELECT RAISE(ABORT, 'no events'); END;");

    EXPECT_THROW((void)fixture.service->runIfNeeded(5), MetadataStoreError);

    EXPECT_EQ(fixture.cleanupVersion(), "5");
    EXPECT_EQ(fixture.rows("SELECT id FROM document_history ORDER BY id;"),
              (std::vector<std::string>{HistoryCleanupFixture::id(0x12), HistoryCleanupFixture::id(0x14)}));
    // The version is already stored, so no further pass runs and the refused event is not made up
    // for later: the count below stays 0.
    EXPECT_EQ(fixture.service->runIfNeeded(5), std::nullopt);
    EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM health_event;"), "0");
}

TEST(HistoryCleanupConcurrencyTest, ProcessesStartingTogetherRunExactlyOnePass) {
    HistoryCleanupFixture fixture;
    plantLegacyHistories(fixture);
    const HistoryCleanupSummary expected{1, 1, 2, 1};

    constexpr int processes = 6;
    // Each child reports through its exit status: 0 when it ran the whole pass, 1 when it found
    // the version already stored, and 9 for any other summary, such as one from a pass that did
    // part of the work.
    const auto statuses = testing::runInChildProcesses(processes, [&](int process) {
        // Each child opens a connection of its own, because an SQLite connection must not be
        // carried over into a forked process.
        MetadataStore store(fixture.paths.metadataDatabaseURL(), fixture.logger);
        HistoryCleanupService service(store, HealthEventRepository(store, fixture.logger), fixture.logger);
        // Opening a store serializes the processes; they start the cleanup together only after all
        // have opened theirs.
        testing::writeFile(fixture.folder / ("ready-" + std::to_string(process)), "");
        // The limit keeps the others from waiting forever when a child fails before writing its
        // file; after 20 seconds they go ahead regardless.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int ready = 0; ready < processes && std::chrono::steady_clock::now() < deadline;) {
            // Each round counts from zero, so the loop ends when one sweep finds all six files,
            // and not when six sightings have added up over several sweeps.
            ready = 0;
            for (int other = 0; other < processes; ++other) {
                ready += std::filesystem::exists(fixture.folder / ("ready-" + std::to_string(other))) ? 1 : 0;
            }
        }
        const auto summary = service.runIfNeeded(5);
        if (!summary) {
            return 1;
        }
        return *summary == expected ? 0 : 9;
    });

    // Which process wins is left to chance, so the statuses are compared in sorted order: one 0
    // and five 1s.
    std::vector<int> sorted = statuses;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 1, 1, 1, 1, 1}));
    EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM health_event;"), "1");
    EXPECT_EQ(fixture.cleanupVersion(), "5");
    EXPECT_EQ(fixture.rows("SELECT id FROM document_history ORDER BY id;"),
              (std::vector<std::string>{HistoryCleanupFixture::id(0x12), HistoryCleanupFixture::id(0x14)}));
    // The template's snapshot 0x51 is gone, 0x52 and 0x53 now both belong to 0x12, and 0x54 has
    // stayed with 0x14.
    EXPECT_EQ(fixture.rows("SELECT history_id FROM snapshot ORDER BY id;"),
              (std::vector<std::string>{HistoryCleanupFixture::id(0x12), HistoryCleanupFixture::id(0x12),
                                        HistoryCleanupFixture::id(0x14)}));
}

TEST(HistoryCleanupConcurrencyTest, PassReadsTheHistoriesUnderTheWriteLock) {
    HistoryCleanupFixture fixture;
    // Another process is writing a template capture when the pass starts; the pass must wait for it
    // and see it, or the capture would survive a version that is never run again.
    testing::RawDatabase writer(fixture.paths.metadataDatabaseURL());
    // BEGIN IMMEDIATE takes the write lock at once, so these rows exist but stay invisible to
    // other connections until the commit.
    writer.exec(
        "BEGIN IMMEDIATE;"
        "INSERT INTO document_history (id, title, binding_state) VALUES ('" +
        HistoryCleanupFixture::id(0x11) +
        "', 'Normal', 'unbound');"
        "INSERT INTO snapshot (id, history_id, blob_sha256, source_id, source_kind, file_name, accepted_at, "
        "byte_size, ingest_version) VALUES ('" +
        HistoryCleanupFixture::id(0x51) + "', '" + HistoryCleanupFixture::id(0x11) + "', '" + blobHash('a') +
        "', '" + HistoryCleanupFixture::id(0xA1) + "', 'wordRecoveryFile', 'Normal.dotm', 10, 1, 'v1');");
    // The delay gives the pass time to start and meet the lock. The main thread doesn't touch
    // `writer` after this point, so the connection is used by one thread at a time.
    std::thread committer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writer.exec("COMMIT;");
    });

    const auto summary = fixture.service->runIfNeeded(5);
    committer.join();

    // A pass that read the histories before waiting for the lock would have found none, returned
    // zeros and still stored version 5, leaving the template history for good.
    EXPECT_EQ(summary, (HistoryCleanupSummary{0, 0, 0, 1}));
    EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM document_history;"), "0");
    EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM snapshot;"), "0");
}

}  // namespace
}  // namespace inkvault
