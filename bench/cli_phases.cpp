// One step of a command-line run, timed in a fresh process as the program takes it: run once per
// process by bench/cli_latency.sh (which sets the storage root and takes the median of many runs),
// so each figure holds what a run pays the first time (files, caches and allocations still cold).
//   bench_cli_phases container       InkvaultContainer::makeDefault for a read (the store opened)
//   bench_cli_phases checks          the store's start-up checks alone, on a connection of their own
//   bench_cli_phases process-table   reading every process of the machine from /proc
//   bench_cli_phases json            writing the envelope of `paths get`
// Prints the step's wall time in microseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <sqlite3.h>

#include "InkvaultApp/cli/CLIEnvelopes.hpp"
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
    } else {
        std::fputs("usage: bench_cli_phases container|checks|process-table|json\n", stderr);
        return 2;
    }
    std::printf("%lld\n", elapsed);
    return EXIT_SUCCESS;
}
