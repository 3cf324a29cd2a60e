/*
 * Checks the helpers that turn rows into model values and run statements over long lists of ids.
 * The decoding tests feed hand-built rows to the templates, and the column list checks run at
 * compile time, so a mismatch there stops the build. The batch tests change a real table through
 * the store and count the outcome through the fixture's own queries.
 */
#include <gtest/gtest.h>

#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/store/RepositorySupport.hpp"
#include "tests/support/RepositoryTestSupport.hpp"

namespace inkvault {
namespace {

SQLiteRow historyRow(const std::string& id, const std::string& bindingState) {
    SQLiteRow row;
    row.set("id", SQLiteValue(id));
    row.set("title", SQLiteValue(std::string("Budget")));
    row.set("binding_state", SQLiteValue(bindingState));
    return row;
}

TEST(RepositorySupportTest, ListsSkipRowsThatDoNotDecode) {
    const std::vector<SQLiteRow> rows = {
        historyRow("00000000-0000-0000-0000-000000000001", "unbound"),
        historyRow("not-a-uuid", "unbound"),
        historyRow("00000000-0000-0000-0000-000000000003", "Unbound"),
        historyRow("00000000-0000-0000-0000-000000000004", "lowConfidence"),
    };
    // The second row fails on its id and the third on the capital U in its state, so only rows one
    // and four remain, in their input order.
    const auto histories = decodeRows<DocumentHistory>(rows);
    ASSERT_EQ(histories.size(), 2u);
    EXPECT_EQ(histories[0].id.uuidString(), "00000000-0000-0000-0000-000000000001");
    EXPECT_EQ(histories[1].bindingState, BindingState::lowConfidence);
}

TEST(RepositorySupportTest, SingleRowLookupTriesNoFurtherRow) {
    EXPECT_FALSE(decodeFirstRow<DocumentHistory>({}));
    // The valid second row must not stand in for the broken first one: the result is empty, just
    // as for no rows.
    EXPECT_FALSE(decodeFirstRow<DocumentHistory>(
        {historyRow("bad", "unbound"), historyRow("00000000-0000-0000-0000-000000000002", "unbound")}));
    EXPECT_TRUE(
        decodeFirstRow<DocumentHistory>({historyRow("00000000-0000-0000-0000-000000000002", "unbound")}));
}

// The line break inside the list does not matter, but the names, their order and their number do.
// The next three checks swap two columns, drop the last one and add one.
static_assert(columnListMatches<BlobReference>(
    "INSERT INTO blob_ref (sha256, byte_size,\n relative_path, integrity_status, created_at) VALUES (?);"));
static_assert(!columnListMatches<BlobReference>(
    "INSERT INTO blob_ref (sha256, relative_path, byte_size, integrity_status, created_at) VALUES (?);"));
static_assert(!columnListMatches<BlobReference>(
    "INSERT INTO blob_ref (sha256, byte_size, relative_path, integrity_status) VALUES (?);"));
static_assert(!columnListMatches<BlobReference>(
    "INSERT INTO blob_ref (sha256, byte_size, relative_path, integrity_status, created_at, extra) VALUES (?);"));
// A statement without a column list counts as no match.
static_assert(!columnListMatches<BlobReference>("DELETE FROM blob_ref;"));

struct ListBatchTest : ::testing::Test {
    testing::RepositoryFixture fixture;

    void SetUp() override {
        // The recursive query numbers the rows 1 to 1200.
        fixture.raw->exec("CREATE TABLE item (id INTEGER PRIMARY KEY, state TEXT);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
                         "INSERT INTO item SELECT i, 'new' FROM n;");
    }

    void mark(const std::string& state, const std::vector<SQLiteValue>& ids) {
        // The state binds to the ? ahead of the list, and the ids fill the parentheses.
        executeForListInBatches(fixture.store(), "UPDATE item SET state = ? WHERE id IN (", ");", {state}, ids);
    }
};

TEST_F(ListBatchTest, EveryListedRowInSlicesOfTheBatchSize) {
    std::vector<SQLiteValue> ids;
    // Two full slices and one of a single id. With a batch size of 500, 1001 rows are marked and
    // 199 stay new; the size must stay below 600 for a new row to remain.
    for (std::int64_t id = 1; id <= static_cast<std::int64_t>(2 * listParameterBatchSize + 1); ++id) {
        ids.emplace_back(id);
    }
    mark("marked", ids);
    EXPECT_EQ(fixture.rows("SELECT state || ' ' || COUNT(*) FROM item GROUP BY state ORDER BY state;"),
              (std::vector<std::string>{"marked " + std::to_string(2 * listParameterBatchSize + 1),
                                        "new " + std::to_string(1200 - 2 * listParameterBatchSize - 1)}));
    // An empty list must change no row and raise no error.
    mark("unused", {});
    EXPECT_EQ(fixture.rows("SELECT COUNT(*) FROM item WHERE state = 'unused';"), (std::vector<std::string>{"0"}));
}

TEST_F(ListBatchTest, ALongListTakesEffectWholeOrNotAtAll) {
    // ABORT undoes only the statement that hit it. Id 1200 is last in the list, so the slices
    // before it need a shared transaction to be undone too.
    fixture.raw->exec("CREATE TRIGGER refuse_last BEFORE UPDATE ON item WHEN NEW.id = 1200 "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    std::vector<SQLiteValue> ids;
    for (std::int64_t id = 1; id <= 1200; ++id) {
        ids.emplace_back(id);
    }
    EXPECT_THROW(mark("marked", ids), MetadataStoreError);
    EXPECT_EQ(fixture.rows("SELECT COUNT(*) FROM item WHERE state = 'marked';"), (std::vector<std::string>{"0"}));
}

}  // namespace
}  // namespace inkvault
