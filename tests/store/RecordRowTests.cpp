/*
 * Tests the mapping between C++ records and SQLite rows. A record type lists its fields once in
 * recordFields; columnsOf and bindingsOf follow that order, while decodeRow finds values by column
 * name and returns nothing if a required one is unusable. A made-up Parcel covers the storable
 * kinds against its own table, and model records are written to and read from the tables a
 * MetadataStore provides. The INSERT statements must name their columns in field order, since the
 * bindings are purely positional.
 */
#include <limits>

#include <gtest/gtest.h>

#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RecordRow.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::TemporaryDirectory;

// The second case has a stored text that differs from its C++ name, so mixing up the two would
// show.
enum class Shade { light, darkGrey };

// The unnamed parameter only selects the overload for this enum. The texts are what the column
// holds and are matched exactly: "Dark_grey" is not accepted for darkGrey.
constexpr auto enumCases(Shade) {
    return std::to_array<EnumCase<Shade>>({{Shade::light, "light"}, {Shade::darkGrey, "dark_grey"}});
}

/// A record with a field of every storable kind.
struct Parcel {
    UUID id;
    // An optional field is bound as NULL when absent, and an unreadable value reads back as absent
    // instead of rejecting the row.
    std::optional<UUID> ownerID;
    std::string label;
    Shade shade = Shade::light;
    std::optional<Shade> trim;
    // More lenient than the other required fields: a missing column or a value such as 2 reads as
    // false, and the row still decodes.
    bool fragile = false;
    // Stored as a 64-bit integer, so decoding has to check the range; 1 << 40 does not fit and
    // rejects the row.
    std::int32_t count = 0;
    std::int64_t weightGrams = 0;
    double volume = 0;
    Date sentAt;
    std::optional<Date> deliveredAt;
    // Required bytes are bound as a blob even when empty, never as NULL.
    Bytes photo;
    // Three states must stay apart here: absent, present but empty, and filled.
    std::optional<Bytes> receipt;
    std::optional<std::string> note;

    // Compares all members, so a field lost or swapped on the way through the database makes the
    // round trip fail.
    bool operator==(const Parcel&) const = default;
};

// Each entry gives the JSON name, the member and the column name. The order fixes the positions in
// columnsOf and bindingsOf, so moving an entry means changing the INSERT in ParcelStore and the
// indices used in the tests. std::type_identity lets the overload be picked without creating a
// Parcel.
constexpr auto recordFields(std::type_identity<Parcel>) {
    using R = Parcel;
    return std::tuple{
        field("id", &R::id, "id"),
        field("ownerID", &R::ownerID, "owner_id"),
        field("label", &R::label, "label"),
        field("shade", &R::shade, "shade"),
        field("trim", &R::trim, "trim"),
        field("fragile", &R::fragile, "fragile"),
        field("count", &R::count, "count"),
        field("weightGrams", &R::weightGrams, "weight_grams"),
        field("volume", &R::volume, "volume"),
        field("sentAt", &R::sentAt, "sent_at"),
        field("deliveredAt", &R::deliveredAt, "delivered_at"),
        field("photo", &R::photo, "photo"),
        field("receipt", &R::receipt, "receipt"),
        field("note", &R::note, "note"),
    };
}

/// Has JSON, but is not stored: a field names no column.
struct Note {
    std::string text;
    bool operator==(const Note&) const = default;
};

// Leaving out the third argument is what keeps Note from satisfying StoredRecord.
constexpr auto recordFields(std::type_identity<Note>) {
    return std::tuple{field("text", &Note::text)};
}

// Checked at compile time: a model record that loses a column name stops the build here instead of
// failing a test.
static_assert(StoredRecord<Parcel>);
static_assert(StoredRecord<RecoverySource>);
static_assert(StoredRecord<DocumentHistory>);
static_assert(StoredRecord<SnapshotRecord>);
static_assert(!StoredRecord<Note>);

// The text must be a valid UUID, because the parsed result is dereferenced without a check.
UUID uuid(std::string_view text) {
    return *UUID::fromString(text);
}

// Picks values that are easily damaged: the largest 64-bit integer would be rounded if it passed
// through a double, Date(0) and the empty receipt are present and must not turn into absent, and
// the fractions .25 and .5 are exact in binary, so times and volume can be compared for equality.
Parcel fullParcel() {
    return Parcel{uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
                  uuid("00000000-0000-0000-0000-0000000000AB"),
                  "Books",
                  Shade::darkGrey,
                  Shade::light,
                  true,
                  -3,
                  std::numeric_limits<std::int64_t>::max(),
                  2.5,
                  Date(1797109799.25),
                  Date(0),
                  Bytes{0, 1, 2},
                  Bytes{},
                  "Handle with care"};
}

