/*
 * Tests the reading, deleting and pruning side of HistoryRepository against a real database. The
 * fixture's helpers build histories, snapshots, blob references, evidence and previews through the
 * repository, while undecodable rows, recovery rows and large sets are written by direct SQL.
 * Results are checked both through the repository and in the raw tables, because a deletion has to
 * take related rows with it and spare shared ones. Pruning gets the most attention: its cut-off,
 * its batches with a commit after each, its behaviour inside a caller's transaction and its cost
 * on a large store.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RepositorySupport.hpp"
#include "tests/support/RepositoryTestSupport.hpp"

namespace inkvault {
namespace {

using testing::RepositoryFixture;
using testing::uuidNumber;

const UUID sourceA = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// The repository is declared after the fixture because it is built from the fixture's store and
// identifier source.
struct HistoryQueriesTest : ::testing::Test {
    RepositoryFixture fixture;
    HistoryRepository repository{fixture.store(), fixture.uuids};

    // The key identifies the history, so tests give each title its own.
    DocumentHistory history(const std::string& title, const std::string& key) {
        return repository.resolveHistory(title, BindingState::lowConfidence, key);
    }

    // Stores a snapshot the way a capture leaves it, with blob reference and evidence. The number
    // fixes the identifiers and the size: number 11 gives snapshot uuidNumber(11), evidence
    // uuidNumber(1011) and 111 bytes.
    SnapshotRecord snapshot(int number, const DocumentHistory& history, const std::string& hash,
                            double acceptedAt, const std::string& kind = "wordRecoveryFile") {
        SnapshotRecord record{
            .id = uuidNumber(number),
            .historyID = history.id,
            .blobSHA256 = hash,
            .sourceID = sourceA,
            .sourceKind = kind,
            .fileName = "AutoRecovery save of " + history.title + ".asd",
            .acceptedAt = Date(acceptedAt),
            .observedSourceModificationAt = Date(acceptedAt - 1),
            .byteSize = 100 + number,
            .ingestVersion = "ingest-1",
        };
        // The path is the first two characters of the hash and then the hash, so "own" lies at
        // "ow/own". Using a hash again keeps the first reference with its time, which lets several
        // snapshots share one blob.
        repository.ensureBlobReference(
            {hash, 10, hash.substr(0, 2) + "/" + hash, "present", Date(acceptedAt)});
        repository.insertSnapshot(record, BindingState::lowConfidence);
        repository.insertBindingEvidence(BindingEvidence{
            .id = uuidNumber(1000 + number),
            .historyID = history.id,
            .snapshotID = record.id,
            .confidence = BindingState::lowConfidence,
            .method = "recoveryTitle",
            .reasonCode = "same_title",
            .serializedEvidence = std::nullopt,
        });
        return record;
    }

    // Kind and text are given separately so that tests can store combinations that do not fit
    // together, such as kind empty with a text.
    void preview(const SnapshotRecord& snapshot, SnapshotPreviewKind kind, std::optional<std::string> text) {
        repository.savePreview(SnapshotPreview{
            .snapshotID = snapshot.id,
            .generatorVersion = "v1",
            .kind = kind,
            .plainText = std::move(text),
            .notice = std::nullopt,
            .sourceFormat = SnapshotPreviewSourceFormat::docx,
            .generatedAt = Date(1),
        });
    }

    /// A recovery run of the snapshot and a cleanup record of its placed file in `cleanupState`.
    void recoveryRows(const SnapshotRecord& snapshot, int number,
                      const std::string& cleanupState = "completed") {
        // The run and the cleanup record get the same identifier, but the record's link to the run
        // is NULL. They are tied to the snapshot by its identifier alone.
        const std::string id = uuidNumber(number).uuidString();
        fixture.raw->exec("INSERT INTO recovery_operation VALUES ('" + id + "', '" +
                          snapshot.id.uuidString() + "', '" + sourceA.uuidString() +
                          "', 'restoreCopy', 'completed', 'Done', NULL, 1, 1);");
        fixture.raw->exec("INSERT INTO recovery_artifact_cleanup VALUES ('" + id + "', NULL, '" +
                          snapshot.id.uuidString() + "', '" + sourceA.uuidString() + "', '/r/" + id +
                          "', 1, '" + cleanupState + "', NULL, 1, 1, NULL);");
    }

    std::string count(const std::string& table) {
        return fixture.raw->scalar("SELECT COUNT(*) FROM " + table + ";");
    }
};

TEST_F(HistoryQueriesTest, ListingOrderAndSummaries) {
    const auto agenda = history("agenda", "k-agenda");
    const auto budget = history("Budget", "k-budget");
    const auto empty = history("New", "k-new");
    const auto zeta = history("zeta", "k-zeta");
    snapshot(11, agenda, "a1", 200);
    const auto b1 = snapshot(21, budget, "b1", 110, "wordRecoveryFile");
    const auto b2 = snapshot(22, budget, "b2", 120, " excelRecoveryFile\n");
    const auto b3 = snapshot(23, budget, "b3", 130, "");
    const auto b4 = snapshot(24, budget, "b4", 140, "powerPointRecoveryFile");
    const auto b5 = snapshot(25, budget, "b5", 200, "wordRecoveryFile");
    preview(b1, SnapshotPreviewKind::text, "   ");             // blank: passed over
    preview(b2, SnapshotPreviewKind::empty, "not text kind");  // not of kind text
    preview(b3, SnapshotPreviewKind::text, std::nullopt);      // no text
    preview(b4, SnapshotPreviewKind::text, "\n\n");            // line breaks count as text
    preview(b5, SnapshotPreviewKind::text, "Later text");
    snapshot(31, zeta, "z1", 300);
    // With its time of 400 this row would head the list if it were decoded; the capital letter in
    // its state keeps it out.
    fixture.raw->exec(
        "INSERT INTO document_history (id, title, binding_state, last_snapshot_at) VALUES "
        "('00000000-0000-0000-0000-000000000099', 'Broken', 'Unbound', 400);");

    const auto summaries = repository.listHistories();
    std::vector<std::string> titles;
    for (const auto& summary : summaries) {
        titles.push_back(summary.history.title);
    }
    // Newest snapshot first, and a history without snapshots last. Budget and agenda tie at 200,
    // and neither creation order nor a title order that ignores letter case would put Budget
    // first.
    EXPECT_EQ(titles, (std::vector<std::string>{"zeta", "Budget", "agenda", "New"}));
    ASSERT_EQ(summaries.size(), 4u);

    // The history was resolved before it had snapshots, so the copy lacks the last snapshot time
    // that inserting them has set since.
    auto storedBudget = budget;
    storedBudget.lastSnapshotAt = Date(200);
    // The preview text comes from the oldest snapshot with usable text: b1 to b3 are passed over,
    // and b4 wins over the later b5. Source kinds are trimmed, blank ones dropped, duplicates
    // merged and the rest sorted, so five snapshots give three kinds.
    EXPECT_EQ(
        summaries[1],
        (HistorySummary{.history = storedBudget,
                        .snapshotCount = 5,
                        .firstSnapshotPreviewText = "\n\n",
                        .sourceKinds = {"excelRecoveryFile", "powerPointRecoveryFile", "wordRecoveryFile"}}));
    EXPECT_EQ(summaries[2].snapshotCount, 1);
    EXPECT_EQ(summaries[2].sourceKinds, (std::vector<std::string>{"wordRecoveryFile"}));
    EXPECT_FALSE(summaries[2].firstSnapshotPreviewText);
    EXPECT_EQ(summaries[3], (HistorySummary{.history = empty,
                                            .snapshotCount = 0,
                                            .firstSnapshotPreviewText = std::nullopt,
                                            .sourceKinds = {}}));
    EXPECT_EQ(summaries[0].history.id, zeta.id);
}

TEST_F(HistoryQueriesTest, ALookupByIdentifierFindsWhatTheListingHolds) {
    const auto budget = history("Budget", "k-budget");
    const auto empty = history("Empty", "k-empty");
    const auto b1 = snapshot(11, budget, "b1", 100, "excelRecoveryFile");
    snapshot(12, budget, "b2", 200);
    preview(b1, SnapshotPreviewKind::text, "First text");
    // Identifiers the listing reads although they are not stored as canonical text, rows it leaves
    // out, and neighbours in the order of the primary key's index.
    const auto insert = [&](const std::string& id, const std::string& title, const std::string& state,
                            double lastSnapshotAt) {
        // The identifier is inserted as an SQL expression, quotes included, so that a caller can
        // also pass a CAST to store bytes.
        fixture.raw->exec(
            "INSERT INTO document_history (id, title, binding_state, last_snapshot_at) VALUES (" + id +
            ", '" + title + "', '" + state + "', " + std::to_string(lastSnapshotAt) + ");");
    };
    insert("'0000000a-00bc-4000-8000-00000000000e'", "lower case", "lowConfidence", 50);
    // The copied snapshot refers to its history in the stored lower-case spelling. A lookup that
    // counted snapshots by the canonical upper-case text would miss it.
    fixture.raw->exec(
        "INSERT INTO snapshot SELECT '5EED0000-0000-4000-8000-000000000001', "
        "'0000000a-00bc-4000-8000-00000000000e', blob_sha256, source_id, 'pptRecoveryFile', "
        "file_name, 10, NULL, 1, '1' FROM snapshot LIMIT 1;");
    insert("'0000000B-00bc-4000-8000-00000000000e'", "mixed case", "lowConfidence", 60);
    insert("'0000000C-0000-4000-8000-00000000000F'", "undecodable", "Unbound", 70);
    // Two rows of one identifier: the listing's order decides which one it holds.
    insert("'0000000D-0000-4000-8000-00000000000F'", "older", "highConfidence", 80);
    insert("'0000000d-0000-4000-8000-00000000000f'", "newer", "highConfidence", 90);
    // The undecodable row is the newer of the pair, at 95 against 85. It has to be skipped without
    // hiding the readable row of the same identifier.
    insert("'0000000e-0000-4000-8000-00000000000f'", "newest but undecodable", "Unbound", 95);
    insert("'0000000E-0000-4000-8000-00000000000F'", "decodable", "highConfidence", 85);
    // Stored as bytes: no text, so never read as an identifier.
    insert("CAST('0000000F-0000-4000-8000-00000000000F' AS BLOB)", "bytes", "highConfidence", 99);

    const auto listing = repository.listHistories();
    // uuidNumber(99) has no row here. The list below adds the planted identifiers and two near
    // neighbours that were not stored, which catch a lookup whose index range is too wide.
    std::vector<UUID> asked{budget.id, empty.id, uuidNumber(99)};
    for (const char* text :
         {"0000000A-00BC-4000-8000-00000000000E", "0000000B-00BC-4000-8000-00000000000E",
          "0000000C-0000-4000-8000-00000000000F", "0000000D-0000-4000-8000-00000000000F",
          "0000000E-0000-4000-8000-00000000000F", "0000000F-0000-4000-8000-00000000000F",
          "0000000A-00BC-4000-8000-00000000000F", "0000000B-0000-4000-8000-00000000000F"}) {
        asked.push_back(*UUID::fromString(text));
    }
    int found = 0;
    for (const auto& id : asked) {
        // The listing is the reference: whatever it holds for an identifier, both lookups have to
        // return the same, including nothing.
        const auto entry = std::ranges::find(listing, id, &HistorySummary::id);
        const auto expected = entry == listing.end() ? std::nullopt : std::optional(*entry);
        EXPECT_EQ(repository.historySummary(id), expected) << id.uuidString();
        EXPECT_EQ(repository.history(id), expected ? std::optional(expected->history) : std::nullopt)
            << id.uuidString();
        found += expected ? 1 : 0;
    }
    // Guards against a listing and lookups that agree by finding nothing. The six are Budget,
    // Empty, the lower-case and mixed-case rows, and one row for each of the two duplicated
    // identifiers.
    EXPECT_EQ(found, 6);
    EXPECT_EQ(
        repository.historySummary(*UUID::fromString("0000000D-0000-4000-8000-00000000000F"))->history.title,
        "newer");
    EXPECT_EQ(
        repository.historySummary(*UUID::fromString("0000000A-00BC-4000-8000-00000000000E"))->snapshotCount,
        1);
}

TEST_F(HistoryQueriesTest, SnapshotLookups) {
    const auto budget = history("Budget", "k-budget");
    const auto other = history("Other", "k-other");
    const auto s1 = snapshot(11, budget, "a1", 100);
    const auto s2 = snapshot(12, budget, "a2", 300);
    const auto s3 = snapshot(13, budget, "a3", 200);
    const auto s4 = snapshot(14, other, "a4", 250);
    preview(s1, SnapshotPreviewKind::text, "Hello");

    // The times 100, 300 and 200 differ from insertion order, so the result shows a sort by
    // acceptance time, newest first.
    EXPECT_EQ(repository.snapshots(budget.id), (std::vector<SnapshotRecord>{s2, s3, s1}));
    EXPECT_TRUE(repository.snapshots(uuidNumber(77)).empty());
    EXPECT_EQ(repository.snapshot(s4.id), s4);
    EXPECT_FALSE(repository.snapshot(uuidNumber(77)));
    // Looks across histories: s2 at 300 is newer than s4 at 250 in the other history.
    EXPECT_EQ(repository.latestAcceptedSnapshot(), s2);
    EXPECT_EQ(repository.preview(s1.id)->plainText, "Hello");
    EXPECT_FALSE(repository.preview(s2.id));
    EXPECT_EQ(repository.blobReference("a4"), (BlobReference{"a4", 10, "a4/a4", "present", Date(250)}));
    EXPECT_FALSE(repository.blobReference("zz"));

    // Rows that do not decode: left out of lists, nothing from single-row lookups.
    fixture.raw->exec("UPDATE snapshot SET history_id = 'not-a-uuid' WHERE id = '" + s2.id.uuidString() +
                      "';");
    fixture.raw->exec("UPDATE snapshot_preview SET kind = 'Text';");
    fixture.raw->exec("UPDATE blob_ref SET byte_size = 'ten' WHERE sha256 = 'a4';");
    EXPECT_EQ(repository.snapshots(budget.id), (std::vector<SnapshotRecord>{s3, s1}));
    // The newest row is now unreadable, and the answer is nothing rather than s4, the next older
    // one. Lists, in contrast, skip the row and go on.
    EXPECT_FALSE(repository.latestAcceptedSnapshot());
    EXPECT_FALSE(repository.snapshot(s2.id));
    EXPECT_FALSE(repository.preview(s1.id));
    EXPECT_FALSE(repository.blobReference("a4"));
}

TEST_F(HistoryQueriesTest, DeletingAHistoryRemovesItsRowsAndUnsharedBlobReferences) {
    const auto budget = history("Budget", "k-budget");
    const auto other = history("Other", "k-other");
    // The hashes cover three situations: "own" is used twice but just within this history,
    // "shared" is also used by the other history, and "broken" gets a reference that cannot be
    // decoded.
    const auto s1 = snapshot(11, budget, "own", 100);
    const auto s2 = snapshot(12, budget, "shared", 110);
    const auto s3 = snapshot(13, budget, "own", 120);
    const auto s4 = snapshot(14, budget, "broken", 130);
    const auto s5 = snapshot(15, other, "shared", 140);
    preview(s1, SnapshotPreviewKind::text, "one");
    preview(s3, SnapshotPreviewKind::text, "three");
    preview(s5, SnapshotPreviewKind::text, "five");
    recoveryRows(s1, 501);
    fixture.raw->exec("UPDATE blob_ref SET created_at = 'never' WHERE sha256 = 'broken';");

    // The returned references tell the caller which blobs nobody uses any more. "own" is listed
    // once although two snapshots used it, and with its first time, 100.
    EXPECT_EQ(repository.deleteHistoryBundle(budget.id),
              (std::vector<BlobReference>{{"own", 10, "ow/own", "present", Date(100)}}));

    EXPECT_EQ(fixture.rows("SELECT id FROM document_history;"),
              (std::vector<std::string>{other.id.uuidString()}));
    EXPECT_EQ(fixture.rows("SELECT id FROM snapshot;"), (std::vector<std::string>{s5.id.uuidString()}));
    EXPECT_EQ(fixture.rows("SELECT snapshot_id FROM binding_evidence;"),
              (std::vector<std::string>{s5.id.uuidString()}));
    EXPECT_EQ(fixture.rows("SELECT snapshot_id FROM snapshot_preview;"),
              (std::vector<std::string>{s5.id.uuidString()}));
    // The undecodable reference is not returned but its row goes too; the shared one stays.
    EXPECT_EQ(fixture.rows("SELECT sha256 FROM blob_ref;"), (std::vector<std::string>{"shared"}));
    // Recovery runs and cleanup records of the deleted snapshots stay.
    EXPECT_EQ(count("recovery_operation"), "1");
    EXPECT_EQ(count("recovery_artifact_cleanup"), "1");

    // Deleting a history that is already gone is no error and touches nothing else.
    EXPECT_TRUE(repository.deleteHistoryBundle(budget.id).empty());
    EXPECT_EQ(count("document_history"), "1");
}

TEST_F(HistoryQueriesTest, DeletionRollsBackWhole) {
    const auto budget = history("Budget", "k-budget");
    snapshot(11, budget, "own", 100);
    // The trigger refuses just the history row, so whatever the call removed from other tables
    // before reaching it has to come back.
    fixture.raw->exec(
        "CREATE TRIGGER refuse BEFORE DELETE ON document_history BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_THROW(repository.deleteHistoryBundle(budget.id), MetadataStoreError);
    EXPECT_EQ(count("snapshot"), "1");
    EXPECT_EQ(count("binding_evidence"), "1");
    EXPECT_EQ(count("blob_ref"), "1");
}

TEST_F(HistoryQueriesTest, PruningAtTheCutOff) {
    const auto kept = history("Kept", "k-kept");
    const auto emptied = history("Emptied", "k-emptied");
    const auto newer = history("Newer", "k-newer");
    // Inserted newest first, so the stored last snapshot time is the older one until pruning.
    const auto atCutOff = snapshot(12, kept, "keep", 100);
    const auto old = snapshot(11, kept, "old", 50);
    // Pruning rewrites the history's last snapshot time; the changed state shows that it leaves
    // the binding state as it is.
    fixture.raw->exec("UPDATE document_history SET binding_state = 'highConfidence' WHERE title = 'Kept';");
    const auto e1 = snapshot(21, emptied, "shared", 40);
    snapshot(22, emptied, "gone", 60);
    // This evidence names a snapshot that does not exist. It can be found by its history alone and
    // has to go when that history is deleted.
    repository.insertBindingEvidence(BindingEvidence{uuidNumber(2999), emptied.id, uuidNumber(2998),
                                                     BindingState::unbound, "m", "r", std::nullopt});
    const auto n1 = snapshot(31, newer, "shared", 150);
    preview(old, SnapshotPreviewKind::text, "old");
    preview(atCutOff, SnapshotPreviewKind::text, "kept");
    recoveryRows(old, 501, "scheduled");  // its file is still placed: the record stays
    recoveryRows(e1, 502, "completed");
    recoveryRows(atCutOff, 503);

    // The snapshots at 50, 40 and 60 are pruned. The one at exactly 100 stays, since only strictly
    // older ones go, and Emptied loses its last snapshot and is deleted.
    EXPECT_EQ(repository.pruneSnapshots(Date(100)),
              (SnapshotPruneSummary{.snapshotsPruned = 3, .historiesDeleted = 1}));

    EXPECT_EQ(fixture.dump("document_history", {"title", "binding_state", "last_snapshot_at"}),
              (std::vector<std::string>{"'Kept'|'highConfidence'|100.0", "'Newer'|'lowConfidence'|150.0"}));
    const std::vector<std::string> remaining = {atCutOff.id.uuidString(), n1.id.uuidString()};
    EXPECT_EQ(fixture.rows("SELECT id FROM snapshot ORDER BY id;"), remaining);
    EXPECT_EQ(fixture.rows("SELECT snapshot_id FROM binding_evidence ORDER BY snapshot_id;"), remaining);
    EXPECT_EQ(fixture.rows("SELECT snapshot_id FROM snapshot_preview;"),
              (std::vector<std::string>{atCutOff.id.uuidString()}));
    EXPECT_EQ(fixture.rows("SELECT snapshot_id FROM recovery_operation;"),
              (std::vector<std::string>{atCutOff.id.uuidString()}));
    // The record of e1 was completed and went with its snapshot, while the scheduled one of `old`
    // outlives its snapshot.
    EXPECT_EQ(fixture.rows("SELECT snapshot_id FROM recovery_artifact_cleanup ORDER BY snapshot_id;"),
              (std::vector<std::string>{old.id.uuidString(), atCutOff.id.uuidString()}));
    // "shared" is still used by a newer snapshot; the blob files are left to blob compaction.
    EXPECT_EQ(fixture.rows("SELECT sha256 FROM blob_ref ORDER BY sha256;"),
              (std::vector<std::string>{"keep", "shared"}));

    // Nothing older than the cut-off: nothing changes.
    EXPECT_EQ(repository.pruneSnapshots(Date(100)), SnapshotPruneSummary{});
    EXPECT_EQ(count("snapshot"), "2");
    EXPECT_EQ(count("document_history"), "2");
}

TEST_F(HistoryQueriesTest, PruningJoinsTheCallersTransaction) {
    const auto budget = history("Budget", "k-budget");
    snapshot(11, budget, "a1", 10);
    snapshot(12, budget, "a2", 20);
    EXPECT_THROW(fixture.store().withImmediateTransaction([&] {
        EXPECT_EQ(repository.pruneSnapshots(Date(100)).snapshotsPruned, 2);
        // The query runs through the same store within the transaction and already sees the
        // deletion.
        EXPECT_EQ(fixture.store().query("SELECT COUNT(*) AS n FROM snapshot;").at(0).int64("n"), 0);
        throw std::runtime_error("maintenance failed");
    }),
                 std::runtime_error);
    // The counts come from the separate raw connection after the rollback, so pruning must not
    // have committed anything by itself.
    EXPECT_EQ(count("snapshot"), "2");
    EXPECT_EQ(count("document_history"), "1");
    EXPECT_EQ(count("blob_ref"), "2");
}

/// `count` snapshots numbered from 1 in the identifier group `group` ("0001" makes
/// 00000000-0000-0000-0001-000000000001, …), accepted at `acceptedAt`, alternately in the histories
/// `first` and `second`, over seven blobs of the group; every related row (evidence, preview,
/// recovery run, completed cleanup record) for each snapshot whose number is in `related`, or for
/// all when `related` is empty.
/// The identifier of the seeded snapshot `number` of `group` (see `seedSnapshots`).
std::string seededID(int number, const std::string& group = "0001") {
    // Twelve digits and the terminating zero fit into the 16 characters. seededID(7) gives
    // 00000000-0000-0000-0001-000000000007.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%012d", number);
    return "00000000-0000-0000-" + group + "-" + digits;
}

// Works in plain SQL because thousands of repository calls would be slow. Even numbers go to
// `first` and odd ones to `second`, and number 10 of group "0001" uses the blob hash0001-3, as 10
// % 7 is 3. The group keeps identifiers and blobs of several calls apart.
void seedSnapshots(RepositoryFixture& fixture, const DocumentHistory& first, const DocumentHistory& second,
                   int count, const std::vector<int>& related, const std::string& group = "0001",
                   double acceptedAt = 10) {
    const std::string prefix = "00000000-0000-0000-" + group + "-";
    fixture.raw->exec(
        "INSERT INTO snapshot (id, history_id, blob_sha256, source_id, source_kind, file_name, accepted_at, "
        "observed_source_mtime, byte_size, ingest_version) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(count) +
        ") "
        "SELECT printf('" +
        prefix + "%012d', i), CASE i % 2 WHEN 0 THEN '" + first.id.uuidString() + "' ELSE '" +
        second.id.uuidString() + "' END, 'hash" + group + "-' || (i % 7), '" + sourceA.uuidString() +
        "', 'wordRecoveryFile', 'f.asd', " + std::to_string(acceptedAt) + ", NULL, 1, 'v' FROM n;");
    std::string filter = " WHERE id LIKE '" + prefix + "%'";
    if (!related.empty()) {
        // SQL counts characters from 1 and the prefix has 24, so the number starts at character
        // 25; the cast drops its leading zeros.
        filter += " AND CAST(substr(id, 25) AS INTEGER) IN (";
        for (std::size_t k = 0; k < related.size(); ++k) {
            filter += (k == 0 ? "" : ", ") + std::to_string(related[k]);
        }
        filter += ")";
    }
    // The blob insert reads the whole snapshot table and not just this group, so it has to ignore
    // references that already exist. The other inserts follow the filter and reuse the snapshot's
    // identifier for their own.
    fixture.raw->exec(
        "INSERT OR IGNORE INTO blob_ref SELECT DISTINCT blob_sha256, 1, 'p/' || blob_sha256, 'present', 1 "
        "FROM snapshot;"
        "INSERT INTO binding_evidence SELECT 'E' || id, history_id, id, 'lowConfidence', 'm', 'r', NULL "
        "FROM snapshot" +
        filter +
        ";"
        "INSERT INTO snapshot_preview SELECT id, 'v1', 'text', 'x', NULL, 'docx', 1 FROM snapshot" +
        filter +
        ";"
        "INSERT INTO recovery_operation SELECT id, id, source_id, 'restoreCopy', 'completed', 'Done', NULL, "
        "1, 1 "
        "FROM snapshot" +
        filter +
        ";"
        "INSERT INTO recovery_artifact_cleanup SELECT id, NULL, id, source_id, '/r/' || id, 1, 'completed', "
        "NULL, 1, 1, 1 FROM snapshot" +
        filter + ";");
}

/// After pruning every seeded snapshot: only the rows of `kept` are left.
void expectOnlyKeptRows(RepositoryFixture& fixture, const SnapshotRecord& kept) {
    // Each table is compared as a full list, so a leftover row fails just as a missing one does.
    const std::vector<std::string> keptID = {kept.id.uuidString()};
    EXPECT_EQ(fixture.rows("SELECT id FROM snapshot;"), keptID);
    EXPECT_EQ(fixture.rows("SELECT snapshot_id FROM binding_evidence;"), keptID);
    EXPECT_EQ(fixture.rows("SELECT snapshot_id FROM snapshot_preview;"), keptID);
    EXPECT_EQ(fixture.rows("SELECT snapshot_id FROM recovery_operation;"), keptID);
    EXPECT_EQ(fixture.rows("SELECT snapshot_id FROM recovery_artifact_cleanup;"), keptID);
    EXPECT_EQ(fixture.rows("SELECT sha256 FROM blob_ref;"), (std::vector<std::string>{kept.blobSHA256}));
    EXPECT_EQ(fixture.rows("SELECT title || ' ' || last_snapshot_at FROM document_history;"),
              (std::vector<std::string>{"Kept 500.0"}));
}

TEST_F(HistoryQueriesTest, PruningPastTheBatchSize) {
    const auto keptHistory = history("Kept", "k-kept");
    const auto emptied = history("Emptied", "k-emptied");
    const auto kept = snapshot(1, keptHistory, "kept-blob", 500);
    recoveryRows(kept, 9001);
    preview(kept, SnapshotPreviewKind::text, "kept");
    // Two full batches and a single snapshot more, so the loop has to go on past a full batch and
    // also handle a short one.
    const int count = static_cast<int>(2 * HistoryRepository::pruneBatchSize + 1);
    seedSnapshots(fixture, keptHistory, emptied, count, {});

    int pauses = 0;
    EXPECT_EQ(repository.pruneSnapshots(Date(100), [&] { ++pauses; }),
              (SnapshotPruneSummary{.snapshotsPruned = count, .historiesDeleted = 1}));
    expectOnlyKeptRows(fixture, kept);
    // The callback runs between batches. The short third batch shows that nothing is left, so no
    // pause follows it.
    EXPECT_EQ(pauses, 2);  // after each of the two full batches
}

TEST_F(HistoryQueriesTest, EachPruningBatchCommitsOnItsOwnAndLeavesTheStoreConsistent) {
    const auto keptHistory = history("Kept", "k-kept");
    const auto other = history("Other", "k-other");
    snapshot(1, keptHistory, "kept-blob", 500);
    // The test uses the repository's own constant, so the batch boundaries stay right if the size
    // is changed.
    const int batch = static_cast<int>(HistoryRepository::pruneBatchSize);
    seedSnapshots(fixture, keptHistory, other, 2 * batch, {});
    // The oldest go first: the second batch is the snapshots accepted later, and it fails.
    fixture.exec("UPDATE snapshot SET accepted_at = 20 WHERE id > '" + seededID(batch) + "' AND id LIKE '" +
                 seededID(0).substr(0, 24) + "%';");
    // The refusal hits the last snapshot of the second batch. The others of that batch may already
    // be deleted by then, so their return shows a real rollback.
    fixture.exec("CREATE TRIGGER refuse BEFORE DELETE ON snapshot WHEN old.id = '" + seededID(2 * batch) +
                 "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    // Between two batches no transaction is open: another connection writes at once (without waiting).
    int writes = 0;
    EXPECT_THROW(repository.pruneSnapshots(Date(100),
                                           [&] {
                                               // If the first batch still held its write
                                               // transaction, this BEGIN IMMEDIATE on the other
                                               // connection would fail as busy.
                                               fixture.exec(
                                                   "BEGIN IMMEDIATE; UPDATE app_settings SET "
                                                   "updated_at = 7; COMMIT;");
                                               ++writes;
                                           }),
                 MetadataStoreError);

    EXPECT_EQ(writes, 1);
    // The whole second batch is left, plus the snapshot at 500 that was not due.
    EXPECT_EQ(count("snapshot"), std::to_string(batch + 1));
    EXPECT_EQ(fixture.scalar("SELECT MIN(accepted_at) FROM snapshot;"), "20.0");
    // Every related row of the first batch went with it; the second batch rolled back whole.
    for (const std::string table :
         {"binding_evidence", "snapshot_preview", "recovery_operation", "recovery_artifact_cleanup"}) {
        // If the count of rows with an existing snapshot equals the count of all rows, no row
        // refers to a deleted snapshot.
        EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM " + table +
                                 " WHERE snapshot_id IN (SELECT id FROM snapshot);"),
                  fixture.scalar("SELECT COUNT(*) FROM " + table + ";"))
            << table;
    }
    // The snapshot at 500 was stored without a recovery run, so the count is that of the second
    // batch alone.
    EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM recovery_operation;"), std::to_string(batch));
    // Both histories keep snapshots; their last snapshot times are those of what is left.
    EXPECT_EQ(fixture.rows("SELECT title || ' ' || last_snapshot_at FROM document_history ORDER BY title;"),
              (std::vector<std::string>{"Kept 500.0", "Other 20.0"}));
}

TEST_F(HistoryQueriesTest, PruningPassesOverRowsItCannotIdentifyAndRemovesEveryOther) {
    const auto first = history("First", "k-first");
    const auto onlyUnreadable = history("Unreadable", "k-unreadable");
    // More than two batches of snapshots, all accepted at the same time. Every third one, and a whole
    // batch and more at the front, has an identifier that is no UUID (in another history), so the
    // first batch examines nothing it can remove and later ones must not look at it again.
    const int batch = static_cast<int>(HistoryRepository::pruneBatchSize);
    const int seeded = 2 * batch + 7;
    seedSnapshots(fixture, first, first, seeded, {});
    // Rows up to batch + 3 fill the first batch and reach into the second. A loop that started
    // each batch from the oldest row again would meet the same unreadable ones and make no
    // progress.
    fixture.exec("UPDATE snapshot SET id = 'unreadable-' || rowid, history_id = '" +
                 onlyUnreadable.id.uuidString() + "' WHERE rowid <= " + std::to_string(batch + 3) +
                 " OR rowid % 3 = 0;");
    // Multiples of 3 were just made unreadable. If the last row is one, the row before it cannot
    // be, so the chosen row still has its identifier.
    const int lettered = seeded % 3 == 0 ? seeded - 1 : seeded;  // a readable one
    // Replaces the first eight characters and keeps the rest from the hyphen on. It is still a
    // valid UUID, but not in the upper-case form, so the row must be deleted by its stored text.
    fixture.exec("UPDATE snapshot SET id = 'abcdef00' || substr(id, 9) WHERE rowid = " +
                 std::to_string(lettered) + ";");
    // The two conditions of the update overlap, so the number is counted rather than calculated.
    const auto unreadable =
        std::stoi(fixture.scalar("SELECT COUNT(*) FROM snapshot WHERE id LIKE 'unreadable-%';"));

    // First has no snapshots left and is deleted, which is the one history counted here.
    EXPECT_EQ(repository.pruneSnapshots(Date(100)),
              (SnapshotPruneSummary{.snapshotsPruned = seeded - unreadable, .historiesDeleted = 1}));

    // The unreadable rows stay with their history; the one whose identifier has small letters went.
    EXPECT_EQ(count("snapshot"), std::to_string(unreadable));
    EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM snapshot WHERE id NOT LIKE 'unreadable-%';"), "0");
    EXPECT_EQ(fixture.rows("SELECT title || ' ' || last_snapshot_at FROM document_history;"),
              (std::vector<std::string>{"Unreadable 10.0"}));
}

TEST_F(HistoryQueriesTest, PruningKeepsCleanupRecordsUntilTheyAreSettled) {
    const auto budget = history("Budget", "k-budget");
    // The flag tells whether the record outlives its snapshot. Of the four states just completed
    // is settled.
    const std::vector<std::pair<std::string, bool>> cases{
        {"scheduled", true}, {"requested", true}, {"failed", true}, {"completed", false}};
    std::vector<std::string> expected;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& [state, kept] = cases[index];
        // Snapshots get the numbers 11 to 14 and their records 501 to 504, so both orders agree
        // and `expected` can be built in the loop.
        const auto old = snapshot(static_cast<int>(11 + index), budget, "blob-" + state, 50);
        recoveryRows(old, static_cast<int>(501 + index), state);
        if (kept) {
            expected.push_back("'" + old.id.uuidString() + "'|'" + state + "'");
        }
    }
    const auto dumpKept = [&] {
        // Lists all the columns, so that a changed error text or update time in a kept record
        // would also be noticed.
        return fixture.dump(
            "recovery_artifact_cleanup",
            {"id", "recovery_operation_id", "snapshot_id", "source_id", "artifact_path", "eligible_at",
             "state", "last_error_message", "created_at", "updated_at", "completed_at"});
    };
    // Taken before pruning, as the state the records have to be in afterwards.
    std::vector<std::string> unfinished;
    for (const auto& row : dumpKept()) {
        if (row.find("'completed'") == std::string::npos) {
            unfinished.push_back(row);
        }
    }

    EXPECT_EQ(repository.pruneSnapshots(Date(100)),
              (SnapshotPruneSummary{.snapshotsPruned = 4, .historiesDeleted = 1}));

    // The unfinished records stay as they were: their files are still placed in an Office folder.
    EXPECT_EQ(dumpKept(), unfinished);
    EXPECT_EQ(fixture.dump("recovery_artifact_cleanup", {"snapshot_id", "state"}), expected);
    // The runs go with their snapshots even where the cleanup record stays, so a kept record must
    // not depend on its run.
    EXPECT_EQ(count("recovery_operation"), "0");
}

TEST_F(HistoryQueriesTest, PruningPastSQLitesParameterLimit) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // A new value of -1 asks for the limit without changing it.
    const int limit = sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    sqlite3_close(db);
    // Four full lists have to fit below the limit, which leaves room for statements that bind more
    // than one list or other values besides.
    ASSERT_LT(static_cast<int>(listParameterBatchSize) * 4, limit);

    const auto keptHistory = history("Kept", "k-kept");
    const auto emptied = history("Emptied", "k-emptied");
    const auto kept = snapshot(1, keptHistory, "kept-blob", 500);
    recoveryRows(kept, 9001);
    preview(kept, SnapshotPreviewKind::text, "kept");
    // Related rows only at the edges of batches, so the fixture stays small.
    const int count = limit + 1;
    const int batch = static_cast<int>(listParameterBatchSize);
    // The chosen numbers are the first and last snapshots and those on both sides of a batch
    // boundary, where an off-by-one mistake would leave rows behind.
    seedSnapshots(fixture, keptHistory, emptied, count, {1, batch, batch + 1, count - 1, count});

    // The surrounding transaction stays open over all batches, so pruning has to manage this
    // amount without commits of its own.
    EXPECT_EQ(fixture.store().withImmediateTransaction([&] { return repository.pruneSnapshots(Date(100)); }),
              (SnapshotPruneSummary{.snapshotsPruned = count, .historiesDeleted = 1}));
    expectOnlyKeptRows(fixture, kept);
}

/// The virtual-machine steps the store's statements take for `work`. SQLite counts one step per
/// instruction, so a statement that walks every row of a table takes steps in proportion to it,
/// while an index lookup is one step. The work and the counting run inside a transaction, so every
/// statement runs on (and is counted by) the connection that writes.
std::int64_t vmSteps(MetadataStore& store, const std::function<void()>& work) {
    // sqlite_stmt is SQLite's table of the connection's prepared statements, with the steps each
    // has taken. The query leaves itself out, as it would otherwise add its own steps to the
    // result.
    const auto total = [&] {
        return store
            .query(
                "SELECT COALESCE(SUM(nstep), 0) AS steps FROM sqlite_stmt WHERE sql NOT LIKE "
                "'%sqlite_stmt%';")
            .at(0)
            .int64("steps")
            .value_or(0);
    };
    return store.withImmediateTransaction([&] {
        // The counters keep adding up over a statement's life, so the work's cost is the
        // difference of two sums. Steps of a statement that is finalized in between are not in the
        // second sum.
        const std::int64_t before = total();
        work();
        return total() - before;
    });
}

TEST(HistoryScalingTest, PruningDeletionAndTheLatestSnapshotCostTheRowsTheyTouchNotTheStore) {
    struct Steps {
        std::int64_t prune = 0;
        std::int64_t deletion = 0;
        std::int64_t latest = 0;
    };
    // The same work on stores that differ only in how many other snapshots (with their evidence,
    // previews, recovery runs, cleanup records and blobs) they hold.
    const auto measure = [](int otherSnapshots) {
        RepositoryFixture fixture;
        HistoryRepository repository{fixture.store(), fixture.uuids};
        const auto old = repository.resolveHistory("Old", BindingState::lowConfidence, "k-old");
        const auto deleted = repository.resolveHistory("Deleted", BindingState::lowConfidence, "k-deleted");
        const auto other = repository.resolveHistory("Other", BindingState::lowConfidence, "k-other");
        // The groups give the three histories separate blobs. Their times of 10, 1000 and 2000 put
        // just the first before the cut-off of 100 and make the third the newest.
        seedSnapshots(fixture, old, old, 40, {}, "0001", 10);
        seedSnapshots(fixture, deleted, deleted, 40, {}, "0002", 1000);
        seedSnapshots(fixture, other, other, otherSnapshots, {}, "0003", 2000);
        Steps steps;
        steps.prune = vmSteps(fixture.store(), [&] {
            EXPECT_EQ(repository.pruneSnapshots(Date(100)),
                      (SnapshotPruneSummary{.snapshotsPruned = 40, .historiesDeleted = 1}));
        });
        steps.deletion = vmSteps(fixture.store(),
                                 [&] { EXPECT_EQ(repository.deleteHistoryBundle(deleted.id).size(), 7u); });
        steps.latest = vmSteps(fixture.store(), [&] { EXPECT_TRUE(repository.latestAcceptedSnapshot()); });
        return steps;
    };
    const Steps small = measure(100);
    const Steps large = measure(3000);
    // Zero steps on both sides would pass the comparisons below without having measured anything.
    ASSERT_GT(small.prune, 0);
    ASSERT_GT(small.deletion, 0);
    ASSERT_GT(small.latest, 0);
    // The counts have to be equal and not merely close: with 3000 instead of 100 other snapshots,
    // a single scan of a table would add steps.
    EXPECT_EQ(large.prune, small.prune);
    EXPECT_EQ(large.deletion, small.deletion);
    EXPECT_EQ(large.latest, small.latest);
}

TEST_F(HistoryQueriesTest, BlobReferenceQueries) {
    // On an empty table the sums have to come out as zero and not as an error or a missing value.
    EXPECT_EQ(repository.blobReferenceStats(), BlobReferenceStats{});
    EXPECT_TRUE(repository.liveBlobRelativePaths().empty());

    const auto budget = history("Budget", "k-budget");
    snapshot(11, budget, "used", 100);
    repository.ensureBlobReference({"orphan-new", 1000, "or/orphan-new", "present", Date(300)});
    repository.ensureBlobReference({"orphan-old", 2000, "or/orphan-old", "present", Date(200)});
    repository.ensureBlobReference({"orphan-mid", 3000, "or/orphan-mid", "present", Date(250)});

    // Orphans count as well: 10 bytes for "used" and 1000, 2000 and 3000 for the others make 6010.
    EXPECT_EQ(repository.blobReferenceStats(), (BlobReferenceStats{.blobCount = 4, .totalBytes = 6010}));
    EXPECT_EQ(repository.liveBlobRelativePaths(),
              (std::set<std::string>{"us/used", "or/orphan-new", "or/orphan-old", "or/orphan-mid"}));

    const auto hashes = [](const std::vector<BlobReference>& references) {
        std::vector<std::string> result;
        for (const auto& reference : references) {
            result.push_back(reference.sha256);
        }
        return result;
    };
    // Oldest first by creation time, 200, 250 and 300, and not in the order of insertion. "used"
    // is missing because a snapshot refers to it.
    EXPECT_EQ(hashes(repository.orphanedBlobReferences(10)),
              (std::vector<std::string>{"orphan-old", "orphan-mid", "orphan-new"}));
    EXPECT_EQ(hashes(repository.orphanedBlobReferences(2)),
              (std::vector<std::string>{"orphan-old", "orphan-mid"}));
    EXPECT_TRUE(repository.orphanedBlobReferences(0).empty());
    // As in SQLite, a negative limit means no limit, while 0 gives nothing.
    EXPECT_EQ(repository.orphanedBlobReferences(-1).size(), 3u);

    repository.deleteBlobReferences({"orphan-old", "orphan-mid"});
    EXPECT_EQ(hashes(repository.orphanedBlobReferences(-1)), (std::vector<std::string>{"orphan-new"}));
}

TEST_F(HistoryQueriesTest, DeletingBlobReferencesPastTheBatchSize) {
    std::vector<std::string> listed;
    // Two full parameter lists and one hash left over, so the deletion needs a third, short round.
    for (std::size_t k = 0; k < 2 * listParameterBatchSize + 1; ++k) {
        const std::string hash = "h" + std::to_string(k);
        repository.ensureBlobReference({hash, 1, "h/" + hash, "present", Date(1)});
        listed.push_back(hash);
    }
    // A reference outside the list shows that the rounds delete by the given hashes and do not
    // empty the table.
    repository.ensureBlobReference({"unlisted", 1, "un/unlisted", "present", Date(1)});
    repository.deleteBlobReferences(listed);
    EXPECT_EQ(fixture.rows("SELECT sha256 FROM blob_ref;"), (std::vector<std::string>{"unlisted"}));
}

}  // namespace
}  // namespace inkvault
