/*
 * Checks the records that describe a document's history: snapshots, binding evidence, blobs,
 * previews and the summary built on a history. Three builders supply sample records whose ids
 * refer to each other, and the tests change copies of them. The enum tests fix the stored texts,
 * the column test ties field names to database columns, and the JSON tests cover required keys,
 * optional keys and round trips. JSON keys and column names are separate mappings, so renaming a
 * field can affect both.
 */
#include <gtest/gtest.h>

#include "InkvaultCore/model/History.hpp"
#include "tests/model/RecordTestSupport.hpp"

namespace inkvault {
namespace {

using testing::fieldColumns;
using testing::keysOf;
using testing::uuid;

// Sets only the fields that JSON requires; the lineage key, path, bookmark and last snapshot time
// stay empty. Tests for those fields start here and fill them in.
DocumentHistory minimalHistory() {
    DocumentHistory history;
    history.id = uuid(1);
    history.title = "Quarterly Report";
    history.bindingState = BindingState::lowConfidence;
    return history;
}

// Values go in by position, in the order listed for this record in the column test below. The
// history id matches the sample history, and the 64 characters are the length of a SHA-256 hash in
// hex. The optional modification time is filled, so a test can clear it.
SnapshotRecord snapshotRecord() {
    return SnapshotRecord{uuid(2),
                          uuid(1),
                          std::string(64, 'a'),
                          uuid(3),
                          "wordRecoveryFile",
                          "AutoRecovery save of Report.asd",
                          Date(1'700'000'000.5),
                          Date(1'699'999'990),
                          4096,
                          "ingest-3"};
}

// Points at the sample history and sample snapshot by their ids. The confidence field holds a
// BindingState, so it accepts the same texts as the binding state of a history.
BindingEvidence bindingEvidence() {
    return BindingEvidence{uuid(4),
                           uuid(1),
                           uuid(2),
                           BindingState::highConfidence,
                           "lineageKey",
                           "matched_lineage",
                           R"({"key":"report"})"};
}

TEST(BindingStateTest, TableOfTexts) {
    struct Row {
        BindingState state;
        const char* raw;
        const char* display;
        const char* explanation;
    };
    using enum BindingState;
    // The long explanations are built from adjacent literals that the compiler joins with nothing
    // between them, so the space at the end of a piece must stay. The comparison covers the full
    // text, and any change in wording has to be made here too.
    const Row rows[] = {
        {highConfidence, "highConfidence", "Same Document",
         "Quillstash found stronger evidence that these snapshots belong to the same document."},
        {lowConfidence, "lowConfidence", "Grouped by Name",
         "Quillstash grouped these snapshots by repeated recovery-file naming from the same watched folder. "
         "This is "
         "currently the normal path for many Office recovery captures."},
        {unbound, "unbound", "Standalone",
         "Quillstash kept this snapshot, but it did not have enough stable naming evidence to group it with "
         "other "
         "versions."},
    };
    // The loop reads case i beside row i, so a mismatch in count has to end the test first.
    ASSERT_EQ(allCases<BindingState>().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(allCases<BindingState>()[i], row.state);
        EXPECT_EQ(rawValue(row.state), row.raw);
        EXPECT_EQ(fromRawValue<BindingState>(row.raw), row.state);
        // The state must become its text in JSON; without a conversion, nlohmann/json would store
        // the enum's number.
        EXPECT_EQ(nlohmann::json(row.state), row.raw);
        EXPECT_EQ(displayName(row.state), row.display);
        EXPECT_EQ(explanation(row.state), row.explanation);
    }
    for (const char* text : {"HighConfidence", "highconfidence", "Unbound", "", "bound"}) {
        EXPECT_FALSE(fromRawValue<BindingState>(text)) << text;
    }
}

TEST(SnapshotPreviewEnumsTest, RawValuesRoundTripExactly) {
    EXPECT_EQ(
        allCases<SnapshotPreviewKind>(),
        (std::array{SnapshotPreviewKind::text, SnapshotPreviewKind::empty, SnapshotPreviewKind::unreadable}));
    // Shows that each kind can be read back from its own raw text, without spelling those texts
    // out here.
    for (auto kind : allCases<SnapshotPreviewKind>()) {
        EXPECT_EQ(fromRawValue<SnapshotPreviewKind>(rawValue(kind)), kind);
    }
    EXPECT_FALSE(fromRawValue<SnapshotPreviewKind>("Text"));

    // Order is that of the enum, since the loop pairs them by index. Both directions are checked:
    // case to text and text to case.
    const std::array<const char*, 6> formats = {"docx", "pptx", "xlsx", "ole", "rtf", "unknown"};
    ASSERT_EQ(allCases<SnapshotPreviewSourceFormat>().size(), formats.size());
    for (std::size_t i = 0; i < formats.size(); ++i) {
        EXPECT_EQ(rawValue(allCases<SnapshotPreviewSourceFormat>()[i]), formats[i]);
        EXPECT_EQ(fromRawValue<SnapshotPreviewSourceFormat>(formats[i]),
                  allCases<SnapshotPreviewSourceFormat>()[i]);
    }
    // "unknown" is an ordinary stored value, not a fallback: a format such as "doc" or "xlsb"
    // gives an empty result instead of turning into it.
    for (const char* text : {"DOCX", "doc", "xlsb", "", "Unknown"}) {
        EXPECT_FALSE(fromRawValue<SnapshotPreviewSourceFormat>(text)) << text;
    }
}

TEST(HistoryRecordsTest, ColumnsAreSnakeCaseFieldNamesExceptTheObservedModificationTime) {
    using Columns = std::vector<std::pair<std::string, std::string>>;
    // Each pair is a field name and its column name. Whole vectors are compared, so the order and
    // number of fields are fixed along with the names. A run of capitals counts as one word:
    // historyID becomes history_id, and blobSHA256 becomes blob_sha256.
    EXPECT_EQ(fieldColumns<DocumentHistory>(),
              (Columns{{"id", "id"},
                       {"title", "title"},
                       {"bindingState", "binding_state"},
                       {"lineageKey", "lineage_key"},
                       {"canonicalDocumentPath", "canonical_document_path"},
                       {"canonicalDocumentBookmark", "canonical_document_bookmark"},
                       {"lastSnapshotAt", "last_snapshot_at"}}));
    // The observed modification time is the one field here whose column isn't derived from its
    // name: it maps to observed_source_mtime, so a purely mechanical conversion would miss it.
    EXPECT_EQ(fieldColumns<SnapshotRecord>(),
              (Columns{{"id", "id"},
                       {"historyID", "history_id"},
                       {"blobSHA256", "blob_sha256"},
                       {"sourceID", "source_id"},
                       {"sourceKind", "source_kind"},
                       {"fileName", "file_name"},
                       {"acceptedAt", "accepted_at"},
                       {"observedSourceModificationAt", "observed_source_mtime"},
                       {"byteSize", "byte_size"},
                       {"ingestVersion", "ingest_version"}}));
    EXPECT_EQ(fieldColumns<BindingEvidence>(), (Columns{{"id", "id"},
                                                        {"historyID", "history_id"},
                                                        {"snapshotID", "snapshot_id"},
                                                        {"confidence", "confidence"},
                                                        {"method", "method"},
                                                        {"reasonCode", "reason_code"},
                                                        {"serializedEvidence", "serialized_evidence"}}));
    EXPECT_EQ(fieldColumns<BlobReference>(), (Columns{{"sha256", "sha256"},
                                                      {"byteSize", "byte_size"},
                                                      {"relativePath", "relative_path"},
                                                      {"integrityStatus", "integrity_status"},
                                                      {"createdAt", "created_at"}}));
    // The key field is snapshotID, and no separate id column exists; the preview's id() is tested
    // further down.
    EXPECT_EQ(fieldColumns<SnapshotPreview>(), (Columns{{"snapshotID", "snapshot_id"},
                                                        {"generatorVersion", "generator_version"},
                                                        {"kind", "kind"},
                                                        {"plainText", "plain_text"},
                                                        {"notice", "notice"},
                                                        {"sourceFormat", "source_format"},
                                                        {"generatedAt", "generated_at"}}));
}

TEST(DocumentHistoryTest, MinimalJSONHasExactlyTheRequiredKeys) {
    const auto json = encodeJSON(minimalHistory());
    // The four empty optional fields must leave no key behind, not even one with null.
    EXPECT_EQ(keysOf(json), (std::set<std::string>{"id", "title", "bindingState"}));
    EXPECT_EQ(json["bindingState"], "lowConfidence");
    EXPECT_EQ(decodeJSON<DocumentHistory>(json), minimalHistory());
}

TEST(DocumentHistoryTest, FullJSONRoundTrips) {
    auto history = minimalHistory();
    history.lineageKey = "word:report";
    history.canonicalDocumentPath = "/Users/ada/Documents/Report.docx";
    // Bytes are written as Base64. 00 FF 07 splits into the six-bit groups 0, 15, 60 and 7, which
    // are the letters A, P, 8 and H. The zero byte at the front also shows that the data isn't cut
    // off like a C string.
    history.canonicalDocumentBookmark = Bytes{0, 0xff, 7};
    history.lastSnapshotAt = Date(1'700'000'000.25);
    const auto json = encodeJSON(history);
    EXPECT_EQ(json["canonicalDocumentBookmark"], "AP8H");
    EXPECT_EQ(decodeJSON<DocumentHistory>(json), history);
}

TEST(DocumentHistoryTest, BookmarkAbsentEmptyAndDifferentBytesAreAllUnequal) {
    auto absent = minimalHistory();
    auto empty = absent;
    // An empty bookmark is a value of its own, distinct from no bookmark, so code must not treat
    // the two as the same.
    empty.canonicalDocumentBookmark = Bytes{};
    auto one = absent;
    one.canonicalDocumentBookmark = Bytes{1};
    auto two = absent;
    two.canonicalDocumentBookmark = Bytes{2};
    EXPECT_NE(absent, empty);
    EXPECT_NE(empty, one);
    EXPECT_NE(one, two);
    EXPECT_EQ(one, one);
}

TEST(HistoryRecordsTest, DecodingRejectsBindingStatesThatAreNotRawValues) {
    // One enum is read through two records under different keys, so each bad text is tried in
    // both. No near match is accepted, and an unknown state is an error instead of becoming
    // unbound.
    for (const char* bad : {"HighConfidence", "lowconfidence", "UNBOUND", "bound", ""}) {
        auto history = encodeJSON(minimalHistory());
        history["bindingState"] = bad;
        EXPECT_THROW(decodeJSON<DocumentHistory>(history), JSONDecodingError) << bad;
        auto evidence = encodeJSON(bindingEvidence());
        evidence["confidence"] = bad;
        EXPECT_THROW(decodeJSON<BindingEvidence>(evidence), JSONDecodingError) << bad;
    }
    // The unchanged evidence does decode, which ties the exceptions above to the bad confidence
    // text.
    EXPECT_EQ(decodeJSON<BindingEvidence>(encodeJSON(bindingEvidence())), bindingEvidence());
}

TEST(SnapshotRecordTest, ObservedModificationTimeIsOptionalButByteSizeIsNot) {
    const auto full = snapshotRecord();
    EXPECT_EQ(decodeJSON<SnapshotRecord>(encodeJSON(full)), full);

    // The same JSON loses one key after another. Without the modification time it still decodes,
    // so the later exception can only come from the missing byte size.
    auto json = encodeJSON(full);
    json.erase("observedSourceModificationAt");
    auto expected = full;
    // An absent key must come back as an empty optional, not as some default time.
    expected.observedSourceModificationAt.reset();
    EXPECT_EQ(decodeJSON<SnapshotRecord>(json), expected);

    json.erase("byteSize");
    EXPECT_THROW(decodeJSON<SnapshotRecord>(json), JSONDecodingError);
}

TEST(BlobReferenceTest, JSONRoundTripsWithAllKeys) {
    // In this sample the relative path is the first two hash characters, a slash and the whole
    // hash.
    const BlobReference blob{std::string(64, 'f'), 12, "ff/" + std::string(64, 'f'), "present", Date(5)};
    const auto json = encodeJSON(blob);
    EXPECT_EQ(keysOf(json),
              (std::set<std::string>{"sha256", "byteSize", "relativePath", "integrityStatus", "createdAt"}));
    EXPECT_EQ(decodeJSON<BlobReference>(json), blob);
}

TEST(SnapshotPreviewTest, IdentityAndJSON) {
    // The text is set and the notice is empty, so the expected keys include plainText but not
    // notice.
    const SnapshotPreview preview{uuid(9), "preview-2",  SnapshotPreviewKind::text,
                                  "Hello", std::nullopt, SnapshotPreviewSourceFormat::docx,
                                  Date(7)};
    // The identity is the snapshot's own id, so a snapshot and its preview share one value.
    EXPECT_EQ(preview.id(), uuid(9));
    const auto json = encodeJSON(preview);
    EXPECT_EQ(keysOf(json), (std::set<std::string>{"snapshotID", "generatorVersion", "kind", "plainText",
                                                   "sourceFormat", "generatedAt"}));
    EXPECT_EQ(decodeJSON<SnapshotPreview>(json), preview);

    auto badFormat = json;
    // The enum's exact spelling also applies inside a record: "docx" decodes, "DOCX" makes the
    // whole preview fail.
    badFormat["sourceFormat"] = "DOCX";
    EXPECT_THROW(decodeJSON<SnapshotPreview>(badFormat), JSONDecodingError);
}

TEST(HistorySummaryTest, IdentityAndOrderedSourceKinds) {
    const HistorySummary summary{
        minimalHistory(), 2, "First words", {"excelRecoveryFile", "wordRecoveryFile"}};
    // A summary has no id of its own to set; it reports that of the history it holds.
    EXPECT_EQ(summary.id(), minimalHistory().id);
    auto reordered = summary;
    // The same two kinds in another order make the summaries unequal. Code that fills this list
    // therefore needs a steady order, or unchanged data would compare as changed.
    reordered.sourceKinds = {"wordRecoveryFile", "excelRecoveryFile"};
    EXPECT_NE(summary, reordered);
    auto withoutPreview = summary;
    // Clearing the optional preview text is a difference too, although the history and snapshot
    // count remain the same.
    withoutPreview.firstSnapshotPreviewText.reset();
    EXPECT_NE(summary, withoutPreview);
}

}  // namespace
}  // namespace inkvault