// Clears the five optional fields and empties the required photo; the other required fields keep
// their values from fullParcel().
Parcel emptyParcel() {
    Parcel parcel = fullParcel();
    parcel.ownerID.reset();
    parcel.trim.reset();
    parcel.deliveredAt.reset();
    parcel.receipt.reset();
    parcel.note.reset();
    parcel.photo.clear();
    return parcel;
}

/// A store with a table for parcels.
struct ParcelStore {
    // Declared before `store` so that the folder exists when the database is opened and is
    // destroyed only after the store.
    TemporaryDirectory folder;
    MetadataStore store{folder / "inkvault.sqlite", nullptr};

    // Apart from the key, the columns carry no constraints, so what is accepted or refused depends
    // on the decoding.
    ParcelStore() {
        store.execute(
            "CREATE TABLE parcel (id TEXT PRIMARY KEY, owner_id TEXT, label TEXT, shade TEXT, trim TEXT, "
            "fragile INTEGER, count INTEGER, weight_grams INTEGER, volume REAL, sent_at REAL, "
            "delivered_at REAL, photo BLOB, receipt BLOB, note TEXT);");
    }
    void insert(const Parcel& parcel) {
        store.execute(
            "INSERT INTO parcel (id, owner_id, label, shade, trim, fragile, count, weight_grams, volume, "
            "sent_at, delivered_at, photo, receipt, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
            bindingsOf(parcel));
    }
    // Reads the first row only; the tests put a single parcel into each store.
    SQLiteRow row() { return store.query("SELECT * FROM parcel;").at(0); }
};

TEST(RecordRowTest, ColumnsInFieldOrder) {
    EXPECT_EQ(columnsOf<RecoverySource>(),
              (std::array<std::string_view, 14>{
                  "id", "display_path", "bookmark_data", "source_type", "is_user_confirmed_default",
                  "enabled", "status", "last_successful_access_at", "last_activity_at", "last_snapshot_at",
                  "last_error_code", "last_error_message", "created_at", "updated_at"}));
    // Index 7 is the eighth column, matching its place in the snapshot INSERT further down.
    static_assert(columnsOf<SnapshotRecord>()[7] == "observed_source_mtime");
    static_assert(columnsOf<Parcel>().size() == 14);
}

TEST(RecordRowTest, BindingsFollowTheStoredValueConventions) {
    // Shows the stored forms: UUIDs as upper-case text, enums as their listed text, booleans as 0
    // or 1, both integer widths as 64-bit, and dates as floating-point numbers.
    EXPECT_EQ(
        bindingsOf(fullParcel()),
        (std::vector<SQLiteValue>{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                                  "00000000-0000-0000-0000-0000000000AB", "Books", "dark_grey", "light",
                                  std::int64_t{1}, std::int64_t{-3}, std::numeric_limits<std::int64_t>::max(),
                                  2.5, 1797109799.25, 0.0, Bytes{0, 1, 2}, Bytes{}, "Handle with care"}));
    const auto absent = bindingsOf(emptyParcel());
    // Positions of owner_id, trim, delivered_at, receipt and note in field order.
    for (const std::size_t optional : {1u, 4u, 10u, 12u, 13u}) {
        EXPECT_TRUE(absent[optional].isNull()) << optional;
    }
    EXPECT_EQ(absent[5], SQLiteValue(std::int64_t{1}));
    EXPECT_EQ(absent[11], SQLiteValue(Bytes{}));  // required bytes stay a blob, even when empty
}

TEST(RecordRowTest, RecordsComeBackUnchangedThroughATable) {
    for (const Parcel& parcel : {fullParcel(), emptyParcel()}) {
        // Both parcels have the same id, which is the primary key, so each needs a fresh table.
        ParcelStore store;
        store.insert(parcel);
        EXPECT_EQ(decodeRow<Parcel>(store.row()), parcel);
    }
}

// Some fields, such as the last snapshot time and the error message, are not set, so the round
// trip covers both filled and default values.
RecoverySource sampleSource() {
    RecoverySource source;
    source.id = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    source.displayPath = "/Users/me/Documents/WordAutorecovery";
    source.bookmarkData = Bytes{9, 8, 7};
    source.sourceType = RecoverySourceType::wordAutoRecoverySuggested;
    source.isUserConfirmedDefault = true;
    source.enabled = true;
    source.status = RecoverySourceStatus::needsAttention;
    source.lastActivityAt = Date(1797109799.5);
    source.lastErrorCode = "folder_missing";
    source.createdAt = Date(1797100000);
    source.updatedAt = Date(1797109800);
    return source;
}

