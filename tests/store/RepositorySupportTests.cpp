#include <gtest/gtest.h>

#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/store/RepositorySupport.hpp"

namespace inkvault {
namespace {

SQLiteRow historyRow(const std::string& id, const std::string& bindingState) {
    SQLiteRow row;
    row.values["id"] = SQLiteValue(id);
    row.values["title"] = SQLiteValue(std::string("Budget"));
    row.values["binding_state"] = SQLiteValue(bindingState);
    return row;
}

TEST(RepositorySupportTest, ListsSkipRowsThatDoNotDecode) {
    const std::vector<SQLiteRow> rows = {
        historyRow("00000000-0000-0000-0000-000000000001", "unbound"),
        historyRow("not-a-uuid", "unbound"),
        historyRow("00000000-0000-0000-0000-000000000003", "Unbound"),
        historyRow("00000000-0000-0000-0000-000000000004", "lowConfidence"),
    };
    const auto histories = decodeRows<DocumentHistory>(rows);
    ASSERT_EQ(histories.size(), 2u);
    EXPECT_EQ(histories[0].id.uuidString(), "00000000-0000-0000-0000-000000000001");
    EXPECT_EQ(histories[1].bindingState, BindingState::lowConfidence);
}

TEST(RepositorySupportTest, SingleRowLookupTriesNoFurtherRow) {
    EXPECT_FALSE(decodeFirstRow<DocumentHistory>({}));
    EXPECT_FALSE(decodeFirstRow<DocumentHistory>(
        {historyRow("bad", "unbound"), historyRow("00000000-0000-0000-0000-000000000002", "unbound")}));
    EXPECT_TRUE(
        decodeFirstRow<DocumentHistory>({historyRow("00000000-0000-0000-0000-000000000002", "unbound")}));
}

}  // namespace
}  // namespace inkvault
