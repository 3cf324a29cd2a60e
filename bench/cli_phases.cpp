// One step of a command-line run, timed in a fresh process as the program takes it: run once per
// process by bench/cli_latency.sh (which sets the storage root and takes the median of many runs),
// so each figure holds what a run pays the first time (files, caches and allocations still cold).
//   bench_cli_phases container       InkvaultContainer::makeDefault for a read (the store opened)
//   bench_cli_phases checks          the store's start-up checks alone, on a connection of their own
//   bench_cli_phases process-table   reading every process of the machine from /proc
//   bench_cli_phases json            writing the envelope of `paths get`
//   bench_cli_phases json-listing    writing the envelope of a `snapshot list` of 1,010 rows, as the
//                                    latency benchmark's store has them, straight from the fields
//   bench_cli_phases json-listing-document    the same envelope through its document (nlohmann's
//                                    `json` built from the records, then written): the peer
//   bench_cli_phases json-listing-accented    the listing with accented file names, whose texts go
//                                    through nlohmann's writer one by one
// Prints the step's wall time in microseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <sqlite3.h>

#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIRecords.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRuntimeIdentity.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/MetadataSchema.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/FileManager.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/ProcessTable.hpp"

namespace {

using namespace inkvault;

template <class Step>
long long microseconds(Step&& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

StoragePaths storagePaths() {
    return StoragePaths::makeDefault(FileManager::defaultManager(),
                                     InkvaultBundleConfiguration::appGroupIdentifier, processEnvironment());
}

/// The `snapshot list` result of the latency benchmark's store for one of its big histories: 1,010
/// snapshots of one history and source.
CLIListResult<CLISnapshotRecordSummary> listing(const std::string& fileName) {
    constexpr int rows = 1010;
    const UUID historyID = *UUID::fromString("00000002-0000-4000-8000-000000000000");
    const UUID sourceID = *UUID::fromString("5EED0000-0000-4000-8000-000000000001");
    CLIListResult<CLISnapshotRecordSummary> list;
    for (int n = 0; n < rows; ++n) {
        char id[37];
        char sha[65];
        std::snprintf(id, sizeof id, "%08X-0000-4000-9000-000000000000", n + 1);
        std::snprintf(sha, sizeof sha, "%064x", n);
        const Date at(1800000000.0 + n);
        list.items.push_back(CLISnapshotRecordSummary{*UUID::fromString(id), historyID, sha, sourceID,
                                                      "wordRecoveryFile", fileName, at, at, 32768, "1"});
    }
    return list;
}

using ListingEnvelope = CLISuccessEnvelope<CLIListResult<CLISnapshotRecordSummary>>;

}  // namespace

int main(int argc, char** argv) {
    const std::string_view step = argc == 2 ? argv[1] : "";
    long long elapsed = 0;
    if (step == "container") {
        elapsed = microseconds([] {
            [[maybe_unused]] const auto container =
                InkvaultContainer::makeDefault(InkvaultContainer::StoreConnections::singleReader());
        });
    } else if (step == "checks") {
        const auto database = storagePaths().metadataDatabaseURL();
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "cannot open %s\n", database.c_str());
            return EXIT_FAILURE;
        }
        elapsed = microseconds([db] { metadata_schema::apply(db); });
        sqlite3_close_v2(db);
    } else if (step == "process-table") {
        elapsed = microseconds(
            [] { [[maybe_unused]] const auto processes = ProcessTable::system().allProcesses(); });
    } else if (step == "json") {
        const auto bundle = ApplicationBundle::main().value_or(
            ApplicationBundle(std::filesystem::current_path(), std::nullopt, {}));
        const auto snapshot = CLIPathsSnapshot::current(storagePaths(), bundle);
        std::size_t written = 0;
        elapsed = microseconds([&] {
            written = writeJSONEnvelope(
                          CLISuccessEnvelope<CLIPathsSnapshot>{true, 1, "paths.get", 3, snapshot}, false)
                          .size();
        });
        if (written == 0) {
            return EXIT_FAILURE;
        }
    } else if (step == "json-listing" || step == "json-listing-document" || step == "json-listing-accented") {
        const ListingEnvelope envelope{
            true, 1, "snapshot.list", 12,
            listing(step == "json-listing-accented" ? "Récupération automatique de Résumé.asd"
                                                    : "AutoRecovery save of Document.asd")};
        std::size_t written = 0;
        elapsed = microseconds([&] {
            written = step == "json-listing-document"
                          ? writeJSONDocument(nlohmann::json(envelope), false).size()
                          : writeJSONEnvelope(envelope, false).size();
        });
        if (written == 0) {
            return EXIT_FAILURE;
        }
    } else {
        std::fputs(
            "usage: bench_cli_phases container|checks|process-table|json|json-listing|"
            "json-listing-document|json-listing-accented\n",
            stderr);
        return 2;
    }
    std::printf("%lld\n", elapsed);
    return EXIT_SUCCESS;
}