TEST(RecordRowTest, StoredRecordsOfTheModelRoundTripThroughTheirTables) {
    TemporaryDirectory folder;
    MetadataStore store(folder / "inkvault.sqlite", nullptr);

    const auto source = sampleSource();
    // No table is created here: opening the MetadataStore has already set up the schema, so this
    // also checks that the record's column names exist in it.
    store.execute(
        "INSERT INTO recovery_source (id, display_path, bookmark_data, source_type, "
        "is_user_confirmed_default, enabled, status, last_successful_access_at, last_activity_at, "
        "last_snapshot_at, last_error_code, last_error_message, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
        bindingsOf(source));
    EXPECT_EQ(decodeRow<RecoverySource>(store.query("SELECT * FROM recovery_source;").at(0)), source);

    DocumentHistory history;
    history.id = uuid("A0000000-0000-4000-8000-000000000001");
    history.title = "Quarterly Report";
    history.bindingState = BindingState::lowConfidence;
    history.lineageKey = "quarterly report";
    history.canonicalDocumentBookmark = Bytes{1};
    history.lastSnapshotAt = Date(1797109799.125);
    store.execute(
        "INSERT INTO document_history (id, title, binding_state, lineage_key, canonical_document_path, "
        "canonical_document_bookmark, last_snapshot_at) VALUES (?, ?, ?, ?, ?, ?, ?);",
        bindingsOf(history));
    EXPECT_EQ(decodeRow<DocumentHistory>(store.query("SELECT * FROM document_history;").at(0)), history);

    SnapshotRecord snapshot;
    snapshot.id = uuid("A0000000-0000-4000-8000-000000000002");
    // Refers to the history and source inserted above, so those rows have to come first.
    snapshot.historyID = history.id;
    snapshot.blobSHA256 = std::string(64, 'a');
    snapshot.sourceID = source.id;
    snapshot.sourceKind = "wordAutoRecovery";
    snapshot.fileName = "AutoRecovery save of Report.asd";
    snapshot.acceptedAt = Date(1797109801.75);
    snapshot.byteSize = 123456;
    snapshot.ingestVersion = "3";
    store.execute(
        "INSERT INTO snapshot (id, history_id, blob_sha256, source_id, source_kind, file_name, accepted_at, "
        "observed_source_mtime, byte_size, ingest_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
        bindingsOf(snapshot));
    const auto row = store.query("SELECT * FROM snapshot;").at(0);
    // The modification time was never set, so the column must be in the row and hold NULL, not
    // zero.
    EXPECT_EQ(*row.value("observed_source_mtime"), SQLiteValue());
    EXPECT_EQ(decodeRow<SnapshotRecord>(row), snapshot);
}

TEST(RecordRowTest, UnusableRowsOfTheRealTableAreSkipped) {
    TemporaryDirectory folder;
    MetadataStore store(folder / "inkvault.sqlite", nullptr);
    const auto insert = [&](const RecoverySource& source) {
        store.execute(
            "INSERT INTO recovery_source (id, display_path, bookmark_data, source_type, "
            "is_user_confirmed_default, enabled, status, last_successful_access_at, last_activity_at, "
            "last_snapshot_at, last_error_code, last_error_message, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
            bindingsOf(source));
    };
    insert(sampleSource());
    // Runs without WHERE and so must come before the second insert. The extra letter makes the id
    // unparsable, which alone is enough to reject this required column.
    store.execute("UPDATE recovery_source SET status = 'Ready', id = 'A' || id;");
    auto second = sampleSource();
    second.id = uuid("6F9619FF-8B86-D011-B42D-00C04FC96400");
    insert(second);
    // Damages the second row only in ways that decoding tolerates: a lower-case id still parses, 2
    // is not a valid boolean and reads as false, and the text in the two optional columns makes
    // them absent.
    store.execute(
        "UPDATE recovery_source SET id = lower(id), enabled = 2, bookmark_data = 'text', "
        "last_activity_at = 'soon' WHERE id = ?;",
        {second.id.uuidString()});

    std::vector<RecoverySource> decoded;
    for (const auto& row : store.query("SELECT * FROM recovery_source ORDER BY created_at;")) {
        if (auto source = decodeRow<RecoverySource>(row)) {
            decoded.push_back(*source);
        }
    }
    // Turns `second` into what should be decoded. The id needs no change, because the lower-case
    // text yields the same UUID.
    second.enabled = false;
    second.bookmarkData.reset();
    second.lastActivityAt.reset();
    EXPECT_EQ(decoded, std::vector<RecoverySource>{second});
}

