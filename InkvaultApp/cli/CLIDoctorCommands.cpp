// The doctor group: `doctor run` (the report is built in CLIDoctor.cpp) and `paths get`.
#include "InkvaultApp/cli/CLICommandCase.hpp"
#include "InkvaultApp/cli/CLICommandTable.hpp"
#include "InkvaultApp/cli/CLIDoctor.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"

namespace inkvault {

namespace {

using namespace CLIRowFlag;
using namespace CLIEffect;

CLIInvocationResult doctorRun(const CLIRun& run) {
    return run.emit(buildDoctorResult(run.context, run.bundle));
}

CLIInvocationResult pathsGet(const CLIStorageRun& run) {
    return run.emit(CLIPathsSnapshot::current(run.environment.storagePaths(), run.bundle));
}

/// `doctor run` when the storage root's database cannot be opened: the report of what can be seen
/// without it, with the error as a finding, emitted as a success.
CLIInvocationResult doctorRunWithoutDatabase(const CLIStorageRun& run) {
    const StoragePaths& storagePaths = run.environment.storagePaths();
    const auto helperManager =
        InkvaultContainer::makeDefaultBackgroundServiceManager(storagePaths.rootDirectory());
    return run.emit(buildDoctorResultWithoutDatabase(storagePaths, *run.databaseError, *helperManager,
                                                     run.bundle, run.environment.processTable(),
                                                     run.environment.clock()));
}

}  // namespace

const CLICommandGroup& doctorCommands() {
    static const CLICommandRow rows[]{
        answersWithoutDatabase(commandRow(CLICommandCase::doctorRun, "doctor.run", "doctor run", 1, readOnly,
                                          safeWhileRunning, noValues(), doctorRun),
                               doctorRunWithoutDatabase),
        answersWithoutDatabase(commandRow(CLICommandCase::pathsGet, "paths.get", "paths get", 1, readOnly,
                                          safeWhileRunning, noValues(), storageHandler<pathsGet>()),
                               pathsGet),
    };
    static constexpr CLIGroupWord words[]{{"doctor", CLIGroupWord::exactly, 2, "doctor run"},
                                          {"paths", CLIGroupWord::exactly, 2, "paths get"}};
    static const CLICommandGroup group{rows, words};
    return group;
}

}  // namespace inkvault
