#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"
#include "tests/store/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

/// A fresh storage root with its metadata database, a second raw connection for fixtures and
/// checks, a manual clock and sequential identifiers.
struct RepositoryFixture {
    TemporaryDirectory root;
    std::filesystem::path databaseURL = root / "Metadata" / "inkvault.sqlite";
    MetadataStore store{databaseURL, nullptr};
    RawDatabase raw{databaseURL};
    ManualClock clock{Date(1'800'000'000)};
    SequentialUUIDSource uuids;

    /// The first column of every row of `sql`, run on the raw connection ("NULL" for NULL).
    std::vector<std::string> rows(const std::string& sql) { return raw.column(sql); }

    /// Every row of `table` as its columns' SQL literals joined by "|" ('text', 1, 2.5, NULL,
    /// X'00'), sorted by the first column: shows the stored values with their storage classes.
    std::vector<std::string> dump(const std::string& table, const std::vector<std::string>& columns);
};

/// 00000000-0000-0000-0000-0000000000nn: identifiers whose text the tests can write down.
UUID numberedUUID(int number);

}  // namespace inkvault::testing