TEST(RecordRowTest, RequiredColumnsDecideWhetherARowDecodes) {
    ParcelStore store;
    store.insert(fullParcel());
    const SQLiteRow good = store.row();
    // One changed column and its outcome; an empty `expected` means the whole row is refused.
    struct Case {
        const char* column;
        std::optional<SQLiteValue> value;  // none: the column is missing
        std::optional<Parcel> expected;
    };
    // Builds the expected record as the full parcel with one field altered, so each case also
    // checks that the other fields are unaffected.
    const auto with = [](auto change) {
        Parcel parcel = fullParcel();
        change(parcel);
        return std::optional(parcel);
    };
    const std::nullopt_t skipped = std::nullopt;
    // Conversions are accepted only when nothing is lost or guessed: 5 reads as the text "5" and
    // "12" as the number 12, but 1.5 is no integer and " 2" with its leading space is no number.
    // An unusable required value refuses the row, except for a boolean, which becomes false. An
    // unusable optional value is just absent.
    const Case cases[] = {
        {"id", SQLiteValue("not-a-uuid"), skipped},
        {"id", std::nullopt, skipped},
        {"id", SQLiteValue("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), fullParcel()},
        {"label", SQLiteValue(), skipped},
        {"label", std::nullopt, skipped},
        {"label", SQLiteValue(5), with([](Parcel& p) { p.label = "5"; })},
        {"label", SQLiteValue(5.5), skipped},
        {"shade", SQLiteValue("Dark_grey"), skipped},
        {"shade", SQLiteValue("light"), with([](Parcel& p) { p.shade = Shade::light; })},
        {"count", SQLiteValue(std::int64_t{1} << 40), skipped},
        {"count", SQLiteValue("12"), with([](Parcel& p) { p.count = 12; })},
        {"weight_grams", SQLiteValue(1.5), skipped},
        {"volume", SQLiteValue("abc"), skipped},
        {"volume", SQLiteValue(" 2"), skipped},
        {"volume", SQLiteValue(4), with([](Parcel& p) { p.volume = 4; })},
        {"sent_at", SQLiteValue(), skipped},
        {"sent_at", SQLiteValue("100"), with([](Parcel& p) { p.sentAt = Date(100); })},
        {"photo", SQLiteValue("x"), skipped},
        {"fragile", SQLiteValue(2), with([](Parcel& p) { p.fragile = false; })},
        {"fragile", std::nullopt, with([](Parcel& p) { p.fragile = false; })},
        {"fragile", SQLiteValue("1"), fullParcel()},
        {"owner_id", SQLiteValue("bad"), with([](Parcel& p) { p.ownerID.reset(); })},
        {"trim", SQLiteValue("LIGHT"), with([](Parcel& p) { p.trim.reset(); })},
        {"delivered_at", SQLiteValue("yesterday"), with([](Parcel& p) { p.deliveredAt.reset(); })},
        {"receipt", SQLiteValue("text"), with([](Parcel& p) { p.receipt.reset(); })},
        {"note", SQLiteValue(7), with([](Parcel& p) { p.note = "7"; })},
        {"note", std::nullopt, with([](Parcel& p) { p.note.reset(); })},
    };
    for (const auto& c : cases) {
        // Starts each case from a copy of the good row, so changes do not pile up.
        SQLiteRow row = good;
        if (c.value) {
            row.set(c.column, *c.value);
        } else {
            row.erase(c.column);
        }
        EXPECT_EQ(decodeRow<Parcel>(row), c.expected) << c.column;
    }
}

TEST(RecordRowTest, FallbacksReplaceUnreadableRequiredValues) {
    ParcelStore store;
    store.insert(fullParcel());
    SQLiteRow row = store.row();
    row.set("count", SQLiteValue("many"));
    Parcel fallback;
    fallback.count = 9;
    // Set only to show that it is not used: optional fields never take the fallback's value, as
    // the last check confirms.
    fallback.note = "fallback note";

    EXPECT_FALSE(decodeRow<Parcel>(row));
    auto expected = fullParcel();
    expected.count = 9;
    // Only the count comes from the fallback, giving 9; the remaining values, including the note,
    // are still read from the row.
    EXPECT_EQ(decodeRow(row, fallback, {"count"}), expected);

    row.erase("label");
    EXPECT_FALSE(decodeRow(row, fallback, {"count"}));  // only the listed columns fall back

    // Every required column falls back; optional ones are absent when unreadable.
    const Parcel decoded = decodeRowOr(SQLiteRow{}, fallback);
    Parcel expectedFromNothing = fallback;
    expectedFromNothing.note.reset();
    EXPECT_EQ(decoded, expectedFromNothing);
}

}  // namespace
}  // namespace inkvault
