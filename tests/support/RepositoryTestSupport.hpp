#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

/// A prepared storage root in a temporary folder with its metadata store and runtime log, a clock
/// that stands still, predictable identifiers and a raw connection for planting and reading rows.
struct RepositoryFixture {
    TemporaryDirectory folder;
    StoragePaths paths{folder / "Inkvault"};
    std::shared_ptr<RuntimeDiagnosticsLogger> logger;
    std::unique_ptr<MetadataStore> storage;
    ManualClock clock;
    SequentialUUIDSource uuids;
    std::unique_ptr<RawDatabase> raw;

    RepositoryFixture();

    MetadataStore& store() { return *storage; }
    const std::filesystem::path& databaseURL() const { return paths.metadataDatabaseURL(); }
    std::string scalar(const std::string& sql) { return raw->scalar(sql); }
    void exec(const std::string& script) { raw->exec(script); }

    /// The first column of every row of `sql`, run on the raw connection ("NULL" for NULL).
    std::vector<std::string> rows(const std::string& sql) { return raw->column(sql); }

    /// `RawDatabase::dump` of the table's columns.
    std::vector<std::string> dump(const std::string& table, const std::vector<std::string>& columns) {
        return raw->dump(table, columns);
    }
};

/// Makes two operations meet in the middle of a read-modify-write: `holder` runs inside an
/// immediate transaction of `holderStore` on its own thread; once it has written, `contender` starts
/// on another thread (with another store on the same database) and the holder's transaction stays
/// open 200 ms longer before it commits. A contender that reads outside its write transaction reads
/// the row before the holder's change and writes the stale row back afterwards; one that reads
/// inside its transaction waits and sees the change. Errors of either side are rethrown.
void interleave(MetadataStore& holderStore, const std::function<void()>& holder,
                const std::function<void()>& contender);

/// The upper-case identifier 00000000-0000-0000-0000-0000000000NN.
UUID uuidNumber(int number);

}  // namespace inkvault::testing
