// The doctor group: `doctor run` (the report is built in CLIDoctor.cpp) and `paths get`.
#include "InkvaultApp/cli/CLICommandTable.hpp"
#include "InkvaultApp/cli/CLIDoctor.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"

namespace inkvault {

namespace {

using namespace CLIRowFlag;
using namespace CLIEffect;

CLIInvocationResult doctorRun(const CLIRun& run) {
    return run.emit(buildDoctorResult(run.context, run.bundle));
}

CLIInvocationResult pathsGet(const CLIRun& run) {
    return run.emit(CLIPathsSnapshot::current(run.context.environment.storagePaths(), run.bundle));
}

}  // namespace

CLIInvocationResult doctorRunWithoutDatabase(const CLIInvocation& invocation, const ApplicationBundle& bundle,
                                             ContinuousClock::time_point start,
                                             const MetadataDatabaseUnavailableError& error) {
    // The database lies in the storage root's Metadata folder.
    const StoragePaths storagePaths(error.databaseURL().parent_path().parent_path());
    const auto helperManager =
        InkvaultContainer::makeDefaultBackgroundServiceManager(storagePaths.rootDirectory());
    return emitSuccessEnvelope(invocation.command, invocation.options.pretty, start,
                               buildDoctorResultWithoutDatabase(storagePaths, error, *helperManager, bundle));
}

const CLICommandGroup& doctorCommands() {
    static const CLICommandRow rows[]{
        commandRow(CLICommandCase::doctorRun, "doctor.run", "doctor run", 1, readOnly, safeWhileRunning,
                   noValues(), doctorRun),
        commandRow(CLICommandCase::pathsGet, "paths.get", "paths get", 1, readOnly, safeWhileRunning,
                   noValues(), pathsGet),
    };
    static constexpr CLIGroupWord words[]{{"doctor", CLIGroupWord::exactly, 2, "doctor run"},
                                          {"paths", CLIGroupWord::exactly, 2, "paths get"}};
    static const CLICommandGroup group{rows, words};
    return group;
}

}  // namespace inkvault
