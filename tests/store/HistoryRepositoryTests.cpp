/*
 * Exercises HistoryRepository against a real store: how a capture's title and lineage key lead to
 * a document history, and what each write leaves in the tables. Tests call the repository, then
 * compare either the returned records or rows read back as text, so both the API and the stored
 * form are pinned. Identifiers come from the fixture's generator, which counts up from
 * uuidNumber(1), so expected rows can spell them out. Where a row must be damaged, the tests write
 * SQL through the fixture's raw connection and then check how lookups, captures and preview
 * listings cope. Captures run resolve, blob reference, latest snapshot, insert in that order,
 * inside one immediate transaction.
 */
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/store/HistoryRepository.hpp"
#include "tests/support/RepositoryTestSupport.hpp"
#include "tests/support/RuntimeLogReader.hpp"

namespace inkvault {
namespace {

using testing::RepositoryFixture;
using testing::uuidNumber;

// Dereferenced without a check, so the literal has to parse; a malformed edit here would break
// every test in the program before any of them runs.
const UUID sourceA = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
// Source UUID in upper case, "::", then the slug of the recovery title. The slug keeps the
// recovery words, so it is "autorecovery-save-of-budget" and not "budget".
const std::string canonicalBudgetKey = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F::autorecovery-save-of-budget";
// Shares the source UUID with the canonical key but differs after "::", so the two keys can belong
// to two separate stored histories.
const std::string wordBudgetKey = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F::word:budget-file";

// Only the identifier, history, hash and accepted time vary between snapshots; everything else is
// fixed, so tests can rebuild an equal record and compare it whole with what the repository
// returns. The source modification time stays empty unless a test sets it afterwards.
SnapshotRecord makeSnapshot(int number, const UUID& historyID, const std::string& hash, double acceptedAt) {
    return SnapshotRecord{
        .id = uuidNumber(number),
        .historyID = historyID,
        .blobSHA256 = hash,
        .sourceID = sourceA,
        .sourceKind = "wordRecoveryFile",
        .fileName = "AutoRecovery save of Budget.asd",
        .acceptedAt = Date(acceptedAt),
        .observedSourceModificationAt = std::nullopt,
        .byteSize = 10,
        .ingestVersion = "ingest-1",
    };
}

// Builds a readable text preview whose generator version is the caller's choice, because that
// version decides whether a snapshot still needs a preview. The notice is left empty, which lets a
// later replacement show both a column being filled and one being cleared.
SnapshotPreview makePreview(const UUID& snapshotID, const std::string& version) {
    return SnapshotPreview{
        .snapshotID = snapshotID,
        .generatorVersion = version,
        .kind = SnapshotPreviewKind::text,
        .plainText = "Quarterly numbers",
        .notice = std::nullopt,
        .sourceFormat = SnapshotPreviewSourceFormat::docx,
        .generatedAt = Date(5),
    };
}

// Covers the pure key derivation without a store. The result is an ordered list: lookups try the
// first entry before the second, so a swapped order is a failure too.
TEST(HistoryLineageKeyCandidatesTest, Table) {
    struct Case {
        const char* title;
        std::string lineageKey;
        // Compared as a sequence, with the given key always last and, when one can be derived and
        // differs, the canonical key in front of it.
        std::vector<std::string> expected;
    };
    // In the second row the prefix matches whatever its case, and both ".asd" and the trailing "
    // 2" drop out, so "autorecovery SAVE OF Budget 2.asd" yields the same key as the plain title.
    // The third row shows another recovery prefix mapped to the same slug, and a lower-case source
    // UUID written in upper case in the canonical key while the given key keeps its own spelling.
    // An empty given key is still returned as a candidate.
    const std::vector<Case> cases = {
        // The canonical key re-derived from a recovery title comes first.
        {"AutoRecovery save of Budget", wordBudgetKey, {canonicalBudgetKey, wordBudgetKey}},
        {"autorecovery SAVE OF Budget 2.asd", wordBudgetKey, {canonicalBudgetKey, wordBudgetKey}},
        {"Quillstash Recovery of Budget",
         "e621e1f8-c36c-495a-93fc-0c247a3e6e5f::x",
         {canonicalBudgetKey, "e621e1f8-c36c-495a-93fc-0c247a3e6e5f::x"}},
        // Equal to the given key: one candidate.
        {"AutoRecovery save of Budget", canonicalBudgetKey, {canonicalBudgetKey}},
        // No recovery prefix, or nothing left after it.
        {"Budget", wordBudgetKey, {wordBudgetKey}},
        {"AutoRecovery save of ", wordBudgetKey, {wordBudgetKey}},
        // A title whose slug is empty has no canonical key.
        {"AutoRecovery save of \u041E\u0442\u0447\u0451\u0442", wordBudgetKey, {wordBudgetKey}},
        // No source UUID before the first "::".
        {"AutoRecovery save of Budget", "budget-file", {"budget-file"}},
        {"AutoRecovery save of Budget",
         "word::E621E1F8-C36C-495A-93FC-0C247A3E6E5F::x",
         {"word::E621E1F8-C36C-495A-93FC-0C247A3E6E5F::x"}},
        {"AutoRecovery save of Budget",
         "E621E1F8C36C495A93FC0C247A3E6E5F::x",
         {"E621E1F8C36C495A93FC0C247A3E6E5F::x"}},
        {"AutoRecovery save of Budget", "", {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HistoryRepository::lineageKeyCandidates(c.title, c.lineageKey), c.expected)
            << c.title << " / " << c.lineageKey;
    }
}

// Gives each test its own store and a repository drawing identifiers from that fixture's
// generator. The fixture has to be declared before the repository, since members are initialised
// in declaration order and the repository is built from it.
struct HistoryRepositoryTest : ::testing::Test {
    RepositoryFixture fixture;
    HistoryRepository repository{fixture.store(), fixture.uuids};

    // Column order here fixes the field order in every expected string. Values come back as SQL
    // literals joined by "|": text in quotes, missing values as NULL, times as reals such as
    // 100.0.
    std::vector<std::string> histories() {
        return fixture.dump("document_history",
                            {"id", "title", "binding_state", "lineage_key", "canonical_document_path",
                             "canonical_document_bookmark", "last_snapshot_at"});
    }
};

// A missing lineage key matches nothing, not even another history without a key, so equal titles
// alone never join two captures. Both rows store NULL, which the unique key on lineage_key allows
// more than once.
TEST_F(HistoryRepositoryTest, WithoutLineageKeyEveryCallCreatesAHistory) {
    const auto first = repository.resolveHistory("Budget", BindingState::unbound, std::nullopt);
    const auto second = repository.resolveHistory("Budget", BindingState::unbound, std::nullopt);
    EXPECT_EQ(first.id, uuidNumber(1));
    EXPECT_EQ(second.id, uuidNumber(2));
    EXPECT_EQ(histories(),
              (std::vector<std::string>{
                  "'00000000-0000-0000-0000-000000000001'|'Budget'|'unbound'|NULL|NULL|NULL|NULL",
                  "'00000000-0000-0000-0000-000000000002'|'Budget'|'unbound'|NULL|NULL|NULL|NULL",
              }));
}

// Two histories are stored, one under each key, so both candidates of the recovery title would
// match and only the lookup order decides which is returned.
TEST_F(HistoryRepositoryTest, CanonicalKeyIsFoundBeforeTheGivenKey) {
    // The title has no recovery prefix, so the canonical key is used here simply as the given key
    // and is stored as it stands.
    const auto canonical =
        repository.resolveHistory("Stored Budget", BindingState::lowConfidence, canonicalBudgetKey);
    const auto given = repository.resolveHistory("Budget file", BindingState::unbound, wordBudgetKey);
    ASSERT_NE(canonical.id, given.id);

    // Found as stored, whatever the title and binding state passed.
    EXPECT_EQ(
        repository.resolveHistory("AutoRecovery save of Budget", BindingState::highConfidence, wordBudgetKey),
        canonical);
    // Without a recovery prefix only the given key is looked up.
    EXPECT_EQ(repository.resolveHistory("Budget", BindingState::highConfidence, wordBudgetKey), given);
    // The two lookups above returned existing histories and added no row.
    EXPECT_EQ(histories().size(), 2u);
}

// The canonical key serves only for looking up. When neither candidate is stored, the new row
// takes the key the caller passed, here wordBudgetKey, although the canonical key heads the
// candidate list.
TEST_F(HistoryRepositoryTest, NewHistoryCarriesTheGivenKeyNotTheCanonicalOne) {
    const auto history =
        repository.resolveHistory("AutoRecovery save of Budget", BindingState::highConfidence, wordBudgetKey);
    EXPECT_EQ(history, (DocumentHistory{.id = uuidNumber(1),
                                        .title = "AutoRecovery save of Budget",
                                        .bindingState = BindingState::highConfidence,
                                        .lineageKey = wordBudgetKey,
                                        .canonicalDocumentPath = std::nullopt,
                                        .canonicalDocumentBookmark = std::nullopt,
                                        .lastSnapshotAt = std::nullopt}));
    // The returned record and the stored row are checked separately, so a value that is returned
    // but not written would show.
    EXPECT_EQ(histories(), (std::vector<std::string>{
                               "'00000000-0000-0000-0000-000000000001'|'AutoRecovery save of Budget'|"
                               "'highConfidence'|'" +
                                   wordBudgetKey + "'|NULL|NULL|NULL",
                           }));
}

// The damaged row sits under the canonical key, which is tried first; its binding state "Unbound"
// differs from the stored spelling "unbound" and does not decode. The lookup goes on to the second
// candidate and finds the history under the given key. The damaged row stays in the table, hence
// two rows at the end.
TEST_F(HistoryRepositoryTest, RowThatDoesNotDecodeIsPassedOver) {
    fixture.raw->exec(
        "INSERT INTO document_history (id, title, binding_state, lineage_key) VALUES "
        "('00000000-0000-0000-0000-000000000099', 'Broken', 'Unbound', '" +
        canonicalBudgetKey + "');");
    const auto given = repository.resolveHistory("Budget file", BindingState::unbound, wordBudgetKey);
    EXPECT_EQ(
        repository.resolveHistory("AutoRecovery save of Budget", BindingState::lowConfidence, wordBudgetKey),
        given);
    EXPECT_EQ(histories().size(), 2u);
}

/// A row that holds the capture's own lineage key but cannot be used would make every capture of
/// the document fail on the unique key. It is repaired in place when its identifier is sound, and
/// otherwise gives up the key; either way the capture lands in a history it can be listed under,
/// the next capture finds that history, and the runtime log says what was wrong.
TEST(HistoryResolutionTest, AnUnusableRowHoldingTheKeyIsRepairedOrSetAsideAndTheCaptureLands) {
    // Used for rows whose identifier is usable; the capture must then land under this identifier
    // and not under a newly generated one.
    const std::string soundID = "00000000-0000-0000-0000-000000000099";
    struct Case {
        const char* name;
        // Spliced unquoted into the INSERT, so a case can supply NULL as well as quoted text. The
        // title works the same way and can be a blob such as X'00'; the binding state is quoted by
        // the INSERT itself.
        std::string id;     // SQL literal
        std::string title;  // SQL literal
        std::string bindingState;
        /// The history the capture lands in and the stored row then: id|title|binding_state|lineage_key.
        std::vector<std::string> expectedHistories;
        // Compared exactly, together with the details map, so a missing or additional detail fails
        // the case. Only repairs carry "repaired_columns", which lists the replaced columns in the
        // order title, binding_state.
        std::string logMessage;
        std::map<std::string, std::string> logDetails;
    };
    const std::string repairedMessage =
        "A stored history holding the capture's lineage key could not be read; its unreadable values were "
        "replaced and the capture joins it.";
    const std::string setAsideMessage =
        "A stored history holding the capture's lineage key could not be used (its identifier is not a "
        "canonical UUID text); it gave up the key and the capture starts a new history.";
    // Each case starts a fresh generator, so a history created by the capture always gets
    // uuidNumber(1).
    const std::string newHistory = uuidNumber(1).uuidString() + "|Budget|lowConfidence|" + canonicalBudgetKey;
    // A repair replaces only the unreadable values: with an unknown binding state the title
    // "Broken" survives, while a blob title becomes the capture's "Budget". A row set aside loses
    // its lineage key and keeps its other values, and a second row is created. The lower-case
    // identifier shows that a row readable in every other column is still set aside when its
    // identifier is not in canonical form.
    const std::vector<Case> cases = {
        {"unknown binding state",
         "'" + soundID + "'",
         "'Broken'",
         "Unbound",
         {soundID + "|Broken|lowConfidence|" + canonicalBudgetKey},
         repairedMessage,
         {{"history_id", soundID},
          {"lineage_key", canonicalBudgetKey},
          {"repaired_columns", "binding_state"}}},
        {"title that is no text",
         "'" + soundID + "'",
         "X'00'",
         "highConfidence",
         {soundID + "|Budget|lowConfidence|" + canonicalBudgetKey},
         repairedMessage,
         {{"history_id", soundID}, {"lineage_key", canonicalBudgetKey}, {"repaired_columns", "title"}}},
        {"both",
         "'" + soundID + "'",
         "X'00'",
         "",
         {soundID + "|Budget|lowConfidence|" + canonicalBudgetKey},
         repairedMessage,
         {{"history_id", soundID},
          {"lineage_key", canonicalBudgetKey},
          {"repaired_columns", "title, binding_state"}}},
        {"identifier that is no UUID",
         "'history-99'",
         "'Broken'",
         "Unbound",
         {newHistory, "history-99|Broken|Unbound|NULL"},
         setAsideMessage,
         {{"history_id", "history-99"}, {"lineage_key", canonicalBudgetKey}}},
        {"identifier in lower case",
         "'abcdef00-0000-0000-0000-000000000099'",
         "'Budget'",
         "lowConfidence",
         {newHistory, "abcdef00-0000-0000-0000-000000000099|Budget|lowConfidence|NULL"},
         setAsideMessage,
         {{"history_id", "abcdef00-0000-0000-0000-000000000099"}, {"lineage_key", canonicalBudgetKey}}},
        {"no identifier",
         "NULL",
         "'Broken'",
         "highConfidence",
         {newHistory, "NULL|Broken|highConfidence|NULL"},
         setAsideMessage,
         {{"history_id", "(unreadable)"}, {"lineage_key", canonicalBudgetKey}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because the generated identifiers and the single expected log
        // entry both depend on an empty store and log.
        RepositoryFixture fixture;
        HistoryRepository repository{fixture.store(), fixture.uuids, fixture.logger};
        fixture.raw->exec("INSERT INTO document_history (id, title, binding_state, lineage_key) VALUES (" +
                          c.id + ", " + c.title + ", '" + c.bindingState + "', '" + canonicalBudgetKey +
                          "');");

        // Resolving and inserting share one transaction, as in a real capture. The insert also
        // sets the history's binding state, so the final "lowConfidence" does not by itself show
        // which columns were repaired; the logged "repaired_columns" does.
        const auto history = fixture.store().withImmediateTransaction([&] {
            auto resolved =
                repository.resolveHistory("Budget", BindingState::lowConfidence, canonicalBudgetKey);
            repository.insertSnapshot(makeSnapshot(50, resolved.id, "hash", 100),
                                      BindingState::lowConfidence);
            return resolved;
        });

        // The comparison in ORDER BY is 1 for the history the capture joined, so descending order
        // puts that row first and a set-aside row after it; a NULL identifier compares as NULL and
        // sorts last. IFNULL is needed because joining NULL with "||" would turn the whole line
        // into NULL.
        EXPECT_EQ(
            fixture.rows("SELECT IFNULL(id, 'NULL') || '|' || CAST(title AS TEXT) || '|' || binding_state "
                         "|| '|' || IFNULL(lineage_key, 'NULL') FROM document_history ORDER BY id = " +
                         ("'" + history.id.uuidString() + "'") + " DESC;"),
            c.expectedHistories);
        // The snapshot is listed under a stored history, and the next capture joins the same one.
        EXPECT_EQ(
            fixture.scalar("SELECT COUNT(*) FROM snapshot s JOIN document_history h ON h.id = s.history_id;"),
            "1");
        // Runs before the log is read, so the single entry expected below also shows that
        // resolving a second time finds a sound row and reports nothing more.
        EXPECT_EQ(repository.resolveHistory("Budget", BindingState::lowConfidence, canonicalBudgetKey).id,
                  history.id);
        const auto log = testing::readRuntimeLog(fixture.logger->logFileURL(), "history_resolution");
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log.front().severity + " " + log.front().message, "WARNING " + c.logMessage);
        EXPECT_EQ(log.front().details, c.logDetails);
    }
}

// Walks a capture through all its steps three times: one stored, one suppressed as a duplicate,
// and one that fails partway.
TEST_F(HistoryRepositoryTest, CaptureStepsInOneTransaction) {
    // Returns true when a snapshot was stored and false when the blob equals the latest one. The
    // snapshot number also fixes the identifiers, which lets a test provoke a collision by reusing
    // it.
    const auto capture = [&](int snapshotNumber, double acceptedAt, BindingState state,
                             const std::string& hash) {
        const BlobReference blob{hash, 10, hash + "/" + hash, "present", Date(1)};
        return fixture.store().withImmediateTransaction([&] {
            // Always resolves with "unbound". The state that ends up in the history row comes from
            // insertSnapshot, which is why the first capture leaves "lowConfidence".
            const auto history = repository.resolveHistory("AutoRecovery save of Budget",
                                                           BindingState::unbound, wordBudgetKey);
            // Comes before the duplicate check, so it also runs for captures that are then
            // suppressed; a reference already stored keeps its values.
            repository.ensureBlobReference(blob);
            const auto latest = repository.latestSnapshot(history.id);
            // Only the newest snapshot counts: the same hash further back in the history would not
            // suppress the capture. With no latest snapshot the check is skipped.
            if (latest && latest->blobSHA256 == blob.sha256) {
                return false;  // a suppressed duplicate
            }
            const auto snapshot = makeSnapshot(snapshotNumber, history.id, blob.sha256, acceptedAt);
            repository.insertSnapshot(snapshot, state);
            // Evidence points at both the history and the snapshot, so it is written after both
            // are known. Its identifier is the snapshot number plus 50: snapshot 11 gives evidence
            // 61.
            repository.insertBindingEvidence(BindingEvidence{
                .id = uuidNumber(snapshotNumber + 50),
                .historyID = history.id,
                .snapshotID = snapshot.id,
                .confidence = state,
                .method = "recoveryTitle",
                .reasonCode = "same_title",
                .serializedEvidence = "{\"title\":\"Budget\"}",
            });
            return true;
        });
    };
    EXPECT_TRUE(capture(11, 100, BindingState::lowConfidence, "aa"));
    EXPECT_EQ(histories(), (std::vector<std::string>{
                               "'00000000-0000-0000-0000-000000000001'|'AutoRecovery save of Budget'|"
                               "'lowConfidence'|'" +
                                   wordBudgetKey + "'|NULL|NULL|100.0",
                           }));
    EXPECT_EQ(fixture.dump("binding_evidence", {"id", "history_id", "snapshot_id", "confidence", "method",
                                                "reason_code", "serialized_evidence"}),
              (std::vector<std::string>{
                  "'00000000-0000-0000-0000-000000000061'|'00000000-0000-0000-0000-000000000001'|"
                  "'00000000-0000-0000-0000-000000000011'|'lowConfidence'|'recoveryTitle'|'same_title'|"
                  "'{\"title\":\"Budget\"}'",
              }));
    EXPECT_FALSE(capture(12, 200, BindingState::highConfidence, "aa"));  // same blob as the latest snapshot

    // A failing step (a snapshot identifier already stored) rolls the whole capture back.
    EXPECT_THROW(capture(11, 300, BindingState::highConfidence, "cc"), MetadataStoreError);
    // The failing capture had hash "cc", which differs from "aa", so it passed the duplicate check
    // and stored its blob reference before the snapshot insert threw. The missing "cc" therefore
    // shows that the earlier step was undone.
    EXPECT_EQ(fixture.rows("SELECT sha256 FROM blob_ref ORDER BY sha256;"), (std::vector<std::string>{"aa"}));
    EXPECT_EQ(fixture.rows("SELECT COUNT(*) FROM snapshot;"), (std::vector<std::string>{"1"}));
    // Neither the suppressed capture at 200 nor the failed one at 300, both passed with
    // highConfidence, left a mark on the history.
    EXPECT_EQ(fixture.rows("SELECT binding_state || ' ' || last_snapshot_at FROM document_history;"),
              (std::vector<std::string>{"lowConfidence 100.0"}));
}

// Runs one change per case against an identically seeded store and compares one whole table
// afterwards, so rows that should have stayed untouched are checked as well.
TEST_F(HistoryRepositoryTest, Mutations) {
    struct Case {
        const char* name;
        // Receives the repository of the case's own store; it may make several calls when the
        // effect depends on an earlier write.
        std::function<void(HistoryRepository&)> mutation;
        std::string table;
        std::vector<std::string> columns;
        std::vector<std::string> expected;
    };
    // Has to equal the identifier the generator hands to the seeded history, because the expected
    // rows spell it out.
    const UUID historyID = uuidNumber(1);
    const std::vector<std::string> historyColumns = {"id",
                                                     "title",
                                                     "binding_state",
                                                     "lineage_key",
                                                     "canonical_document_path",
                                                     "canonical_document_bookmark",
                                                     "last_snapshot_at"};
    const std::vector<std::string> blobColumns = {"sha256", "byte_size", "relative_path", "integrity_status",
                                                  "created_at"};
    const std::vector<std::string> snapshotColumns = {
        "id",        "history_id",  "blob_sha256",           "source_id", "source_kind",
        "file_name", "accepted_at", "observed_source_mtime", "byte_size", "ingest_version"};
    const std::vector<std::string> previewColumns = {
        "snapshot_id", "generator_version", "kind", "plain_text", "notice", "source_format", "generated_at"};
    // Quoted as the dump prints text, ready to be joined into expected rows.
    const std::string id1 = "'00000000-0000-0000-0000-000000000001'";
    const std::string id11 = "'00000000-0000-0000-0000-000000000011'";
    const std::string id12 = "'00000000-0000-0000-0000-000000000012'";
    const std::string source = "'E621E1F8-C36C-495A-93FC-0C247A3E6E5F'";

    const std::vector<Case> cases = {
        {"a new blob reference is stored",
         [](auto& r) {
             r.ensureBlobReference({"bb", 20, "bb/bb", "present", Date(60)});
         },
         "blob_ref",
         blobColumns,
         {"'aa'|10|'aa/aa'|'present'|50.0", "'bb'|20|'bb/bb'|'present'|60.0"}},
        {"a stored blob reference keeps its first values",
         [](auto& r) {
             // Every value besides the hash differs from the seeded reference, so any column that
             // was overwritten would show in the dump.
             r.ensureBlobReference({"aa", 99, "elsewhere", "missing", Date(70)});
         },
         "blob_ref",
         blobColumns,
         {"'aa'|10|'aa/aa'|'present'|50.0"}},
        {"an earlier snapshot moves the last snapshot time back and sets the binding state",
         [&](auto& r) {
             // The seeded snapshot was accepted at 100 and this one at 90.5, yet the history ends
             // at 90.5. The time follows the snapshot inserted last, not the greatest accepted
             // time, so the order of inserts matters to callers.
             auto snapshot = makeSnapshot(12, historyID, "aa", 90.5);
             snapshot.observedSourceModificationAt = Date(80.25);
             r.insertSnapshot(snapshot, BindingState::highConfidence);
         },
         "document_history",
         historyColumns,
         {id1 + "|'Budget'|'highConfidence'|'k1'|NULL|NULL|90.5"}},
        {"a snapshot row holds every column",
         [&](auto& r) {
             auto snapshot = makeSnapshot(12, historyID, "aa", 90.5);
             // Set only on the new snapshot, so the two expected rows cover both forms of the
             // column: NULL for the seeded one and 80.25 here.
             snapshot.observedSourceModificationAt = Date(80.25);
             r.insertSnapshot(snapshot, BindingState::highConfidence);
         },
         "snapshot",
         snapshotColumns,
         {id11 + "|" + id1 + "|'aa'|" + source +
              "|'wordRecoveryFile'|'AutoRecovery save of Budget.asd'|100.0|NULL|10|'ingest-1'",
          id12 + "|" + id1 + "|'aa'|" + source +
              "|'wordRecoveryFile'|'AutoRecovery save of Budget.asd'|90.5|80.25|10|'ingest-1'"}},
        {"a snapshot of an unknown history changes no history",
         [&](auto& r) {
             // The insert itself goes through without a matching history; the update of last time
             // and binding state then finds no row, and the seeded history keeps 100.0 and
             // "lowConfidence".
             r.insertSnapshot(makeSnapshot(12, uuidNumber(7), "aa", 300), BindingState::unbound);
         },
         "document_history",
         historyColumns,
         {id1 + "|'Budget'|'lowConfidence'|'k1'|NULL|NULL|100.0"}},
        {"a first preview is stored",
         [&](auto& r) { r.savePreview(makePreview(uuidNumber(11), "v1")); },
         "snapshot_preview",
         previewColumns,
         {id11 + "|'v1'|'text'|'Quarterly numbers'|NULL|'docx'|5.0"}},
        {"a preview replaces the earlier one whole",
         [&](auto& r) {
             r.savePreview(makePreview(uuidNumber(11), "v1"));
             // The second preview has no text but does have a notice. The stored text turning into
             // NULL shows that the old row is replaced and not merged with the new values.
             r.savePreview(SnapshotPreview{uuidNumber(11), "v2", SnapshotPreviewKind::unreadable,
                                           std::nullopt, "Could not read",
                                           SnapshotPreviewSourceFormat::unknown, Date(6)});
         },
         "snapshot_preview",
         previewColumns,
         {id11 + "|'v2'|'unreadable'|NULL|'Could not read'|'unknown'|6.0"}},
        {"a history is rewritten whole",
         [&](auto& r) {
             // The empty fields are written too: the seeded key "k1" and the time 100.0 both
             // become NULL. A caller who wants to change one field must pass the complete current
             // record.
             r.updateHistory(DocumentHistory{historyID, "Budget 2025", BindingState::unbound, std::nullopt,
                                             "/Documents/Budget.docx", Bytes{0x01, 0xFF}, std::nullopt});
         },
         "document_history",
         historyColumns,
         {id1 + "|'Budget 2025'|'unbound'|NULL|'/Documents/Budget.docx'|X'01FF'|NULL"}},
        {"rewriting an unknown history changes nothing",
         [&](auto& r) {
             // An identifier without a row is neither inserted nor reported as an error.
             r.updateHistory(DocumentHistory{uuidNumber(7), "Other", BindingState::unbound, std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt});
         },
         "document_history",
         historyColumns,
         {id1 + "|'Budget'|'lowConfidence'|'k1'|NULL|NULL|100.0"}},
        {"listed blob references are deleted, unknown ones ignored",
         [](auto& r) {
             r.ensureBlobReference({"bb", 20, "bb/bb", "present", Date(60)});
             r.ensureBlobReference({"cc", 30, "cc/cc", "present", Date(61)});
             // "aa" is listed twice and "zz" was never stored; neither disturbs the call. The
             // seeded snapshot still names "aa" and its reference is deleted all the same, so the
             // caller has to decide which hashes are no longer needed.
             r.deleteBlobReferences({"aa", "zz", "cc", "aa"});
         },
         "blob_ref",
         blobColumns,
         {"'bb'|20|'bb/bb'|'present'|60.0"}},
        {"an empty list deletes nothing",
         [](auto& r) { r.deleteBlobReferences({}); },
         "blob_ref",
         blobColumns,
         {"'aa'|10|'aa/aa'|'present'|50.0"}},
    };
    for (const auto& c : cases) {
        RepositoryFixture local;
        HistoryRepository r(local.store(), local.uuids);
        const auto history = r.resolveHistory("Budget", BindingState::lowConfidence, std::string("k1"));
        // Stops the test at once if the identifier differs, since every later comparison would
        // then fail for a misleading reason.
        ASSERT_EQ(history.id, historyID);
        // Seeds what the expected rows take for granted: blob "aa" created at 50, and snapshot 11
        // accepted at 100, which also sets the history's last snapshot time.
        r.ensureBlobReference({"aa", 10, "aa/aa", "present", Date(50)});
        r.insertSnapshot(makeSnapshot(11, historyID, "aa", 100), BindingState::lowConfidence);

        c.mutation(r);
        EXPECT_EQ(local.dump(c.table, c.columns), c.expected) << c.name;
    }
}

// "Newest" means the greatest accepted time within one history, independent of the order of
// inserts.
TEST_F(HistoryRepositoryTest, LatestSnapshotIsTheNewestRowOnly) {
    const auto history = repository.resolveHistory("Budget", BindingState::unbound, std::nullopt);
    EXPECT_FALSE(repository.latestSnapshot(history.id));
    repository.insertSnapshot(makeSnapshot(11, history.id, "aa", 100), BindingState::unbound);
    repository.insertSnapshot(makeSnapshot(12, history.id, "bb", 300), BindingState::unbound);
    // Inserted after snapshot 12 but accepted earlier, 200 against 300, so picking the last
    // inserted row would give the wrong answer.
    repository.insertSnapshot(makeSnapshot(13, history.id, "cc", 200), BindingState::unbound);
    // Has the greatest time of all but belongs to another history, so a query that forgot to
    // filter by history would return it.
    repository.insertSnapshot(makeSnapshot(14, uuidNumber(9), "dd", 900), BindingState::unbound);
    EXPECT_EQ(repository.latestSnapshot(history.id), makeSnapshot(12, history.id, "bb", 300));

    // A newest row that does not decode gives nothing; older rows are not tried.
    fixture.raw->exec(
        "UPDATE snapshot SET byte_size = 'large' WHERE id = '00000000-0000-0000-0000-000000000012';");
    // Snapshot 13 still decodes and is not offered instead. For a capture this looks like a
    // history without snapshots, so its duplicate check would not suppress anything.
    EXPECT_FALSE(repository.latestSnapshot(history.id));
}

// A snapshot needs a preview when it has none or when its preview was made by another generator
// version. Results run from newest to oldest, and rows that do not decode are left out.
TEST_F(HistoryRepositoryTest, SnapshotsNeedingPreview) {
    const auto history = repository.resolveHistory("Budget", BindingState::unbound, std::nullopt);
    const auto s1 = makeSnapshot(11, history.id, "aa", 10);
    const auto s2 = makeSnapshot(12, history.id, "bb", 20);
    const auto s3 = makeSnapshot(13, history.id, "cc", 30);
    const auto s4 = makeSnapshot(14, history.id, "dd", 40);
    for (const auto& snapshot : {s1, s2, s3, s4}) {
        repository.insertSnapshot(snapshot, BindingState::unbound);
    }
    // After these three calls s1 has no preview, s2 has an outdated one when "v2" is asked for,
    // and s3 and s4 are current.
    repository.savePreview(makePreview(s2.id, "v1"));
    repository.savePreview(makePreview(s3.id, "v2"));
    repository.savePreview(makePreview(s4.id, "v2"));
    // Makes s2 undecodable although it needs a preview, so the first query may return s1 alone.
    fixture.raw->exec(
        "UPDATE snapshot SET ingest_version = X'00' WHERE id = '00000000-0000-0000-0000-000000000012';");
    // Stays damaged to the end of the test, which keeps s4 out of the "v3" result although its
    // "v2" preview would qualify it.
    fixture.raw->exec(
        "UPDATE snapshot SET accepted_at = 'x' WHERE id = '00000000-0000-0000-0000-000000000014';");

    EXPECT_EQ(repository.snapshotsNeedingPreview("v2", 10), (std::vector<SnapshotRecord>{s1}));
    // Makes s2 readable again; the other rows already hold this value.
    fixture.raw->exec("UPDATE snapshot SET ingest_version = 'ingest-1';");
    EXPECT_EQ(repository.snapshotsNeedingPreview("v2", 10), (std::vector<SnapshotRecord>{s2, s1}));
    // The limit applies after sorting, so a limit of one gives the newest, s2 at 20 before s1 at
    // 10.
    EXPECT_EQ(repository.snapshotsNeedingPreview("v2", 1), (std::vector<SnapshotRecord>{s2}));
    EXPECT_TRUE(repository.snapshotsNeedingPreview("v2", 0).empty());
    // A negative limit means no limit, as in SQLite's LIMIT, whereas zero above gives an empty
    // list.
    EXPECT_EQ(repository.snapshotsNeedingPreview("v2", -1), (std::vector<SnapshotRecord>{s2, s1}));
    // No stored preview was made by "v3", so s3 joins the list even though its "v2" preview was
    // current for the earlier queries.
    EXPECT_EQ(repository.snapshotsNeedingPreview("v3", -1), (std::vector<SnapshotRecord>{s3, s2, s1}));
}

}  // namespace
}  // namespace inkvault
